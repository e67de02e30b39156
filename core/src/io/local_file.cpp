#include "io/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "io/descriptor.hpp"
#include "text/text.hpp"

namespace cloudcull_core::io {
namespace {

ReadError failure(const char* what, const std::string& path, std::string_view reason) {
  return ReadError{text::format("{} {}: {}", what, text::quoted(path), reason)};
}

}  // namespace

Result<LocalFile, ReadError> LocalFile::open(const std::string& path) {
  // The system calls end a path at its first NUL byte, so a path holding one
  // would name another file than the one asked for.
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    return failure("cannot open", path, text::format("the path holds a NUL byte at position {}", nul));
  }
  // A path that names no regular file is refused before it is opened at all:
  // opening a device can have effects of its own.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return failure("cannot read", path, "not a regular file");
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return failure("cannot open", path, std::strerror(errno));
  // Checked again on what was opened: the path may have changed meanwhile.
  if (::fstat(fd.get(), &st) != 0) return failure("cannot read", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return failure("cannot read", path, "not a regular file");
  if (!clear_nonblocking(fd.get())) return failure("cannot open", path, std::strerror(errno));
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim), {}};
  return LocalFile(fd.release(), std::move(identity), path);
}

LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), identity_(std::move(other.identity_)), path_(std::move(other.path_)) {}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = std::move(other.identity_);
    path_ = std::move(other.path_);
  }
  return *this;
}

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, ReadError> LocalFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("cannot read", path_, std::strerror(errno));
    }
    if (n == 0) {
      return ReadError{text::format("unexpected end of file in {} at offset {}", text::quoted(path_), offset + done)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace cloudcull_core::io
