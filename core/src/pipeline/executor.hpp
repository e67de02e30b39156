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
#include "io/byte_source.hpp"
#include "io/http_source.hpp"
#include "io/url_text.hpp"
#include "log/log.hpp"
#include "pipeline/stats.hpp"
#include "pipeline/tile_schedule.hpp"
#include "pointcloud/las/crs.hpp"
#include "pointcloud/read/reader.hpp"
#include "pointcloud/writer.hpp"
#include "text/text.hpp"

namespace cloudcull_core {

inline constexpr const char* kPipelineLogTarget = "cloudcull_core::pipeline::executor";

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
  // Tiles are read in parallel, at most a few ahead of the writer. The kept
  // records of the first unfinished tile are written as they come (a chunk
  // or block at a time) and released; a later tile holds a bounded amount
  // until its turn. A tile that fails after some of its records were
  // written has them taken back out of the file. The output is written
  // from the first kept record on, into a new file that replaces the output
  // path once complete (see ExtractionOutput): a failure, an interrupt or a
  // cut that keeps nothing leaves a file already there as it was. `stop`
  // (see StopRequest) interrupts the extraction: the workers stop, the new
  // file is removed, and the result is an error.
  template <ExtractGeometry G>
  CoreResult<ExtractionStats> execute(const G& geometry, const StopRequest& stop = {}) const;

 private:
  // What the tiles are compared with: the header tile's coordinate system,
  // when that tile could be opened.
  struct HeaderTileCrs {
    std::string location;
    std::optional<las::CoordinateSystem> crs;
  };
  using HeaderCrs = std::optional<HeaderTileCrs>;

  // `copy`: the output's LAZ chunk layout, when chunks kept whole may be
  // copied into it as they are stored.
  template <ExtractGeometry G>
  std::optional<std::uint64_t> process_tile(const TileInfo& tile, const G& geometry, const HeaderCrs& header_crs,
                                            const std::optional<ChunkLayout>& copy, TileFeed& feed) const;

  // Refuses an output path that is not a local one (check_output_path).
  CoreResult<void> check_output() const;

  // Warns when the index's geometry column names another EPSG code than the
  // header tile.
  void check_index_crs(TileIndexReader& index, const HeaderCrs& header_crs) const;

  // The layout of the LAZ chunks the output will have, known before it is
  // made (tiles are read before it exists): from the header of the first
  // tile, which the output's header comes from. Nothing when the output is
  // not LAZ or that header cannot be read.
  std::optional<ChunkLayout> output_chunks(const CoreResult<PointCloudReader>& header_tile) const;

  // The files this extraction reads, which the output must not be: the tile
  // index and every selected tile (read or not) that exists.
  std::vector<las::ProtectedFile> input_files(const std::vector<TileInfo>& tiles) const;

  // Writes the tiles read by `read`, in order, and completes the output;
  // counts what was read and kept into `stats`.
  CoreResult<void> write_output(const std::vector<TileInfo>& tiles, CoreResult<PointCloudReader> header_tile,
                                const ReadTile& read, const StopRequest& stop, ExtractionStats& stats) const;

  std::string index_path_;
  std::string output_path_;
  bool verbose_;
};

Duration since(std::chrono::steady_clock::time_point start);

