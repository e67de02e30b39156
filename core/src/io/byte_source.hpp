// Where a reader's bytes come from: a local file or a remote one, behind one
// interface (ranges in, bytes out). No reader knows which it has.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "io/range_planner.hpp"

namespace cloudcull_core::io {

// Why bytes could not be had; the message names the file (a URL with its
// secrets shown as "***").
struct ReadError {
  std::string message;
};

// What tells one version of a file from another without reading it.
// A local file: the device and inode, the size, and the modification and
// change times in nanoseconds, as fstat gave them when the file was opened.
// The change time moves with every write and metadata change and cannot be
// set back by any program (`cp -p`, `rsync -t` or `touch -r` restore the
// modification time of a rewritten file, never its change time).
// A remote file: its size, and `remote` holds its URL and the validator the
// server gave (ETag, else Last-Modified); the other fields are 0.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::string remote;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A hash of every field of the identity and of `part` (what else a cache
// keys a file's entries by: its chunking, a chunk's offset).
std::size_t hash_identity(const FileIdentity& id, std::uint64_t part) noexcept;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The size the file had when it was opened.
  virtual std::uint64_t size() const noexcept = 0;
  virtual const FileIdentity& identity() const noexcept = 0;
  // How messages name the file: its path, or its URL with secrets hidden.
  virtual const std::string& name() const noexcept = 0;
  // Reads [offset, offset + out.size()) completely; the range must lie
  // inside the file as its size was when opened.
  virtual Result<void, ReadError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
  // Says which ranges will be read next, in about this order, so that a
  // remote file fetches them together (joined where they are near) instead
  // of one round trip at a time. A local file ignores it. Ranges outside
  // the file are ignored here and fail when read.
  // Fails when the file is found to be another than the one opened (a
  // remote file's validator no longer matches); other failures are left for
  // the reads to meet.
  virtual Result<void, ReadError> prefetch(std::span<const ByteRange> ranges) const {
    (void)ranges;
    return {};
  }
  virtual bool remote() const noexcept { return false; }
};

// Opens `location`: a URL (is_remote) is read over HTTP(S) or S3, anything
// else is a local path. The message of a failure names the location (a URL
// with its secrets hidden) and says why.
Result<std::shared_ptr<const ByteSource>, ReadError> open_source(const std::string& location);

// Waits for the network ask this, every few tens of milliseconds, whether
// the call they serve was interrupted; set per thread (the calling thread
// and the workers of a call). True ends the wait with a failure.
using Interrupt = std::function<bool()>;
// Installs `check` for this thread (null: none) and returns the previous.
const Interrupt* exchange_interrupt(const Interrupt* check) noexcept;
// Whether this thread's call was interrupted.
bool interrupted();

// Sets this thread's interrupt for as long as it lives.
class InterruptScope {
 public:
  explicit InterruptScope(const Interrupt* check) : previous_(exchange_interrupt(check)) {}
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  ~InterruptScope() { exchange_interrupt(previous_); }

 private:
  const Interrupt* previous_;
};

}  // namespace cloudcull_core::io
