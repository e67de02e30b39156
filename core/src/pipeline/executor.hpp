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

// Asked on the calling thread, between the pieces it writes and while it
// waits for tiles: true stops the extraction (the caller was interrupted).
using StopRequest = std::function<bool()>;

// Thrown into a tile's reading when the extraction stops: leaves the tile
// unfinished, and nothing of it is used.
struct ExtractionStopped {};

// The layout of one tile's records, as the writer needs it.
struct TileHead {
  RecordLayout layout;
  las::RecordCodec codec;  // decodes them
};

// Where the reader of one tile puts what it keeps: the layout once, then the
// kept records piece by piece, in the tile's file order.
class TileFeed {
 public:
  virtual ~TileFeed() = default;
  // Before the first piece.
  virtual void begin(const TileHead& head) = 0;
  // Takes a piece of whole records (and may move from it). Waits while the
  // tile holds more than its share that the writer has not taken yet;
  // throws ExtractionStopped once the extraction stops.
  virtual void piece(std::vector<std::uint8_t>& piece) = 0;
  // Withdraws every piece handed over so far: the tile starts again.
  virtual void restart() = 0;
};

// The writing side, on the calling thread: the pieces of each tile in order
// as they come, then the tile's end, with the number of records it read or
// nothing when it could not be read (what it handed over is then taken back).
class TileWriter {
 public:
  virtual ~TileWriter() = default;
  virtual CoreResult<void> piece(std::size_t tile, const TileHead& head, std::vector<std::uint8_t>& piece) = 0;
  virtual CoreResult<void> end(std::size_t tile, std::optional<std::uint64_t> read) = 0;
  // The tile starts again: what it handed over so far is taken back.
  virtual CoreResult<void> restart(std::size_t tile) = 0;
};

// Reads tile `i` into `feed`: the number of records read, or nothing when the
// tile cannot be read.
using ReadTile = std::function<std::optional<std::uint64_t>(std::size_t i, TileFeed& feed)>;

// Reads `count` tiles on worker threads (one per processor), at most `ahead`
// of them from the first one not yet finished, and hands what each keeps to
// `write` on the calling thread in tile order: the pieces of the first
// unfinished tile as they come, those of a later tile once every tile before
// it is finished. A tile holds at most about `held` bytes that the writer has
// not taken; its reader waits beyond that. While nothing is ready the
// calling thread waits, asking `stop` (when set) between pieces and every few
// tens of milliseconds. Returns false when `stop` asked to stop; `write`'s
// first failure ends the run and is returned. The workers are stopped and
// waited for before it returns, also when an exception leaves it (one thrown
// while reading a tile is carried over when that tile's turn comes).
CoreResult<bool> read_tiles_in_order(std::size_t count, std::size_t ahead, std::size_t held, const ReadTile& read,
                                     TileWriter& write, const StopRequest& stop);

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
  // written has them taken back out of the file. The output file is created
  // when the first kept record is ready to be written (over an existing
  // file, once the first tile with kept records is finished or has a few
  // tens of MB of them). `stop` (see StopRequest) interrupts the extraction:
  // the workers stop, the output file this call created is removed, and the
  // result is an error.
  template <ExtractGeometry G>
  CoreResult<ExtractionStats> execute(const G& geometry, const StopRequest& stop = {}) const;

 private:
  class Output;

  template <ExtractGeometry G>
  std::optional<std::uint64_t> process_tile(const TileInfo& tile, const G& geometry, TileFeed& feed) const;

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
std::optional<std::uint64_t> ExtractionPipeline::process_tile(const TileInfo& tile, const G& geometry,
                                                              TileFeed& feed) const {
  if (verbose_) log::info(kPipelineLogTarget, text::format("Processing tile: {}", text::quoted(tile.location)));
  auto reader = PointCloudReader::open(tile.location);
  if (!reader) {
    log::warn(kPipelineLogTarget,
              text::format("Failed to open {}: {}", text::quoted(tile.location), reader.error().display()));
    return std::nullopt;
  }
  // The reader decides what it can leave unread; only the coordinates of a
  // record are decoded before the geometry test. The kept records go to the
  // writer a chunk or block at a time.
  feed.begin(TileHead{RecordLayout::of(reader->header()), reader->codec()});
  std::uint64_t kept_bytes = 0;
  auto read = reader->read_kept(geometry, [&](std::vector<std::uint8_t>& piece) {
    if (piece.empty()) {
      kept_bytes = 0;
      feed.restart();
      return;
    }
    kept_bytes += piece.size();
    feed.piece(piece);
  });
  if (!read) {
    log::warn(kPipelineLogTarget, text::format("Failed to read points from {}: {}", text::quoted(tile.location),
                                               read.error().display()));
    return std::nullopt;
  }
  if (verbose_) {
    log::info(kPipelineLogTarget, text::format("Tile {}: {} -> {} points", text::quoted(tile.location), read.value(),
                                               kept_bytes / reader->header().point_record_length));
  }
  return read.value();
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
  const ReadTile read = [&](std::size_t i, TileFeed& feed) { return process_tile(tiles[i], geometry, feed); };
  if (auto written = write_output(tiles, read, stop, stats); !written) return std::move(written).error();
  stats.elapsed_time = since(start);
  return stats;
}

}  // namespace cloudcull_core
