#include "pipeline/tile_schedule.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include "io/byte_source.hpp"
#include "log/log.hpp"

#include "pointcloud/buffer_pool.hpp"

namespace cloudcull_core {
namespace {

// What a tile's reader hands over: kept records (none: the tile starts
// again), or a compressed chunk.
using Handed = std::variant<std::vector<std::uint8_t>, CompressedChunk>;

// How long the calling thread waits for the next tile before it asks the
// stop request again.
constexpr auto kStopPollInterval = std::chrono::milliseconds(50);

// The shared state of read_tiles_in_order: which tiles are claimed, and what
// each has handed over that the writer has not taken yet.
//
// The tiles are read in an arena of their own by as many worker threads as
// there are processors, so that every core reads while the calling thread
// writes (and mostly waits, on a condition, not on the pool); the pool is
// allowed one thread more than its default for as long as the schedule
// lives, since the default counts on the calling thread to take a share.
// Each tile is read in isolation: a worker waiting inside one tile's parallel
// work never picks up another tile, which could wait on the first for room.
class TileSchedule {
 public:
  TileSchedule(std::size_t count, std::size_t ahead, std::size_t held, const ReadTile& read, std::size_t readers)
      : count_(count),
        ahead_(std::max<std::size_t>(ahead, 1)),
        held_limit_(held),
        read_(read),
        slots_(count),
        readers_(static_cast<int>(std::max<std::size_t>(
            {1, readers, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)}))),
        parallelism_(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(readers_) + 1),
        arena_(readers_, 0),
        // Only a schedule of remote tiles has workers that wait for the
        // network (and only then is the observer needed for them).
        log_scope_(arena_, log::current_scope_sink(), readers > 0 ? &interrupt_ : nullptr) {}

  TileSchedule(const TileSchedule&) = delete;
  TileSchedule& operator=(const TileSchedule&) = delete;

