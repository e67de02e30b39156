#include <gtest/gtest.h>

#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>

#include "geometry/bounding_box.hpp"
#include "index/reader.hpp"
#include "index/sqlite.hpp"
#include "io/local_file.hpp"
#include "support/gpkg_builder.hpp"

namespace cc = cloudcull_core;
using cc::BoundingBox;
using cc::Rect2D;
using cc::TileIndexReader;
using support::Bytes;
using support::GpkgBuilder;
using support::gpkg_geometry;
using support::TempDir;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Equal as doubles, or both NaN.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void expect_rect(const Rect2D& got, const Rect2D& want) {
  EXPECT_TRUE(same(got.min_x, want.min_x)) << got.min_x << " vs " << want.min_x;
  EXPECT_TRUE(same(got.min_y, want.min_y)) << got.min_y << " vs " << want.min_y;
  EXPECT_TRUE(same(got.max_x, want.max_x)) << got.max_x << " vs " << want.max_x;
  EXPECT_TRUE(same(got.max_y, want.max_y)) << got.max_y << " vs " << want.max_y;
}

Bytes bytes_of(const char* s, std::size_t n) { return Bytes(s, s + n); }

Bytes resized(Bytes b, std::size_t n) {
  b.resize(n, 0);
  return b;
}

const BoundingBox kEverything(-1e300, 1e300, -1e300, 1e300);

}  // namespace

TEST(Envelope, Decode) {
  struct Case {
    const char* name;
    Bytes blob;
    std::optional<Rect2D> want;  // absent: the error text below
    const char* error = "";
  };
  const Bytes wkb_polygon = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0, 0, 0};
  const Rect2D r10 = {10, 30, 20, 40};
  const Case cases[] = {
      {"empty", {}, {}, "Geometry blob too short"},
      {"seven bytes", bytes_of("GP\0\x03\0\0\0", 7), {}, "Geometry blob too short"},
      {"header only", bytes_of("GP\0\x03\0\0\0\0", 8), {}, "Geometry blob too short for envelope"},
      {"39 bytes", resized(gpkg_geometry(10, 20, 30, 40), 39), {}, "Geometry blob too short for envelope"},
      {"z indicator 39 bytes", resized(gpkg_geometry(10, 20, 30, 40, 0x05), 39), {},
       "Geometry blob too short for envelope"},
      {"lower-case magic", bytes_of("gp\0\x03\0\0\0\0", 8), {}, "Invalid GeoPackage geometry magic bytes"},
      {"half magic", bytes_of("GQ\0\x03\0\0\0\0", 8), {}, "Invalid GeoPackage geometry magic bytes"},
      {"bare WKB", wkb_polygon, {}, "Invalid GeoPackage geometry magic bytes"},
      // Without an envelope the doubles are read as WKB: a big-endian type 0.
      {"indicator 0 over envelope bytes", gpkg_geometry(10, 20, 30, 40, 0x01), {},
       "Geometry WKB has abstract geometry type 0 (Geometry) at byte 9"},
      {"indicator 0 header only", bytes_of("GP\0\x01\0\0\0\0", 8), {}, "Geometry WKB is truncated at byte 8"},
      {"indicator 5", gpkg_geometry(10, 20, 30, 40, 0x0B), {}, "Unknown envelope type: 5"},
      {"indicator 6", gpkg_geometry(10, 20, 30, 40, 0x0D), {}, "Unknown envelope type: 6"},
      {"indicator 7", gpkg_geometry(10, 20, 30, 40, 0x0F), {}, "Unknown envelope type: 7"},
      {"indicator 7 header only", bytes_of("GP\0\x0F\0\0\0\0", 8), {}, "Unknown envelope type: 7"},
      {"indicator 1", gpkg_geometry(10, 20, 30, 40, 0x03, 0, wkb_polygon), r10},
      {"indicator 2 exactly 40 bytes", gpkg_geometry(10, 20, 30, 40, 0x05), r10},
      {"indicator 3", gpkg_geometry(10, 20, 30, 40, 0x07, 0, Bytes(16, 0)), r10},
      {"indicator 4", gpkg_geometry(10, 20, 30, 40, 0x09, 0, Bytes(32, 0)), r10},
      {"pairs swapped", gpkg_geometry(20, 10, 40, 30), r10},
      {"big-endian", gpkg_geometry(10, 20, 30, 40, 0x02), r10},
      {"big-endian swapped z", gpkg_geometry(-5.5, -7.25, 1e6, 2e6, 0x04, 0, Bytes(16, 0)), Rect2D{-7.25, 1e6, -5.5, 2e6}},
      {"version 1", gpkg_geometry(10, 20, 30, 40, 0x03, 1), r10},
      {"extended type flag", gpkg_geometry(10, 20, 30, 40, 0x23, 7), r10},
      // An empty geometry is never selected, whatever its envelope says.
      {"empty flag with an envelope", gpkg_geometry(10, 20, 30, 40, 0x13), Rect2D{kNaN, kNaN, kNaN, kNaN}},
      {"empty flag and extended type", gpkg_geometry(10, 20, 30, 40, 0x33, 7), Rect2D{kNaN, kNaN, kNaN, kNaN}},
      {"empty flag, no envelope, no WKB", bytes_of("GP\0\x11\0\0\0\0", 8), Rect2D{kNaN, kNaN, kNaN, kNaN}},
      {"empty flag, unknown envelope type", bytes_of("GP\0\x1B\0\0\0\0", 8), {}, "Unknown envelope type: 5"},
      {"all NaN", gpkg_geometry(kNaN, kNaN, kNaN, kNaN), Rect2D{kNaN, kNaN, kNaN, kNaN}},
      {"min x NaN", gpkg_geometry(kNaN, 5, 30, 40), Rect2D{5, 30, kNaN, 40}},
      {"max x NaN", gpkg_geometry(5, kNaN, 30, 40), Rect2D{kNaN, 30, 5, 40}},
      {"min y NaN", gpkg_geometry(10, 20, kNaN, 5), Rect2D{10, 5, 20, kNaN}},
      {"max y NaN", gpkg_geometry(10, 20, 5, kNaN), Rect2D{10, kNaN, 20, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = TileIndexReader::extract_bounds_from_blob(c.blob);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      expect_rect(got.value(), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), cc::TileIndexError::Kind::InvalidGeometry);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

namespace {

// Writes WKB. head() starts a geometry in its own byte order; the counts and
// vertices after it use that order until the next head().
class Wkb {
 public:
  Wkb& head(std::uint32_t type, bool little_endian = true) {
    le_ = little_endian;
    bytes_.push_back(little_endian ? 1 : 0);
    return u32(type);
  }
  Wkb& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (le_ ? 8 * i : 8 * (3 - i))));
    return *this;
  }
  // A vertex: x, y, then `more` ordinates of 1e9 (far outside every case's
  // rectangle, so reading one as x or y shows).
  Wkb& xy(double x, double y, int more = 0) {
    f64(x).f64(y);
    for (int i = 0; i < more; ++i) f64(1e9);
    return *this;
  }
  Wkb& raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // As the body of a GeoPackage value without an envelope.
  Bytes gpkg(std::uint8_t flags = 0x01) const {
    const std::uint8_t header[8] = {0x47, 0x50, 0, flags, 0xE6, 0x10, 0, 0};
    Bytes out(std::begin(header), std::end(header));
    out.resize(8 + bytes_.size());
    std::copy(bytes_.begin(), bytes_.end(), out.begin() + 8);
    return out;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Wkb& f64(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(bits >> (le_ ? 8 * i : 8 * (7 - i))));
    return *this;
  }

  Bytes bytes_;
  bool le_ = true;
};

