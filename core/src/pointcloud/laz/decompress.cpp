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
#include <tbb/task_arena.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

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

constexpr std::string_view kLogTarget = "cloudcull_core::pointcloud::laz";

LasError laz_error(std::string message) { return LasError(LasError::Kind::Laz, std::move(message)); }

// A planned chunk, as the chunk-by-chunk readers see it too.
using Chunk = ChunkExtent;

// The bytes of the file from `base` on that the chunks need, loaded.
struct Stream {
  std::span<const std::uint8_t> data;
  std::uint64_t base;
  const LaszipVlr* vlr;
  std::uint8_t point_format;
  std::uint16_t record_length;
  std::uint8_t* out;

  // The loaded byte at file offset `offset` (base <= offset <= base + size).
  const std::uint8_t* at(std::uint64_t offset) const { return data.data() + (offset - base); }
};

// Decodes the first `points` records of one point-wise chunk into `out`,
// `batch` records at a time: each full batch is handed to `emit(count)` and
// the next one decoded over it (the item decoders keep their own copy of the
// last record). The last batch is emitted once the stream checked out.
// Returns the bytes the records took (the raw record and the coded stream).
// `exact`: the chunk's size is known and all its points are decoded, so the
// stream must end there.
template <class Chain, class Emit>
Result<std::uint64_t, LasError> decode_pointwise_run(Chain& chain, const std::uint8_t* data, std::uint64_t size,
                                                     std::uint64_t points, std::uint16_t record_length,
                                                     std::uint8_t* out, std::uint64_t batch, std::size_t index,
                                                     bool exact, Emit&& emit) {
  if (points == 0) return std::uint64_t{0};
  if (size < record_length) {
    return laz_error(text::format("laz chunk {} is truncated", index));
  }
  std::memcpy(out, data, record_length);
  chain.init(out);
  ArithmeticDecoder& dec = chain.decoder();
  dec.init(data + record_length, static_cast<std::size_t>(size - record_length));
  std::uint64_t held = 1;
  for (std::uint64_t i = 1; i < points; ++i) {
    if (held == batch) {
      emit(held);
      held = 0;
    }
    chain.read(out + held * record_length);
    ++held;
    // A stream that ran out stays failed: stop instead of decoding the rest
    // of a chunk (up to 2^32 points) from nothing.
    if ((i & 4095) == 0 && dec.failed()) break;
  }
  const std::uint64_t used = record_length + static_cast<std::uint64_t>(dec.position());
  // A sound stream ends exactly where its chunk does (when that is known).
  if (dec.failed() || (exact && used != size)) {
    return laz_error(text::format("laz chunk {} is corrupt or truncated", index));
  }
  emit(held);
  return used;
}

// The same for the whole chunk at once.
template <class Chain>
Result<std::uint64_t, LasError> decode_pointwise_chunk(Chain& chain, const std::uint8_t* data,
                                                       std::uint64_t size, std::uint64_t points,
                                                       std::uint16_t record_length,
                                                       std::uint8_t* out, std::size_t index,
                                                       bool exact) {
  return decode_pointwise_run(chain, data, size, points, record_length, out, points, index, exact,
                              [](std::uint64_t) {});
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
  const std::uint8_t* sizes = s.at(offset) + s.record_length + 4;
  for (std::uint64_t i = 0; i < layers; ++i) size += load_u32(sizes + 4 * i);
  if (limit - offset < size) return laz_error(text::format("laz chunk {} is truncated", index));
  return size;
}

Result<void, LasError> decode_layered(const Stream& s, const Chunk& c, std::size_t index) {
  if (c.points == 0) return {};
  if (c.points > 0xFFFFFFFFu) return laz_error(text::format("laz chunk {} is too large", index));
  auto r = decompress_layered_chunk(s.data.subspan(c.offset - s.base, c.size), *s.vlr, s.point_format,
                                    s.record_length, static_cast<std::uint32_t>(c.points),
                                    s.out + c.first_point * s.record_length);
  if (!r) return r.error();
  return {};
}

