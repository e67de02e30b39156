/*
 * Codes extra bytes with one arithmetic stream (layer) per byte index. Each context has its own
 * models and its own reference copy of the last bytes. init starts a chunk from the first item and
 * a context, and each read or write then codes one byte difference per byte in 256-symbol models.
 * The encoder flushes only the layers of bytes that changed. The decoder reads an empty layer as a
 * byte that keeps its first value. A context first entered in a chunk gets reset models and starts
 * from the previous context's bytes.
 */
#include "pointcloud/laz/bytes14.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace cloudcull_core::laz {

// ---------------------------------------------------------------- decoder

Bytes14Decoder::Bytes14Decoder(std::size_t count, bool version4)
    : count_(count), decoders_(count), version4_(version4) {
  for (auto& m : models_) m.resize(count);
  for (auto& l : last_) l.assign(count, 0);
  // Reserving the full count lets init push every byte index without reallocating.
  present_.reserve(count);
}
Bytes14Decoder::Bytes14Decoder(Bytes14Decoder&&) noexcept = default;
Bytes14Decoder& Bytes14Decoder::operator=(Bytes14Decoder&&) noexcept = default;
Bytes14Decoder::~Bytes14Decoder() = default;

void Bytes14Decoder::open_context(std::uint32_t context) {
  auto& models = models_[context];
  for (const std::uint32_t i : present_) {
    // Only bytes that have a layer get a model; the rest stay null, and read never touches them.
    if (models[i]) {
      models[i]->init();
    } else {
      models[i] = std::make_unique<ArithmeticModel>(256, false);
    }
  }
  used_[context] = true;
}

Result<void, LasError> Bytes14Decoder::init(const std::uint8_t* first_item, std::span<const layered::Layer> layers,
                                            std::uint32_t context) {
  present_.clear();
  for (std::size_t i = 0; i < count_; ++i) {
    // An empty layer marks a byte that never changed, so it is not decoded and keeps its
    // first-item value.
    if (layers[i].empty()) continue;
    // `layers` must hold at least count_ entries. A layer shorter than four bytes is rejected
    // before its decoder starts.
    if (layers[i].size() < 4 || !decoders_[i].init(layers[i].data(), layers[i].size())) {
      return LasError(LasError::Kind::Laz,
                      text::format("LAZ extra byte {} layer of {} bytes is too short", i, layers[i].size()));
    }
    present_.push_back(static_cast<std::uint32_t>(i));
  }
  // Contexts used in an earlier chunk are marked unused, so their models are reset when first used
  // again.
  used_.fill(false);
  current_ = context;
  open_context(context);
  std::copy(first_item, first_item + count_, last_[context].begin());
  return {};
}

bool Bytes14Decoder::failed() const {
  return std::any_of(present_.begin(), present_.end(), [&](std::uint32_t i) { return decoders_[i].failed(); });
}

void Bytes14Decoder::read(std::uint8_t* item, std::uint32_t context) {
  std::vector<std::uint8_t>* last = &last_[current_];
  // For example, moving from context 0 to an unused context 2 resets context 2's models and copies
  // last_[0] into last_[2]. For a context already used, its own bytes become the reference only
  // when version4_ is set. Otherwise the previous context's bytes stay the reference while the
  // models switch.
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
  auto& models = models_[current_];
  std::uint8_t* values = last->data();
  for (const std::uint32_t i : present_) {
    // The sum wraps at 256: a last value of 0xF0 plus a decoded 0x20 gives 0x110, stored as 0x10.
    values[i] = static_cast<std::uint8_t>(values[i] + decoders_[i].decode_symbol(*models[i]));
  }
  // Bytes that have no layer are copied out unchanged.
  std::copy(values, values + count_, item);
}

// ---------------------------------------------------------------- encoder

Bytes14Encoder::Bytes14Encoder(std::size_t count)
    : count_(count), encoders_(count), buffers_(count), changed_(count, false) {
  for (auto& l : last_) l.assign(count, 0);
}
Bytes14Encoder::Bytes14Encoder(Bytes14Encoder&&) noexcept = default;
Bytes14Encoder& Bytes14Encoder::operator=(Bytes14Encoder&&) noexcept = default;
Bytes14Encoder::~Bytes14Encoder() = default;

void Bytes14Encoder::open_context(std::uint32_t context) {
  auto& models = models_[context];
  // Each context's models are built once and only reset after that.
  if (models.empty()) models = layered::make_models(count_, 256, true);
  else
    for (auto& m : models) m.init();
  used_[context] = true;
}

void Bytes14Encoder::init(const std::uint8_t* first_item, std::uint32_t context) {
  for (std::size_t i = 0; i < count_; ++i) {
    // An encoder appends its stream to its buffer only in done, so the buffer is emptied first.
    buffers_[i].clear();
    encoders_[i].init(buffers_[i]);
  }
  std::fill(changed_.begin(), changed_.end(), false);
  used_.fill(false);
  current_ = context;
  open_context(context);
  std::copy(first_item, first_item + count_, last_[context].begin());
}

void Bytes14Encoder::write(const std::uint8_t* item, std::uint32_t context) {
  std::vector<std::uint8_t>* last = &last_[current_];
  if (context != current_) {
    current_ = context;
    if (!used_[context]) {
      open_context(context);
      // A context already used keeps the previous context's bytes as the reference; only the
      // models switch.
      last_[context] = *last;
      last = &last_[context];
    }
  }
  auto& models = models_[current_];
  std::uint8_t* values = last->data();
  for (std::size_t i = 0; i < count_; ++i) {
    const auto diff = layered::byte_diff(item[i], values[i]);
    // Every byte is coded into its stream, even when the difference is zero. changed_ records
    // whether any nonzero difference was coded.
    encoders_[i].encode_symbol(models[i], diff);
    if (diff != 0) {
      changed_[i] = true;
      values[i] = item[i];
    }
  }
}

void Bytes14Encoder::done() {
  for (std::size_t i = 0; i < count_; ++i) {
    // Streams of bytes that never changed are not flushed. append_sizes reports them as size 0,
    // and the decoder's init skips them.
    if (changed_[i]) encoders_[i].done();
  }
}

void Bytes14Encoder::append_sizes(std::vector<std::uint8_t>& out) const {
  for (std::size_t i = 0; i < count_; ++i) {
    // Call this after done(); before then the buffers are empty.
    layered::append_u32(out, changed_[i] ? static_cast<std::uint32_t>(buffers_[i].size()) : 0u);
  }
}

void Bytes14Encoder::append_layers(std::vector<std::uint8_t>& out) const {
  for (std::size_t i = 0; i < count_; ++i) {
    // Layers follow the same byte order as the sizes, and unchanged bytes are left out.
    if (changed_[i]) out.insert(out.end(), buffers_[i].begin(), buffers_[i].end());
  }
}

}  // namespace cloudcull_core::laz