  // Stops the workers and waits for them, whatever happened.
  ~TileSchedule() {
    stop_workers();
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return running_ == 0; });
  }

  void stop_workers() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    stopping_.store(true);
    room_.notify_all();
  }

  // Tiles may be claimed up to `next` (the first one not yet finished) plus
  // the read-ahead; keeps one reading task per reader thread going while
  // any such tile is left.
  void advance_to(std::size_t next) {
    limit_.store(std::min(count_, next + ahead_), std::memory_order_relaxed);
    const std::lock_guard lock(mutex_);
    while (running_ < readers_ && claimed_.load() < limit_.load(std::memory_order_relaxed)) {
      ++running_;
      arena_.enqueue([this] {
        while (auto i = claim()) run(*i);
        // Notified under the lock: once it is released the schedule may be
        // gone.
        const std::lock_guard done(mutex_);
        --running_;
        ready_.notify_all();
      });
    }
  }

  // Waits until tile i has pieces or is finished (for at most the poll
  // interval when `bounded`), then moves its pieces into `out`. True when
  // the tile is finished and `out` holds the last of them.
  bool take(std::size_t i, std::vector<Handed>& out, std::optional<TileHead>& head, bool bounded) {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[i];
    const auto ready = [&] { return slot.done || !slot.pieces.empty(); };
    if (bounded) {
      ready_.wait_for(lock, kStopPollInterval, ready);
    } else {
      ready_.wait(lock, ready);
    }
    if (!slot.pieces.empty()) {
      if (!head) head = slot.head;
      out.swap(slot.pieces);
      slot.pieces.clear();
      slot.held = 0;
      room_.notify_all();
    }
    return slot.done && slot.pieces.empty();
  }

  // How a finished tile ended: its records read, or nothing when it could not
  // be read; rethrows what reading it threw.
  std::optional<std::uint64_t> result(std::size_t i) {
    const std::lock_guard lock(mutex_);
    if (slots_[i].failure) std::rethrow_exception(slots_[i].failure);
    return slots_[i].read;
  }

 private:
  // What the reader of tile i hands over.
  class Feed final : public TileFeed {
   public:
    Feed(TileSchedule& schedule, std::size_t i) : s_(schedule), i_(i) {}
    void begin(const TileHead& head) override {
      const std::lock_guard lock(s_.mutex_);
      s_.slots_[i_].head = head;
    }
    void piece(std::vector<std::uint8_t>& piece) override {
      // A piece that fills most of its buffer is taken as it is, a sparse
      // one copied to its size, so what waits for the writer is what was
      // kept.
      std::vector<std::uint8_t> own =
          piece.size() >= piece.capacity() / 2 ? std::move(piece) : std::vector<std::uint8_t>(piece.begin(), piece.end());
      const std::size_t bytes = own.size();
      hand_over(Handed{std::move(own)}, bytes);
    }
    void chunk(CompressedChunk& chunk) override {
      const std::size_t bytes = chunk.bytes.size();
      hand_over(Handed{std::move(chunk)}, bytes);
    }
    // Adds to what waits for the writer, then waits for room.
    void hand_over(Handed&& handed, std::size_t bytes) {
      std::unique_lock lock(s_.mutex_);
      if (s_.stopped_) throw ExtractionStopped{};
      Slot& slot = s_.slots_[i_];
      slot.held += bytes;
      slot.pieces.push_back(std::move(handed));
      if (slot.pieces.size() == 1) s_.ready_.notify_all();
      s_.room_.wait(lock, [&] { return slot.held <= s_.held_limit_ || s_.stopped_; });
      if (s_.stopped_) throw ExtractionStopped{};
    }
    // An empty piece tells the writer; the pieces it has not taken yet go.
    void restart() override {
      const std::lock_guard lock(s_.mutex_);
      if (s_.stopped_) throw ExtractionStopped{};
      Slot& slot = s_.slots_[i_];
      slot.pieces.clear();
      slot.held = 0;
      slot.pieces.emplace_back();
      s_.ready_.notify_all();
    }

   private:
    TileSchedule& s_;
    std::size_t i_;
  };

  std::optional<std::size_t> claim() {
    std::size_t c = claimed_.load();
    while (c < limit_.load(std::memory_order_relaxed)) {
      if (claimed_.compare_exchange_weak(c, c + 1)) return c;
    }
    return std::nullopt;
  }

  bool stopped() {
    const std::lock_guard lock(mutex_);
    return stopped_;
  }

  // Reads tile i (unless the schedule stopped) and records how it ended.
  void run(std::size_t i) {
    std::optional<std::uint64_t> read;
    std::exception_ptr failure;
    if (!stopped()) {
      Feed feed(*this, i);
      tbb::this_task_arena::isolate([&] {
        try {
          read = read_(i, feed);
        } catch (const ExtractionStopped&) {
          read.reset();
        } catch (...) {
          failure = std::current_exception();
        }
      });
    }
    {
      const std::lock_guard lock(mutex_);
      slots_[i].read = read;
      slots_[i].failure = failure;
      slots_[i].done = true;
    }
    ready_.notify_all();
  }

  struct Slot {
    std::vector<Handed> pieces;  // handed over, not taken yet
    std::size_t held = 0;        // their bytes
    std::optional<TileHead> head;
    std::optional<std::uint64_t> read;
    std::exception_ptr failure;
    bool done = false;
  };

  std::size_t count_;
  std::size_t ahead_;
  std::size_t held_limit_;
  const ReadTile& read_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a tile has pieces or is finished; a reading task ended
  std::condition_variable room_;   // the writer took pieces, or the schedule stopped
  std::atomic<std::size_t> claimed_{0};
  std::atomic<std::size_t> limit_{0};
  int running_ = 0;       // reading tasks enqueued and not finished; under mutex_
  bool stopped_ = false;  // under mutex_
  // The log scope of the calling thread holds in every thread while it
  // works in the arena (what the tiles log goes where the call's records
  // go), and a worker waiting for the network gives up once the schedule
  // stops.
  class LogScope final : public tbb::task_scheduler_observer {
   public:
    LogScope(tbb::task_arena& arena, const log::Sink* sink, const io::Interrupt* interrupt)
        : tbb::task_scheduler_observer(arena), sink_(sink), interrupt_(interrupt) {
      if (sink_ != nullptr || interrupt_ != nullptr) observe(true);
    }
    ~LogScope() override { observe(false); }
    void on_scheduler_entry(bool) override {
      log::exchange_scope_sink(sink_);
      io::exchange_interrupt(interrupt_);
    }
    void on_scheduler_exit(bool) override {
      log::exchange_scope_sink(nullptr);
      io::exchange_interrupt(nullptr);
    }

   private:
    const log::Sink* sink_;
    const io::Interrupt* interrupt_;
  };

  std::atomic<bool> stopping_{false};
  const io::Interrupt interrupt_ = [this] { return stopping_.load(); };

  int readers_;
  tbb::global_control parallelism_;
  tbb::task_arena arena_;
  LogScope log_scope_;
};

}  // namespace

CoreResult<bool> read_tiles_in_order(std::size_t count, std::size_t ahead, std::size_t held, const ReadTile& read,
                                     TileWriter& write, const StopRequest& stop, std::size_t readers) {
  TileSchedule schedule(count, ahead, held, read, readers);
  bool halted = false;
  // Asked on this thread only: the stop request may need the thread it was
  // given on.
  const auto ask = [&] {
    if (!halted && stop && stop()) {
      halted = true;
      schedule.stop_workers();
    }
    return halted;
  };
  std::vector<Handed> pieces;
  for (std::size_t next = 0; next < count; ++next) {
    schedule.advance_to(next);
    std::optional<TileHead> head;
    for (bool finished = false; !finished;) {
      if (ask()) return false;
      pieces.clear();
      finished = schedule.take(next, pieces, head, static_cast<bool>(stop));
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (k > 0 && ask()) return false;
        if (auto* chunk = std::get_if<CompressedChunk>(&pieces[k])) {
          if (auto ok = write.chunk(next, *head, *chunk); !ok) return std::move(ok).error();
          BufferPool::shared().give(std::move(chunk->bytes));
          continue;
        }
        auto& records = std::get<std::vector<std::uint8_t>>(pieces[k]);
        if (records.empty()) {
          if (auto ok = write.restart(next); !ok) return std::move(ok).error();
          continue;
        }
        if (auto ok = write.piece(next, *head, records); !ok) return std::move(ok).error();
        BufferPool::shared().give(std::move(records));
      }
    }
    if (auto ok = write.end(next, schedule.result(next)); !ok) return std::move(ok).error();
  }
  return !ask();
}

}  // namespace cloudcull_core
