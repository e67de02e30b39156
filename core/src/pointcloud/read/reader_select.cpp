// PointCloudReader::read_kept(): reading only the parts of a tile that can
// hold a kept record.
//
// A LAZ tile with a chunk table is read chunk by chunk: the table first, then
// the bytes of each chunk that is decoded. A chunk is skipped, unread, when
// a box known to hold all of its points misses the geometry:
// - its bounds from an earlier decode of the same file (ChunkBoundsCache);
// - in a COPC tile, its octree node's cube (copc.hpp).
// Plain LAS records are read in blocks of kLasBlock records, skipped the same
// way by their remembered bounds. Every decoded chunk or block leaves its
// bounds in the cache. The kept records come out exactly as a whole-tile
// read keeps them: chunks are decoded a few at a time in parallel, each into
// its own buffer, and handed over in file order as they come.
//
// Layered chunks (point formats 6-10) keep the coordinates in layers of their
// own: a chunk is first decoded on X/Y (and Z where the geometry reads it);
// without a kept point it ends there, otherwise its other layers are decoded
// only up to its last kept point. Damage in a layer, chunk or node left
// undecoded goes unnoticed.
//
// What is trusted of a COPC hierarchy. Every page is read, and cheap checks
// run before anything is skipped (copc::load_hierarchy: pages and nodes
// inside the file, no page read twice, keys inside their page's cube; here:
// every node is exactly one chunk of the chunk table, same offset, size and
// count, no chunk claimed twice, every chunk with points claimed, and the
// nodes' counts adding up to the header's). A node that is decoded is
// checked against its points for free: one point outside its cube means the
// cubes cannot be believed, and the chunks skipped by a cube are then
// decoded too (with a warning). A chunk skipped by a cube costs one small
// read: its first point, stored raw, must lie in the cube and outside the
// geometry. What cannot be checked without decoding is trusted: that the
// other points of a skipped node lie in its cube (a node filed under a false
// key whose first point agrees with that key). Any failed check reads every
// chunk, with a warning.
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "pointcloud/buffer_pool.hpp"
#include "pointcloud/read/chunk_bounds_cache.hpp"
#include "pointcloud/read/copc.hpp"
#include "pointcloud/read/decoded_chunk_cache.hpp"
#include "pointcloud/laz/chunk_reader.hpp"
#include "pointcloud/read/selection.hpp"
#include "text/text.hpp"

namespace cloudcull_core {
namespace {

using las::LasError;

constexpr const char* kReaderLogTarget = "cloudcull_core::pointcloud::reader";
// Plain LAS records are read, and their bounds remembered, in blocks of this
// many records.
constexpr std::uint64_t kLasBlock = 65536;
// A piece of plain records holds at most this many bytes (a block of long
// records is read in parts).
constexpr std::uint64_t kLasPieceBytes = std::uint64_t{8} << 20;
// The chunking key of LAZ chunks in the cache (LAS blocks use kLasBlock).
constexpr std::uint64_t kLazChunking = 0;

// The bounds of `count` raw records' stored X, Y, Z.
StoredBounds stored_bounds(const std::uint8_t* records, std::size_t count, std::size_t length) {
  StoredBounds b = StoredBounds::none();
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t v[3];
    std::memcpy(v, records + i * length, sizeof v);
    b.add(v);
  }
  return b;
}

// The real-world box of stored bounds, computed as RecordCodec::decode_xyz
// computes coordinates (a negative scale swaps the ends).
Box3D world_box(const StoredBounds& b, const las::Header& h) {
  double lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    const double p = b.min[a] * h.scale[a] + h.offset[a];
    const double q = b.max[a] * h.scale[a] + h.offset[a];
    lo[a] = std::min(p, q);
    hi[a] = std::max(p, q);
  }
  return Box3D{lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
}

bool inside(const Box3D& in, const Box3D& out) {
  return in.min_x >= out.min_x && in.max_x <= out.max_x && in.min_y >= out.min_y && in.max_y <= out.max_y &&
         in.min_z >= out.min_z && in.max_z <= out.max_z;
}

// A node cube widened by a stored unit and a little more on every side: a
// writer files a point by its coordinates before they are rounded to the
// scale.
Box3D widened(const Box3D& c, const las::Header& h) {
  double pad[3];
  for (int a = 0; a < 3; ++a) pad[a] = std::fabs(h.scale[a]) + 1e-9 * (std::fabs(h.offset[a]) + 1.0);
  const double rel = 1e-9 * (std::fabs(c.min_x) + std::fabs(c.max_x) + std::fabs(c.min_y) + std::fabs(c.max_y) +
                             std::fabs(c.min_z) + std::fabs(c.max_z));
  return Box3D{c.min_x - pad[0] - rel, c.min_y - pad[1] - rel, c.min_z - pad[2] - rel,
               c.max_x + pad[0] + rel, c.max_y + pad[1] + rel, c.max_z + pad[2] + rel};
}

enum class Skip : std::uint8_t { No, ByBounds, ByCube };

// How many chunks of a tile are decoded ahead of the one handed over next:
// two per worker, but no more than about kChunksInFlight bytes of decoded
// records (on a machine with many cores every tile in flight could
// otherwise hold hundreds of MB), and at least two.
constexpr std::uint64_t kChunksInFlight = std::uint64_t{32} << 20;
std::size_t pipeline_tokens(const std::vector<laz::ChunkExtent>& chunks, std::uint16_t length) {
  std::uint64_t largest = 1;
  for (const laz::ChunkExtent& c : chunks) largest = std::max(largest, c.points * length);
  const auto by_workers = static_cast<std::uint64_t>(std::max(2, 2 * tbb::this_task_arena::max_concurrency()));
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(kChunksInFlight / largest, 2, by_workers));
}

