/*
 * Turns the byte ranges that readers ask for into fewer, larger fetches. Each request is first
 * checked against the file size. The requests are then sorted by offset, with longer ones first on
 * ties, and their union is measured. Finally each request is joined greedily onto the previous
 * fetch or starts a new one, and fetch_of maps each request, by its original index, to the fetch
 * that holds it.
 */
#include "io/range_planner.hpp"

#include <algorithm>
#include <numeric>

#include "text/text.hpp"

namespace cloudcull_core::io {

Result<RangePlan, std::string> plan_ranges(std::span<const ByteRange> requests, std::uint64_t file_size,
                                           const PlanLimits& limits) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const ByteRange& r = requests[i];
    // Compared as size > file_size - offset so that offset + size cannot wrap around.
    if (r.offset > file_size || r.size > file_size - r.offset) {
      return text::format("byte range [{}, +{}) lies outside the {}-byte file", r.offset, r.size, file_size);
    }
  }
  std::vector<std::size_t> order(requests.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return requests[a].offset != requests[b].offset ? requests[a].offset < requests[b].offset
                                                    : requests[a].size > requests[b].size;
  });

  RangePlan plan;
  plan.fetch_of.resize(requests.size());
  // The union of the requests first: what must be fetched in any case.
  std::uint64_t covered_to = 0;
  for (std::size_t i : order) {
    const ByteRange& r = requests[i];
    const std::uint64_t from = std::max(r.offset, covered_to);
    if (r.end() > from) plan.requested_bytes += r.end() - from;
    covered_to = std::max(covered_to, r.end());
  }
  // The total gap budget for the whole plan: with 1000 requested bytes, a ratio of 0.2 and max_gap
  // 65536, up to 65736 gap bytes may be fetched.
  const double allowance = limits.waste_ratio * static_cast<double>(plan.requested_bytes) +
                           static_cast<double>(limits.max_gap);
  std::uint64_t wasted = 0;
  for (std::size_t i : order) {
    const ByteRange& r = requests[i];
    if (!plan.fetches.empty()) {
      ByteRange& last = plan.fetches.back();
      // Overlapping or adjacent ranges join even past max_fetch, which keeps the fetches disjoint.
      const bool touches = r.offset <= last.end();
      const std::uint64_t gap = touches ? 0 : r.offset - last.end();
      const std::uint64_t grown = std::max(last.end(), r.end()) - last.offset;
      const bool join = touches || (gap <= limits.max_gap && static_cast<double>(wasted + gap) <= allowance &&
                                    grown <= limits.max_fetch);
      if (join) {
        wasted += gap;
        last.size = grown;
        plan.fetch_of[i] = plan.fetches.size() - 1;
        continue;
      }
    }
    plan.fetches.push_back(r);
    plan.fetch_of[i] = plan.fetches.size() - 1;
  }
  // Gaps are counted here, so fetched_bytes minus requested_bytes is the waste.
  for (const ByteRange& f : plan.fetches) plan.fetched_bytes += f.size;
  return plan;
}

}  // namespace cloudcull_core::io