// A square ring from (x, y) to (x + d, y + d).
Wkb& square(Wkb& w, double x, double y, double d, int more = 0) {
  return w.u32(5).xy(x, y, more).xy(x + d, y, more).xy(x + d, y + d, more).xy(x, y + d, more).xy(x, y, more);
}

Wkb nested_collections(int levels) {
  Wkb w;
  for (int i = 0; i < levels; ++i) w.head(7).u32(1);
  w.head(1).xy(1, 2);
  return w;
}

}  // namespace

// GeoPackage values without an envelope (indicator 0): the rectangle comes
// from the WKB after the header. Byte positions in the messages count from
// the start of the value, whose 8-byte header puts the WKB at byte 8.
TEST(Envelope, FromWkb) {
  struct Case {
    std::string name;
    Bytes blob;
    std::optional<Rect2D> want;  // absent: the error text below
    std::string error = "";
  };
  const Rect2D none = {kNaN, kNaN, kNaN, kNaN};
  const Rect2D line = {1, -3, 5, 2};
  auto line_of = [](std::uint32_t type, int more) { return Wkb().head(type).u32(2).xy(1, 2, more).xy(5, -3, more); };
  std::vector<Case> cases = {
      {"point", Wkb().head(1).xy(3.5, -2).gpkg(), Rect2D{3.5, -2, 3.5, -2}},
      {"point big-endian", Wkb().head(1, false).xy(3.5, -2).gpkg(), Rect2D{3.5, -2, 3.5, -2}},
      {"point, big-endian header flag", Wkb().head(1).xy(3.5, -2).gpkg(0x00), Rect2D{3.5, -2, 3.5, -2}},
      {"empty point (NaNs)", Wkb().head(1).xy(kNaN, kNaN).gpkg(), none},
      {"point with trailing bytes", Wkb().head(1).xy(3.5, -2).raw({1, 2, 3}).gpkg(), Rect2D{3.5, -2, 3.5, -2}},
      {"infinite vertex", Wkb().head(2).u32(2).xy(-kInf, 7).xy(0, 8).gpkg(), Rect2D{-kInf, 7, 0, 8}},
      {"linestring", line_of(2, 0).gpkg(), line},
      {"linestring Z (ISO)", line_of(1002, 1).gpkg(), line},
      {"linestring M (ISO)", line_of(2002, 1).gpkg(), line},
      {"linestring ZM (ISO)", line_of(3002, 2).gpkg(), line},
      {"linestring Z (extended)", line_of(0x80000002u, 1).gpkg(), line},
      {"linestring M (extended)", line_of(0x40000002u, 1).gpkg(), line},
      {"linestring ZM (extended)", line_of(0xC0000002u, 2).gpkg(), line},
      {"circularstring", line_of(8, 0).gpkg(), line},
      {"linestring with an empty vertex", Wkb().head(2).u32(3).xy(1, 2).xy(kNaN, 9).xy(5, -3).gpkg(), line},
      {"empty linestring", Wkb().head(2).u32(0).gpkg(), none},
      {"polygon with a hole", [] { Wkb w; w.head(3).u32(2); square(w, 0, 0, 10); return square(w, 2, 2, 1).gpkg(); }(),
       Rect2D{0, 0, 10, 10}},
      {"polygon ZM big-endian", [] { Wkb w; w.head(3003, false).u32(1); return square(w, -4, 6, 2, 2).gpkg(); }(),
       Rect2D{-4, 6, -2, 8}},
      {"empty polygon", Wkb().head(3).u32(0).gpkg(), none},
      {"triangle", [] { Wkb w; w.head(17).u32(1); return square(w, 1, 1, 1).gpkg(); }(), Rect2D{1, 1, 2, 2}},
      {"multipoint of mixed byte orders with an empty point",
       Wkb().head(4).u32(3).head(1, false).xy(-1, 4).head(1).xy(kNaN, kNaN).head(1).xy(6, 0).gpkg(),
       Rect2D{-1, 0, 6, 4}},
      {"multilinestring", Wkb().head(5).u32(2).head(2).u32(1).xy(0, 0).head(2, false).u32(1).xy(-9, 9).gpkg(),
       Rect2D{-9, 0, 0, 9}},
      {"multipolygon ZM",
       [] {
         Wkb w;
         w.head(3006).u32(2).head(3003).u32(1);
         square(w, 0, 0, 1, 2).head(3003, false).u32(1);
         return square(w, 5, 5, 1, 2).gpkg();
       }(),
       Rect2D{0, 0, 6, 6}},
      {"nested collections",
       [] {
         Wkb w;
         w.head(7).u32(3).head(1).xy(0, 0).head(7).u32(0).head(7, false).u32(1).head(3).u32(1);
         return square(w, 20, 30, 5).gpkg();
       }(),
       Rect2D{0, 0, 25, 35}},
      {"empty collection", Wkb().head(7).u32(0).gpkg(), none},
      {"collection of empties", Wkb().head(7).u32(2).head(1).xy(kNaN, kNaN).head(2).u32(0).gpkg(), none},
      {"compound curve", Wkb().head(9).u32(2).head(2).u32(2).xy(0, 0).xy(1, 1).head(8).u32(3).xy(1, 1).xy(2, 3).xy(3, 1).gpkg(),
       Rect2D{0, 0, 3, 3}},
      {"curve polygon",
       Wkb().head(10).u32(2).head(8).u32(3).xy(0, 0).xy(4, 4).xy(0, 0).head(9).u32(1).head(2).u32(2).xy(1, 1).xy(2, 2).gpkg(),
       Rect2D{0, 0, 4, 4}},
      {"multicurve", Wkb().head(11).u32(2).head(8).u32(1).xy(-1, -1).head(2).u32(1).xy(1, 1).gpkg(), Rect2D{-1, -1, 1, 1}},
      {"multisurface Z", [] { Wkb w; w.head(1012).u32(1).head(1003).u32(1); return square(w, 3, 3, 3, 1).gpkg(); }(),
       Rect2D{3, 3, 6, 6}},
      {"polyhedral surface", [] { Wkb w; w.head(15).u32(1).head(3).u32(1); return square(w, 0, 0, 2).gpkg(); }(),
       Rect2D{0, 0, 2, 2}},
      {"TIN", [] { Wkb w; w.head(16).u32(1).head(17).u32(1); return square(w, 7, 7, 1).gpkg(); }(), Rect2D{7, 7, 8, 8}},
      {"32 levels", nested_collections(31).gpkg(), Rect2D{1, 2, 1, 2}},
      // Failures.
      {"no WKB", Wkb().gpkg(), {}, "Geometry WKB is truncated at byte 8"},
      {"type cut", Wkb().raw({1, 1, 0}).gpkg(), {}, "Geometry WKB is truncated at byte 8"},
      {"point cut", Wkb().head(1).raw(Bytes(15, 0)).gpkg(), {}, "Geometry WKB is truncated at byte 13"},
      {"point Z cut", Wkb().head(1001).xy(1, 2).gpkg(), {}, "Geometry WKB is truncated at byte 13"},
      {"count cut", Wkb().head(2).raw({1, 0}).gpkg(), {}, "Geometry WKB is truncated at byte 13"},
      {"byte order 2", Wkb().raw({2, 1, 0, 0, 0}).xy(0, 0).gpkg(), {}, "Geometry WKB has invalid byte order 2 at byte 8"},
      {"nested byte order", Wkb().head(4).u32(1).raw({0x31, 1, 0, 0, 0}).xy(0, 0).gpkg(), {},
       "Geometry WKB has invalid byte order 49 at byte 17"},
      {"type 18", Wkb().head(18).xy(0, 0).gpkg(), {}, "Geometry WKB has unknown geometry type 18 at byte 9"},
      {"type 4001", Wkb().head(4001).xy(0, 0).gpkg(), {}, "Geometry WKB has unknown geometry type 4001 at byte 9"},
      {"type 1018", Wkb().head(1018).xy(0, 0).gpkg(), {}, "Geometry WKB has unknown geometry type 1018 at byte 9"},
      {"extended flag on an ISO Z code", Wkb().head(0x80000000u | 1001).xy(0, 0).gpkg(), {},
       "Geometry WKB has unknown geometry type 2147484649 at byte 9"},
      {"extended SRID flag", Wkb().head(0x20000001u).u32(4326).xy(0, 0).gpkg(), {},
       "Geometry WKB has unknown geometry type 536870913 at byte 9"},
      {"big-endian type read as little", Wkb().raw({1, 0, 0, 0, 1}).xy(0, 0).gpkg(), {},
       "Geometry WKB has unknown geometry type 16777216 at byte 9"},
      {"type 0", Wkb().head(0).xy(0, 0).gpkg(), {}, "Geometry WKB has abstract geometry type 0 (Geometry) at byte 9"},
      {"curve", Wkb().head(13).u32(0).gpkg(), {}, "Geometry WKB has abstract geometry type 13 (Curve) at byte 9"},
      {"surface Z", Wkb().head(1014).u32(0).gpkg(), {}, "Geometry WKB has abstract geometry type 1014 (Surface) at byte 9"},
      {"nested curve", Wkb().head(11).u32(1).head(13).u32(0).gpkg(), {},
       "Geometry WKB has abstract geometry type 13 (Curve) at byte 18"},
      {"point count past the end", Wkb().head(2).u32(0xFFFFFFFFu).xy(0, 0).gpkg(), {},
       "Geometry WKB announces 4294967295 points at byte 13, more than the 16 bytes left can hold"},
      {"one point too many", Wkb().head(2).u32(3).xy(0, 0).xy(1, 1).raw(Bytes(15, 0)).gpkg(), {},
       "Geometry WKB announces 3 points at byte 13, more than the 47 bytes left can hold"},
      {"Z points counted as 2D", Wkb().head(1002).u32(2).xy(0, 0).xy(1, 1).gpkg(), {},
       "Geometry WKB announces 2 points at byte 13, more than the 32 bytes left can hold"},
      {"ring count past the end", Wkb().head(3).u32(3).u32(0).u32(0).gpkg(), {},
       "Geometry WKB announces 3 rings at byte 13, more than the 8 bytes left can hold"},
      {"ring points past the end", Wkb().head(3).u32(1).u32(5).xy(0, 0).gpkg(), {},
       "Geometry WKB announces 5 points at byte 17, more than the 16 bytes left can hold"},
      {"member count past the end", Wkb().head(4).u32(0x7FFFFFFF).head(1).xy(0, 0).gpkg(), {},
       "Geometry WKB announces 2147483647 geometries at byte 13, more than the 21 bytes left can hold"},
      {"last member cut", Wkb().head(4).u32(3).head(1).xy(0, 0).head(1).xy(1, 1).head(1).gpkg(), {},
       "Geometry WKB is truncated at byte 64"},
      {"33 levels", nested_collections(32).gpkg(), {}, "Geometry WKB nests geometries deeper than 32 levels at byte 296"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = TileIndexReader::extract_bounds_from_blob(c.blob);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      expect_rect(got.value(), *c.want);
      // An empty geometry meets nothing, not even a box over everything.
      EXPECT_EQ(kEverything.intersects_rect(got.value()), !std::isnan(c.want->min_x));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), cc::TileIndexError::Kind::InvalidGeometry);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Every prefix of a valid nested value fails cleanly (never reads past it).
TEST(Envelope, EveryWkbPrefixFails) {
  Wkb w;
  w.head(7).u32(3).head(1001).xy(1, 2, 1).head(3006, false).u32(1).head(3003, false).u32(1);
  square(w, 0, 0, 1, 2).head(9).u32(1).head(8).u32(1).xy(5, 5);
  const Bytes whole = w.gpkg();
  ASSERT_TRUE(TileIndexReader::extract_bounds_from_blob(whole));
  for (std::size_t n = 8; n < whole.size(); ++n) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    const auto got = TileIndexReader::extract_bounds_from_blob(cut);
    ASSERT_FALSE(got) << n;
    EXPECT_EQ(got.error().message().rfind("Geometry WKB ", 0), 0u) << got.error().message();
  }
}

