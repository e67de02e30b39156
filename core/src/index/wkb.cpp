#include "index/wkb.hpp"

#include <bit>
#include <cmath>

#include "text/text.hpp"

namespace cloudcull_core {
namespace {

// Well-Known Binary, as far as the extent needs it. Every geometry, nested
// ones included, starts with
//   1  byte order: 0 big-endian, 1 little-endian (for this geometry's fields)
//   4  type: ISO code = base type + 1000 (Z), 2000 (M) or 3000 (ZM), or an
//      extended code = base type | 0x80000000 (Z) | 0x40000000 (M)
// then by base type:
//   Point (1)                              one vertex
//   LineString (2), CircularString (8)     u32 n, n vertices
//   Polygon (3), Triangle (17)             u32 rings, per ring u32 n, n vertices
//   MultiPoint (4) ... GeometryCollection (7), CompoundCurve (9),
//   CurvePolygon (10), MultiCurve (11), MultiSurface (12),
//   PolyhedralSurface (15), TIN (16)       u32 n, n whole geometries
// A vertex is x, y, then z and/or m: 8 bytes each. Geometry (0), Curve (13)
// and Surface (14) are abstract and never stored.
enum BaseType : std::uint32_t {
  kPoint = 1,
  kLineString = 2,
  kPolygon = 3,
  kCircularString = 8,
  kCurve = 13,
  kSurface = 14,
  kTriangle = 17,
};

constexpr std::uint32_t kExtendedZ = 0x80000000u;
constexpr std::uint32_t kExtendedM = 0x40000000u;
// Byte order and type: nothing nested can be smaller than this plus a count.
constexpr std::size_t kSmallestGeometry = 1 + 4 + 4;

const char* abstract_name(std::uint32_t base) {
  switch (base) {
    case kCurve: return "Curve";
    case kSurface: return "Surface";
    default: return "Geometry";
  }
}

class Scanner {
 public:
  Scanner(std::span<const std::uint8_t> wkb, std::size_t at) : data_(wkb), base_(at) {}

  CoreResult<void> geometry(int depth) {
    const std::size_t start = pos_;
    if (depth > kWkbMaxDepth) {
      return TileIndexError::invalid_geometry(
          text::format("Geometry WKB nests geometries deeper than {} levels at byte {}", kWkbMaxDepth, where(start)));
    }
    if (left() < 5) return truncated(start);
    const std::uint8_t order = data_[pos_];
    if (order > 1) {
      return TileIndexError::invalid_geometry(
          text::format("Geometry WKB has invalid byte order {} at byte {}", order, where(start)));
    }
    const bool le = order == 1;
    ++pos_;
    const std::uint32_t code = u32(le);

    // Extended flags go with a plain two-dimensional code only.
    const bool ext_z = (code & kExtendedZ) != 0;
    const bool ext_m = (code & kExtendedM) != 0;
    const std::uint32_t iso = code & ~(kExtendedZ | kExtendedM);
    const std::uint32_t dim = iso / 1000;
    const std::uint32_t base = iso % 1000;
    if (dim > 3 || ((ext_z || ext_m) && dim != 0) || base > kTriangle) {
      return TileIndexError::invalid_geometry(
          text::format("Geometry WKB has unknown geometry type {} at byte {}", code, where(start + 1)));
    }
    if (base == 0 || base == kCurve || base == kSurface) {
      return TileIndexError::invalid_geometry(text::format("Geometry WKB has abstract geometry type {} ({}) at byte {}",
                                                           code, abstract_name(base), where(start + 1)));
    }
    const std::size_t vertex = 8 * (2 + (dim == 1 || dim == 3) + (dim == 2 || dim == 3) + ext_z + ext_m);

    switch (base) {
      case kPoint:
        if (left() < vertex) return truncated(pos_);
        add_vertex(le, vertex);
        return {};
      case kLineString:
      case kCircularString:
        return vertices(le, vertex);
      case kPolygon:
      case kTriangle: {
        auto rings = count(le, 4, "rings");
        if (!rings) return std::move(rings).error();
        for (std::uint32_t i = 0; i < rings.value(); ++i) {
          auto r = vertices(le, vertex);
          if (!r) return r;
        }
        return {};
      }
      default: {
        // Members are not checked against the collection's kind: any
        // geometry's vertices extend the rectangle the same way.
        auto members = count(le, kSmallestGeometry, "geometries");
        if (!members) return std::move(members).error();
        for (std::uint32_t i = 0; i < members.value(); ++i) {
          auto r = geometry(depth + 1);
          if (!r) return r;
        }
        return {};
      }
    }
  }

  Rect2D rect() const { return any_ ? Rect2D{min_x_, min_y_, max_x_, max_y_} : kNoFootprint; }

 private:
  std::size_t left() const { return data_.size() - pos_; }
  std::size_t where(std::size_t pos) const { return base_ + pos; }

  TileIndexError truncated(std::size_t pos) const {
    return TileIndexError::invalid_geometry(text::format("Geometry WKB is truncated at byte {}", where(pos)));
  }

  std::uint64_t load(bool le, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const int shift = le ? 8 * i : 8 * (bytes - 1 - i);
      v |= std::uint64_t{data_[pos_ + static_cast<std::size_t>(i)]} << shift;
    }
    pos_ += static_cast<std::size_t>(bytes);
    return v;
  }
  std::uint32_t u32(bool le) { return static_cast<std::uint32_t>(load(le, 4)); }
  double f64(bool le) { return std::bit_cast<double>(load(le, 8)); }

  // A u32 count of items of at least `item_size` bytes each, checked against
  // the bytes left before anything loops over it.
  CoreResult<std::uint32_t> count(bool le, std::size_t item_size, const char* noun) {
    const std::size_t at = pos_;
    if (left() < 4) return truncated(at);
    const std::uint32_t n = u32(le);
    if (n > left() / item_size) {
      return TileIndexError::invalid_geometry(
          text::format("Geometry WKB announces {} {} at byte {}, more than the {} bytes left can hold", n, noun,
                       where(at), left()));
    }
    return n;
  }

  CoreResult<void> vertices(bool le, std::size_t vertex) {
    auto n = count(le, vertex, "points");
    if (!n) return std::move(n).error();
    for (std::uint32_t i = 0; i < n.value(); ++i) add_vertex(le, vertex);
    return {};
  }

  // Reads one vertex (whose bytes are known to be there) and keeps its x/y.
  void add_vertex(bool le, std::size_t vertex) {
    const double x = f64(le);
    const double y = f64(le);
    pos_ += vertex - 16;
    if (std::isnan(x) || std::isnan(y)) return;
    if (!any_) {
      min_x_ = max_x_ = x;
      min_y_ = max_y_ = y;
      any_ = true;
      return;
    }
    if (x < min_x_) min_x_ = x;
    if (x > max_x_) max_x_ = x;
    if (y < min_y_) min_y_ = y;
    if (y > max_y_) max_y_ = y;
  }

  std::span<const std::uint8_t> data_;
  std::size_t base_;
  std::size_t pos_ = 0;
  bool any_ = false;
  double min_x_ = 0, min_y_ = 0, max_x_ = 0, max_y_ = 0;
};

}  // namespace

CoreResult<Rect2D> wkb_bounds(std::span<const std::uint8_t> wkb, std::size_t at) {
  Scanner scanner(wkb, at);
  auto r = scanner.geometry(1);
  if (!r) return std::move(r).error();
  return scanner.rect();
}

}  // namespace cloudcull_core
