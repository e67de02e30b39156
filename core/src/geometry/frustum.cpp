#include "geometry/frustum.hpp"

#include <algorithm>
#include <limits>

#include "error/precondition.hpp"
#include "text/text.hpp"

namespace cloudcull_core {

Frustum::Frustum(double origin_x, double origin_y, double origin_z, double phi1, double theta1,
                 double phi2, double theta2, double min_distance, double max_distance)
    : origin_x_(origin_x),
      origin_y_(origin_y),
      origin_z_(origin_z),
      min_distance_(min_distance),
      max_distance_(max_distance) {
  if (!(min_distance >= 0)) {
    throw PreconditionFailure(
        text::format("min_distance must be non-negative, got {}", min_distance));
  }
  if (!(max_distance >= min_distance)) {
    throw PreconditionFailure(text::format("max_distance ({}) must be >= min_distance ({})",
                                           max_distance, min_distance));
  }

  const double span = std::fabs(phi2 - phi1);
  double a = std::fmod(phi1 * kDegToRad, kTwoPi);
  double b = std::fmod(phi2 * kDegToRad, kTwoPi);
  const bool full_circle = span >= kFullSpanMin || span <= kFullSpanMax;
  if (!full_circle) {
    if (a < 0) a += kTwoPi;
    if (b < 0) b += kTwoPi;
    const double d = std::fabs(b - a);
    phi_wraps_ = !(kTwoPi - d >= d);
    phi_start_ = phi_wraps_ ? std::max(a, b) : std::min(a, b);
    phi_end_ = phi_wraps_ ? std::min(a, b) : std::max(a, b);
  }

  const double t1 = theta1 * kDegToRad;
  const double t2 = theta2 * kDegToRad;
  theta_min_ = std::min(t1, t2);
  theta_max_ = std::max(t1, t2);

  // A NaN elevation limit would pass every comparison of the point test while
  // giving the bounding rectangle nothing to sample, and a NaN arc end makes
  // the arc depend on the order of the corners. Either leaves the frustum
  // empty: an arc with NaN ends accepts no azimuth.
  const bool nan_arc = !full_circle && (std::isnan(a) || std::isnan(b));
  if (nan_arc || std::isnan(t1) || std::isnan(t2)) {
    phi_start_ = phi_end_ = std::numeric_limits<double>::quiet_NaN();
    phi_wraps_ = false;
  }
}

Rect2D Frustum::compute_bounding_box() const noexcept {
  double min_x = origin_x_, max_x = origin_x_;
  double min_y = origin_y_, max_y = origin_y_;
  const auto add = [&](double x, double y) {
    if (!std::isnan(x)) {
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
    }
    if (!std::isnan(y)) {
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  };

  const double cos_min = std::cos(theta_min_);
  const double cos_max = std::cos(theta_max_);
  // The horizontal reach is largest at the elevation nearest the horizontal:
  // one of the two limits, or the horizontal itself when it lies between them.
  const bool spans_horizontal = theta_min_ <= 0 && 0 <= theta_max_;
  const double radii[6] = {min_distance_ * cos_min, max_distance_ * cos_min,
                           min_distance_ * cos_max, max_distance_ * cos_max,
                           min_distance_,           max_distance_};
  const int radius_count = spans_horizontal ? 6 : 4;

  const auto add_direction = [&](double s, double c) {
    for (int i = 0; i < radius_count; ++i) add(origin_x_ + radii[i] * s, origin_y_ + radii[i] * c);
  };

  const double samples[3] = {phi_start_, phi_end_, 0.0};
  for (int i = 0; i < (phi_wraps_ ? 3 : 2); ++i) {
    add_direction(std::sin(samples[i]), std::cos(samples[i]));
  }

  struct Cardinal {
    double azimuth, s, c;
  };
  static constexpr Cardinal kCardinals[4] = {
      {0.0, 0.0, 1.0},
      {1.5707963267948966, 1.0, 6.123233995736766e-17},
      {3.141592653589793, 1.2246467991473532e-16, -1.0},
      {4.71238898038469, -1.0, -1.8369701987210297e-16},
  };
  for (const auto& k : kCardinals) {
    if (accepts_azimuth(k.azimuth)) add_direction(k.s, k.c);
  }
  // The point test gives a point within kOriginEpsilon of the origin
  // horizontally the azimuth of north whatever its true direction, so such a
  // point may be kept on a side of the origin the arc never reaches: the
  // rectangle reaches that far around the origin in every direction.
  return Rect2D{min_x - kOriginEpsilon, min_y - kOriginEpsilon, max_x + kOriginEpsilon,
                max_y + kOriginEpsilon};
}

bool Frustum::intersects_rect(const Rect2D& rect) const noexcept {
  const Rect2D box = compute_bounding_box();
  return rect.max_x >= box.min_x && box.max_x >= rect.min_x && rect.max_y >= box.min_y &&
         box.max_y >= rect.min_y;
}

}  // namespace cloudcull_core
