// The horizontal extent of a Well-Known Binary geometry, for GeoPackage
// geometry values stored without an envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "error/tile_index_error.hpp"
#include "geometry/traits.hpp"

namespace cloudcull_core {

// Nesting deeper than this (a collection inside a collection ...) is refused.
inline constexpr int kWkbMaxDepth = 32;

// The footprint of a geometry without a position: NaN bounds, which no
// extraction geometry meets, so its tile is never selected.
inline constexpr Rect2D kNoFootprint{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};

// The smallest rectangle holding every x/y of the geometry at the start of
// `wkb`: ISO WKB (Z, M and ZM as type codes 1000, 2000, 3000 higher) or
// extended WKB (Z and M as the flags 0x80000000 and 0x40000000), every type
// from Point (1) to Triangle (17) except the abstract Curve and Surface, each
// nested geometry in its own byte order. A vertex with a NaN x or y holds no
// position (an empty point is stored as NaNs). A geometry without a position
// has the bounds kNoFootprint.
// `at` is the offset of `wkb` within the geometry value; error texts count
// bytes from there. Bytes after the geometry are ignored. Allocates nothing;
// reads every byte at most once.
CoreResult<Rect2D> wkb_bounds(std::span<const std::uint8_t> wkb, std::size_t at);

}  // namespace cloudcull_core
