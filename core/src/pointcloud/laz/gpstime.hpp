// GPSTIME11: the 8-byte GPS time of formats 1, 3, 4 and 5, coded on its
// 64-bit pattern. Version 1 follows one time sequence; version 2 follows up
// to four interleaved sequences (e.g. several scanners in one file).
#pragma once

#include <cstdint>

#include "pointcloud/laz/arithmetic_decoder.hpp"
#include "pointcloud/laz/arithmetic_encoder.hpp"
#include "pointcloud/laz/arithmetic_model.hpp"
#include "pointcloud/laz/integer_codec.hpp"

namespace cloudcull_core::laz {

template <bool Compress>
struct GpsTimeV1State {
  GpsTimeV1State();
  void init_state(const std::uint8_t* first_item);

  std::uint64_t last_time = 0;
  std::int32_t last_diff = 0;
  std::int32_t multi_extreme_counter = 0;
  ArithmeticModel multi;
  ArithmeticModel zero_diff;
  std::conditional_t<Compress, IntegerCompressor, IntegerDecompressor> ic;
};

class GpsTimeV1Compressor : GpsTimeV1State<true> {
 public:
  explicit GpsTimeV1Compressor(ArithmeticEncoder& enc) : enc_(enc) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void write(const std::uint8_t* item);

 private:
  ArithmeticEncoder& enc_;
};

class GpsTimeV1Decompressor : GpsTimeV1State<false> {
 public:
  explicit GpsTimeV1Decompressor(ArithmeticDecoder& dec) : dec_(dec) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void read(std::uint8_t* item);

 private:
  ArithmeticDecoder& dec_;
};

template <bool Compress>
struct GpsTimeV2State {
  GpsTimeV2State();
  void init_state(const std::uint8_t* first_item);

  std::uint32_t last = 0;
  std::uint32_t next = 0;
  std::uint64_t last_time[4] = {};
  std::int32_t last_diff[4] = {};
  std::int32_t multi_extreme_counter[4] = {};
  ArithmeticModel multi;
  ArithmeticModel zero_diff;
  std::conditional_t<Compress, IntegerCompressor, IntegerDecompressor> ic;
};

class GpsTimeV2Compressor : GpsTimeV2State<true> {
 public:
  explicit GpsTimeV2Compressor(ArithmeticEncoder& enc) : enc_(enc) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void write(const std::uint8_t* item);

 private:
  void code(ArithmeticEncoder::Cursor& e, const std::uint8_t* item);

  ArithmeticEncoder& enc_;
};

class GpsTimeV2Decompressor : GpsTimeV2State<false> {
 public:
  explicit GpsTimeV2Decompressor(ArithmeticDecoder& dec) : dec_(dec) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void read(std::uint8_t* item);

 private:
  ArithmeticDecoder& dec_;
};

// The rounded ratio of two time differences as the reference writer computes
// it: single-precision divide, +-0.5 in double, and the out-of-range result
// of the x86 conversion (INT32_MIN) made explicit.
std::int32_t quantize_ratio(std::int32_t diff, std::int32_t last_diff);

}  // namespace cloudcull_core::laz
