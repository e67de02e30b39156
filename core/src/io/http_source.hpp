// Files read over HTTP(S) and S3 by byte ranges.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/byte_source.hpp"

namespace cloudcull_core::io {

// Opens a remote file (`location` is_remote): its head and its tail are
// fetched at once, in one round trip, unless an earlier opening of the same
// URL left them in the process's remote metadata cache.
Result<std::shared_ptr<const ByteSource>, ReadError> open_remote(const std::string& location);

// The files open_remote_together() opened for a call: while it lives,
// open_remote() of one of them gives that file (the same version to every
// reader of the call), or fails as that opening did.
class RemoteOpenings {
 public:
  RemoteOpenings() = default;
  RemoteOpenings(RemoteOpenings&& other) noexcept : call_(std::exchange(other.call_, 0)) {}
  RemoteOpenings& operator=(RemoteOpenings&& other) noexcept {
    std::swap(call_, other.call_);
    return *this;
  }
  ~RemoteOpenings();

 private:
  friend RemoteOpenings open_remote_together(std::span<const std::string> locations);
  std::uint64_t call_ = 0;
};

// Opens the remote files among `locations` all at once: one round trip for
// those the process does not remember yet (their heads and tails).
[[nodiscard]] RemoteOpenings open_remote_together(std::span<const std::string> locations);

// Whether a read of `location` found that the metadata remembered from an
// earlier call no longer matches the file (the remembered metadata is
// dropped then); asking clears it. A tile read with such metadata is read
// again afresh.
bool forget_if_stale(const std::string& location);

}  // namespace cloudcull_core::io
