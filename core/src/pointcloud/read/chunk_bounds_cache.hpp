// ChunkBoundsCache: the stored-integer X/Y/Z bounds of the chunks of tiles
// read before, kept across extractions so that later ones skip the chunks
// their geometry cannot meet without reading them.
//
// Key: the file's identity (device, inode, size, modification and change
// times in ns) and its chunking (LAZ chunks from the chunk table, or plain
// LAS blocks of a fixed record count). A file rewritten in place gets a new
// change time (even when its modification time is set back afterwards), one
// replaced by rename a new inode: either way the old bounds are never
// consulted again and age out. (A rewrite of the same size within the file
// system's timestamp granularity is not told apart.)
// Bound: at most `capacity_bytes` of entries; the least recently used file's
// entry leaves first. Thread-safe: one mutex, held only to copy a file's
// bounds in or out (a few dozen entries per tile), never while decoding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "io/byte_source.hpp"

namespace cloudcull_core {

// Bounds of a chunk's stored X, Y and Z integers.
struct StoredBounds {
  std::int32_t min[3];
  std::int32_t max[3];

  // Bounds of nothing, which any value widens.
  static constexpr StoredBounds none() {
    return {{INT32_MAX, INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN, INT32_MIN}};
  }
  void add(const std::int32_t v[3]) {
    for (int a = 0; a < 3; ++a) {
      min[a] = std::min(min[a], v[a]);
      max[a] = std::max(max[a], v[a]);
    }
  }
  void add(const StoredBounds& other) {
    add(other.min);
    add(other.max);
  }
};

class ChunkBoundsCache {
 public:
  // The process-wide cache the reader uses (32 MiB).
  static ChunkBoundsCache& shared();

  explicit ChunkBoundsCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}
  ChunkBoundsCache(const ChunkBoundsCache&) = delete;
  ChunkBoundsCache& operator=(const ChunkBoundsCache&) = delete;

  // The bounds known for the `chunk_count` chunks of that file and chunking
  // (nullopt for a chunk never decoded); empty when nothing is known.
  std::vector<std::optional<StoredBounds>> lookup(const io::FileIdentity& file, std::uint64_t chunking,
                                                  std::size_t chunk_count);
  // Adds what a read learned (nullopt: not decoded this time) to what is known.
  void store(const io::FileIdentity& file, std::uint64_t chunking,
             std::span<const std::optional<StoredBounds>> learned);

  void clear();

 private:
  struct Key {
    io::FileIdentity file;
    std::uint64_t chunking = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    Key key;
    std::vector<std::optional<StoredBounds>> bounds;
  };
  static std::size_t cost(const Entry& e) noexcept;

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> entries_;
};

}  // namespace cloudcull_core
