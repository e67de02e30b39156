// Internal failures inside the pipeline's workers: an exception thrown by the
// geometry on a pool thread reaches the caller of execute unchanged, nothing
// is written, and the process and the worker pool carry on.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "error/precondition.hpp"
#include "pipeline/executor.hpp"
#include "support/gpkg_builder.hpp"
#include "support/las_builder.hpp"

namespace cc = cloudcull_core;
namespace fs = std::filesystem;
using cloudcull_test::file_bytes;
using cloudcull_test::make_header;
using cloudcull_test::make_point;
using cloudcull_test::temp_dir;
using cloudcull_test::write_file;

namespace {

constexpr int kTiles = 6;
constexpr int kPointsPerTile = 50;

enum class Throw { PreconditionFailure, RuntimeError, BadAlloc };

// Accepts every tile and every point, except that it throws on the
// `fail_at`-th point it is asked about (counted over all workers).
class FailingGeometry {
 public:
  FailingGeometry(Throw what, int fail_at, std::atomic<int>* asked) : what_(what), fail_at_(fail_at), asked_(asked) {}

  bool contains_xyz(double, double, double) const {
    if (asked_->fetch_add(1) + 1 != fail_at_) return true;
    switch (what_) {
      case Throw::PreconditionFailure: throw cc::PreconditionFailure("the geometry gave up");
      case Throw::RuntimeError: throw std::runtime_error("unexpected state in a worker");
      case Throw::BadAlloc: throw std::bad_alloc();
    }
    return true;
  }
  bool intersects_rect(const cc::Rect2D&) const { return true; }

 private:
  Throw what_;
  int fail_at_;
  std::atomic<int>* asked_;
};
static_assert(cc::ExtractGeometry<FailingGeometry>);

// kTiles tiles of kPointsPerTile points each and their index.
std::string make_world(const fs::path& dir) {
  const std::string index = (dir / "index.gpkg").string();
  support::GpkgBuilder gpkg(index);
  gpkg.feature_table("tiles");
  for (int t = 0; t < kTiles; ++t) {
    std::vector<cc::PointRecord> points;
    for (int i = 0; i < kPointsPerTile; ++i) points.push_back(make_point(3, 0, i));
    const auto path = write_file(dir / ("tile" + std::to_string(t) + ".las"), file_bytes(make_header(3, 2), points));
    gpkg.tile("tiles", path, 0, 1, 0, 1);
  }
  return index;
}

}  // namespace

TEST(PipelineFaults, ExceptionInAWorkerReachesTheCaller) {
  struct Case {
    const char* name;
    Throw what;
    int fail_at;
    const char* message;  // what(); nullptr for bad_alloc
  };
  const Case cases[] = {
      {"precondition failure on the first point", Throw::PreconditionFailure, 1, "the geometry gave up"},
      {"runtime error in the middle", Throw::RuntimeError, kTiles * kPointsPerTile / 2, "unexpected state in a worker"},
      {"runtime error on the very last point", Throw::RuntimeError, kTiles * kPointsPerTile,
       "unexpected state in a worker"},
      {"bad_alloc", Throw::BadAlloc, 7, nullptr},
  };
  const fs::path dir = temp_dir();
  const std::string index = make_world(dir);
  const fs::path out = dir / "out.las";
  const cc::ExtractionPipeline pipeline(index, out.string(), false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked{0};
    const FailingGeometry geometry(c.what, c.fail_at, &asked);
    try {
      (void)pipeline.execute(geometry);
      ADD_FAILURE() << "execute returned";
    } catch (const cc::PreconditionFailure& e) {
      EXPECT_EQ(c.what, Throw::PreconditionFailure);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.what, Throw::RuntimeError);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const std::bad_alloc&) {
      EXPECT_EQ(c.what, Throw::BadAlloc);
    }
    EXPECT_FALSE(fs::exists(out));
  }

  // The process and the worker pool carry on: the same pipeline runs to the end.
  std::atomic<int> asked{0};
  auto stats = pipeline.execute(FailingGeometry(Throw::RuntimeError, -1, &asked));
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->tiles_processed, static_cast<std::size_t>(kTiles));
  EXPECT_EQ(stats->points_written, static_cast<std::uint64_t>(kTiles * kPointsPerTile));
  EXPECT_TRUE(fs::exists(out));
}
