/*
 * Finds the COPC info record in a LAS header and walks the COPC hierarchy pages into a flat list
 * of data nodes, each with its cube and byte range. find_info takes the last matching info VLR of
 * the exact size and also requires a hierarchy EVLR. load_hierarchy reads pages depth-first from
 * the root. It rejects ranges outside the file, a page offset reached twice, keys outside their
 * page's cube, and more entries in all than the file could hold. So each page offset is read at
 * most once, and the walk ends. Every failure comes back as a message string.
 */
#include "pointcloud/read/copc.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "pointcloud/las/bytes.hpp"
#include "text/text.hpp"

namespace cloudcull_core::copc {
namespace {

using las::load;

// The info payload size; find_info rejects any other size.
constexpr std::size_t kInfoSize = 160;
// Each entry holds four i32 key fields, a u64 offset, an i32 byte size and an i32 point count.
constexpr std::size_t kEntrySize = 32;
// Keys deeper than this do not fit the i32 key coordinates.
constexpr std::int32_t kMaxDepth = 30;

struct Key {
  // d is the depth; x, y and z are cell indices at that depth.
  std::int32_t d = 0, x = 0, y = 0, z = 0;
};

// Whether `k` lies in the subtree of `page` (itself included).
bool descends_from(const Key& k, const Key& page) {
  // Shifting the deeper key right by the depth difference gives its ancestor at the page's depth.
  // Example: page 1-1-0-1 holds 3-5-2-6, since 5>>2 = 1, 2>>2 = 0 and 6>>2 = 1.
  if (k.d < page.d) return false;
  const int shift = k.d - page.d;
  return (k.x >> shift) == page.x && (k.y >> shift) == page.y && (k.z >> shift) == page.z;
}

bool valid_key(const Key& k) {
  if (k.d < 0 || k.d > kMaxDepth) return false;
  // Depth d has 2^d cells per axis; at d = 2, for example, indices 0 to 3 are valid.
  const std::int64_t cells = std::int64_t{1} << k.d;
  return k.x >= 0 && k.y >= 0 && k.z >= 0 && k.x < cells && k.y < cells && k.z < cells;
}

Box3D cube(const Info& info, const Key& k) {
  // The edge is the root's width, 2*halfsize, over 2^d. Example: halfsize 100 at depth 2 gives
  // edge 50, and x = 3 gives min_x = center - 100 + 150.
  const double edge = 2 * info.halfsize / static_cast<double>(std::int64_t{1} << k.d);
  Box3D b;
  b.min_x = info.center[0] - info.halfsize + edge * k.x;
  b.min_y = info.center[1] - info.halfsize + edge * k.y;
  b.min_z = info.center[2] - info.halfsize + edge * k.z;
  b.max_x = b.min_x + edge;
  b.max_y = b.min_y + edge;
  b.max_z = b.min_z + edge;
  return b;
}

}  // namespace

bool is_info(const las::Vlr& v) { return v.record_id == 1 && v.user_id_text() == "copc"; }
bool is_hierarchy(const las::Vlr& v) { return v.record_id == 1000 && v.user_id_text() == "copc"; }

std::optional<Info> find_info(const las::Header& header) {
  const las::Vlr* info_vlr = nullptr;
  for (const las::Vlr& v : header.vlrs) {
    // Later matches overwrite earlier ones, so the last info VLR wins.
    if (is_info(v)) info_vlr = &v;
  }
  if (!info_vlr || info_vlr->data.size() != kInfoSize) return std::nullopt;
  const bool has_hierarchy = std::any_of(header.evlrs.begin(), header.evlrs.end(), is_hierarchy);
  if (!has_hierarchy) return std::nullopt;
  const std::uint8_t* p = info_vlr->data.data();
  Info info;
  // The centre comes from bytes 0, 8 and 16, halfsize from 24, and the root page offset and size
  // from 40 and 48; no other bytes are read.
  for (int i = 0; i < 3; ++i) info.center[i] = load<double>(p + 8 * i);
  info.halfsize = load<double>(p + 24);
  info.root_offset = load<std::uint64_t>(p + 40);
  info.root_size = load<std::uint64_t>(p + 48);
  return info;
}

Result<Hierarchy, std::string> load_hierarchy(const laz::ReadAt& read, std::uint64_t file_size, const Info& info) {
  // NaN, infinite or non-positive sizes are rejected before any cube is computed.
  if (!(std::isfinite(info.center[0]) && std::isfinite(info.center[1]) && std::isfinite(info.center[2]) &&
        std::isfinite(info.halfsize) && info.halfsize > 0)) {
    return std::string("the COPC root cube is not a cube");
  }
  struct Page {
    std::uint64_t offset, size;
    Key key;
  };
  Hierarchy out;
  // The root page has key 0-0-0-0, the whole cube.
  std::vector<Page> pending{{info.root_offset, info.root_size, Key{}}};
  std::unordered_set<std::uint64_t> seen;
  // Honest pages do not overlap, so together they hold at most one entry per
  // 32 bytes of the file.
  std::uint64_t entries_left = file_size / kEntrySize;
  std::vector<std::uint8_t> bytes;
  while (!pending.empty()) {
    // Taking from the back makes the walk depth-first.
    const Page page = pending.back();
    pending.pop_back();
    // Size is compared with the room left after offset, so the sum never overflows.
    if (page.size % kEntrySize != 0 || page.offset > file_size || page.size > file_size - page.offset) {
      return text::format("COPC hierarchy page [{}, +{}) does not fit the {}-byte file", page.offset, page.size,
                          file_size);
    }
    // Keyed on offset alone, so a second page at the same byte is rejected even with another size.
    if (!seen.insert(page.offset).second) {
      return text::format("COPC hierarchy page at {} is reached twice", page.offset);
    }
    const std::uint64_t count = page.size / kEntrySize;
    // Example: a 3200-byte file allows 100 entries across all its pages.
    if (count > entries_left) return std::string("COPC hierarchy pages hold more entries than the file");
    entries_left -= count;
    bytes.resize(static_cast<std::size_t>(page.size));
    if (!read(page.offset, bytes)) return text::format("COPC hierarchy page at {} cannot be read", page.offset);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t* e = bytes.data() + i * kEntrySize;
      const Key key{load<std::int32_t>(e), load<std::int32_t>(e + 4), load<std::int32_t>(e + 8),
                    load<std::int32_t>(e + 12)};
      const auto offset = load<std::uint64_t>(e + 16);
      const auto byte_size = load<std::int32_t>(e + 24);
      const auto point_count = load<std::int32_t>(e + 28);
      if (!valid_key(key) || !descends_from(key, page.key)) {
        return text::format("COPC hierarchy key {}-{}-{}-{} lies outside its page's cube", key.d, key.x, key.y,
                            key.z);
      }
      if (point_count < -1 || byte_size < 0) {
        return text::format("COPC hierarchy entry {}-{}-{}-{} has {} points in {} bytes", key.d, key.x, key.y,
                            key.z, point_count, byte_size);
      }
      // A count of -1 marks a child page, which offset and byte_size locate.
      if (point_count == -1) {
        // A child page: its subtree's keys all lie in its key's cube.
        pending.push_back({offset, static_cast<std::uint64_t>(byte_size), key});
        continue;
      }
      // Nodes with no points are left out and their ranges go unchecked.
      if (point_count == 0) continue;
      // Points are only looked for inside a range that lies in the file.
      if (offset > file_size || static_cast<std::uint64_t>(byte_size) > file_size - offset) {
        return text::format("COPC node {}-{}-{}-{} at [{}, +{}) lies outside the file", key.d, key.x, key.y, key.z,
                            offset, byte_size);
      }
      out.nodes.push_back(
          {cube(info, key), offset, static_cast<std::uint64_t>(byte_size), static_cast<std::uint64_t>(point_count)});
    }
  }
  return out;
}

}  // namespace cloudcull_core::copc
