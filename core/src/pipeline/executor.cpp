#include "pipeline/executor.hpp"

#include <algorithm>

#include "pointcloud/writer.hpp"

namespace cloudcull_core {

Duration since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const auto total = static_cast<std::uint64_t>(ns < 0 ? 0 : ns);
  return Duration{total / 1'000'000'000u, static_cast<std::uint32_t>(total % 1'000'000'000u)};
}

std::vector<las::ProtectedFile> ExtractionPipeline::input_files(const std::vector<TileInfo>& tiles) const {
  std::vector<las::ProtectedFile> files;
  if (auto id = las::file_id(index_path_)) {
    files.push_back({*id, text::format("the tile index {}", text::quoted(index_path_))});
  }
  for (const TileInfo& tile : tiles) {
    if (auto id = las::file_id(tile.location)) {
      files.push_back({*id, text::format("the tile {}", text::quoted(tile.location))});
    }
  }
  return files;
}

CoreResult<void> ExtractionPipeline::write_output(const std::vector<TileInfo>& tiles,
                                                  std::vector<std::optional<TileResult>>& results) const {
  // The header comes from the first tile of the list, whether or not its own
  // points could be read; it is opened again for its header only.
  auto header_tile = PointCloudReader::open(tiles.front().location);
  if (!header_tile) return std::move(header_tile).error();
  auto header = derive_output_header(header_tile->header());
  if (!header) return std::move(header).error();

  auto writer = PointCloudWriter::create(output_path_, std::move(header.value()), input_files(tiles));
  if (!writer) return std::move(writer).error();
  // Tile by tile in list order, decoded in small batches: the same records
  // in the same order as one concatenated array, without ever holding them
  // all decoded. A tile's records are released once written. On a failure
  // the writer is released unclosed, which completes the file as far as it
  // got.
  constexpr std::size_t kBatch = 4096;
  std::vector<PointRecord> batch;
  batch.reserve(kBatch);
  for (auto& result : results) {
    if (!result) continue;
    const std::size_t length = result->codec.record_length();
    for (std::uint64_t done = 0; done < result->kept_count;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, result->kept_count - done));
      batch.clear();
      result->codec.decode_all(result->kept.data() + done * length, n, batch);
      auto written = writer->write_points(batch);
      if (!written) return std::move(written).error();
      done += n;
    }
    result.reset();
  }
  auto closed = writer->close();
  if (!closed) return std::move(closed).error();
  if (verbose_) log::info(kPipelineLogTarget, text::format("Wrote output to: {}", text::quoted(output_path_)));
  return {};
}

}  // namespace cloudcull_core
