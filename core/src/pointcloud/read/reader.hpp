// PointCloudReader: one LAS or LAZ tile, its header and all of its point
// records in real-world coordinates. Every failure is PointCloudIO.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "error/tile_index_error.hpp"
#include "geometry/region.hpp"
#include "geometry/traits.hpp"
#include "pointcloud/read/chunk_bounds_cache.hpp"
#include "pointcloud/read/selection.hpp"
#include "pointcloud/chunk_copy.hpp"
#include "io/byte_source.hpp"
#include "pointcloud/las/file.hpp"
#include "pointcloud/las/header.hpp"
#include "pointcloud/las/record_codec.hpp"
#include "pointcloud/laz/laz.hpp"
#include "pointcloud/point_record.hpp"

namespace cloudcull_core {

class PointCloudReader : private OpenTile {
 public:
  // Reads and checks the header, VLRs and EVLR headers (trailing bytes and
  // EVLR payloads stay in the file, see las::Header::source); whether the
  // points are LAZ compressed is decided by the header's format byte alone.
  // Here and in the reading calls below, running out of memory is an error
  // like any other.
  // `location` is a local path or a URL (io::open_source).
  static CoreResult<PointCloudReader> open(const std::string& location);

  PointCloudReader(PointCloudReader&&) noexcept = default;
  PointCloudReader& operator=(PointCloudReader&&) noexcept = default;
  PointCloudReader(const PointCloudReader&) = delete;
  PointCloudReader& operator=(const PointCloudReader&) = delete;

  const las::Header& header() const noexcept { return header_; }

  // Every point record of the tile, in file order; after the first call the
  // stream is drained and further calls return no records.
  CoreResult<std::vector<PointRecord>> points();

  // Reads every point record like points(), but keeps only the records
  // whose real-world x, y, z `keep` accepts: their raw bytes (record_length
  // each, in the tile's own layout, file order) are appended to `kept`. The
  // others are never decoded beyond their coordinates. Returns the number of
  // records read. On failure `kept` is left as it was.
  template <class Keep>
  CoreResult<std::uint64_t> read_filtered(const Keep& keep, std::vector<std::uint8_t>& kept);

  // The records read_filtered() keeps with geometry.contains_xyz, the same
  // bytes in the same order, found without decoding (or reading) the parts
  // of the tile that cannot hold one: LAZ chunks whose COPC node cube, or
  // whose bounds remembered from an earlier read of the same file, the
  // geometry cannot meet, and plain LAS blocks the same way. Returns the
  // number of records of the tile (skipped ones included).
  template <ExtractGeometry G>
  CoreResult<std::uint64_t> read_kept(const G& geometry, std::vector<std::uint8_t>& kept);

  // Where kept records go, a piece at a time (selection.hpp).
  using OpenTile::KeptSink;

  // The same records as read_kept() above, handed to `sink` a chunk (or a
  // block of plain records) at a time instead of gathered, so that no
  // more than a few chunks' worth is held here. After a failure the pieces
  // handed over so far are all the caller has of the tile. Running out of
  // memory in `sink` is a failure of the tile; anything else it throws
  // leaves the call.
  template <ExtractGeometry G>
  CoreResult<std::uint64_t> read_kept(const G& geometry, const KeptSink& sink);

  // Where LAZ chunks whose every record is kept may go as they are stored
  // (selection.hpp).
  using OpenTile::ChunkCopy;
  // The same as read_kept() above, with whole chunks handed to `copy` when
  // it takes them (null: never).
  template <ExtractGeometry G>
  CoreResult<std::uint64_t> read_kept(const G& geometry, const KeptSink& sink, const ChunkCopy* copy);

  // Decodes raw records of this tile, as read_filtered() keeps them.
  las::RecordCodec codec() const { return las::RecordCodec(header_); }

 private:
  static CoreResult<PointCloudReader> open_file(const std::string& path);
  static TileIndexError memory_error();
  // All the tile's raw records, decompressed.
  CoreResult<std::unique_ptr<std::uint8_t[]>> decode_laz();
  CoreResult<void> read_plain(const std::function<void(const std::uint8_t* records, std::size_t count)>& sink);

  // Hands the raw records to `sink` in file order, in pieces of many records.
  // Running out of memory while reading is an error; whatever `sink` throws
  // leaves the call.
  CoreResult<void> read_raw(const std::function<void(const std::uint8_t* records, std::size_t count)>& sink);

  PointCloudReader(std::shared_ptr<const io::ByteSource> file, las::Header header, std::uint64_t point_data_end,
                   std::optional<laz::LaszipVlr> laz)
      : OpenTile(std::move(file), std::move(header), point_data_end, std::move(laz)) {}
};

template <class Keep>
CoreResult<std::uint64_t> PointCloudReader::read_filtered(const Keep& keep, std::vector<std::uint8_t>& kept) {
  const las::RecordCodec codec(header_);
  const std::size_t length = codec.record_length();
  const std::size_t before = kept.size();
  std::uint64_t read = 0;
  // The geometry's own failures are not the tile's: only the reader's
  // allocations become a tile error here.
  bool out_of_memory = false;
  auto ok = read_raw([&](const std::uint8_t* records, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* record = records + i * length;
      double x, y, z;
      codec.decode_xyz(record, x, y, z);
      if (keep(x, y, z) && !out_of_memory) {
        try {
          kept.insert(kept.end(), record, record + length);
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
        }
      }
    }
    read += count;
  });
  if (ok && out_of_memory) ok = memory_error();
  if (!ok) {
    kept.resize(before);
    return std::move(ok).error();
  }
  return read;
}

