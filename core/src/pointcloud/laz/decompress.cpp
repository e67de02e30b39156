// Decompression of a whole LAZ point data area.
//
// Compressor 1: at the point data offset P, the first record raw, then one
// arithmetic-coded stream for every following record of the file.
// Compressors 2 and 3: at P an i64 with the chunk table's file offset, then
// the chunks back to back from P + 8, then the chunk table (chunk_table.hpp).
// A compressor-2 chunk is the first record raw followed by one coded stream
// for the chunk's other records; a compressor-3 chunk is described in
// layered.hpp. Every chunk starts afresh, so chunks decode in parallel.
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <cstring>
#include <memory>
#include <optional>

#include "log/log.hpp"
#include "pointcloud/laz/chunk_reader.hpp"
#include "pointcloud/laz/chunk_table.hpp"
#include "pointcloud/laz/item_common.hpp"
#include "pointcloud/laz/item_list.hpp"
#include "pointcloud/laz/laz.hpp"
#include "pointcloud/laz/layered.hpp"
#include "pointcloud/laz/pointwise_chain.hpp"
#include "text/text.hpp"

namespace cloudcull_core::laz {
namespace {

LasError laz_error(std::string message) { return LasError(LasError::Kind::Laz, std::move(message)); }

struct Chunk {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t first_point = 0;
  std::uint64_t points = 0;
};

struct Stream {
  std::span<const std::uint8_t> file;
  const LaszipVlr* vlr;
  std::uint8_t point_format;
  std::uint16_t record_length;
  std::uint8_t* out;
};

// Decodes one point-wise chunk; returns the bytes it took (the raw record and
// the coded stream).
template <class Chain>
Result<std::uint64_t, LasError> decode_pointwise_chunk(Chain& chain, const std::uint8_t* data,
                                                       std::uint64_t size, std::uint64_t points,
                                                       std::uint16_t record_length,
                                                       std::uint8_t* out, std::size_t index,
                                                       bool exact) {
  if (points == 0) return std::uint64_t{0};
  if (size < record_length) {
    return laz_error(text::format("laz chunk {} is truncated", index));
  }
  std::memcpy(out, data, record_length);
  chain.init(out);
  ArithmeticDecoder& dec = chain.decoder();
  dec.init(data + record_length, static_cast<std::size_t>(size - record_length));
  std::uint8_t* record = out;
  for (std::uint64_t i = 1; i < points; ++i) {
    record += record_length;
    chain.read(record);
    // A stream that ran out stays failed: stop instead of decoding the rest
    // of a chunk (up to 2^32 points) from nothing.
    if ((i & 4095) == 0 && dec.failed()) break;
  }
  const std::uint64_t used = record_length + static_cast<std::uint64_t>(dec.position());
  // A sound stream ends exactly where its chunk does (when that is known).
  if (dec.failed() || (exact && used != size)) {
    return laz_error(text::format("laz chunk {} is corrupt or truncated", index));
  }
  return used;
}

// The byte size of the layered chunk at `data`, from its own header.
Result<std::uint64_t, LasError> layered_chunk_size(const Stream& s, std::uint64_t offset,
                                                   std::uint64_t limit, std::size_t index) {
  std::uint64_t layers = 0;
  for (const LazItem& it : s.vlr->items) {
    switch (it.type) {
      case kPoint14: layers += 9; break;
      case kRgb14: layers += 1; break;
      case kRgbNir14: layers += 2; break;
      case kWavePacket14: layers += 1; break;
      case kByte14: layers += it.size; break;
      default: break;
    }
  }
  const std::uint64_t head = s.record_length + 4 + 4 * layers;
  if (limit - offset < head) return laz_error(text::format("laz chunk {} is truncated", index));
  std::uint64_t size = head;
  const std::uint8_t* sizes = s.file.data() + offset + s.record_length + 4;
  for (std::uint64_t i = 0; i < layers; ++i) size += load_u32(sizes + 4 * i);
  if (limit - offset < size) return laz_error(text::format("laz chunk {} is truncated", index));
  return size;
}

Result<void, LasError> decode_layered(const Stream& s, const Chunk& c, std::size_t index) {
  if (c.points == 0) return {};
  if (c.points > 0xFFFFFFFFu) return laz_error(text::format("laz chunk {} is too large", index));
  auto r = decompress_layered_chunk(s.file.subspan(c.offset, c.size), *s.vlr, s.point_format,
                                    s.record_length, static_cast<std::uint32_t>(c.points),
                                    s.out + c.first_point * s.record_length);
  if (!r) return r.error();
  return {};
}

// Decodes planned chunks, in parallel when there are several.
template <class MakeChain>
Result<void, LasError> decode_chunks(const Stream& s, const std::vector<Chunk>& chunks,
                                     MakeChain make_chain) {
  using ChainPtr = decltype(make_chain());
  const bool layered = s.vlr->compressor == 3;
  // Compressor 1's single stream may be followed by other bytes.
  const bool stream_to_end = s.vlr->compressor == 1;
  auto decode_one = [&](ChainPtr& chain, std::size_t i) -> Result<void, LasError> {
    const Chunk& c = chunks[i];
    if (layered) return decode_layered(s, c, i);
    if (!chain) chain = make_chain();
    auto r = decode_pointwise_chunk(*chain, s.file.data() + c.offset, c.size, c.points,
                                    s.record_length, s.out + c.first_point * s.record_length, i,
                                    !stream_to_end);
    if (!r) return r.error();
    return {};
  };
  if (chunks.size() <= 1) {
    ChainPtr chain{};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      auto r = decode_one(chain, i);
      if (!r) return r;
    }
    return {};
  }
  std::vector<std::optional<LasError>> errors(chunks.size());
  tbb::enumerable_thread_specific<ChainPtr> chains;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks.size(), 1),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      ChainPtr& chain = chains.local();
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        auto r = decode_one(chain, i);
                        if (!r) errors[i] = r.error();
                      }
                    });
  for (auto& e : errors) {
    if (e) return *e;
  }
  return {};
}

