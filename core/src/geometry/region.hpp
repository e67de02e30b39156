// What a reader needs to skip parts of a tile: the height interval a geometry
// can hold, and whether a box of points (a chunk's bounds, a COPC node's
// cube) can hold a point the geometry keeps.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/bounding_box.hpp"
#include "geometry/cylinder.hpp"
#include "geometry/frustum.hpp"
#include "geometry/traits.hpp"

namespace cloudcull_core {

// A closed axis-aligned box in real-world coordinates.
struct Box3D {
  double min_x = 0, min_y = 0, min_z = 0;
  double max_x = 0, max_y = 0, max_z = 0;
};

// A closed height interval; infinite ends where the geometry does not bound
// heights. A NaN end bounds nothing (see may_hold).
struct ZRange {
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
};

// The box's height limits, where it has them.
inline ZRange z_range(const BoundingBox& box) noexcept {
  ZRange r;
  if (box.min_z()) r.min = *box.min_z();
  if (box.max_z()) r.max = *box.max_z();
  return r;
}

// The cylinder is infinitely tall.
inline ZRange z_range(const VerticalCylinder&) noexcept { return {}; }

// A geometry of another kind bounds no height as far as readers know.
template <ExtractGeometry G>
ZRange z_range(const G&) noexcept {
  return {};
}

// Every height the frustum's points can have, a little widened against
// rounding: origin_z + r * sin(elevation) over its distances and elevations.
ZRange z_range(const Frustum& frustum) noexcept;

// Whether `box` may hold a point that `geometry` contains. Only a definite
// miss answers false: a box with a non-finite bound (a tile whose scale or
// offset is not a number) may always hold one. The box is widened by a few
// ulps of its coordinates first, so that rounding inside the geometry's own
// rectangle test cannot turn a touching box into a miss.
template <ExtractGeometry G>
bool may_hold(const G& geometry, const ZRange& z, const Box3D& box) noexcept {
  if (!(std::isfinite(box.min_x) && std::isfinite(box.min_y) && std::isfinite(box.min_z) &&
        std::isfinite(box.max_x) && std::isfinite(box.max_y) && std::isfinite(box.max_z))) {
    return true;
  }
  const auto pad = [](double lo, double hi) { return 1e-9 * (std::fabs(lo) + std::fabs(hi) + 1.0); };
  const double px = pad(box.min_x, box.max_x);
  const double py = pad(box.min_y, box.max_y);
  const double pz = pad(box.min_z, box.max_z);
  // Negated forms: a NaN height limit excludes nothing.
  if (box.max_z + pz < z.min || box.min_z - pz > z.max) return false;
  return geometry.intersects_rect(Rect2D{box.min_x - px, box.min_y - py, box.max_x + px, box.max_y + py});
}

// Whether `geometry` keeps every point `box` can hold, each coordinate
// computed as the box's ends are (a reader's stored integer times scale plus
// offset is monotonic in the integer, so no point rounds past an end). Only
// a certain answer is true: geometries other than the box and the cylinder
// never say so, nor does a box with a NaN end.
inline bool keeps_whole(const BoundingBox& g, const Box3D& b) noexcept {
  return b.min_x >= g.min_x() && b.max_x <= g.max_x() && b.min_y >= g.min_y() && b.max_y <= g.max_y() &&
         (!g.min_z() || b.min_z >= *g.min_z()) && (!g.max_z() || b.max_z <= *g.max_z());
}

// The corner farthest from the axis decides: a point's distance grows with
// its distance along each axis, rounding included.
inline bool keeps_whole(const VerticalCylinder& c, const Box3D& b) noexcept {
  const double dx = std::max(std::fabs(b.min_x - c.center_x()), std::fabs(b.max_x - c.center_x()));
  const double dy = std::max(std::fabs(b.min_y - c.center_y()), std::fabs(b.max_y - c.center_y()));
  return c.radius() * c.radius() >= dx * dx + dy * dy;
}

template <ExtractGeometry G>
bool keeps_whole(const G&, const Box3D&) noexcept {
  return false;
}

}  // namespace cloudcull_core
