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
#include "log/buffer.hpp"
#include "log/log.hpp"
#include "pipeline/executor.hpp"
#include "pointcloud/las/record_codec.hpp"
#include "pointcloud/read/reader.hpp"
#include "pointcloud/laz/chunk_reader.hpp"
#include "pointcloud/writer.hpp"
#include "support/gpkg_builder.hpp"
#include "support/las_builder.hpp"
#include "support/log_capture.hpp"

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
    const auto raw = cloudcull_test::encode_records(header, points);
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
    const auto raw = cloudcull_test::encode_records(header, points);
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

// A checkpoint taken back leaves the file the writer would have made without
// what came after it: LAS and LAZ, across several LAZ batches, twice in a
// row, and back to the empty file before any checkpoint.
TEST(WriterRollback, TakesBackWhatCameAfterTheCheckpoint) {
  struct Case {
    const char* name;
    std::uint8_t format, minor;
    const char* ext;
    bool raw;
  };
  const Case cases[] = {
      {"format 1, LAS, decoded", 1, 2, "las", false},
      {"format 3, LAZ, raw", 3, 2, "laz", true},
      {"format 7, LAZ, decoded", 7, 4, "laz", false},
      {"format 6, LAZ, raw", 6, 4, "laz", true},
  };
  const auto dir = cloudcull_test::temp_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const las::Header header = make_header(c.format, c.minor);
    const std::size_t length = header.point_record_length;
    // a: kept; b: taken back (more than a LAZ batch of chunks); c: kept.
    auto points = varied_points(c.format, 0, 420'000);
    // The part taken back reaches past the kept parts on every axis, both
    // ways: the bounds must return to the kept parts' own.
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (i >= 70'000 && i < 370'000) continue;
      const double v[3] = {points[i].x, points[i].y, points[i].z};
      for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], v[k]), hi[k] = std::max(hi[k], v[k]);
    }
    points[70'002].x = lo[0] - 50, points[70'002].y = lo[1] - 50, points[70'002].z = lo[2] - 50;
    points[70'003].x = hi[0] + 50, points[70'003].y = hi[1] + 50, points[70'003].z = hi[2] + 50;
    const std::span<const PointRecord> all(points);
    const auto a = all.first(70'000), b = all.subspan(70'000, 300'000), c2 = all.subspan(370'000);
    const auto raw = cloudcull_test::encode_records(header, points);
    auto put = [&](cc::PointCloudWriter& w, std::span<const PointRecord> part) {
      if (!c.raw) return w.write_points(part);
      const auto first = static_cast<std::size_t>(part.data() - points.data());
      return w.write_raw(std::span(raw).subspan(first * length, part.size() * length));
    };
    const auto want_path = (dir / (std::string("want.") + c.ext)).string();
    {
      auto writer = cc::PointCloudWriter::create(want_path, header);
      ASSERT_TRUE(writer) << writer.error().display();
      ASSERT_TRUE(put(*writer, a));
      ASSERT_TRUE(put(*writer, c2));
      ASSERT_TRUE(writer->close());
    }
    const auto got_path = (dir / (std::string("got.") + c.ext)).string();
    {
      auto writer = cc::PointCloudWriter::create(got_path, header);
      ASSERT_TRUE(writer) << writer.error().display();
      // Before any checkpoint: back to the empty file.
      ASSERT_TRUE(put(*writer, b.first(1000)));
      ASSERT_TRUE(writer->rollback());
      ASSERT_TRUE(put(*writer, a));
      writer->checkpoint();
      ASSERT_TRUE(put(*writer, b));
      ASSERT_TRUE(writer->rollback());
      ASSERT_TRUE(put(*writer, b.first(5)));
      ASSERT_TRUE(writer->rollback());
      ASSERT_TRUE(put(*writer, c2));
      ASSERT_TRUE(writer->close());
    }
    EXPECT_TRUE(read_file(want_path) == read_file(got_path));
  }
}

// read_tiles_in_order with tiles of one record made of their index; tiles
// i % 7 == 3 cannot be read after handing over a record.
las::Header tiny_header() { return make_header(0, 2); }

std::optional<std::uint64_t> feed_tile(std::size_t i, cc::TileFeed& feed) {
  const las::Header header = tiny_header();
  feed.begin(cc::TileHead{cc::RecordLayout::of(header), las::RecordCodec(header)});
  std::vector<std::uint8_t> record(header.point_record_length, static_cast<std::uint8_t>(i));
  feed.piece(record);
  if (i % 7 == 3) return std::nullopt;
  return 1;
}

