// The item chain of the point-wise compressors (1 and 2), fixed at compile
// time per item layout so the per-point loop has no dispatch: POINT10, then
// the optional GPS time, colour, wave packet and extra bytes, in record order.
#pragma once

#include <cstdint>
#include <type_traits>

#include "pointcloud/laz/arithmetic_decoder.hpp"
#include "pointcloud/laz/arithmetic_encoder.hpp"
#include "pointcloud/laz/bytes.hpp"
#include "pointcloud/laz/gpstime.hpp"
#include "pointcloud/laz/point10.hpp"
#include "pointcloud/laz/rgb.hpp"
#include "pointcloud/laz/wavepacket.hpp"

namespace cloudcull_core::laz {

// Used in every slot whose item the layout lacks: the constructor swallows whatever arguments a
// real item gets (the shared coder, the extra-byte count), and init, read and write do nothing.
// The chain can therefore call every slot unconditionally, and an absent slot costs nothing.
struct AbsentItem {
  template <class... A>
  explicit AbsentItem(A&&...) {}
  void init(const std::uint8_t*) {}
  void read(std::uint8_t*) {}
  void write(const std::uint8_t*) {}
};

// Byte offsets of each item in a record. They are counted from the 20-byte POINT10 part, with 8
// bytes of GPS time, 6 of colour and 29 of wave packet, and an absent item takes no room. Example:
// GPS and colour without wave packet put GPS at 20, colour at 28, and both wave packet and extra
// bytes at 34.
template <int Version, bool Gps, bool Rgb, bool Wave, bool Bytes>
struct PointwiseTraits {
  static constexpr int kGpsAt = 20;
  static constexpr int kRgbAt = kGpsAt + (Gps ? 8 : 0);
  static constexpr int kWaveAt = kRgbAt + (Rgb ? 6 : 0);
  static constexpr int kBytesAt = kWaveAt + (Wave ? 29 : 0);

  // A present item takes its version-1 or version-2 type by Version (the wave packet has one type
  // for both); an absent item becomes AbsentItem.
  template <bool C, class V1, class V2>
  using Pick = std::conditional_t<C, std::conditional_t<Version == 1, V1, V2>, AbsentItem>;

  using Point10Dec = std::conditional_t<Version == 1, Point10V1Decompressor, Point10V2Decompressor>;
  using GpsDec = Pick<Gps, GpsTimeV1Decompressor, GpsTimeV2Decompressor>;
  using RgbDec = Pick<Rgb, RgbV1Decompressor, RgbV2Decompressor>;
  using WaveDec = Pick<Wave, WavePacketDecompressor, WavePacketDecompressor>;
  using BytesDec = Pick<Bytes, BytesV1Decompressor, BytesV2Decompressor>;

  using Point10Enc = std::conditional_t<Version == 1, Point10V1Compressor, Point10V2Compressor>;
  using GpsEnc = Pick<Gps, GpsTimeV1Compressor, GpsTimeV2Compressor>;
  using RgbEnc = Pick<Rgb, RgbV1Compressor, RgbV2Compressor>;
  using WaveEnc = Pick<Wave, WavePacketCompressor, WavePacketCompressor>;
  using BytesEnc = Pick<Bytes, BytesV1Compressor, BytesV2Compressor>;
};

// All items code into the one decoder dec_, which is declared first so that it is built before the
// items bound to it.
template <int Version, bool Gps, bool Rgb, bool Wave, bool Bytes>
class PointwiseDecoder {
  using T = PointwiseTraits<Version, Gps, Rgb, Wave, Bytes>;

 public:
  explicit PointwiseDecoder(std::uint16_t extra_bytes)
      : point10_(dec_), gps_(dec_), rgb_(dec_), wave_(dec_), bytes_(dec_, extra_bytes) {}

