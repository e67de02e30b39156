// RGB14 and RGBNIR14 version 3: the colour of point formats 7, 8 and 10
// (and the near-infrared band of 8 and 10), one layer for RGB and one for
// NIR, one context per scanner channel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "pointcloud/laz/arithmetic_decoder.hpp"
#include "pointcloud/laz/arithmetic_encoder.hpp"
#include "pointcloud/laz/layered.hpp"

namespace cloudcull_core::laz {

namespace rgb14_detail {
template <bool kCompress>
struct Context;
}

class Rgb14Decoder {
 public:
  // `nir`: RGBNIR14 (8 bytes, two layers) rather than RGB14 (6 bytes, one).
  Rgb14Decoder(bool nir, bool version4);
  Rgb14Decoder(Rgb14Decoder&&) noexcept;
  Rgb14Decoder& operator=(Rgb14Decoder&&) noexcept;
  ~Rgb14Decoder();

  std::size_t layer_count() const { return nir_ ? 2 : 1; }
  Result<void, LasError> init(const std::uint8_t* first_item, std::span<const layered::Layer> layers,
                              std::uint32_t context);
  void read(std::uint8_t* item, std::uint32_t context);
  bool failed() const;

 private:
  using Context = rgb14_detail::Context<false>;
  void open_context(std::uint32_t context);

  std::array<std::unique_ptr<Context>, 4> contexts_;
  std::array<bool, 4> used_{};
  // R, G, B, NIR per context.
  std::array<std::array<std::uint16_t, 4>, 4> last_{};
  std::uint32_t current_ = 0;
  ArithmeticDecoder rgb_decoder_;
  ArithmeticDecoder nir_decoder_;
  bool rgb_present_ = false;
  bool nir_present_ = false;
  bool nir_;
  bool version4_;
};

class Rgb14Encoder {
 public:
  explicit Rgb14Encoder(bool nir);
  Rgb14Encoder(Rgb14Encoder&&) noexcept;
  Rgb14Encoder& operator=(Rgb14Encoder&&) noexcept;
  ~Rgb14Encoder();

  void init(const std::uint8_t* first_item, std::uint32_t context);
  void write(const std::uint8_t* item, std::uint32_t context);
  void done();
  void append_sizes(std::vector<std::uint8_t>& out) const;
  void append_layers(std::vector<std::uint8_t>& out) const;

 private:
  using Context = rgb14_detail::Context<true>;
  void open_context(std::uint32_t context);

  std::array<std::unique_ptr<Context>, 4> contexts_;
  std::array<bool, 4> used_{};
  std::array<std::array<std::uint16_t, 4>, 4> last_{};
  std::uint32_t current_ = 0;
  ArithmeticEncoder rgb_encoder_;
  ArithmeticEncoder nir_encoder_;
  // Heap-held so that the encoders' references survive a move of this object.
  std::unique_ptr<std::array<std::vector<std::uint8_t>, 2>> buffers_;
  bool rgb_changed_ = false;
  bool nir_changed_ = false;
  bool nir_;
};

}  // namespace cloudcull_core::laz
