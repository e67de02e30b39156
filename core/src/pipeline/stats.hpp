// The statistics of one extraction.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cloudcull_core {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 to 999,999,999
};

struct ExtractionStats {
  std::size_t tiles_processed = 0;  // selected tiles, failed ones included
  std::uint64_t points_read = 0;    // points of the tiles read completely
  std::uint64_t points_written = 0; // points that passed the geometry test
  Duration elapsed_time;
};

}  // namespace cloudcull_core
