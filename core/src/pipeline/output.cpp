#include "pipeline/output.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include "io/url_text.hpp"
#include "pointcloud/read/reader.hpp"
#include "text/text.hpp"

namespace cloudcull_core {
namespace {

// Decoded records are written in batches of this many.
constexpr std::size_t kDecodeBatch = 4096;

TileIndexError output_error(const las::LasError& e) { return TileIndexError::output_error(e.display()); }

// A name no other writer picks: 64 random bits in hexadecimal.
std::string random_tag() {
  // Seeded by getrandom(): std::random_device would need glibc 2.36's
  // arc4random, which raises the wheel's manylinux tag.
  static thread_local std::mt19937_64 engine{[] {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             static_cast<std::uint64_t>(::getpid());
    }
    return seed;
  }()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint64_t v = engine();
  std::string tag(16, '0');
  for (char& c : tag) {
    c = kDigits[v & 15];
    v >>= 4;
  }
  return tag;
}

}  // namespace

CoreResult<void> check_output_path(const std::string& path) {
  if (!io::is_remote(path)) return {};
  return TileIndexError::output_error(
      text::format("cannot create {}: the output must be a local path", text::quoted(io::redact_url(path))));
}

// A new, empty file in the folder of the file it is to replace, named
// ".cloudcull-<random>-<output name>" (so it keeps the output's extension),
// removed again unless it is put in place.
class ExtractionOutput::Replacement {
 public:
  // For the output `path`: the file it names (through a symbolic link) or
  // nothing there. Nothing when no new file can be made in that folder, or
  // when the path names something that is not a regular file (a directory,
  // a dangling link): that is left to the writer's own checks.
  static std::unique_ptr<Replacement> beside(const std::string& path) {
    std::string target = path;
    struct stat st{};
    bool exists = false;
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return nullptr;
        target = resolved;
        std::free(resolved);
        if (::stat(target.c_str(), &st) != 0) return nullptr;
      }
      if (!S_ISREG(st.st_mode)) return nullptr;
      // A file we may not write is not replaced either: left to the writer,
      // whose open names the reason.
      if (::access(target.c_str(), W_OK) != 0) return nullptr;
      exists = true;
    } else if (errno != ENOENT) {
      return nullptr;
    }
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const auto name_at = path.rfind('/');
    const std::string name = name_at == std::string::npos ? path : path.substr(name_at + 1);
    if (name.empty()) return nullptr;
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string temp = folder + ".cloudcull-" + random_tag() + "-" + name;
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return nullptr;
      }
      // The permission bits of the file it replaces; a new output gets
      // 0666 less the umask, as a file created at the output path would.
      if (exists) (void)::fchmod(fd, st.st_mode & 07777);
      ::close(fd);
      return std::unique_ptr<Replacement>(new Replacement(std::move(temp), std::move(target)));
    }
    return nullptr;
  }

  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() { remove(); }

  const std::string& path() const noexcept { return temp_; }

  // Renames the new file over the target; on failure the new file goes.
  CoreResult<void> put_in_place(const std::string& output_path) {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      const int err = errno;
      remove();
      return TileIndexError::output_error(
          text::format("cannot create {}: {}", text::quoted(output_path), std::strerror(err)));
    }
    placed_ = true;
    return {};
  }

  void remove() {
    if (placed_) return;
    placed_ = true;
    ::unlink(temp_.c_str());
  }

 private:
  Replacement(std::string temp, std::string target) : temp_(std::move(temp)), target_(std::move(target)) {}
  std::string temp_;
  std::string target_;
  bool placed_ = false;
};

ExtractionOutput::ExtractionOutput(std::string path, CoreResult<PointCloudReader> header_tile,
                                   std::vector<las::ProtectedFile> inputs, ExtractionStats& stats)
    : path_(std::move(path)), header_tile_(std::move(header_tile)), inputs_(std::move(inputs)), stats_(stats) {}

ExtractionOutput::~ExtractionOutput() {
  // A new file never replaces the output unfinished. Where the output path
  // itself was written, releasing the writer completes it as far as it got.
  if (replacement_ && !finished_) discard();
}

// Raw when the tile's layout is the output's, else decoded and encoded
// again.
CoreResult<void> ExtractionOutput::piece(std::size_t tile, const TileHead& head, std::vector<std::uint8_t>& piece) {
  kept_ += piece.size() / head.codec.record_length();
  if (auto ok = enter(tile); !ok) return ok;
  return write(head, piece);
}

CoreResult<void> ExtractionOutput::chunk(std::size_t tile, const TileHead& head, CompressedChunk& chunk) {
  kept_ += chunk.points;
  if (auto ok = enter(tile); !ok) return ok;
  if (!(head.layout == writer_->layout())) {
    return TileIndexError::output_error("a compressed chunk of another record layout reached the output");
  }
  return writer_->write_chunk(chunk);
}

CoreResult<void> ExtractionOutput::enter(std::size_t tile) {
  if (!writer_) return create(tile);
  if (tile != current_) {
    writer_->checkpoint();
    current_ = tile;
  }
  return {};
}

CoreResult<void> ExtractionOutput::end(std::size_t tile, std::optional<std::uint64_t> read) {
  // Whatever a failed tile handed over is taken back.
  if (!read) return restart(tile);
  stats_.points_read += *read;
  stats_.points_written += std::exchange(kept_, 0);
  return {};
}

CoreResult<void> ExtractionOutput::restart(std::size_t tile) {
  kept_ = 0;
  if (writer_ && current_ == tile) return writer_->rollback();
  return {};
}

CoreResult<void> ExtractionOutput::finish() {
  if (auto closed = writer_->close(); !closed) return closed;
  if (replacement_) {
    if (auto placed = replacement_->put_in_place(path_); !placed) return placed;
  }
  finished_ = true;
  return {};
}

void ExtractionOutput::discard() {
  if (!writer_) return;
  writer_->abandon();
  writer_.reset();
  if (replacement_) {
    replacement_->remove();
  } else {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

CoreResult<void> ExtractionOutput::write(const TileHead& head, std::vector<std::uint8_t>& piece) {
  if (head.layout == writer_->layout()) return writer_->write_raw(piece);
  const std::size_t length = head.codec.record_length();
  const std::size_t n = piece.size() / length;
  for (std::size_t done = 0; done < n;) {
    const std::size_t m = std::min(kDecodeBatch, n - done);
    batch_.clear();
    head.codec.decode_all(piece.data() + done * length, m, batch_);
    if (auto ok = writer_->write_points(batch_); !ok) return ok;
    done += m;
  }
  return {};
}

// The header comes from the first tile of the list, whether or not its own
// points could be read. The tile being written is the current one from here
// on: taking it back returns to the empty file.
CoreResult<void> ExtractionOutput::create(std::size_t tile) {
  if (!header_tile_) return header_tile_.error();
  auto header = derive_output_header(header_tile_->header());
  if (!header) return std::move(header).error();
  // The output path is checked as it is, before any file is made for it.
  if (auto refused = las::refuse_output(path_, inputs_)) return output_error(*refused);
  replacement_ = Replacement::beside(path_);
  auto writer = replacement_ ? PointCloudWriter::create(replacement_->path(), std::move(header.value()), inputs_, path_)
                             : PointCloudWriter::create(path_, std::move(header.value()), inputs_);
  if (!writer) {
    replacement_.reset();
    return std::move(writer).error();
  }
  writer_.emplace(std::move(writer).value());
  current_ = tile;
  batch_.reserve(kDecodeBatch);
  return {};
}

}  // namespace cloudcull_core
