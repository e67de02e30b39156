// libFuzzer target: arbitrary bytes as the geometry value of a tile row.
// The decoder reads the envelope, or the WKB after a header without one, and
// must never read past the value, whatever its length, nor recurse or loop
// beyond what the bytes hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "index/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that ASan sees any read past the value's end.
  const std::vector<std::uint8_t> blob(data, data + size);
  auto rect = cloudcull_core::TileIndexReader::extract_bounds_from_blob(blob);
  if (rect) {
    const auto& r = rect.value();
    // Without NaNs each pair comes out ordered, whatever the stored order
    // (an empty geometry has NaN bounds throughout).
    if (r.min_x > r.max_x || r.min_y > r.max_y) std::abort();
  }
  return 0;
}
