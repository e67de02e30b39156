// ExtractionPipeline: one extraction, from the tile index to the output file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/tile_index_error.hpp"
#include "geometry/traits.hpp"
#include "index/reader.hpp"
#include "log/log.hpp"
#include "pipeline/stats.hpp"
#include "pointcloud/reader.hpp"
#include "pointcloud/writer.hpp"
#include "text/text.hpp"

namespace cloudcull_core {

inline constexpr const char* kPipelineLogTarget = "cloudcull_core::pipeline::executor";

// What one tile contributes: the number of records read and the kept ones,
// in the tile's file order, as the reader handed them over. Kept records
// stay in their raw form (a fraction of a decoded PointRecord's size) until
// the writer takes them.
struct TileResult {
  std::uint64_t read = 0;
  std::uint64_t kept_count = 0;
  std::vector<std::vector<std::uint8_t>> pieces;  // kept_count raw records of the tile's layout
  RecordLayout layout;                            // the tile's
  las::RecordCodec codec;                         // decodes them
};

// Asked on the calling thread, between the pieces it writes and while it
// waits for tiles: true stops the extraction (the caller was interrupted).
using StopRequest = std::function<bool()>;

// Thrown from a tile's record sink when the extraction stops: leaves the
// tile unfinished, and nothing of it is used.
struct ExtractionStopped {};

// Reads tile `i`; `stopped()` is asked between the pieces of the tile.
using ReadTile = std::function<std::optional<TileResult>(std::size_t i, const std::function<bool()>& stopped)>;
using WriteTile = std::function<CoreResult<void>(TileResult& result)>;

// Reads `count` tiles on worker threads (one per processor), at most `ahead`
// of them from the first one not yet written on, and hands each result to
// `write` on the calling thread in tile order as soon as it and every tile
// before it are read. While the next result is not ready the calling thread
// waits, asking `stop` (when set) every few tens of milliseconds. Returns
// false when `stop` asked to stop; `write`'s first failure ends the run and
// is returned. The workers are stopped and waited for before it returns,
// also when an exception leaves it (one thrown while reading a tile is
// carried over when that tile's turn comes).
CoreResult<bool> read_tiles_in_order(std::size_t count, std::size_t ahead, const ReadTile& read,
                                     const WriteTile& write, const StopRequest& stop);

class ExtractionPipeline {
 public:
  ExtractionPipeline(std::string index_path, std::string output_path, bool verbose)
      : index_path_(std::move(index_path)), output_path_(std::move(output_path)), verbose_(verbose) {}

  const std::string& index_path() const noexcept { return index_path_; }
  const std::string& output_path() const noexcept { return output_path_; }
  bool verbose() const noexcept { return verbose_; }

  // Selects the tiles the geometry may meet, reads them on the worker pool,
  // keeps the points inside the geometry and writes them, tiles in index
  // order and points in file order, into one LAS/LAZ file whose header comes
  // from the first selected tile. A tile that cannot be read is logged and
  // skipped. An exception thrown inside a worker (an internal failure, not a
  // tile error) is carried to the calling thread and leaves execute.
  //
  // Tiles are read in parallel, at most a few ahead of the writer, and each
  // tile's kept records are written as soon as it and every tile before it
  // are read, then released. The output file is created when the first kept
  // record is ready to be written. `stop` (see StopRequest) interrupts the
  // extraction: the workers stop, the output file this call created is
  // removed, and the result is an error.
  template <ExtractGeometry G>
  CoreResult<ExtractionStats> execute(const G& geometry, const StopRequest& stop = {}) const;

 private:
  class Output;

  template <ExtractGeometry G>
  std::optional<TileResult> process_tile(const TileInfo& tile, const G& geometry,
                                         const std::function<bool()>& stopped) const;

  // The files this extraction reads, which the output must not be: the tile
  // index and every selected tile (read or not) that exists.
  std::vector<las::ProtectedFile> input_files(const std::vector<TileInfo>& tiles) const;

  // Writes the tiles read by `read`, in order, and completes the output;
  // counts what was read and kept into `stats`.
  CoreResult<void> write_output(const std::vector<TileInfo>& tiles, const ReadTile& read, const StopRequest& stop,
                                ExtractionStats& stats) const;

  std::string index_path_;
  std::string output_path_;
  bool verbose_;
};

Duration since(std::chrono::steady_clock::time_point start);

template <ExtractGeometry G>
std::optional<TileResult> ExtractionPipeline::process_tile(const TileInfo& tile, const G& geometry,
                                                           const std::function<bool()>& stopped) const {
  if (verbose_) log::info(kPipelineLogTarget, text::format("Processing tile: {}", text::quoted(tile.location)));
  auto reader = PointCloudReader::open(tile.location);
  if (!reader) {
    log::warn(kPipelineLogTarget,
              text::format("Failed to open {}: {}", text::quoted(tile.location), reader.error().display()));
    return std::nullopt;
  }
  // The reader decides what it can leave unread; only the coordinates of a
  // record are decoded before the geometry test. The kept records come in
  // pieces: one that fills most of its buffer is taken as it is, a sparse
  // one copied to its size, so what waits for the writer is what was kept.
  std::vector<std::vector<std::uint8_t>> pieces;
  std::uint64_t kept_bytes = 0;
  auto read = reader->read_kept(geometry, [&](std::vector<std::uint8_t>& piece) {
    if (stopped()) throw ExtractionStopped{};
    kept_bytes += piece.size();
    if (piece.size() >= piece.capacity() / 2) {
      pieces.push_back(std::move(piece));
    } else {
      pieces.emplace_back(piece.begin(), piece.end());
    }
  });
  if (!read) {
    log::warn(kPipelineLogTarget, text::format("Failed to read points from {}: {}", text::quoted(tile.location),
                                               read.error().display()));
    return std::nullopt;
  }
  las::RecordCodec codec = reader->codec();
  const std::uint64_t kept_count = kept_bytes / codec.record_length();
  TileResult result{read.value(), kept_count, std::move(pieces), RecordLayout::of(reader->header()),
                    std::move(codec)};
  if (verbose_) {
    log::info(kPipelineLogTarget, text::format("Tile {}: {} -> {} points", text::quoted(tile.location),
                                               result.read, result.kept_count));
  }
  return result;
}

template <ExtractGeometry G>
CoreResult<ExtractionStats> ExtractionPipeline::execute(const G& geometry, const StopRequest& stop) const {
  const auto start = std::chrono::steady_clock::now();
  if (verbose_) log::info(kPipelineLogTarget, text::format("Opening tile index: {}", text::quoted(index_path_)));
  auto index = TileIndexReader::open(index_path_);
  if (!index) return std::move(index).error();
  auto selected = index->read_tiles(std::nullopt, geometry);
  if (!selected) return std::move(selected).error();
  const std::vector<TileInfo>& tiles = selected.value();
  if (verbose_) log::info(kPipelineLogTarget, text::format("Found {} intersecting tiles", tiles.size()));

  ExtractionStats stats;
  stats.tiles_processed = tiles.size();
  const ReadTile read = [&](std::size_t i, const std::function<bool()>& stopped) {
    return process_tile(tiles[i], geometry, stopped);
  };
  if (auto written = write_output(tiles, read, stop, stats); !written) return std::move(written).error();
  stats.elapsed_time = since(start);
  return stats;
}

}  // namespace cloudcull_core
