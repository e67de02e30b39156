// SQLite reading a tile index out of a byte source: the block cache under
// it, the VFS against SQLite's own file access on the same files (whole,
// cut short, padded), sources whose reads fail, and what the VFS refuses.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "error/precondition.hpp"
#include "geometry/bounding_box.hpp"
#include "index/reader.hpp"
#include "io/block_cache.hpp"
#include "io/local_file.hpp"
#include "io/sqlite_vfs.hpp"
#include "support/gpkg_builder.hpp"
#include "text/text.hpp"

namespace cc = cloudcull_core;
namespace io = cloudcull_core::io;
using cc::TileIndexReader;
using support::Bytes;
using support::TempDir;

namespace {

const std::string kGdalIndex = std::string(CLOUDCULL_TEST_DATA) + "/gdal_tiles.gpkg";
const cc::BoundingBox kEverything(-1e300, 1e300, -1e300, 1e300);

using Ranges = std::vector<io::ByteRange>;

std::shared_ptr<const io::ByteSource> local(const std::string& path) {
  auto file = io::LocalFile::open(path);
  if (!file) throw std::runtime_error(file.error().message);
  return std::make_shared<const io::LocalFile>(std::move(file).value());
}

Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Hands reads on to another source and records every read and every
// prefetch. Reads from number `fail_from` on (counted from 0) fail, or
// throw when `throws`.
class Recorder final : public io::ByteSource {
 public:
  explicit Recorder(std::shared_ptr<const io::ByteSource> inner) : inner_(std::move(inner)) {}

  std::uint64_t size() const noexcept override { return inner_->size(); }
  const io::FileIdentity& identity() const noexcept override { return inner_->identity(); }
  const std::string& name() const noexcept override { return inner_->name(); }
  cc::Result<void, io::ReadError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    reads.push_back({offset, out.size()});
    if (reads.size() > fail_from) {
      if (throws) throw std::runtime_error("the source broke");
      return io::ReadError{cc::text::format("cannot read {}: connection reset", cc::text::quoted(name()))};
    }
    return inner_->read_at(offset, out);
  }
  void prefetch(std::span<const io::ByteRange> ranges) const override {
    prefetches.emplace_back(ranges.begin(), ranges.end());
  }

  std::size_t fail_from = std::numeric_limits<std::size_t>::max();
  bool throws = false;
  mutable Ranges reads;
  mutable std::vector<Ranges> prefetches;

 private:
  std::shared_ptr<const io::ByteSource> inner_;
};

// Everything a reader selects with a box over everything, or its error.
std::string selection(cc::CoreResult<TileIndexReader>& reader) {
  if (!reader) return reader.error().display();
  auto tiles = reader->read_tiles(std::nullopt, kEverything);
  if (!tiles) return tiles.error().display();
  std::string out;
  for (const cc::TileInfo& t : tiles.value()) {
    out += cc::text::format("{} [{} {} {} {}]\n", t.location, t.bounds.min_x, t.bounds.min_y, t.bounds.max_x,
                            t.bounds.max_y);
  }
  return out;
}

}  // namespace

// Byte i of a test file is i * 7 mod 251: every block tells where it came from.
class BlockCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> file_of(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 % 251);
    const std::string path = dir_.file("bytes-" + std::to_string(size));
    write_all(path, bytes);
    return std::make_shared<Recorder>(local(path));
  }

  TempDir dir_;
};