// Decodes fixed-size chunks front to back without a chunk table: each
// chunk's end is found by decoding it (compressor 2) or from its header (3).
template <class MakeChain>
Result<void, LasError> decode_sequential(const Stream& s, std::uint64_t first, std::uint64_t end,
                                         std::uint64_t point_count, bool end_is_table,
                                         MakeChain make_chain) {
  const std::uint64_t chunk_size = s.vlr->chunk_size;
  std::size_t last_index = 0;
  auto chain = make_chain();
  std::uint64_t offset = first;
  std::uint64_t done = 0;
  for (std::size_t index = 0; done < point_count; ++index) {
    const std::uint64_t points = std::min(chunk_size, point_count - done);
    Chunk c{offset, end - offset, done, points};
    if (s.vlr->compressor == 3) {
      auto size = layered_chunk_size(s, offset, end, index);
      if (!size) return size.error();
      c.size = size.value();
      auto r = decode_layered(s, c, index);
      if (!r) return r;
    } else {
      auto used = decode_pointwise_chunk(*chain, s.file.data() + offset, c.size, points,
                                         s.record_length, s.out + done * s.record_length, index,
                                         false);
      if (!used) return used.error();
      c.size = used.value();
    }
    offset += c.size;
    done += points;
    last_index = index;
  }
  // Chunks that end right at a (damaged) chunk table were found correctly.
  if (end_is_table && offset != end) {
    return laz_error(text::format("laz chunk {} is corrupt or truncated", last_index));
  }
  return {};
}

// Where the chunk table is: the pointer at P, or for a streaming writer's -1
// (and other values that cannot be a table offset) the i64 at the file's end.
std::optional<std::uint64_t> table_offset(std::span<const std::uint8_t> file, std::uint64_t first,
                                          std::uint64_t end, std::int64_t pointer) {
  auto plausible = [&](std::int64_t v) {
    return v >= 0 && static_cast<std::uint64_t>(v) >= first &&
           static_cast<std::uint64_t>(v) <= end - 8;
  };
  if (plausible(pointer)) return static_cast<std::uint64_t>(pointer);
  if (pointer < static_cast<std::int64_t>(first - 8) && file.size() >= 8) {
    const auto at_end = static_cast<std::int64_t>(load_u64(file.data() + file.size() - 8));
    if (plausible(at_end)) return static_cast<std::uint64_t>(at_end);
  }
  return std::nullopt;
}

Result<std::vector<Chunk>, LasError> plan_chunks(std::uint64_t first, std::uint64_t table_at,
                                                 const std::vector<ChunkTableEntry>& entries,
                                                 bool variable, std::uint32_t chunk_size,
                                                 std::uint16_t record_length,
                                                 std::uint64_t point_count) {
  std::vector<Chunk> chunks;
  std::uint64_t offset = first;
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < entries.size() && done < point_count; ++i) {
    const std::uint64_t size = entries[i].bytes;
    if (size > table_at - offset) {
      return laz_error(text::format("laz chunk table entry {} runs past the chunk table", i));
    }
    std::uint64_t points = variable ? entries[i].points : chunk_size;
    points = std::min(points, point_count - done);
    if (points > 0 && size < record_length) {
      return laz_error(text::format("laz chunk table entry {} is too small for a point", i));
    }
    chunks.push_back({offset, size, done, points});
    offset += size;
    done += points;
  }
  if (done < point_count) {
    return laz_error(text::format("laz chunk table covers {} of the {} points", done, point_count));
  }
  return chunks;
}

