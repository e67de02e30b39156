/*
 * Hands out byte buffers from a small, mutex-guarded list of kept vectors and takes them back.
 * take() picks the smallest kept buffer that fits, then reserves at least the asked capacity.
 * give() keeps a buffer while there is room, or else swaps it with the smallest kept one. Buffers
 * whose capacity lies outside kSmallest to kLargest never enter the list.
 */
#include "pointcloud/buffer_pool.hpp"

#include <algorithm>
#include <utility>

namespace cloudcull_core {

BufferPool& BufferPool::shared() {
  static BufferPool pool;
  return pool;
}

std::vector<std::uint8_t> BufferPool::take(std::size_t capacity) {
  std::vector<std::uint8_t> out;
  if (capacity >= kSmallest && capacity <= kLargest) {
    const std::lock_guard lock(mutex_);
    // The smallest kept buffer that is large enough.
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->capacity() >= capacity && (best == kept_.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != kept_.end()) {
      out = std::move(*best);
      *best = std::move(kept_.back());
      kept_.pop_back();
    }
  }
  out.reserve(capacity);
  return out;
}

void BufferPool::give(std::vector<std::uint8_t>&& buffer) {
  std::vector<std::uint8_t> freed;  // released outside the lock
  if (buffer.capacity() < kSmallest || buffer.capacity() > kLargest) {
    freed = std::move(buffer);
    return;
  }
  const std::lock_guard lock(mutex_);
  if (kept_.size() < kKept) {
    kept_.push_back(std::move(buffer));
    return;
  }
  // Full: the smallest one goes.
  auto smallest = std::min_element(kept_.begin(), kept_.end(),
                                   [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
  // A buffer no larger than every kept one is freed itself; otherwise it takes the smallest one's
  // place, and that one is freed outside the lock through freed.
  if (smallest->capacity() < buffer.capacity()) std::swap(*smallest, buffer);
  freed = std::move(buffer);
}

}  // namespace cloudcull_core
