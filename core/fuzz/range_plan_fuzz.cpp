// The range planner over hostile requests: offsets and sizes near the ends
// of the 64-bit range, overlapping, unsorted. Every plan must hold every
// request in its fetch, keep its fetches sorted and apart, and stay within
// its waste allowance; a request outside the file must be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/range_planner.hpp"

namespace io = cloudcull_core::io;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return 0;
  std::uint64_t file_size, max_gap, max_fetch;
  std::memcpy(&file_size, data, 8);
  std::memcpy(&max_gap, data + 8, 8);
  std::memcpy(&max_fetch, data + 16, 8);
  const io::PlanLimits limits{max_gap % (1u << 20), 0.2, max_fetch};
  std::vector<io::ByteRange> requests;
  for (std::size_t at = 24; at + 16 <= size && requests.size() < 256; at += 16) {
    io::ByteRange r;
    std::memcpy(&r.offset, data + at, 8);
    std::memcpy(&r.size, data + at + 8, 8);
    requests.push_back(r);
  }
  bool inside = true;
  for (const auto& r : requests) inside = inside && r.offset <= file_size && r.size <= file_size - r.offset;
  const auto plan = io::plan_ranges(requests, file_size, limits);
  if (!inside) {
    if (plan) std::abort();
    return 0;
  }
  if (!plan || plan->fetch_of.size() != requests.size()) std::abort();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const io::ByteRange& f = plan->fetches.at(plan->fetch_of[i]);
    if (f.offset > requests[i].offset || f.end() < requests[i].end()) std::abort();
  }
  for (std::size_t k = 1; k < plan->fetches.size(); ++k) {
    if (plan->fetches[k].offset <= plan->fetches[k - 1].end() && plan->fetches[k - 1].size != 0) std::abort();
  }
  const double allowance = 0.2 * static_cast<double>(plan->requested_bytes) + static_cast<double>(limits.max_gap);
  if (static_cast<double>(plan->fetched_bytes) > static_cast<double>(plan->requested_bytes) + allowance) std::abort();
  return 0;
}
