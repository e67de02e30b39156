// Arithmetic encoder. A stream is coded into a buffer the encoder owns and
// appended to the caller's byte vector when it is done; carries propagate
// into already emitted bytes without limit.
//
// The buffer holds char8_t, not unsigned char: stores into it cannot alias
// the coder's state or the models (char8_t has no aliasing licence), so the
// compiler need not reload base, length and the model after the four-byte
// store of each renormalisation. The buffer runs ahead of what was emitted
// (it grows in large steps and renormalisation stores four bytes at a time,
// keeping as many as it shifts out).
//
// The coder's state is a Cursor, a small copyable value. An item codec that
// codes several symbols per point works on a local copy of it and hands it
// back when the point is done: the local copy stays in registers, where the
// encoder's own would be stored and reloaded around every count update of
// the models (32-bit stores that may alias it).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "pointcloud/laz/arithmetic_model.hpp"

namespace cloudcull_core::laz {

class ArithmeticEncoder {
 public:
  static constexpr std::uint32_t kMinLength = 0x01000000u;

  class Cursor {
   public:
    // Like the decoder, chosen by arithmetic rather than branches.
    [[gnu::always_inline]] void encode_bit(ArithmeticBitModel& m, std::uint32_t bit) {
      const std::uint32_t x = m.bit_0_prob() * (length_ >> kBitLengthShift);
      const std::uint32_t mask = 0u - (bit != 0 ? 1u : 0u);
      add_to_base(x & mask);
      length_ = x + ((length_ - x - x) & mask);  // bit ? length - x : x
      renorm();
      m.count(bit != 0 ? 1u : 0u);
    }

    [[gnu::always_inline]] void encode_symbol(ArithmeticModel& m, std::uint32_t sym) {
      const std::uint32_t* dist = m.distribution();
      const std::uint32_t length = length_ >> kSymbolLengthShift;
      const std::uint32_t x = dist[sym] * length;
      // The last symbol takes the rest of the range.
      const std::uint32_t y = sym == m.last_symbol() ? length_ : dist[sym + 1] * length;
      add_to_base(x);
      length_ = y - x;
      renorm();
      m.count(sym);
    }

    // Raw bits without a model, 1 <= bits <= 32; only the low `bits` of
    // value count. More than 19 go as 16 low bits, then the rest.
    void write_bits(std::uint32_t bits, std::uint32_t value) {
      if (bits > 19) {
        length_ >>= 16;
        add_to_base((value & 0xFFFFu) * length_);
        renorm();
        value >>= 16;
        bits -= 16;
      }
      value &= (bits == 32) ? 0xFFFFFFFFu : ((1u << bits) - 1);
      length_ >>= bits;
      add_to_base(value * length_);
      renorm();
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

   private:
    friend class ArithmeticEncoder;

    [[gnu::always_inline]] void add_to_base(std::uint32_t x) {
      const std::uint32_t before = base_;
      base_ += x;
      if (base_ < before) [[unlikely]] propagate_carry(data_, pos_);
    }
    // Room for `n` more bytes at pos_. Only values go to the owner, so the
    // cursor itself never has its address taken.
    [[gnu::always_inline]] void reserve(std::size_t n) {
      if (pos_ + n > room_) [[unlikely]] {
        const Grown grown = owner_->grow(pos_, n);
        data_ = grown.data;
        room_ = grown.room;
      }
    }
    // Shifts out the top bytes of base while length is below 2^24: as many
    // as length has leading zero bytes (none to three), stored four at a time.
    [[gnu::always_inline]] void renorm() {
      reserve(4);
      const std::uint32_t shift = static_cast<std::uint32_t>(std::countl_zero(length_ | 1u)) & ~7u;
      // Big-endian; the compiler merges the four stores into one.
      char8_t* p = data_ + pos_;
      p[0] = static_cast<char8_t>(base_ >> 24);
      p[1] = static_cast<char8_t>(base_ >> 16);
      p[2] = static_cast<char8_t>(base_ >> 8);
      p[3] = static_cast<char8_t>(base_);
      pos_ += shift >> 3;
      base_ = static_cast<std::uint32_t>(std::uint64_t{base_} << shift);
      length_ <<= shift;
    }

    ArithmeticEncoder* owner_ = nullptr;
    char8_t* data_ = nullptr;  // the owner's buffer
    std::size_t room_ = 0;     // its size
    std::size_t pos_ = 0;      // end of the emitted bytes
    std::uint32_t base_ = 0;
    std::uint32_t length_ = 0xFFFFFFFFu;
  };

