/*
 * Runs ExtractionPipeline end to end over three small LAS tiles listed in a GeoPackage index, and
 * checks the statistics it returns, the log records it emits and the output file it leaves. Before
 * each test the fixture writes fresh tiles and an index into a temporary directory. A test may
 * then delete or damage a tile, install a LogCapture and call execute with a box, cylinder or
 * frustum before comparing counts and messages. With the third constructor argument true the run
 * adds Info records; with false the tests expect only warnings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "geometry/bounding_box.hpp"
#include "geometry/cylinder.hpp"
#include "geometry/frustum.hpp"
#include "log/log.hpp"
#include "pipeline/executor.hpp"
#include "pointcloud/read/reader.hpp"
#include "support/gpkg_builder.hpp"
#include "support/las_builder.hpp"
#include "support/log_capture.hpp"
#include "text/text.hpp"

namespace cc = cloudcull_core;
using cc::BoundingBox;
using cc::ExtractionPipeline;

namespace {

using support::LogCapture;

// Three tiles side by side along x: A [0,10), B [10,20), C [20,30); each tile
// holds `n` points on a diagonal of its square, in format 1.
class PipelineTest : public ::testing::Test {
 protected:
  // Tile t gets points i = 0..9 at x = 10t + i + 0.5, y = i + 0.5 and z = i. For tile B (t = 1)
  // that runs from (10.5, 0.5, 0) to (19.5, 9.5, 9), so every point lies strictly inside its own
  // square and a y or z limit keeps a predictable count.
  void SetUp() override {
    for (int t = 0; t < 3; ++t) {
      // 'A' + t names the files A.las, B.las and C.las, in the same order as tiles_.
      const std::string name = std::string(1, static_cast<char>('A' + t)) + ".las";
      auto header = cloudcull_test::make_header(1, 2);
      header.offset = {0, 0, 0};
      std::vector<cc::PointRecord> points;
      for (int i = 0; i < 10; ++i) {
        auto p = cloudcull_test::make_point(1, 0, i);
        p.x = t * 10 + i + 0.5;
        p.y = i + 0.5;
        p.z = i;
        points.push_back(p);
      }
      tiles_.push_back(cloudcull_test::write_file(dir_.path() / name, cloudcull_test::file_bytes(header, points)));
    }
    index_ = dir_.file("index.gpkg");
    support::GpkgBuilder gpkg(index_);
    gpkg.feature_table("tiles");
    // Each index entry spans x from 10t to 10t + 10 and y from 0 to 10, the same square its points
    // lie in.
    for (int t = 0; t < 3; ++t) gpkg.tile("tiles", tiles_[t], t * 10, t * 10 + 10, 0, 10);
    out_ = dir_.file("out.las");
  }

  // Returns the exact text the reader reports for a path, or "opened" when it opens, so tests can
  // build the warning or error the pipeline must repeat for a damaged tile.
  std::string open_error(const std::string& path) {
    auto r = cc::PointCloudReader::open(path);
    return r ? std::string("opened") : r.error().display();
  }

  support::TempDir dir_;
  std::vector<std::string> tiles_;
  std::string index_;
  std::string out_;
};

constexpr const char* kTarget = "cloudcull_core::pipeline::executor";

// Tile B is removed before the run. The box keeps y below 4.9, so A and C each pass points i =
// 0..4: 10 + 10 are read and 5 + 5 written. tiles_processed is still 3 even though B fails.
TEST_F(PipelineTest, VerboseRecordsInOrderWithTheirLevels) {
  std::filesystem::remove(tiles_[1]);
  // Taken before the capture starts, so this probe adds no records; its text must be what the
  // pipeline puts after the colon in its warning.
  const std::string missing = open_error(tiles_[1]);
  LogCapture log;
  auto stats = ExtractionPipeline(index_, out_, true).execute(BoundingBox(0, 30, 0, 4.9));
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->tiles_processed, 3u);
  EXPECT_EQ(stats->points_read, 20u);
  EXPECT_EQ(stats->points_written, 10u);

  const auto records = log.records();
  for (const auto& r : records) EXPECT_EQ(r.target, kTarget) << r.message;
  const auto q = [](const std::string& s) { return cc::text::quoted(s); };
  const std::vector<std::string> info = log.messages(cc::log::Level::Info);
  const std::vector<std::string> warn = log.messages(cc::log::Level::Warn);
  EXPECT_EQ(warn, std::vector<std::string>{"Failed to open " + q(tiles_[1]) + ": " + missing});
  // The calling thread's records come in step order; the tile tasks' records
  // lie between "Found" and "Total" in any order.
  ASSERT_EQ(info.size(), 9u);
  EXPECT_EQ(info[0], "Opening tile index: " + q(index_));
  EXPECT_EQ(info[1], "Found 3 intersecting tiles");
  // There are three Processing lines, one per tile including the missing B, and Tile lines only
  // for A and C. Together with Opening, Found, Total and Wrote they make the nine Info records
  // asserted above.
  std::vector<std::string> want_tasks = {
      "Processing tile: " + q(tiles_[0]), "Processing tile: " + q(tiles_[1]), "Processing tile: " + q(tiles_[2]),
      "Tile " + q(tiles_[0]) + ": 10 -> 5 points", "Tile " + q(tiles_[2]) + ": 10 -> 5 points"};
  std::sort(want_tasks.begin(), want_tasks.end());
  std::vector<std::string> all_tasks;
  // Scans all records rather than the Info list and sorts both sides, so the check holds whatever
  // order the tile tasks ran in. rfind(prefix, 0) == 0 is a starts-with test, and "Total" does not
  // match "Tile ".
  for (const auto& r : records) {
    if (r.message.rfind("Processing tile: ", 0) == 0 || r.message.rfind("Tile ", 0) == 0) all_tasks.push_back(r.message);
  }
  std::sort(all_tasks.begin(), all_tasks.end());
  EXPECT_EQ(all_tasks, want_tasks);
  EXPECT_EQ(info[info.size() - 2], "Total: read 20 points, writing 10 points");
  EXPECT_EQ(info.back(), "Wrote output to: " + q(out_));
}

// Tile C is removed and the box covers every point, so A and B give 20 read and 20 written while
// tiles_processed still counts 3. The only record is the single warning for C.
TEST_F(PipelineTest, QuietRunLogsOnlyWarnings) {
  std::filesystem::remove(tiles_[2]);
  LogCapture log;
  auto stats = ExtractionPipeline(index_, out_, false).execute(BoundingBox(0, 30, 0, 10));
  ASSERT_TRUE(stats);
  EXPECT_TRUE(log.messages(cc::log::Level::Info).empty());
  EXPECT_EQ(log.messages(cc::log::Level::Warn).size(), 1u);
  EXPECT_EQ((std::vector<std::uint64_t>{stats->tiles_processed, stats->points_read, stats->points_written}),
            (std::vector<std::uint64_t>{3, 20, 20}));
}

// The box lies far outside all three squares, so execute fails with NoTilesFound after logging
// only the opening line, and no output file is created.
TEST_F(PipelineTest, NoTilesFoundLogsNothingAfterOpening) {
  LogCapture log;
  auto stats = ExtractionPipeline(index_, out_, true).execute(BoundingBox(100, 200, 100, 200));
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().kind(), cc::TileIndexError::Kind::NoTilesFound);
  EXPECT_EQ(log.messages(cc::log::Level::Info), std::vector<std::string>{"Opening tile index: " + cc::text::quoted(index_)});
  EXPECT_FALSE(std::filesystem::exists(out_));
}

// The six-argument box limits z to 100..200 while the points have z 0..9, so all 30 are read and
// none kept. The run still succeeds, warns once, and the four bytes already at out_ stay as they
// were.
TEST_F(PipelineTest, NoPointsWarnsAndLeavesOutputUntouched) {
  cloudcull_test::write_file(out_, {'k', 'e', 'e', 'p'});
  LogCapture log;
  auto stats = ExtractionPipeline(index_, out_, false).execute(BoundingBox(0, 30, 0, 10, 100.0, 200.0));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->points_read, 30u);
  EXPECT_EQ(stats->points_written, 0u);
  EXPECT_EQ(log.messages(cc::log::Level::Warn), std::vector<std::string>{"No points to write!"});
  EXPECT_EQ(cloudcull_test::read_file(out_), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST_F(PipelineTest, FirstTileUnreadableStillGivesTheHeader) {
  // Cut the first tile inside its points: it opens, its points fail to read.
  auto bytes = cloudcull_test::read_file(tiles_[0]);
  // Dropping the last 7 bytes leaves the header whole, but the point data no longer holds all ten
  // records.
  bytes.resize(bytes.size() - 7);
  cloudcull_test::write_file(tiles_[0], bytes);
  LogCapture log;
  auto stats = ExtractionPipeline(index_, out_, false).execute(BoundingBox(0, 30, 0, 10));
  ASSERT_TRUE(stats) << stats.error().display();
  // 20 read means only B and C contributed points; the output still holds those 20 points,
  // starting with B's first.
  EXPECT_EQ(stats->points_read, 20u);
  const auto warn = log.messages(cc::log::Level::Warn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].rfind("Failed to read points from " + cc::text::quoted(tiles_[0]) + ": LAS/LAZ file error: ", 0), 0u);
  auto out = cc::PointCloudReader::open(out_);
  ASSERT_TRUE(out);
  auto points = out->points();
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 20u);
  EXPECT_EQ(points->front().x, 10.5);  // tile B's first point
}

// When the first tile cannot be opened at all, the whole call fails with PointCloudIO. Its text is
// exactly the reader's open error, and no output file is left.
TEST_F(PipelineTest, FirstTileMissingFailsTheCall) {
  std::filesystem::remove(tiles_[0]);
  auto stats = ExtractionPipeline(index_, out_, false).execute(BoundingBox(0, 30, 0, 10));
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().kind(), cc::TileIndexError::Kind::PointCloudIO);
  EXPECT_EQ(stats.error().display(), open_error(tiles_[0]));
  EXPECT_FALSE(std::filesystem::exists(out_));
}

// The cylinder and frustum arguments are used as given. The test only requires that every written
// point satisfy the same shape's contains_xyz and that the output hold points_written records. At
// least one point must be written so the loop checks something.
TEST_F(PipelineTest, EveryGeometryKeepsTheSamePointsAsItsOwnTest) {
  const cc::VerticalCylinder cylinder(15, 5, 4);
  const cc::Frustum frustum(0, 0, 0, 45, -10, 90, 10, 0, 25);
  for (const bool use_frustum : {false, true}) {
    SCOPED_TRACE(use_frustum ? "frustum" : "cylinder");
    auto stats = use_frustum ? ExtractionPipeline(index_, out_, false).execute(frustum)
                             : ExtractionPipeline(index_, out_, false).execute(cylinder);
    ASSERT_TRUE(stats) << stats.error().display();
    auto out = cc::PointCloudReader::open(out_);
    ASSERT_TRUE(out);
    auto points = out->points();
    ASSERT_TRUE(points);
    EXPECT_EQ(points->size(), stats->points_written);
    for (const auto& p : *points) {
      EXPECT_TRUE(use_frustum ? frustum.contains_xyz(p.x, p.y, p.z) : cylinder.contains_xyz(p.x, p.y, p.z));
    }
    EXPECT_GT(stats->points_written, 0u);
  }
}

}  // namespace
