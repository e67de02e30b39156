#include "pipeline/executor.hpp"

#include <algorithm>
#include <utility>

#include <tbb/global_control.h>

#include "io/url_text.hpp"
#include "pipeline/output.hpp"

namespace cloudcull_core {
namespace {

// What one tile may hold of kept records the writer has not taken yet.
constexpr std::size_t kHeldPerTile = std::size_t{16} << 20;

TileIndexError interrupted() { return TileIndexError::output_error("the extraction was interrupted"); }

}  // namespace

Duration since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const auto total = static_cast<std::uint64_t>(ns < 0 ? 0 : ns);
  return Duration{total / 1'000'000'000u, static_cast<std::uint32_t>(total % 1'000'000'000u)};
}

CoreResult<void> ExtractionPipeline::check_output() const { return check_output_path(output_path_); }

// Only local files can be the output: a URL is never looked up as a path.
std::vector<las::ProtectedFile> ExtractionPipeline::input_files(const std::vector<TileInfo>& tiles) const {
  std::vector<las::ProtectedFile> files;
  if (auto id = io::is_remote(index_path_) ? std::nullopt : las::file_id(index_path_)) {
    files.push_back({*id, text::format("the tile index {}", text::quoted(io::shown_location(index_path_)))});
  }
  for (const TileInfo& tile : tiles) {
    if (auto id = io::is_remote(tile.location) ? std::nullopt : las::file_id(tile.location)) {
      files.push_back({*id, text::format("the tile {}", text::quoted(io::shown_location(tile.location)))});
    }
  }
  return files;
}

void ExtractionPipeline::check_index_crs(TileIndexReader& index, const HeaderCrs& header_crs) const {
  if (!header_crs || !header_crs->crs || !header_crs->crs->epsg) return;
  const auto code = index.geometry_epsg();
  if (!code || *code == *header_crs->crs->epsg) return;
  log::warn(kPipelineLogTarget,
            text::format("The tile index {} has another coordinate system than the header tile {} (EPSG:{} against {})",
                         text::quoted(io::shown_location(index_path_)),
                         text::quoted(io::shown_location(header_crs->location)), *code, header_crs->crs->describe()));
}

std::optional<ChunkLayout> ExtractionPipeline::output_chunks(const CoreResult<PointCloudReader>& header_tile) const {
  if (!header_tile || !is_laz_path(output_path_)) return std::nullopt;
  auto header = derive_output_header(header_tile->header());
  if (!header) return std::nullopt;
  return output_chunk_layout(output_path_, *header);
}

namespace {

// Remote tiles are read by more threads than there are processors: they
// spend most of their time waiting for the network, and every tile read at
// once has its requests in flight at once.
constexpr std::size_t kRemoteReaders = 8;

std::size_t remote_readers(const std::vector<TileInfo>& tiles) {
  const auto remote = static_cast<std::size_t>(std::count_if(
      tiles.begin(), tiles.end(), [](const TileInfo& t) { return io::is_remote(t.location); }));
  return std::min(remote, kRemoteReaders);
}

}  // namespace

CoreResult<void> ExtractionPipeline::write_output(const std::vector<TileInfo>& tiles,
                                                  CoreResult<PointCloudReader> header_tile, const ReadTile& read,
                                                  const StopRequest& stop, ExtractionStats& stats) const {
  ExtractionOutput output(output_path_, std::move(header_tile), input_files(tiles), stats);
  // As many tiles in flight as reader threads, the one being written
  // included, each holding at most kHeldPerTile bytes the writer has not
  // taken: the readers share a big tile (its chunks decode in parallel), and
  // what waits for the writer stays within a few tens of MB whatever the
  // size of the result.
  const auto readers = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  CoreResult<bool> finished = false;
  try {
    finished = read_tiles_in_order(tiles.size(), std::max<std::size_t>(readers, 2), kHeldPerTile, read, output, stop,
                                   remote_readers(tiles));
  } catch (...) {
    // An internal failure leaves no output behind.
    output.discard();
    throw;
  }
  if (!finished) return std::move(finished).error();
  if (!finished.value()) {
    output.discard();
    return interrupted();
  }
  if (verbose_) {
    log::info(kPipelineLogTarget, text::format("Total: read {} points, writing {} points", stats.points_read,
                                               stats.points_written));
  }
  if (!output.holds_points()) {
    // A file made for records that were then taken back goes again.
    output.discard();
    log::warn(kPipelineLogTarget, "No points to write!");
    return {};
  }
  if (auto done = output.finish(); !done) return done;
  if (verbose_) log::info(kPipelineLogTarget, text::format("Wrote output to: {}", text::quoted(output_path_)));
  return {};
}

}  // namespace cloudcull_core
