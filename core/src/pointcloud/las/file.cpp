#include "pointcloud/las/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "io/descriptor.hpp"
#include "text/text.hpp"

namespace cloudcull_core::las {
namespace {

using io::clear_nonblocking;
using io::Descriptor;

LasError io_failure(const char* what, const std::string& path, int err) {
  return LasError(LasError::Kind::Io, text::format("{} {}: {}", what, text::quoted(path), std::strerror(err)));
}

LasError refusal(const char* what, const std::string& path, std::string_view reason) {
  return LasError(LasError::Kind::Io, text::format("{} {}: {}", what, text::quoted(path), reason));
}

// The system calls end a path at its first NUL byte, so a path holding one
// would name another file than the one asked for.
std::optional<LasError> nul_in_path(const char* what, const std::string& path) {
  const auto nul = path.find('\0');
  if (nul == std::string::npos) return std::nullopt;
  return refusal(what, path, text::format("the path holds a NUL byte at position {}", nul));
}

}  // namespace

std::optional<FileId> file_id(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

// A refusal of what an output path names, from its stat.
std::optional<LasError> refuse_output_stat(const std::string& path, const struct stat& st,
                                           std::span<const ProtectedFile> protect) {
  // A directory is left to open(), whose own reason names it.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return refusal("cannot create", path, "not a regular file");
  const FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  for (const ProtectedFile& p : protect) {
    if (p.id == id) return refusal("cannot create", path, text::format("it is the same file as {}", p.name));
  }
  return std::nullopt;
}

}  // namespace

std::optional<LasError> refuse_output(const std::string& path, std::span<const ProtectedFile> protect) {
  if (auto refused = nul_in_path("cannot create", path)) return refused;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return refuse_output_stat(path, st, protect);
}

Result<OutputFile, LasError> OutputFile::create(const std::string& path, std::span<const ProtectedFile> protect,
                                                std::string_view shown_as) {
  const std::string name = shown_as.empty() ? path : std::string(shown_as);
  // What the path names is checked before it is opened (opening a FIFO,
  // device or socket can wait or have effects of its own; closing a
  // descriptor of the tile index would drop the database's locks), and
  // again on what was opened, which is truncated only then.
  if (auto refused = refuse_output(path, protect)) return std::move(*refused);
  struct stat st{};
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (fd.get() < 0) return io_failure("cannot create", name, errno);
  if (::fstat(fd.get(), &st) != 0) return io_failure("cannot create", name, errno);
  if (auto refused = refuse_output_stat(name, st, protect)) return std::move(*refused);
  // An empty file is left alone: on some file systems (ext4) truncating,
  // even to the size a file already has, makes its close start writing
  // everything back at once.
  if (st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) return io_failure("cannot create", name, errno);
  if (!clear_nonblocking(fd.get())) return io_failure("cannot create", name, errno);
  OutputFile f(fd.release(), name);
  f.buffer_.reserve(kBufferSize);
  return f;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      flushed_(other.flushed_),
      buffer_(std::move(other.buffer_)),
      path_(std::move(other.path_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    flushed_ = other.flushed_;
    buffer_ = std::move(other.buffer_);
    path_ = std::move(other.path_);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

LasError OutputFile::io_error(const char* what, int err) const { return io_failure(what, path_, err); }

Result<void, LasError> OutputFile::write(const std::uint8_t* data, std::size_t size) {
  if (fd_ < 0) return LasError(LasError::Kind::Io, text::format("cannot write {}: closed", text::quoted(path_)));
  if (buffer_.size() + size > kBufferSize) {
    if (auto ok = flush(); !ok) return ok;
  }
  if (size >= kBufferSize) {
    if (auto ok = write_at(flushed_, {data, size}); !ok) return ok;
    flushed_ += size;
    return {};
  }
  buffer_.insert(buffer_.end(), data, data + size);
  return {};
}

Result<void, LasError> OutputFile::flush() {
  if (buffer_.empty()) return {};
  if (auto ok = write_at(flushed_, buffer_); !ok) return ok;
  flushed_ += buffer_.size();
  buffer_.clear();
  return {};
}

Result<void, LasError> OutputFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (fd_ < 0) return LasError(LasError::Kind::Io, text::format("cannot write {}: closed", text::quoted(path_)));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("cannot write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, LasError> OutputFile::truncate(std::uint64_t size) {
  if (fd_ < 0) return LasError(LasError::Kind::Io, text::format("cannot write {}: closed", text::quoted(path_)));
  if (size >= flushed_) {
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size - flushed_, buffer_.size())));
    return {};
  }
  buffer_.clear();
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return io_error("cannot write", errno);
  }
  flushed_ = size;
  return {};
}

Result<void, LasError> OutputFile::close() {
  auto flushed = flush();
  if (fd_ < 0) return flushed;
  const int rc = ::close(std::exchange(fd_, -1));
  if (!flushed) return flushed;
  if (rc != 0) return io_error("cannot close", errno);
  return {};
}

}  // namespace cloudcull_core::las
