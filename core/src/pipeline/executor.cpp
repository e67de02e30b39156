#include "pipeline/executor.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

namespace cloudcull_core {
namespace {

// How long the calling thread waits for the next tile before it asks the
// stop request again.
constexpr auto kStopPollInterval = std::chrono::milliseconds(50);

// Decoded records are written in batches of this many.
constexpr std::size_t kDecodeBatch = 4096;

TileIndexError interrupted() { return TileIndexError::output_error("the extraction was interrupted"); }

// The shared state of read_tiles_in_order: which tiles are claimed, which
// are read, and their results.
//
// The tiles are read in an arena of their own by as many worker threads as
// there are processors, so that every core reads while the calling thread
// writes (and mostly waits, on a condition, not on the pool); the pool is
// allowed one thread more than its default for as long as the schedule
// lives, since the default counts on the calling thread to take a share.
class TileSchedule {
 public:
  TileSchedule(std::size_t count, std::size_t ahead, const ReadTile& read)
      : count_(count),
        ahead_(std::max<std::size_t>(ahead, 1)),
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

  void stop_workers() { stopped_.store(true, std::memory_order_relaxed); }

  // Tiles may be claimed up to `next` (the first one not yet written) plus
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

  // Waits until tile i is read, or for at most the poll interval when
  // `bounded`.
  void wait_for(std::size_t i, bool bounded) {
    std::unique_lock lock(mutex_);
    if (bounded) {
      ready_.wait_for(lock, kStopPollInterval, [&] { return slots_[i].done; });
    } else {
      ready_.wait(lock, [&] { return slots_[i].done; });
    }
  }

  bool done(std::size_t i) {
    const std::lock_guard lock(mutex_);
    return slots_[i].done;
  }

  // The result of a read tile, released from the schedule; rethrows what
  // reading it threw.
  std::optional<TileResult> take(std::size_t i) {
    const std::lock_guard lock(mutex_);
    if (slots_[i].failure) std::rethrow_exception(slots_[i].failure);
    return std::move(slots_[i].result);
  }

 private:
  std::optional<std::size_t> claim() {
    std::size_t c = claimed_.load();
    while (c < limit_.load(std::memory_order_relaxed)) {
      if (claimed_.compare_exchange_weak(c, c + 1)) return c;
    }
    return std::nullopt;
  }