template <int V, bool G, bool R, bool W, bool B>
using ChainPtr = std::unique_ptr<PointwiseDecoder<V, G, R, W, B>>;

}  // namespace

Result<void, LasError> decompress(std::span<const std::uint8_t> file, std::uint64_t point_data_offset,
                                  std::uint64_t point_data_end, const LaszipVlr& vlr,
                                  std::uint8_t point_format, std::uint16_t record_length,
                                  std::uint64_t point_count, std::uint8_t* out) {
  auto checked = check_items(vlr, point_format, record_length);
  if (!checked) return checked;
  if (point_count == 0) return {};
  if (point_data_end > file.size() || point_data_offset > point_data_end) {
    return laz_error(text::format("laz point data [{}, {}) lies outside the {}-byte file",
                                  point_data_offset, point_data_end, file.size()));
  }
  const Stream s{file, &vlr, point_format, record_length, out};
  const PointwiseLayout layout = pointwise_layout(vlr);
  return with_pointwise_layout(
      layout.version, layout.gps, layout.rgb, layout.wave, layout.extra_bytes > 0,
      [&]<int V, bool G, bool R, bool W, bool B>() -> Result<void, LasError> {
        const std::uint16_t extra = layout.extra_bytes;
        auto make_chain = [extra]() {
          return std::make_unique<PointwiseDecoder<V, G, R, W, B>>(extra);
        };
        if (vlr.compressor == 1) {
          const std::vector<Chunk> one{
              {point_data_offset, point_data_end - point_data_offset, 0, point_count}};
          return decode_chunks(s, one, make_chain);
        }
        if (point_data_end - point_data_offset < 8) {
          return laz_error("laz point data is truncated before its chunk table offset");
        }
        const std::uint64_t first = point_data_offset + 8;
        const bool variable = vlr.chunk_size == 0 || vlr.chunk_size == kVariableChunkSize;
        const auto pointer =
            static_cast<std::int64_t>(load_u64(file.data() + point_data_offset));
        const auto table_at = table_offset(file, first, point_data_end, pointer);
        std::optional<LasError> table_error;
        if (table_at) {
          const std::uint64_t max_chunks = (*table_at - first) / record_length;
          auto entries = read_chunk_table(
              file.subspan(*table_at, point_data_end - *table_at), variable, max_chunks);
          if (entries) {
            auto chunks = plan_chunks(first, *table_at, entries.value(), variable,
                                      vlr.chunk_size, record_length, point_count);
            if (!chunks) return chunks.error();
            return decode_chunks(s, chunks.value(), make_chain);
          }
          table_error = entries.error();
        }
        // Without a usable table only fixed-size chunks can be found.
        if (variable) {
          if (table_error) return *table_error;
          return laz_error("laz chunk table is missing; chunks of variable size cannot be located");
        }
        log::warn("laz", table_error
                             ? table_error->display() + "; decoding the chunks in sequence"
                             : std::string("laz chunk table is missing; decoding the chunks in sequence"));
        const std::uint64_t end = table_at ? *table_at : point_data_end;
        return decode_sequential(s, first, end, point_count, table_at.has_value(), make_chain);
      });
}

// ------------------------------------------------------- chunk by chunk

