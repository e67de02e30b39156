// BlockCache: the bytes of one source in aligned blocks, each read from the
// source once and kept while the cache holds at most its bound; the block
// used longest ago goes first. What an SQLite connection over a byte source
// (io/sqlite_vfs.hpp) reads its pages through: a remote index costs one
// round trip per block, not one per page.
//
// Key: the block's index (offset / block size). Bound: max_bytes, at least
// one block. Eviction: least recently used. One owner at a time: no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "io/byte_source.hpp"

namespace cloudcull_core::io {

struct BlockCacheLimits {
  std::uint64_t block_size = std::uint64_t{256} << 10;
  std::uint64_t max_bytes = std::uint64_t{64} << 20;
};

class BlockCache {
 public:
  // A block size of 0 is a violated precondition.
  BlockCache(std::shared_ptr<const ByteSource> source, const BlockCacheLimits& limits);
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  const ByteSource& source() const noexcept { return *source_; }

  // Copies the bytes of [offset, offset + out.size()) that lie inside the
  // file into the front of `out` and returns how many that is (fewer than
  // asked when the range passes the end of the file). A block not held is
  // read whole; when the reads walk the file block by block, the block after
  // the range is read along with it, both asked of the source in one
  // prefetch.
  Result<std::size_t, ReadError> read(std::uint64_t offset, std::span<std::uint8_t> out);

  // Asks the source for the first block ahead of the first read.
  void prefetch_head() const;

 private:
  struct Block {
    std::vector<std::uint8_t> bytes;
    std::list<std::uint64_t>::iterator use;  // its place in uses_
  };

  std::uint64_t block_count() const noexcept;
  ByteRange range_of(std::uint64_t index) const noexcept;
  // The block, read from the source when not held; marks it used last.
  Result<const Block*, ReadError> fetch(std::uint64_t index);

  std::shared_ptr<const ByteSource> source_;
  std::uint64_t block_size_;
  std::size_t capacity_;  // in blocks, at least 1
  std::unordered_map<std::uint64_t, Block> blocks_;
  std::list<std::uint64_t> uses_;  // block indexes, used last first
  // The block read from the source last.
  std::optional<std::uint64_t> last_fetched_;
};

}  // namespace cloudcull_core::io