  ArithmeticDecoder& decoder() { return dec_; }
  // Seeds each item from its own slice of the chunk's raw first record, at the offsets above.
  void init(const std::uint8_t* first) {
    point10_.init(first);
    gps_.init(first + T::kGpsAt);
    rgb_.init(first + T::kRgbAt);
    wave_.init(first + T::kWaveAt);
    bytes_.init(first + T::kBytesAt);
  }
  // The items share one arithmetic stream, so they must read in the order PointwiseEncoder::write
  // codes them; any other order desynchronises every later symbol.
  void read(std::uint8_t* record) {
    point10_.read(record);
    gps_.read(record + T::kGpsAt);
    rgb_.read(record + T::kRgbAt);
    wave_.read(record + T::kWaveAt);
    bytes_.read(record + T::kBytesAt);
  }

 private:
  ArithmeticDecoder dec_;
  typename T::Point10Dec point10_;
  typename T::GpsDec gps_;
  typename T::RgbDec rgb_;
  typename T::WaveDec wave_;
  typename T::BytesDec bytes_;
};

template <int Version, bool Gps, bool Rgb, bool Wave, bool Bytes>
class PointwiseEncoder {
  using T = PointwiseTraits<Version, Gps, Rgb, Wave, Bytes>;

 public:
  explicit PointwiseEncoder(std::uint16_t extra_bytes)
      : point10_(enc_), gps_(enc_), rgb_(enc_), wave_(enc_), bytes_(enc_, extra_bytes) {}

  ArithmeticEncoder& encoder() { return enc_; }
  void init(const std::uint8_t* first) {
    point10_.init(first);
    gps_.init(first + T::kGpsAt);
    rgb_.init(first + T::kRgbAt);
    wave_.init(first + T::kWaveAt);
    bytes_.init(first + T::kBytesAt);
  }
  // Must keep the order read uses, since every item codes into the shared enc_.
  void write(const std::uint8_t* record) {
    point10_.write(record);
    gps_.write(record + T::kGpsAt);
    rgb_.write(record + T::kRgbAt);
    wave_.write(record + T::kWaveAt);
    bytes_.write(record + T::kBytesAt);
  }

 private:
  ArithmeticEncoder enc_;
  typename T::Point10Enc point10_;
  typename T::GpsEnc gps_;
  typename T::RgbEnc rgb_;
  typename T::WaveEnc wave_;
  typename T::BytesEnc bytes_;
};

// Calls f.template operator()<Version, Gps, Rgb, Wave, Bytes>() for a layout.
template <class F>
decltype(auto) with_pointwise_layout(std::uint16_t version, bool gps, bool rgb, bool wave,
                                     bool bytes, F&& f) {
  // Each nested lambda turns one runtime flag into a template argument, from extra bytes up to
  // GPS. This instantiates f for all 32 layouts and calls the chosen one once. Any version other
  // than 1 selects version 2. Every instantiation of f must return the same type, since each
  // branch returns through decltype(auto).
  auto pick_bytes = [&]<int V, bool G, bool R, bool W>() -> decltype(auto) {
    if (bytes) return f.template operator()<V, G, R, W, true>();
    return f.template operator()<V, G, R, W, false>();
  };
  auto pick_wave = [&]<int V, bool G, bool R>() -> decltype(auto) {
    if (wave) return pick_bytes.template operator()<V, G, R, true>();
    return pick_bytes.template operator()<V, G, R, false>();
  };
  auto pick_rgb = [&]<int V, bool G>() -> decltype(auto) {
    if (rgb) return pick_wave.template operator()<V, G, true>();
    return pick_wave.template operator()<V, G, false>();
  };
  auto pick_gps = [&]<int V>() -> decltype(auto) {
    if (gps) return pick_rgb.template operator()<V, true>();
    return pick_rgb.template operator()<V, false>();
  };
  if (version == 1) return pick_gps.template operator()<1>();
  return pick_gps.template operator()<2>();
}

}  // namespace cloudcull_core::laz
