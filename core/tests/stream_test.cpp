// Streaming extraction: raw records through the writer, the early refusal
// of a count the header cannot hold, the in-order tile schedule and the
// stop request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "geometry/bounding_box.hpp"
#include "pipeline/executor.hpp"
#include "pointcloud/las/record_codec.hpp"
#include "pointcloud/reader.hpp"
#include "pointcloud/writer.hpp"
#include "support/gpkg_builder.hpp"
#include "support/las_builder.hpp"

namespace cc = cloudcull_core;
namespace las = cloudcull_core::las;
namespace fs = std::filesystem;
using cc::PointRecord;
using cloudcull_test::make_header;
using cloudcull_test::make_point;
using cloudcull_test::read_file;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Points of every return number the format can store, 0 included.
std::vector<PointRecord> varied_points(std::uint8_t format, std::uint16_t extra, int n) {
  const int returns = las::kPointFormats[format].extended ? 16 : 8;
  std::vector<PointRecord> points;
  for (int i = 0; i < n; ++i) {
    PointRecord p = make_point(format, extra, i);
    p.return_number = static_cast<std::uint8_t>(i % returns);
    p.number_of_returns = static_cast<std::uint8_t>(returns - 1);
    p.x += (i % 7) * 3.5 - (i % 11) * 2.25;
    p.y -= (i % 5) * 4.75;
    p.z = (i % 13) * -1.5;
    p.scan_angle = static_cast<float>(las::kPointFormats[format].extended ? (i % 61) * 0.5 : i % 61 - 30);
    points.push_back(p);
  }
  return points;
}

std::vector<std::uint8_t> encode_all(const las::Header& header, const std::vector<PointRecord>& points) {
  const las::RecordCodec codec(header);
  std::vector<std::uint8_t> raw(points.size() * codec.record_length());
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_TRUE(codec.encode(points[i], raw.data() + i * codec.record_length()));
  }
  return raw;
}

TEST(RawRecords, WriteTheSameFileAsDecodedOnes) {
  struct Case {
    const char* name;
    std::uint8_t format, minor;
    std::uint16_t extra;
    double scale;
    const char* ext;
  };
  const Case cases[] = {
      {"format 1 in LAS 1.2", 1, 2, 0, 0.01, "las"},
      {"format 3 with extra bytes, LAZ", 3, 2, 3, 0.01, "laz"},
      {"format 6 in 1.4", 6, 4, 0, 0.01, "las"},
      {"format 7, LAZ", 7, 4, 2, 0.001, "laz"},
      {"negative scale", 1, 2, 0, -0.25, "las"},
      {"negative scale, LAZ", 8, 4, 0, -0.25, "laz"},
  };
  const auto dir = cloudcull_test::temp_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    las::Header header = make_header(c.format, c.minor, c.extra);
    header.scale = {c.scale, c.scale, c.scale};
    // Enough points for several LAZ chunks.
    const auto points = varied_points(c.format, c.extra, 120'000);
    const auto raw = encode_all(header, points);
    const std::size_t length = header.point_record_length;
    const auto decoded = (dir / (std::string("decoded.") + c.ext)).string();
    const auto passed = (dir / (std::string("raw.") + c.ext)).string();
    {
      auto writer = cc::PointCloudWriter::create(decoded, header);
      ASSERT_TRUE(writer) << writer.error().display();
      ASSERT_TRUE(writer->write_points(points));
      ASSERT_TRUE(writer->close());
    }
    {
      auto writer = cc::PointCloudWriter::create(passed, header);
      ASSERT_TRUE(writer) << writer.error().display();
      EXPECT_EQ(writer->layout(), cc::RecordLayout::of(header));
      const std::span<const std::uint8_t> all(raw);
      ASSERT_TRUE(writer->write_raw(all.first(7 * length)));
      ASSERT_TRUE(writer->write_raw(all.subspan(7 * length, 0)));
      ASSERT_TRUE(writer->write_raw(all.subspan(7 * length)));
      ASSERT_TRUE(writer->close());
    }
    EXPECT_TRUE(read_file(decoded) == read_file(passed));
    auto reader = cc::PointCloudReader::open(passed);
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(reader->header().point_count, points.size());
  }
}

