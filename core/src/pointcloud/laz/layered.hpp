// Compressor 3 (layered chunks, items v3): every item keeps its fields in
// separate arithmetic-coded layers so a reader can skip what it does not need.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error/result.hpp"
#include "pointcloud/las/las_error.hpp"
#include "pointcloud/laz/laz.hpp"

namespace cloudcull_core::laz {

// Decodes one whole layered chunk (raw first point, point count, layer sizes,
// layer bytes) into point_count records at `out`.
Result<void, LasError> decompress_layered_chunk(std::span<const std::uint8_t> chunk,
                                                const LaszipVlr& vlr, std::uint8_t point_format,
                                                std::uint16_t record_length,
                                                std::uint32_t point_count, std::uint8_t* out);

// Collects the points of one layered chunk and writes it out whole.
class LayeredChunkEncoder {
 public:
  LayeredChunkEncoder(const LaszipVlr& vlr, std::uint8_t point_format,
                      std::uint16_t record_length);
  LayeredChunkEncoder(LayeredChunkEncoder&&) noexcept;
  LayeredChunkEncoder& operator=(LayeredChunkEncoder&&) noexcept;
  ~LayeredChunkEncoder();

  void add(const std::uint8_t* record);
  // Appends the whole chunk to `out` and starts a new one.
  void finish_chunk(std::vector<std::uint8_t>& out);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cloudcull_core::laz
