#include "geometry/region.hpp"

#include <algorithm>

namespace cloudcull_core {

ZRange z_range(const Frustum& f) noexcept {
  // A point's elevation is an arcsine, so only [-90, 90] degrees of the
  // elevation range can hold points; sin is increasing there.
  constexpr double kHalfPi = 1.5707963267948966;
  const double t0 = std::clamp(f.theta_min(), -kHalfPi, kHalfPi);
  const double t1 = std::clamp(f.theta_max(), -kHalfPi, kHalfPi);
  const double s0 = std::sin(t0);
  const double s1 = std::sin(t1);
  const double d0 = f.min_distance();
  const double d1 = f.max_distance();
  // r * s over r in [d0, d1] is extreme at an end of the distance range.
  const double lo = std::min(d0 * s0, d1 * s0);
  const double hi = std::max(d0 * s1, d1 * s1);
  ZRange r;
  // NaN angles leave the frustum empty; NaN here (an infinite distance times
  // a zero sine) bounds nothing, which may_hold treats as no limit.
  const double slack = 1e-9 * (std::fabs(f.origin_z()) + std::fabs(d1) + 1.0);
  r.min = f.origin_z() + lo - slack;
  r.max = f.origin_z() + hi + slack;
  if (std::isnan(r.min) || std::isnan(r.max) || std::isnan(t0) || std::isnan(t1)) return ZRange{};
  return r;
}

}  // namespace cloudcull_core