// Records what reaches the writer: (tile, first byte of each piece) and the
// ends.
struct Recorder : cc::TileWriter {
  std::vector<std::pair<std::size_t, int>> pieces;
  std::vector<std::pair<std::size_t, bool>> ends;
  std::function<cc::CoreResult<void>()> on_piece = [] { return cc::CoreResult<void>(); };
  cc::CoreResult<void> piece(std::size_t tile, const cc::TileHead&, std::vector<std::uint8_t>& piece) override {
    pieces.emplace_back(tile, piece.front());
    return on_piece();
  }
  // A chunk is recorded as 1000 + its first byte.
  cc::CoreResult<void> chunk(std::size_t tile, const cc::TileHead&, cc::CompressedChunk& chunk) override {
    pieces.emplace_back(tile, 1000 + chunk.bytes.front());
    return on_piece();
  }
  cc::CoreResult<void> end(std::size_t tile, std::optional<std::uint64_t> read) override {
    ends.emplace_back(tile, read.has_value());
    return {};
  }
  cc::CoreResult<void> restart(std::size_t tile) override {
    std::erase_if(pieces, [&](const auto& p) { return p.first == tile; });
    ++restarts;
    return {};
  }
  int restarts = 0;
};

TEST(TilesInOrder, WrittenInOrderAndNeverFarAhead) {
  constexpr std::size_t kTiles = 40, kAhead = 3;
  std::atomic<std::size_t> highest_started{0};
  Recorder writer;
  std::size_t highest_before_first = 0;
  writer.on_piece = [&]() -> cc::CoreResult<void> {
    if (writer.pieces.size() == 1) highest_before_first = highest_started.load();
    return {};
  };
  const cc::ReadTile read = [&](std::size_t i, cc::TileFeed& feed) {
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
    }
    return feed_tile(i, feed);
  };
  auto done = cc::read_tiles_in_order(kTiles, kAhead, 1 << 20, read, writer, {});
  ASSERT_TRUE(done);
  EXPECT_TRUE(done.value());
  std::vector<std::pair<std::size_t, int>> want_pieces;
  std::vector<std::pair<std::size_t, bool>> want_ends;
  for (std::size_t i = 0; i < kTiles; ++i) {
    want_pieces.emplace_back(i, static_cast<int>(i));
    want_ends.emplace_back(i, i % 7 != 3);
  }
  EXPECT_EQ(writer.pieces, want_pieces);
  EXPECT_EQ(writer.ends, want_ends);
  EXPECT_LT(highest_before_first, kAhead);
}

// A tile's pieces reach the writer while the tile is still being read, and a
// reader holding more than its share waits for the writer.
TEST(TilesInOrder, PiecesStreamAndReadersWaitForRoom) {
  constexpr std::size_t kPieces = 50, kPiece = 1000, kHeld = 3 * kPiece;
  std::atomic<std::size_t> fed{0};
  std::size_t most_ahead = 0;  // pieces fed and not yet written, at most
  Recorder writer;
  writer.on_piece = [&]() -> cc::CoreResult<void> {
    most_ahead = std::max(most_ahead, fed.load() - writer.pieces.size());
    return {};
  };
  const cc::ReadTile read = [&](std::size_t, cc::TileFeed& feed) -> std::optional<std::uint64_t> {
    const las::Header header = tiny_header();
    feed.begin(cc::TileHead{cc::RecordLayout::of(header), las::RecordCodec(header)});
    for (std::size_t k = 0; k < kPieces; ++k) {
      std::vector<std::uint8_t> piece(kPiece, static_cast<std::uint8_t>(k));
      ++fed;
      feed.piece(piece);
    }
    return kPieces;
  };
  auto done = cc::read_tiles_in_order(1, 1, kHeld, read, writer, {});
  ASSERT_TRUE(done);
  ASSERT_EQ(writer.pieces.size(), kPieces);
  for (std::size_t k = 0; k < kPieces; ++k) EXPECT_EQ(writer.pieces[k].second, static_cast<int>(k));
  // At most the share and the piece that passed it twice over (what the
  // writer took and is writing, and what came since), and the one being fed.
  EXPECT_LE(most_ahead, 2 * (kHeld / kPiece + 1) + 1);
}

