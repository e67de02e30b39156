// POINT10: the 20 core bytes of point formats 0-5 (x, y, z, intensity, the
// return/flags byte, classification, scan angle rank, user data, point
// source id). Version 1 predicts from the median of the last three
// differences; version 2 keeps per-return-context predictors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "pointcloud/laz/arithmetic_decoder.hpp"
#include "pointcloud/laz/arithmetic_encoder.hpp"
#include "pointcloud/laz/arithmetic_model.hpp"
#include "pointcloud/laz/integer_codec.hpp"
#include "pointcloud/laz/item_common.hpp"

namespace cloudcull_core::laz {

inline constexpr std::uint16_t kPoint10Size = 20;

// ---- version 1 ----

// A bank of 256-symbol models indexed by the previous value of a byte field.
// A chunk uses only the few models its values select, so each model is made
// and brought to its initial state when first used after reset(), not all
// of them for every chunk: with one-point chunks that reset was the whole
// cost of decoding (about a millisecond per chunk).
class LazyModels {
 public:
  LazyModels(std::size_t count, std::uint32_t symbols, bool compress)
      : slots_(count), symbols_(symbols), compress_(compress) {}
  // Every model is back at its initial state on its next use.
  void reset() { ++generation_; }
  ArithmeticModel& operator[](std::size_t i) {
    Slot& s = slots_[i];
    if (s.generation != generation_) {
      if (!s.model) s.model.emplace(symbols_, compress_);
      s.model->init();
      s.generation = generation_;
    }
    return *s.model;
  }

 private:
  struct Slot {
    std::optional<ArithmeticModel> model;
    std::uint64_t generation = 0;
  };
  std::vector<Slot> slots_;
  std::uint32_t symbols_;
  bool compress_;
  std::uint64_t generation_ = 1;
};

template <bool Compress>
struct Point10V1State {
  Point10V1State();
  void init_state(const std::uint8_t* first_item);

  std::uint8_t last[kPoint10Size] = {};
  std::int32_t last_x_diff[3] = {};
  std::int32_t last_y_diff[3] = {};
  int last_incr = 0;
  std::conditional_t<Compress, IntegerCompressor, IntegerDecompressor> ic_dx, ic_dy, ic_z,
      ic_intensity, ic_scan_angle_rank, ic_point_source;
  ArithmeticModel changed;
  LazyModels bit_byte, classification, user_data;  // 256 each
};

class Point10V1Compressor : Point10V1State<true> {
 public:
  explicit Point10V1Compressor(ArithmeticEncoder& enc) : enc_(enc) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void write(const std::uint8_t* item);

 private:
  ArithmeticEncoder& enc_;
};

class Point10V1Decompressor : Point10V1State<false> {
 public:
  explicit Point10V1Decompressor(ArithmeticDecoder& dec) : dec_(dec) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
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
  std::uint16_t last_intensity[16] = {};
  std::int32_t last_height[8] = {};
  StreamingMedian5 median_x[16];
  StreamingMedian5 median_y[16];
  std::conditional_t<Compress, IntegerCompressor, IntegerDecompressor> ic_dx, ic_dy, ic_z,
      ic_intensity, ic_point_source;
  ArithmeticModel changed;
  LazyModels bit_byte, classification, user_data;  // 256 each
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
