/*
 * Keeps decoded chunks in least-recently-used order: `order_` is a list with the most recent entry
 * first, and `entries_` maps each (file identity, offset) key to its list node, both guarded by
 * `mutex_`. `lookup` moves a hit to the front. `store` copies the records outside the lock, then
 * checks again and evicts from the back until the new entry fits. `used_` sums each entry's cost,
 * its record bytes plus `kEntryOverhead`, and eviction subtracts the same amount.
 */
#include "pointcloud/read/decoded_chunk_cache.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace cloudcull_core {
namespace {

constexpr std::size_t kDefaultMegabytes = 256;
// What an entry costs beyond its records: the list node, the map's node and
// bucket, the shared block.
constexpr std::size_t kEntryOverhead = 160;

// Values above SIZE_MAX >> 20 are refused, so the shift below cannot overflow; "64" gives 64 << 20
// = 67108864 bytes, and "0" gives a capacity no entry's cost can fit.
std::size_t capacity_from_environment() {
  const char* text = std::getenv("CLOUDCULL_CHUNK_CACHE_MB");
  std::size_t megabytes = kDefaultMegabytes;
  if (text != nullptr && *text != '\0') {
    std::size_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [at, ec] = std::from_chars(text, end, value);
    // A setting that is no whole number leaves the default.
    if (ec == std::errc() && at == end && value <= (SIZE_MAX >> 20)) megabytes = value;
  }
  return megabytes << 20;
}

}  // namespace

DecodedChunkCache& DecodedChunkCache::shared() {
  // Built on the first call, with the environment read once; the language makes that first
  // construction thread-safe.
  static DecodedChunkCache cache(capacity_from_environment());
  return cache;
}

std::size_t DecodedChunkCache::KeyHash::operator()(const Key& k) const noexcept {
  return io::hash_identity(k.file, k.offset);
}

bool DecodedChunkCache::enabled() const {
  std::lock_guard lock(mutex_);
  return capacity_ > 0;
}

std::shared_ptr<const DecodedChunkCache::Chunk> DecodedChunkCache::lookup(const io::FileIdentity& file,
                                                                          std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(Key{file, offset});
  if (it == entries_.end()) return nullptr;
  // splice relinks the node without invalidating the iterators stored in `entries_`.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->chunk;
}

void DecodedChunkCache::store(const io::FileIdentity& file, std::uint64_t offset,
                              std::span<const std::uint8_t> records, const StoredBounds& bounds) {
  const std::size_t cost = records.size() + kEntryOverhead;
  {
    std::lock_guard lock(mutex_);
    // An early check skips the copy when the entry could never fit or is already present.
    if (cost > capacity_ || entries_.count(Key{file, offset}) != 0) return;
  }
  // Copied outside the lock.
  auto chunk = std::make_shared<Chunk>();
  chunk->records.assign(records.begin(), records.end());
  chunk->bounds = bounds;
  std::lock_guard lock(mutex_);
  const Key key{file, offset};
  // Checked again because another thread may have stored the same key, or changed the capacity,
  // between the two locks.
  if (cost > capacity_ || entries_.count(key) != 0) return;
  // cost <= capacity_ here, so the subtraction cannot wrap.
  evict_to(capacity_ - cost);
  order_.push_front(Entry{key, std::move(chunk)});
  entries_.emplace(key, order_.begin());
  used_ += cost;
}

void DecodedChunkCache::evict_to(std::size_t bytes) {
  // Entries are dropped from the back, least recently used first; a reader still holding an
  // evicted chunk's shared_ptr keeps it alive.
  while (used_ > bytes && !order_.empty()) {
    used_ -= order_.back().chunk->records.size() + kEntryOverhead;
    entries_.erase(order_.back().key);
    order_.pop_back();
  }
}

void DecodedChunkCache::set_capacity(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  capacity_ = bytes;
  // Shrinking the capacity evicts at once.
  evict_to(bytes);
}

void DecodedChunkCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  order_.clear();
  used_ = 0;
}

}  // namespace cloudcull_core
