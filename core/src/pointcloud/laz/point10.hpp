// POINT10: the 20 core bytes of point formats 0-5 (x, y, z, intensity, the
// return/flags byte, classification, scan angle rank, user data, point
// source id). Version 1 predicts from the median of the last three
// differences; version 2 keeps per-return-context predictors.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pointcloud/laz/arithmetic_decoder.hpp"
#include "pointcloud/laz/arithmetic_encoder.hpp"
#include "pointcloud/laz/arithmetic_model.hpp"
#include "pointcloud/laz/integer_codec.hpp"
#include "pointcloud/laz/item_common.hpp"

namespace cloudcull_core::laz {

// Byte length of one POINT10 item; each state's `last` buffer holds exactly one item.
inline constexpr std::uint16_t kPoint10Size = 20;

// ---- version 1 ----

template <bool Compress>
struct Point10V1State {
  Point10V1State();
  void init_state(const std::uint8_t* first_item);

  std::uint8_t last[kPoint10Size] = {};
  // Three recent differences per axis, the window over which version 1 takes its median.
  std::int32_t last_x_diff[3] = {};
  std::int32_t last_y_diff[3] = {};
  int last_incr = 0;
  // Compress picks compressor or decompressor integer coders, so both directions of a version
  // share one layout of state and models.
  std::conditional_t<Compress, IntegerCompressor, IntegerDecompressor> ic_dx, ic_dy, ic_z,
      ic_intensity, ic_scan_angle_rank, ic_point_source;
  ArithmeticModel changed;
  LazyModelBank bit_byte, classification, user_data;  // 256 each
};

// Private inheritance keeps the shared state out of the public interface; only init and write can
// be reached.
class Point10V1Compressor : Point10V1State<true> {
 public:
  // Only a reference to the encoder is kept, so the encoder must outlive this object.
  explicit Point10V1Compressor(ArithmeticEncoder& enc) : enc_(enc) {}
  // init only forwards the first item to init_state.
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void write(const std::uint8_t* item);

 private:
  ArithmeticEncoder& enc_;
};

class Point10V1Decompressor : Point10V1State<false> {
 public:
  explicit Point10V1Decompressor(ArithmeticDecoder& dec) : dec_(dec) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  // Mirrors Point10V1Compressor::write on the same state layout.
  void read(std::uint8_t* item);

 private:
  ArithmeticDecoder& dec_;
};

// ---- version 2 ----

template <bool Compress>
struct Point10V2State {
  Point10V2State();
  void init_state(const std::uint8_t* first_item);

  std::uint8_t last[kPoint10Size] = {};
  // Sixteen intensity and eight height predictors; version 1 keeps neither array.
  std::uint16_t last_intensity[16] = {};
  std::int32_t last_height[8] = {};
  // One streaming median per X and Y predictor slot, sixteen of each.
  StreamingMedian5 median_x[16];
  StreamingMedian5 median_y[16];
  std::conditional_t<Compress, IntegerCompressor, IntegerDecompressor> ic_dx, ic_dy, ic_z,
      ic_intensity, ic_point_source;
  ArithmeticModel changed;
  LazyModelBank bit_byte, classification, user_data;  // 256 each
  // Version 2 codes the scan angle rank with two models instead of an integer coder.
  std::vector<ArithmeticModel> scan_angle_rank;    // 2
};

class Point10V2Compressor : Point10V2State<true> {
 public:
  explicit Point10V2Compressor(ArithmeticEncoder& enc) : enc_(enc) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void write(const std::uint8_t* item);

 private:
  ArithmeticEncoder& enc_;
};

class Point10V2Decompressor : Point10V2State<false> {
 public:
  explicit Point10V2Decompressor(ArithmeticDecoder& dec) : dec_(dec) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void read(std::uint8_t* item);

 private:
  ArithmeticDecoder& dec_;
};

}  // namespace cloudcull_core::laz
