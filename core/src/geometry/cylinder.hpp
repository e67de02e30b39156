// VerticalCylinder: every point within a horizontal distance of an axis.
#pragma once

#include "geometry/traits.hpp"

namespace cloudcull_core {

// An infinitely tall cylinder with a vertical axis; heights play no part.
// It checks nothing itself: the Python layer refuses radii that are not
// positive before one is built.
class VerticalCylinder {
 public:
  VerticalCylinder(double center_x, double center_y, double radius) noexcept
      : center_x_(center_x), center_y_(center_y), radius_(radius) {}

  double center_x() const noexcept { return center_x_; }
  double center_y() const noexcept { return center_y_; }
  double radius() const noexcept { return radius_; }

  // The boundary circle is inside; z is never read; no square root is taken.
  // A NaN x, y or radius gives false.
  bool contains_xyz(double x, double y, double /*z*/) const noexcept {
    const double dx = x - center_x_;
    const double dy = y - center_y_;
    return radius_ * radius_ >= dx * dx + dy * dy;
  }

  // Exact circle-rectangle test through the rectangle's point nearest to the
  // axis. A rectangle touching the circle meets it; one with a NaN bound
  // does not.
  bool intersects_rect(const Rect2D& rect) const noexcept;

 private:
  double center_x_, center_y_, radius_;
};

static_assert(ExtractGeometry<VerticalCylinder>);

}  // namespace cloudcull_core