struct ChunkOutcome {
  std::vector<std::uint8_t> kept;
  std::optional<CompressedChunk> copied;  // instead of `kept`: the whole chunk, as stored
  std::optional<StoredBounds> bounds;
  bool z_bounded = true;  // false: only X and Y were decoded
  std::optional<LasError> error;
};

// The number of records of return number 1-15 among `count` raw records
// (the low 3 bits of byte 14 in the legacy formats, 4 bits in the extended
// ones), as the writer counts them.
std::array<std::uint64_t, 15> returns_of(const std::uint8_t* records, std::size_t count, std::size_t length,
                                         bool extended) {
  const std::uint8_t mask = extended ? 0x0F : 0x07;
  std::uint64_t tally[16] = {};
  for (std::size_t i = 0; i < count; ++i) ++tally[records[i * length + 14] & mask];
  std::array<std::uint64_t, 15> by_return{};
  for (std::size_t r = 1; r < 16; ++r) by_return[r - 1] = tally[r];
  return by_return;
}

// A layered chunk stores its point count after its raw first record; a
// chunk is copied only when that count is the one the chunk table gives it
// (a reader of the copy may trust either).
bool layered_count_is(std::span<const std::uint8_t> bytes, std::size_t length, std::uint64_t points) {
  if (bytes.size() < length + 4) return false;
  const std::uint8_t* p = bytes.data() + length;
  const std::uint32_t stored = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                               std::uint32_t{p[3]} << 24;
  return stored == points;
}

// Every chunk starts with its first record raw: one small read per chunk
// skipped by a cube checks that this point lies in the cube and misses the
// geometry, which catches a node filed under the wrong key.
std::optional<std::string> check_first_points(const laz::ReadAt& read, const std::vector<laz::ChunkExtent>& chunks,
                                              const std::vector<Skip>& skip,
                                              const std::vector<std::optional<Box3D>>& cubes,
                                              const std::function<bool(const Box3D&)>& may_hold,
                                              const las::Header& header, std::uint16_t length) {
  std::vector<std::uint8_t> record(length);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (skip[i] != Skip::ByCube) continue;
    if (!read(chunks[i].offset, record)) return text::format("chunk {} cannot be read", i);
    const Box3D point = world_box(stored_bounds(record.data(), 1, length), header);
    if ((cubes[i] && !inside(point, *cubes[i])) || may_hold(point)) {
      return text::format("the first point of chunk {} lies outside its node's cube", i);
    }
  }
  return std::nullopt;
}

}  // namespace

CoreResult<std::uint64_t> OpenTile::read_selected(const Selection& selection, const KeptSink& sink,
                                                  const ChunkCopy* copy) {
  if (drained_) return std::uint64_t{0};
  auto read = laz_ ? read_laz_selected(selection, sink, copy) : read_las_selected(selection, sink);
  drained_ = true;
  return read;
}

