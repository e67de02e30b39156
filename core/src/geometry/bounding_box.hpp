// BoundingBox: the axis-aligned 2D or 3D box.
#pragma once

#include <optional>

#include "geometry/traits.hpp"

namespace cloudcull_core {

class BoundingBox {
 public:
  BoundingBox(double min_x, double max_x, double min_y, double max_y,
              std::optional<double> min_z = std::nullopt, std::optional<double> max_z = std::nullopt)
      : min_x_(min_x), max_x_(max_x), min_y_(min_y), max_y_(max_y), min_z_(min_z), max_z_(max_z) {}

  double min_x() const noexcept { return min_x_; }
  double max_x() const noexcept { return max_x_; }
  double min_y() const noexcept { return min_y_; }
  double max_y() const noexcept { return max_y_; }
  std::optional<double> min_z() const noexcept { return min_z_; }
  std::optional<double> max_z() const noexcept { return max_z_; }

  // The x/y half of contains_xyz; all bounds inclusive, NaN is outside.
  bool contains_xy(double x, double y) const noexcept {
    return x >= min_x_ && x <= max_x_ && y >= min_y_ && y <= max_y_;
  }

  // Height limits are written as negated comparisons: a NaN z passes them.
  bool contains_xyz(double x, double y, double z) const noexcept {
    if (!contains_xy(x, y)) return false;
    if (min_z_ && z < *min_z_) return false;
    if (max_z_ && z > *max_z_) return false;
    return true;
  }

  // Touching counts as meeting; a NaN bound on either side does not meet.
  bool intersects_rect(const Rect2D& r) const noexcept {
    return r.max_x >= min_x_ && max_x_ >= r.min_x && r.max_y >= min_y_ && max_y_ >= r.min_y;
  }

 private:
  double min_x_, max_x_, min_y_, max_y_;
  std::optional<double> min_z_, max_z_;
};

static_assert(ExtractGeometry<BoundingBox>);

}  // namespace cloudcull_core
