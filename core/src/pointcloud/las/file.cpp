#include "pointcloud/las/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "text/text.hpp"

namespace cloudcull_core::las {
namespace {

LasError io_failure(const char* what, const std::string& path, int err) {
  return LasError(LasError::Kind::Io, text::format("{} {}: {}", what, text::quoted(path), std::strerror(err)));
}

}  // namespace

Result<InputFile, LasError> InputFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_failure("cannot open", path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return io_failure("cannot read", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return LasError(LasError::Kind::Io, text::format("cannot read {}: not a regular file", text::quoted(path)));
  }
  const FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                              static_cast<std::uint64_t>(st.st_size),
                              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  return InputFile(fd, identity, path);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), identity_(other.identity_), path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    identity_ = other.identity_;
    path_ = std::move(other.path_);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, LasError> InputFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure("cannot read", path_, errno);
    }
    if (n == 0) {
      return LasError(LasError::Kind::Io, text::format("unexpected end of file in {} at offset {}", text::quoted(path_),
                                                       offset + done));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<OutputFile, LasError> OutputFile::create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return io_failure("cannot create", path, errno);
  OutputFile f(fd, path);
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

Result<void, LasError> OutputFile::close() {
  auto flushed = flush();
  if (fd_ < 0) return flushed;
  const int rc = ::close(std::exchange(fd_, -1));
  if (!flushed) return flushed;
  if (rc != 0) return io_error("cannot close", errno);
  return {};
}

}  // namespace cloudcull_core::las