template <ExtractGeometry G>
CoreResult<std::uint64_t> PointCloudReader::read_kept(const G& geometry, std::vector<std::uint8_t>& kept) {
  const std::size_t before = kept.size();
  auto read = read_kept(geometry, [&kept, before](std::vector<std::uint8_t>& piece) {
    if (piece.empty()) kept.resize(before);
    kept.insert(kept.end(), piece.begin(), piece.end());
  });
  if (!read) kept.resize(before);
  return read;
}

template <ExtractGeometry G>
CoreResult<std::uint64_t> PointCloudReader::read_kept(const G& geometry, const KeptSink& sink) {
  return read_kept(geometry, sink, nullptr);
}

template <ExtractGeometry G>
CoreResult<std::uint64_t> PointCloudReader::read_kept(const G& geometry, const KeptSink& sink, const ChunkCopy* copy) {
  const ZRange z = z_range(geometry);
  const las::RecordCodec codec(header_);
  const std::size_t length = codec.record_length();
  // Running out of memory is a tile error when the reader's own allocations
  // fail; whatever the geometry throws (even bad_alloc) leaves the call.
  std::atomic<bool> geometry_threw{false};
  auto test = [&geometry, &geometry_threw](double x, double y, double z) {
    try {
      return geometry.contains_xyz(x, y, z);
    } catch (...) {
      geometry_threw.store(true, std::memory_order_relaxed);
      throw;
    }
  };
  Selection selection;
  selection.may_hold = [&geometry, &geometry_threw, z](const Box3D& box) {
    try {
      return may_hold(geometry, z, box);
    } catch (...) {
      geometry_threw.store(true, std::memory_order_relaxed);
      throw;
    }
  };
  selection.keep = [&test, &codec, length](const std::uint8_t* records, std::size_t count,
                                           std::vector<std::uint8_t>& out) {
    // Runs of kept records are copied whole.
    std::size_t run = 0;
    bool in_run = false;
    for (std::size_t i = 0; i < count; ++i) {
      double x, y, z;
      codec.decode_xyz(records + i * length, x, y, z);
      const bool kept = test(x, y, z);
      if (kept != in_run) {
        if (kept) {
          run = i;
        } else {
          out.insert(out.end(), records + run * length, records + i * length);
        }
        in_run = kept;
      }
    }
    if (in_run) out.insert(out.end(), records + run * length, records + count * length);
  };
  selection.compact = [&test, &codec, length](std::uint8_t* records, std::size_t count, StoredBounds& all) {
    StoredBounds bounds = StoredBounds::none();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* record = records + i * length;
      std::int32_t v[3];
      std::memcpy(v, record, sizeof v);
      bounds.add(v);
      double x, y, z;
      codec.decode_xyz(record, x, y, z);
      if (test(x, y, z)) {
        if (kept != i) std::memmove(records + kept * length, record, length);
        ++kept;
      }
    }
    all = bounds;
    return kept;
  };
  selection.kept_prefix = [&test, &h = header_](const std::int32_t* xs, const std::int32_t* ys,
                                                  const std::int32_t* zs, std::size_t count) {
    for (std::size_t i = count; i-- > 0;) {
      // As RecordCodec::decode_xyz computes them.
      const double x = xs[i] * h.scale[0] + h.offset[0];
      const double y = ys[i] * h.scale[1] + h.offset[1];
      const double z = zs ? zs[i] * h.scale[2] + h.offset[2] : 0.0;
      if (test(x, y, z)) return i + 1;
    }
    return std::size_t{0};
  };
  selection.keeps_all = [&test, &h = header_](const std::int32_t* xs, const std::int32_t* ys, const std::int32_t* zs,
                                              std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const double x = xs[i] * h.scale[0] + h.offset[0];
      const double y = ys[i] * h.scale[1] + h.offset[1];
      const double z = zs ? zs[i] * h.scale[2] + h.offset[2] : 0.0;
      if (!test(x, y, z)) return false;
    }
    return true;
  };
  selection.keeps_box = [&geometry](const Box3D& box) { return keeps_whole(geometry, box); };
  // Heights play no part in a cylinder or in a box without height limits.
  if constexpr (std::is_same_v<G, VerticalCylinder>) {
    selection.needs_z = false;
  } else if constexpr (std::is_same_v<G, BoundingBox>) {
    selection.needs_z = geometry.min_z().has_value() || geometry.max_z().has_value();
  }
  try {
    return read_selected(selection, sink, copy);
  } catch (const std::bad_alloc&) {
    if (geometry_threw.load(std::memory_order_relaxed)) throw;
    drained_ = true;
    return memory_error();
  }
}

}  // namespace cloudcull_core
