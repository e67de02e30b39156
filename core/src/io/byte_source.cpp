/*
 * Provides the pieces every byte source shares: a hash over a file's identity for cache keys, the
 * choice of a remote or a local source for a location, and a per-thread interrupt check that
 * network waits consult. The interrupt is a pointer swapped per thread, so scopes nest by
 * restoring the previous one.
 */
#include "io/byte_source.hpp"

#include "io/http_source.hpp"
#include "io/local_file.hpp"
#include "io/url_text.hpp"

namespace cloudcull_core::io {
namespace {

// Per thread, so each thread installs and restores its own check; the pointee must outlive its
// installation.
thread_local const Interrupt* t_interrupt = nullptr;

}  // namespace

std::size_t hash_identity(const FileIdentity& id, std::uint64_t part) noexcept {
  std::uint64_t h = 1469598103934665603ull;
  // Every field is mixed in turn, the remote string through its std::hash and part last, so part
  // changes the result.
  for (std::uint64_t v : {id.device, id.inode, id.size, static_cast<std::uint64_t>(id.mtime_ns),
                          static_cast<std::uint64_t>(id.ctime_ns),
                          static_cast<std::uint64_t>(std::hash<std::string>{}(id.remote)), part}) {
    h = (h ^ v) * 1099511628211ull;
    h ^= h >> 29;
  }
  return static_cast<std::size_t>(h);
}

Result<std::shared_ptr<const ByteSource>, ReadError> open_source(const std::string& location) {
  if (is_remote(location)) return open_remote(location);
  auto file = LocalFile::open(location);
  if (!file) return std::move(file).error();
  return std::shared_ptr<const ByteSource>(std::make_shared<const LocalFile>(std::move(file).value()));
}

const Interrupt* exchange_interrupt(const Interrupt* check) noexcept {
  const Interrupt* previous = t_interrupt;
  t_interrupt = check;
  return previous;
}

bool interrupted() {
  const Interrupt* check = t_interrupt;
  // An installed but empty std::function counts as not interrupted.
  return check != nullptr && *check && (*check)();
}

}  // namespace cloudcull_core::io
