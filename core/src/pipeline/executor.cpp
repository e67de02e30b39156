#include "pipeline/executor.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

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
class TileSchedule {
 public:
  TileSchedule(std::size_t count, std::size_t ahead, const ReadTile& read)
      : count_(count),
        ahead_(std::max<std::size_t>(ahead, 1)),
        read_(read),
        slots_(count),
        caller_(std::this_thread::get_id()),
        group_(context_) {}

  TileSchedule(const TileSchedule&) = delete;
  TileSchedule& operator=(const TileSchedule&) = delete;

  // Stops the workers and waits for them, whatever happened.
  ~TileSchedule() {
    stop_workers();
    group_.wait();
  }

  void stop_workers() {
    stopped_.store(true, std::memory_order_relaxed);
    context_.cancel_group_execution();
  }

  // Tiles may be claimed up to `next` (the first one not yet written) plus
  // the read-ahead; keeps one worker task running per pool slot while any
  // such tile is left.
  void advance_to(std::size_t next) {
    limit_.store(std::min(count_, next + ahead_), std::memory_order_relaxed);
    const int slots = std::max(1, tbb::this_task_arena::max_concurrency());
    while (running_.load() < slots && claimed_.load() < limit_.load(std::memory_order_relaxed)) {
      running_.fetch_add(1);
      // A task the calling thread picks up (while it helps compressing, say)
      // returns at once: that thread reads tiles through the schedule
      // itself, asking the stop request between pieces.
      group_.run([this] {
        if (std::this_thread::get_id() != caller_) {
          while (auto i = claim()) run(*i, worker_stopped_);
        }
        running_.fetch_sub(1);
      });
    }
  }

  std::optional<std::size_t> claim() {
    std::size_t c = claimed_.load();
    while (c < limit_.load(std::memory_order_relaxed)) {
      if (claimed_.compare_exchange_weak(c, c + 1)) return c;
    }
    return std::nullopt;
  }

  // Reads tile i and stores what came of it.
  void run(std::size_t i, const std::function<bool()>& stopped) {
    std::optional<TileResult> result;
    std::exception_ptr failure;
    if (!stopped_.load(std::memory_order_relaxed)) {
      try {
        result = read_(i, stopped);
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

  bool done(std::size_t i) {
    const std::lock_guard lock(mutex_);
    return slots_[i].done;
  }

  // Waits until tile i is read, or for at most `interval` when set.
  void wait_for(std::size_t i, bool bounded) {
    std::unique_lock lock(mutex_);
    if (bounded) {
      ready_.wait_for(lock, kStopPollInterval, [&] { return slots_[i].done; });
    } else {
      ready_.wait(lock, [&] { return slots_[i].done; });
    }
  }

  // The result of a read tile, released from the schedule; rethrows what
  // reading it threw.
  std::optional<TileResult> take(std::size_t i) {
    const std::lock_guard lock(mutex_);
    if (slots_[i].failure) std::rethrow_exception(slots_[i].failure);
    return std::move(slots_[i].result);
  }

  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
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
  std::atomic<int> running_{0};
  std::atomic<bool> stopped_{false};
  std::thread::id caller_;
  const std::function<bool()> worker_stopped_ = [this] { return stopped_.load(std::memory_order_relaxed); };
  tbb::task_group_context context_;
  tbb::task_group group_;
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
  const std::function<bool()> caller_stopped = [&] { return schedule.stopped() || ask(); };
  for (std::size_t next = 0; next < count; ++next) {
    while (true) {
      schedule.advance_to(next);
      if (schedule.done(next)) break;
      if (ask()) return false;
      if (auto i = schedule.claim()) {
        schedule.run(*i, caller_stopped);
        if (halted) return false;
        continue;
      }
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
  // A few tiles per worker ahead of the writer keep every worker busy while
  // one tile is slow, and bound what waits to be written.
  const auto workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  CoreResult<bool> finished = false;
  try {
    finished = read_tiles_in_order(tiles.size(), 2 * workers, read, write, stop ? stop_or_stopped : StopRequest{});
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
