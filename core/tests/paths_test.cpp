// Paths that would make an extraction read or write the wrong thing: a NUL
// byte inside a path, a FIFO, device or socket where a file is expected, an
// output that is one of the extraction's own inputs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "geometry/bounding_box.hpp"
#include "pipeline/executor.hpp"
#include "pointcloud/read/reader.hpp"
#include "pointcloud/writer.hpp"
#include "support/gpkg_builder.hpp"
#include "support/las_builder.hpp"
#include "support/log_capture.hpp"
#include "text/text.hpp"

namespace cc = cloudcull_core;
namespace fs = std::filesystem;
using cc::BoundingBox;
using cc::ExtractionPipeline;
using cloudcull_test::read_file;
using cloudcull_test::write_file;

namespace {

const BoundingBox kEverywhere(-1e9, 1e9, -1e9, 1e9);

std::string q(const std::string& s) { return cc::text::quoted(s); }

std::string with_nul(const std::string& before, const char* after) {
  return before + '\0' + after;
}

// Runs `call` on a thread of its own and returns its result. Should the call
// still be waiting after a long while (on `fifo`, which it must never wait
// for), the test fails and the FIFO is opened from both ends and drained, so
// that the call returns and the run goes on instead of hanging.
template <class F>
auto without_waiting(const std::string& fifo, F call) -> decltype(call()) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "still waiting on " << fifo;
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  char drained[4096];
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    while (reader >= 0 && ::read(reader, drained, sizeof drained) > 0) {
    }
  }
  if (writer >= 0) ::close(writer);
  if (reader >= 0) ::close(reader);
  return done.get();
}

// A UNIX socket's node in the file system (nothing listens on it).
std::string make_socket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  EXPECT_LT(text.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
  return text;
}

std::string make_fifo(const fs::path& path) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  return path.string();
}

bool is_fifo(const std::string& path) { return fs::is_fifo(fs::symlink_status(path)); }

// In `dir`: tiles A and B of ten points each in format 1, D of ten points in
// format 3, E that is no LAS file at all, a FIFO, a socket, a file "keep", a
// folder "sub". Indexes are made per case; every tile's footprint is the same
// square, so every listed tile is selected.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto tile = [&](const std::string& name, std::uint8_t format, int shift) {
      auto header = cloudcull_test::make_header(format, 2);
      header.offset = {0, 0, 0};
      std::vector<cc::PointRecord> points;
      for (int i = 0; i < 10; ++i) {
        auto p = cloudcull_test::make_point(format, 0, i);
        p.x = shift + i + 0.5;
        p.y = i + 0.5;
        p.z = i;
        points.push_back(p);
      }
      return write_file(dir_.path() / name, cloudcull_test::file_bytes(header, points));
    };
    a_ = tile("A.las", 1, 0);
    b_ = tile("B.las", 1, 10);
    d_ = tile("D.las", 3, 20);
    e_ = write_file(dir_.path() / "E.las", std::vector<std::uint8_t>(400, 'e'));
    keep_ = write_file(dir_.path() / "keep", {'k', 'e', 'e', 'p'});
    fifo_ = make_fifo(dir_.path() / "fifo");
    socket_ = make_socket(dir_.path() / "socket");
    fs::create_directory(dir_.path() / "sub");
  }

  std::string index(const std::vector<std::string>& locations) {
    const std::string path = dir_.file("index" + std::to_string(indexes_++) + ".gpkg");
    support::GpkgBuilder gpkg(path);
    gpkg.feature_table("tiles");
    for (const auto& location : locations) gpkg.tile("tiles", location, 0, 30, 0, 10);
    return path;
  }

  // The bytes of every regular file in the folder.
  std::map<std::string, std::vector<std::uint8_t>> files() const {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (fs::is_regular_file(entry.symlink_status())) out[entry.path().string()] = read_file(entry.path());
    }
    return out;
  }

  support::TempDir dir_;
  std::string a_, b_, d_, e_, keep_, fifo_, socket_;
  int indexes_ = 0;
};

