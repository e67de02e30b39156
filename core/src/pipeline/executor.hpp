// ExtractionPipeline: one extraction, from the tile index to the output file.
#pragma once

#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "error/tile_index_error.hpp"
#include "geometry/traits.hpp"
#include "index/reader.hpp"
#include "log/log.hpp"
#include "pipeline/stats.hpp"
#include "pointcloud/reader.hpp"
#include "text/text.hpp"

namespace cloudcull_core {

inline constexpr const char* kPipelineLogTarget = "cloudcull_core::pipeline::executor";

// What one tile contributes: the number of records read and the kept ones,
// in the tile's file order. Kept records stay in their raw form (a fraction
// of a decoded PointRecord's size) until the writer takes them.
struct TileResult {
  std::uint64_t read = 0;
  std::uint64_t kept_count = 0;
  std::vector<std::uint8_t> kept;  // kept_count raw records of the tile's layout
  las::RecordCodec codec;          // decodes them
};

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
  template <ExtractGeometry G>
  CoreResult<ExtractionStats> execute(const G& geometry) const;

 private:
  template <ExtractGeometry G>
  std::optional<TileResult> process_tile(const TileInfo& tile, const G& geometry) const;

  // The files this extraction reads, which the output must not be: the tile
  // index and every selected tile (read or not) that exists.
  std::vector<las::ProtectedFile> input_files(const std::vector<TileInfo>& tiles) const;

  // Steps after the parallel stage: the output header from the first tile,
  // then the writer. `results` holds one entry per selected tile.
  CoreResult<void> write_output(const std::vector<TileInfo>& tiles,
                                std::vector<std::optional<TileResult>>& results) const;

  std::string index_path_;
  std::string output_path_;
  bool verbose_;
};

Duration since(std::chrono::steady_clock::time_point start);

template <ExtractGeometry G>
std::optional<TileResult> ExtractionPipeline::process_tile(const TileInfo& tile, const G& geometry) const {
  if (verbose_) log::info(kPipelineLogTarget, text::format("Processing tile: {}", text::quoted(tile.location)));
  auto reader = PointCloudReader::open(tile.location);
  if (!reader) {
    log::warn(kPipelineLogTarget,
              text::format("Failed to open {}: {}", text::quoted(tile.location), reader.error().display()));
    return std::nullopt;
  }
  // The reader decides what it can leave unread; only the coordinates of a
  // record are decoded before the geometry test.
  std::vector<std::uint8_t> kept;
  auto read = reader->read_kept(geometry, kept);
  if (!read) {
    log::warn(kPipelineLogTarget, text::format("Failed to read points from {}: {}", text::quoted(tile.location),
                                               read.error().display()));
    return std::nullopt;
  }
  try {
    kept.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    // Only a request to give memory back: the tile is whole as it is.
  }
  las::RecordCodec codec = reader->codec();
  const std::uint64_t kept_count = kept.size() / codec.record_length();
  TileResult result{read.value(), kept_count, std::move(kept), std::move(codec)};
  if (verbose_) {
    log::info(kPipelineLogTarget, text::format("Tile {}: {} -> {} points", text::quoted(tile.location),
                                               result.read, result.kept_count));
  }
  return result;
}

template <ExtractGeometry G>
CoreResult<ExtractionStats> ExtractionPipeline::execute(const G& geometry) const {
  const auto start = std::chrono::steady_clock::now();
  if (verbose_) log::info(kPipelineLogTarget, text::format("Opening tile index: {}", text::quoted(index_path_)));
  auto index = TileIndexReader::open(index_path_);
  if (!index) return std::move(index).error();
  auto selected = index->read_tiles(std::nullopt, geometry);
  if (!selected) return std::move(selected).error();
  const std::vector<TileInfo>& tiles = selected.value();
  if (verbose_) log::info(kPipelineLogTarget, text::format("Found {} intersecting tiles", tiles.size()));

  // One slot per tile: results land in list order whatever the completion
  // order, so the output does not depend on the number of workers.
  std::vector<std::optional<TileResult>> results(tiles.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tiles.size(), 1),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        results[i] = process_tile(tiles[i], geometry);
                      }
                    });

  ExtractionStats stats;
  stats.tiles_processed = tiles.size();
  for (const auto& r : results) {
    if (!r) continue;
    stats.points_read += r->read;
    stats.points_written += r->kept_count;
  }
  if (verbose_) {
    log::info(kPipelineLogTarget, text::format("Total: read {} points, writing {} points", stats.points_read,
                                               stats.points_written));
  }
  if (stats.points_written == 0) {
    log::warn(kPipelineLogTarget, "No points to write!");
  } else {
    auto written = write_output(tiles, results);
    if (!written) return std::move(written).error();
  }
  stats.elapsed_time = since(start);
  return stats;
}

}  // namespace cloudcull_core
