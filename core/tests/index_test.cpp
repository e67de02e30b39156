#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>

#include "geometry/bounding_box.hpp"
#include "index/reader.hpp"
#include "index/sqlite.hpp"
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
      {"indicator 0", gpkg_geometry(10, 20, 30, 40, 0x01), {},
       "Geometry has no envelope - WKB parsing not yet implemented"},
      {"indicator 0 header only", bytes_of("GP\0\x01\0\0\0\0", 8), {},
       "Geometry has no envelope - WKB parsing not yet implemented"},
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
      {"empty flag and extended type", gpkg_geometry(10, 20, 30, 40, 0x33, 7), r10},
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
       "Failed to open GeoPackage: unable to open database file: " + dir.path().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reader = TileIndexReader::open(c.path);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), cc::TileIndexError::Kind::GeoPackageOpen);
    EXPECT_EQ(reader.error().display(), c.want);
  }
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
      {"missing file in an existing folder", [](const std::string&) {},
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

TEST(TileIndexReader, MissingFileIsCreated) {
  TempDir dir;
  const std::string file = dir.file("new.gpkg");
  auto reader = TileIndexReader::open(file);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_TRUE(std::filesystem::exists(file));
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
