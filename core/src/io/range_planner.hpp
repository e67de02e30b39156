// The range planner: the byte ranges a reader needs from a remote file, as
// few requests as possible without fetching much that nobody asked for.
//
// Ranges that overlap or touch are always joined. Two neighbours further
// apart are joined when the gap between them is at most `max_gap` bytes and
// all the gaps fetched so far stay within `waste_ratio` of the bytes asked
// for plus one `max_gap` (so a cluster of small reads a few bytes apart is
// one request, and a cut of scattered chunks is not one request for the
// whole file). No fetch grows past `max_fetch` bytes by a join.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace cloudcull_core::io {

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t end() const noexcept { return offset + size; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct PlanLimits {
  std::uint64_t max_gap = std::uint64_t{64} << 10;
  double waste_ratio = 0.2;
  std::uint64_t max_fetch = std::uint64_t{16} << 20;
};

struct RangePlan {
  std::vector<ByteRange> fetches;        // in file order, disjoint
  std::vector<std::size_t> fetch_of;     // for each request, the fetch that holds it
  std::uint64_t requested_bytes = 0;     // the union of the requests
  std::uint64_t fetched_bytes = 0;
};

// Fails, naming it, on a request that does not lie inside a file of
// `file_size` bytes. Empty requests are held by the fetch nearest them.
Result<RangePlan, std::string> plan_ranges(std::span<const ByteRange> requests, std::uint64_t file_size,
                                           const PlanLimits& limits = {});

}  // namespace cloudcull_core::io