  // Reads tile i (unless the schedule stopped) and stores what came of it.
  void run(std::size_t i) {
    std::optional<TileResult> result;
    std::exception_ptr failure;
    if (!stopped_.load(std::memory_order_relaxed)) {
      try {
        result = read_(i, stopped_check_);
      } catch (const ExtractionStopped&) {
        result.reset();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    {
      const std::lock_guard lock(mutex_);
      slots_[i].result = std::move(result);
      slots_[i].failure = failure;
      slots_[i].done = true;
    }
    ready_.notify_all();
  }

  struct Slot {
    std::optional<TileResult> result;
    std::exception_ptr failure;
    bool done = false;
  };

  std::size_t count_;
  std::size_t ahead_;
  const ReadTile& read_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::atomic<std::size_t> claimed_{0};
  std::atomic<std::size_t> limit_{0};
  int running_ = 0;  // reading tasks enqueued and not finished; under mutex_
  std::atomic<bool> stopped_{false};
  const std::function<bool()> stopped_check_ = [this] { return stopped_.load(std::memory_order_relaxed); };
  int readers_;
  tbb::global_control parallelism_;
  tbb::task_arena arena_;
};

}  // namespace

CoreResult<bool> read_tiles_in_order(std::size_t count, std::size_t ahead, const ReadTile& read,
                                     const WriteTile& write, const StopRequest& stop) {
  TileSchedule schedule(count, ahead, read);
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
  for (std::size_t next = 0; next < count; ++next) {
    schedule.advance_to(next);
    while (!schedule.done(next)) {
      if (ask()) return false;
      schedule.wait_for(next, static_cast<bool>(stop));
    }
    std::optional<TileResult> result = schedule.take(next);
    if (!result) continue;
    if (auto ok = write(*result); !ok) return std::move(ok).error();
    if (halted || ask()) return false;
  }
  return true;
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
// then fed tile by tile in order.
class ExtractionPipeline::Output {
 public:
  Output(const ExtractionPipeline& pipeline, const std::vector<TileInfo>& tiles, const StopRequest& stop)
      : pipeline_(pipeline), tiles_(tiles), stop_(stop) {}

  // Writes one tile's kept records, piece by piece, releasing each piece
  // once written; raw when the tile's layout is the output's. Asks `stop`
  // between pieces: an interruption is reported as `stopped`.
  CoreResult<void> write(TileResult& result, bool& stopped) {
    if (result.kept_count == 0) return {};
    if (!writer_) {
      if (auto made = create(); !made) return made;
    }
    const bool raw = result.layout == writer_->layout();
    const std::size_t length = result.codec.record_length();
    for (auto& piece : result.pieces) {
      if (raw) {
        if (auto ok = writer_->write_raw(piece); !ok) return ok;
      } else {
        const std::size_t n = piece.size() / length;
        for (std::size_t done = 0; done < n;) {
          const std::size_t m = std::min(kDecodeBatch, n - done);
          batch_.clear();
          result.codec.decode_all(piece.data() + done * length, m, batch_);
          if (auto ok = writer_->write_points(batch_); !ok) return ok;
          done += m;
        }
      }
      piece = {};
      if (stop_ && stop_()) {
        stopped = true;
        return {};
      }
    }
    return {};
  }

  bool created() const { return writer_.has_value(); }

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
  // The header comes from the first tile of the list, whether or not its
  // own points could be read; it is opened again for its header only.
  CoreResult<void> create() {
    auto header_tile = PointCloudReader::open(tiles_.front().location);
    if (!header_tile) return std::move(header_tile).error();
    auto header = derive_output_header(header_tile->header());
    if (!header) return std::move(header).error();
    auto writer = PointCloudWriter::create(pipeline_.output_path(), std::move(header.value()),
                                           pipeline_.input_files(tiles_));
    if (!writer) return std::move(writer).error();
    writer_.emplace(std::move(writer).value());
    batch_.reserve(kDecodeBatch);
    return {};
  }

  const ExtractionPipeline& pipeline_;
  const std::vector<TileInfo>& tiles_;
  const StopRequest& stop_;
  // On a failure the writer is released unclosed, which completes the file
  // as far as it got.
  std::optional<PointCloudWriter> writer_;
  std::vector<PointRecord> batch_;
};

CoreResult<void> ExtractionPipeline::write_output(const std::vector<TileInfo>& tiles, const ReadTile& read,
                                                  const StopRequest& stop, ExtractionStats& stats) const {
  Output output(*this, tiles, stop);
  bool stopped = false;
  const WriteTile write = [&](TileResult& result) -> CoreResult<void> {
    stats.points_read += result.read;
    stats.points_written += result.kept_count;
    return output.write(result, stopped);
  };
  const StopRequest stop_or_stopped = [&] { return stopped || (stop && stop()); };
  // As many tiles in flight as reader threads, the one being written
  // included: the readers share a big tile (its chunks decode in parallel),
  // and what waits for the writer stays within about two tiles' kept records
  // on two cores.
  const auto readers = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  CoreResult<bool> finished = false;
  try {
    finished = read_tiles_in_order(tiles.size(), std::max<std::size_t>(readers, 2), read, write,
                                   stop ? stop_or_stopped : StopRequest{});
  } catch (...) {
    // An internal failure leaves no output behind.
    output.remove();
    throw;
  }
  if (!finished) return std::move(finished).error();
  if (!finished.value() || stopped) {
    output.remove();
    return interrupted();
  }
  if (verbose_) {
    log::info(kPipelineLogTarget, text::format("Total: read {} points, writing {} points", stats.points_read,
                                               stats.points_written));
  }
  if (!output.created()) {
    log::warn(kPipelineLogTarget, "No points to write!");
    return {};
  }
  if (auto closed = output.close(); !closed) return closed;
  if (verbose_) log::info(kPipelineLogTarget, text::format("Wrote output to: {}", text::quoted(output_path_)));
  return {};
}

}  // namespace cloudcull_core