TEST_F(PathsTest, ReaderOpensNothingButARegularFile) {
  const std::string nul = with_nul(a_, "x.las");
  const std::string link = dir_.file("link-to-fifo");
  fs::create_symlink(fifo_, link);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"NUL inside the path", nul,
       "LAS/LAZ file error: cannot open " + q(nul) + ": the path holds a NUL byte at position " +
           std::to_string(a_.size())},
      {"FIFO", fifo_, "LAS/LAZ file error: cannot read " + q(fifo_) + ": not a regular file"},
      {"symbolic link to a FIFO", link, "LAS/LAZ file error: cannot read " + q(link) + ": not a regular file"},
      {"socket", socket_, "LAS/LAZ file error: cannot read " + q(socket_) + ": not a regular file"},
      {"directory", dir_.file("sub"), "LAS/LAZ file error: cannot read " + q(dir_.file("sub")) + ": not a regular file"},
      {"character device", "/dev/null", "LAS/LAZ file error: cannot read \"/dev/null\": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = without_waiting(fifo_, [&] {
      auto reader = cc::PointCloudReader::open(c.path);
      return reader ? std::string("opened") : reader.error().display();
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(PathsTest, TileThatIsNoRegularFileIsSkipped) {
  struct Case {
    const char* name;
    std::string location;
    std::string reason;
  };
  const std::string nul = with_nul(a_, "x.las");
  const Case cases[] = {
      {"NUL inside the location", nul,
       "cannot open " + q(nul) + ": the path holds a NUL byte at position " + std::to_string(a_.size())},
      {"FIFO", fifo_, "cannot read " + q(fifo_) + ": not a regular file"},
      {"socket", socket_, "cannot read " + q(socket_) + ": not a regular file"},
  };
  const std::string out = dir_.file("out.las");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string warning = "Failed to open " + q(c.location) + ": LAS/LAZ file error: " + c.reason;
    {
      SCOPED_TRACE("after a readable tile");
      support::LogCapture log;
      const ExtractionPipeline pipeline(index({b_, c.location}), out, false);
      auto stats = without_waiting(fifo_, [&] { return pipeline.execute(kEverywhere); });
      ASSERT_TRUE(stats) << stats.error().display();
      // Only B was read: the text before the NUL, tile A, was not opened.
      EXPECT_EQ(stats->tiles_processed, 2u);
      EXPECT_EQ(stats->points_read, 10u);
      EXPECT_EQ(stats->points_written, 10u);
      EXPECT_EQ(log.messages(cc::log::Level::Warn), std::vector<std::string>{warning});
      auto written = cc::PointCloudReader::open(out);
      ASSERT_TRUE(written);
      EXPECT_EQ(written->header().point_count, 10u);
      EXPECT_EQ(written->header().min[0], 10.5);
    }
    {
      SCOPED_TRACE("as the first tile, which gives the output header");
      fs::remove(out);
      support::LogCapture log;
      const ExtractionPipeline pipeline(index({c.location, b_}), out, false);
      auto stats = without_waiting(fifo_, [&] { return pipeline.execute(kEverywhere); });
      ASSERT_FALSE(stats);
      EXPECT_EQ(stats.error().kind(), cc::TileIndexError::Kind::PointCloudIO);
      EXPECT_EQ(stats.error().display(), "LAS/LAZ file error: " + c.reason);
      EXPECT_EQ(log.messages(cc::log::Level::Warn), std::vector<std::string>{warning});
      EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_TRUE(is_fifo(fifo_));
  }
}

TEST_F(PathsTest, OutputThatIsNoRegularFileIsRefusedUntouched) {
  const std::string link = dir_.file("link-to-fifo");
  fs::create_symlink(fifo_, link);
  struct Case {
    const char* name;
    std::string output;
    std::string reason;
  };
  // The text after the NUL names a LAZ file; the text before it, "keep",
  // exists and must not be truncated.
  const std::string nul = with_nul(keep_, ".laz");
  const Case cases[] = {
      {"NUL inside the path", nul, "the path holds a NUL byte at position " + std::to_string(keep_.size())},
      {"FIFO", fifo_, "not a regular file"},
      {"symbolic link to a FIFO", link, "not a regular file"},
      {"socket", socket_, "not a regular file"},
      {"character device", "/dev/null", "not a regular file"},
  };
  const std::string idx = index({a_, b_});
  const auto before = files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExtractionPipeline pipeline(idx, c.output, false);
    auto stats = without_waiting(fifo_, [&] { return pipeline.execute(kEverywhere); });
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().kind(), cc::TileIndexError::Kind::OutputError);
    EXPECT_EQ(stats.error().display(), "Output file error: cannot create " + q(c.output) + ": " + c.reason);
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(is_fifo(fifo_));
    EXPECT_TRUE(fs::is_socket(socket_));
  }
}

