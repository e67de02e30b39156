// PointCloudReader: one LAS or LAZ tile, its header and all of its point
// records in real-world coordinates. Every failure is PointCloudIO.
#pragma once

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

}  // namespace cloudcull_core
