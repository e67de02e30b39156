// Arithmetic decoder over a bounded byte range. Reading past the end yields
// zero bytes and sets a sticky failure flag that callers check once per chunk
// or layer; the decoder never reads outside [data, data + size).
//
// A stream an encoder wrote keeps value below length at every step; a value
// that reaches length marks the stream failed and is held just below it, so
// the symbol search needs no bound of its own.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
    const bool complete = !failed_;
    keep_below_length();
    return complete;
  }

  // The bit and the symbol path choose by arithmetic, not by branches: the
  // symbols of a well-compressed stream are what a branch predictor cannot
  // guess.
  [[gnu::always_inline]] std::uint32_t decode_bit(ArithmeticBitModel& m) {
    const std::uint32_t x = m.bit_0_prob() * (length_ >> kBitLengthShift);
    const std::uint32_t bit = value_ >= x ? 1u : 0u;
    const std::uint32_t mask = 0u - bit;
    value_ -= x & mask;
    length_ = x + ((length_ - x - x) & mask);  // bit ? length - x : x
    renorm();
    m.count(bit);
    return bit;
  }

  // The symbol s with dist[s] <= value / length < dist[s + 1]: the bucket of
  // value / length gives it, or the one after it; a bucket holding more
  // symbol boundaries is searched. The three distribution entries around the
  // bucket's symbol are loaded together, so the comparison picks the range
  // instead of waiting on a second load.
  [[gnu::always_inline]] std::uint32_t decode_symbol(ArithmeticModel& m) {
    const std::uint32_t* dist = m.distribution();
    const std::uint16_t* table = m.decoder_table();
    const std::uint32_t length = length_ >> kSymbolLengthShift;
    const std::uint32_t dv = value_ / length;
    const std::uint32_t t = dv >> m.table_shift();  // within the table's tail: value < length
    std::uint32_t s = table[t];
    const std::uint32_t last = table[t + 1];
    std::uint32_t lo, hi;
    if (last > s + 1) [[unlikely]] {
      s = search(dist, s, last + 1, dv);
      lo = dist[s];
      hi = dist[s + 1];
    } else {
      const std::uint32_t d0 = dist[s], d1 = dist[s + 1], d2 = dist[s + 2];
      const bool next = d1 <= dv;  // never past the last symbol: its end is a sentinel
      s += next ? 1u : 0u;
      lo = next ? d1 : d0;
      hi = next ? d2 : d1;
    }
    const std::uint32_t x = lo * length;
    const std::uint32_t y = s == m.last_symbol() ? length_ : hi * length;
    value_ -= x;
    length_ = y - x;
    renorm();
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
    renorm();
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
  // Brings length back to at least 2^24 by shifting in whole bytes: none, or
  // as many as its leading zero bytes. Away from the end of the data, this
  // is one unaligned load and shifts whatever the count.
  [[gnu::always_inline]] void renorm() {
    // length is never 0: "| 1" only spares the count its zero case.
    const std::uint32_t shift = static_cast<std::uint32_t>(std::countl_zero(length_ | 1u)) & ~7u;
    if (pos_ + 4 <= size_) [[likely]] {  // pos_ stays far below overflow
      std::uint32_t word;
      std::memcpy(&word, data_ + pos_, 4);
      if constexpr (std::endian::native == std::endian::little) word = byteswap32(word);
      value_ = static_cast<std::uint32_t>((std::uint64_t{value_} << shift) |
                                          (std::uint64_t{word} >> (32 - shift)));
      length_ <<= shift;
      pos_ += shift >> 3;
    } else {
      while (length_ < kMinLength) {
        value_ = (value_ << 8) | next_byte();
        length_ <<= 8;
      }
    }
    keep_below_length();
  }
  [[gnu::always_inline]] void keep_below_length() {
    if (value_ >= length_) [[unlikely]] {
      failed_ = true;
      value_ = length_ - 1;
    }
  }
  static std::uint32_t byteswap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
  }
  // Largest s in [lo, hi) with dist[s] <= dv, knowing dist[lo] <= dv.
  static std::uint32_t search(const std::uint32_t* dist, std::uint32_t lo, std::uint32_t hi,
                              std::uint32_t dv) {
    while (hi > lo + 1) {
      const std::uint32_t k = (lo + hi) >> 1;
      if (dist[k] > dv) {
        hi = k;
      } else {
        lo = k;
      }
    }
    return lo;
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::uint32_t value_ = 0;
  std::uint32_t length_ = 0;
  bool failed_ = false;
};

}  // namespace cloudcull_core::laz
