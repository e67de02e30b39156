// Arithmetic encoder appending to a byte vector. The whole output stays in
// memory, so carries propagate into already emitted bytes without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pointcloud/laz/arithmetic_model.hpp"

namespace cloudcull_core::laz {

class ArithmeticEncoder {
 public:
  static constexpr std::uint32_t kMinLength = 0x01000000u;

  // Starts a new stream at the end of `out`.
  void init(std::vector<std::uint8_t>& out) {
    out_ = &out;
    start_ = out.size();
    base_ = 0;
    length_ = 0xFFFFFFFFu;
  }

  void encode_bit(ArithmeticBitModel& m, std::uint32_t bit) {
    const std::uint32_t x = m.bit_0_prob() * (length_ >> kBitLengthShift);
    if (bit == 0) {
      length_ = x;
    } else {
      add_to_base(x);
      length_ -= x;
    }
    if (length_ < kMinLength) renorm();
    m.count(bit);
  }

  void encode_symbol(ArithmeticModel& m, std::uint32_t sym) {
    const std::uint32_t* dist = m.distribution();
    std::uint32_t x;
    if (sym == m.last_symbol()) {
      x = dist[sym] * (length_ >> kSymbolLengthShift);
      add_to_base(x);
      length_ -= x;
    } else {
      length_ >>= kSymbolLengthShift;
      x = dist[sym] * length_;
      add_to_base(x);
      length_ = dist[sym + 1] * length_ - x;
    }
    if (length_ < kMinLength) renorm();
    m.count(sym);
  }

  // Raw bits without a model, 1 <= bits <= 32; only the low `bits` of value count.
  void write_bits(std::uint32_t bits, std::uint32_t value) {
    if (bits > 19) {
      write_short(static_cast<std::uint16_t>(value & 0xFFFFu));
      value >>= 16;
      bits -= 16;
    }
    value &= (bits == 32) ? 0xFFFFFFFFu : ((1u << bits) - 1);
    length_ >>= bits;
    add_to_base(value * length_);
    if (length_ < kMinLength) renorm();
  }
  void write_short(std::uint16_t v) { write_bits(16, v); }
  void write_int(std::uint32_t v) {
    write_short(static_cast<std::uint16_t>(v & 0xFFFFu));
    write_short(static_cast<std::uint16_t>(v >> 16));
  }
  void write_int64(std::uint64_t v) {
    write_int(static_cast<std::uint32_t>(v));
    write_int(static_cast<std::uint32_t>(v >> 32));
  }

  // Flushes the stream: always appends exactly four more bytes.
  void done() {
    bool another_byte = true;
    if (length_ > 2 * kMinLength) {
      add_to_base(kMinLength);
      length_ = kMinLength >> 1;
    } else {
      add_to_base(kMinLength >> 1);
      length_ = kMinLength >> 9;
      another_byte = false;
    }
    renorm();
    out_->push_back(0);
    out_->push_back(0);
    if (another_byte) out_->push_back(0);
  }

  // Bytes this stream has emitted so far.
  std::size_t size() const { return out_->size() - start_; }

 private:
  void add_to_base(std::uint32_t x) {
    const std::uint32_t before = base_;
    base_ += x;
    if (base_ < before) propagate_carry();
  }
  void propagate_carry() {
    std::size_t i = out_->size();
    while (i > start_) {
      --i;
      std::uint8_t& b = (*out_)[i];
      if (b == 0xFF) {
        b = 0;
      } else {
        ++b;
        return;
      }
    }
  }
  void renorm() {
    do {
      out_->push_back(static_cast<std::uint8_t>(base_ >> 24));
      base_ <<= 8;
      length_ <<= 8;
    } while (length_ < kMinLength);
  }

  std::vector<std::uint8_t>* out_ = nullptr;
  std::size_t start_ = 0;
  std::uint32_t base_ = 0;
  std::uint32_t length_ = 0xFFFFFFFFu;
};

}  // namespace cloudcull_core::laz
