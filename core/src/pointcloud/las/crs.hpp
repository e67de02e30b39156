// The coordinate system a LAS file names: its WKT record (LASF_Projection
// 2112, a VLR or an EVLR) or else its GeoTIFF key directory (LASF_Projection
// 34735), as an EPSG code where the record names one and as the record's
// bytes otherwise.
//
// GeoTIFF key directory: u16 values, little-endian; four of header (version,
// revision, minor revision, number of keys), then four per key (key id,
// tag location, count, value). A key stored in place (location 0) holds its
// value itself: ProjectedCSTypeGeoKey (3072) or else GeographicTypeGeoKey
// (2048) is the EPSG code, unless it is 32767 (user-defined).
// WKT: the outermost AUTHORITY["EPSG","code"] (WKT 1) or ID["EPSG",code]
// (WKT 2), which is the last one in the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pointcloud/las/header.hpp"

namespace cloudcull_core::las {

struct CoordinateSystem {
  std::optional<std::int64_t> epsg;
  std::vector<std::uint8_t> record;  // the record it was read from
  bool wkt = false;

  // "EPSG:32632", or what kind of record it is without a code.
  std::string describe() const;
};

// Nothing when the file names no coordinate system (or keeps its WKT in an
// EVLR too large to have been read with the header).
std::optional<CoordinateSystem> coordinate_system(const Header& header);

// By EPSG code where both name one, by the record's bytes otherwise; a file
// that names none agrees only with another that names none.
bool same_coordinate_system(const std::optional<CoordinateSystem>& a, const std::optional<CoordinateSystem>& b);

std::string describe(const std::optional<CoordinateSystem>& crs);

}  // namespace cloudcull_core::las
