// WAVEPACKET13: the 29-byte wave packet of formats 4 and 5 (descriptor index,
// offset to the waveform data, packet size, return point location, x(t),
// y(t), z(t)); floats are coded on their 32-bit patterns. Versions 1 and 2
// are the same algorithm.
#pragma once

#include <cstdint>
#include <vector>

#include "pointcloud/laz/arithmetic_decoder.hpp"
#include "pointcloud/laz/arithmetic_encoder.hpp"
#include "pointcloud/laz/arithmetic_model.hpp"
#include "pointcloud/laz/integer_codec.hpp"

namespace cloudcull_core::laz {

inline constexpr std::uint16_t kWavePacketSize = 29;

template <bool Compress>
struct WavePacketState {
  WavePacketState();
  void init_state(const std::uint8_t* first_item);

  std::uint8_t last[kWavePacketSize - 1] = {};  // the fields after the index
  std::int32_t last_diff_32 = 0;
  std::uint32_t sym_last_offset_diff = 0;
  ArithmeticModel packet_index;
  std::vector<ArithmeticModel> offset_diff;  // 4 models of 4 symbols
  std::conditional_t<Compress, IntegerCompressor, IntegerDecompressor> ic_offset_diff,
      ic_packet_size, ic_return_point, ic_xyz;
};

class WavePacketCompressor : WavePacketState<true> {
 public:
  explicit WavePacketCompressor(ArithmeticEncoder& enc) : enc_(enc) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void write(const std::uint8_t* item);

 private:
  ArithmeticEncoder& enc_;
};

class WavePacketDecompressor : WavePacketState<false> {
 public:
  explicit WavePacketDecompressor(ArithmeticDecoder& dec) : dec_(dec) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void read(std::uint8_t* item);

 private:
  ArithmeticDecoder& dec_;
};

}  // namespace cloudcull_core::laz