// A writer whose count starts next to the limit of a 32-bit count.
TEST(PointCountLimit, RefusedAsSoonAsTheCountPassesIt) {
  struct Case {
    const char* name;
    std::uint8_t format, minor;
    bool raw;
    const char* ext;
    const char* error;  // nullptr: no refusal
  };
  const Case cases[] = {
      {"LAS 1.2, decoded", 1, 2, false, "las",
       "Output file error: 4294967296 points are more than a LAS 1.2 header can count"},
      {"LAS 1.3, raw, LAZ", 1, 3, true, "laz",
       "Output file error: 4294967296 points are more than a LAS 1.3 header can count"},
      {"LAS 1.0, raw", 0, 0, true, "las",
       "Output file error: 4294967296 points are more than a LAS 1.0 header can count"},
      {"LAS 1.4 legacy format", 1, 4, true, "las", nullptr},
      {"LAS 1.4 extended format", 6, 4, false, "las", nullptr},
  };
  const auto dir = cloudcull_test::temp_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const las::Header header = make_header(c.format, c.minor);
    const auto points = varied_points(c.format, 0, 3);
    const auto raw = encode_all(header, points);
    const auto path = (dir / (std::string("big.") + c.ext)).string();
    auto writer = cc::PointCloudWriter::create(path, header);
    ASSERT_TRUE(writer) << writer.error().display();
    writer->start_count_at_for_testing(kU32Max - 1);
    const std::size_t length = header.point_record_length;
    // The first record brings the count to the limit.
    auto first = c.raw ? writer->write_raw(std::span(raw).first(length)) : writer->write_points(std::span(points).first(1));
    ASSERT_TRUE(first) << first.error().display();
    auto second = c.raw ? writer->write_raw(std::span(raw).subspan(length)) : writer->write_points(std::span(points).subspan(1));
    if (c.error == nullptr) {
      ASSERT_TRUE(second) << second.error().display();
      continue;  // the header is never completed here: it would claim 4G points
    }
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), c.error);
    // The writer is done, and what it left is no LAS file.
    auto again = writer->write_points(std::span(points).first(1));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Output file error: the writer is closed");
    writer = cc::CoreResult<cc::PointCloudWriter>(cc::TileIndexError::output_error("released"));
    const auto bytes = read_file(path);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_NE(std::string(bytes.begin(), bytes.begin() + 4), "LASF");
    EXPECT_FALSE(cc::PointCloudReader::open(path));
  }
}

// read_tiles_in_order with tiles made of their index.
std::optional<cc::TileResult> tile_of(std::size_t i) {
  las::Header header = make_header(0, 2);
  std::vector<std::uint8_t> record(header.point_record_length, static_cast<std::uint8_t>(i));
  return cc::TileResult{1, 1, {record}, cc::RecordLayout::of(header), las::RecordCodec(header)};
}

