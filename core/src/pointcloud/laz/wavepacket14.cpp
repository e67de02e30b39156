/*
 * Codes the wave packets of the newer point formats into one layer. Each scanner channel, up to
 * four, gets its own context of models and its own copy of the last packet. Per packet the coding
 * mirrors the older item: a 256-symbol index, a four-way offset choice against the previous
 * packet, and integer compressors for size, return point and x/y/z. Encoder and decoder switch
 * contexts the same way. A channel used for the first time is started fresh and seeded with the
 * packet of the channel just left. If no packet differs from its prediction, the encoder emits an
 * empty layer, and the decoder then repeats the last packet for each item.
 */
#include "pointcloud/laz/wavepacket14.hpp"

#include <algorithm>
#include <type_traits>

#include "pointcloud/laz/integer_codec.hpp"
#include "text/text.hpp"

namespace cloudcull_core::laz {

using layered::load_u32;
using layered::load_u64;
using layered::store_u32;
using layered::store_u64;

namespace {

// Packet layout: descriptor index U8 @0, offset to the waveform data U64 @1,
// packet size U32 @9, return point F32 @13, dx, dy, dz F32 @17, 21, 25. The
// floats are coded as their 32-bit patterns.
constexpr std::size_t kOffset = 1;
constexpr std::size_t kPacketSize = 9;
constexpr std::size_t kReturnPoint = 13;
constexpr std::size_t kXyz = 17;

inline std::int32_t load_i32(const std::uint8_t* p) { return static_cast<std::int32_t>(load_u32(p)); }

}  // namespace

namespace wavepacket14_detail {

template <bool kCompress>
struct Context {
  using Ic = std::conditional_t<kCompress, IntegerCompressor, IntegerDecompressor>;

  ArithmeticModel packet_index{256, kCompress};
  // Four models, one per previous offset symbol, each over the four symbols.
  std::vector<ArithmeticModel> offset_diff = layered::make_models(4, 4, kCompress);
  Ic offset{32, 1};
  Ic packet_size{32, 1};
  Ic return_point{32, 1};
  Ic xyz{32, 3};
  // last_diff is the prediction for the next symbol-2 difference; last_symbol picks which
  // offset_diff model codes the next symbol.
  std::int32_t last_diff = 0;
  std::uint32_t last_symbol = 0;

