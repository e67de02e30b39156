// Chunk-by-chunk access to a chunked LAZ stream (compressors 2 and 3), for
// readers that decode only some chunks of a tile and read only their bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error/result.hpp"
#include "pointcloud/las/file.hpp"
#include "pointcloud/las/las_error.hpp"
#include "pointcloud/laz/laz.hpp"

namespace cloudcull_core::laz {

// One chunk as the chunk table places it: `size` bytes at file offset
// `offset`, holding the points [first_point, first_point + points) of the
// tile (the last chunk's count may be cut by the header's point count).
struct ChunkExtent {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t first_point = 0;
  std::uint64_t points = 0;
  // False when the header's count ends inside the chunk: only its first
  // `points` are decoded, so its stream need not end at `size`.
  bool whole = true;
};

using las::ReadAt;

// The chunks of the point data [point_data_offset, point_data_end) from the
// chunk table, reading only the table's offset, the table (and, for a
// streaming writer's table, the file's last 8 bytes). Answers nullopt for
// every stream it does not place chunk by chunk: compressor 1, a missing,
// unreadable or inconsistent table, an item list the format does not take.
// decompress() over the whole file handles those (and reports their errors)
// exactly as before.
std::optional<std::vector<ChunkExtent>> locate_chunks(const ReadAt& read, std::uint64_t file_size,
                                                      std::uint64_t point_data_offset,
                                                      std::uint64_t point_data_end, const LaszipVlr& vlr,
                                                      std::uint8_t point_format, std::uint16_t record_length,
                                                      std::uint64_t point_count);

// Decodes single chunks located by locate_chunks(), the way decompress()
// decodes them (same checks, same messages). One decoder per thread: it keeps
// the item chain and its models between chunks.
class ChunkDecoder {
 public:
  static Result<ChunkDecoder, LasError> create(const LaszipVlr& vlr, std::uint8_t point_format,
                                               std::uint16_t record_length);
  ChunkDecoder(ChunkDecoder&&) noexcept;
  ChunkDecoder& operator=(ChunkDecoder&&) noexcept;
  ~ChunkDecoder();

  // `bytes` are the chunk's `extent.size` bytes; `index` is its place in the
  // chunk table (for messages). Writes extent.points records to `out`.
  Result<void, LasError> decode(std::span<const std::uint8_t> bytes, const ChunkExtent& extent,
                                std::size_t index, std::uint8_t* out);

  // Whether decode_xyz() is available: layered chunks (compressor 3) keep
  // the coordinates in layers of their own.
  bool decodes_xyz_alone() const noexcept;
  // The stored X and Y integers of the chunk's points (and Z when `z` is not
  // null), exactly as decode() would write them, without the other layers;
  // `returns`, when not null, tallies their return numbers as
  // LayeredChunkDecoder::decode_xyz does.
  Result<void, LasError> decode_xyz(std::span<const std::uint8_t> bytes, const ChunkExtent& extent,
                                    std::size_t index, std::int32_t* x, std::int32_t* y, std::int32_t* z,
                                    std::uint64_t* returns = nullptr);

  struct Impl;

 private:
  explicit ChunkDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cloudcull_core::laz
