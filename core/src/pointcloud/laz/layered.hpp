// Layered LAZ chunks: compressor 3 with items of version 3 (and 4), the
// compression of point formats 6 to 10.
//
// On-disk layout of one chunk:
//   first point, raw             record_length bytes, the LAS record unchanged
//   point count                  U32 LE, the raw first point included
//   layer sizes                  U32 LE each, item by item in item order:
//                                  POINT14 9 (XY and returns, Z, classification,
//                                  flags, intensity, scan angle, user data,
//                                  point source, GPS time), RGB14 1,
//                                  RGBNIR14 2 (RGB, NIR), WAVEPACKET14 1,
//                                  BYTE14(n) n (one per extra byte)
//   layer bytes                  in the order of the sizes; each layer is
//                                its own arithmetic-coded stream
// A layer of size 0 holds no stream: its field never differed from the value
// it is predicted from, so the decoder repeats that value.
//
// Every item keeps four contexts, one per scanner channel. The context handed
// from POINT14 to the items after it is the quirk of version 3: the first
// point's channel at chunk start, the new channel on a point whose channel
// changes, 0 on every other point. Version 4 hands the current channel on
// every point.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error/result.hpp"
#include "pointcloud/las/las_error.hpp"
#include "pointcloud/laz/arithmetic_model.hpp"
#include "pointcloud/laz/laz.hpp"

namespace cloudcull_core::laz {

// Decodes one compressor-3 chunk of `point_count` points into `out`
// (point_count * record_length bytes). The chunk may extend past its layers;
// every size is checked against it before anything is allocated.
Result<void, LasError> decompress_layered_chunk(std::span<const std::uint8_t> chunk, const LaszipVlr& vlr,
                                                std::uint8_t point_format, std::uint16_t record_length,
                                                std::uint32_t point_count, std::uint8_t* out);

// The number of bytes of the layered chunk at the start of `data` (raw point,
// count, sizes and layers), for streams read without a chunk table.
Result<std::size_t, LasError> layered_chunk_extent(std::span<const std::uint8_t> data, const LaszipVlr& vlr,
                                                   std::uint16_t record_length);

// A reusable decoder for many chunks of one stream: the item chain and its
// model tables are built once and re-initialised per chunk. The item list
// alone decides the coding; the point format is not consulted.
class LayeredChunkDecoder {
 public:
  static Result<LayeredChunkDecoder, LasError> create(const LaszipVlr& vlr, std::uint8_t point_format,
                                                      std::uint16_t record_length);
  LayeredChunkDecoder(LayeredChunkDecoder&&) noexcept;
  LayeredChunkDecoder& operator=(LayeredChunkDecoder&&) noexcept;
  ~LayeredChunkDecoder();

  Result<void, LasError> decode(std::span<const std::uint8_t> chunk, std::uint32_t point_count,
                                std::uint8_t* out);

  // Decodes only the coordinates of the chunk's points: the stored X and Y
  // integers (the POINT14 layer that carries them, with the channel/returns
  // fields they are predicted from), and the stored Z integers when `z` is not
  // null. x, y (and z) receive point_count values each, exactly the X, Y, Z
  // fields decode() would write into the records. Every size is checked as
  // decode() checks it; a corrupt chunk fails the same way. The other layers
  // are not decoded, so damage inside them alone goes unnoticed here. When
  // `returns` is not null, returns[r] (16 counters) is raised by the number
  // of points of return number r (the returns share the XY layer).
  Result<void, LasError> decode_xyz(std::span<const std::uint8_t> chunk, std::uint32_t point_count,
                                    std::int32_t* x, std::int32_t* y, std::int32_t* z,
                                    std::uint64_t* returns = nullptr);

  struct Impl;

 private:
  explicit LayeredChunkDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Compresses points into layered chunks. add() the records of one chunk, then
// finish_chunk() appends the whole chunk to `out` and starts the next one.
// The description must be a layered one (POINT14 first, then RGB14 or
// RGBNIR14, WAVEPACKET14, BYTE14, each at most once, summing to the record
// length); another is a violated precondition.
class LayeredChunkEncoder {
 public:
  LayeredChunkEncoder(const LaszipVlr& vlr, std::uint8_t point_format, std::uint16_t record_length);
  LayeredChunkEncoder(LayeredChunkEncoder&&) noexcept;
  LayeredChunkEncoder& operator=(LayeredChunkEncoder&&) noexcept;
  ~LayeredChunkEncoder();

  void add(const std::uint8_t* record);
  // add() for `count` records of record_length bytes each, back to back.
  void add_many(const std::uint8_t* records, std::uint32_t count);
  // Appends nothing when no point was added.
  void finish_chunk(std::vector<std::uint8_t>& out);
  std::uint32_t point_count() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// The layered item interface, shared by the item codecs.
//
// Decoders: `init(first_item, layers, context)` at chunk start, where `layers`
// are the item's layer byte ranges in order; then per point `read(item,
// context)`; `failed()` once per chunk. Encoders: `init(first_item,
// context)`, per point `write(item, context)`, then `done()`,
// `append_sizes(out)`, `append_layers(out)` at chunk end.
namespace layered {

using Layer = std::span<const std::uint8_t>;

inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
  store_u32(p, static_cast<std::uint32_t>(v));
  store_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  store_u32(b, v);
  out.insert(out.end(), b, b + 4);
}

// Adaptive models made on first use within a chunk, as LASzip makes them; a
// model made in an earlier chunk is re-initialised instead of re-made. Fresh
// and re-initialised models code identically.
template <std::size_t N>
class LazyModels {
 public:
  LazyModels(std::uint32_t symbols, bool compress) : symbols_(symbols), compress_(compress) {}

  void reset() noexcept { ready_.reset(); }

  ArithmeticModel& operator[](std::size_t i) {
    if (!ready_[i]) [[unlikely]] {
      if (models_[i]) {
        models_[i]->init();
      } else {
        models_[i].emplace(symbols_, compress_);
      }
      ready_[i] = true;
    }
    return *models_[i];
  }

 private:
  std::array<std::optional<ArithmeticModel>, N> models_{};
  std::bitset<N> ready_{};
  std::uint32_t symbols_;
  bool compress_;
};

// `count` models of `symbols` symbols, initialised.
std::vector<ArithmeticModel> make_models(std::size_t count, std::uint32_t symbols, bool compress);

// Difference of two bytes as the byte that adds back: (a - b) mod 256.
inline std::uint8_t byte_diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint8_t>(a - b); }

}  // namespace layered

}  // namespace cloudcull_core::laz