TEST(TilesInOrder, WrittenInOrderAndNeverFarAhead) {
  constexpr std::size_t kTiles = 40, kAhead = 3;
  std::atomic<std::size_t> highest_started{0};
  std::atomic<bool> first_done{false};
  std::vector<std::size_t> written;
  std::size_t highest_before_first = 0;
  const cc::ReadTile read = [&](std::size_t i, const std::function<bool()>&) {
    std::size_t seen = highest_started.load();
    while (i > seen && !highest_started.compare_exchange_weak(seen, i)) {
    }
    if (i == 0) {
      // The first tile is slow: the others must wait for it at the window's
      // edge, not run ahead. (The wait ends anyway after a while.)
      for (int k = 0; k < 200 && highest_started.load() < kAhead - 1; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      first_done = true;
    }
    if (i % 7 == 3) return std::optional<cc::TileResult>();  // a skipped tile
    return tile_of(i);
  };
  const cc::WriteTile write = [&](cc::TileResult& r) -> cc::CoreResult<void> {
    if (written.empty()) highest_before_first = highest_started.load();
    written.push_back(r.pieces.front().front());
    return {};
  };
  auto done = cc::read_tiles_in_order(kTiles, kAhead, read, write, {});
  ASSERT_TRUE(done);
  EXPECT_TRUE(done.value());
  std::vector<std::size_t> want;
  for (std::size_t i = 0; i < kTiles; ++i) {
    if (i % 7 != 3) want.push_back(i);
  }
  EXPECT_EQ(written, want);
  EXPECT_LT(highest_before_first, kAhead);
}

TEST(TilesInOrder, StopsOnRequestFailureOrException) {
  constexpr std::size_t kTiles = 200;
  struct Case {
    const char* name;
    int stop_after;   // stop requests answered false before true; -1 never
    int fail_at;      // tile whose write fails; -1 never
    int throw_at;     // tile whose reading throws; -1 never
  };
  const Case cases[] = {
      {"stop request", 3, -1, -1},
      {"write failure", -1, 5, -1},
      {"exception while reading", -1, -1, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> read_after_end{0};
    std::atomic<bool> ended{false};
    std::size_t writes = 0;
    int asked = 0;
    const cc::ReadTile read = [&](std::size_t i, const std::function<bool()>& stopped) {
      if (ended) ++read_after_end;
      if (static_cast<int>(i) == c.throw_at) throw std::runtime_error("worker failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (stopped()) throw cc::ExtractionStopped{};
      return tile_of(i);
    };
    const cc::WriteTile write = [&](cc::TileResult&) -> cc::CoreResult<void> {
      if (static_cast<int>(writes++) == c.fail_at) return cc::TileIndexError::output_error("disk full");
      return {};
    };
    const cc::StopRequest stop = [&] { return c.stop_after >= 0 && asked++ >= c.stop_after; };
    try {
      auto done = cc::read_tiles_in_order(kTiles, 4, read, write, stop);
      ended = true;
      if (c.fail_at >= 0) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().display(), "Output file error: disk full");
        EXPECT_EQ(writes, static_cast<std::size_t>(c.fail_at) + 1);
      } else {
        ASSERT_TRUE(done);
        EXPECT_FALSE(done.value());
        EXPECT_LT(writes, kTiles);
      }
    } catch (const std::runtime_error& e) {
      ended = true;
      EXPECT_EQ(c.throw_at, 9);
      EXPECT_STREQ(e.what(), "worker failed");
      EXPECT_EQ(writes, 9u);
    }
    // Every worker was waited for before the call returned.
    EXPECT_EQ(read_after_end.load(), 0);
  }
}

// Four tiles in a row, each with 5000 points in the box.
class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::GpkgBuilder gpkg(dir_.file("index.gpkg"));
    gpkg.feature_table("tiles");
    for (int t = 0; t < 4; ++t) {
      auto header = make_header(1, 2);
      std::vector<PointRecord> points;
      for (int i = 0; i < 5000; ++i) {
        auto p = make_point(1, 0, i);
        p.x = t * 10 + (i % 100) * 0.1;
        p.y = (i / 100) * 0.1;
        p.scan_angle = 0;
        points.push_back(p);
      }
      const auto tile = dir_.file(std::to_string(t).append(".las"));
      cloudcull_test::write_file(tile, cloudcull_test::file_bytes(header, points));
      gpkg.tile("tiles", tile, t * 10, t * 10 + 10, 0, 10);
    }
  }
  support::TempDir dir_;
};

TEST_F(StopTest, RemovesTheOutputItCreated) {
  struct Case {
    const char* name;
    int stop_after;  // stop requests answered false before true
  };
  // Asked first while no tile is written (nothing created yet), later
  // between written tiles.
  const Case cases[] = {{"before any output", 0}, {"between tiles", 1}, {"near the end", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool existed : {false, true}) {
      SCOPED_TRACE(existed ? "over an existing file" : "new file");
      const auto out = dir_.file("out.laz");
      fs::remove(out);
      if (existed) cloudcull_test::write_file(out, {'k', 'e', 'e', 'p'});
      int asked = 0;
      bool created_when_stopped = false;
      const cc::StopRequest stop = [&] {
        if (asked++ < c.stop_after) return false;
        created_when_stopped = fs::exists(out) && fs::file_size(out) != 4;
        return true;
      };
      const cc::ExtractionPipeline pipeline(dir_.file("index.gpkg"), out, false);
      auto result = pipeline.execute(cc::BoundingBox(-1, 100, -1, 100), stop);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), "Output file error: the extraction was interrupted");
      if (created_when_stopped) {
        EXPECT_FALSE(fs::exists(out));
      } else if (existed) {
        EXPECT_EQ(read_file(out), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
      } else {
        EXPECT_FALSE(fs::exists(out));
      }
    }
  }
  // Never asked to stop: the whole output.
  const auto out = dir_.file("out.laz");
  const cc::ExtractionPipeline pipeline(dir_.file("index.gpkg"), out, false);
  auto result = pipeline.execute(cc::BoundingBox(-1, 100, -1, 100), [] { return false; });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->points_written, 20'000u);
}

}  // namespace
