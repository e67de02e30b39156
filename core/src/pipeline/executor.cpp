#include "pipeline/executor.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <utility>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "pointcloud/buffer_pool.hpp"

namespace cloudcull_core {
namespace {

// How long the calling thread waits for the next tile before it asks the
// stop request again.
constexpr auto kStopPollInterval = std::chrono::milliseconds(50);

// Decoded records are written in batches of this many.
constexpr std::size_t kDecodeBatch = 4096;

// What one tile may hold of kept records the writer has not taken yet.
constexpr std::size_t kHeldPerTile = std::size_t{16} << 20;

TileIndexError interrupted() { return TileIndexError::output_error("the extraction was interrupted"); }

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
  TileSchedule(std::size_t count, std::size_t ahead, std::size_t held, const ReadTile& read)
      : count_(count),
        ahead_(std::max<std::size_t>(ahead, 1)),
        held_limit_(held),
        read_(read),
        slots_(count),
        readers_(static_cast<int>(
            std::max<std::size_t>(1, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)))),
        parallelism_(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(readers_) + 1),
        arena_(readers_, 0) {}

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
  bool take(std::size_t i, std::vector<std::vector<std::uint8_t>>& out, std::optional<TileHead>& head, bool bounded) {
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
      std::unique_lock lock(s_.mutex_);
      if (s_.stopped_) throw ExtractionStopped{};
      Slot& slot = s_.slots_[i_];
      slot.held += own.size();
      slot.pieces.push_back(std::move(own));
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
    std::vector<std::vector<std::uint8_t>> pieces;  // handed over, not taken yet
    std::size_t held = 0;                          // their bytes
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
  int readers_;
  tbb::global_control parallelism_;
  tbb::task_arena arena_;
};

}  // namespace

CoreResult<bool> read_tiles_in_order(std::size_t count, std::size_t ahead, std::size_t held, const ReadTile& read,
                                     TileWriter& write, const StopRequest& stop) {
  TileSchedule schedule(count, ahead, held, read);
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
  std::vector<std::vector<std::uint8_t>> pieces;
  for (std::size_t next = 0; next < count; ++next) {
    schedule.advance_to(next);
    std::optional<TileHead> head;
    for (bool finished = false; !finished;) {
      if (ask()) return false;
      pieces.clear();
      finished = schedule.take(next, pieces, head, static_cast<bool>(stop));
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (k > 0 && ask()) return false;
        if (pieces[k].empty()) {
          if (auto ok = write.restart(next); !ok) return std::move(ok).error();
          continue;
        }
        if (auto ok = write.piece(next, *head, pieces[k]); !ok) return std::move(ok).error();
        BufferPool::shared().give(std::move(pieces[k]));
      }
    }
    if (auto ok = write.end(next, schedule.result(next)); !ok) return std::move(ok).error();
  }
  return !ask();
}

Duration since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const auto total = static_cast<std::uint64_t>(ns < 0 ? 0 : ns);
  return Duration{total / 1'000'000'000u, static_cast<std::uint32_t>(total % 1'000'000'000u)};
}

std::vector<las::ProtectedFile> ExtractionPipeline::input_files(const std::vector<TileInfo>& tiles) const {
  std::vector<las::ProtectedFile> files;
  if (auto id = las::file_id(index_path_)) {
    files.push_back({*id, text::format("the tile index {}", text::quoted(index_path_))});
  }
  for (const TileInfo& tile : tiles) {
    if (auto id = las::file_id(tile.location)) {
      files.push_back({*id, text::format("the tile {}", text::quoted(tile.location))});
    }
  }
  return files;
}

// The output side of one extraction: created with the first kept record,
// then fed tile by tile in order, each tile's pieces as they come. A tile
// that fails after some of its records were written has them taken out of
// the file again.
//
// Over an existing file, the file is not created for the first records
// alone: they are held until their tile is finished or they pass
// kCreateAfter bytes, so that a first tile failing early leaves the existing
// file as it was. Where nothing is at the output path the file is created at
// once (and removed again if the records are taken back).
class ExtractionPipeline::Output final : public TileWriter {
 public:
  Output(const ExtractionPipeline& pipeline, const std::vector<TileInfo>& tiles, ExtractionStats& stats)
      : pipeline_(pipeline), tiles_(tiles), stats_(stats) {}

  // Raw when the tile's layout is the output's, else decoded and encoded
  // again.
  CoreResult<void> piece(std::size_t tile, const TileHead& head, std::vector<std::uint8_t>& piece) override {
    kept_ += piece.size() / head.codec.record_length();
    if (!writer_) {
      if (!head_of_held_) head_of_held_.emplace(head);
      held_bytes_ += piece.size();
      held_.push_back(std::move(piece));
      if (held_bytes_ < kCreateAfter && !path_is_free()) return {};
      if (auto made = create(tile); !made) return made;
      return write_held(head);
    }
    if (tile != current_) {
      writer_->checkpoint();
      current_ = tile;
    }
    return write(head, piece);
  }

