// DecodedChunkCache: LAZ chunks decoded recently, kept as their decoded
// records so that a later cut over the same chunk (the next tree along a
// plot, the next camera position along a drive) decodes nothing.
//
// Key: the file's identity (device, inode, size, modification and change
// times) and the chunk's offset in the file: a rewritten or replaced file
// never meets its former chunks, which age out.
// Bound: at most `capacity_bytes` of decoded records; the least recently
// used chunk leaves first. The process-wide cache holds 256 MB, or
// CLOUDCULL_CHUNK_CACHE_MB megabytes when that is set (0 turns it off).
// Thread-safe: one mutex, held to find, insert or evict an entry, never
// while decoding. An entry is shared: one evicted while a reader uses it
// stays alive until that reader lets it go.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "pointcloud/read/chunk_bounds_cache.hpp"
#include "io/byte_source.hpp"

namespace cloudcull_core {

class DecodedChunkCache {
 public:
  struct Chunk {
    std::vector<std::uint8_t> records;  // every record of the chunk, decoded
    StoredBounds bounds;                // of their stored X, Y, Z
  };

  static DecodedChunkCache& shared();

  explicit DecodedChunkCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}
  DecodedChunkCache(const DecodedChunkCache&) = delete;
  DecodedChunkCache& operator=(const DecodedChunkCache&) = delete;

  bool enabled() const;
  std::shared_ptr<const Chunk> lookup(const io::FileIdentity& file, std::uint64_t offset);
  // Keeps a copy of `records`, unless they alone pass the bound.
  void store(const io::FileIdentity& file, std::uint64_t offset, std::span<const std::uint8_t> records,
             const StoredBounds& bounds);

  void set_capacity(std::size_t bytes);
  void clear();

 private:
  struct Key {
    io::FileIdentity file;
    std::uint64_t offset = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    Key key;
    std::shared_ptr<const Chunk> chunk;
  };
  void evict_to(std::size_t bytes);

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> entries_;
};

}  // namespace cloudcull_core