// The output is a local file: a URL is refused before anything is read,
// whether or not the index exists, with its secrets hidden. (Writing into
// object storage is for the caller: cloudcull_tools uploads a local file.)
TEST_F(PathsTest, OutputUrlIsRefusedBeforeAnythingIsRead) {
  struct Case {
    const char* output;
    const char* shown;
  };
  const Case cases[] = {
      {"s3://bucket/cut.laz", "\"s3://bucket/cut.laz\""},
      {"HTTP://host/cut.las", "\"HTTP://host/cut.las\""},
      {"https://user:pw@host/cut.laz?X-Amz-Signature=abc&v=1",
       "\"https://user:***@host/cut.laz?X-Amz-Signature=***&v=1\""},
  };
  const std::string indexes[] = {index({a_, b_}), dir_.file("no-such-index.gpkg")};
  const auto before = files();
  for (const Case& c : cases) {
    for (const std::string& idx : indexes) {
      SCOPED_TRACE(std::string(c.output) + " from " + idx);
      support::LogCapture log;
      auto stats = ExtractionPipeline(idx, c.output, /*verbose=*/true).execute(kEverywhere);
      ASSERT_FALSE(stats);
      EXPECT_EQ(stats.error().kind(), cc::TileIndexError::Kind::OutputError);
      EXPECT_EQ(stats.error().display(),
                std::string("Output file error: cannot create ") + c.shown + ": the output must be a local path");
      // Not even the index was opened.
      EXPECT_TRUE(log.records().empty());
    }
  }
  EXPECT_EQ(files(), before);
}

TEST_F(PathsTest, OutputThatIsAnInputIsRefusedUntouched) {
  fs::create_symlink(b_, dir_.file("link-to-B"));
  fs::create_hard_link(a_, dir_.file("hard-link-to-A"));
  const std::string idx = index({a_, b_});
  const std::string idx_with_d = index({a_, d_});
  const std::string idx_with_e = index({a_, e_});
  struct Case {
    const char* name;
    std::string index;
    std::string output;
    std::string is;  // how the message names the input
  };
  const Case cases[] = {
      {"the index", idx, idx, "the tile index " + q(idx)},
      {"the index spelt otherwise", idx, dir_.file("sub/../" + fs::path(idx).filename().string()),
       "the tile index " + q(idx)},
      {"the first tile", idx, a_, "the tile " + q(a_)},
      // Written, D's records would be refused after A had been truncated.
      {"the first tile, before a tile of another format", idx_with_d, a_, "the tile " + q(a_)},
      {"a later tile", idx, b_, "the tile " + q(b_)},
      {"a symbolic link to a later tile", idx, dir_.file("link-to-B"), "the tile " + q(b_)},
      {"a hard link to the first tile", idx, dir_.file("hard-link-to-A"), "the tile " + q(a_)},
      {"a selected tile that cannot be read", idx_with_e, e_, "the tile " + q(e_)},
  };
  const auto before = files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = ExtractionPipeline(c.index, c.output, false).execute(kEverywhere);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().kind(), cc::TileIndexError::Kind::OutputError);
    EXPECT_EQ(stats.error().display(),
              "Output file error: cannot create " + q(c.output) + ": it is the same file as " + c.is);
    EXPECT_EQ(files(), before);
  }
}

TEST_F(PathsTest, OutputThatIsAnInputStaysUntouchedWhenNoPointIsKept) {
  const std::string idx = index({a_, b_});
  const auto before = files();
  support::LogCapture log;
  auto stats = ExtractionPipeline(idx, a_, false).execute(BoundingBox(-1e9, 1e9, -1e9, 1e9, 100.0, 200.0));
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->points_written, 0u);
  EXPECT_EQ(log.messages(cc::log::Level::Warn), std::vector<std::string>{"No points to write!"});
  EXPECT_EQ(files(), before);
}

}  // namespace