std::optional<std::vector<ChunkExtent>> locate_chunks(const ReadAt& read, std::uint64_t file_size,
                                                      std::uint64_t point_data_offset,
                                                      std::uint64_t point_data_end, const LaszipVlr& vlr,
                                                      std::uint8_t point_format, std::uint16_t record_length,
                                                      std::uint64_t point_count) {
  // The same steps as decompress(), on the few bytes they look at; whatever
  // decompress() would report or work around is left to it.
  if (vlr.compressor != 2 && vlr.compressor != 3) return std::nullopt;
  if (!check_items(vlr, point_format, record_length)) return std::nullopt;
  if (point_count == 0 || point_data_end > file_size || point_data_offset > point_data_end ||
      point_data_end - point_data_offset < 8) {
    return std::nullopt;
  }
  std::uint8_t word[8];
  if (!read(point_data_offset, word)) return std::nullopt;
  const std::uint64_t first = point_data_offset + 8;
  const auto pointer = static_cast<std::int64_t>(load_u64(word));
  auto plausible = [&](std::int64_t v) {
    return v >= 0 && static_cast<std::uint64_t>(v) >= first &&
           static_cast<std::uint64_t>(v) <= point_data_end - 8;
  };
  std::uint64_t table_at = 0;
  if (plausible(pointer)) {
    table_at = static_cast<std::uint64_t>(pointer);
  } else if (pointer < static_cast<std::int64_t>(first - 8) && file_size >= 8) {
    if (!read(file_size - 8, word)) return std::nullopt;
    const auto at_end = static_cast<std::int64_t>(load_u64(word));
    if (!plausible(at_end)) return std::nullopt;
    table_at = static_cast<std::uint64_t>(at_end);
  } else {
    return std::nullopt;
  }
  std::vector<std::uint8_t> table(static_cast<std::size_t>(point_data_end - table_at));
  if (!read(table_at, table)) return std::nullopt;
  const bool variable = vlr.chunk_size == 0 || vlr.chunk_size == kVariableChunkSize;
  auto entries = read_chunk_table(table, variable, (table_at - first) / record_length);
  if (!entries) return std::nullopt;
  auto chunks = plan_chunks(first, table_at, entries.value(), variable, vlr.chunk_size, record_length,
                            point_count);
  if (!chunks) return std::nullopt;
  std::vector<ChunkExtent> out;
  out.reserve(chunks.value().size());
  for (const Chunk& c : chunks.value()) out.push_back({c.offset, c.size, c.first_point, c.points});
  return out;
}

struct ChunkDecoder::Impl {
  // Point-wise chunks: the chain of the item list, bound to its types once.
  std::function<Result<void, LasError>(std::span<const std::uint8_t>, const ChunkExtent&, std::size_t,
                                       std::uint8_t*)>
      pointwise;
  std::optional<LayeredChunkDecoder> layered;
};

ChunkDecoder::ChunkDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChunkDecoder::ChunkDecoder(ChunkDecoder&&) noexcept = default;
ChunkDecoder& ChunkDecoder::operator=(ChunkDecoder&&) noexcept = default;
ChunkDecoder::~ChunkDecoder() = default;

Result<ChunkDecoder, LasError> ChunkDecoder::create(const LaszipVlr& vlr, std::uint8_t point_format,
                                                    std::uint16_t record_length) {
  auto checked = check_items(vlr, point_format, record_length);
  if (!checked) return checked.error();
  auto impl = std::make_unique<Impl>();
  if (vlr.compressor == 3) {
    auto layered = LayeredChunkDecoder::create(vlr, point_format, record_length);
    if (!layered) return layered.error();
    impl->layered.emplace(std::move(layered).value());
    return ChunkDecoder(std::move(impl));
  }
  const PointwiseLayout layout = pointwise_layout(vlr);
  with_pointwise_layout(layout.version, layout.gps, layout.rgb, layout.wave, layout.extra_bytes > 0,
                        [&]<int V, bool G, bool R, bool W, bool B>() {
                          std::shared_ptr<PointwiseDecoder<V, G, R, W, B>> chain =
                              std::make_unique<PointwiseDecoder<V, G, R, W, B>>(layout.extra_bytes);
                          impl->pointwise = [chain, record_length](std::span<const std::uint8_t> bytes,
                                                                   const ChunkExtent& c, std::size_t index,
                                                                   std::uint8_t* out) -> Result<void, LasError> {
                            auto r = decode_pointwise_chunk(*chain, bytes.data(), bytes.size(), c.points,
                                                            record_length, out, index, true);
                            if (!r) return r.error();
                            return {};
                          };
                        });
  return ChunkDecoder(std::move(impl));
}

Result<void, LasError> ChunkDecoder::decode(std::span<const std::uint8_t> bytes, const ChunkExtent& extent,
                                            std::size_t index, std::uint8_t* out) {
  if (impl_->layered) {
    if (extent.points == 0) return {};
    if (extent.points > 0xFFFFFFFFu) return laz_error(text::format("laz chunk {} is too large", index));
    return impl_->layered->decode(bytes, static_cast<std::uint32_t>(extent.points), out);
  }
  return impl_->pointwise(bytes, extent, index, out);
}

bool ChunkDecoder::decodes_xyz_alone() const noexcept { return impl_->layered.has_value(); }

Result<void, LasError> ChunkDecoder::decode_xyz(std::span<const std::uint8_t> bytes, const ChunkExtent& extent,
                                                std::size_t index, std::int32_t* x, std::int32_t* y,
                                                std::int32_t* z) {
  if (extent.points == 0) return {};
  if (extent.points > 0xFFFFFFFFu) return laz_error(text::format("laz chunk {} is too large", index));
  return impl_->layered->decode_xyz(bytes, static_cast<std::uint32_t>(extent.points), x, y, z);
}

}  // namespace cloudcull_core::laz