// Decodes planned chunks, in parallel when there are several.
// `index_base`: the place of chunks[0] in the chunk table (for messages).
template <class MakeChain>
Result<void, LasError> decode_chunks(const Stream& s, const std::vector<Chunk>& chunks,
                                     MakeChain make_chain, std::size_t index_base = 0) {
  using ChainPtr = decltype(make_chain());
  const bool layered = s.vlr->compressor == 3;
  // Compressor 1's single stream may be followed by other bytes.
  const bool stream_to_end = s.vlr->compressor == 1;
  auto decode_one = [&](ChainPtr& chain, std::size_t i) -> Result<void, LasError> {
    const Chunk& c = chunks[i];
    if (layered) return decode_layered(s, c, index_base + i);
    if (!chain) chain = make_chain();
    auto r = decode_pointwise_chunk(*chain, s.at(c.offset), c.size, c.points,
                                    s.record_length, s.out + c.first_point * s.record_length, index_base + i,
                                    !stream_to_end && c.whole);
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
// The last chunk may hold more points than the header's count leaves for it;
// only the counted ones are decoded.
// With `rolling`, every chunk is decoded to the start of s.out and handed to
// `emit(count)`; otherwise the chunks are placed one after another.
template <class MakeChain, class Emit>
Result<void, LasError> decode_sequential(const Stream& s, std::uint64_t first, std::uint64_t end,
                                         std::uint64_t point_count, bool end_is_table,
                                         MakeChain make_chain, bool rolling, Emit&& emit) {
  const std::uint64_t chunk_size = s.vlr->chunk_size;
  std::size_t last_index = 0;
  bool last_full = true;
  auto chain = make_chain();
  std::uint64_t offset = first;
  std::uint64_t done = 0;
  for (std::size_t index = 0; done < point_count; ++index) {
    const std::uint64_t points = std::min(chunk_size, point_count - done);
    Chunk c{offset, end - offset, rolling ? 0 : done, points};
    if (s.vlr->compressor == 3) {
      auto size = layered_chunk_size(s, offset, end, index);
      if (!size) return size.error();
      c.size = size.value();
      auto r = decode_layered(s, c, index);
      if (!r) return r;
      // The chunk's own point count follows its raw first point.
      last_full = load_u32(s.at(offset) + s.record_length) == points;
    } else {
      auto used = decode_pointwise_chunk(*chain, s.at(offset), c.size, points,
                                         s.record_length, s.out + c.first_point * s.record_length, index,
                                         false);
      if (!used) return used.error();
      c.size = used.value();
      // Fewer points than a chunk holds: a whole short last chunk, or the
      // start of a longer one (the count ends inside it), which nothing
      // tells apart.
      last_full = points == chunk_size;
    }
    if (rolling) emit(points);
    offset += c.size;
    done += points;
    last_index = index;
  }
  // Chunks that end right at a (damaged) chunk table were found correctly,
  // unless the header's count ended inside the last one decoded.
  if (end_is_table && last_full && offset != end) {
    return laz_error(text::format("laz chunk {} is corrupt or truncated", last_index));
  }
  return {};
}

// Where the chunk table is: the pointer at P, or for a streaming writer's -1
// (and other values that cannot be a table offset) the i64 at the file's end.
Result<std::optional<std::uint64_t>, LasError> table_offset(const las::ReadAt& read, std::uint64_t file_size,
                                                            std::uint64_t first, std::uint64_t end,
                                                            std::int64_t pointer) {
  auto plausible = [&](std::int64_t v) {
    return v >= 0 && static_cast<std::uint64_t>(v) >= first &&
           static_cast<std::uint64_t>(v) <= end - 8;
  };
  if (plausible(pointer)) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(pointer));
  if (pointer < static_cast<std::int64_t>(first - 8) && file_size >= 8) {
    std::uint8_t last[8];
    if (auto ok = read(file_size - 8, last); !ok) return ok.error();
    const auto at_end = static_cast<std::int64_t>(load_u64(last));
    if (plausible(at_end)) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(at_end));
  }
  return std::optional<std::uint64_t>();
}

// The file's bytes [from, to).
Result<std::vector<std::uint8_t>, LasError> load(const las::ReadAt& read, std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(to - from));
  if (auto ok = read(from, bytes); !ok) return ok.error();
  return bytes;
}

