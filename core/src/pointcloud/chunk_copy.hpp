// What passes from a tile to the output when a LAZ chunk is copied as it is
// stored: the layouts that must agree, and the chunk with what the output's
// header needs to know of its points.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pointcloud/read/chunk_bounds_cache.hpp"
#include "pointcloud/las/header.hpp"
#include "pointcloud/laz/laz.hpp"

namespace cloudcull_core {

// What decides whether raw records of one file can be stored as they are
// in another: the point data format number, record length, scale and offset.
struct RecordLayout {
  std::uint8_t point_format = 0;
  std::uint16_t record_length = 0;
  std::array<double, 3> scale{};
  std::array<double, 3> offset{};

  static RecordLayout of(const las::Header& h) {
    return {h.point_format, h.point_record_length, h.scale, h.offset};
  }
  bool operator==(const RecordLayout&) const = default;
};

// What decides whether a compressed LAZ chunk of one file decodes to the
// same records in another: the record layout, the compressor and the LAZ
// item list (types, sizes, versions, in order).
struct ChunkLayout {
  RecordLayout records;
  std::uint16_t compressor = 0;
  std::vector<laz::LazItem> items;

  // Whether chunks of a file with this header and LASzip description can be
  // copied into one of this layout.
  bool takes_chunks_of(const las::Header& h, const laz::LaszipVlr& vlr) const {
    if (!(RecordLayout::of(h) == records) || vlr.compressor != compressor || vlr.items.size() != items.size()) {
      return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      const laz::LazItem& a = items[i];
      const laz::LazItem& b = vlr.items[i];
      if (a.type != b.type || a.size != b.size || a.version != b.version) return false;
    }
    return true;
  }
};

// A LAZ chunk whose every record is kept, as its tile stores it.
struct CompressedChunk {
  std::vector<std::uint8_t> bytes;  // the whole chunk, from its raw first record on
  std::uint32_t points = 0;
  StoredBounds bounds = StoredBounds::none();  // of its records' stored X, Y, Z
  // points_by_return[r - 1]: its records of return number r (1-15).
  std::array<std::uint64_t, 15> points_by_return{};
};

}  // namespace cloudcull_core
