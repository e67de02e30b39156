// OpenTile: what PointCloudReader and its selective read (reader_select.cpp)
// share. One open tile (its file, checked header, where its point data ends,
// its LASzip description) with the checked reads of it, and the read that
// decodes only the parts of the tile a geometry's tests may keep. The checked
// reads are defined in reader.cpp, the selective read in reader_select.cpp.
// PointCloudReader builds on this; nothing here knows PointCloudReader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error/tile_index_error.hpp"
#include "geometry/region.hpp"
#include "io/byte_source.hpp"
#include "pointcloud/chunk_copy.hpp"
#include "pointcloud/las/file.hpp"
#include "pointcloud/las/header.hpp"
#include "pointcloud/laz/laz.hpp"
#include "pointcloud/read/chunk_bounds_cache.hpp"

namespace cloudcull_core {

class OpenTile {
 public:
  // Receives kept records piece by piece, in file order: `piece` holds whole
  // records of the tile's layout; the sink may take its contents (move from
  // it). An empty piece withdraws every piece handed over before it: the
  // tile's kept records start again from its first (a COPC tile whose
  // octree is found untrustworthy midway is read again whole).
  using KeptSink = std::function<void(std::vector<std::uint8_t>& piece)>;

  // Where LAZ chunks whose every record is kept may go as they are stored,
  // instead of as records: chunks of a tile whose layout `layout` takes
  // (ChunkLayout::takes_chunks_of) and whose chunk table places them, whole.
  // `sink` receives them between the pieces, in file order; an empty piece
  // withdraws the chunks handed over too. Such a chunk is decoded only as far
  // as its bounds and counts by return need: the coordinate layers of a
  // layered chunk (formats 6-10), a point-wise chunk whole.
  struct ChunkCopy {
    ChunkLayout layout;
    std::function<void(CompressedChunk& chunk)> sink;
  };

 protected:
  OpenTile(std::shared_ptr<const io::ByteSource> file, las::Header header, std::uint64_t point_data_end,
           std::optional<laz::LaszipVlr> laz)
      : file_(std::move(file)),
        header_(std::move(header)),
        point_data_end_(point_data_end),
        laz_(std::move(laz)) {}

  // Refuses a plain LAS header count its point data cannot hold.
  CoreResult<void> check_las_count() const;
  // Refuses a LAZ header count its compressed bytes cannot hold.
  CoreResult<void> check_laz_count() const;
  // Tells a remote file that the whole point data is read next.
  void prefetch_point_data() const;
  // Reads of this tile's file at a position.
  las::ReadAt file_reads() const;
  // Reads [offset, offset + out.size()) of the tile's file.
  Result<void, las::LasError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The tile's raw records handed to `sink` in file order, kLazPiece records
  // (or a chunk) at a time. After a failure what was handed over is not to be
  // used.
  CoreResult<void> decode_laz_pieces(const std::function<void(const std::uint8_t* records, std::size_t count)>& sink);
  static constexpr std::uint64_t kLazPiece = 65536;

  // A LAZ header's point count (and a chunk's) is only believed up to this
  // many raw bytes per byte of compressed data; it bounds the buffers sized
  // from that count.
  static constexpr std::uint64_t kMaxLazExpansion = 4096;

  // A geometry's tests, bound for the non-template part of read_kept().
  struct Selection {
    // Whether a box of real-world coordinates may hold a kept record.
    std::function<bool(const Box3D&)> may_hold;
    // Appends the kept ones of `count` raw records to `kept`.
    std::function<void(const std::uint8_t* records, std::size_t count, std::vector<std::uint8_t>& kept)> keep;
    // Moves the kept ones of `count` raw records to the front, in order, and
    // returns how many they are; `all` gets the bounds of every record's
    // stored X, Y, Z.
    std::function<std::size_t(std::uint8_t* records, std::size_t count, StoredBounds& all)> compact;
    // Of `count` points given by their stored integers, how many lead up to
    // the last kept one (0: none is kept); `z` is null when `needs_z` is
    // false (z is then not read).
    std::function<std::size_t(const std::int32_t* x, const std::int32_t* y, const std::int32_t* z,
                              std::size_t count)>
        kept_prefix;
    bool needs_z = true;
    // Whether all of `count` points given by their stored integers are kept
    // (`z` null as in kept_prefix).
    std::function<bool(const std::int32_t* x, const std::int32_t* y, const std::int32_t* z, std::size_t count)>
        keeps_all;
    // Whether every point a box of real-world coordinates can hold is kept;
    // false when that is not certain (see keeps_whole in region.hpp).
    std::function<bool(const Box3D&)> keeps_box;
  };
  CoreResult<std::uint64_t> read_selected(const Selection& selection, const KeptSink& sink, const ChunkCopy* copy);
  CoreResult<std::uint64_t> read_laz_selected(const Selection& selection, const KeptSink& sink, const ChunkCopy* copy);
  CoreResult<std::uint64_t> read_las_selected(const Selection& selection, const KeptSink& sink);

  std::shared_ptr<const io::ByteSource> file_;
  las::Header header_;
  std::uint64_t point_data_end_;  // where the point data ends at the latest
  std::optional<laz::LaszipVlr> laz_;
  bool drained_ = false;
};

}  // namespace cloudcull_core
