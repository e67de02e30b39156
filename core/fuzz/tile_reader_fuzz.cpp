// libFuzzer target: arbitrary bytes as a whole tile, read through
// PointCloudReader: every point, then the kept records as the pipeline reads
// them (chunk by chunk, handed over piece by piece, LAZ chunks kept whole
// handed over compressed as into an output of the tile's own layout), whose
// count must match the points the whole read finds inside the box. The tile lives in an
// anonymous in-memory file, opened by its /proc path, so nothing touches the
// disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "geometry/bounding_box.hpp"
#include "pointcloud/read/chunk_bounds_cache.hpp"
#include "pointcloud/read/reader.hpp"

namespace {

int tile_fd() {
  static const int fd = [] {
    const int f = memfd_create("tile", MFD_CLOEXEC);
    if (f < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = tile_fd();
  if (ftruncate(fd, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto reader = cloudcull_core::PointCloudReader::open(path);
  if (!reader) return 0;
  auto points = reader->points();
  if (points && points->size() != reader->header().point_count) std::abort();

  // The same file again, through the selective read; the bounds remembered
  // for the memfd's earlier contents must not be used.
  cloudcull_core::ChunkBoundsCache::shared().clear();
  auto again = cloudcull_core::PointCloudReader::open(path);
  if (!again) return 0;
  const cloudcull_core::BoundingBox box(-1e6, 1e6, -1e6, 1e6);
  std::size_t kept_bytes = 0;
  const auto& h = again->header();
  std::optional<cloudcull_core::PointCloudReader::ChunkCopy> copy;
  const auto vlr = std::find_if(h.vlrs.begin(), h.vlrs.end(), cloudcull_core::las::is_laszip_vlr);
  if (vlr != h.vlrs.end()) {
    if (auto description = cloudcull_core::laz::LaszipVlr::parse(vlr->data)) {
      copy.emplace(cloudcull_core::PointCloudReader::ChunkCopy{
          {cloudcull_core::RecordLayout::of(h), description->compressor, description->items},
          [&](cloudcull_core::CompressedChunk& chunk) {
            if (chunk.points == 0 || chunk.bytes.size() < h.point_record_length) std::abort();
            kept_bytes += std::size_t{chunk.points} * h.point_record_length;
          }});
    }
  }
  auto read = again->read_kept(
      box,
      [&](std::vector<std::uint8_t>& piece) {
        if (piece.empty()) kept_bytes = 0;  // withdrawn
        kept_bytes += piece.size();
      },
      copy ? &*copy : nullptr);
  if (!read || !points) return 0;
  std::size_t inside = 0;
  for (const auto& p : *points) inside += box.contains_xyz(p.x, p.y, p.z) ? 1 : 0;
  if (kept_bytes != inside * again->header().point_record_length) std::abort();
  return 0;
}
