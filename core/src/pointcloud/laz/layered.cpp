// The chunk driver of compressor 3: the item chain of a layered point record,
// the chunk header (raw first point, count, layer sizes) and the point loop.
#include "pointcloud/laz/layered.hpp"

#include <cstring>
#include <optional>

#include "error/precondition.hpp"
#include "pointcloud/laz/bytes14.hpp"
#include "pointcloud/laz/point14.hpp"
#include "pointcloud/laz/rgb14.hpp"
#include "pointcloud/laz/wavepacket14.hpp"
#include "text/text.hpp"

namespace cloudcull_core::laz {

// count independent models of `symbols` symbols each, built for the direction given by compress.
std::vector<ArithmeticModel> layered::make_models(std::size_t count, std::uint32_t symbols, bool compress) {
  std::vector<ArithmeticModel> models;
  models.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    models.emplace_back(symbols, compress);
  }
  return models;
}

namespace {

// Type codes of the extended items, with the same values as ItemType.
constexpr std::uint16_t kPoint14 = 10;
constexpr std::uint16_t kRgb14 = 11;
constexpr std::uint16_t kRgbNir14 = 12;
constexpr std::uint16_t kWavepacket14 = 13;
constexpr std::uint16_t kByte14 = 14;

LasError laz_error(std::string message) { return LasError(LasError::Kind::Laz, std::move(message)); }

// Where each item of a layered record sits and how it is coded. Items come
// in the one order LASzip writes: POINT14, then RGB14 or RGBNIR14, then
// WAVEPACKET14, then BYTE14, each at most once.
struct Layout {
  // Only version 4 changes how points decode; versions 2 and 3 share one path.
  bool point_v4 = false;
  std::size_t rgb_size = 0;  // 0, 6 (RGB14) or 8 (RGBNIR14)
  bool rgb_v4 = false;
  bool wave = false;
  bool wave_v4 = false;
  std::size_t extra = 0;
  bool extra_v4 = false;
  // Byte offsets of each item within the record. POINT14 always starts at 0.
  std::size_t rgb_offset = 0;
  std::size_t wave_offset = 0;
  std::size_t extra_offset = 0;
  // Count of layers in the chunk table: kPoint14Layers, plus 1 for RGB14 or 2 for RGBNIR14, 1 for
  // the wave packet, and one per extra byte.
  std::size_t layers = 0;
  // True only when every item is version 3, which the encoder requires.
  bool all_v3 = true;
};

// Consumes items in the fixed order with one index, taking each optional item only when the next
// type matches, and accumulating offsets. With P the POINT14 size, POINT14, RGB14(6) and BYTE14(4)
// give rgb_offset P, extra_offset P + 6, kPoint14Layers + 5 layers, and need records of P + 10
// bytes.
Result<Layout, LasError> parse_layout(const LaszipVlr& vlr, std::uint16_t record_length) {
  Layout layout;
  const auto& items = vlr.items;
  auto unsupported = [](const LazItem& item) {
    return laz_error(text::format("LAZ item type {} of {} bytes, version {}, cannot be part of a layered point record",
                                  item.type, item.size, item.version));
  };
  auto v34 = [](const LazItem& item) { return item.version == 3 || item.version == 4; };
  if (items.empty()) return laz_error("the LAZ item list of a layered point record is empty");
  // POINT14 version 2 was an early prototype of version 3 and is read as it.
  const LazItem& first = items[0];
  if (first.type != kPoint14 || first.size != Point14Fields::kSize ||
      !(first.version >= 2 && first.version <= 4)) {
    return unsupported(first);
  }
  layout.point_v4 = first.version == 4;
  // Version 2 and version 4 points both clear all_v3.
  layout.all_v3 = first.version == 3;
  layout.layers = kPoint14Layers;
  std::size_t offset = first.size;
  std::size_t i = 1;
  if (i < items.size() && (items[i].type == kRgb14 || items[i].type == kRgbNir14)) {
    const LazItem& item = items[i++];
    // RGB14 must be 6 bytes and RGBNIR14 8. RGBNIR14 takes two layers.
    if (item.size != (item.type == kRgb14 ? 6 : 8) || !v34(item)) return unsupported(item);
    layout.rgb_size = item.size;
    layout.rgb_v4 = item.version == 4;
    layout.all_v3 = layout.all_v3 && item.version == 3;
    layout.rgb_offset = offset;
    layout.layers += item.type == kRgb14 ? 1 : 2;
    offset += item.size;
  }
  if (i < items.size() && items[i].type == kWavepacket14) {
    const LazItem& item = items[i++];
    if (item.size != kWavepacketSize || !v34(item)) return unsupported(item);
    layout.wave = true;
    layout.wave_v4 = item.version == 4;
    layout.all_v3 = layout.all_v3 && item.version == 3;
    layout.wave_offset = offset;
    layout.layers += 1;
    offset += item.size;
  }
  if (i < items.size() && items[i].type == kByte14) {
    const LazItem& item = items[i++];
    if (item.size == 0 || !v34(item)) return unsupported(item);
    layout.extra = item.size;
    layout.extra_v4 = item.version == 4;
    layout.all_v3 = layout.all_v3 && item.version == 3;
    layout.extra_offset = offset;
    // Each extra byte gets a layer of its own.
    layout.layers += item.size;
    offset += item.size;
  }
  // Anything left over, such as a second RGB item or items out of order, is rejected.
  if (i < items.size()) return unsupported(items[i]);
  // The items must cover the whole record, leaving no byte uncoded.
  if (offset != record_length) {
    return laz_error(
        text::format("the LAZ items cover {} bytes of a point record of {} bytes", offset, record_length));
  }
  return layout;
}

// Calls f.template operator()<kRgb, kWave, kExtra>() for the items present,
// so that the encoder's point loop tests for none of them.
template <class F>
void with_items(bool rgb, bool wave, bool extra, F&& f) {
  // The three runtime flags select one of eight instantiations of f, decided once per call rather
  // than once per point.
  auto pick_extra = [&]<bool kRgb, bool kWave>() {
    if (extra) {
      f.template operator()<kRgb, kWave, true>();
    } else {
      f.template operator()<kRgb, kWave, false>();
    }
  };
  auto pick_wave = [&]<bool kRgb>() {
    if (wave) {
      pick_extra.template operator()<kRgb, true>();
    } else {
      pick_extra.template operator()<kRgb, false>();
    }
  };
  if (rgb) {
    pick_wave.template operator()<true>();
  } else {
    pick_wave.template operator()<false>();
  }
}

}  // namespace