// A tile that starts again withdraws what it handed over, whether or not the
// writer took it already.
TEST(TilesInOrder, ARestartWithdrawsTheTilesPieces) {
  for (const bool wait_for_writer : {false, true}) {
    SCOPED_TRACE(wait_for_writer ? "pieces written before the restart" : "pieces perhaps not taken");
    Recorder writer;
    std::atomic<std::size_t> written{0};
    writer.on_piece = [&]() -> cc::CoreResult<void> {
      ++written;
      return {};
    };
    const cc::ReadTile read = [&](std::size_t i, cc::TileFeed& feed) -> std::optional<std::uint64_t> {
      const las::Header header = tiny_header();
      feed.begin(cc::TileHead{cc::RecordLayout::of(header), las::RecordCodec(header)});
      auto put = [&](int v) {
        std::vector<std::uint8_t> piece(header.point_record_length, static_cast<std::uint8_t>(v));
        feed.piece(piece);
      };
      put(10 * static_cast<int>(i) + 1);
      put(10 * static_cast<int>(i) + 2);
      if (i == 1) {
        while (wait_for_writer && written.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        feed.restart();
        put(10 * static_cast<int>(i) + 3);
      }
      return 3;
    };
    auto done = cc::read_tiles_in_order(3, 3, 1 << 20, read, writer, {});
    ASSERT_TRUE(done);
    EXPECT_EQ(writer.pieces, (std::vector<std::pair<std::size_t, int>>{{0, 1}, {0, 2}, {1, 13}, {2, 21}, {2, 22}}));
    if (wait_for_writer) {
      EXPECT_EQ(writer.restarts, 1);
    }
  }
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
    int asked = 0;
    Recorder writer;
    writer.on_piece = [&]() -> cc::CoreResult<void> {
      if (static_cast<int>(writer.pieces.size()) == c.fail_at + 1) return cc::TileIndexError::output_error("disk full");
      return {};
    };
    const cc::ReadTile read = [&](std::size_t i, cc::TileFeed& feed) {
      if (ended) ++read_after_end;
      if (static_cast<int>(i) == c.throw_at) throw std::runtime_error("worker failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return feed_tile(i, feed);
    };
    const cc::StopRequest stop = [&] { return c.stop_after >= 0 && asked++ >= c.stop_after; };
    try {
      auto done = cc::read_tiles_in_order(kTiles, 4, 1 << 20, read, writer, stop);
      ended = true;
      if (c.fail_at >= 0) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().display(), "Output file error: disk full");
        EXPECT_EQ(writer.pieces.size(), static_cast<std::size_t>(c.fail_at) + 1);
      } else {
        ASSERT_TRUE(done);
        EXPECT_FALSE(done.value());
        EXPECT_LT(writer.pieces.size(), kTiles);
      }
    } catch (const std::runtime_error& e) {
      ended = true;
      EXPECT_EQ(c.throw_at, 9);
      EXPECT_STREQ(e.what(), "worker failed");
      EXPECT_EQ(writer.ends.size(), 9u);
    }
    // Every worker was waited for before the call returned.
    EXPECT_EQ(read_after_end.load(), 0);
  }
}

// What the tiles log while they are read on the workers goes where the
// calling thread's records go.
TEST(TileSchedule, TilesLogIntoTheCallersScope) {
  cc::log::RecordBuffer mine;
  const cc::log::Sink sink = [&mine](const cc::log::Record& r) { mine.push(r); };
  const cc::log::CallScope scope(&sink);
  Recorder writer;
  const cc::ReadTile read = [&](std::size_t i, cc::TileFeed& feed) {
    cc::log::warn("t", std::to_string(i));
    return feed_tile(i, feed);
  };
  ASSERT_TRUE(cc::read_tiles_in_order(20, 4, 1 << 20, read, writer, {}));
  EXPECT_EQ(mine.take().size(), 20u);
}

// Files an output left beside itself while it was written.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".cloudcull-", 0) == 0) out.push_back(e.path().filename().string());
  }
  return out;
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
      const cc::StopRequest stop = [&] { return asked++ >= c.stop_after; };
      const cc::ExtractionPipeline pipeline(dir_.file("index.gpkg"), out, false);
      auto result = pipeline.execute(cc::BoundingBox(-1, 100, -1, 100), stop);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), "Output file error: the extraction was interrupted");
      if (existed) {
        EXPECT_EQ(read_file(out), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
      } else {
        EXPECT_FALSE(fs::exists(out));
      }
      EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
    }
  }
  // Never asked to stop: the whole output.
  const auto out = dir_.file("out.laz");
  const cc::ExtractionPipeline pipeline(dir_.file("index.gpkg"), out, false);
  auto result = pipeline.execute(cc::BoundingBox(-1, 100, -1, 100), [] { return false; });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->points_written, 20'000u);
}