  ArithmeticEncoder() { cursor_.owner_ = this; }
  ArithmeticEncoder(ArithmeticEncoder&& other) noexcept
      : out_(other.out_), buffer_(std::move(other.buffer_)), cursor_(other.cursor_) {
    cursor_.owner_ = this;
  }
  ArithmeticEncoder& operator=(ArithmeticEncoder&& other) noexcept {
    out_ = other.out_;
    buffer_ = std::move(other.buffer_);
    cursor_ = other.cursor_;
    cursor_.owner_ = this;
    return *this;
  }

  // Starts a new stream; done() appends it to the end of `out`.
  void init(std::vector<std::uint8_t>& out) {
    out_ = &out;
    cursor_.pos_ = 0;
    cursor_.base_ = 0;
    cursor_.length_ = 0xFFFFFFFFu;
  }

  // The state, to be copied out and back around a run of symbols; nothing
  // else may code into this encoder in between.
  Cursor& cursor() { return cursor_; }

  [[gnu::always_inline]] void encode_bit(ArithmeticBitModel& m, std::uint32_t bit) { cursor_.encode_bit(m, bit); }
  [[gnu::always_inline]] void encode_symbol(ArithmeticModel& m, std::uint32_t sym) {
    cursor_.encode_symbol(m, sym);
  }
  void write_bits(std::uint32_t bits, std::uint32_t value) { cursor_.write_bits(bits, value); }
  void write_short(std::uint16_t v) { cursor_.write_short(v); }
  void write_int(std::uint32_t v) { cursor_.write_int(v); }
  void write_int64(std::uint64_t v) { cursor_.write_int64(v); }

  // Flushes the stream (always four more bytes) and appends it to the
  // vector given to init().
  void done() {
    Cursor& c = cursor_;
    bool another_byte = true;
    if (c.length_ > 2 * kMinLength) {
      c.add_to_base(kMinLength);
      c.length_ = kMinLength >> 1;
    } else {
      c.add_to_base(kMinLength >> 1);
      c.length_ = kMinLength >> 9;
      another_byte = false;
    }
    c.renorm();
    c.reserve(3);
    char8_t* p = c.data_ + c.pos_;
    p[0] = p[1] = p[2] = 0;
    c.pos_ += another_byte ? 3 : 2;
    // Reading the bytes back as unsigned char is allowed for any object.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.data_);
    out_->insert(out_->end(), bytes, bytes + c.pos_);
  }

  // Bytes this stream has emitted so far.
  std::size_t size() const { return cursor_.pos_; }

 private:
  struct Grown {
    char8_t* data;
    std::size_t room;
  };
  [[gnu::noinline]] Grown grow(std::size_t pos, std::size_t n) {
    const std::size_t room = std::max(pos + n, std::max<std::size_t>(2 * room_, 4096));
    auto bigger = std::make_unique_for_overwrite<char8_t[]>(room);
    if (pos != 0) std::memcpy(bigger.get(), buffer_.get(), pos);
    buffer_ = std::move(bigger);
    room_ = room;
    return {buffer_.get(), room};
  }
  [[gnu::noinline]] static void propagate_carry(char8_t* data, std::size_t pos) {
    std::size_t i = pos;
    while (i > 0) {
      --i;
      if (data[i] == 0xFF) {
        data[i] = 0;
      } else {
        ++data[i];
        return;
      }
    }
  }

  std::vector<std::uint8_t>* out_ = nullptr;
  std::unique_ptr<char8_t[]> buffer_;
  std::size_t room_ = 0;  // the buffer's size
  Cursor cursor_;
};

}  // namespace cloudcull_core::laz