// ---------------------------------------------------------------- decoding

struct LayeredChunkDecoder::Impl {
  Layout layout;
  std::uint16_t record_length = 0;
  Point14Decoder point;
  std::optional<Rgb14Decoder> rgb;
  std::optional<Wavepacket14Decoder> wave;
  std::optional<Bytes14Decoder> extra;
  std::vector<layered::Layer> layers;

  // Item decoders exist only for the items present. layers gets one slot per layer of the chunk
  // table, and start() fills those slots.
  explicit Impl(const Layout& l, std::uint16_t length) : layout(l), record_length(length), point(l.point_v4) {
    if (l.rgb_size != 0) rgb.emplace(l.rgb_size == 8, l.rgb_v4);
    if (l.wave) wave.emplace(l.wave_v4);
    if (l.extra != 0) extra.emplace(l.extra, l.extra_v4);
    layers.resize(l.layers);
  }

  Result<void, LasError> start(std::span<const std::uint8_t> chunk, std::uint32_t point_count);

  // A decoder fails once its layer runs out. The point loop polls this.
  bool failed() const {
    return point.failed() || (rgb && rgb->failed()) || (wave && wave->failed()) || (extra && extra->failed());
  }
};

// Defined here, where Impl is complete, because std::unique_ptr<Impl> must be able to destroy it.
LayeredChunkDecoder::LayeredChunkDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LayeredChunkDecoder::LayeredChunkDecoder(LayeredChunkDecoder&&) noexcept = default;
LayeredChunkDecoder& LayeredChunkDecoder::operator=(LayeredChunkDecoder&&) noexcept = default;
LayeredChunkDecoder::~LayeredChunkDecoder() = default;

// Returns the parse_layout error when the item list is not a supported layered record.
Result<LayeredChunkDecoder, LasError> LayeredChunkDecoder::create(const LaszipVlr& vlr, std::uint8_t,
                                                                  std::uint16_t record_length) {
  auto layout = parse_layout(vlr, record_length);
  if (!layout) return layout.error();
  return LayeredChunkDecoder(std::make_unique<Impl>(layout.value(), record_length));
}

