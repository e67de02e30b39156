// Frustum: the view-shaped geometry, a slice of a spherical shell around an
// origin cut by an azimuth arc and an elevation range.
#pragma once

#include <cmath>

#include "geometry/traits.hpp"

namespace cloudcull_core {

// Azimuths run clockwise from north (+y), east (+x) is 90 degrees; elevations
// are measured from the horizontal plane, positive upwards. Angles are given
// in degrees and held in radians.
class Frustum {
 public:
  static constexpr double kDegToRad = 0.017453292519943295;
  static constexpr double kTwoPi = 6.283185307179586;
  // phi_end at or above this accepts every azimuth.
  static constexpr double kFullCircleEnd = 6.283185306179586;
  // Azimuth spans, in degrees, that count as the full circle.
  static constexpr double kFullSpanMin = 359.9;
  static constexpr double kFullSpanMax = 0.1;
  // Distance below which a point is the origin, and horizontal distance
  // below which its azimuth counts as north.
  static constexpr double kOriginEpsilon = 1e-10;

  // (phi1, theta1) and (phi2, theta2) are two corner directions in degrees.
  // The azimuth range is the shorter arc between phi1 and phi2 (the one not
  // through north when they are opposite); spans of at most 0.1 or at least
  // 359.9 degrees are the full circle. Angles are not validated, except that
  // an angle that is not a number leaves the frustum empty.
  // Throws PreconditionFailure unless 0 <= min_distance <= max_distance.
  Frustum(double origin_x, double origin_y, double origin_z, double phi1, double theta1,
          double phi2, double theta2, double min_distance, double max_distance);

  double origin_x() const noexcept { return origin_x_; }
  double origin_y() const noexcept { return origin_y_; }
  double origin_z() const noexcept { return origin_z_; }
  double min_distance() const noexcept { return min_distance_; }
  double max_distance() const noexcept { return max_distance_; }
  double phi_start() const noexcept { return phi_start_; }
  double phi_end() const noexcept { return phi_end_; }
  double theta_min() const noexcept { return theta_min_; }
  double theta_max() const noexcept { return theta_max_; }
  bool phi_wraps() const noexcept { return phi_wraps_; }

  // All range bounds are inclusive. The origin itself has elevation 0 and
  // azimuth 0, as has the azimuth of a point straight above or below it.
  // A NaN coordinate passes the distance and elevation tests and is then
  // accepted only by a full-circle frustum.
  bool contains_xyz(double x, double y, double z) const noexcept {
    const double dx = x - origin_x_;
    const double dy = y - origin_y_;
    const double dz = z - origin_z_;
    const double h = dx * dx + dy * dy;
    double r = std::sqrt(dz * dz + h);
    double elevation = 0;
    double azimuth = 0;
    if (r < kOriginEpsilon) {
      r = 0;
    } else {
      elevation = std::asin(dz / r);
      if (!(std::sqrt(h) < kOriginEpsilon)) {
        azimuth = std::fmod(std::atan2(dx, dy), kTwoPi);
        if (azimuth < 0) azimuth += kTwoPi;
      }
    }
    if (r < min_distance_ || r > max_distance_) return false;
    if (elevation < theta_min_ || elevation > theta_max_) return false;
    return accepts_azimuth(azimuth);
  }

  // Whether the horizontal bounding rectangle meets `rect`; touching counts,
  // a NaN bound does not meet.
  bool intersects_rect(const Rect2D& rect) const noexcept;

  // A rectangle holding the origin and the horizontal footprint of every
  // point the frustum contains, widened by kOriginEpsilon on every side.
  Rect2D compute_bounding_box() const noexcept;

 private:
  // Both arc ends are inclusive.
  bool accepts_azimuth(double p) const noexcept {
    if (phi_end_ >= kFullCircleEnd) return true;
    if (phi_wraps_) return p >= phi_start_ || p <= phi_end_;
    return p >= phi_start_ && p <= phi_end_;
  }

  double origin_x_, origin_y_, origin_z_;
  double phi_start_ = 0, phi_end_ = kTwoPi;
  double theta_min_ = 0, theta_max_ = 0;
  double min_distance_, max_distance_;
  bool phi_wraps_ = false;
};

static_assert(ExtractGeometry<Frustum>);

}  // namespace cloudcull_core
