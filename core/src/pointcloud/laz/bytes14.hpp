// BYTE14 version 3: the extra bytes of point formats 6 to 10, one layer per
// byte, each byte coded as its difference to the context's last value.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "pointcloud/laz/arithmetic_decoder.hpp"
#include "pointcloud/laz/arithmetic_encoder.hpp"
#include "pointcloud/laz/layered.hpp"

namespace cloudcull_core::laz {

class Bytes14Decoder {
 public:
  Bytes14Decoder(std::size_t count, bool version4);
  Bytes14Decoder(Bytes14Decoder&&) noexcept;
  Bytes14Decoder& operator=(Bytes14Decoder&&) noexcept;
  ~Bytes14Decoder();

  std::size_t layer_count() const { return count_; }
  Result<void, LasError> init(const std::uint8_t* first_item, std::span<const layered::Layer> layers,
                              std::uint32_t context);
  void read(std::uint8_t* item, std::uint32_t context);
  bool failed() const;

 private:
  void open_context(std::uint32_t context);

  std::size_t count_;
  // Models per context, made only for the bytes whose layer is present.
  std::array<std::vector<std::unique_ptr<ArithmeticModel>>, 4> models_;
  std::array<bool, 4> used_{};
  std::array<std::vector<std::uint8_t>, 4> last_;
  std::uint32_t current_ = 0;
  std::vector<ArithmeticDecoder> decoders_;
  std::vector<std::uint32_t> present_;  // indices of the non-empty layers
  bool version4_;
};

class Bytes14Encoder {
 public:
  explicit Bytes14Encoder(std::size_t count);
  Bytes14Encoder(Bytes14Encoder&&) noexcept;
  Bytes14Encoder& operator=(Bytes14Encoder&&) noexcept;
  ~Bytes14Encoder();

  void init(const std::uint8_t* first_item, std::uint32_t context);
  void write(const std::uint8_t* item, std::uint32_t context);
  void done();
  void append_sizes(std::vector<std::uint8_t>& out) const;
  void append_layers(std::vector<std::uint8_t>& out) const;

 private:
  void open_context(std::uint32_t context);

  std::size_t count_;
  std::array<std::vector<ArithmeticModel>, 4> models_;
  std::array<bool, 4> used_{};
  std::array<std::vector<std::uint8_t>, 4> last_;
  std::uint32_t current_ = 0;
  std::vector<ArithmeticEncoder> encoders_;
  // Inner vectors stay put when this object moves, so the encoders' references hold.
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<bool> changed_;
};

}  // namespace cloudcull_core::laz
