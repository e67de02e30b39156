// WAVEPACKET14 version 3: the 29-byte wave packet of point formats 9 and 10
// in one layer, one context per scanner channel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "pointcloud/laz/arithmetic_decoder.hpp"
#include "pointcloud/laz/arithmetic_encoder.hpp"
#include "pointcloud/laz/layered.hpp"

namespace cloudcull_core::laz {

namespace wavepacket14_detail {
// Defined only in the .cpp, so the special members below are defined there too, where
// std::unique_ptr can destroy a complete Context.
template <bool kCompress>
struct Context;
}

// The descriptor index byte plus the 28 bytes of fields.
inline constexpr std::size_t kWavepacketSize = 29;

class Wavepacket14Decoder {
 public:
  // version4 makes a return to a used channel predict from that channel's own last packet.
  explicit Wavepacket14Decoder(bool version4);
  Wavepacket14Decoder(Wavepacket14Decoder&&) noexcept;
  Wavepacket14Decoder& operator=(Wavepacket14Decoder&&) noexcept;
  ~Wavepacket14Decoder();

  std::size_t layer_count() const { return 1; }
  Result<void, LasError> init(const std::uint8_t* first_item, std::span<const layered::Layer> layers,
                              std::uint32_t context);
  void read(std::uint8_t* item, std::uint32_t context);
  // True only when a layer was present and its arithmetic decoder reports failure.
  bool failed() const;

 private:
  using Context = wavepacket14_detail::Context<false>;
  void open_context(std::uint32_t context);

  // Indexed by scanner channel, so every context passed in must be below 4.
  std::array<std::unique_ptr<Context>, 4> contexts_;
  // Which contexts have been opened since the last init.
  std::array<bool, 4> used_{};
  // The last packet per context; it is both the prediction and, with no layer, the output.
  std::array<std::array<std::uint8_t, kWavepacketSize>, 4> last_{};
  std::uint32_t current_ = 0;
  ArithmeticDecoder decoder_;
  bool present_ = false;
  bool version4_;
};

class Wavepacket14Encoder {
 public:
  // Allocates the buffer once; init only clears it.
  Wavepacket14Encoder();
  Wavepacket14Encoder(Wavepacket14Encoder&&) noexcept;
  Wavepacket14Encoder& operator=(Wavepacket14Encoder&&) noexcept;
  ~Wavepacket14Encoder();

  void init(const std::uint8_t* first_item, std::uint32_t context);
  void write(const std::uint8_t* item, std::uint32_t context);
  void done();
  void append_sizes(std::vector<std::uint8_t>& out) const;
  void append_layers(std::vector<std::uint8_t>& out) const;

 private:
  using Context = wavepacket14_detail::Context<true>;
  void open_context(std::uint32_t context);

  std::array<std::unique_ptr<Context>, 4> contexts_;
  std::array<bool, 4> used_{};
  std::array<std::array<std::uint8_t, kWavepacketSize>, 4> last_{};
  std::uint32_t current_ = 0;
  ArithmeticEncoder encoder_;
  // Heap-held so that the encoder's reference survives a move of this object.
  std::unique_ptr<std::vector<std::uint8_t>> buffer_;
  // Decides whether done finishes the encoder and whether the layer's bytes are emitted.
  bool changed_ = false;
};

}  // namespace cloudcull_core::laz