TEST_F(BlockCacheTest, CopiesWhatLiesInsideTheFile) {
  struct Range {
    std::uint64_t offset;
    std::size_t size;
  };
  const Range ranges[] = {{0, 0},     {0, 1},    {0, 2500}, {998, 4}, {999, 1002}, {1500, 1000},
                          {2499, 10}, {2500, 5}, {2510, 5}, {0, 4000}, {1000, 1000}};
  for (const std::size_t size : {0, 1, 999, 1000, 1001, 2500}) {
    auto source = file_of(size);
    const Bytes all = read_all(source->name());
    // Two blocks held: reads of three blocks evict as they go.
    io::BlockCache cache(source, {/*block_size=*/1000, /*max_bytes=*/2000});
    for (const Range& r : ranges) {
      SCOPED_TRACE(cc::text::format("file of {} bytes, [{}, +{})", size, r.offset, r.size));
      Bytes out(r.size, 0xEE);
      const auto got = cache.read(r.offset, out);
      ASSERT_TRUE(got) << got.error().message;
      const std::size_t inside = r.offset >= size ? 0 : std::min<std::size_t>(r.size, size - r.offset);
      ASSERT_EQ(got.value(), inside);
      Bytes want(all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(r.offset, size)),
                 all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(r.offset, size) + inside));
      // Nothing past the file is written.
      want.resize(r.size, 0xEE);
      EXPECT_EQ(out, want);
    }
    for (const io::ByteRange& read : source->reads) {
      EXPECT_EQ(read.offset % 1000, 0u);
      EXPECT_EQ(read.size, std::min<std::uint64_t>(1000, size - read.offset));
    }
  }
  EXPECT_THROW(io::BlockCache(file_of(10), {0, 100}), cc::PreconditionFailure);
}

