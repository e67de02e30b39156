// libFuzzer target: arbitrary bytes as a whole tile, read through
// PointCloudReader as the pipeline reads it (open, then every point). The
// tile lives in an anonymous in-memory file, opened by its /proc path, so
// nothing touches the disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pointcloud/reader.hpp"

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
  return 0;
}