CoreResult<std::uint64_t> OpenTile::read_las_selected(const Selection& selection, const KeptSink& sink) {
  const std::uint64_t count = header_.point_count;
  const std::uint64_t length = header_.point_record_length;
  const std::uint64_t offset = header_.offset_to_point_data;
  if (auto ok = check_las_count(); !ok) return std::move(ok).error();
  const std::uint64_t blocks = (count + kLasBlock - 1) / kLasBlock;
  ChunkBoundsCache& cache = ChunkBoundsCache::shared();
  const auto known = cache.lookup(file_->identity(), kLasBlock, static_cast<std::size_t>(blocks));
  std::vector<std::optional<StoredBounds>> learned(static_cast<std::size_t>(blocks));
  // A block is read into a buffer from the pool (in parts of at most
  // kLasPieceBytes when its records are long); the kept records are moved to
  // the front and the buffer is handed over as it is. Few large pieces: each
  // hand-over may have to wake the writer.
  const std::uint64_t part = std::clamp<std::uint64_t>(kLasPieceBytes / length, 1, kLasBlock);
  const auto part_bytes = static_cast<std::size_t>(std::min(count, part) * length);
  if (file_->remote()) {
    std::vector<io::ByteRange> ranges;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const auto i = static_cast<std::size_t>(b);
      if (!known.empty() && known[i] && !selection.may_hold(world_box(*known[i], header_))) continue;
      const std::uint64_t n = std::min(count - b * kLasBlock, kLasBlock);
      ranges.push_back({offset + b * kLasBlock * length, n * length});
    }
    file_->prefetch(ranges);
  }
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const auto i = static_cast<std::size_t>(b);
    if (!known.empty() && known[i] && !selection.may_hold(world_box(*known[i], header_))) continue;
    const std::uint64_t n = std::min(count - b * kLasBlock, kLasBlock);
    StoredBounds block = StoredBounds::none();
    for (std::uint64_t first = 0; first < n; first += part) {
      const std::uint64_t m = std::min(n - first, part);
      if (buffer.capacity() < part_bytes) buffer = BufferPool::shared().take(part_bytes);
      buffer.resize(static_cast<std::size_t>(m * length));
      if (auto ok = read_at(offset + (b * kLasBlock + first) * length, buffer); !ok) {
        return TileIndexError(std::move(ok).error());
      }
      StoredBounds bounds;
      const std::size_t kept = selection.compact(buffer.data(), static_cast<std::size_t>(m), bounds);
      block.add(bounds);
      if (kept == 0) continue;
      buffer.resize(kept * static_cast<std::size_t>(length));
      sink(buffer);
    }
    learned[i] = block;
  }
  cache.store(file_->identity(), kLasBlock, learned);
  return count;
}