  CoreResult<void> end(std::size_t tile, std::optional<std::uint64_t> read) override {
    // Whatever a failed tile handed over is taken back.
    if (!read) return restart(tile);
    stats_.points_read += *read;
    stats_.points_written += std::exchange(kept_, 0);
    if (held_.empty()) return {};
    if (auto made = create(tile); !made) return made;
    return write_held(*head_of_held_);
  }

  CoreResult<void> restart(std::size_t tile) override {
    kept_ = 0;
    held_.clear();
    held_bytes_ = 0;
    head_of_held_.reset();
    if (writer_ && current_ == tile) return writer_->rollback();
    return {};
  }

  // The records written count (a tile taken back leaves the file empty).
  bool holds_points() const { return writer_.has_value() && stats_.points_written > 0; }

  CoreResult<void> close() { return writer_->close(); }

  // Abandons the file this extraction created and removes it.
  void remove() {
    if (!writer_) return;
    writer_->abandon();
    writer_.reset();
    std::error_code ignored;
    std::filesystem::remove(pipeline_.output_path(), ignored);
  }

 private:
  // Held pieces exist only until the first tile with kept records finishes
  // or passes kCreateAfter bytes.
  static constexpr std::size_t kCreateAfter = std::size_t{32} << 20;

  // Nothing (not even a dangling link) is at the output path.
  bool path_is_free() const {
    std::error_code ec;
    return std::filesystem::symlink_status(pipeline_.output_path(), ec).type() == std::filesystem::file_type::not_found;
  }

  CoreResult<void> write(const TileHead& head, std::vector<std::uint8_t>& piece) {
    if (head.layout == writer_->layout()) return writer_->write_raw(piece);
    const std::size_t length = head.codec.record_length();
    const std::size_t n = piece.size() / length;
    for (std::size_t done = 0; done < n;) {
      const std::size_t m = std::min(kDecodeBatch, n - done);
      batch_.clear();
      head.codec.decode_all(piece.data() + done * length, m, batch_);
      if (auto ok = writer_->write_points(batch_); !ok) return ok;
      done += m;
    }
    return {};
  }

  CoreResult<void> write_held(const TileHead& head) {
    for (auto& p : held_) {
      if (auto ok = write(head, p); !ok) return ok;
      p = {};
    }
    held_.clear();
    held_bytes_ = 0;
    head_of_held_.reset();
    return {};
  }

  // The header comes from the first tile of the list, whether or not its
  // own points could be read; it is opened again for its header only. The
  // tile being written is the current one from here on: taking it back
  // returns to the empty file.
  CoreResult<void> create(std::size_t tile) {
    auto header_tile = PointCloudReader::open(tiles_.front().location);
    if (!header_tile) return std::move(header_tile).error();
    auto header = derive_output_header(header_tile->header());
    if (!header) return std::move(header).error();
    auto writer = PointCloudWriter::create(pipeline_.output_path(), std::move(header.value()),
                                           pipeline_.input_files(tiles_));
    if (!writer) return std::move(writer).error();
    writer_.emplace(std::move(writer).value());
    current_ = tile;
    batch_.reserve(kDecodeBatch);
    return {};
  }

  const ExtractionPipeline& pipeline_;
  const std::vector<TileInfo>& tiles_;
  ExtractionStats& stats_;
  // On a failure the writer is released unclosed, which completes the file
  // as far as it got.
  std::optional<PointCloudWriter> writer_;
  std::size_t current_ = 0;  // the tile written since the last checkpoint
  std::uint64_t kept_ = 0;   // records of the tile being written
  std::vector<std::vector<std::uint8_t>> held_;
  std::size_t held_bytes_ = 0;
  std::optional<TileHead> head_of_held_;
  std::vector<PointRecord> batch_;
};

CoreResult<void> ExtractionPipeline::write_output(const std::vector<TileInfo>& tiles, const ReadTile& read,
                                                  const StopRequest& stop, ExtractionStats& stats) const {
  Output output(*this, tiles, stats);
  // As many tiles in flight as reader threads, the one being written
  // included, each holding at most kHeldPerTile bytes the writer has not
  // taken: the readers share a big tile (its chunks decode in parallel), and
  // what waits for the writer stays within a few tens of MB whatever the
  // size of the result.
  const auto readers = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  CoreResult<bool> finished = false;
  try {
    finished = read_tiles_in_order(tiles.size(), std::max<std::size_t>(readers, 2), kHeldPerTile, read, output, stop);
  } catch (...) {
    // An internal failure leaves no output behind.
    output.remove();
    throw;
  }
  if (!finished) return std::move(finished).error();
  if (!finished.value()) {
    output.remove();
    return interrupted();
  }
  if (verbose_) {
    log::info(kPipelineLogTarget, text::format("Total: read {} points, writing {} points", stats.points_read,
                                               stats.points_written));
  }
  if (!output.holds_points()) {
    // A file created for records that were then taken back goes again.
    output.remove();
    log::warn(kPipelineLogTarget, "No points to write!");
    return {};
  }
  if (auto closed = output.close(); !closed) return closed;
  if (verbose_) log::info(kPipelineLogTarget, text::format("Wrote output to: {}", text::quoted(output_path_)));
  return {};
}

}  // namespace cloudcull_core
