/*
 * Checks TileIndexError on four things. display() gives a readable message per kind. debug() names
 * the kind and shows its text in quoted form. Only the point-cloud I/O kind exposes its wrapped
 * LasError through source(). A result holding an error can be reassigned from another thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "error/tile_index_error.hpp"

namespace cc = cloudcull_core;
using cc::TileIndexError;

TEST(TileIndexError, DisplayAndDebug) {
  struct Case {
    TileIndexError err;
    const char* display;
    const char* debug;
  };
  // In debug() the message is quoted and escaped, so "a\\b\n" turns into "a\\\\b\\n" while
  // display() keeps it raw. A wrapped LasError nests its own kind, as PointCloudIO(Io(...)). An
  // empty output_error message still keeps the "Output file error: " prefix.
  const Case cases[] = {
      {TileIndexError::geopackage_open("unable to open \"x\""), "Failed to open GeoPackage: unable to open \"x\"",
       "GeoPackageOpen(\"unable to open \\\"x\\\"\")"},
      {TileIndexError::tile_query("No feature tables found"), "Failed to query tiles: No feature tables found",
       "TileQuery(\"No feature tables found\")"},
      {TileIndexError::invalid_geometry("Geometry blob too short"),
       "Invalid geometry in tile index: Geometry blob too short", "InvalidGeometry(\"Geometry blob too short\")"},
      {TileIndexError(cc::las::LasError(cc::las::LasError::Kind::Io, "no such file")),
       "LAS/LAZ file error: no such file", "PointCloudIO(Io(\"no such file\"))"},
      {TileIndexError::no_tiles_found(), "No tiles found intersecting the extraction geometry", "NoTilesFound"},
      {TileIndexError::output_error(""), "Output file error: ", "OutputError(\"\")"},
      {TileIndexError::tile_query("a\\b\n"), "Failed to query tiles: a\\b\n", "TileQuery(\"a\\\\b\\n\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.err.display(), c.display);
    EXPECT_EQ(c.err.debug(), c.debug);
  }
}

TEST(TileIndexError, SourceOnlyForPointCloudIO) {
  const TileIndexError io(cc::las::LasError(cc::las::LasError::Kind::Format, "not a LAS file"));
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->display(), "not a LAS file");
  EXPECT_EQ(TileIndexError::tile_query("x").source(), nullptr);
  EXPECT_EQ(TileIndexError::no_tiles_found().source(), nullptr);
}

TEST(TileIndexError, CrossesThreads) {
  cc::CoreResult<int> r = TileIndexError::output_error("disk full");
  // The worker replaces the error already held in r through the by-reference capture. The join
  // must come before r is read.
  std::thread t([&] { r = TileIndexError::tile_query("from a worker"); });
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Failed to query tiles: from a worker");
  // A default-made CoreResult<void> is a success.
  cc::CoreResult<void> ok;
  EXPECT_TRUE(ok);
}
