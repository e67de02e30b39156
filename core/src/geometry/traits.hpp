// The extraction-geometry contract and the tile rectangle it is asked about.
#pragma once

#include <concepts>

namespace cloudcull_core {

// A closed axis-aligned horizontal rectangle.
struct Rect2D {
  double min_x = 0;
  double min_y = 0;
  double max_x = 0;
  double max_y = 0;
};

// Every extraction geometry answers two questions: does a point lie inside,
// and may a tile's footprint rectangle meet it. Dispatch is static: the
// pipeline and tile selection are templates over a type modelling this.
template <class G>
concept ExtractGeometry = requires(const G& g, double x, double y, double z, const Rect2D& r) {
  { g.contains_xyz(x, y, z) } -> std::same_as<bool>;
  { g.intersects_rect(r) } -> std::same_as<bool>;
};

}  // namespace cloudcull_core
