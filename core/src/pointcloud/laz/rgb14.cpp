/*
 * Codes each point's red, green, blue and, when enabled, near-infrared into two separate layers,
 * RGB and NIR, each with its own arithmetic coder. Models and a last colour are kept per context,
 * up to four, with the context number passed in on each point. A context first met in a chunk is
 * reset and starts from the colour of the context just left. The encoder fills heap-held buffers
 * and tracks whether a layer ever changed. done, append_sizes and append_layers, called in that
 * order after the last write, drop an unchanged layer with size 0, which the decoder's init treats
 * as absent.
 */
#include "pointcloud/laz/rgb14.hpp"

#include "text/text.hpp"

namespace cloudcull_core::laz {

using layered::byte_diff;
using layered::load_u16;
using layered::store_u16;

namespace {

using Colour = std::array<std::uint16_t, 4>;  // R, G, B, NIR

inline std::uint32_t lo(std::uint32_t v) { return v & 0xFF; }
inline std::uint32_t hi(std::uint32_t v) { return v >> 8; }
// Limits a prediction to one byte: -5 gives 0 and 300 gives 255.
inline std::int32_t clamp8(std::int32_t v) { return v <= 0 ? 0 : (v >= 255 ? 255 : v); }

// NIR sits at offset 6 and is read only when enabled; otherwise it is 0, so comparisons on it
// never differ.
inline Colour load_colour(const std::uint8_t* p, bool nir) {
  return {load_u16(p), load_u16(p + 2), load_u16(p + 4), nir ? load_u16(p + 6) : std::uint16_t{0}};
}

}  // namespace

namespace rgb14_detail {

// The models of one context; start resets them all, so a context reused in a new chunk codes as if
// fresh.
template <bool kCompress>
struct Context {
  ArithmeticModel byte_used{128, kCompress};
  std::vector<ArithmeticModel> diff = layered::make_models(6, 256, kCompress);
  ArithmeticModel nir_used{4, kCompress};
  ArithmeticModel nir_low{256, kCompress};
  ArithmeticModel nir_high{256, kCompress};