namespace {

// Reads the count and the layer table after the raw first point and cuts the
// layers out of the chunk. Returns the chunk's extent.
Result<std::size_t, LasError> read_layer_table(std::span<const std::uint8_t> chunk, std::size_t record_length,
                                               std::size_t layer_count, std::uint32_t* count,
                                               std::span<layered::Layer> layers) {
  // A chunk is the raw first record, a u32 point count, one u32 size per layer, then the layers
  // back to back. With 30-byte records and 10 layers, the table ends at byte 30 + 4 + 40 = 74.
  const std::size_t table_end = record_length + 4 + 4 * layer_count;
  if (chunk.size() < table_end) {
    return laz_error(text::format("LAZ chunk of {} bytes ends inside its layer table, which ends at byte {}",
                                  chunk.size(), table_end));
  }
  if (count != nullptr) *count = layered::load_u32(chunk.data() + record_length);
  std::size_t at = table_end;
  for (std::size_t i = 0; i < layer_count; ++i) {
    const std::uint32_t size = layered::load_u32(chunk.data() + record_length + 4 + 4 * i);
    // Written as a subtraction so a huge size cannot wrap at + size. at never exceeds chunk.size()
    // here, because table_end was checked and each step adds at most the remainder.
    if (size > chunk.size() - at) {
      return laz_error(text::format("LAZ chunk layer {} of {} bytes at byte {} runs past the chunk end at byte {}",
                                    i, size, at, chunk.size()));
    }
    // When called with no count pointer and no layer slots, as layered_chunk_extent does, the
    // table is only measured.
    if (!layers.empty()) layers[i] = chunk.subspan(at, size);
    at += size;
  }
  // The byte just after the last layer, which is the chunk's full length.
  return at;
}

}  // namespace

namespace {

Result<void, LasError> check_first_point(std::span<const std::uint8_t> chunk, std::size_t length) {
  if (chunk.size() < length) {
    return laz_error(text::format("LAZ chunk of {} bytes ends inside its first point of {} bytes", chunk.size(),
                                  length));
  }
  return {};
}

LasError layers_ran_out(std::uint32_t point_count) {
  return laz_error(text::format("corrupt LAZ chunk: its layers end before its {} points are decoded", point_count));
}

}  // namespace

// Reads the layer table of a chunk of more than one point and starts every
// item on its layers from the raw first point.
Result<void, LasError> LayeredChunkDecoder::Impl::start(std::span<const std::uint8_t> chunk,
                                                        std::uint32_t point_count) {
  std::uint32_t count = 0;
  auto extent = read_layer_table(chunk, record_length, layers.size(), &count, layers);
  if (!extent) return extent.error();
  // The stored count may exceed point_count but must not fall short of it.
  if (count < point_count) {
    return laz_error(text::format("LAZ chunk holds {} points where {} are expected", count, point_count));
  }

  const std::uint8_t* first = chunk.data();
  const std::span<const layered::Layer> all(layers);
  // Each item's layers follow the point layers in item order, the same order finish_chunk writes
  // them in. context starts at 0 and is passed along the chain.
  std::size_t next_layer = kPoint14Layers;
  std::uint32_t context = 0;
  if (auto r = point.init(first, all.first(kPoint14Layers), context); !r) return r.error();
  if (rgb) {
    auto r = rgb->init(first + layout.rgb_offset, all.subspan(next_layer, rgb->layer_count()), context);
    if (!r) return r.error();
    next_layer += rgb->layer_count();
  }
  if (wave) {
    auto r = wave->init(first + layout.wave_offset, all.subspan(next_layer, 1), context);
    if (!r) return r.error();
    next_layer += 1;
  }
  if (extra) {
    auto r = extra->init(first + layout.extra_offset, all.subspan(next_layer, layout.extra), context);
    if (!r) return r.error();
  }
  return {};
}

