/*
 * Turns a Content-Range header value into its first byte, last byte and total size, refusing any
 * value that is not exactly "bytes first-last/size" with consistent numbers.
 */
#include "io/http_text.hpp"

#include <charconv>

namespace cloudcull_core::io {
namespace {

// The whole text must be decimal digits that fit in 64 bits: empty, signed, padded or overflowing
// text gives nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t n = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto first = number(v.substr(0, dash));
  const auto last = number(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, *last, std::nullopt};
  const std::string_view total = v.substr(slash + 1);
  // For example, "bytes 0-99/1000" gives {0, 99, 1000}, while a total of "*" leaves size unset.
  if (total != "*") {
    r.size = number(total);
    if (!r.size || r.last >= *r.size) return std::nullopt;
  }
  return r;
}

}  // namespace cloudcull_core::io
