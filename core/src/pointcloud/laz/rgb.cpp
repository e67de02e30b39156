/*
 * Codes the 16-bit red, green and blue of a point-wise record against the previous record's
 * colour. Version 1 codes a 6-bit mask of changed bytes, then each changed byte through an integer
 * codec in its own context. Version 2 adds a not-grey bit, codes red's bytes as differences, and
 * predicts green and blue from red's change. A compressor and its decompressor each keep a last
 * colour that both update identically after every point. init seeds it from the raw first record.
 */
#include "pointcloud/laz/rgb.hpp"

#include "pointcloud/laz/item_common.hpp"

namespace cloudcull_core::laz {
namespace {

// Channels sit at byte offsets 0, 2 and 4, in the order red, green, blue.
void load_rgb(const std::uint8_t* p, std::uint16_t* rgb) {
  for (int i = 0; i < 3; ++i) rgb[i] = load_u16(p + 2 * i);
}
void store_rgb(std::uint8_t* p, const std::uint16_t* rgb) {
  for (int i = 0; i < 3; ++i) store_u16(p + 2 * i, rgb[i]);
}
// Split a channel into its bytes: 0x1234 gives lo 0x34 and hi 0x12.
std::int32_t lo(std::uint16_t v) { return v & 0xFF; }
std::int32_t hi(std::uint16_t v) { return v >> 8; }

}  // namespace

// ---- version 1 ----
// A 6-bit symbol says which bytes (R low, R high, G low, ... B high) changed;
// each changed byte is coded against its last value with its own context.

template <bool Compress>
RgbV1State<Compress>::RgbV1State() : byte_used(64, Compress), ic(8, 6) {}

template <bool Compress>
void RgbV1State<Compress>::init_state(const std::uint8_t* first_item) {
  load_rgb(first_item, last);
  byte_used.init();
  ic.init();
}

template struct RgbV1State<true>;
template struct RgbV1State<false>;

// Mask bit 2i flags a changed low byte of channel i and bit 2i+1 its high byte. For example, red
// going from 0x1234 to 0x1240 gives mask 1 and codes only byte 0x40 against 0x34, in context 0.
void RgbV1Compressor::write(const std::uint8_t* item) {
  std::uint16_t rgb[3];
  load_rgb(item, rgb);
  std::uint32_t sym = 0;
  for (int i = 0; i < 3; ++i) {
    sym |= static_cast<std::uint32_t>(lo(rgb[i]) != lo(last[i])) << (2 * i);
    sym |= static_cast<std::uint32_t>(hi(rgb[i]) != hi(last[i])) << (2 * i + 1);
  }
  enc_.encode_symbol(byte_used, sym);
  for (std::uint32_t i = 0; i < 3; ++i) {
    if (sym & (1u << (2 * i))) ic.compress(enc_, lo(last[i]), lo(rgb[i]), 2 * i);
    if (sym & (2u << (2 * i))) ic.compress(enc_, hi(last[i]), hi(rgb[i]), 2 * i + 1);
    last[i] = rgb[i];
  }
}

// Bytes the mask leaves clear keep their last value; a decoded byte is cut to 8 bits before the
// channel is rebuilt.
void RgbV1Decompressor::read(std::uint8_t* item) {
  const std::uint32_t sym = dec_.decode_symbol(byte_used);
  for (std::uint32_t i = 0; i < 3; ++i) {
    std::uint32_t l = static_cast<std::uint32_t>(lo(last[i]));
    std::uint32_t h = static_cast<std::uint32_t>(hi(last[i]));
    if (sym & (1u << (2 * i))) {
      l = static_cast<std::uint8_t>(ic.decompress(dec_, static_cast<std::int32_t>(l), 2 * i));
    }
    if (sym & (2u << (2 * i))) {
      h = static_cast<std::uint8_t>(ic.decompress(dec_, static_cast<std::int32_t>(h), 2 * i + 1));
    }
    last[i] = static_cast<std::uint16_t>(l | (h << 8));
  }
  store_rgb(item, last);
}

// ---- version 2 ----
// Symbol bits 0-5: which bytes changed; bit 6: the colour is not grey. Red's
// change predicts green's, and the mean of both predicts blue's.

RgbV2Models::RgbV2Models(bool compress) : byte_used(128, compress) {
  // diff[0] to diff[5] serve red low, red high, green low, green high, blue low and blue high, in
  // the same order as the mask bits.
  diff.reserve(6);
  for (int i = 0; i < 6; ++i) diff.emplace_back(256, compress);
}

void RgbV2Models::init() {
  byte_used.init();
  for (auto& m : diff) m.init();
}

// Codes `item` (r, g, b) against `last` into `enc` (an encoder or its cursor).
template <class Encoder>
void rgb_v2_encode(Encoder& enc, RgbV2Models& m, const std::uint16_t* last, const std::uint16_t* item) {
  std::uint32_t sym = 0;
  for (int i = 0; i < 3; ++i) {
    sym |= static_cast<std::uint32_t>(lo(item[i]) != lo(last[i])) << (2 * i);
    sym |= static_cast<std::uint32_t>(hi(item[i]) != hi(last[i])) << (2 * i + 1);
  }
  const bool colour = lo(item[0]) != lo(item[1]) || lo(item[0]) != lo(item[2]) ||
                      hi(item[0]) != hi(item[1]) || hi(item[0]) != hi(item[2]);
  sym |= static_cast<std::uint32_t>(colour) << 6;
  enc.encode_symbol(m.byte_used, sym);
  // dl and dh hold red's change in the low and high byte and stay 0 when that byte did not change,
  // so green is then predicted from its own last byte alone.
  std::int32_t dl = 0;
  std::int32_t dh = 0;
  if (sym & 1) {
    dl = lo(item[0]) - lo(last[0]);
    enc.encode_symbol(m.diff[0], fold8(dl));
  }
  if (sym & 2) {
    dh = hi(item[0]) - hi(last[0]);
    enc.encode_symbol(m.diff[1], fold8(dh));
  }
  // A grey colour has equal channels, so only red is coded; the decoder copies red into green and
  // blue even when their mask bits are set.
  if (sym & 64) {
    if (sym & 4) enc.encode_symbol(m.diff[2], fold8(lo(item[1]) - clamp8(dl + lo(last[1]))));
    if (sym & 16) {
      // Blue is predicted from the mean of red's and green's changes, truncated toward zero. Red
      // low 100 to 110 and green low 50 to 62 give (10 + 12) / 2 = 11, added to blue's last low
      // byte.
      dl = (dl + lo(item[1]) - lo(last[1])) / 2;
      enc.encode_symbol(m.diff[4], fold8(lo(item[2]) - clamp8(dl + lo(last[2]))));
    }
    if (sym & 8) enc.encode_symbol(m.diff[3], fold8(hi(item[1]) - clamp8(dh + hi(last[1]))));
    if (sym & 32) {
      dh = (dh + hi(item[1]) - hi(last[1])) / 2;
      enc.encode_symbol(m.diff[5], fold8(hi(item[2]) - clamp8(dh + hi(last[2]))));
    }
  }
}

// Mirrors rgb_v2_encode step for step: red's bytes, then green and blue low, then green and blue
// high, each from the bytes just decoded, so the models are read in the order they were written.
void rgb_v2_decode(ArithmeticDecoder& dec, RgbV2Models& m, const std::uint16_t* last,
                   std::uint16_t* item) {
  const std::uint32_t sym = dec.decode_symbol(m.byte_used);
  std::int32_t rl = lo(last[0]);
  std::int32_t rh = hi(last[0]);
  if (sym & 1) rl = fold8(static_cast<std::int32_t>(dec.decode_symbol(m.diff[0])) + lo(last[0]));
  if (sym & 2) rh = fold8(static_cast<std::int32_t>(dec.decode_symbol(m.diff[1])) + hi(last[0]));
  item[0] = static_cast<std::uint16_t>(rl | (rh << 8));
  if (!(sym & 64)) {
    item[1] = item[2] = item[0];
    return;
  }
  std::int32_t d = rl - lo(last[0]);
  std::int32_t gl = lo(last[1]);
  std::int32_t bl = lo(last[2]);
  if (sym & 4) {
    gl = fold8(static_cast<std::int32_t>(dec.decode_symbol(m.diff[2])) + clamp8(d + lo(last[1])));
  }
  if (sym & 16) {
    d = (d + gl - lo(last[1])) / 2;
    bl = fold8(static_cast<std::int32_t>(dec.decode_symbol(m.diff[4])) + clamp8(d + lo(last[2])));
  }
  d = rh - hi(last[0]);
  std::int32_t gh = hi(last[1]);
  std::int32_t bh = hi(last[2]);
  if (sym & 8) {
    gh = fold8(static_cast<std::int32_t>(dec.decode_symbol(m.diff[3])) + clamp8(d + hi(last[1])));
  }
  if (sym & 32) {
    d = (d + gh - hi(last[1])) / 2;
    bh = fold8(static_cast<std::int32_t>(dec.decode_symbol(m.diff[5])) + clamp8(d + hi(last[2])));
  }
  item[1] = static_cast<std::uint16_t>(gl | (gh << 8));
  item[2] = static_cast<std::uint16_t>(bl | (bh << 8));
}

void RgbV2Compressor::init(const std::uint8_t* first_item) {
  load_rgb(first_item, last_);
  models_.init();
}

// Codes through a local copy of the encoder's state (see ArithmeticEncoder).
[[gnu::flatten]] void RgbV2Compressor::write(const std::uint8_t* item) {
  std::uint16_t rgb[3];
  load_rgb(item, rgb);
  ArithmeticEncoder::Cursor e = enc_.cursor();
  rgb_v2_encode(e, models_, last_, rgb);
  // Only this copy back puts the symbols coded through e into the encoder's own state.
  enc_.cursor() = e;
  for (int i = 0; i < 3; ++i) last_[i] = rgb[i];
}

void RgbV2Decompressor::init(const std::uint8_t* first_item) {
  load_rgb(first_item, last_);
  models_.init();
}

void RgbV2Decompressor::read(std::uint8_t* item) {
  std::uint16_t rgb[3];
  rgb_v2_decode(dec_, models_, last_, rgb);
  for (int i = 0; i < 3; ++i) last_[i] = rgb[i];
  store_rgb(item, rgb);
}

}  // namespace cloudcull_core::laz
