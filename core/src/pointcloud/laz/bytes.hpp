// BYTE: the extra bytes after the format's fields, each coded against the same
// byte of the last point (version 1: one integer-codec context per byte;
// version 2: one model of byte differences per byte).
#pragma once

#include <cstdint>
#include <vector>

#include "pointcloud/laz/arithmetic_decoder.hpp"
#include "pointcloud/laz/arithmetic_encoder.hpp"
#include "pointcloud/laz/arithmetic_model.hpp"
#include "pointcloud/laz/integer_codec.hpp"

namespace cloudcull_core::laz {

// The version 1 compressor and decompressor share this state; Compress picks the encoding or
// decoding integer codec.
template <bool Compress>
struct BytesV1State {
  // `last` holds one entry per extra byte. The codec is built from 8 and the count, and write and
  // read pass each byte's index to it.
  explicit BytesV1State(std::uint16_t count) : last(count), ic(8, count) {}
  void init_state(const std::uint8_t* first_item);

  std::vector<std::uint8_t> last;
  std::conditional_t<Compress, IntegerCompressor, IntegerDecompressor> ic;
};

// The base is private, so only init and write see `last` and the codec.
class BytesV1Compressor : BytesV1State<true> {
 public:
  BytesV1Compressor(ArithmeticEncoder& enc, std::uint16_t count)
      : BytesV1State(count), enc_(enc) {}
  // Call this at the start of each chunk, before write; it also resets the codec.
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void write(const std::uint8_t* item);

 private:
  // The encoder is held by reference, so it must outlive this compressor.
  ArithmeticEncoder& enc_;
};

class BytesV1Decompressor : BytesV1State<false> {
 public:
  BytesV1Decompressor(ArithmeticDecoder& dec, std::uint16_t count)
      : BytesV1State(count), dec_(dec) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void read(std::uint8_t* item);

 private:
  ArithmeticDecoder& dec_;
};

// Holds one 256-symbol model per extra byte, built with Compress as its compress flag. Decoding
// models therefore get a decoder table and encoding models do not.
template <bool Compress>
struct BytesV2State {
  explicit BytesV2State(std::uint16_t count);
  void init_state(const std::uint8_t* first_item);

  std::vector<std::uint8_t> last;
  std::vector<ArithmeticModel> models;
};

class BytesV2Compressor : BytesV2State<true> {
 public:
  BytesV2Compressor(ArithmeticEncoder& enc, std::uint16_t count)
      : BytesV2State(count), enc_(enc) {}
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void write(const std::uint8_t* item);

 private:
  ArithmeticEncoder& enc_;
};

class BytesV2Decompressor : BytesV2State<false> {
 public:
  BytesV2Decompressor(ArithmeticDecoder& dec, std::uint16_t count)
      : BytesV2State(count), dec_(dec) {}
  // Also resets every model, so each chunk starts from the initial distribution.
  void init(const std::uint8_t* first_item) { init_state(first_item); }
  void read(std::uint8_t* item);

 private:
  // The decoder is held by reference, so it must outlive this decompressor.
  ArithmeticDecoder& dec_;
};

}  // namespace cloudcull_core::laz
