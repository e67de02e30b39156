// A file descriptor owned until it is handed on, and the step that makes a
// descriptor opened with O_NONBLOCK block again.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace cloudcull_core::io {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Files are opened with O_NONBLOCK so that open() itself never waits (a
// FIFO waits for its other end); once the file is known to be a regular
// one, reads and writes go back to blocking.
inline bool clear_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace cloudcull_core::io