// Each step reads [offset, +size) and names the blocks the source is asked
// for: in one prefetch (when more than one), then read one by one.
TEST_F(BlockCacheTest, ReadsBlocksOnceAheadOfAWalkAndDropsTheLeastRecentlyUsed) {
  struct Step {
    std::uint64_t offset;
    std::size_t size;
    Ranges prefetch;
    Ranges reads;
  };
  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    std::vector<Step> steps;
  };
  const io::ByteRange b0{0, 1000}, b1{1000, 1000}, b2{2000, 1000}, b3{3000, 1000}, b4{4000, 500};
  const Case cases[] = {
      {"a walk through the file reads one block ahead",
       5000,
       {{0, 100, {}, {b0}},
        {1000, 100, {b1, b2}, {b1, b2}},
        {2000, 100, {}, {}},
        {3000, 100, {b3, b4}, {b3, b4}},
        {500, 4000, {}, {}}}},
      {"a read over blocks not held asks for them together",
       5000,
       {{500, 1000, {b0, b1}, {b0, b1}},
        // A walk again: block 4 comes along.
        {1999, 1002, {b2, b3, b4}, {b2, b3, b4}}}},
      {"a jump reads no more than it needs",
       5000,
       {{3500, 10, {}, {b3}}, {100, 10, {}, {b0}}, {2100, 10, {}, {b2}}}},
      {"two blocks held: the one used longest ago goes",
       2000,
       {{10, 5, {}, {b0}},
        {3500, 10, {}, {b3}},
        {20, 5, {}, {}},
        // Block 4 follows block 3 (a walk) but is the last: nothing ahead.
        {4200, 1, {}, {b4}},
        {30, 5, {}, {}},
        {3600, 1, {}, {b3}},
        {4300, 1, {}, {b4}}}},
      {"one block held: nothing is read ahead",
       1000,
       {{0, 10, {}, {b0}}, {1000, 10, {}, {b1}}, {2000, 10, {}, {b2}}, {1500, 10, {}, {b1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = file_of(4500);
    io::BlockCache cache(source, {1000, c.max_bytes});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      source->reads.clear();
      source->prefetches.clear();
      Bytes out(step.size);
      const auto got = cache.read(step.offset, out);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(source->reads, step.reads);
      EXPECT_EQ(source->prefetches, step.prefetch.empty() ? std::vector<Ranges>{} : std::vector<Ranges>{step.prefetch});
    }
  }
}

TEST_F(BlockCacheTest, AFailedReadIsReportedAndTriedAgain) {
  auto source = file_of(3000);
  io::BlockCache cache(source, {1000, 3000});
  source->fail_from = 0;
  Bytes out(10);
  const auto failed = cache.read(1500, out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "cannot read " + cc::text::quoted(source->name()) + ": connection reset");
  source->fail_from = std::numeric_limits<std::size_t>::max();
  const auto again = cache.read(1500, out);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(source->reads, (Ranges{{1000, 1000}, {1000, 1000}}));
}

// The GDAL-made index read through the VFS selects what SQLite's own file
// access selects, whatever the blocks (larger than the file, straddling its
// 512-byte pages, one page, a few bytes) and however few are held. The
// source is held by the open database only.
TEST(SqliteVfs, ReadsTheIndexAsAPlainOpenDoes) {
  auto plain = TileIndexReader::open(kGdalIndex);
  ASSERT_TRUE(plain) << plain.error().display();
  const auto tables = plain->list_tables();
  ASSERT_TRUE(tables);
  const auto epsg = plain->geometry_epsg();
  const std::string want = selection(plain);
  ASSERT_NE(want.find("tiles/32_500_5700.laz [500000 5700000 501000 5701000]\n"), std::string::npos) << want;
  struct Case {
    const char* name;
    io::BlockCacheLimits limits;
  };
  const Case cases[] = {
      {"the default blocks", {}},
      {"blocks straddling pages, three held", {1000, 3000}},
      {"one page, one held", {512, 512}},
      {"seven-byte blocks", {7, 7 * 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = local(kGdalIndex);
    {
      auto reader = TileIndexReader::open(source, {}, c.limits);
      ASSERT_TRUE(reader) << reader.error().display();
      EXPECT_EQ(source.use_count(), 2);
      EXPECT_EQ(selection(reader), want);
      const auto got_tables = reader->list_tables();
      ASSERT_TRUE(got_tables);
      EXPECT_EQ(got_tables.value(), tables.value());
      EXPECT_EQ(reader->geometry_epsg(), epsg);
    }
    EXPECT_EQ(source.use_count(), 1);
  }

  // With the default blocks the whole 26 KiB index is one read, asked for
  // ahead when the database is opened.
  auto recorder = std::make_shared<Recorder>(local(kGdalIndex));
  auto reader = TileIndexReader::open(recorder);
  ASSERT_TRUE(reader) << reader.error().display();
  const io::ByteRange whole{0, recorder->size()};
  EXPECT_EQ(recorder->prefetches, std::vector<Ranges>{{whole}});
  EXPECT_EQ(selection(reader), want);
  EXPECT_EQ(recorder->reads, Ranges{whole});
}

// SQLite's habit for broken input: the index cut at many points (none left,
// inside the header, at and off page boundaries) and padded with bytes
// past its end. Read through the VFS, each copy gives what SQLite's own file
// access gives: the same tiles or the same error, never a crash.
TEST(SqliteVfs, CutOrPaddedIndexGivesWhatAPlainOpenGives) {
  const Bytes whole = read_all(kGdalIndex);
  const std::size_t n = whole.size();
  struct Case {
    const char* name;
    Bytes bytes;
    const char* want;  // nullptr: as SQLite's own file access, whatever that is
  };
  const auto cut = [&](std::size_t size) {
    return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
  };
  Bytes padded = whole;
  padded.resize(n + 100, 0xAB);
  const char* const malformed = "Failed to query tiles: database disk image is malformed";
  const Case cases[] = {
      {"empty", {}, "Failed to query tiles: no such table: gpkg_contents"},
      {"two bytes", cut(2), "Failed to query tiles: file is not a database"},
      {"inside the header", cut(99), malformed},
      {"header only", cut(100), malformed},
      {"one page less a byte", cut(511), malformed},
      {"one page", cut(512), malformed},
      {"1500 bytes", cut(1500), malformed},
      {"eight pages and seven bytes", cut(8 * 512 + 7), malformed},
      {"half", cut(n / 2 + 3), malformed},
      {"two pages short", cut(n - 1024), malformed},
      // The last page holds a trigger's text: SQLite names it.
      {"one byte short", cut(n - 1), nullptr},
      {"text, not a database", Bytes(1500, 'x'), "Failed to query tiles: file is not a database"},
      {"padded past its end", padded, nullptr},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file(std::string(c.name) + ".gpkg");
    write_all(file, c.bytes);
    auto plain = TileIndexReader::open(file);
    const std::string want = selection(plain);
    if (c.want != nullptr) {
      EXPECT_EQ(want, c.want);
    }
    auto through_vfs = TileIndexReader::open(local(file), {}, {1000, 4000});
    EXPECT_EQ(selection(through_vfs), want);
  }
  // Past its end the padded copy is the index itself.
  auto original = TileIndexReader::open(kGdalIndex);
  auto padded_reader = TileIndexReader::open(local(dir.file("padded past its end.gpkg")));
  EXPECT_EQ(selection(padded_reader), selection(original));
}

// Whichever read of the source fails, SQLite's "disk I/O error" comes with
// the source's own message, which names the file: from the open (SQLite
// reads the header while it opens) or from the query that needed the read.
// Once enough reads succeed the selection is whole.
TEST(SqliteVfs, AFailedReadNamesTheSource) {
  auto plain = TileIndexReader::open(kGdalIndex);
  const std::string want = selection(plain);
  const std::string why = "disk I/O error: cannot read " + cc::text::quoted(kGdalIndex) + ": connection reset";
  std::size_t failures = 0;
  for (std::size_t fail_from = 0;; ++fail_from) {
    SCOPED_TRACE(fail_from);
    ASSERT_LT(fail_from, 200u) << "the reads never succeed";
    auto source = std::make_shared<Recorder>(local(kGdalIndex));
    source->fail_from = fail_from;
    auto reader = TileIndexReader::open(source, {}, {512, 2048});
    if (!reader) {
      EXPECT_EQ(fail_from, 0u);
      EXPECT_EQ(reader.error().kind(), cc::TileIndexError::Kind::GeoPackageOpen);
      EXPECT_EQ(reader.error().display(), "Failed to open GeoPackage: " + why);
      ++failures;
      continue;
    }
    auto tiles = reader->read_tiles(std::nullopt, kEverything);
    if (tiles) {
      EXPECT_EQ(selection(reader), want);
      break;
    }
    ++failures;
    EXPECT_EQ(tiles.error().kind(), cc::TileIndexError::Kind::TileQuery);
    const std::string shown = tiles.error().display();
    EXPECT_EQ(shown.rfind("Failed to query tiles: ", 0), 0u) << shown;
    EXPECT_TRUE(shown.ends_with(why)) << shown;
  }
  // The header at the open, then each block up to the last one needed.
  EXPECT_GE(failures, 3u);
}

// An exception thrown by a source inside a read does not unwind through
// SQLite: it is thrown again on the caller's side, from the open or from
// the query whose read threw.
TEST(SqliteVfs, AnExceptionInAReadReachesTheCaller) {
  for (const std::size_t fail_from : {0, 1}) {
    SCOPED_TRACE(fail_from);
    auto source = std::make_shared<Recorder>(local(kGdalIndex));
    source->fail_from = fail_from;
    source->throws = true;
    EXPECT_THROW(
        {
          auto reader = TileIndexReader::open(source, {}, {512, 2048});
          ASSERT_TRUE(reader) << reader.error().display();
          (void)reader->read_tiles(std::nullopt, kEverything);
        },
        std::runtime_error);
  }
}

// What would change a file or open another one fails; a temporary table
// lives in memory.
TEST(SqliteVfs, RefusesWritesAndOtherFiles) {
  struct Case {
    const char* sql;
    int rc;
    const char* message;
  };
  const Case cases[] = {
      {"CREATE TABLE scratch (x)", SQLITE_READONLY, "attempt to write a readonly database"},
      {"INSERT INTO gpkg_contents (table_name, data_type) VALUES ('more', 'features')", SQLITE_READONLY,
       "attempt to write a readonly database"},
      {"VACUUM", SQLITE_READONLY, "attempt to write a readonly database"},
      {"ATTACH 'other.gpkg' AS other", SQLITE_CANTOPEN, "unable to open database: other.gpkg"},
      {"CREATE TEMP TABLE scratch AS SELECT location FROM tiles", SQLITE_OK, "not an error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    sqlite3* raw = nullptr;
    const auto opened = io::open_sqlite(local(kGdalIndex), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &raw);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    ASSERT_EQ(opened.rc, SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db.get(), c.sql, nullptr, nullptr, nullptr) & 0xff, c.rc);
    EXPECT_STREQ(sqlite3_errmsg(db.get()), c.message);
    EXPECT_EQ(sqlite3_exec(db.get(), "SELECT count(*) FROM tiles", nullptr, nullptr, nullptr), SQLITE_OK);
  }
}