CoreResult<std::uint64_t> OpenTile::read_laz_selected(const Selection& selection, const KeptSink& sink,
                                                      const ChunkCopy* copy) {
  const std::uint64_t count = header_.point_count;
  const std::uint16_t length = header_.point_record_length;
  const std::uint64_t offset = header_.offset_to_point_data;
  auto whole_tile = [&]() -> CoreResult<std::uint64_t> {
    // The tile's stream decoded front to back, handed over in pieces of
    // kLasBlock records (or one chunk).
    std::vector<std::uint8_t> kept;
    auto ok = decode_laz_pieces([&](const std::uint8_t* records, std::size_t n) {
      for (std::size_t first = 0; first < n; first += kLasBlock) {
        kept.clear();
        const std::size_t m = std::min<std::size_t>(kLasBlock, n - first);
        selection.keep(records + first * length, m, kept);
        if (!kept.empty()) sink(kept);
      }
    });
    if (!ok) return std::move(ok).error();
    return count;
  };
  if (auto ok = check_laz_count(); !ok) return std::move(ok).error();
  const laz::ReadAt read = file_reads();
  const auto located = laz::locate_chunks(read, file_->size(), offset, point_data_end_, *laz_, header_.point_format,
                                          length, count);
  if (!located) return whole_tile();
  const std::vector<laz::ChunkExtent>& chunks = *located;
  for (const laz::ChunkExtent& c : chunks) {
    // A chunk's buffer is believed as far as the header's count is.
    if (c.points > c.size * kMaxLazExpansion / length) return whole_tile();
  }
  auto probe = laz::ChunkDecoder::create(*laz_, header_.point_format, length);
  if (!probe) return whole_tile();
  const std::size_t n = chunks.size();
  // Whole chunks whose every record is kept go to `copy` as they are stored.
  const bool copying = copy != nullptr && copy->sink && copy->layout.takes_chunks_of(header_, *laz_);
  const bool layered = laz_->compressor == 3;
  const bool extended = header_.format().extended;

  std::vector<Skip> skip(n, Skip::No);
  // Tells the file which bytes come next: the chunks to decode (those
  // decoded before are kept, unless their bytes may be copied) and the first
  // record of each chunk skipped by its cube. A remote file fetches them
  // together.
  auto prefetch = [&] {
    if (!file_->remote()) return;
    std::vector<io::ByteRange> ranges;
    DecodedChunkCache& decoded = DecodedChunkCache::shared();
    for (std::size_t i = 0; i < n; ++i) {
      const laz::ChunkExtent& c = chunks[i];
      if (skip[i] == Skip::ByCube) {
        ranges.push_back({c.offset, length});
      } else if (skip[i] == Skip::No && c.points != 0) {
        if (!copying && decoded.enabled() && decoded.lookup(file_->identity(), c.offset)) continue;
        ranges.push_back({c.offset, c.size});
      }
    }
    file_->prefetch(ranges);
  };
  bool prefetched = false;
  ChunkBoundsCache& cache = ChunkBoundsCache::shared();
  const auto known = cache.lookup(file_->identity(), kLazChunking, n);
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (known[i] && !selection.may_hold(world_box(*known[i], header_))) skip[i] = Skip::ByBounds;
  }

  // COPC: a node's cube for every chunk the hierarchy names.
  std::vector<std::optional<Box3D>> cubes;
  auto distrust = [&](const std::string& why) {
    log::warn(kReaderLogTarget, text::format("{}: the COPC hierarchy cannot be trusted ({}); reading every chunk",
                                             text::quoted(file_->name()), why));
    cubes.clear();
    for (Skip& s : skip) {
      if (s == Skip::ByCube) s = Skip::No;
    }
  };
  if (const auto info = copc::find_info(header_)) {
    auto hierarchy = copc::load_hierarchy(read, file_->size(), *info);
    if (!hierarchy) {
      distrust(hierarchy.error());
    } else {
      cubes.resize(n);
      std::optional<std::string> broken;
      std::uint64_t claimed = 0;
      for (const copc::Node& node : hierarchy->nodes) {
        const auto it = std::lower_bound(chunks.begin(), chunks.end(), node.offset,
                                         [](const laz::ChunkExtent& c, std::uint64_t at) { return c.offset < at; });
        const auto i = static_cast<std::size_t>(it - chunks.begin());
        if (it == chunks.end() || it->offset != node.offset || it->size != node.byte_size ||
            it->points != node.point_count) {
          broken = text::format("the node at offset {} is not a chunk of the chunk table", node.offset);
          break;
        }
        if (cubes[i]) {
          broken = text::format("the chunk at offset {} is claimed by two nodes", node.offset);
          break;
        }
        cubes[i] = widened(node.cube, header_);
        claimed += node.point_count;
      }
      for (std::size_t i = 0; !broken && i < n; ++i) {
        if (!cubes[i] && chunks[i].points != 0) broken = text::format("chunk {} is no node of the hierarchy", i);
      }
      if (!broken && claimed != count) {
        broken = text::format("its nodes hold {} points, the header counts {}", claimed, count);
      }
      if (broken) {
        distrust(*broken);
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          if (skip[i] == Skip::No && cubes[i] && !selection.may_hold(*cubes[i])) skip[i] = Skip::ByCube;
        }
        prefetch();
        prefetched = true;
        if (auto why = check_first_points(read, chunks, skip, cubes, selection.may_hold, header_, length)) distrust(*why);
      }
    }
  }

  if (!prefetched) prefetch();

  // Decodes the chunks `todo` in parallel, each into its own outcome.
  std::vector<ChunkOutcome> outcomes(n);
  tbb::enumerable_thread_specific<std::optional<laz::ChunkDecoder>> decoders;
  struct Buffers {
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<std::uint8_t[]> raw;
    std::uint64_t raw_size = 0;
    std::vector<std::int32_t> x, y, z;
  };
  // The coordinates-first try pays when it rejects a chunk or spares a
  // quarter of its other layers. Where it does not (a box over the tile: every
  // point kept) it costs a second decode of the coordinates, so the tile
  // stops trying once a few tries paid less than one time in four.
  std::atomic<std::uint32_t> xyz_tries{0}, xyz_paid{0};
  auto worth_xyz_first = [&] {
    const std::uint32_t tries = xyz_tries.load(std::memory_order_relaxed);
    return tries < 4 || xyz_paid.load(std::memory_order_relaxed) * 4 >= tries;
  };
  tbb::enumerable_thread_specific<Buffers> buffers;
  // Chunks decoded whole are kept for later cuts; a chunk found there is not
  // decoded at all. While they are kept, a chunk with a kept point is
  // decoded whole, not only up to its last kept point.
  DecodedChunkCache& decoded_chunks = DecodedChunkCache::shared();
  const bool keep_decoded = decoded_chunks.enabled();
  // Decodes chunk i into `out`.
  auto decode_one = [&](std::size_t i, ChunkOutcome& out) {
    const laz::ChunkExtent& c = chunks[i];
    if (c.points == 0) return;
    if (keep_decoded) {
      const auto hit = decoded_chunks.lookup(file_->identity(), c.offset);
      if (hit && hit->records.size() == c.points * length) {
        const auto points = static_cast<std::size_t>(c.points);
        out.bounds = hit->bounds;
        out.z_bounded = true;
        out.kept = BufferPool::shared().take(points * length);
        out.kept.clear();
        selection.keep(hit->records.data(), points, out.kept);
        if (copying && c.whole && c.points <= UINT32_MAX && out.kept.size() == hit->records.size()) {
          std::vector<std::uint8_t> bytes = BufferPool::shared().take(static_cast<std::size_t>(c.size));
          bytes.resize(static_cast<std::size_t>(c.size));
          if (read_at(c.offset, bytes) && (!layered || layered_count_is(bytes, length, c.points))) {
            BufferPool::shared().give(std::move(out.kept));
            out.kept = {};
            out.copied = CompressedChunk{std::move(bytes), static_cast<std::uint32_t>(c.points), hit->bounds,
                                         returns_of(hit->records.data(), points, length, extended)};
          } else {
            BufferPool::shared().give(std::move(bytes));
          }
        }
        return;
      }
    }
    std::optional<laz::ChunkDecoder>& decoder = decoders.local();
    Buffers& buf = buffers.local();
    if (!decoder) {
      auto made = laz::ChunkDecoder::create(*laz_, header_.point_format, length);
      if (!made) {
        out.error = made.error();
        return;
      }
      decoder.emplace(std::move(made).value());
    }
    // A copied chunk takes its buffer along; the next one comes from the pool.
    if (buf.bytes.capacity() < c.size) buf.bytes = BufferPool::shared().take(static_cast<std::size_t>(c.size));
    buf.bytes.resize(static_cast<std::size_t>(c.size));
    if (auto ok = read_at(c.offset, buf.bytes); !ok) {
      out.error = std::move(ok).error();
      return;
    }
    const std::uint64_t raw_size = c.points * length;
    if (buf.raw_size < raw_size) {
      // Left uninitialised, as in the whole-tile read.
      buf.raw.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(raw_size)]);
      buf.raw_size = buf.raw ? raw_size : 0;
      if (!buf.raw) {
        out.error = LasError(LasError::Kind::Format,
                             text::format("the header announces {} points of {} bytes, more than memory can hold",
                                          count, length));
        return;
      }
    }
    // Layered chunks: the coordinate layers first. A chunk without a
    // kept point ends there; otherwise its other layers are decoded only
    // up to its last kept point (each layer is a stream of its own, and a
    // prefix of the points decodes as in the whole chunk).
    laz::ChunkExtent decode_extent = c;
    // A chunk that may be copied: one the table places whole, whose count
    // a chunk table can store.
    // A chunk whose first point (stored raw) is left out is not kept whole.
    const auto first_kept = [&] {
      if (buf.bytes.size() < 12) return false;
      std::int32_t v[3];
      std::memcpy(v, buf.bytes.data(), sizeof v);
      return selection.keeps_all(&v[0], &v[1], selection.needs_z ? &v[2] : nullptr, 1);
    };
    const bool may_copy = copying && c.whole && c.points <= UINT32_MAX && first_kept();
    // Bounds remembered from an earlier read, heights included, that the
    // geometry keeps whole: the chunk is kept whole without its heights or
    // a test per point.
    std::optional<StoredBounds> remembered;
    if (may_copy && i < known.size() && known[i] && !(known[i]->min[2] == INT32_MIN && known[i]->max[2] == INT32_MAX) &&
        selection.keeps_box(world_box(*known[i], header_))) {
      remembered = known[i];
    }
    if (decoder->decodes_xyz_alone() && (may_copy || worth_xyz_first())) {
      const auto points = static_cast<std::size_t>(c.points);
      // A chunk that may be copied needs its heights for the output's
      // bounds (unless remembered), and its return numbers, which share the
      // XY layer.
      const bool with_z = selection.needs_z || (may_copy && !remembered);
      buf.x.resize(points);
      buf.y.resize(points);
      buf.z.resize(with_z ? points : 0);
      std::int32_t* z = with_z ? buf.z.data() : nullptr;
      std::uint64_t returns[16] = {};
      if (auto ok = decoder->decode_xyz(buf.bytes, c, i, buf.x.data(), buf.y.data(), z, may_copy ? returns : nullptr);
          !ok) {
        out.error = std::move(ok).error();
        return;
      }
      StoredBounds b = StoredBounds::none();
      for (std::size_t p = 0; p < points; ++p) {
        b.min[0] = std::min(b.min[0], buf.x[p]);
        b.max[0] = std::max(b.max[0], buf.x[p]);
        b.min[1] = std::min(b.min[1], buf.y[p]);
        b.max[1] = std::max(b.max[1], buf.y[p]);
        if (z) {
          b.min[2] = std::min(b.min[2], z[p]);
          b.max[2] = std::max(b.max[2], z[p]);
        }
      }
      if (!z) {
        // Heights not decoded are bounded by nothing.
        b.min[2] = INT32_MIN;
        b.max[2] = INT32_MAX;
      }
      out.bounds = b;
      out.z_bounded = z != nullptr;
      const std::int32_t* tested_z = selection.needs_z ? z : nullptr;
      xyz_tries.fetch_add(1, std::memory_order_relaxed);
      // Kept whole: the remembered bounds are the decoded ones, or the
      // decoded bounds are kept whole, or else every point is.
      bool whole = false;
      if (may_copy && layered_count_is(buf.bytes, length, c.points)) {
        if (remembered) {
          whole = remembered->min[0] == b.min[0] && remembered->max[0] == b.max[0] &&
                  remembered->min[1] == b.min[1] && remembered->max[1] == b.max[1];
          if (whole) b = *remembered;
        } else {
          whole = selection.keeps_box(world_box(b, header_)) ||
                  selection.keeps_all(buf.x.data(), buf.y.data(), tested_z, points);
        }
      }
      if (whole) {
        out.bounds = b;
        out.z_bounded = true;
        xyz_paid.fetch_add(1, std::memory_order_relaxed);
        CompressedChunk chunk{std::move(buf.bytes), static_cast<std::uint32_t>(c.points), b, {}};
        for (std::size_t r = 1; r < 16; ++r) chunk.points_by_return[r - 1] = returns[r];
        out.copied = std::move(chunk);
        buf.bytes = {};
        return;
      }
      const std::size_t needed = selection.kept_prefix(buf.x.data(), buf.y.data(), tested_z, points);
      if (needed == 0 || (!keep_decoded && needed * 4 <= points * 3)) {
        xyz_paid.fetch_add(1, std::memory_order_relaxed);
      }
      if (needed == 0) return;
      if (!keep_decoded) decode_extent.points = needed;
    }
    if (auto ok = decoder->decode(buf.bytes, decode_extent, i, buf.raw.get()); !ok) {
      out.error = std::move(ok).error();
      return;
    }
    const auto decoded = static_cast<std::size_t>(decode_extent.points);
    if (decoded == c.points) {
      out.bounds = stored_bounds(buf.raw.get(), decoded, length);
      out.z_bounded = true;
      if (keep_decoded) {
        decoded_chunks.store(file_->identity(), c.offset, {buf.raw.get(), decoded * length}, *out.bounds);
      }
    }
    // A point-wise chunk is decoded whole for its bounds and returns; kept
    // whole (its bounds are, or else every point), it goes as stored. (A
    // layered one got here with a point left out, or was not tried.)
    const bool copyable = may_copy && decoded == c.points && (!layered || layered_count_is(buf.bytes, length, c.points));
    const bool bounds_kept = copyable && selection.keeps_box(world_box(*out.bounds, header_));
    if (!bounds_kept) {
      out.kept = BufferPool::shared().take(decoded * length);
      out.kept.clear();
      selection.keep(buf.raw.get(), decoded, out.kept);
    }
    if (bounds_kept || (copyable && out.kept.size() == decoded * length)) {
      BufferPool::shared().give(std::move(out.kept));
      out.kept = {};
      out.copied = CompressedChunk{std::move(buf.bytes), static_cast<std::uint32_t>(c.points), *out.bounds,
                                   returns_of(buf.raw.get(), decoded, length, extended)};
      buf.bytes = {};
    }
  };
  // The chunks to decode, in file order.
  std::vector<std::size_t> todo;
  auto plan = [&] {
    todo.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (skip[i] == Skip::No) todo.push_back(i);
    }
  };
  plan();
  // A decoded node whose points leave its cube: no cube can be believed.
  auto leaves_cube = [&](std::size_t i) {
    if (cubes.empty() || !outcomes[i].bounds || !cubes[i]) return false;
    Box3D points = world_box(*outcomes[i].bounds, header_);
    if (!outcomes[i].z_bounded) {
      points.min_z = cubes[i]->min_z;
      points.max_z = cubes[i]->max_z;
    }
    return !inside(points, *cubes[i]);
  };
  // The chunks are decoded a few at a time in parallel and handed over in
  // file order as they come, each released once handed over, so the tile's
  // kept records never wait here whole. A decoded node found outside its
  // cube while chunks were skipped by their cubes makes every cube suspect:
  // what was handed over is withdrawn and the chunks are read again, none
  // skipped by a cube.
  std::vector<std::optional<StoredBounds>> learned(n);
  bool handed = false;
  const std::size_t tokens = pipeline_tokens(chunks, length);
  for (;;) {
    std::optional<LasError> failed;
    bool again = false;
    std::atomic<bool> stopping{false};
    std::size_t next = 0;
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                            [&](tbb::flow_control& fc) -> std::size_t {
                                              if (next == todo.size() || stopping.load()) {
                                                fc.stop();
                                                return 0;
                                              }
                                              return next++;
                                            }) &
            tbb::make_filter<std::size_t, std::size_t>(tbb::filter_mode::parallel,
                                                       [&](std::size_t k) {
                                                         if (!stopping.load()) decode_one(todo[k], outcomes[todo[k]]);
                                                         return k;
                                                       }) &
            tbb::make_filter<std::size_t, void>(tbb::filter_mode::serial_in_order, [&](std::size_t k) {
              const std::size_t i = todo[k];
              ChunkOutcome& o = outcomes[i];
              if (failed || again || o.error) {
                if (!failed && !again) failed = std::move(o.error);
                stopping.store(true);
                o = {};
                return;
              }
              if (leaves_cube(i)) {
                const bool skipped = std::any_of(skip.begin(), skip.end(), [](Skip s) { return s == Skip::ByCube; });
                distrust(text::format("chunk {} holds points outside its node's cube", i));
                if (skipped) {
                  again = true;
                  stopping.store(true);
                  o = {};
                  return;
                }
              }
              learned[i] = o.bounds;
              if (o.copied) {
                copy->sink(*o.copied);
                handed = true;
                BufferPool::shared().give(std::move(o.copied->bytes));
                o.copied.reset();
              }
              if (!o.kept.empty()) {
                sink(o.kept);
                handed = true;
              }
              BufferPool::shared().give(std::move(o.kept));
              o.kept = {};
            }));
    if (failed) return TileIndexError(*failed);
    if (!again) break;
    if (handed) {
      std::vector<std::uint8_t> withdraw;
      sink(withdraw);
      handed = false;
    }
    for (ChunkOutcome& o : outcomes) o = {};
    plan();
    prefetch();
  }
  cache.store(file_->identity(), kLazChunking, learned);
  return count;
}

}  // namespace cloudcull_core
