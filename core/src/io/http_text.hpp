// What a server says about the bytes it sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cloudcull_core::io {

// A Content-Range value, "bytes first-last/size" (size may be "*").
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> size;
};

// Nothing unless the value is well formed, first <= last and, when the size
// is given, last < size.
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace cloudcull_core::io
