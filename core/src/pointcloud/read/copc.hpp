// The COPC layout of a LAZ 1.4 tile: an octree whose nodes are the tile's LAZ
// chunks, described by the info VLR and the hierarchy EVLR.
//
// Info VLR (user id "copc", record 1), 160 bytes, little-endian:
//   center x, y, z, halfsize, spacing        f64 each; the root cube is
//                                            center +- halfsize on every axis
//   root hierarchy page offset, size         u64 each (file offset, bytes)
//   gps time min, max                        f64 each
//   reserved                                 11 x u64
// Hierarchy pages (inside the EVLR user id "copc", record 1000): entries of
// 32 bytes: key (depth, x, y, z: i32 each), offset u64, byte size i32, point
// count i32. Count -1: the entry points at a child page (offset, byte size);
// 0: the node holds no points; more: the node is the LAZ chunk at offset,
// byte size bytes long. A node of depth d and key (x, y, z) is the cube of
// edge 2 * halfsize / 2^d at root minimum + edge * (x, y, z).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "geometry/region.hpp"
#include "pointcloud/las/header.hpp"
#include "pointcloud/laz/chunk_reader.hpp"

namespace cloudcull_core::copc {

struct Info {
  double center[3] = {0, 0, 0};
  double halfsize = 0;
  std::uint64_t root_offset = 0;
  std::uint64_t root_size = 0;
};

// The COPC info VLR and the hierarchy EVLR.
bool is_info(const las::Vlr& v);
bool is_hierarchy(const las::Vlr& v);

// The info of a tile with both the info VLR and the hierarchy EVLR; nullopt
// for any other tile (or an info VLR of the wrong size).
std::optional<Info> find_info(const las::Header& header);

struct Node {
  Box3D cube;
  std::uint64_t offset = 0;
  std::uint64_t byte_size = 0;
  std::uint64_t point_count = 0;
};

struct Hierarchy {
  std::vector<Node> nodes;  // every node with points, from every page
};

// Reads the whole hierarchy, every page from the root page down (pages are
// small; together they hold at most one entry per 32 bytes of the file).
// Fails, with the reason, when the hierarchy cannot be trusted: a page
// outside the file or of a size that is no multiple of 32, a page reached
// twice (a cycle), more pages and entries than the file can hold, a key
// outside its page's cube or the root cube, a node outside the file, a
// negative count other than -1.
Result<Hierarchy, std::string> load_hierarchy(const laz::ReadAt& read, std::uint64_t file_size, const Info& info);

}  // namespace cloudcull_core::copc