TEST(Utf8, ValidationAndLossyForm) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* problem;  // nullptr: valid
    const char* lossy;
  };
  const Case cases[] = {
      {"ascii", "tiles/a.laz", nullptr, "tiles/a.laz"},
      {"all widths", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray continuation", "abc\x80z", "invalid utf-8 sequence of 1 bytes from index 3", "abc\xEF\xBF\xBDz"},
      {"overlong lead", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0",
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"lead beyond F4", "a\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three", "\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1",
       "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"bad third byte", "\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 0", "\xEF\xBF\xBDz"},
      {"bad fourth byte", "ab\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 2", "ab\xEF\xBF\xBDz"},
      {"cut after lead", "ab\xE2", "incomplete utf-8 byte sequence from index 2", "ab\xEF\xBF\xBD"},
      {"cut after two of four", "\xF0\x9F", "incomplete utf-8 byte sequence from index 0", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cc::sqlite::Utf8Problem problem;
    const bool valid = cc::sqlite::validate_utf8(c.bytes, &problem);
    EXPECT_EQ(valid, c.problem == nullptr);
    if (!valid && c.problem != nullptr) {
      EXPECT_EQ(problem.describe(), c.problem);
    }
    EXPECT_EQ(cc::sqlite::utf8_lossy(c.bytes), c.lossy);
  }
}

TEST(TileIndexReader, QuoteIdentifier) {
  EXPECT_EQ(cc::quote_identifier("tiles"), "\"tiles\"");
  EXPECT_EQ(cc::quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(cc::quote_identifier("\""), "\"\"\"\"");
  EXPECT_EQ(cc::quote_identifier(""), "\"\"");
}

TEST(TileIndexReader, OpenFailures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const std::string missing_dir = dir.file("no/such/dir/index.gpkg");
  const Case cases[] = {
      {"NUL byte", std::string("ab\0c.gpkg", 9), "Failed to open GeoPackage: nul byte found in provided data at position: 2"},
      {"missing directory", missing_dir, "Failed to open GeoPackage: unable to open database file: " + missing_dir},
      {"path not UTF-8", dir.file("no/x\xFFy.gpkg"),
       "Failed to open GeoPackage: unable to open database file: " + dir.file("no/x\xEF\xBF\xBDy.gpkg")},
      {"read-only URI of a missing file", "file:" + dir.file("absent.gpkg") + "?mode=ro",
       "Failed to open GeoPackage: unable to open database file: file:" + dir.file("absent.gpkg") + "?mode=ro"},
      {"a directory", dir.path().string(),
       "Failed to open GeoPackage: disk I/O error: " + dir.path().string()},
      {"missing file in an existing folder", dir.file("absent.gpkg"),
       "Failed to open GeoPackage: unable to open database file: " + dir.file("absent.gpkg")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reader = TileIndexReader::open(c.path);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), cc::TileIndexError::Kind::GeoPackageOpen);
    EXPECT_EQ(reader.error().display(), c.want);
  }
  // Nothing is created by a failed open.
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent.gpkg")));
}

// Each case builds an index in a fresh folder and reads it with a box over
// everything; the display text is what the caller sees.
TEST(TileIndexReader, SelectionFailures) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> build;
    std::string want;
  };
  const Bytes ok = gpkg_geometry(0, 10, 0, 10);
  const Case cases[] = {
      {"empty file", [](const std::string& f) { std::ofstream{f}; },
       "Failed to query tiles: no such table: gpkg_contents"},
      {"not a database",
       [](const std::string& f) { std::ofstream(f) << "location,geom\nthis is text and no SQLite database at all\n"; },
       "Failed to query tiles: file is not a database"},
      {"no feature table",
       [](const std::string& f) {
         GpkgBuilder(f).exec("INSERT INTO gpkg_contents VALUES ('tiles', 'attributes', 'tiles')");
       },
       "Failed to query tiles: No feature tables found"},
      {"table not in gpkg_geometry_columns",
       [](const std::string& f) {
         GpkgBuilder(f).feature_table("tiles").exec("DELETE FROM gpkg_geometry_columns");
       },
       "Failed to query tiles: No geometry column found for table 'tiles': Query returned no rows"},
      {"NULL geometry column name",
       [](const std::string& f) {
         GpkgBuilder(f).feature_table("tiles").exec("UPDATE gpkg_geometry_columns SET column_name = NULL");
       },
       "Failed to query tiles: No geometry column found for table 'tiles': "
       "Invalid column type Null at index: 0, name: column_name"},
      {"no location column",
       [](const std::string& f) {
         GpkgBuilder(f).feature_table("tiles").exec("ALTER TABLE tiles RENAME COLUMN location TO path");
       },
       "Failed to query tiles: Failed to prepare query: no such column: location"},
      {"registered geometry column missing",
       [](const std::string& f) {
         GpkgBuilder(f)
             .feature_table("tiles")
             .tile("tiles", "a.las", 0, 1, 0, 1)
             .exec("UPDATE gpkg_geometry_columns SET column_name = 'shape'");
       },
       "Failed to query tiles: Failed to prepare query: no such column: shape"},
      {"registered table missing",
       [](const std::string& f) {
         GpkgBuilder(f).feature_table("tiles").exec("DROP TABLE tiles");
       },
       "Failed to query tiles: Failed to prepare query: no such table: tiles"},
      {"NULL location",
       [&](const std::string& f) { GpkgBuilder(f).feature_table("tiles").row("tiles", {}, ok); },
       "Failed to query tiles: Invalid column type Null at index: 0, name: location"},
      {"integer location",
       [&](const std::string& f) { GpkgBuilder(f).feature_table("tiles").row("tiles", std::int64_t{7}, ok); },
       "Failed to query tiles: Invalid column type Integer at index: 0, name: location"},
      {"blob location",
       [&](const std::string& f) { GpkgBuilder(f).feature_table("tiles").row("tiles", Bytes{'a'}, ok); },
       "Failed to query tiles: Invalid column type Blob at index: 0, name: location"},
      {"NULL geometry",
       [](const std::string& f) { GpkgBuilder(f).feature_table("tiles").row("tiles", "a.las", {}); },
       "Failed to query tiles: Invalid column type Null at index: 1, name: geom"},
      {"real geometry",
       [](const std::string& f) { GpkgBuilder(f).feature_table("tiles", "footprint").row("tiles", "a.las", 1.5); },
       "Failed to query tiles: Invalid column type Real at index: 1, name: footprint"},
      {"text geometry",
       [](const std::string& f) { GpkgBuilder(f).feature_table("tiles").row("tiles", "a.las", "POLYGON"); },
       "Failed to query tiles: Invalid column type Text at index: 1, name: geom"},
      {"location not UTF-8",
       [&](const std::string& f) {
         GpkgBuilder(f).feature_table("tiles").row("tiles", std::string("ab\xFF.las"), ok);
       },
       "Failed to query tiles: Conversion error from type Text at index: 0, "
       "invalid utf-8 sequence of 1 bytes from index 2"},
      {"location ends inside a sequence",
       [&](const std::string& f) { GpkgBuilder(f).feature_table("tiles").row("tiles", std::string("ab\xE2\x82"), ok); },
       "Failed to query tiles: Conversion error from type Text at index: 0, "
       "incomplete utf-8 byte sequence from index 2"},
      {"undecodable geometry after good rows",
       [&](const std::string& f) {
         GpkgBuilder(f)
             .feature_table("tiles")
             .row("tiles", "a.las", ok)
             .row("tiles", "b.las", ok)
             .row("tiles", "c.las", resized(ok, 20));
       },
       "Failed to query tiles: Invalid geometry in tile index: Geometry blob too short for envelope"},
      {"empty blob",
       [](const std::string& f) { GpkgBuilder(f).feature_table("tiles").row("tiles", "a.las", Bytes{}); },
       "Failed to query tiles: Invalid geometry in tile index: Geometry blob too short"},
      {"NULL table name after a valid one",
       [](const std::string& f) {
         GpkgBuilder(f).feature_table("tiles").exec("INSERT INTO gpkg_contents VALUES (NULL, 'features', 'x')");
       },
       "Failed to query tiles: Invalid column type Null at index: 0, name: table_name"},
      {"empty feature table", [](const std::string& f) { GpkgBuilder(f).feature_table("tiles"); },
       "No tiles found intersecting the extraction geometry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("index.gpkg");
    c.build(file);
    auto reader = TileIndexReader::open(file);
    ASSERT_TRUE(reader) << reader.error().display();
    const auto tiles = reader->read_tiles(std::nullopt, kEverything);
    ASSERT_FALSE(tiles);
    EXPECT_EQ(tiles.error().display(), c.want);
    EXPECT_EQ(tiles.error().source(), nullptr);
  }
}

// Rows without an envelope are placed by their WKB; empty ones are never
// selected, not even by a box over everything; a malformed one stops the
// selection like any undecodable geometry.
TEST(TileIndexReader, SelectsRowsWithoutEnvelope) {
  TempDir dir;
  const std::string file = dir.file("index.gpkg");
  Wkb polygon;
  polygon.head(3).u32(1);
  square(polygon, 100, 100, 10);
  GpkgBuilder(file)
      .feature_table("tiles")
      .row("tiles", "point.laz", Wkb().head(1).xy(5, 5).gpkg())
      .row("tiles", "empty-flag.laz", Wkb().head(1).xy(5, 5).gpkg(0x11))
      .row("tiles", "nan-point.laz", Wkb().head(1).xy(kNaN, kNaN).gpkg())
      .row("tiles", "polygon.laz", polygon.gpkg())
      .tile("tiles", "enveloped.laz", 0, 10, 0, 10);
  auto reader = TileIndexReader::open(file);
  ASSERT_TRUE(reader) << reader.error().display();
  const auto names = [&](const BoundingBox& box) {
    std::string out;
    auto tiles = reader->read_tiles(std::nullopt, box);
    if (!tiles) return tiles.error().display();
    for (const auto& t : tiles.value()) out += t.location + " ";
    return out;
  };
  EXPECT_EQ(names(kEverything), "point.laz polygon.laz enveloped.laz ");
  EXPECT_EQ(names(BoundingBox(0, 6, 0, 6)), "point.laz enveloped.laz ");
  EXPECT_EQ(names(BoundingBox(105, 200, 110, 200)), "polygon.laz ");
  EXPECT_EQ(names(BoundingBox(6, 7, 6, 7)), "enveloped.laz ");

  GpkgBuilder(dir.file("bad.gpkg")).feature_table("tiles").row("tiles", "bad.laz", Wkb().head(2).u32(9).gpkg());
  auto bad = TileIndexReader::open(dir.file("bad.gpkg"));
  ASSERT_TRUE(bad) << bad.error().display();
  const auto tiles = bad->read_tiles(std::nullopt, kEverything);
  ASSERT_FALSE(tiles);
  EXPECT_EQ(tiles.error().display(),
            "Failed to query tiles: Invalid geometry in tile index: "
            "Geometry WKB announces 9 points at byte 13, more than the 0 bytes left can hold");
}

TEST(TileIndexReader, SelectsInRowOrderWithDuplicates) {
  TempDir dir;
  const std::string file = dir.file("index.gpkg");
  GpkgBuilder(file)
      .feature_table("tiles")
      .tile("tiles", "d/a.laz", 0, 10, 0, 10)
      .tile("tiles", "d/far.laz", 500, 510, 500, 510)
      .tile("tiles", "d/c.laz", 20, 10, 20, 10)  // pairs stored swapped
      .tile("tiles", "d/a.laz", 0, 10, 0, 10)
      .tile("tiles", "d/corner.laz", -10, 0, -10, 0)  // touches the box at one corner
      .tile("tiles", "d/past.laz", -10, -1e-9, 0, 10);
  auto reader = TileIndexReader::open(file);
  ASSERT_TRUE(reader) << reader.error().display();
  const auto tiles = reader->read_tiles(std::nullopt, BoundingBox(0, 15, 0, 15));
  ASSERT_TRUE(tiles) << tiles.error().display();
  struct Want {
    const char* location;
    Rect2D bounds;
  };
  const Want want[] = {
      {"d/a.laz", {0, 0, 10, 10}}, {"d/c.laz", {10, 10, 20, 20}}, {"d/a.laz", {0, 0, 10, 10}}, {"d/corner.laz", {-10, -10, 0, 0}}};
  ASSERT_EQ(tiles->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tiles.value()[i].location, want[i].location);
    expect_rect(tiles.value()[i].bounds, want[i].bounds);
  }

  const auto none = reader->read_tiles(std::nullopt, BoundingBox(1000, 1001, 1000, 1001));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), cc::TileIndexError::Kind::NoTilesFound);
}

