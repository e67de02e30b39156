#include "geometry/cylinder.hpp"

#include <algorithm>
#include <cmath>

namespace cloudcull_core {

bool VerticalCylinder::intersects_rect(const Rect2D& rect) const noexcept {
  // The clamp below is meaningless with a NaN bound: such a tile is dropped.
  if (std::isnan(rect.min_x) || std::isnan(rect.min_y) || std::isnan(rect.max_x) ||
      std::isnan(rect.max_y)) {
    return false;
  }
  const double nx = std::min(rect.max_x, std::max(rect.min_x, center_x_));
  const double ny = std::min(rect.max_y, std::max(rect.min_y, center_y_));
  const double dx = nx - center_x_;
  const double dy = ny - center_y_;
  return radius_ * radius_ >= dx * dx + dy * dy;
}

}  // namespace cloudcull_core
