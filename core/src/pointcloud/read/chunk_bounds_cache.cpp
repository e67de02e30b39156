/*
 * Keeps an LRU map from file identity and chunking to per-chunk bounds. A list, most recently used
 * first, owns the entries, and a hash map points into it; one mutex guards both. lookup and store
 * move the entry they touch to the front. store merges bounds in, then evicts from the back until
 * the estimated size fits the capacity.
 */
#include "pointcloud/read/chunk_bounds_cache.hpp"

namespace cloudcull_core {

ChunkBoundsCache& ChunkBoundsCache::shared() {
  // A function-local static built on first call with 32 << 20 bytes, that is 32 MiB.
  static ChunkBoundsCache cache(std::size_t{32} << 20);
  return cache;
}

std::size_t ChunkBoundsCache::KeyHash::operator()(const Key& k) const noexcept {
  return io::hash_identity(k.file, k.chunking);
}

// Example: an entry of 10 chunks costs 10 optional slots, plus sizeof(Entry), plus 96.
std::size_t ChunkBoundsCache::cost(const Entry& e) noexcept {
  // The bounds themselves, the list node and the map's node and bucket.
  return e.bounds.size() * sizeof(std::optional<StoredBounds>) + sizeof(Entry) + 96;
}

std::vector<std::optional<StoredBounds>> ChunkBoundsCache::lookup(const io::FileIdentity& file,
                                                                   std::uint64_t chunking,
                                                                   std::size_t chunk_count) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(Key{file, chunking});
  // An entry with a different chunk count counts as unknown, so the caller gets an empty vector.
  if (it == entries_.end() || it->second->bounds.size() != chunk_count) return {};
  // splice moves the node without invalidating the iterator the map holds.
  order_.splice(order_.begin(), order_, it->second);
  // Returns a copy, so the caller holds nothing of the cache once the lock is released.
  return it->second->bounds;
}

void ChunkBoundsCache::store(const io::FileIdentity& file, std::uint64_t chunking,
                             std::span<const std::optional<StoredBounds>> learned) {
  bool any = false;
  for (const auto& b : learned) any = any || b.has_value();
  // A read that learned nothing creates no entry and takes no lock.
  if (!any) return;
  std::lock_guard lock(mutex_);
  const Key key{file, chunking};
  auto it = entries_.find(key);
  // A stored entry with a different chunk count is dropped and replaced, not merged.
  if (it != entries_.end() && it->second->bounds.size() != learned.size()) {
    used_ -= cost(*it->second);
    order_.erase(it->second);
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    order_.push_front(Entry{key, std::vector<std::optional<StoredBounds>>(learned.size())});
    it = entries_.emplace(key, order_.begin()).first;
    used_ += cost(order_.front());
  } else {
    order_.splice(order_.begin(), order_, it->second);
  }
  auto& bounds = it->second->bounds;
  for (std::size_t i = 0; i < learned.size(); ++i) {
    // A chunk not decoded this time keeps the bounds known before.
    if (learned[i]) bounds[i] = learned[i];
  }
  // Even the entry just stored is evicted if it alone exceeds the capacity.
  while (used_ > capacity_ && !order_.empty()) {
    used_ -= cost(order_.back());
    entries_.erase(order_.back().key);
    order_.pop_back();
  }
}

void ChunkBoundsCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  order_.clear();
  used_ = 0;
}

}  // namespace cloudcull_core