// Three format-7 LAZ tiles side by side; the middle one's third chunk of four
// is garbage, so it fails after its first two chunks were handed over.
class MidwayFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    good_a_ = write_tile("a.laz", 0, 20'000);
    bad_ = write_tile("bad.laz", 100, 180'000);
    good_b_ = write_tile("b.laz", 200, 30'000);
    // The third chunk of the bad tile, filled with 0xFF.
    auto bytes = read_file(bad_);
    auto reader = cc::PointCloudReader::open(bad_);
    ASSERT_TRUE(reader);
    const las::Header& h = reader->header();
    auto vlr = cc::laz::LaszipVlr::for_output(h.point_format, h.point_record_length);
    ASSERT_TRUE(vlr);
    const las::ReadAt read = [&](std::uint64_t at, std::span<std::uint8_t> out) -> cc::Result<void, las::LasError> {
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
      return {};
    };
    const auto chunks = cc::laz::locate_chunks(read, bytes.size(), h.offset_to_point_data, bytes.size(), *vlr,
                                               h.point_format, h.point_record_length, h.point_count);
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), 4u);
    const auto& third = (*chunks)[2];
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(third.offset), third.size, 0xFF);
    cloudcull_test::write_file(bad_, bytes);
    auto broken = cc::PointCloudReader::open(bad_);
    ASSERT_TRUE(broken);
    ASSERT_FALSE(broken->points());
  }

  std::string write_tile(const std::string& name, double x0, int n) {
    const auto header = make_header(7, 4);
    std::vector<PointRecord> points;
    for (int i = 0; i < n; ++i) {
      auto p = make_point(7, 0, i % 1000);
      p.x = x0 + (i % 500) * 0.1;
      p.y = (i / 500) * 0.1;
      points.push_back(p);
    }
    const auto path = dir_.file(name);
    auto writer = cc::PointCloudWriter::create(path, header);
    EXPECT_TRUE(writer);
    auto wrote = writer->write_points(points);
    EXPECT_TRUE(wrote) << wrote.error().display();
    EXPECT_TRUE(writer->close());
    return path;
  }

  std::string index(const std::string& name, const std::vector<std::string>& tiles) {
    fs::remove(dir_.file(name));
    support::GpkgBuilder gpkg(dir_.file(name));
    gpkg.feature_table("tiles");
    for (const auto& t : tiles) gpkg.tile("tiles", t, 0, 300, 0, 400);
    return dir_.file(name);
  }

  support::TempDir dir_;
  std::string good_a_, bad_, good_b_;
};

TEST_F(MidwayFailure, TheTileIsTakenBackWhole) {
  const cc::BoundingBox box(-1, 400, -1, 400);
  for (const char* ext : {"laz", "las"}) {
    SCOPED_TRACE(ext);
    const auto want = dir_.file(std::string("want.") + ext), got = dir_.file(std::string("got.") + ext);
    const cc::ExtractionPipeline without(index("without.gpkg", {good_a_, good_b_}), want, false);
    auto w = without.execute(box);
    ASSERT_TRUE(w) << w.error().display();
    support::LogCapture log;
    const cc::ExtractionPipeline with(index("with.gpkg", {good_a_, bad_, good_b_}), got, false);
    auto g = with.execute(box);
    ASSERT_TRUE(g) << g.error().display();
    EXPECT_EQ(g->points_written, 50'000u);
    EXPECT_EQ(g->points_read, w->points_read);
    EXPECT_TRUE(read_file(want) == read_file(got));
    const auto warnings = log.messages(cc::log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Failed to read points from \"" + bad_ + "\": ", 0), 0u) << warnings[0];
  }
}

// The failing tile is the only one with kept points: a file already at the
// output path stays as it was, and where there was none there is none after
// (it was made for the first records and removed).
TEST_F(MidwayFailure, NothingKeptLeavesTheOutputPathAlone) {
  const std::string idx = index("bad.gpkg", {bad_});
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "over an existing file" : "nothing there");
    const auto out = dir_.file("out.laz");
    fs::remove(out);
    if (existed) cloudcull_test::write_file(out, {'k', 'e', 'e', 'p'});
    support::LogCapture log;
    const cc::ExtractionPipeline pipeline(idx, out, false);
    auto r = pipeline.execute(cc::BoundingBox(-1, 400, -1, 400));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->points_written, 0u);
    if (existed) {
      EXPECT_EQ(read_file(out), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    } else {
      EXPECT_FALSE(fs::exists(out));
    }
    const auto warnings = log.messages(cc::log::Level::Warn);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1], "No points to write!");
    EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
  }
}

// Over an existing file, a first tile that fails midway is taken back and the
// next one written alone: the output is the one made without the failing tile.
TEST_F(MidwayFailure, AFailingFirstTileOverAnExistingOutput) {
  const cc::BoundingBox box(-1, 400, -1, 400);
  for (const char* ext : {"laz", "las"}) {
    SCOPED_TRACE(ext);
    const auto want = dir_.file(std::string("want.") + ext), got = dir_.file(std::string("got.") + ext);
    const cc::ExtractionPipeline without(index("without.gpkg", {good_b_}), want, false);
    ASSERT_TRUE(without.execute(box));
    cloudcull_test::write_file(got, {'k', 'e', 'e', 'p'});
    const cc::ExtractionPipeline with(index("with.gpkg", {bad_, good_b_}), got, false);
    auto g = with.execute(box);
    ASSERT_TRUE(g) << g.error().display();
    EXPECT_EQ(g->points_written, 30'000u);
    // The header comes from the first tile either way: the same layout.
    EXPECT_TRUE(read_file(want) == read_file(got));
    EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
  }
}

}  // namespace