  // Resets every model and both predictors, so a reopened context starts from the same state on
  // both sides.
  void start() {
    packet_index.init();
    for (auto& m : offset_diff) m.init();
    offset.init();
    packet_size.init();
    return_point.init();
    xyz.init();
    last_diff = 0;
    last_symbol = 0;
  }
};

}  // namespace wavepacket14_detail

// ---------------------------------------------------------------- decoder

Wavepacket14Decoder::Wavepacket14Decoder(bool version4) : version4_(version4) {}
Wavepacket14Decoder::Wavepacket14Decoder(Wavepacket14Decoder&&) noexcept = default;
Wavepacket14Decoder& Wavepacket14Decoder::operator=(Wavepacket14Decoder&&) noexcept = default;
Wavepacket14Decoder::~Wavepacket14Decoder() = default;

void Wavepacket14Decoder::open_context(std::uint32_t context) {
  auto& slot = contexts_[context];
  // A context is allocated only on its first use; later opens reuse it and reset it.
  if (!slot) slot = std::make_unique<Context>();
  slot->start();
  used_[context] = true;
}

Result<void, LasError> Wavepacket14Decoder::init(const std::uint8_t* first_item,
                                                 std::span<const layered::Layer> layers, std::uint32_t context) {
  present_ = !layers[0].empty();
  // An empty layer is allowed and means no packet changed. A non-empty layer needs at least 4
  // bytes and must start the decoder; a 3-byte layer, for example, fails with this error.
  if (present_ && (layers[0].size() < 4 || !decoder_.init(layers[0].data(), layers[0].size()))) {
    return LasError(LasError::Kind::Laz,
                    text::format("LAZ wave packet layer of {} bytes is too short", layers[0].size()));
  }
  // Every context is forgotten, so only the first item's channel counts as used after init.
  used_.fill(false);
  current_ = context;
  open_context(context);
  std::copy(first_item, first_item + kWavepacketSize, last_[context].begin());
  return {};
}

bool Wavepacket14Decoder::failed() const { return present_ && decoder_.failed(); }

void Wavepacket14Decoder::read(std::uint8_t* item, std::uint32_t context) {
  // On a switch to an unused channel, that channel is opened and seeded with the last packet of
  // the channel just left. On a return to a used channel, the channel's own slot is used only when
  // version4_ is set; otherwise prediction and update stay on the slot of the channel left.
  auto* last = &last_[current_];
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
  // With no layer nothing is decoded, and the item is a copy of the last packet.
  if (present_) {
    Context& c = *contexts_[current_];
    ArithmeticDecoder& d = decoder_;
    std::uint8_t* l = last->data();
    std::array<std::uint8_t, kWavepacketSize> next;
    next[0] = static_cast<std::uint8_t>(d.decode_symbol(c.packet_index));
    // The previous symbol picks the model, and the decoded symbol then takes its place.
    c.last_symbol = d.decode_symbol(c.offset_diff[c.last_symbol]);
    const std::uint64_t last_offset = load_u64(l + kOffset);
    const std::uint32_t last_size = load_u32(l + kPacketSize);
    std::uint64_t offset;
    switch (c.last_symbol) {
      case 0:
        offset = last_offset;
        break;
      case 1:
        offset = last_offset + last_size;
        break;
      case 2:
        c.last_diff = c.offset.decompress(d, c.last_diff, 0);
        // The signed difference is added with unsigned wrap, so a negative difference moves the
        // offset back.
        offset = last_offset + static_cast<std::uint64_t>(static_cast<std::int64_t>(c.last_diff));
        break;
      default:
        offset = d.read_int64();
        break;
    }
    store_u64(next.data() + kOffset, offset);
    store_u32(next.data() + kPacketSize,
              static_cast<std::uint32_t>(c.packet_size.decompress(d, static_cast<std::int32_t>(last_size), 0)));
    store_u32(next.data() + kReturnPoint,
              static_cast<std::uint32_t>(c.return_point.decompress(d, load_i32(l + kReturnPoint), 0)));
    for (std::uint32_t i = 0; i < 3; ++i) {
      store_u32(next.data() + kXyz + 4 * i,
                static_cast<std::uint32_t>(c.xyz.decompress(d, load_i32(l + kXyz + 4 * i), i)));
    }
    *last = next;
  }
  std::copy(last->begin(), last->end(), item);
}

// ---------------------------------------------------------------- encoder

Wavepacket14Encoder::Wavepacket14Encoder() : buffer_(std::make_unique<std::vector<std::uint8_t>>()) {}
Wavepacket14Encoder::Wavepacket14Encoder(Wavepacket14Encoder&&) noexcept = default;
Wavepacket14Encoder& Wavepacket14Encoder::operator=(Wavepacket14Encoder&&) noexcept = default;
Wavepacket14Encoder::~Wavepacket14Encoder() = default;

void Wavepacket14Encoder::open_context(std::uint32_t context) {
  auto& slot = contexts_[context];
  if (!slot) slot = std::make_unique<Context>();
  slot->start();
  used_[context] = true;
}

void Wavepacket14Encoder::init(const std::uint8_t* first_item, std::uint32_t context) {
  // The buffer is cleared and the encoder rebound to it at each init, so each chunk's layer starts
  // empty.
  buffer_->clear();
  encoder_.init(*buffer_);
  changed_ = false;
  used_.fill(false);
  current_ = context;
  open_context(context);
  std::copy(first_item, first_item + kWavepacketSize, last_[context].begin());
}

void Wavepacket14Encoder::write(const std::uint8_t* item, std::uint32_t context) {
  auto* last = &last_[current_];
  if (context != current_) {
    current_ = context;
    if (!used_[context]) {
      open_context(context);
      last_[context] = *last;
      last = &last_[context];
    }
  }
  Context& c = *contexts_[current_];
  ArithmeticEncoder& e = encoder_;
  const std::uint8_t* l = last->data();
  // Any packet that differs from its prediction marks the layer as needed; coding goes on either
  // way.
  if (!std::equal(item, item + kWavepacketSize, l)) changed_ = true;

  e.encode_symbol(c.packet_index, item[0]);
  const std::uint64_t offset = load_u64(item + kOffset);
  const std::uint32_t last_size = load_u32(l + kPacketSize);
  // The difference wraps, then a range check picks the symbol. Example: last offset 5000 with size
  // 200, new offset 5200, gives d = 200, which equals the size, so symbol 1 and nothing more for
  // the offset.
  const auto d64 = static_cast<std::int64_t>(offset - load_u64(l + kOffset));
  if (d64 >= INT32_MIN && d64 <= INT32_MAX) {
    const auto d = static_cast<std::int32_t>(d64);
    const std::uint32_t symbol = d == 0 ? 0u : (d == static_cast<std::int32_t>(last_size) ? 1u : 2u);
    e.encode_symbol(c.offset_diff[c.last_symbol], symbol);
    if (symbol == 2) {
      c.offset.compress(e, c.last_diff, d, 0);
      c.last_diff = d;
    }
    c.last_symbol = symbol;
  } else {
    e.encode_symbol(c.offset_diff[c.last_symbol], 3);
    c.last_symbol = 3;
    e.write_int64(offset);
  }
  // The size is predicted from the last packet's size, as the decoder does.
  c.packet_size.compress(e, static_cast<std::int32_t>(last_size), load_i32(item + kPacketSize), 0);
  c.return_point.compress(e, load_i32(l + kReturnPoint), load_i32(item + kReturnPoint), 0);
  for (std::uint32_t i = 0; i < 3; ++i) {
    c.xyz.compress(e, load_i32(l + kXyz + 4 * i), load_i32(item + kXyz + 4 * i), i);
  }
  std::copy(item, item + kWavepacketSize, last->begin());
}

void Wavepacket14Encoder::done() {
  // When nothing changed the encoder is never finished, and neither the size nor the layer carries
  // any bytes.
  if (changed_) encoder_.done();
}

void Wavepacket14Encoder::append_sizes(std::vector<std::uint8_t>& out) const {
  // Size 0 tells the decoder the layer is absent.
  layered::append_u32(out, changed_ ? static_cast<std::uint32_t>(buffer_->size()) : 0u);
}

void Wavepacket14Encoder::append_layers(std::vector<std::uint8_t>& out) const {
  if (changed_) out.insert(out.end(), buffer_->begin(), buffer_->end());
}

}  // namespace cloudcull_core::laz
