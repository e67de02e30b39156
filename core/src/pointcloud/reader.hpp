// PointCloudReader: one LAS or LAZ tile, its header and all of its point
// records in real-world coordinates. Every failure is PointCloudIO.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "error/tile_index_error.hpp"
#include "pointcloud/las/file.hpp"
#include "pointcloud/las/header.hpp"
#include "pointcloud/las/record_codec.hpp"
#include "pointcloud/laz/laz.hpp"
#include "pointcloud/point_record.hpp"

namespace cloudcull_core {

class PointCloudReader {
 public:
  // Reads and checks the header, VLRs and EVLR headers (trailing bytes and
  // EVLR payloads stay in the file, see las::Header::source); whether the
  // points are LAZ compressed is decided by the header's format byte alone.
  // Here and in the reading calls below, running out of memory is an error
  // like any other.
  static CoreResult<PointCloudReader> open(const std::string& path);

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

  // Reads every point record like read_filtered(), but hands the kept raw
  // records over piece by piece, in file order, instead of gathering them:
  // `sink(piece)` receives a vector of whole records, which it may take
  // (move from) or leave. No piece is empty. Returns the number of records
  // read; after a failure the pieces handed over so far are all the caller
  // has of the tile. Running out of memory in `sink` is a failure of the
  // tile; anything else it throws leaves the call.
  template <class Keep, class Sink>
  CoreResult<std::uint64_t> read_kept(const Keep& keep, Sink&& sink);

  // Decodes raw records of this tile, as read_filtered() keeps them.
  las::RecordCodec codec() const { return las::RecordCodec(header_); }

 private:
  static CoreResult<PointCloudReader> open_file(const std::string& path);
  static TileIndexError memory_error();
  // Kept records are handed over in pieces of at most this many bytes.
  static constexpr std::size_t kKeptPiece = std::size_t{4} << 20;
  // All the tile's raw records, decompressed.
  CoreResult<std::unique_ptr<std::uint8_t[]>> decode_laz();
  CoreResult<void> read_plain(const std::function<void(const std::uint8_t* records, std::size_t count)>& sink);

  // Hands the raw records to `sink` in file order, in pieces of many records.
  // Running out of memory while reading is an error; whatever `sink` throws
  // leaves the call.
  CoreResult<void> read_raw(const std::function<void(const std::uint8_t* records, std::size_t count)>& sink);

  PointCloudReader(std::shared_ptr<const las::InputFile> file, las::Header header, std::uint64_t point_data_end,
                   std::optional<laz::LaszipVlr> laz)
      : file_(std::move(file)), header_(std::move(header)), point_data_end_(point_data_end), laz_(std::move(laz)) {}

  std::shared_ptr<const las::InputFile> file_;
  las::Header header_;
  std::uint64_t point_data_end_;  // where the point data ends at the latest
  std::optional<laz::LaszipVlr> laz_;
  bool drained_ = false;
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

template <class Keep, class Sink>
CoreResult<std::uint64_t> PointCloudReader::read_kept(const Keep& keep, Sink&& sink) {
  const las::RecordCodec codec(header_);
  const std::size_t length = codec.record_length();
  // A decoded run larger than this is filtered and handed over in parts.
  const std::size_t per_piece = std::max<std::size_t>(1, kKeptPiece / length);
  std::uint64_t read = 0;
  bool out_of_memory = false;
  std::vector<std::uint8_t> piece;
  auto ok = read_raw([&](const std::uint8_t* records, std::size_t count) {
    for (std::size_t first = 0; first < count && !out_of_memory; first += per_piece) {
      const std::size_t n = std::min(per_piece, count - first);
      const std::uint8_t* run = records + first * length;
      try {
        piece.reserve(n * length);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
        break;
      }
      // Within the reserved room: no allocation, so whatever `keep` throws
      // is its own.
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* record = run + i * length;
        double x, y, z;
        codec.decode_xyz(record, x, y, z);
        if (keep(x, y, z)) piece.insert(piece.end(), record, record + length);
      }
      if (!piece.empty()) {
        try {
          sink(piece);
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
        }
        piece.clear();
      }
    }
    read += count;
  });
  if (ok && out_of_memory) ok = memory_error();
  if (!ok) return std::move(ok).error();
  return read;
}

}  // namespace cloudcull_core
