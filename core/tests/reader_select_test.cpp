// read_kept(): whatever it skips, it keeps exactly the records read_filtered()
// keeps from a whole-tile read, over generated and real tiles, every geometry
// kind, one worker and all, with the bounds cache cold and warm, and over
// hostile COPC hierarchies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "geometry/bounding_box.hpp"
#include "geometry/cylinder.hpp"
#include "geometry/frustum.hpp"
#include "log/log.hpp"
#include "io/local_file.hpp"
#include "pointcloud/read/chunk_bounds_cache.hpp"
#include "pointcloud/read/copc.hpp"
#include "pointcloud/read/decoded_chunk_cache.hpp"
#include "pointcloud/read/reader.hpp"
#include "pointcloud/writer.hpp"
#include "support/gpkg_builder.hpp"
#include "support/las_builder.hpp"
#include "text/text.hpp"

namespace cc = cloudcull_core;
namespace fs = std::filesystem;

namespace {

using Geometry = std::variant<cc::BoundingBox, cc::VerticalCylinder, cc::Frustum>;

struct Extent {
  double min_x, min_y, min_z, max_x, max_y, max_z;
};

struct Read {
  std::uint64_t count = 0;
  std::vector<std::uint8_t> kept;
  std::string error;
};

Read whole(const std::string& path, const Geometry& g) {
  auto reader = cc::PointCloudReader::open(path);
  EXPECT_TRUE(reader) << path;
  Read out;
  auto r = std::visit(
      [&](const auto& geo) {
        return reader->read_filtered([&](double x, double y, double z) { return geo.contains_xyz(x, y, z); },
                                     out.kept);
      },
      g);
  if (r) out.count = r.value(); else out.error = r.error().display();
  return out;
}

Read kept(const std::string& path, const Geometry& g) {
  auto reader = cc::PointCloudReader::open(path);
  EXPECT_TRUE(reader) << path;
  Read out;
  auto r = std::visit([&](const auto& geo) { return reader->read_kept(geo, out.kept); }, g);
  if (r) out.count = r.value(); else out.error = r.error().display();
  return out;
}

Extent extent_of(const std::string& path) {
  auto reader = cc::PointCloudReader::open(path);
  const auto& h = reader->header();
  return {h.min[0], h.min[1], h.min[2], h.max[0], h.max[1], h.max[2]};
}

// One geometry of each kind, placed by fractions of a tile's extent.
std::vector<std::pair<std::string, Geometry>> geometries(const Extent& e) {
  const double w = e.max_x - e.min_x, h = e.max_y - e.min_y, d = e.max_z - e.min_z;
  const double x = e.min_x + 0.3 * w, y = e.min_y + 0.6 * h;
  return {
      {"cylinder", cc::VerticalCylinder(x, y, 0.12 * std::min(w, h))},
      {"box2d", cc::BoundingBox(e.min_x + 0.55 * w, e.min_x + 0.8 * w, e.min_y + 0.1 * h, e.min_y + 0.3 * h)},
      {"box3d", cc::BoundingBox(e.min_x, e.max_x, e.min_y, e.max_y, e.min_z + 0.4 * d, e.min_z + 0.5 * d)},
      {"frustum", cc::Frustum(x, y, e.min_z + 0.5 * d, 20, -20, 70, 30, 0, 0.3 * w)},
      {"everything", cc::BoundingBox(e.min_x - 1, e.max_x + 1, e.min_y - 1, e.max_y + 1)},
      {"nothing", cc::VerticalCylinder(e.max_x + 1e4, e.max_y + 1e4, 1)},
  };
}

std::string shared_file(const std::string& name) {
  const fs::path p = fs::path(CLOUDCULL_SHARED_DATA) / "las" / name;
  return fs::exists(p) ? p.string() : std::string();
}

// Scan lines across a 200 m square, back and forth, over a smooth surface:
// 150,000 points, three LAZ chunks and a part, three LAS blocks and a part.
std::string write_scan_tile(const fs::path& dir, const std::string& name, std::uint8_t format,
                            std::uint16_t extra = 0) {
  auto header = cloudcull_test::make_header(format, format >= 6 ? 4 : 2, extra);
  header.offset = {500000, 4000000, 0};
  const std::string path = (dir / name).string();
  auto writer = cc::PointCloudWriter::create(path, header);
  EXPECT_TRUE(writer) << writer.error().display();
  std::vector<cc::PointRecord> points;
  constexpr int kLines = 300, kPerLine = 500;
  for (int line = 0; line < kLines; ++line) {
    for (int k = 0; k < kPerLine; ++k) {
      auto p = cloudcull_test::make_point(format, extra, (line * kPerLine + k) % 97);
      const int s = (line % 2 == 0) ? k : kPerLine - 1 - k;
      p.x = 500000 + s * 0.4;
      p.y = 4000000 + line * (200.0 / kLines) + s * 0.002;
      p.z = 100 + 10 * std::sin(p.x / 37.0) + 5 * std::cos(p.y / 23.0);
      points.push_back(p);
    }
  }
  auto wrote = writer->write_points(points);
  EXPECT_TRUE(wrote) << wrote.error().display();
  EXPECT_TRUE(writer->close());
  return path;
}

struct Logged {
  cc::log::Level level;
  std::string target, message;
};

class LogCapture {
 public:
  LogCapture() {
    cc::log::set_sink([this](const cc::log::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  ~LogCapture() { cc::log::set_sink({}); }
  std::vector<Logged> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<Logged> records_;
};

void expect_same(const Read& want, const Read& got) {
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.count, want.count);
  EXPECT_EQ(got.kept.size(), want.kept.size());
  EXPECT_TRUE(got.kept == want.kept);
}

// Turns the cache of decoded chunks off for its life.
struct NoDecodedChunks {
  NoDecodedChunks() { cc::DecodedChunkCache::shared().set_capacity(0); }
  ~NoDecodedChunks() { cc::DecodedChunkCache::shared().set_capacity(std::size_t{256} << 20); }
};

class ReadKept : public ::testing::Test {
 protected:
  void SetUp() override {
    cc::ChunkBoundsCache::shared().clear();
    cc::DecodedChunkCache::shared().clear();
  }
  support::TempDir dir_;
};

TEST_F(ReadKept, KeepsWhatWholeTileReadingKeeps) {
  std::vector<std::string> files = {write_scan_tile(dir_.path(), "f1.laz", 1),
                                    write_scan_tile(dir_.path(), "f7.laz", 7),
                                    write_scan_tile(dir_.path(), "f1.las", 1),
                                    // long records: a block is read in parts
                                    write_scan_tile(dir_.path(), "f1x.las", 1, 200)};
  for (const char* name : {"laspy/simple.copc.laz", "pdal/lone-star.copc.laz", "laspy/autzen_trim.laz",
                           "laspy/fullwave.laz", "pdal/simple-laszip-compressor-version-1.2r0.laz",
                           "pdal/autzen_trim.las"}) {
    const std::string p = shared_file(name);
    if (!p.empty()) files.push_back(p);
  }
  for (const std::size_t workers : {std::size_t{1}, std::size_t{0}}) {
    std::optional<tbb::global_control> limit;
    if (workers == 1) limit.emplace(tbb::global_control::max_allowed_parallelism, 1);
    cc::ChunkBoundsCache::shared().clear();
    for (const std::string& file : files) {
      for (const auto& [name, g] : geometries(extent_of(file))) {
        SCOPED_TRACE(file + " " + name + (workers == 1 ? " one worker" : " all workers"));
        const Read want = whole(file, g);
        ASSERT_EQ(want.error, "");
        expect_same(want, kept(file, g));  // bounds of this geometry's chunks only, or none yet
        expect_same(want, kept(file, g));  // warm
      }
      // Every chunk's bounds known: the later reads skip by them.
      for (const auto& [name, g] : geometries(extent_of(file))) {
        SCOPED_TRACE(file + " " + name + " after a full read");
        expect_same(whole(file, g), kept(file, g));
      }
    }
  }
}

// Overwrites `bytes` at `at` in the file, keeping its size.
void patch(const std::string& path, std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

timespec mtime_of(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

void set_mtime(const std::string& path, timespec t) {
  const timespec times[2] = {t, t};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Bounds that say every chunk lies far away, planted in the cache for the
// file as it is now: a read that consults them keeps nothing.
void plant_far_bounds(const std::string& file, std::uint64_t chunking, std::size_t chunks) {
  auto input = cc::io::LocalFile::open(file);
  ASSERT_TRUE(input);
  cc::StoredBounds far = cc::StoredBounds::none();
  const std::int32_t corner[3] = {INT32_MAX - 10, INT32_MAX - 10, INT32_MAX - 10};
  far.add(corner);
  cc::ChunkBoundsCache::shared().clear();
  const std::vector<std::optional<cc::StoredBounds>> planted(chunks, far);
  cc::ChunkBoundsCache::shared().store(input->identity(), chunking, planted);
}

// Writes the file's own bytes over it, then sets its modification time back
// (as `cp -p`, `rsync -t` or `touch -r` do): only the change time tells.
void rewrite_keeping_mtime(const std::string& file) {
  const timespec before = mtime_of(file);
  const auto bytes = cloudcull_test::read_file(file);
  patch(file, 0, bytes);
  set_mtime(file, before);
  ASSERT_EQ(mtime_of(file).tv_nsec, before.tv_nsec);
}

// The remembered bounds are used for the very file they were learned from,
// and for no other version of it: rewritten in place with its modification
// time restored, or replaced by rename.
TEST_F(ReadKept, RemembersChunkBoundsOnlyForTheSameFile) {
  struct Case {
    const char* name;
    std::uint64_t chunking;
    std::size_t chunks;
  };
  for (const Case& c : {Case{"tile.laz", 0, 3}, Case{"tile.las", 65536, 3}}) {
    SCOPED_TRACE(c.name);
    const std::string file = write_scan_tile(dir_.path(), c.name, 1);
    const Extent e = extent_of(file);
    const cc::VerticalCylinder near(e.min_x + 20, e.min_y + 5, 3);
    const Read want = whole(file, near);
    ASSERT_EQ(want.error, "");
    ASSERT_GT(want.kept.size(), 0u);

    plant_far_bounds(file, c.chunking, c.chunks);
    EXPECT_EQ(kept(file, near).kept.size(), 0u);  // the planted bounds are believed

    plant_far_bounds(file, c.chunking, c.chunks);
    rewrite_keeping_mtime(file);
    expect_same(want, kept(file, near));

    plant_far_bounds(file, c.chunking, c.chunks);
    const timespec before = mtime_of(file);
    const std::string fresh = write_scan_tile(dir_.path(), std::string("fresh-") + c.name, 1);
    fs::rename(fresh, file);
    set_mtime(file, before);
    expect_same(want, kept(file, near));
  }
}

// A lookup finds what was stored under the same identity and chunking only:
// a change in any one field misses.
TEST(ChunkBoundsCache, KeyedByEveryFieldOfTheIdentity) {
  cc::ChunkBoundsCache cache(1 << 20);
  const cc::io::FileIdentity id{1, 2, 3, 4, 5, "https://h/a.laz\n\"e1\""};
  cc::StoredBounds b = cc::StoredBounds::none();
  const std::int32_t v[3] = {1, 2, 3};
  b.add(v);
  const std::vector<std::optional<cc::StoredBounds>> stored{b};
  cache.store(id, 7, stored);
  EXPECT_EQ(cache.lookup(id, 7, 1).size(), 1u);
  struct Case {
    const char* name;
    cc::io::FileIdentity id;
    std::uint64_t chunking;
  };
  const Case misses[] = {
      {"device", {9, 2, 3, 4, 5, id.remote}, 7},
      {"inode", {1, 9, 3, 4, 5, id.remote}, 7},
      {"size", {1, 2, 9, 4, 5, id.remote}, 7},
      {"mtime", {1, 2, 3, 9, 5, id.remote}, 7},
      {"ctime", {1, 2, 3, 4, 9, id.remote}, 7},
      {"remote validator", {1, 2, 3, 4, 5, "https://h/a.laz\n\"e2\""}, 7},
      {"remote url", {1, 2, 3, 4, 5, "https://h/b.laz\n\"e1\""}, 7},
      {"chunking", id, 8},
  };
  for (const Case& c : misses) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(cache.lookup(c.id, c.chunking, 1).empty());
  }
}

// What a read leaves for each LAS block is the bounds of all its records,
// also when long records are read in several parts per block.
TEST_F(ReadKept, LasBlockBoundsCoverTheWholeBlock) {
  for (const std::uint16_t extra : {std::uint16_t{0}, std::uint16_t{200}}) {
    SCOPED_TRACE(extra);
    cc::ChunkBoundsCache::shared().clear();
    const std::string file = write_scan_tile(dir_.path(), "bounds.las", 1, extra);
    const Extent e = extent_of(file);
    ASSERT_EQ(kept(file, cc::BoundingBox(e.min_x, e.max_x, e.min_y, e.max_y)).error, "");
    auto reader = cc::PointCloudReader::open(file);
    const auto& h = reader->header();
    const auto bytes = cloudcull_test::read_file(file);
    constexpr std::uint64_t kBlock = 65536;
    const std::size_t blocks = static_cast<std::size_t>((h.point_count + kBlock - 1) / kBlock);
    auto input = cc::io::LocalFile::open(file);
    const auto known = cc::ChunkBoundsCache::shared().lookup(input->identity(), kBlock, blocks);
    ASSERT_EQ(known.size(), blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
      SCOPED_TRACE(b);
      std::int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
      for (std::uint64_t i = b * kBlock; i < std::min<std::uint64_t>(h.point_count, (b + 1) * kBlock); ++i) {
        std::int32_t v[3];
        std::memcpy(v, bytes.data() + h.offset_to_point_data + i * h.point_record_length, sizeof v);
        for (int a = 0; a < 3; ++a) {
          lo[a] = std::min(lo[a], v[a]);
          hi[a] = std::max(hi[a], v[a]);
        }
      }
      ASSERT_TRUE(known[b]);
      for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(known[b]->min[a], lo[a]);
        EXPECT_EQ(known[b]->max[a], hi[a]);
      }
    }
    fs::remove(file);
  }
}

// Chunks kept decoded give the very records decoding gives: off, cold and
// warm, for one geometry after another over the same chunks.
TEST_F(ReadKept, DecodedChunksKeptForLaterCutsGiveTheSameRecords) {
  for (const std::uint8_t format : {std::uint8_t{1}, std::uint8_t{7}}) {
    const std::string file = write_scan_tile(dir_.path(), "reuse" + std::to_string(format) + ".laz", format);
    for (const auto& [name, g] : geometries(extent_of(file))) {
      SCOPED_TRACE(std::to_string(format) + " " + name);
      const Read want = whole(file, g);
      {
        const NoDecodedChunks off;
        expect_same(want, kept(file, g));
      }
      cc::ChunkBoundsCache::shared().clear();
      expect_same(want, kept(file, g));  // kept decoded from the earlier geometries
      cc::DecodedChunkCache::shared().clear();
      cc::ChunkBoundsCache::shared().clear();
      expect_same(want, kept(file, g));  // cold
      expect_same(want, kept(file, g));  // warm
    }
  }
}

TEST(DecodedChunkCache, KeepsTheMostRecentlyUsedWithinItsBound) {
  const std::vector<std::uint8_t> records(1000, 7);
  const cc::StoredBounds b = cc::StoredBounds::none();
  // Room for two chunks and their bookkeeping, not three.
  cc::DecodedChunkCache cache(2600);
  const cc::io::FileIdentity id{1, 2, 3, 4, 5, "https://h/a.laz\n\"e1\""};
  cache.store(id, 100, records, b);
  cache.store(id, 200, records, b);
  const auto held = cache.lookup(id, 100);  // 100 is now the most recent
  ASSERT_TRUE(held);
  cache.store(id, 300, records, b);
  EXPECT_TRUE(cache.lookup(id, 100));
  EXPECT_FALSE(cache.lookup(id, 200));
  EXPECT_TRUE(cache.lookup(id, 300));
  // Another version of the file misses; a shared entry outlives eviction.
  EXPECT_FALSE(cache.lookup({1, 2, 3, 4, 6, id.remote}, 100));
  cache.set_capacity(0);
  EXPECT_FALSE(cache.lookup(id, 100));
  EXPECT_EQ(held->records, records);
  cache.store(id, 100, records, b);
  EXPECT_FALSE(cache.lookup(id, 100));
}

// Layered chunks are first decoded on their coordinates: one with no kept
// point ends there, the others are decoded only up to their last kept point.
// What they leave in the cache says so: X/Y bounds, and for a cylinder no
// heights (never decoded).
TEST_F(ReadKept, DecodesLayeredChunksCoordinatesFirst) {
  // Chunks kept decoded are decoded whole: not here.
  const NoDecodedChunks off;
  const std::string file = write_scan_tile(dir_.path(), "tile.laz", 7);
  const Extent e = extent_of(file);
  const cc::VerticalCylinder near(e.min_x + 20, e.min_y + 5, 3);
  const Read want = whole(file, near);
  ASSERT_GT(want.kept.size(), 0u);
  expect_same(want, kept(file, near));
  auto input = cc::io::LocalFile::open(file);
  const auto known = cc::ChunkBoundsCache::shared().lookup(input->identity(), 0, 3);
  ASSERT_EQ(known.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(known[i]);
    EXPECT_EQ(known[i]->min[2], INT32_MIN);
    EXPECT_EQ(known[i]->max[2], INT32_MAX);
    EXPECT_LT(known[i]->min[0], known[i]->max[0]);
  }
  // A box with height limits decodes heights with the coordinates.
  cc::ChunkBoundsCache::shared().clear();
  const cc::BoundingBox low(e.min_x, e.min_x + 40, e.min_y, e.min_y + 10, 0, 95);
  expect_same(whole(file, low), kept(file, low));
  const auto with_z = cc::ChunkBoundsCache::shared().lookup(input->identity(), 0, 3);
  ASSERT_EQ(with_z.size(), 3u);
  EXPECT_NE(with_z[2]->min[2], INT32_MIN);
}

// ----------------------------------------------------------------- COPC

struct CopcFile {
  std::string path;
  std::vector<std::uint8_t> bytes;
  std::uint64_t info_at = 0;  // the info VLR's payload
  cc::copc::Info info;
};

std::optional<CopcFile> copy_copc(const fs::path& dir, const std::string& name) {
  const std::string source = shared_file(name);
  if (source.empty()) return std::nullopt;
  CopcFile f;
  f.path = (dir / fs::path(name).filename()).string();
  fs::copy_file(source, f.path);
  fs::permissions(f.path, fs::perms::owner_read | fs::perms::owner_write);
  f.bytes = cloudcull_test::read_file(f.path);
  std::uint16_t header_size;
  std::memcpy(&header_size, f.bytes.data() + 94, 2);
  f.info_at = header_size + 54u;  // the info VLR comes first
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.bytes.data() + header_size + 2), 4), "copc");
  auto reader = cc::PointCloudReader::open(f.path);
  f.info = *cc::copc::find_info(reader->header());
  return f;
}

struct Entry {
  std::int32_t d, x, y, z;
  std::uint64_t offset;
  std::int32_t byte_size, point_count;
};

Entry entry_at(const std::vector<std::uint8_t>& b, std::uint64_t at) {
  Entry e;
  std::memcpy(&e.d, b.data() + at, 4);
  std::memcpy(&e.x, b.data() + at + 4, 4);
  std::memcpy(&e.y, b.data() + at + 8, 4);
  std::memcpy(&e.z, b.data() + at + 12, 4);
  std::memcpy(&e.offset, b.data() + at + 16, 8);
  std::memcpy(&e.byte_size, b.data() + at + 24, 4);
  std::memcpy(&e.point_count, b.data() + at + 28, 4);
  return e;
}

std::vector<std::uint8_t> entry_bytes(const Entry& e) {
  std::vector<std::uint8_t> b(32);
  std::memcpy(b.data(), &e.d, 4);
  std::memcpy(b.data() + 4, &e.x, 4);
  std::memcpy(b.data() + 8, &e.y, 4);
  std::memcpy(b.data() + 12, &e.z, 4);
  std::memcpy(b.data() + 16, &e.offset, 8);
  std::memcpy(b.data() + 24, &e.byte_size, 4);
  std::memcpy(b.data() + 28, &e.point_count, 4);
  return b;
}

std::vector<std::uint8_t> u64_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

// The first root-page entry of depth >= 1 that holds points.
std::uint64_t deep_node(const CopcFile& f) {
  for (std::uint64_t at = f.info.root_offset; at < f.info.root_offset + f.info.root_size; at += 32) {
    const Entry e = entry_at(f.bytes, at);
    if (e.d >= 1 && e.point_count > 0) return at;
  }
  ADD_FAILURE() << "no node below the root";
  return f.info.root_offset;
}

// Rewrites that node's entry after `change`.
template <class Change>
void edit_deep_node(CopcFile& f, Change change) {
  const std::uint64_t at = deep_node(f);
  Entry e = entry_at(f.bytes, at);
  change(e);
  patch(f.path, at, entry_bytes(e));
}

TEST_F(ReadKept, SkipsCopcNodesTheGeometryCannotMeet) {
  auto f = copy_copc(dir_.path(), "pdal/lone-star.copc.laz");
  if (!f) GTEST_SKIP() << "../shared is absent";
  const Extent e = extent_of(f->path);
  const cc::VerticalCylinder corner(e.min_x + 5, e.min_y + 5, 4);
  const Read want = whole(f->path, corner);
  // Break a node far from the corner: read_kept never decodes it.
  for (std::uint64_t at = f->info.root_offset; at < f->info.root_offset + f->info.root_size; at += 32) {
    const Entry n = entry_at(f->bytes, at);
    if (n.point_count <= 0 || n.d < 2) continue;
    const double edge = 2 * f->info.halfsize / (1 << n.d);
    const double min_x = f->info.center[0] - f->info.halfsize + edge * n.x;
    const double min_y = f->info.center[1] - f->info.halfsize + edge * n.y;
    if (corner.intersects_rect({min_x - 1, min_y - 1, min_x + edge + 1, min_y + edge + 1})) continue;
    // Past the raw first point: its stream.
    patch(f->path, n.offset + 200, std::vector<std::uint8_t>(static_cast<std::size_t>(n.byte_size) - 200, 0));
    break;
  }
  LogCapture log;
  expect_same(want, kept(f->path, corner));
  EXPECT_NE(whole(f->path, corner).error, "");
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ReadKept, DistrustsHostileCopcHierarchies) {
  auto probe = copy_copc(dir_.path(), "pdal/lone-star.copc.laz");
  if (!probe) GTEST_SKIP() << "../shared is absent";
  struct Case {
    std::string name;
    std::function<void(CopcFile&)> spoil;
    std::string why;  // in the warning
  };
  const std::vector<Case> cases = {
      {"root page past the end",
       [](CopcFile& f) { patch(f.path, f.info_at + 40, u64_bytes(f.bytes.size() + 64)); },
       "COPC hierarchy page [{end+64}, +{size}) does not fit the {end}-byte file"},
      {"root page size not whole entries",
       [](CopcFile& f) { patch(f.path, f.info_at + 48, u64_bytes(f.info.root_size - 1)); },
       "COPC hierarchy page [{root}, +{size-1}) does not fit the {end}-byte file"},
      {"a page that points at itself",
       [](CopcFile& f) {
         Entry e = entry_at(f.bytes, f.info.root_offset);
         e.offset = f.info.root_offset;
         e.byte_size = static_cast<std::int32_t>(f.info.root_size);
         e.point_count = -1;
         patch(f.path, f.info.root_offset, entry_bytes(e));
       },
       "COPC hierarchy page at {root} is reached twice"},
      {"a node count the chunk table does not have",
       [](CopcFile& f) { edit_deep_node(f, [](Entry& e) { e.point_count += 1; }); },
       "the node at offset {node} is not a chunk of the chunk table"},
      {"a node at no chunk's offset",
       [](CopcFile& f) { edit_deep_node(f, [](Entry& e) { e.offset += 1; }); },
       "the node at offset {node+1} is not a chunk of the chunk table"},
      {"a node outside the file",
       [](CopcFile& f) { edit_deep_node(f, [&f](Entry& e) { e.offset = f.bytes.size(); }); },
       "COPC node {key} at [{end}, +{bytes}) lies outside the file"},
      {"a node whose cube does not hold its points",
       [](CopcFile& f) { edit_deep_node(f, [](Entry& e) { e.x ^= 1; }); },
       ""},
  };
  const Extent e = extent_of(probe->path);
  for (const Case& c : cases) {
    std::size_t warned = 0;
    for (const auto& [name, g] : geometries(e)) {
      if (name == "everything" || name == "box2d") continue;
      SCOPED_TRACE(c.name + " / " + name);
      support::TempDir dir;
      auto f = copy_copc(dir.path(), "pdal/lone-star.copc.laz");
      const Read want = whole(f->path, g);
      const std::uint64_t node_at = deep_node(*f);
      const Entry node = entry_at(f->bytes, node_at);
      c.spoil(*f);
      std::string why = c.why;
      auto put = [&](const std::string& k, std::uint64_t v) {
        for (auto p = why.find(k); p != std::string::npos; p = why.find(k)) why.replace(p, k.size(), std::to_string(v));
      };
      put("{end+64}", f->bytes.size() + 64);
      put("{end}", f->bytes.size());
      put("{size-1}", f->info.root_size - 1);
      put("{size}", f->info.root_size);
      put("{root}", f->info.root_offset);
      put("{node+1}", node.offset + 1);
      put("{node}", node.offset);
      put("{bytes}", static_cast<std::uint64_t>(node.byte_size));
      const std::string key = cc::text::format("{}-{}-{}-{}", node.d, node.x, node.y, node.z);
      if (auto p = why.find("{key}"); p != std::string::npos) why.replace(p, 5, key);

      LogCapture log;
      expect_same(want, kept(f->path, g));
      const auto records = log.records();
      warned += records.size();
      if (c.why.empty()) {
        // Caught when its chunk is decoded, or by its first point when it is
        // skipped; either way every chunk is read.
        for (const auto& r : records) {
          EXPECT_EQ(r.target, "cloudcull_core::pointcloud::reader");
          EXPECT_NE(r.message.find("the COPC hierarchy cannot be trusted"), std::string::npos) << r.message;
        }
        continue;
      }
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, cc::log::Level::Warn);
      EXPECT_EQ(records[0].target, "cloudcull_core::pointcloud::reader");
      EXPECT_EQ(records[0].message,
                cc::text::format("{}: the COPC hierarchy cannot be trusted ({}); reading every chunk",
                                 cc::text::quoted(f->path), why));
    }
    EXPECT_GT(warned, 0u) << c.name;
  }
}

}  // namespace
