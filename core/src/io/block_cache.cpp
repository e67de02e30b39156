/*
 * Serves byte reads from a source through a least-recently-used set of fixed-size blocks. read
 * turns a byte range into block indexes, tells the source in one prefetch which missing blocks it
 * is about to fetch, then copies from each block that fetch returns. blocks_ and uses_ are kept in
 * step: each held block stores the iterator of its own index in uses_, whose front is the most
 * recently used, so a hit is a splice and eviction pops the back.
 */
#include "io/block_cache.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "error/precondition.hpp"

namespace cloudcull_core::io {

BlockCache::BlockCache(std::shared_ptr<const ByteSource> source, const BlockCacheLimits& limits)
    : source_(std::move(source)), block_size_(limits.block_size) {
  if (block_size_ == 0) throw PreconditionFailure("a block cache needs blocks of at least one byte");
  // Capacity in whole blocks, rounded down and never below one: 64 MiB over 256 KiB blocks gives
  // 256, and a max_bytes smaller than one block still keeps one.
  capacity_ = static_cast<std::size_t>(std::max<std::uint64_t>(1, limits.max_bytes / block_size_));
}

std::uint64_t BlockCache::block_count() const noexcept {
  const std::uint64_t size = source_->size();
  // Rounds up: a 600-byte source in 256-byte blocks has 3 blocks, the last one 88 bytes long.
  return size / block_size_ + (size % block_size_ != 0 ? 1 : 0);
}

ByteRange BlockCache::range_of(std::uint64_t index) const noexcept {
  const std::uint64_t offset = index * block_size_;
  // The last block is cut at the end of the source; every caller passes an index below
  // block_count(), so the subtraction does not wrap.
  return {offset, std::min(block_size_, source_->size() - offset)};
}

void BlockCache::prefetch_head() const {
  if (source_->size() == 0) return;
  const ByteRange head[] = {range_of(0)};
  source_->prefetch(head);
}

Result<const BlockCache::Block*, ReadError> BlockCache::fetch(std::uint64_t index) {
  if (auto held = blocks_.find(index); held != blocks_.end()) {
    // A hit moves the index to the front of uses_; splice keeps the iterator stored in the block
    // valid.
    uses_.splice(uses_.begin(), uses_, held->second.use);
    return &held->second;
  }
  // Evicts before reading so the map never holds more than capacity_ blocks. A Block* from an
  // earlier fetch may be freed here, so read uses each pointer before it fetches the next block.
  while (blocks_.size() >= capacity_) {
    blocks_.erase(uses_.back());
    uses_.pop_back();
  }
  const ByteRange range = range_of(index);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(range.size));
  // On a failed read nothing is inserted and last_fetched_ stays as it was.
  if (auto read = source_->read_at(range.offset, bytes); !read) return std::move(read).error();
  last_fetched_ = index;
  uses_.push_front(index);
  auto [at, inserted] = blocks_.emplace(index, Block{std::move(bytes), uses_.begin()});
  (void)inserted;
  return &at->second;
}

Result<std::size_t, ReadError> BlockCache::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::uint64_t size = source_->size();
  // Empty output or an offset at or past the end copies nothing and succeeds with 0.
  if (out.empty() || offset >= size) return std::size_t{0};
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - offset));
  const std::uint64_t first = offset / block_size_;
  // Inclusive block range: offset 500, n 100, blocks of 256 give first 1 and last 2.
  const std::uint64_t last = (offset + n - 1) / block_size_;

  // What the source is asked for: the blocks of the range it does not hold
  // and, on a walk through the file, the next one.
  std::vector<ByteRange> wanted;
  for (std::uint64_t k = first; k <= last; ++k) {
    if (!blocks_.contains(k)) wanted.push_back(range_of(k));
  }
  // A walk: the first missing block of this read comes right after the block last read from the
  // source.
  const bool walking = !wanted.empty() && last_fetched_ && wanted.front().offset / block_size_ == *last_fetched_ + 1;
  // With room for a single block, reading ahead would evict the block the walk is on.
  const bool ahead = walking && capacity_ >= 2 && last + 1 < block_count() && !blocks_.contains(last + 1);
  if (ahead) wanted.push_back(range_of(last + 1));
  // One missing block alone needs no prefetch, since fetch reads it directly; a prefetch failure
  // is left for the reads to meet.
  if (wanted.size() > 1) source_->prefetch(wanted);

  for (std::uint64_t k = first; k <= last; ++k) {
    auto block = fetch(k);
    if (!block) return std::move(block).error();
    const std::uint64_t block_start = k * block_size_;
    const std::uint64_t from = std::max(offset, block_start);
    // from and to clip the asked span to this block, and the bytes land at from - offset in out.
    const std::uint64_t to = std::min<std::uint64_t>(offset + n, block_start + block.value()->bytes.size());
    std::memcpy(out.data() + (from - offset), block.value()->bytes.data() + (from - block_start),
                static_cast<std::size_t>(to - from));
  }
  // A block read ahead that fails is not this read's failure: the read
  // that needs it tries again and reports it.
  if (ahead) (void)fetch(last + 1);
  return n;
}

}  // namespace cloudcull_core::io