Result<void, LasError> LayeredChunkDecoder::decode(std::span<const std::uint8_t> chunk, std::uint32_t point_count,
                                                   std::uint8_t* out) {
  Impl& d = *impl_;
  const std::size_t length = d.record_length;
  // `out` must hold point_count records of record_length bytes. A chunk of zero points reads
  // nothing. A single-point chunk is only its raw record, with no count or layer table read.
  if (point_count == 0) return {};
  if (auto r = check_first_point(chunk, length); !r) return r.error();
  std::memcpy(out, chunk.data(), length);
  if (point_count == 1) return {};
  if (auto r = d.start(chunk, point_count); !r) return r.error();

  std::uint32_t context = 0;
  std::uint8_t* record = out;
  for (std::uint32_t i = 1; i < point_count; ++i) {
    record += length;
    // Each point restarts the item chain with context 0.
    context = 0;
    d.point.read(record, context);
    if (d.rgb) d.rgb->read(record + d.layout.rgb_offset, context);
    if (d.wave) d.wave->read(record + d.layout.wave_offset, context);
    if (d.extra) d.extra->read(record + d.layout.extra_offset, context);
    // A layer that ran out stays failed: stop instead of decoding the rest
    // of the chunk from nothing.
    if ((i & 4095) == 0 && d.failed()) break;
  }
  // Polling every 4096 points keeps the check off the per-point path. This final test catches a
  // failure after the last poll.
  if (d.failed()) return layers_ran_out(point_count);
  return {};
}

// Decodes only coordinates and return counts. x and y must hold point_count values, and z may be
// null. If returns is not null, each point adds one at its return number.
Result<void, LasError> LayeredChunkDecoder::decode_xyz(std::span<const std::uint8_t> chunk,
                                                       std::uint32_t point_count, std::int32_t* x, std::int32_t* y,
                                                       std::int32_t* z, std::uint64_t* returns) {
  Impl& d = *impl_;
  const std::size_t length = d.record_length;
  if (point_count == 0) return {};
  if (auto r = check_first_point(chunk, length); !r) return r.error();
  const Point14Fields first = Point14Fields::load(chunk.data());
  x[0] = first.x;
  y[0] = first.y;
  if (z != nullptr) z[0] = first.z;
  if (returns != nullptr) ++returns[first.return_number()];
  if (point_count == 1) return {};
  // The other items are started too, for the same checks of their layers as
  // decode() makes; their points are never read.
  if (auto r = d.start(chunk, point_count); !r) return r.error();
  // Shifted by one, since the first point came raw.
  d.point.read_xyz(point_count - 1, x + 1, y + 1, z == nullptr ? nullptr : z + 1, returns);
  if (d.point.failed()) return layers_ran_out(point_count);
  return {};
}

// One-shot decode of a single chunk. The layout is parsed again on every call.
Result<void, LasError> decompress_layered_chunk(std::span<const std::uint8_t> chunk, const LaszipVlr& vlr,
                                                std::uint8_t point_format, std::uint16_t record_length,
                                                std::uint32_t point_count, std::uint8_t* out) {
  auto decoder = LayeredChunkDecoder::create(vlr, point_format, record_length);
  if (!decoder) return decoder.error();
  return decoder.value().decode(chunk, point_count, out);
}

// Measures a chunk's length from its header alone, without decoding any layer or reading the point
// count.
Result<std::size_t, LasError> layered_chunk_extent(std::span<const std::uint8_t> data, const LaszipVlr& vlr,
                                                   std::uint16_t record_length) {
  auto layout = parse_layout(vlr, record_length);
  if (!layout) return layout.error();
  return read_layer_table(data, record_length, layout.value().layers, nullptr, {});
}

// ---------------------------------------------------------------- encoding

struct LayeredChunkEncoder::Impl {
  Layout layout;
  std::uint16_t record_length = 0;
  Point14Encoder point;
  std::optional<Rgb14Encoder> rgb;
  std::optional<Wavepacket14Encoder> wave;
  std::optional<Bytes14Encoder> extra;
  // Raw copy of the chunk's first record, written ahead of the count and table.
  std::vector<std::uint8_t> first;
  // Points added to the current chunk. 0 means the next add() starts a chunk.
  std::uint32_t count = 0;

  explicit Impl(const Layout& l, std::uint16_t length) : layout(l), record_length(length) {
    if (l.rgb_size != 0) rgb.emplace(l.rgb_size == 8);
    if (l.wave) wave.emplace();
    if (l.extra != 0) extra.emplace(l.extra);
  }
};

