// Arithmetic decoder over a bounded byte range. Reading past the end yields
// zero bytes and sets a sticky failure flag that callers check once per chunk
// or layer; the decoder never reads outside [data, data + size).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pointcloud/laz/arithmetic_model.hpp"

namespace cloudcull_core::laz {

class ArithmeticDecoder {
 public:
  static constexpr std::uint32_t kMinLength = 0x01000000u;

  // Starts decoding at `data`: the first four bytes seed the value (big-endian).
  bool init(const std::uint8_t* data, std::size_t size) {
    data_ = data;
    size_ = size;
    pos_ = 0;
    failed_ = false;
    length_ = 0xFFFFFFFFu;
    value_ = 0;
    for (int i = 0; i < 4; ++i) value_ = (value_ << 8) | next_byte();
    return !failed_;
  }

  std::uint32_t decode_bit(ArithmeticBitModel& m) {
    const std::uint32_t x = m.bit_0_prob() * (length_ >> kBitLengthShift);
    std::uint32_t bit;
    if (value_ < x) {
      bit = 0;
      length_ = x;
    } else {
      bit = 1;
      value_ -= x;
      length_ -= x;
    }
    if (length_ < kMinLength) renorm();
    m.count(bit);
    return bit;
  }

  std::uint32_t decode_symbol(ArithmeticModel& m) {
    const std::uint32_t* dist = m.distribution();
    std::uint32_t s;
    std::uint32_t x;
    std::uint32_t y = length_;
    if (m.has_table()) {
      length_ >>= kSymbolLengthShift;
      const std::uint32_t dv = value_ / length_;
      std::uint32_t t = dv >> m.table_shift();
      if (t > m.table_size()) t = m.table_size();  // only a corrupt stream gets here
      const std::uint32_t* table = m.decoder_table();
      s = table[t];
      std::uint32_t n = table[t + 1] + 1;
      while (n > s + 1) {
        const std::uint32_t k = (s + n) >> 1;
        if (dist[k] > dv) {
          n = k;
        } else {
          s = k;
        }
      }
      x = dist[s] * length_;
      if (s != m.last_symbol()) y = dist[s + 1] * length_;
    } else {
      x = s = 0;
      length_ >>= kSymbolLengthShift;
      std::uint32_t n = m.symbols();
      std::uint32_t k = n >> 1;
      do {
        const std::uint32_t z = length_ * dist[k];
        if (z > value_) {
          n = k;
          y = z;
        } else {
          s = k;
          x = z;
        }
      } while ((k = (s + n) >> 1) != s);
    }
    value_ -= x;
    length_ = y - x;
    if (length_ < kMinLength) renorm();
    m.count(s);
    return s;
  }

  // Raw bits without a model, 1 <= bits <= 32.
  std::uint32_t read_bits(std::uint32_t bits) {
    if (bits > 19) {
      const std::uint32_t low = read_short();
      const std::uint32_t high = read_bits(bits - 16);
      return (high << 16) | low;
    }
    length_ >>= bits;
    std::uint32_t v = value_ / length_;
    value_ -= v * length_;
    if (length_ < kMinLength) renorm();
    if (v >> bits) {  // impossible in a valid stream
      failed_ = true;
      v &= (1u << bits) - 1;
    }
    return v;
  }
  std::uint32_t read_short() { return read_bits(16); }
  std::uint32_t read_int() {
    const std::uint32_t low = read_short();
    return (read_short() << 16) | low;
  }
  std::uint64_t read_int64() {
    const std::uint64_t low = read_int();
    return (static_cast<std::uint64_t>(read_int()) << 32) | low;
  }

  bool failed() const { return failed_; }
  // Lets an item codec report a stream it cannot have been written as.
  void mark_failed() { failed_ = true; }
  // Bytes consumed so far (including bytes that were missing).
  std::size_t position() const { return pos_; }

 private:
  std::uint32_t next_byte() {
    if (pos_ < size_) return data_[pos_++];
    ++pos_;
    failed_ = true;
    return 0;
  }
  void renorm() {
    do {
      value_ = (value_ << 8) | next_byte();
      length_ <<= 8;
    } while (length_ < kMinLength);
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::uint32_t value_ = 0;
  std::uint32_t length_ = 0;
  bool failed_ = false;
};

}  // namespace cloudcull_core::laz
