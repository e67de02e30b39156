#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geometry/bounding_box.hpp"

namespace cc = cloudcull_core;
using cc::BoundingBox;
using cc::Rect2D;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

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
