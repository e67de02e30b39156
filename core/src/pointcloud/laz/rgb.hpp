// RGB12: the three 16-bit colour channels of formats 2, 3 and 5. Version 1
// codes changed bytes against the last colour; version 2 predicts green and
// blue from red's change and knows grey points.
#pragma once

#include <cstdint>
#include <vector>

#include "pointcloud/laz/arithmetic_decoder.hpp"
#include "pointcloud/laz/arithmetic_encoder.hpp"
#include "pointcloud/laz/arithmetic_model.hpp"
#include "pointcloud/laz/integer_codec.hpp"

namespace cloudcull_core::laz {

inline constexpr std::uint16_t kRgbSize = 6;

template <bool Compress>
struct RgbV1State {
  RgbV1State();
  void init_state(const std::uint8_t* first_item);

  std::uint16_t last[3] = {};
  ArithmeticModel byte_used;
  std::conditional_t<Compress, IntegerCompressor, IntegerDecompressor> ic;
};

class RgbV1Compressor : RgbV1State<true> {
 public:
  explicit RgbV1Compressor(ArithmeticEncoder& enc) : enc_(enc) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void write(const std::uint8_t* item);

 private:
  ArithmeticEncoder& enc_;
};

class RgbV1Decompressor : RgbV1State<false> {
 public:
  explicit RgbV1Decompressor(ArithmeticDecoder& dec) : dec_(dec) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void read(std::uint8_t* item);

 private:
  ArithmeticDecoder& dec_;
};

// The version-2 colour model: also the per-context core of the layered RGB items.
struct RgbV2Models {
  explicit RgbV2Models(bool compress);
  void init();

  ArithmeticModel byte_used;  // 128 symbols
  std::vector<ArithmeticModel> diff;  // 6 models of 256 symbols
};

// Decodes `item` (r, g, b) from `dec` against `last`.
void rgb_v2_decode(ArithmeticDecoder& dec, RgbV2Models& m, const std::uint16_t* last,
                   std::uint16_t* item);

class RgbV2Compressor {
 public:
  explicit RgbV2Compressor(ArithmeticEncoder& enc) : enc_(enc), models_(true) {}
  void init(const std::uint8_t* first_item);
  void write(const std::uint8_t* item);

 private:
  ArithmeticEncoder& enc_;
  RgbV2Models models_;
  std::uint16_t last_[3] = {};
};

class RgbV2Decompressor {
 public:
  explicit RgbV2Decompressor(ArithmeticDecoder& dec) : dec_(dec), models_(false) {}
  void init(const std::uint8_t* first_item);
  void read(std::uint8_t* item);

 private:
  ArithmeticDecoder& dec_;
  RgbV2Models models_;
  std::uint16_t last_[3] = {};
};

}  // namespace cloudcull_core::laz