  void start() {
    byte_used.init();
    for (auto& m : diff) m.init();
    nir_used.init();
    nir_low.init();
    nir_high.init();
  }
};

}  // namespace rgb14_detail

namespace {

// The colour coder of RGB12 version 2: which bytes changed (bit 6: the colour
// is not grey), red as differences, green and blue predicted from red's.
void encode_rgb(ArithmeticEncoder& e, rgb14_detail::Context<true>& m, const Colour& last, const Colour& cur) {
  const bool not_grey = lo(cur[0]) != lo(cur[1]) || lo(cur[0]) != lo(cur[2]) || hi(cur[0]) != hi(cur[1]) ||
                        hi(cur[0]) != hi(cur[2]);
  const std::uint32_t sym = (lo(cur[0]) != lo(last[0]) ? 1u : 0u) | (hi(cur[0]) != hi(last[0]) ? 2u : 0u) |
                            (lo(cur[1]) != lo(last[1]) ? 4u : 0u) | (hi(cur[1]) != hi(last[1]) ? 8u : 0u) |
                            (lo(cur[2]) != lo(last[2]) ? 16u : 0u) | (hi(cur[2]) != hi(last[2]) ? 32u : 0u) |
                            (not_grey ? 64u : 0u);
  e.encode_symbol(m.byte_used, sym);
  std::int32_t dl = 0;
  std::int32_t dh = 0;
  if (sym & 1) {
    dl = static_cast<std::int32_t>(lo(cur[0])) - static_cast<std::int32_t>(lo(last[0]));
    e.encode_symbol(m.diff[0], byte_diff(lo(cur[0]), lo(last[0])));
  }
  if (sym & 2) {
    dh = static_cast<std::int32_t>(hi(cur[0])) - static_cast<std::int32_t>(hi(last[0]));
    e.encode_symbol(m.diff[1], byte_diff(hi(cur[0]), hi(last[0])));
  }
  // A grey colour needs no green or blue symbols, because the decoder copies red into them.
  if (!(sym & 64)) return;
  if (sym & 4) {
    const auto pred = clamp8(dl + static_cast<std::int32_t>(lo(last[1])));
    e.encode_symbol(m.diff[2], byte_diff(lo(cur[1]), static_cast<std::uint32_t>(pred)));
  }
  if (sym & 16) {
    // Blue's prediction uses the mean of red's and green's changes, truncated toward zero; a green
    // byte that did not change adds 0.
    dl = (dl + static_cast<std::int32_t>(lo(cur[1])) - static_cast<std::int32_t>(lo(last[1]))) / 2;
    const auto pred = clamp8(dl + static_cast<std::int32_t>(lo(last[2])));
    e.encode_symbol(m.diff[4], byte_diff(lo(cur[2]), static_cast<std::uint32_t>(pred)));
  }
  if (sym & 8) {
    const auto pred = clamp8(dh + static_cast<std::int32_t>(hi(last[1])));
    e.encode_symbol(m.diff[3], byte_diff(hi(cur[1]), static_cast<std::uint32_t>(pred)));
  }
  if (sym & 32) {
    dh = (dh + static_cast<std::int32_t>(hi(cur[1])) - static_cast<std::int32_t>(hi(last[1]))) / 2;
    const auto pred = clamp8(dh + static_cast<std::int32_t>(hi(last[2])));
    e.encode_symbol(m.diff[5], byte_diff(hi(cur[2]), static_cast<std::uint32_t>(pred)));
  }
}

// Decodes R, G, B into `c` (whose NIR stays), predicting from `last`.
void decode_rgb(ArithmeticDecoder& d, rgb14_detail::Context<false>& m, const Colour& last, Colour& c) {
  const std::uint32_t sym = d.decode_symbol(m.byte_used);
  // Adds a residual to its base and wraps the sum to one byte: 250 plus 10 gives 4.
  auto add = [](std::uint32_t corr, std::uint32_t base) { return (corr + base) & 0xFF; };
  std::uint32_t r_lo = (sym & 1) ? add(d.decode_symbol(m.diff[0]), lo(last[0])) : lo(last[0]);
  std::uint32_t r_hi = (sym & 2) ? add(d.decode_symbol(m.diff[1]), hi(last[0])) : hi(last[0]);
  const auto red = static_cast<std::uint16_t>(r_lo | (r_hi << 8));
  // Grey points get red in all three channels; c[3], the NIR, is left as it was.
  if (!(sym & 64)) {
    c[0] = c[1] = c[2] = red;
    return;
  }
  std::int32_t diff = static_cast<std::int32_t>(r_lo) - static_cast<std::int32_t>(lo(last[0]));
  std::uint32_t g_lo = lo(last[1]);
  if (sym & 4) {
    g_lo = add(d.decode_symbol(m.diff[2]),
               static_cast<std::uint32_t>(clamp8(diff + static_cast<std::int32_t>(lo(last[1])))));
  }
  std::uint32_t b_lo = lo(last[2]);
  if (sym & 16) {
    diff = (diff + static_cast<std::int32_t>(g_lo) - static_cast<std::int32_t>(lo(last[1]))) / 2;
    b_lo = add(d.decode_symbol(m.diff[4]),
               static_cast<std::uint32_t>(clamp8(diff + static_cast<std::int32_t>(lo(last[2])))));
  }
  // The high-byte pass starts again from red's high-byte change.
  diff = static_cast<std::int32_t>(r_hi) - static_cast<std::int32_t>(hi(last[0]));
  std::uint32_t g_hi = hi(last[1]);
  if (sym & 8) {
    g_hi = add(d.decode_symbol(m.diff[3]),
               static_cast<std::uint32_t>(clamp8(diff + static_cast<std::int32_t>(hi(last[1])))));
  }
  std::uint32_t b_hi = hi(last[2]);
  if (sym & 32) {
    diff = (diff + static_cast<std::int32_t>(g_hi) - static_cast<std::int32_t>(hi(last[1]))) / 2;
    b_hi = add(d.decode_symbol(m.diff[5]),
               static_cast<std::uint32_t>(clamp8(diff + static_cast<std::int32_t>(hi(last[2])))));
  }
  c[0] = red;
  c[1] = static_cast<std::uint16_t>(g_lo | (g_hi << 8));
  c[2] = static_cast<std::uint16_t>(b_lo | (b_hi << 8));
}

}  // namespace

// ---------------------------------------------------------------- decoder

Rgb14Decoder::Rgb14Decoder(bool nir, bool version4) : nir_(nir), version4_(version4) {}
Rgb14Decoder::Rgb14Decoder(Rgb14Decoder&&) noexcept = default;
Rgb14Decoder& Rgb14Decoder::operator=(Rgb14Decoder&&) noexcept = default;
Rgb14Decoder::~Rgb14Decoder() = default;

// Contexts are allocated on first use and kept across chunks; start resets their models each time
// one is opened.
void Rgb14Decoder::open_context(std::uint32_t context) {
  auto& slot = contexts_[context];
  if (!slot) slot = std::make_unique<Context>();
  slot->start();
  used_[context] = true;
}

// layers[0] is the RGB layer and layers[1] the NIR layer, touched only when NIR is enabled. An
// empty layer leaves those values at their base. A non-empty one shorter than 4 bytes, or one the
// decoder cannot start on, is an error.
Result<void, LasError> Rgb14Decoder::init(const std::uint8_t* first_item, std::span<const layered::Layer> layers,
                                          std::uint32_t context) {
  rgb_present_ = !layers[0].empty();
  if (rgb_present_ && (layers[0].size() < 4 || !rgb_decoder_.init(layers[0].data(), layers[0].size()))) {
    return LasError(LasError::Kind::Laz, text::format("LAZ RGB layer of {} bytes is too short", layers[0].size()));
  }
  nir_present_ = nir_ && !layers[1].empty();
  if (nir_present_ && (layers[1].size() < 4 || !nir_decoder_.init(layers[1].data(), layers[1].size()))) {
    return LasError(LasError::Kind::Laz, text::format("LAZ NIR layer of {} bytes is too short", layers[1].size()));
  }
  // Clearing used_ makes each context met in this chunk reopen with fresh models rather than keep
  // the previous chunk's.
  used_.fill(false);
  current_ = context;
  open_context(context);
  // Only the starting context gets the raw colour; the others are seeded from their predecessor
  // when first opened.
  last_[context] = load_colour(first_item, nir_);
  return {};
}

bool Rgb14Decoder::failed() const {
  return (rgb_present_ && rgb_decoder_.failed()) || (nir_present_ && nir_decoder_.failed());
}

void Rgb14Decoder::read(std::uint8_t* item, std::uint32_t context) {
  Colour* last = &last_[current_];
  // A first visit copies the colour of the context just left as its base. On a return to a used
  // context, version4 switches to that context's own last colour. Otherwise prediction and update
  // stay on the slot of the context just left while the models come from the new one, as in
  // Rgb14Encoder::write.
  if (context != current_) {
    current_ = context;
    if (!used_[context]) {
      open_context(context);
      last_[context] = *last;
      last = &last_[context];
    } else if (version4_) {
      last = &last_[context];
    }
  }
  Context& m = *contexts_[current_];
  // With no RGB layer the colour stays at its base, which the encoder only allows when no colour
  // in the chunk differed from its base.
  if (rgb_present_) {
    Colour next = *last;
    decode_rgb(rgb_decoder_, m, *last, next);
    *last = next;
  }
  if (nir_present_) {
    // Bit 0 of the NIR symbol flags a changed low byte and bit 1 a changed high byte; each
    // residual is added to the last byte modulo 256.
    const std::uint32_t sym = nir_decoder_.decode_symbol(m.nir_used);
    std::uint32_t n_lo = lo((*last)[3]);
    std::uint32_t n_hi = hi((*last)[3]);
    if (sym & 1) n_lo = (nir_decoder_.decode_symbol(m.nir_low) + n_lo) & 0xFF;
    if (sym & 2) n_hi = (nir_decoder_.decode_symbol(m.nir_high) + n_hi) & 0xFF;
    (*last)[3] = static_cast<std::uint16_t>(n_lo | (n_hi << 8));
  }
  store_u16(item, (*last)[0]);
  store_u16(item + 2, (*last)[1]);
  store_u16(item + 4, (*last)[2]);
  if (nir_) store_u16(item + 6, (*last)[3]);
}

// ---------------------------------------------------------------- encoder

Rgb14Encoder::Rgb14Encoder(bool nir)
    : buffers_(std::make_unique<std::array<std::vector<std::uint8_t>, 2>>()), nir_(nir) {}
Rgb14Encoder::Rgb14Encoder(Rgb14Encoder&&) noexcept = default;
Rgb14Encoder& Rgb14Encoder::operator=(Rgb14Encoder&&) noexcept = default;
Rgb14Encoder::~Rgb14Encoder() = default;

void Rgb14Encoder::open_context(std::uint32_t context) {
  auto& slot = contexts_[context];
  if (!slot) slot = std::make_unique<Context>();
  slot->start();
  used_[context] = true;
}

// Both coders start on emptied buffers even without NIR, and the change flags reset, so each
// chunk's layers hold only that chunk's symbols.
void Rgb14Encoder::init(const std::uint8_t* first_item, std::uint32_t context) {
  for (auto& b : *buffers_) b.clear();
  rgb_encoder_.init((*buffers_)[0]);
  nir_encoder_.init((*buffers_)[1]);
  rgb_changed_ = nir_changed_ = false;
  used_.fill(false);
  current_ = context;
  open_context(context);
  last_[context] = load_colour(first_item, nir_);
}

void Rgb14Encoder::write(const std::uint8_t* item, std::uint32_t context) {
  Colour* last = &last_[current_];
  if (context != current_) {
    current_ = context;
    if (!used_[context]) {
      open_context(context);
      last_[context] = *last;
      last = &last_[context];
    }
  }
  Context& m = *contexts_[current_];
  const Colour cur = load_colour(item, nir_);
  // An RGB layer is needed only where a colour differs from its prediction
  // base; a constant colour decodes from the base alone.
  if (cur[0] != (*last)[0] || cur[1] != (*last)[1] || cur[2] != (*last)[2]) rgb_changed_ = true;
  // Symbols are coded even for an unchanged colour; if nothing changes in the whole chunk,
  // append_layers drops the buffer.
  encode_rgb(rgb_encoder_, m, *last, cur);
  if (nir_) {
    const std::uint32_t sym = (lo(cur[3]) != lo((*last)[3]) ? 1u : 0u) | (hi(cur[3]) != hi((*last)[3]) ? 2u : 0u);
    if (sym != 0) nir_changed_ = true;
    nir_encoder_.encode_symbol(m.nir_used, sym);
    if (sym & 1) nir_encoder_.encode_symbol(m.nir_low, byte_diff(lo(cur[3]), lo((*last)[3])));
    if (sym & 2) nir_encoder_.encode_symbol(m.nir_high, byte_diff(hi(cur[3]), hi((*last)[3])));
  }
  *last = cur;
}

// An unchanged layer is never flushed, since it will not be written.
void Rgb14Encoder::done() {
  if (rgb_changed_) rgb_encoder_.done();
  if (nir_changed_) nir_encoder_.done();
}

// One 32-bit size for RGB and, only with NIR enabled, one for NIR, in the order append_layers
// writes their bytes; 0 marks a dropped layer.
void Rgb14Encoder::append_sizes(std::vector<std::uint8_t>& out) const {
  layered::append_u32(out, rgb_changed_ ? static_cast<std::uint32_t>((*buffers_)[0].size()) : 0u);
  if (nir_) layered::append_u32(out, nir_changed_ ? static_cast<std::uint32_t>((*buffers_)[1].size()) : 0u);
}

void Rgb14Encoder::append_layers(std::vector<std::uint8_t>& out) const {
  if (rgb_changed_) out.insert(out.end(), (*buffers_)[0].begin(), (*buffers_)[0].end());
  if (nir_ && nir_changed_) out.insert(out.end(), (*buffers_)[1].begin(), (*buffers_)[1].end());
}

}  // namespace cloudcull_core::laz