TEST(TileIndexReader, FirstFeatureTableAndExplicitTable) {
  TempDir dir;
  const std::string file = dir.file("index.gpkg");
  GpkgBuilder(file)
      .exec("INSERT INTO gpkg_contents VALUES ('styles', 'attributes', 'styles')")
      .feature_table("first", "shape")
      .feature_table("second")
      .tile("first", "one.las", 0, 1, 0, 1)
      .tile("second", "two.las", 0, 1, 0, 1);
  auto opened = TileIndexReader::open(file);
  ASSERT_TRUE(opened) << opened.error().display();
  TileIndexReader reader = std::move(opened).value();

  const auto tables = reader.list_tables();
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables.value(), (std::vector<std::string>{"first", "second"}));
  const auto column = reader.find_geometry_column("first");
  ASSERT_TRUE(column);
  EXPECT_EQ(column.value(), "shape");

  auto first = reader.read_tiles(std::nullopt, kEverything);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().location, "one.las");

  // A failure leaves the reader usable.
  const auto missing = reader.read_tiles("nope", kEverything);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Failed to query tiles: No geometry column found for table 'nope': Query returned no rows");

  auto second = reader.read_tiles("second", kEverything);
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().location, "two.las");
}

// Names read from the index are quoted as identifiers, so a name holding
// quotes or a second statement selects from exactly that table.
TEST(TileIndexReader, HostileNames) {
  struct Case {
    const char* name;
    std::string table;
    std::string column;
  };
  const Case cases[] = {
      {"quote in table and column", "ti\"les", "ge\"om"},
      {"quote and semicolon", "x\"; DROP TABLE victim; --", "g\" FROM victim; --"},
      {"only a quote", "\"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("index.gpkg");
    GpkgBuilder(file)
        .feature_table(c.table, c.column)
        .tile(c.table, "inside.las", 0, 1, 0, 1)
        .exec("CREATE TABLE victim (location TEXT); INSERT INTO victim VALUES ('victim.las')");
    auto reader = TileIndexReader::open(file);
    ASSERT_TRUE(reader) << reader.error().display();
    const auto tiles = reader->read_tiles(std::nullopt, kEverything);
    ASSERT_TRUE(tiles) << tiles.error().display();
    ASSERT_EQ(tiles->size(), 1u);
    EXPECT_EQ(tiles->front().location, "inside.las");
    // The other table is still there and untouched.
    const auto victim = reader->read_tiles("victim", kEverything);
    ASSERT_FALSE(victim);
    EXPECT_EQ(victim.error().display(),
              "Failed to query tiles: No geometry column found for table 'victim': Query returned no rows");
  }
}

namespace {

// Records every rectangle it is asked about and answers from a fixed rule.
struct RecordingGeometry {
  std::vector<Rect2D>* seen;
  bool contains_xyz(double, double, double) const { return false; }
  bool intersects_rect(const Rect2D& r) const {
    seen->push_back(r);
    return std::isnan(r.max_x);
  }
};
static_assert(cc::ExtractGeometry<RecordingGeometry>);

}  // namespace

TEST(TileIndexReader, NaNEnvelopesReachTheGeometry) {
  TempDir dir;
  const std::string file = dir.file("index.gpkg");
  GpkgBuilder(file)
      .feature_table("tiles")
      .tile("tiles", "nan.las", kNaN, kNaN, kNaN, kNaN)
      .tile("tiles", "plain.las", 0, 1, 0, 1)
      .tile("tiles", "half.las", 5, kNaN, 0, 1);
  auto reader = TileIndexReader::open(file);
  ASSERT_TRUE(reader) << reader.error().display();
  std::vector<Rect2D> seen;
  const auto tiles = reader->read_tiles(std::nullopt, RecordingGeometry{&seen});
  ASSERT_TRUE(tiles) << tiles.error().display();
  ASSERT_EQ(seen.size(), 3u);
  expect_rect(seen[0], {kNaN, kNaN, kNaN, kNaN});
  expect_rect(seen[1], {0, 0, 1, 1});
  expect_rect(seen[2], {kNaN, 0, 5, 1});
  ASSERT_EQ(tiles->size(), 1u);
  EXPECT_EQ(tiles->front().location, "nan.las");

  // A box never selects a tile with NaN bounds.
  const auto boxed = reader->read_tiles(std::nullopt, BoundingBox(-1e300, 1e300, -1e300, 1e300));
  ASSERT_TRUE(boxed);
  ASSERT_EQ(boxed->size(), 1u);
  EXPECT_EQ(boxed->front().location, "plain.las");
}

TEST(TileIndexReader, ReadOnlyUri) {
  TempDir dir;
  const std::string file = dir.file("index.gpkg");
  GpkgBuilder(file).feature_table("tiles").tile("tiles", "a.las", 0, 1, 0, 1);
  auto reader = TileIndexReader::open("file:" + file + "?mode=ro");
  ASSERT_TRUE(reader) << reader.error().display();
  const auto tiles = reader->read_tiles(std::nullopt, kEverything);
  ASSERT_TRUE(tiles) << tiles.error().display();
  ASSERT_EQ(tiles->size(), 1u);
  EXPECT_EQ(tiles->front().location, "a.las");
}

// Waits out the busy timeout once.
TEST(TileIndexReader, LockedIndex) {
  TempDir dir;
  const std::string file = dir.file("index.gpkg");
  GpkgBuilder(file).feature_table("tiles").tile("tiles", "a.las", 0, 1, 0, 1);
  auto reader = TileIndexReader::open(file);
  ASSERT_TRUE(reader) << reader.error().display();

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto tiles = reader->read_tiles(std::nullopt, kEverything);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(tiles);
  EXPECT_EQ(tiles.error().display(), "Failed to query tiles: database is locked");

  // Once the lock is gone the same reader reads the index.
  const auto again = reader->read_tiles(std::nullopt, kEverything);
  ASSERT_TRUE(again) << again.error().display();
}

// An index written by GDAL, as users make them (core/tests/data/make_gdal_tiles.py writes it).
TEST(TileIndexReader, GdalMadeIndex) {
  const std::string file = std::string(CLOUDCULL_TEST_DATA) + "/gdal_tiles.gpkg";
  auto reader = TileIndexReader::open(file);
  ASSERT_TRUE(reader) << reader.error().display();
  struct Case {
    const char* name;
    BoundingBox box;
    std::vector<std::pair<std::string, Rect2D>> want;
  };
  const Rect2D sw = {500000, 5700000, 501000, 5701000};
  const Rect2D se = {501000, 5700000, 502000, 5701000};
  const Case cases[] = {
      {"everything",
       kEverything,
       {{"tiles/32_500_5700.laz", sw},
        {"tiles/32_501_5700.laz", se},
        {"tiles/32_500_5701.laz", {500000, 5701000, 501000, 5702000}},
        {"tiles/32_501_5701.laz", {501000, 5701000, 502000, 5702000}},
        {"tiles/odd_edges.las", {502000.25, 5700000.125, 502999.75, 5700999.875}},
        {"tiles/32_500_5700.laz", sw}}},
      {"south row, touching the shared edge",
       BoundingBox(500500, 501000, 5700100, 5700200),
       {{"tiles/32_500_5700.laz", sw}, {"tiles/32_501_5700.laz", se}, {"tiles/32_500_5700.laz", sw}}},
      {"just short of the fractional edge", BoundingBox(501999.9, 502000.2, 5700500, 5700600), {{"tiles/32_501_5700.laz", se}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tiles = reader->read_tiles(std::nullopt, c.box);
    ASSERT_TRUE(tiles) << tiles.error().display();
    ASSERT_EQ(tiles->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(tiles.value()[i].location, c.want[i].first);
      expect_rect(tiles.value()[i].bounds, c.want[i].second);
    }
  }
}

// An index opened by its URL: a failure to fetch it is an open failure that
// shows the URL with its secrets hidden, and its relative locations are
// taken from the URL's folder (here the GDAL-made index read from a local
// file, as though it had come from that URL).
TEST(TileIndexReader, IndexAtAUrl) {
  const auto failed = TileIndexReader::open("http://user:pw@127.0.0.1:9/set/index.gpkg?X-Amz-Signature=s3cr3t");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), cc::TileIndexError::Kind::GeoPackageOpen);
  const std::string shown = failed.error().display();
  EXPECT_EQ(shown.rfind("Failed to open GeoPackage: ", 0), 0u) << shown;
  EXPECT_NE(shown.find("http://user:***@127.0.0.1:9/set/index.gpkg?X-Amz-Signature=***"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(":pw@"), std::string::npos) << shown;

  const std::string file = std::string(CLOUDCULL_TEST_DATA) + "/gdal_tiles.gpkg";
  auto source = cc::io::LocalFile::open(file);
  ASSERT_TRUE(source) << source.error().message;
  auto reader = TileIndexReader::open(std::make_shared<const cc::io::LocalFile>(std::move(source).value()),
                                      "https://host/set/index.gpkg?X-Amz-Signature=s3cr3t");
  ASSERT_TRUE(reader) << reader.error().display();
  const auto tiles = reader->read_tiles(std::nullopt, BoundingBox(500500, 501500, 5700100, 5700200));
  ASSERT_TRUE(tiles) << tiles.error().display();
  std::vector<std::string> locations;
  for (const auto& t : tiles.value()) locations.push_back(t.location);
  EXPECT_EQ(locations, (std::vector<std::string>{"https://host/set/tiles/32_500_5700.laz",
                                                 "https://host/set/tiles/32_501_5700.laz",
                                                 "https://host/set/tiles/32_500_5700.laz"}));
}