// Unlike the decoder, a bad item list throws PreconditionFailure here instead of returning an
// error. Only lists with every item at version 3 are accepted.
LayeredChunkEncoder::LayeredChunkEncoder(const LaszipVlr& vlr, std::uint8_t, std::uint16_t record_length) {
  auto layout = parse_layout(vlr, record_length);
  if (!layout) throw PreconditionFailure(layout.error().display());
  if (!layout.value().all_v3) {
    throw PreconditionFailure("the layered LAZ encoder writes version 3 items only");
  }
  impl_ = std::make_unique<Impl>(layout.value(), record_length);
}
LayeredChunkEncoder::LayeredChunkEncoder(LayeredChunkEncoder&&) noexcept = default;
LayeredChunkEncoder& LayeredChunkEncoder::operator=(LayeredChunkEncoder&&) noexcept = default;
LayeredChunkEncoder::~LayeredChunkEncoder() = default;

std::uint32_t LayeredChunkEncoder::point_count() const noexcept { return impl_->count; }

// records holds count records back to back. A new chunk's first point goes through add() so the
// encoders get initialised; the rest use the loop instantiated for the items present.
void LayeredChunkEncoder::add_many(const std::uint8_t* records, std::uint32_t count) {
  if (count == 0) return;
  Impl& e = *impl_;
  std::size_t first = 0;
  if (e.count == 0) {
    add(records);
    first = 1;
  }
  with_items(e.rgb.has_value(), e.wave.has_value(), e.extra.has_value(),
             [&]<bool kRgb, bool kWave, bool kExtra>() {
               const Layout& l = e.layout;
               const std::size_t length = e.record_length;
               for (std::size_t i = first; i < count; ++i) {
                 const std::uint8_t* record = records + i * length;
                 std::uint32_t context = 0;
                 e.point.write(record, context);
                 if constexpr (kRgb) e.rgb->write(record + l.rgb_offset, context);
                 if constexpr (kWave) e.wave->write(record + l.wave_offset, context);
                 if constexpr (kExtra) e.extra->write(record + l.extra_offset, context);
               }
             });
  // count - first, because add() already counted the first point.
  e.count += static_cast<std::uint32_t>(count - first);
}

// The first record of a chunk is kept raw and initialises every item encoder. Later records are
// coded against the encoders' current state. One context value is threaded through the item chain.
void LayeredChunkEncoder::add(const std::uint8_t* record) {
  Impl& e = *impl_;
  const Layout& l = e.layout;
  std::uint32_t context = 0;
  if (e.count == 0) {
    e.first.assign(record, record + e.record_length);
    e.point.init(record, context);
    if (e.rgb) e.rgb->init(record + l.rgb_offset, context);
    if (e.wave) e.wave->init(record + l.wave_offset, context);
    if (e.extra) e.extra->init(record + l.extra_offset, context);
  } else {
    e.point.write(record, context);
    if (e.rgb) e.rgb->write(record + l.rgb_offset, context);
    if (e.wave) e.wave->write(record + l.wave_offset, context);
    if (e.extra) e.extra->write(record + l.extra_offset, context);
  }
  ++e.count;
}

// Output follows read_layer_table's layout: raw first point, count, all layer sizes, then all
// layers, each group in item order. done() runs before any size is appended, since sizes are final
// only then. An empty chunk writes nothing. count returns to 0, so the next add() re-initialises
// the encoders for a fresh chunk.
void LayeredChunkEncoder::finish_chunk(std::vector<std::uint8_t>& out) {
  Impl& e = *impl_;
  if (e.count == 0) return;
  out.insert(out.end(), e.first.begin(), e.first.end());
  layered::append_u32(out, e.count);
  e.point.done();
  if (e.rgb) e.rgb->done();
  if (e.wave) e.wave->done();
  if (e.extra) e.extra->done();
  e.point.append_sizes(out);
  if (e.rgb) e.rgb->append_sizes(out);
  if (e.wave) e.wave->append_sizes(out);
  if (e.extra) e.extra->append_sizes(out);
  e.point.append_layers(out);
  if (e.rgb) e.rgb->append_layers(out);
  if (e.wave) e.wave->append_layers(out);
  if (e.extra) e.extra->append_layers(out);
  e.count = 0;
}

}  // namespace cloudcull_core::laz
