// The output side of one extraction: the output file, made with the first
// kept record and fed tile by tile in order, each tile's pieces as they
// come. A tile that fails after some of its records were written has them
// taken out of the file again.
//
// The file is written under a new name beside the output path (a hidden
// name in the same folder, with the permission bits of the file it
// replaces) and renamed over the output path only once it is complete. So
// an existing output is replaced by a finished result or not at all: a
// failure, an interrupt or a cut that keeps nothing removes the new file
// and leaves the old one as it was, and no reader ever sees a half-written
// file at the output path. Where no file can be made in that folder, the
// output path itself is written (and removed again on a failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/tile_index_error.hpp"
#include "pipeline/stats.hpp"
#include "pipeline/tile_schedule.hpp"
#include "pointcloud/las/file.hpp"
#include "pointcloud/point_record.hpp"
#include "pointcloud/read/reader.hpp"
#include "pointcloud/writer.hpp"

namespace cloudcull_core {

// What is known of the output path before anything is read: it must be a
// local path; a URL (io::is_remote) is refused as an output error naming it
// with its secrets hidden. Uploading a result is the caller's business.
CoreResult<void> check_output_path(const std::string& path);

class ExtractionOutput final : public TileWriter {
 public:
  // `header_tile`: the first selected tile opened for its header (or why
  // it could not be, which fails the output once a point is kept);
  // `inputs`: the files the output must not be. Counts what is read and kept
  // into `stats`.
  ExtractionOutput(std::string path, CoreResult<PointCloudReader> header_tile, std::vector<las::ProtectedFile> inputs,
                   ExtractionStats& stats);
  ExtractionOutput(const ExtractionOutput&) = delete;
  ExtractionOutput& operator=(const ExtractionOutput&) = delete;
  // Removes what an unfinished output wrote (see discard()).
  ~ExtractionOutput() override;

  CoreResult<void> piece(std::size_t tile, const TileHead& head, std::vector<std::uint8_t>& piece) override;
  // A compressed chunk, stored as it is: the reader hands over only chunks
  // of the layout the output's first tile gives (output_chunk_layout()).
  CoreResult<void> chunk(std::size_t tile, const TileHead& head, CompressedChunk& chunk) override;
  CoreResult<void> end(std::size_t tile, std::optional<std::uint64_t> read) override;
  CoreResult<void> restart(std::size_t tile) override;

  // Records were written and count (a tile taken back leaves none).
  bool holds_points() const { return writer_.has_value() && stats_.points_written > 0; }

  // Completes the file and puts it at the output path.
  CoreResult<void> finish();

  // Removes the file this output wrote: the new file, or, where the output
  // path itself was written, that file. Nothing else is touched.
  void discard();

 private:
  class Replacement;

  CoreResult<void> create(std::size_t tile);
  // The writer, made with the first kept record; the tile being written is
  // `tile` from here on.
  CoreResult<void> enter(std::size_t tile);
  CoreResult<void> write(const TileHead& head, std::vector<std::uint8_t>& piece);

  std::string path_;
  CoreResult<PointCloudReader> header_tile_;
  std::vector<las::ProtectedFile> inputs_;
  ExtractionStats& stats_;
  std::unique_ptr<Replacement> replacement_;  // the new file, when one is written
  std::optional<PointCloudWriter> writer_;
  bool finished_ = false;
  std::size_t current_ = 0;  // the tile written since the last checkpoint
  std::uint64_t kept_ = 0;   // records of the tile being written
  std::vector<PointRecord> batch_;
};

}  // namespace cloudcull_core
