/*
 * Tests three extraction geometries: an axis-aligned BoundingBox, a VerticalCylinder and a
 * Frustum. Each is asked whether it keeps a point (contains_xyz) and whether a 2D rectangle may
 * touch it (intersects_rect). For the frustum, its arc of azimuths and its widened bounding
 * rectangle are also tested. The ZRange tests then check z_range, may_hold and keeps_whole, which
 * decide whether a 3D box can be skipped or kept whole. Table cases pin edges: NaN and infinite
 * inputs, exact touches and values just past a bound. Two seeded random tests check that no kept
 * point escapes the rectangle or a rejected box.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "error/precondition.hpp"
#include "geometry/bounding_box.hpp"
#include "geometry/cylinder.hpp"
#include "geometry/frustum.hpp"
#include "geometry/region.hpp"
#include "text/text.hpp"

namespace cc = cloudcull_core;
using cc::BoundingBox;
using cc::Rect2D;

namespace {
// Any comparison with NaN is false, so the cases show for each test whether a NaN passes a bound
// or fails it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// Six arguments bound z, four leave z free, and std::nullopt leaves one side of z open. Bounds are
// inclusive. A NaN z passes the height test even on box3, while a NaN x or y fails.
TEST(BoundingBox, ContainsXyz) {
  const BoundingBox box3(0, 1, 0, 1, 0.0, 1.0);
  const BoundingBox box2(0, 1, 0, 1);
  const BoundingBox only_min(0, 1, 0, 1, 5.0, std::nullopt);
  const BoundingBox only_max(0, 1, 0, 1, std::nullopt, 5.0);
  struct Case {
    const char* name;
    const BoundingBox& box;
    double x, y, z;
    bool want;
  };
  const Case cases[] = {
      {"corner", box3, 0, 0, 0, true},
      {"far corner", box3, 1, 1, 1, true},
      {"face", box3, 0.5, 0.5, 1, true},
      {"above", box3, 0.5, 0.5, 1.0000001, false},
      {"nan z passes height", box3, 0.5, 0.5, kNaN, true},
      {"nan x", box3, kNaN, 0.5, 0.5, false},
      {"nan y", box2, 0.5, kNaN, 0.5, false},
      {"2d any z", box2, 0.5, 0.5, 1e300, true},
      {"2d inf z", box2, 0.5, 0.5, -kInf, true},
      {"2d nan z", box2, 0.5, 0.5, kNaN, true},
      {"only min above", only_min, 0.5, 0.5, 1e300, true},
      {"only min below", only_min, 0.5, 0.5, 4, false},
      {"only max below", only_max, 0.5, 0.5, -1e300, true},
      {"only max above", only_max, 0.5, 0.5, 6, false},
      {"x outside", box2, 1.0000001, 0.5, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.box.contains_xyz(c.x, c.y, c.z), c.want);
  }
  EXPECT_TRUE(box3.contains_xy(0.5, 0.5));
}

TEST(BoundingBox, IntersectsRect) {
  const BoundingBox box(0, 10, 0, 10, 0.0, 1.0);
  struct Case {
    const char* name;
    Rect2D r;
    bool want;
  };
  // Edge and corner contact counts as intersecting. A rectangle with any NaN bound never
  // intersects.
  const Case cases[] = {
      {"inside", {1, 1, 2, 2}, true},
      {"covers", {-5, -5, 15, 15}, true},
      {"corner touch", {10, 10, 20, 20}, true},
      {"edge touch", {-5, 2, 0, 3}, true},
      {"1e-9 beyond", {10 + 1e-9, 0, 20, 10}, false},
      {"below", {0, -5, 10, -1e-9}, false},
      {"all nan", {kNaN, kNaN, kNaN, kNaN}, false},
      {"one nan", {0, 0, kNaN, 5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(box.intersects_rect(c.r), c.want);
  }
}

// ---------------------------------------------------------------------------
// VerticalCylinder

TEST(VerticalCylinder, ContainsXyz) {
  // (6, 8) lies at distance exactly 10 from the origin (36 + 64 = 100) and is kept whatever z is,
  // NaN and -inf included. For `shifted`, (103.5, -196) is 3 and 4 away from the centre, so it
  // sits on the radius-5 circle.
  const cc::VerticalCylinder at_origin(0, 0, 10);
  const cc::VerticalCylinder shifted(100.5, -200, 5);
  // A NaN radius keeps nothing, not even the centre. An infinite radius keeps far finite points,
  // but an infinite x is rejected even by radius 10.
  const cc::VerticalCylinder nan_radius(0, 0, kNaN);
  const cc::VerticalCylinder inf_radius(0, 0, kInf);
  struct Case {
    const char* name;
    const cc::VerticalCylinder& cyl;
    double x, y, z;
    bool want;
  };
  const Case cases[] = {
      {"on circle", at_origin, 6, 8, 0, true},
      {"on circle high", at_origin, 6, 8, 1e9, true},
      {"on circle nan z", at_origin, 6, 8, kNaN, true},
      {"on circle inf z", at_origin, -6, -8, -kInf, true},
      {"just outside", at_origin, 6, 8.000001, 0, false},
      {"axis far up", at_origin, 0, 0, 1e9, true},
      {"shifted on circle", shifted, 103.5, -196, 0, true},
      {"shifted origin", shifted, 0, 0, 0, false},
      {"nan x", at_origin, kNaN, 0, 0, false},
      {"nan y", at_origin, 0, kNaN, 0, false},
      {"inf x", at_origin, kInf, 0, 0, false},
      {"nan radius", nan_radius, 0, 0, 0, false},
      {"inf radius far", inf_radius, 1e300, -1e300, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cyl.contains_xyz(c.x, c.y, c.z), c.want);
  }
}

TEST(VerticalCylinder, IntersectsRect) {
  struct Case {
    const char* name;
    double radius;
    Rect2D r;
    bool want;
  };
  // The rectangle's closest point decides. An edge at x = 10 just reaches radius 10. Corner (5, 5)
  // is sqrt(50), about 7.071, from the centre, so radius 7 misses and 7.08 reaches. Corner (3, 4)
  // is exactly 5 away. A rectangle holding the centre is hit by any positive radius, and any NaN
  // bound or radius gives false.
  const Case cases[] = {
      {"edge at radius", 10, {10, -5, 20, 5}, true},
      {"edge beyond radius", 9.999, {10, -5, 20, 5}, false},
      {"corner beyond radius", 7, {5, 5, 20, 20}, false},
      {"corner within radius", 7.08, {5, 5, 20, 20}, true},
      {"corner exactly at radius", 5, {3, 4, 20, 20}, true},
      {"left and below", 5, {-20, -20, -3, -4}, true},
      {"contains centre tiny radius", 1e-300, {-1, -1, 1, 1}, true},
      {"degenerate rect at centre", 1e-300, {0, 0, 0, 0}, true},
      {"infinite rect", 1, {-kInf, -kInf, kInf, kInf}, true},
      {"nan min_x", 10, {kNaN, -5, 20, 5}, false},
      {"nan min_y", 10, {0, kNaN, 20, 5}, false},
      {"nan max_x", 10, {-5, -5, kNaN, 5}, false},
      {"nan max_y", 10, {-5, -5, 5, kNaN}, false},
      {"all nan", 10, {kNaN, kNaN, kNaN, kNaN}, false},
      {"nan radius", kNaN, {-1, -1, 1, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cc::VerticalCylinder(0, 0, c.radius).intersects_rect(c.r), c.want);
  }
}

// ---------------------------------------------------------------------------
// Frustum

namespace {

// A frustum at the origin with the given angles, distances 0..100.
cc::Frustum AtOrigin(double phi1, double phi2, double theta1 = -90, double theta2 = 90,
                     double min_distance = 0, double max_distance = 100) {
  // The helper's argument order differs from the constructor's. The constructor takes origin x, y,
  // z, then phi1, theta1, phi2, theta2, then min and max distance.
  return cc::Frustum(0, 0, 0, phi1, theta1, phi2, theta2, min_distance, max_distance);
}

// kDeg is pi / 180, turning degrees into the radians the accessors return.
constexpr double kDeg = 0.017453292519943295;
// How far the bounding rectangle reaches beyond the sampled points.
constexpr double kEps = cc::Frustum::kOriginEpsilon;

}  // namespace

TEST(Frustum, AzimuthArc) {
  struct Case {
    const char* name;
    double phi1, phi2;
    double want_start, want_end;  // degrees
    bool want_wraps;
  };
  // Of the two arcs between phi1 and phi2, the shorter one is taken whichever comes first. So 0
  // and 200 give 200..0 through north. At exactly 180 apart the arc avoiding north is chosen.
  // Angles are brought into 0..360, so 370..460 becomes 10..100. Equal angles, spans within 0.1
  // degrees of none or of a full turn, spans of a turn or more, and an infinite angle all give the
  // whole circle without wrapping. phi_wraps marks an arc that passes north.
  const Case cases[] = {
      {"through north", 350, 10, 350, 10, true},
      {"through north swapped", 10, 350, 350, 10, true},
      {"shorter arc of 0 and 200", 0, 200, 200, 0, true},
      {"opposite avoids north", -90, 90, 90, 270, false},
      {"opposite avoids north swapped", 90, -90, 90, 270, false},
      {"quarter", 0, 90, 0, 90, false},
      {"beyond a turn", 370, 460, 10, 100, false},
      {"negative turn", -370, -350, 350, 10, true},
      {"equal", 45, 45, 0, 360, false},
      {"span 0.1", 10, 10.1, 0, 360, false},
      {"span 359.9", 0, 359.9, 0, 360, false},
      {"half turns", -180, 180, 0, 360, false},
      {"span 720", 0, 720, 0, 360, false},
      {"infinite", 0, kInf, 0, 360, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = AtOrigin(c.phi1, c.phi2);
    EXPECT_NEAR(f.phi_start(), c.want_start * kDeg, 1e-12);
    EXPECT_NEAR(f.phi_end(), c.want_end * kDeg, 1e-12);
    EXPECT_EQ(f.phi_wraps(), c.want_wraps);
  }
  // Just over 0.1 degrees is a real, narrow arc.
  EXPECT_FALSE(AtOrigin(10, 10.1000001).contains_xyz(-1, 1, 0));

  // theta1 = 40 and theta2 = -10 come out as theta_min -10 and theta_max 40: the elevations are
  // ordered, unlike the raw argument order.
  const auto f = cc::Frustum(1, 2, 3, 0, 40, 90, -10, 2.5, 7);
  EXPECT_EQ(f.origin_x(), 1);
  EXPECT_EQ(f.origin_y(), 2);
  EXPECT_EQ(f.origin_z(), 3);
  EXPECT_EQ(f.min_distance(), 2.5);
  EXPECT_EQ(f.max_distance(), 7);
  EXPECT_DOUBLE_EQ(f.theta_min(), -10 * kDeg);
  EXPECT_DOUBLE_EQ(f.theta_max(), 40 * kDeg);
}

TEST(Frustum, ContainsXyz) {
  const auto north_wedge = AtOrigin(350, 10);
  const auto north_wedge_swapped = AtOrigin(10, 350);
  const auto long_way = AtOrigin(0, 200);
  const auto south_half = AtOrigin(-90, 90);
  const auto quarter = AtOrigin(0, 90);
  const auto full = AtOrigin(45, 45);
  const auto shell = AtOrigin(0, 0, -90, 90, 5, 10);
  const auto upward = AtOrigin(0, 0, 0, 45);
  const auto ring = AtOrigin(0, 0, 10, 20);
  const auto near_cut = AtOrigin(0, 0, -10, 10, 1, 100);
  const auto unbounded = AtOrigin(0, 0, -90, 90, 0, kInf);
  const auto shifted = cc::Frustum(100, 200, 50, 80, -5, 100, 5, 0, 20);
  const auto east_wedge = AtOrigin(80, 100, -10, 10);
  const auto east_wedge_steep = AtOrigin(80, 100, -90, 90);
  struct Case {
    const char* name;
    const cc::Frustum& f;
    double x, y, z;
    bool want;
  };
  // Azimuth is measured clockwise from north, +y, so east is +x. A point horizontally within about
  // 1e-11 of the origin counts as due north. So east_wedge (80..100) rejects it, and a nearly
  // vertical point is rejected too. At 1e-9 the real azimuth of 90 is used. The origin itself is
  // kept only when north is in the arc, elevation 0 is in range and min_distance is 0. NaN x or z
  // still passes the full, unrestricted frustum, while infinite x passes only when max_distance is
  // infinite.
  const Case cases[] = {
      {"wedge north", north_wedge, 0, 10, 0, true},
      {"wedge 355", north_wedge, -std::sin(5 * kDeg), std::cos(5 * kDeg), 0, true},
      {"wedge 20", north_wedge, std::sin(20 * kDeg), std::cos(20 * kDeg), 0, false},
      {"wedge east", north_wedge, 10, 0, 0, false},
      {"swapped north", north_wedge_swapped, 0, 10, 0, true},
      {"swapped 355", north_wedge_swapped, -std::sin(5 * kDeg), std::cos(5 * kDeg), 0, true},
      {"swapped 20", north_wedge_swapped, std::sin(20 * kDeg), std::cos(20 * kDeg), 0, false},
      {"long way west", long_way, -10, 0, 0, true},
      {"long way north", long_way, 0, 10, 0, true},
      {"long way east", long_way, 10, 0, 0, false},
      {"long way south", long_way, 0, -10, 0, false},
      {"south half south", south_half, 0, -10, 0, true},
      {"south half east edge", south_half, 10, 0, 0, true},
      {"south half west edge", south_half, -10, 0, 0, true},
      {"south half north", south_half, 0, 10, 0, false},
      {"quarter north edge", quarter, 0, 10, 0, true},
      {"quarter east edge", quarter, 10, 0, 0, true},
      {"quarter just west of north", quarter, -1e-9, 10, 0, false},
      {"full any azimuth", full, -3, -4, 0, true},
      {"at max distance", shell, 0, 10, 0, true},
      {"beyond max distance", shell, 0, 10.000001, 0, false},
      {"at min distance", shell, 3, 4, 0, true},
      {"within min distance", shell, 0, 4.999999, 0, false},
      {"at lowest elevation", upward, 0, 10, 0, true},
      {"below lowest elevation", upward, 0, 10, -1e-6, false},
      {"above highest elevation", upward, 0, 10, 10.001, false},
      {"straight up outside arc", south_half, 0, 0, 10, false},
      {"straight up inside arc through north", north_wedge, 0, 0, 10, true},
      {"straight down full", full, 0, 0, -10, true},
      {"origin", full, 0, 0, 0, true},
      {"origin outside arc", south_half, 0, 0, 0, false},
      {"origin above elevation 0", ring, 0, 0, 0, false},
      {"origin inside min distance", near_cut, 0, 0, 0, false},
      {"near origin counts as origin", east_wedge, 1e-11, 0, 0, false},
      {"just beyond origin threshold", east_wedge, 1e-9, 0, 0, true},
      {"nearly straight up counts as north", east_wedge_steep, 1e-11, 0, 5, false},
      {"just off vertical keeps azimuth", east_wedge_steep, 1e-9, 0, 5, true},
      {"shifted origin east", shifted, 110, 200, 50, true},
      {"shifted absolute east", shifted, 10, 0, 0, false},
      {"nan x full", full, kNaN, 0, 0, true},
      {"nan z full", full, 0, 10, kNaN, true},
      {"nan x arc", quarter, kNaN, 5, 5, false},
      {"inf x bounded", full, kInf, 0, 0, false},
      {"inf x unbounded", unbounded, kInf, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.f.contains_xyz(c.x, c.y, c.z), c.want);
  }
}

// An angle that is not a number leaves the frustum empty whichever corner
// carries it, and its rectangle is the origin alone, widened as always.
TEST(Frustum, NaNAngleIsEmpty) {
  struct Case {
    const char* name;
    double phi1, theta1, phi2, theta2;
  };
  const Case cases[] = {
      {"phi1", kNaN, -90, 90, 90},   {"phi2", 0, -90, kNaN, 90},
      {"theta1", 0, kNaN, 90, 90},   {"theta2", 0, -90, 90, kNaN},
      {"theta full circle", 0, kNaN, 0, 90},
      {"infinite phis", kInf, -90, kInf, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each frustum is probed at its origin, at 10 north, at 10 east and at an all-NaN point, and
    // none may be kept.
    const cc::Frustum f(5, 6, 7, c.phi1, c.theta1, c.phi2, c.theta2, 0, 100);
    for (const auto& p : {std::array{5.0, 6.0, 7.0}, std::array{5.0, 16.0, 7.0},
                          std::array{15.0, 6.0, 7.0}, std::array{kNaN, kNaN, kNaN}}) {
      EXPECT_FALSE(f.contains_xyz(p[0], p[1], p[2]));
    }
    // With an angle that is not a number, the rectangle collapses to the origin, widened by kEps
    // on each side.
    const Rect2D box = f.compute_bounding_box();
    EXPECT_EQ(box.min_x, 5 - kEps);
    EXPECT_EQ(box.max_x, 5 + kEps);
    EXPECT_EQ(box.min_y, 6 - kEps);
    EXPECT_EQ(box.max_y, 6 + kEps);
  }
}

TEST(Frustum, BoundingBox) {
  struct Case {
    const char* name;
    cc::Frustum f;
    Rect2D want;
    double tolerance;
  };
  const double cos30 = std::cos(30 * kDeg);
  const double cos10 = std::cos(10 * kDeg);
  const double cos20 = std::cos(20 * kDeg);
  // The horizontal reach is max_distance times the cosine of the elevation nearest the horizon.
  // For 10..30 that is 100 cos 10. For -30..-60 it is 100 cos 30. For -30..30, which crosses zero,
  // it is the full 100. The north wedge still reaches down to y = 0, the origin, although
  // min_distance is 50. The east wedge spans y within ±100 cos 20 sin 10 and begins at x = 0.
  const Case cases[] = {
      {"quarter arc", AtOrigin(0, 90, 0, 0), {0, 0, 100, 100}, 0},
      {"full circle across horizontal", AtOrigin(0, 0, -30, 30), {-100, -100, 100, 100}, 1e-12},
      {"full circle above horizontal",
       AtOrigin(0, 0, 10, 30),
       {-100 * cos10, -100 * cos10, 100 * cos10, 100 * cos10},
       1e-12},
      {"full circle below horizontal",
       AtOrigin(0, 0, -30, -60),
       {-100 * cos30, -100 * cos30, 100 * cos30, 100 * cos30},
       1e-12},
      {"north wedge keeps origin",
       AtOrigin(350, 10, 0, 0, 50, 100),
       {-100 * std::sin(10 * kDeg), 0, 100 * std::sin(10 * kDeg), 100},
       1e-12},
      {"south half", AtOrigin(-90, 90, -5, 5), {-100, -100, 100, 0}, 1e-12},
      {"shifted origin",
       cc::Frustum(1000, 2000, 5, 0, 0, 90, 0, 0, 10),
       {1000, 2000, 1010, 2010},
       0},
      {"narrow east wedge",
       AtOrigin(80, 100, 20, 40),
       {0, -100 * cos20 * std::sin(10 * kDeg), 100 * cos20, 100 * cos20 * std::sin(10 * kDeg)},
       1e-12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `want` is the sampled extent; the rectangle reaches kEps beyond it.
    const Rect2D box = c.f.compute_bounding_box();
    EXPECT_NEAR(box.min_x, c.want.min_x - kEps, c.tolerance);
    EXPECT_NEAR(box.min_y, c.want.min_y - kEps, c.tolerance);
    EXPECT_NEAR(box.max_x, c.want.max_x + kEps, c.tolerance);
    EXPECT_NEAR(box.max_y, c.want.max_y + kEps, c.tolerance);
  }
}

TEST(Frustum, IntersectsRect) {
  const auto quarter = AtOrigin(0, 90, 0, 0);  // rectangle (0, 0, 100, 100), widened by kEps
  const auto full = AtOrigin(0, 0, -30, 30);
  struct Case {
    const char* name;
    const cc::Frustum& f;
    Rect2D r;
    bool want;
  };
  const Case cases[] = {
      {"inside", quarter, {10, 10, 20, 20}, true},
      {"corner touch", quarter, {100, 100, 200, 200}, true},
      {"edge touch west", quarter, {-10, 0, 0, 10}, true},
      {"touching the widened edge", quarter, {-10, 0, -kEps, 10}, true},
      {"beyond the widened edge", quarter, {-10, 0, -2 * kEps, 10}, false},
      {"just beyond east", quarter, {100.000001, 0, 200, 10}, false},
      {"south west quadrant", quarter, {-50, -50, -1, -1}, false},
      {"horizontal reach north", full, {0, 100, 0, 100}, true},
      {"nan bound", quarter, {10, 10, kNaN, 20}, false},
      {"all nan", full, {kNaN, kNaN, kNaN, kNaN}, false},
      {"infinite", quarter, {-kInf, -kInf, kInf, kInf}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.f.intersects_rect(c.r), c.want);
  }
  // The point at distance 100 and elevation 0 that the rectangle reaches is itself kept.
  EXPECT_TRUE(full.contains_xyz(0, 100, 0));
}

// A point within kOriginEpsilon of the origin horizontally counts as lying
// due north. When north is in the arc, such a point is kept even on a side
// of the origin that the arc never reaches, and the tile holding it must
// still be selected.
TEST(Frustum, RectangleHoldsPointsCalledNorth) {
  struct Case {
    const char* name;
    double ox, oy;
    double phi1, phi2;
    double x, y;     // the point, 10 above the origin's height
    Rect2D tile;     // a tile that begins at the point
  };
  // Each origin sits 5e-11 off the point, inside the distance that counts as due north, on a side
  // the arc never reaches.
  const Case cases[] = {
      // West and north: the rectangle ends at the origin in the east.
      {"east of an arc 270-360", 1000 - 5e-11, 2000, 270, 360, 1000, 2000, {1000, 1990, 1010, 2010}},
      // North and east: it ends at the origin in the west.
      {"west of an arc 0-90", 1000 + 5e-11, 2000, 0, 90, 1000, 2000, {990, 1990, 1000, 2010}},
      // Through north only: it ends at the origin in the south.
      {"south of an arc 300-60", 1000, 2000 + 5e-11, 300, 60, 1000, 2000, {990, 1990, 1010, 2000}},
      {"straight above the origin", 1000, 2000, 270, 360, 1000, 2000, {1000, 1990, 1010, 2010}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Elevations 80..90 with the point 10 above the origin make it nearly straight up. The assert
    // confirms the frustum keeps it before the rectangle and the tile are tested.
    const cc::Frustum f(c.ox, c.oy, 0, c.phi1, 80, c.phi2, 90, 0, 100);
    ASSERT_TRUE(f.contains_xyz(c.x, c.y, 10));
    const Rect2D box = f.compute_bounding_box();
    EXPECT_TRUE(c.x >= box.min_x && c.x <= box.max_x && c.y >= box.min_y && c.y <= box.max_y)
        << cc::text::format("({}, {}, {}, {})", box.min_x, box.min_y, box.max_x, box.max_y);
    EXPECT_TRUE(f.intersects_rect(c.tile));
  }
  // Without north in the arc the point is not kept.
  EXPECT_FALSE(cc::Frustum(1000 - 5e-11, 2000, 0, 90, 80, 180, 90, 0, 100).contains_xyz(1000, 2000, 10));
}

TEST(Frustum, Preconditions) {
  struct Case {
    double min_distance, max_distance;
    std::string want;  // empty: accepted
  };
  // Messages print numbers in plain form, so -0.00001 stays positional and 1e300 prints as 1
  // followed by 300 zeros. NaN min_distance is reported before max_distance is looked at. -0.0
  // counts as non-negative. Equal distances and an infinite max are accepted.
  const Case cases[] = {
      {kNaN, 10, "min_distance must be non-negative, got NaN"},
      {-1, 10, "min_distance must be non-negative, got -1"},
      {-0.00001, 10, "min_distance must be non-negative, got -0.00001"},
      {-kInf, 10, "min_distance must be non-negative, got -inf"},
      {kNaN, kNaN, "min_distance must be non-negative, got NaN"},
      {10, 2.5, "max_distance (2.5) must be >= min_distance (10)"},
      {0.00001, kNaN, "max_distance (NaN) must be >= min_distance (0.00001)"},
      {kInf, 1e300, "max_distance (1" + std::string(300, '0') + ") must be >= min_distance (inf)"},
      {0, 0, ""},
      {-0.0, 0, ""},
      {50, 50, ""},
      {0, kInf, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cc::text::format("{} {}", c.min_distance, c.max_distance));
    try {
      // Returning without a throw must match an empty `want`, so an expected failure that never
      // throws fails at the next line.
      cc::Frustum(0, 0, 0, 0, 0, 90, 0, c.min_distance, c.max_distance);
      EXPECT_EQ(c.want, "");
    } catch (const cc::PreconditionFailure& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
}

// Tile selection must never drop a tile holding a point the frustum keeps:
// every point inside a frustum lies inside its bounding rectangle.
TEST(Frustum, BoundingBoxHoldsEveryContainedPoint) {
  // A fixed seed keeps the random frustums and points the same on every run.
  std::mt19937_64 rng(20261212);
  const auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  int kept = 0;
  for (int i = 0; i < 300; ++i) {
    const double ox = uniform(-1000, 1000), oy = uniform(-1000, 1000), oz = uniform(-50, 50);
    const double phi1 = uniform(-400, 400);
    // Mostly ordinary arcs, sometimes near-full or hair-thin ones.
    const double phi2 = phi1 + (i % 5 == 0 ? uniform(-360, 360) : uniform(-200, 200));
    // Elevations up to 100 degrees pass the vertical on purpose.
    const double theta1 = uniform(-100, 100), theta2 = uniform(-100, 100);
    const double min_distance = i % 4 == 0 ? 0 : uniform(0, 50);
    const double max_distance = min_distance + uniform(0, 200);
    const cc::Frustum f(ox, oy, oz, phi1, theta1, phi2, theta2, min_distance, max_distance);
    const Rect2D box = f.compute_bounding_box();
    for (int j = 0; j < 400; ++j) {
      // Directions and distances a little beyond the ranges, kept only
      // where the point test says so.
      const double r = uniform(0, max_distance * 1.05);
      const double theta = uniform(-std::numbers::pi / 2, std::numbers::pi / 2);
      const double phi = uniform(0, 2 * std::numbers::pi);
      // Azimuth is clockwise from north, so sin(phi) gives x and cos(phi) gives y, matching the
      // point test.
      const double x = ox + r * std::cos(theta) * std::sin(phi);
      const double y = oy + r * std::cos(theta) * std::cos(phi);
      const double z = oz + r * std::sin(theta);
      if (!f.contains_xyz(x, y, z)) continue;
      ++kept;
      // Beyond lying in the rectangle, the kept point's own zero-size rectangle must also
      // intersect, which tests intersects_rect at the border too.
      if (!(x >= box.min_x && x <= box.max_x && y >= box.min_y && y <= box.max_y &&
            f.intersects_rect(Rect2D{x, y, x, y}))) {
        ADD_FAILURE() << cc::text::format(
            "frustum ({}, {}, {}, {}, {}, {}, {}, {}, {}) keeps ({}, {}, {}) outside its "
            "rectangle ({}, {}, {}, {})",
            ox, oy, oz, phi1, theta1, phi2, theta2, min_distance, max_distance, x, y, z,
            box.min_x, box.min_y, box.max_x, box.max_y);
        // Stops at the first escape, so one faulty frustum gives one message.
        return;
      }
    }
  }
  // Guards against a generator that never lands inside.
  EXPECT_GT(kept, 5000);
}

TEST(ZRange, PerGeometry) {
  struct Case {
    const char* name;
    cc::ZRange got;
    double min, max;
  };
  const double slack = 1e-6;
  // The frustum at z = 100 with elevations -30..45 out to 20 reaches down to 100 - 20 sin 30 = 90
  // and up to 100 + 20 sin 45. Looking up 30..60, the lowest point is 10 sin 30 = 5 at the nearest
  // distance, and the highest is 20 sin 60. Elevations up to 120 stop at the vertical, giving 20.
  // A NaN angle opens the range both ways.
  const Case cases[] = {
      {"2D box", cc::z_range(BoundingBox(0, 1, 0, 1)), -kInf, kInf},
      {"3D box", cc::z_range(BoundingBox(0, 1, 0, 1, -2.5, 7.0)), -2.5, 7.0},
      {"box with a floor only", cc::z_range(BoundingBox(0, 1, 0, 1, 3.0)), 3.0, kInf},
      {"cylinder", cc::z_range(cc::VerticalCylinder(0, 0, 5)), -kInf, kInf},
      // Elevations -30..45 at distances 10..20 from z = 100.
      {"frustum", cc::z_range(cc::Frustum(0, 0, 100, 0, -30, 90, 45, 10, 20)), 100 - 20 * 0.5,
       100 + 20 * std::sqrt(0.5)},
      // Above the horizon only: the lowest point is at the nearest distance.
      {"frustum looking up", cc::z_range(cc::Frustum(0, 0, 0, 0, 30, 90, 60, 10, 20)), 10 * 0.5,
       20 * std::sqrt(0.75)},
      // Elevations beyond the vertical hold no more than the vertical.
      {"frustum past the zenith", cc::z_range(cc::Frustum(0, 0, 0, 0, 0, 90, 120, 0, 20)), 0, 20},
      {"frustum with a NaN angle", cc::z_range(cc::Frustum(0, 0, 0, 0, kNaN, 90, 10, 0, 20)), -kInf, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Infinite bounds must match exactly, and finite ones within slack.
    if (std::isinf(c.min)) EXPECT_EQ(c.got.min, c.min); else EXPECT_NEAR(c.got.min, c.min, slack);
    if (std::isinf(c.max)) EXPECT_EQ(c.got.max, c.max); else EXPECT_NEAR(c.got.max, c.max, slack);
    // These two checks let the range be wider than the true one but never narrower.
    EXPECT_LE(c.got.min, c.min);
    EXPECT_GE(c.got.max, c.max);
  }
}

// A box skipped by may_hold must hold no point the geometry keeps: every
// kept point's own degenerate box may hold one, for every geometry kind.
TEST(ZRange, MayHoldEveryContainedPoint) {
  std::mt19937_64 rng(20261213);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  int kept = 0;
  for (int i = 0; i < 200; ++i) {
    const double ox = uniform(-1e6, 1e6), oy = uniform(-1e6, 1e6), oz = uniform(-100, 100);
    const cc::Frustum f(ox, oy, oz, uniform(0, 360), uniform(-90, 90), uniform(0, 360), uniform(-90, 90),
                        i % 3 == 0 ? 0 : uniform(0, 20), uniform(20, 200));
    const cc::VerticalCylinder c(ox, oy, uniform(1, 100));
    const BoundingBox b(ox - 50, ox + 50, oy - 30, oy + 30, oz - 5, oz + 5);
    const cc::ZRange fz = cc::z_range(f), cz = cc::z_range(c), bz = cc::z_range(b);
    for (int j = 0; j < 300; ++j) {
      const double x = ox + uniform(-200, 200), y = oy + uniform(-200, 200), z = oz + uniform(-200, 200);
      const cc::Box3D point{x, y, z, x, y, z};
      // Each geometry shares the random origin, so many of the points within 200 of it are kept.
      // Every kept point must pass may_hold as a degenerate box.
      const auto check = [&](const auto& g, const cc::ZRange& zr, const char* what) {
        if (!g.contains_xyz(x, y, z)) return;
        ++kept;
        if (!cc::may_hold(g, zr, point)) ADD_FAILURE() << what << " keeps a point its box test rejects";
      };
      check(f, fz, "frustum");
      check(c, cz, "cylinder");
      check(b, bz, "box");
    }
  }
  EXPECT_GT(kept, 3000);
}

TEST(ZRange, MayHold) {
  const cc::VerticalCylinder c(0, 0, 10);
  const BoundingBox box(0, 10, 0, 10, 0, 5);
  struct Case {
    const char* name;
    bool cylinder, box;
    cc::Box3D b;
  };
  // The cylinder ignores z, so a box above the bounding box may still hold points for it. Touching
  // the top face counts as holding. A NaN or infinite bound makes may_hold answer true, so such a
  // box is never skipped.
  const Case cases[] = {
      {"inside both", true, true, {1, 1, 1, 2, 2, 2}},
      {"above the box", true, false, {1, 1, 6, 2, 2, 9}},
      {"touching the box's top", true, true, {1, 1, 5, 2, 2, 9}},
      {"beside both", false, false, {20, 20, 0, 30, 30, 1}},
      {"a NaN bound may hold anything", true, true, {20, 20, kNaN, 30, 30, 1}},
      {"an infinite bound too", true, true, {20, 20, 0, kInf, 30, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(cc::may_hold(c, cc::z_range(c), k.b), k.cylinder);
    EXPECT_EQ(cc::may_hold(box, cc::z_range(box), k.b), k.box);
  }
}

TEST(KeepsWhole, OnlyACertainInsideIsTrue) {
  const cc::VerticalCylinder c(0, 0, 10);
  const BoundingBox box(0, 10, 0, 10, 0, 5);
  const BoundingBox flat(0, 10, 0, 10);
  const auto f = cc::Frustum(0, 0, 0, 0, -80, 90, 80, 0, 1000);
  struct Case {
    const char* name;
    bool cylinder, box, flat;
    cc::Box3D b;
  };
  // True only when every point of the box surely lies inside. For the cylinder the box's far
  // corner (10, 10) is about 14.1 from the centre, while (6, 8) lies exactly on the circle. A box
  // crossing the top at 5 is whole for the flat box, which has no z bounds, but not for the 3D
  // box. A NaN bound is never whole.
  const Case cases[] = {
      {"inside all", true, true, true, {1, 1, 1, 2, 2, 2}},
      {"the box itself", false, true, true, {0, 0, 0, 10, 10, 5}},
      {"far corner on the circle", true, true, true, {0, 0, 0, 6, 8, 1}},
      {"far corner just outside the circle", false, true, true, {0, 0, 0, 6, 8.001, 1}},
      {"above the box's top", true, false, true, {1, 1, 4, 2, 2, 6}},
      {"across the box's edge", true, false, false, {-1, 1, 1, 2, 2, 2}},
      {"a NaN bound", false, false, false, {kNaN, 1, 1, 2, 2, 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(cc::keeps_whole(c, k.b), k.cylinder);
    EXPECT_EQ(cc::keeps_whole(box, k.b), k.box);
    EXPECT_EQ(cc::keeps_whole(flat, k.b), k.flat);
    // The frustum never says so.
    EXPECT_FALSE(cc::keeps_whole(f, k.b));
  }
}
