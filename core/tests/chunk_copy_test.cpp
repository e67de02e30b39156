// LAZ chunks copied as they are stored: the writer's variable-size chunks
// around a copied chunk, its rollback, and extractions whose whole chunks
// are copied, against the same cut written from decoded records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "geometry/bounding_box.hpp"
#include "geometry/cylinder.hpp"
#include "geometry/frustum.hpp"
#include "pipeline/executor.hpp"
#include "pointcloud/las/record_codec.hpp"
#include "pointcloud/laz/chunk_reader.hpp"
#include "pointcloud/laz/item_list.hpp"
#include "pointcloud/read/reader.hpp"
#include "pointcloud/writer.hpp"
#include "support/gpkg_builder.hpp"
#include "support/las_builder.hpp"

namespace cc = cloudcull_core;
namespace las = cloudcull_core::las;
using cc::PointRecord;
using cloudcull_test::make_header;
using cloudcull_test::make_point;
using cloudcull_test::read_file;

namespace {

constexpr std::uint32_t kChunk = cc::laz::kOutputChunkSize;

// Points along scan lines of 500 points, y rising line by line from y0 and x
// from x0, with every return number the format stores.
std::vector<PointRecord> scan_points(std::uint8_t format, std::uint16_t extra, int n, double x0 = 0, double y0 = 0) {
  const int returns = las::kPointFormats[format].extended ? 16 : 8;
  std::vector<PointRecord> points;
  for (int i = 0; i < n; ++i) {
    PointRecord p = make_point(format, extra, i % 1000);
    p.x = x0 + (i % 500) * 0.1;
    p.y = y0 + (i / 500) * 0.1;
    p.z = (i % 13) * -1.5 + (i % 7);
    p.return_number = static_cast<std::uint8_t>(i % returns);
    p.number_of_returns = static_cast<std::uint8_t>(returns - 1);
    p.scan_angle = static_cast<float>(las::kPointFormats[format].extended ? (i % 61) * 0.5 : i % 61 - 30);
    points.push_back(p);
  }
  return points;
}

// The LASzip description and chunks of a LAZ file.
struct LazFile {
  cc::laz::LaszipVlr vlr;
  std::vector<cc::laz::ChunkExtent> chunks;
  std::vector<std::uint8_t> bytes;
};

LazFile laz_file(const std::string& path) {
  LazFile f;
  f.bytes = read_file(path);
  auto reader = cc::PointCloudReader::open(path);
  EXPECT_TRUE(reader);
  if (!reader) return f;
  const las::Header& h = reader->header();
  const auto it = std::find_if(h.vlrs.begin(), h.vlrs.end(), las::is_laszip_vlr);
  EXPECT_NE(it, h.vlrs.end());
  auto vlr = cc::laz::LaszipVlr::parse(it->data);
  EXPECT_TRUE(vlr);
  f.vlr = *vlr;
  const las::ReadAt read = [&](std::uint64_t at, std::span<std::uint8_t> out) -> cc::Result<void, las::LasError> {
    std::copy_n(f.bytes.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
    return {};
  };
  auto chunks = cc::laz::locate_chunks(read, f.bytes.size(), h.offset_to_point_data, f.bytes.size(), f.vlr,
                                       h.point_format, h.point_record_length, h.point_count);
  EXPECT_TRUE(chunks);
  if (chunks) f.chunks = *chunks;
  return f;
}

// Chunk i of a file as a copied chunk, its bounds and returns from `raw`, the
// file's records.
cc::CompressedChunk chunk_of(const LazFile& f, std::size_t i, const las::Header& header,
                             const std::vector<std::uint8_t>& raw) {
  const cc::laz::ChunkExtent& c = f.chunks.at(i);
  cc::CompressedChunk chunk;
  chunk.bytes.assign(f.bytes.begin() + static_cast<std::ptrdiff_t>(c.offset),
                     f.bytes.begin() + static_cast<std::ptrdiff_t>(c.offset + c.size));
  chunk.points = static_cast<std::uint32_t>(c.points);
  const std::size_t length = header.point_record_length;
  const std::uint8_t mask = header.format().extended ? 0x0F : 0x07;
  for (std::uint64_t p = c.first_point; p < c.first_point + c.points; ++p) {
    const std::uint8_t* r = raw.data() + p * length;
    std::int32_t v[3];
    std::memcpy(v, r, sizeof v);
    chunk.bounds.add(v);
    if (const int n = r[14] & mask; n > 0) ++chunk.points_by_return[n - 1];
  }
  return chunk;
}

// Both files decode to the same records and counts, bounds and counts by
// return.
void expect_same_points(const std::string& got_path, const std::string& want_path) {
  auto got = cc::PointCloudReader::open(got_path);
  auto want = cc::PointCloudReader::open(want_path);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(want) << want.error().display();
  EXPECT_EQ(got->header().point_count, want->header().point_count);
  EXPECT_EQ(got->header().legacy_point_count, want->header().legacy_point_count);
  EXPECT_EQ(got->header().points_by_return, want->header().points_by_return);
  EXPECT_EQ(got->header().legacy_points_by_return, want->header().legacy_points_by_return);
  EXPECT_EQ(got->header().min, want->header().min);
  EXPECT_EQ(got->header().max, want->header().max);
  auto a = got->points();
  auto b = want->points();
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_TRUE(*a == *b);
}

std::vector<std::uint64_t> chunk_points(const LazFile& f) {
  std::vector<std::uint64_t> counts;
  for (const auto& c : f.chunks) counts.push_back(c.points);
  return counts;
}

// A tile of three chunks; the output takes 1,234 of its records, then its
// middle chunk copied, then 60,000 records more, and a rollback may follow.
TEST(CopiedChunks, WrittenBetweenEncodedOnesAndTakenBack) {
  struct Case {
    const char* name;
    std::uint8_t format;
    std::uint16_t extra;
    std::uint8_t minor;
    // Before the copied chunk: nothing, or a copied chunk of its own (taken
    // from the tile's first chunk) written before the checkpoint.
    bool copy_before_checkpoint;
    bool rollback;  // to the checkpoint, after the copied chunk and the records
    std::vector<std::uint64_t> want_chunks;
  };
  const Case cases[] = {
      {"format 1", 1, 0, 2, false, false, {1234, kChunk, kChunk, 10'000}},
      {"format 7 with extra bytes", 7, 3, 4, false, false, {1234, kChunk, kChunk, 10'000}},
      {"format 3, taken back", 3, 2, 2, false, true, {1234}},
      {"format 6, taken back", 6, 0, 4, false, true, {1234}},
      {"format 8, taken back after another copy", 8, 0, 4, true, true, {1234, kChunk}},
  };
  const auto dir = cloudcull_test::temp_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const las::Header header = make_header(c.format, c.minor, c.extra);
    const auto points = scan_points(c.format, c.extra, 3 * kChunk - 7);
    const auto raw = cloudcull_test::encode_records(header, points);
    const std::size_t length = header.point_record_length;
    const auto tile_path = (dir / "tile.laz").string();
    {
      auto writer = cc::PointCloudWriter::create(tile_path, header);
      ASSERT_TRUE(writer) << writer.error().display();
      ASSERT_TRUE(writer->write_raw(raw));
      ASSERT_TRUE(writer->close());
    }
    const LazFile tile = laz_file(tile_path);
    ASSERT_EQ(tile.chunks.size(), 3u);
    const auto first = chunk_of(tile, 0, header, raw);
    const auto middle = chunk_of(tile, 1, header, raw);
    const std::span<const std::uint8_t> all(raw);
    const auto records = [&](std::size_t from, std::size_t n) { return all.subspan(from * length, n * length); };

    // What the copies stand for, written as records.
    const auto want_path = (dir / "want.laz").string();
    {
      auto writer = cc::PointCloudWriter::create(want_path, header);
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->write_raw(records(0, 1234)));
      if (c.copy_before_checkpoint) {
        ASSERT_TRUE(writer->write_raw(records(0, kChunk)));
      }
      if (!c.rollback) {
        ASSERT_TRUE(writer->write_raw(records(kChunk, kChunk)));
        ASSERT_TRUE(writer->write_raw(records(0, 60'000)));
      }
      ASSERT_TRUE(writer->close());
    }
    const auto got_path = (dir / "got.laz").string();
    {
      auto writer = cc::PointCloudWriter::create(got_path, header);
      ASSERT_TRUE(writer);
      const auto layout = writer->chunk_layout();
      ASSERT_TRUE(layout);
      EXPECT_TRUE(layout->takes_chunks_of(header, tile.vlr));
      ASSERT_TRUE(writer->write_raw(records(0, 1234)));
      if (c.copy_before_checkpoint) {
        ASSERT_TRUE(writer->write_chunk(first));
      }
      writer->checkpoint();
      ASSERT_TRUE(writer->write_chunk(middle));
      ASSERT_TRUE(writer->write_raw(records(0, 60'000)));
      if (c.rollback) {
        ASSERT_TRUE(writer->rollback());
      }
      ASSERT_TRUE(writer->close());
    }
    expect_same_points(got_path, want_path);
    const LazFile got = laz_file(got_path);
    EXPECT_EQ(chunk_points(got), c.want_chunks);
    const bool copied = c.copy_before_checkpoint || !c.rollback;
    EXPECT_EQ(got.vlr.chunk_size, copied ? cc::laz::kVariableChunkSize : kChunk);
    if (!copied) {
      // Nothing copied is left: the file made without any copy.
      EXPECT_TRUE(read_file(got_path) == read_file(want_path));
    } else {
      // The copied chunk follows the first 1,234 records byte for byte.
      const auto& stored = got.chunks.at(1);
      const auto& bytes = (c.copy_before_checkpoint ? first : middle).bytes;
      ASSERT_EQ(stored.size, bytes.size());
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.bytes.begin() + static_cast<std::ptrdiff_t>(stored.offset)));
    }
  }
}

// A LAS output takes no compressed chunk.
TEST(CopiedChunks, RefusedByALasOutput) {
  const auto dir = cloudcull_test::temp_dir();
  const las::Header header = make_header(7, 4);
  auto writer = cc::PointCloudWriter::create((dir / "out.las").string(), header);
  ASSERT_TRUE(writer);
  EXPECT_FALSE(writer->chunk_layout());
  cc::CompressedChunk chunk;
  chunk.bytes.assign(100, 0);
  chunk.points = 1;
  auto r = writer->write_chunk(chunk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Output file error: a compressed chunk cannot be stored in a LAS file");
}

// Extractions from tiles of three chunks stacked in y, cut so that some
// chunks are kept whole and others in part: the LAZ output equals, as
// decoded points and header, the same cut into LAS (never copied), and
// nothing copied leaves the output as before.
class CopiedExtraction : public ::testing::Test {
 protected:
  std::string tile(const std::string& name, std::uint8_t format, std::uint16_t extra, std::uint8_t minor, double x0) {
    const auto header = make_header(format, minor, extra);
    const auto path = dir_.file(name);
    auto writer = cc::PointCloudWriter::create(path, header);
    EXPECT_TRUE(writer);
    EXPECT_TRUE(writer->write_points(scan_points(format, extra, 2 * kChunk + 20'000, x0)));
    EXPECT_TRUE(writer->close());
    return path;
  }
  std::string index(const std::vector<std::string>& tiles) {
    const auto path = dir_.file("index.gpkg");
    std::filesystem::remove(path);
    support::GpkgBuilder gpkg(path);
    gpkg.feature_table("tiles");
    for (const auto& t : tiles) gpkg.tile("tiles", t, 0, 200, 0, 300);
    return path;
  }
  support::TempDir dir_;
};

TEST_F(CopiedExtraction, EqualsTheDecodedCut) {
  // Chunks hold 100 scan lines (10 m of y) each; the tiles lie side by side.
  const std::vector<std::string> tiles = {tile("a.laz", 1, 0, 2, 0), tile("b.laz", 1, 0, 2, 60),
                                          tile("c.laz", 1, 0, 2, 120)};
  const std::vector<std::string> tiles7 = {tile("d.laz", 7, 2, 4, 0), tile("e.laz", 7, 2, 4, 60)};
  using Run = std::function<cc::CoreResult<cc::ExtractionStats>(const cc::ExtractionPipeline&)>;
  const auto box = [](cc::BoundingBox g) -> Run { return [g](const auto& p) { return p.execute(g); }; };
  const auto cylinder = [](double r) -> Run {
    return [r](const auto& p) { return p.execute(cc::VerticalCylinder(25, 12, r)); };
  };
  // Everything lies in the quadrant it looks into (a geometry that never
  // proves a box inside: every point is tested).
  const Run frustum = [](const auto& p) { return p.execute(cc::Frustum(-1000, -1000, -100, 0, -89, 90, 89, 0, 1e6)); };
  struct Case {
    const char* name;
    const std::vector<std::string>* tiles;
    Run run;
    bool copies;
  };
  const Case cases[] = {
      {"format 1, everything", &tiles, box(cc::BoundingBox(-1, 300, -1, 300)), true},
      {"format 1, the first chunk and part of the second", &tiles, box(cc::BoundingBox(-1, 300, -1, 15)), true},
      {"format 1, parts of chunks only", &tiles, box(cc::BoundingBox(10, 100, -1, 300)), false},
      {"format 7, the middle chunk and parts", &tiles7, box(cc::BoundingBox(-1, 300, 7, 21)), true},
      {"format 7, heights cut", &tiles7, box(cc::BoundingBox(-1, 300, -1, 300, -100, 0)), false},
      {"format 7, a cylinder over everything", &tiles7, cylinder(1000), true},
      {"format 1, a thin cylinder", &tiles, cylinder(8), false},
      {"format 7, a frustum over everything", &tiles7, frustum, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto idx = index(*c.tiles);
    const auto want = dir_.file("want.las");
    auto w = c.run(cc::ExtractionPipeline(idx, want, false));
    ASSERT_TRUE(w) << w.error().display();
    ASSERT_GT(w->points_written, 0u);
    // Twice: the second cut finds the chunks' bounds (and some decoded
    // chunks) remembered from the first.
    for (const char* pass : {"first", "second"}) {
      SCOPED_TRACE(pass);
      const auto got = dir_.file("got.laz");
      auto g = c.run(cc::ExtractionPipeline(idx, got, false));
      ASSERT_TRUE(g) << g.error().display();
      EXPECT_EQ(g->points_written, w->points_written);
      expect_same_points(got, want);
      EXPECT_EQ(laz_file(got).vlr.chunk_size, c.copies ? cc::laz::kVariableChunkSize : kChunk);
    }
  }
}

}  // namespace
