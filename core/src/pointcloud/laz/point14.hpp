// POINT14 version 3: the 30-byte core of point formats 6 to 10, GPS time
// included, coded into nine layers with one context per scanner channel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "pointcloud/laz/arithmetic_decoder.hpp"
#include "pointcloud/laz/arithmetic_encoder.hpp"
#include "pointcloud/laz/layered.hpp"

namespace cloudcull_core::laz {

// The fields of a format-6 core record, at the record's byte positions.
struct Point14Fields {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::uint16_t intensity = 0;
  std::uint8_t returns = 0;  // return number bits 0-3, number of returns bits 4-7
  std::uint8_t flags = 0;    // classification flags 0-3, channel 4-5, scan direction 6, edge 7
  std::uint8_t classification = 0;
  std::uint8_t user_data = 0;
  std::uint16_t scan_angle = 0;
  std::uint16_t point_source = 0;
  std::uint64_t gps_bits = 0;  // the F64 as its bit pattern
  bool gps_time_change = false;  // coder state: the GPS time differed from its predecessor

  static constexpr std::size_t kSize = 30;
  static Point14Fields load(const std::uint8_t* p);
  void store(std::uint8_t* p) const;

  std::uint32_t return_number() const { return returns & 0x0F; }
  std::uint32_t number_of_returns() const { return returns >> 4; }
  std::uint32_t channel() const { return (flags >> 4) & 3; }
  void set_channel(std::uint32_t c) { flags = static_cast<std::uint8_t>((flags & 0xCF) | (c << 4)); }
  // Edge << 5 | scan direction << 4 | classification flags.
  std::uint32_t coded_flags() const { return ((flags >> 2) & 0x30) | (flags & 0x0F); }
};

inline Point14Fields Point14Fields::load(const std::uint8_t* p) {
  Point14Fields f;
  f.x = static_cast<std::int32_t>(layered::load_u32(p));
  f.y = static_cast<std::int32_t>(layered::load_u32(p + 4));
  f.z = static_cast<std::int32_t>(layered::load_u32(p + 8));
  f.intensity = layered::load_u16(p + 12);
  f.returns = p[14];
  f.flags = p[15];
  f.classification = p[16];
  f.user_data = p[17];
  f.scan_angle = layered::load_u16(p + 18);
  f.point_source = layered::load_u16(p + 20);
  f.gps_bits = layered::load_u64(p + 22);
  return f;
}

namespace point14_detail {
template <bool kCompress>
struct Context;
}

enum Point14Layer : std::size_t {
  kLayerXY,
  kLayerZ,
  kLayerClassification,
  kLayerFlags,
  kLayerIntensity,
  kLayerScanAngle,
  kLayerUserData,
  kLayerPointSource,
  kLayerGpsTime,
  kPoint14Layers
};

class Point14Decoder {
 public:
  explicit Point14Decoder(bool version4 = false);
  Point14Decoder(Point14Decoder&&) noexcept;
  Point14Decoder& operator=(Point14Decoder&&) noexcept;
  ~Point14Decoder();

  // Starts a chunk from its raw first point; `layers` holds the nine layers.
  // Sets `context` to the first point's scanner channel.
  Result<void, LasError> init(const std::uint8_t* first_item, std::span<const layered::Layer> layers,
                              std::uint32_t& context);
  // Decodes the next point. Sets `context` where the items after POINT14 must
  // switch (see layered.hpp).
  void read(std::uint8_t* item, std::uint32_t& context);
  // Decodes the next `count` points' X and Y (and Z when `z` is not null)
  // from the XY and Z layers alone, the values read() would store; the other
  // layers are left untouched. Stops early once a layer has run out, which
  // failed() then reports. When `returns` is not null, returns[r] counts the
  // points of return number r (0-15) among them.
  void read_xyz(std::uint32_t count, std::int32_t* x, std::int32_t* y, std::int32_t* z,
                std::uint64_t* returns = nullptr);
  bool failed() const;

 private:
  using Context = point14_detail::Context<false>;
  Context& open_context(std::uint32_t channel, Point14Fields src);
  void read_gps_time(Context& c);
  struct XyStep;
  XyStep read_xy(Context*& c);
  void read_z(Context& c, const XyStep& step);
  template <bool kWithZ, bool kReturns>
  void read_xyz_run(std::uint32_t count, std::int32_t* x, std::int32_t* y, std::int32_t* z, std::uint64_t* returns);

  std::array<std::unique_ptr<Context>, 4> contexts_;
  std::array<bool, 4> used_{};
  std::uint32_t current_ = 0;
  std::array<ArithmeticDecoder, kPoint14Layers> decoders_{};
  std::array<bool, kPoint14Layers> present_{};
  bool corrupt_ = false;
  bool version4_ = false;
};

class Point14Encoder {
 public:
  Point14Encoder();
  Point14Encoder(Point14Encoder&&) noexcept;
  Point14Encoder& operator=(Point14Encoder&&) noexcept;
  ~Point14Encoder();

  void init(const std::uint8_t* first_item, std::uint32_t& context);
  void write(const std::uint8_t* item, std::uint32_t& context);
  void done();
  void append_sizes(std::vector<std::uint8_t>& out) const;
  void append_layers(std::vector<std::uint8_t>& out) const;

 private:
  using Context = point14_detail::Context<true>;
  Context& open_context(std::uint32_t channel, Point14Fields src);
  void write_gps_time(Context& c, std::uint64_t bits);
  bool layer_written(std::size_t layer) const;

  std::array<std::unique_ptr<Context>, 4> contexts_;
  std::array<bool, 4> used_{};
  std::uint32_t current_ = 0;
  std::array<ArithmeticEncoder, kPoint14Layers> encoders_{};
  // Heap-held so that the encoders' references survive a move of this object.
  std::unique_ptr<std::array<std::vector<std::uint8_t>, kPoint14Layers>> buffers_;
  std::array<bool, kPoint14Layers> changed_{};
  // Per point coded so far while a layer waits for its first change: the
  // channel (bits 0-1) and the current point's return context (bits 2-3).
  std::vector<std::uint8_t> trail_;
};

}  // namespace cloudcull_core::laz
