// BufferPool: the buffers that carry kept records from the tile readers to
// the writer, handed back once written and used again.
//
// A block of records is a few MB; taking a fresh buffer for each would have
// the kernel supply (and zero) new pages every time. A few written buffers
// are kept instead, so that the memory of a long extraction is touched once.
// Bound: at most kKept buffers of at most kLargest bytes each; others are
// freed. Thread-safe (one mutex, held to move a buffer in or out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace cloudcull_core {

class BufferPool {
 public:
  static constexpr std::size_t kKept = 8;
  static constexpr std::size_t kSmallest = std::size_t{64} << 10;
  static constexpr std::size_t kLargest = std::size_t{16} << 20;

  static BufferPool& shared();

  // A buffer with room for at least `capacity` bytes. It holds what its
  // last user left (clear() it before appending): resizing it within that
  // size costs nothing.
  std::vector<std::uint8_t> take(std::size_t capacity);
  // Keeps a buffer for a later take(), or frees it.
  void give(std::vector<std::uint8_t>&& buffer);

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> kept_;
};

}  // namespace cloudcull_core