template <ExtractGeometry G>
std::optional<std::uint64_t> ExtractionPipeline::process_tile(const TileInfo& tile, const G& geometry,
                                                              const HeaderCrs& header_crs,
                                                              const std::optional<ChunkLayout>& copy,
                                                              TileFeed& feed) const {
  // How messages name the tile: a URL's secrets are not shown.
  const std::string shown = text::quoted(io::shown_location(tile.location));
  if (verbose_) log::info(kPipelineLogTarget, text::format("Processing tile: {}", shown));
  auto reader = PointCloudReader::open(tile.location);
  // A read cut short because the call stops is no fault of the tile.
  if (!reader && io::interrupted()) return std::nullopt;
  if (!reader) {
    log::warn(kPipelineLogTarget, text::format("Failed to open {}: {}", shown, reader.error().display()));
    return std::nullopt;
  }
  if (header_crs) {
    const auto crs = las::coordinate_system(reader->header());
    if (!las::same_coordinate_system(crs, header_crs->crs)) {
      log::warn(kPipelineLogTarget,
                text::format("{} has another coordinate system than the header tile {} ({} against {})", shown,
                             text::quoted(io::shown_location(header_crs->location)), las::describe(crs),
                             las::describe(header_crs->crs)));
    }
  }
  // The reader decides what it can leave unread; only the coordinates of a
  // record are decoded before the geometry test. The kept records go to the
  // writer a chunk or block at a time.
  const RecordLayout layout = RecordLayout::of(reader->header());
  feed.begin(TileHead{layout, reader->codec()});
  std::uint64_t kept_bytes = 0;
  const std::uint64_t length = reader->header().point_record_length;
  // LAZ chunks whose every point is kept go to a LAZ output as they are
  // stored when their layout is the output's.
  std::optional<PointCloudReader::ChunkCopy> chunk_copy;
  if (copy) {
    chunk_copy.emplace(PointCloudReader::ChunkCopy{*copy, [&](CompressedChunk& chunk) {
                                                     kept_bytes += chunk.points * length;
                                                     feed.chunk(chunk);
                                                   }});
  }
  const PointCloudReader::KeptSink sink = [&](std::vector<std::uint8_t>& piece) {
    if (piece.empty()) {
      kept_bytes = 0;
      feed.restart();
      return;
    }
    kept_bytes += piece.size();
    feed.piece(piece);
  };
  auto read = reader->read_kept(geometry, sink, chunk_copy ? &*chunk_copy : nullptr);
  // A remote tile read with metadata remembered from an earlier call that
  // no longer matches the file is read again afresh, once.
  if (!read && io::forget_if_stale(tile.location)) {
    if (kept_bytes != 0) {
      kept_bytes = 0;
      feed.restart();
    }
    auto again = PointCloudReader::open(tile.location);
    if (!again) {
      log::warn(kPipelineLogTarget, text::format("Failed to open {}: {}", shown, again.error().display()));
      return std::nullopt;
    }
    if (RecordLayout::of(again->header()) != layout) {
      log::warn(kPipelineLogTarget,
                text::format("Failed to read points from {}: the file changed its point layout meanwhile", shown));
      return std::nullopt;
    }
    reader = std::move(again);
    read = reader->read_kept(geometry, sink, chunk_copy ? &*chunk_copy : nullptr);
  }
  if (!read && io::interrupted()) return std::nullopt;
  if (!read) {
    log::warn(kPipelineLogTarget,
              text::format("Failed to read points from {}: {}", shown, read.error().display()));
    return std::nullopt;
  }
  if (verbose_) {
    log::info(kPipelineLogTarget,
              text::format("Tile {}: {} -> {} points", shown, read.value(), kept_bytes / length));
  }
  return read.value();
}

// How many of the first remote tiles are opened together.
inline constexpr std::size_t kOpenedTogether = 16;

template <ExtractGeometry G>
CoreResult<ExtractionStats> ExtractionPipeline::execute(const G& geometry, const StopRequest& stop) const {
  const auto start = std::chrono::steady_clock::now();
  if (auto output = check_output(); !output) return std::move(output).error();
  // While this thread waits for the network (a remote index or header
  // tile), the stop request is asked as it is between tiles.
  bool halted = false;
  const io::Interrupt ask = [&] {
    if (!halted && stop && stop()) halted = true;
    return halted;
  };
  io::InterruptScope interruptible(&ask);
  if (verbose_) {
    log::info(kPipelineLogTarget,
              text::format("Opening tile index: {}", text::quoted(io::shown_location(index_path_))));
  }
  auto index = TileIndexReader::open(index_path_);
  if (halted) return TileIndexError::output_error("the extraction was interrupted");
  if (!index) return std::move(index).error();
  auto selected = index->read_tiles(std::nullopt, geometry);
  if (halted) return TileIndexError::output_error("the extraction was interrupted");
  if (!selected) return std::move(selected).error();
  const std::vector<TileInfo>& tiles = selected.value();
  if (verbose_) log::info(kPipelineLogTarget, text::format("Found {} intersecting tiles", tiles.size()));

  // Remote tiles read first are opened together, in one round trip.
  {
    std::vector<std::string> first;
    for (std::size_t i = 0; i < tiles.size() && first.size() < kOpenedTogether; ++i) {
      if (io::is_remote(tiles[i].location)) first.push_back(tiles[i].location);
    }
    if (first.size() > 1) io::open_remote_together(first);
  }
  // The header tile is opened once here: its coordinate system is what
  // the index and every tile are compared with, and its header becomes the
  // output's once a point is kept.
  auto header_tile = PointCloudReader::open(tiles.front().location);
  if (halted) return TileIndexError::output_error("the extraction was interrupted");
  HeaderCrs header_crs;
  if (header_tile) header_crs = HeaderTileCrs{tiles.front().location, las::coordinate_system(header_tile->header())};
  check_index_crs(*index, header_crs);

  ExtractionStats stats;
  stats.tiles_processed = tiles.size();
  const std::optional<ChunkLayout> copy = output_chunks(header_tile);
  const ReadTile read = [&](std::size_t i, TileFeed& feed) {
    return process_tile(tiles[i], geometry, header_crs, copy, feed);
  };
  if (auto written = write_output(tiles, std::move(header_tile), read, stop, stats); !written) {
    return std::move(written).error();
  }
  stats.elapsed_time = since(start);
  return stats;
}

}  // namespace cloudcull_core