// The chunk table at `table_at`, read through a window: its coded length is
// only known once decoded, but an entry takes at most 16 bytes (two integers
// of at most 64 coded bits each), so twice that per chunk always holds it,
// and bytes after the table (up to `end`) are never read.
Result<std::vector<ChunkTableEntry>, LasError> load_chunk_table(const las::ReadAt& read, std::uint64_t table_at,
                                                                std::uint64_t end, bool variable,
                                                                std::uint64_t max_chunks) {
  std::uint8_t head[8];
  const std::uint64_t room = end - table_at;
  std::uint64_t window = std::min<std::uint64_t>(room, sizeof head);
  if (auto ok = read(table_at, std::span(head, static_cast<std::size_t>(window))); !ok) return ok.error();
  if (window == sizeof head) {
    const std::uint64_t count = load_u32(head + 4);
    window = std::min<std::uint64_t>(room, 8 + (count <= max_chunks ? 32 * count + 64 : 0));
  }
  auto bytes = load(read, table_at, table_at + window);
  if (!bytes) return bytes.error();
  return read_chunk_table(bytes.value(), variable, max_chunks);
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
    const std::uint64_t held = variable ? entries[i].points : chunk_size;
    // The header's count may end inside this chunk: its first points only.
    const std::uint64_t points = std::min(held, point_count - done);
    if (points > 0 && size < record_length) {
      return laz_error(text::format("laz chunk table entry {} is too small for a point", i));
    }
    chunks.push_back({offset, size, done, points, points == held});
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

namespace {

// Where a piece-by-piece decode hands its records: pieces of at most
// `points` records (or of one chunk, when a chunk holds more).
struct Pieces {
  std::uint64_t points;
  const RecordSink* sink;
};

// decompress() into `out`, or, with `pieces`, piece by piece (out unused).
Result<void, LasError> decompress_to(const las::ReadAt& read, std::uint64_t file_size,
                                     std::uint64_t point_data_offset, std::uint64_t point_data_end,
                                     const LaszipVlr& vlr, std::uint8_t point_format,
                                     std::uint16_t record_length, std::uint64_t point_count, std::uint8_t* out,
                                     const Pieces* pieces) {
  auto checked = check_items(vlr, point_format, record_length);
  if (!checked) return checked;
  if (point_count == 0) return {};
  if (point_data_end > file_size || point_data_offset > point_data_end) {
    return laz_error(text::format("laz point data [{}, {}) lies outside the {}-byte file",
                                  point_data_offset, point_data_end, file_size));
  }
  // The buffer pieces are decoded into.
  std::unique_ptr<std::uint8_t[]> piece;
  auto piece_buffer = [&](std::uint64_t records) {
    piece.reset(new std::uint8_t[static_cast<std::size_t>(records * record_length)]);
    return piece.get();
  };
  auto hand_over = [&](std::uint64_t count) {
    if (count > 0) (*pieces->sink)(piece.get(), count);
  };
  const PointwiseLayout layout = pointwise_layout(vlr);
  return with_pointwise_layout(
      layout.version, layout.gps, layout.rgb, layout.wave, layout.extra_bytes > 0,
      [&]<int V, bool G, bool R, bool W, bool B>() -> Result<void, LasError> {
        const std::uint16_t extra = layout.extra_bytes;
        auto make_chain = [extra]() {
          return std::make_unique<PointwiseDecoder<V, G, R, W, B>>(extra);
        };
        auto stream = [&](const std::vector<std::uint8_t>& data, std::uint64_t base, std::uint8_t* to) {
          return Stream{data, base, &vlr, point_format, record_length, to};
        };
        if (vlr.compressor == 1) {
          auto data = load(read, point_data_offset, point_data_end);
          if (!data) return data.error();
          if (pieces) {
            const std::uint64_t batch = std::max<std::uint64_t>(1, std::min(point_count, pieces->points));
            std::uint8_t* to = piece_buffer(batch);
            auto chain = make_chain();
            auto used = decode_pointwise_run(*chain, data->data(), data->size(), point_count, record_length, to,
                                             batch, 0, false, hand_over);
            if (!used) return used.error();
            return {};
          }
          const std::vector<Chunk> one{
              {point_data_offset, point_data_end - point_data_offset, 0, point_count}};
          return decode_chunks(stream(data.value(), point_data_offset, out), one, make_chain);
        }
        if (point_data_end - point_data_offset < 8) {
          return laz_error("laz point data is truncated before its chunk table offset");
        }
        const std::uint64_t first = point_data_offset + 8;
        const bool variable = vlr.chunk_size == 0 || vlr.chunk_size == kVariableChunkSize;
        std::uint8_t pointer_bytes[8];
        if (auto ok = read(point_data_offset, pointer_bytes); !ok) return ok.error();
        const auto pointer = static_cast<std::int64_t>(load_u64(pointer_bytes));
        auto table_at = table_offset(read, file_size, first, point_data_end, pointer);
        if (!table_at) return table_at.error();
        std::optional<LasError> table_error;
        if (*table_at) {
          const std::uint64_t max_chunks = (**table_at - first) / record_length;
          auto entries = load_chunk_table(read, **table_at, point_data_end, variable, max_chunks);
          if (entries) {
            auto chunks = plan_chunks(first, **table_at, entries.value(), variable,
                                      vlr.chunk_size, record_length, point_count);
            if (!chunks) return chunks.error();
            auto data = load(read, first, **table_at);
            if (!data) return data.error();
            if (!pieces) return decode_chunks(stream(data.value(), first, out), chunks.value(), make_chain);
            // Runs of whole chunks, each decoded in parallel into the piece
            // buffer: two chunks per worker, more while they stay within
            // pieces->points records.
            const std::vector<Chunk>& all = chunks.value();
            const auto side_by_side = static_cast<std::size_t>(std::max(1, 2 * tbb::this_task_arena::max_concurrency()));
            std::vector<std::pair<std::size_t, std::size_t>> runs;
            std::uint64_t largest = 0;
            for (std::size_t i = 0; i < all.size();) {
              std::size_t j = i;
              std::uint64_t held = 0;
              while (j < all.size() && (j - i < side_by_side || held + all[j].points <= pieces->points)) {
                held += all[j++].points;
              }
              runs.emplace_back(i, j);
              largest = std::max(largest, held);
              i = j;
            }
            std::uint8_t* to = piece_buffer(std::max<std::uint64_t>(largest, 1));
            for (const auto& [i, j] : runs) {
              std::vector<Chunk> run(all.begin() + static_cast<std::ptrdiff_t>(i),
                                     all.begin() + static_cast<std::ptrdiff_t>(j));
              const std::uint64_t base = run.front().first_point;
              for (Chunk& c : run) c.first_point -= base;
              if (auto ok = decode_chunks(stream(data.value(), first, to), run, make_chain, i); !ok) return ok;
              hand_over(run.back().first_point + run.back().points);
            }
            return {};
          }
          table_error = entries.error();
        }
        // Without a usable table only fixed-size chunks can be found.
        if (variable) {
          if (table_error) return *table_error;
          return laz_error("laz chunk table is missing; chunks of variable size cannot be located");
        }
        log::warn(kLogTarget, table_error
                                  ? table_error->display() + "; decoding the chunks in sequence"
                                  : std::string("laz chunk table is missing; decoding the chunks in sequence"));
        const std::uint64_t end = *table_at ? **table_at : point_data_end;
        auto data = load(read, first, end);
        if (!data) return data.error();
        std::uint8_t* to = pieces ? piece_buffer(std::min<std::uint64_t>(vlr.chunk_size, point_count)) : out;
        return decode_sequential(stream(data.value(), first, to), first, end, point_count, table_at->has_value(),
                                 make_chain, pieces != nullptr, hand_over);
      });
}

}  // namespace

Result<void, LasError> decompress(const las::ReadAt& read, std::uint64_t file_size,
                                  std::uint64_t point_data_offset, std::uint64_t point_data_end,
                                  const LaszipVlr& vlr, std::uint8_t point_format,
                                  std::uint16_t record_length, std::uint64_t point_count,
                                  std::uint8_t* out) {
  return decompress_to(read, file_size, point_data_offset, point_data_end, vlr, point_format, record_length,
                       point_count, out, nullptr);
}

Result<void, LasError> decompress_pieces(const las::ReadAt& read, std::uint64_t file_size,
                                         std::uint64_t point_data_offset, std::uint64_t point_data_end,
                                         const LaszipVlr& vlr, std::uint8_t point_format,
                                         std::uint16_t record_length, std::uint64_t point_count,
                                         std::uint64_t piece_points, const RecordSink& sink) {
  const Pieces pieces{std::max<std::uint64_t>(piece_points, 1), &sink};
  return decompress_to(read, file_size, point_data_offset, point_data_end, vlr, point_format, record_length,
                       point_count, nullptr, &pieces);
}

Result<void, LasError> decompress(std::span<const std::uint8_t> file, std::uint64_t point_data_offset,
                                  std::uint64_t point_data_end, const LaszipVlr& vlr,
                                  std::uint8_t point_format, std::uint16_t record_length,
                                  std::uint64_t point_count, std::uint8_t* out) {
  const las::ReadAt read = [file](std::uint64_t offset, std::span<std::uint8_t> to) -> Result<void, LasError> {
    if (offset > file.size() || to.size() > file.size() - offset) {
      return LasError(LasError::Kind::Io, text::format("unexpected end of file at offset {}", file.size()));
    }
    if (!to.empty()) std::memcpy(to.data(), file.data() + offset, to.size());
    return {};
  };
  return decompress(read, file.size(), point_data_offset, point_data_end, vlr, point_format,
                    record_length, point_count, out);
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
  auto table_at = table_offset(read, file_size, first, point_data_end, static_cast<std::int64_t>(load_u64(word)));
  if (!table_at || !*table_at) return std::nullopt;
  const std::uint64_t at = **table_at;
  const bool variable = vlr.chunk_size == 0 || vlr.chunk_size == kVariableChunkSize;
  auto entries = load_chunk_table(read, at, point_data_end, variable, (at - first) / record_length);
  if (!entries) return std::nullopt;
  auto chunks = plan_chunks(first, at, entries.value(), variable, vlr.chunk_size, record_length, point_count);
  if (!chunks) return std::nullopt;
  return std::move(chunks).value();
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
                                                            record_length, out, index, c.whole);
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
                                                std::int32_t* z, std::uint64_t* returns) {
  if (extent.points == 0) return {};
  if (extent.points > 0xFFFFFFFFu) return laz_error(text::format("laz chunk {} is too large", index));
  return impl_->layered->decode_xyz(bytes, static_cast<std::uint32_t>(extent.points), x, y, z, returns);
}

}  // namespace cloudcull_core::laz
