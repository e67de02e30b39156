// The streaming LAZ compressor: chunks of the VLR's chunk size, written back
// to back after the 8-byte chunk table offset, then the chunk table. Chunks
// compressed elsewhere may come between them as they are stored; the table
// then lists every chunk's point count (variable-size chunks).
#include <algorithm>
#include <functional>
#include <memory>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "pointcloud/laz/chunk_table.hpp"
#include "pointcloud/laz/item_list.hpp"
#include "pointcloud/laz/laz.hpp"
#include "pointcloud/laz/layered.hpp"
#include "pointcloud/laz/pointwise_chain.hpp"
#include "text/text.hpp"

namespace cloudcull_core::laz {
namespace {

// Compresses the records of one chunk and appends the chunk.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  // count >= 1 records of record_length bytes each.
  virtual void add_chunk(const std::uint8_t* records, std::uint32_t count, std::vector<std::uint8_t>& out) = 0;
};

// Compressor 2: the first record raw, the others through one coded stream.
template <int V, bool G, bool R, bool W, bool B>
class PointwiseChunkWriter final : public ChunkWriter {
 public:
  PointwiseChunkWriter(std::uint16_t record_length, std::uint16_t extra_bytes)
      : record_length_(record_length), chain_(extra_bytes) {}

  void add_chunk(const std::uint8_t* records, std::uint32_t count, std::vector<std::uint8_t>& out) override {
    out.insert(out.end(), records, records + record_length_);
    chain_.init(records);
    chain_.encoder().init(out);
    for (std::uint32_t i = 1; i < count; ++i) chain_.write(records + std::size_t{i} * record_length_);
    chain_.encoder().done();
  }

 private:
  std::uint16_t record_length_;
  PointwiseEncoder<V, G, R, W, B> chain_;
};

class LayeredChunkWriter final : public ChunkWriter {
 public:
  LayeredChunkWriter(const LaszipVlr& vlr, std::uint8_t point_format, std::uint16_t record_length)
      : encoder_(vlr, point_format, record_length) {}
  void add_chunk(const std::uint8_t* records, std::uint32_t count, std::vector<std::uint8_t>& out) override {
    encoder_.add_many(records, count);
    encoder_.finish_chunk(out);
  }

 private:
  LayeredChunkEncoder encoder_;
};

}  // namespace

// Records are gathered for several chunks at a time; those chunks are then
// compressed side by side on the worker pool, each by its own chunk writer,
// and appended in order. Chunks are independent (every chunk starts with
// fresh models), so the bytes are the same as compressing one after another.
struct Compressor::Impl {
  std::function<std::unique_ptr<ChunkWriter>()> make_writer;
  std::vector<std::unique_ptr<ChunkWriter>> writers;  // one per chunk of a batch
  std::vector<std::vector<std::uint8_t>> outputs;     // the batch's chunks
  std::uint16_t record_length = 0;
  std::uint32_t chunk_size = kOutputChunkSize;
  std::uint32_t chunks_per_batch = 1;
  bool variable = false;  // the description's own chunking
  std::size_t copied = 0;  // chunks among `entries` that add_chunk() appended
  std::vector<std::uint8_t> pending;  // raw records of the current batch
  std::uint64_t pending_count = 0;
  std::vector<ChunkTableEntry> entries;
  // The mark: the batch's records and the chunks done when it was set. The
  // records it had are kept aside by the first flush after it (the two
  // buffers trade places, so no copy is made until then and none after).
  bool marked = false;
  bool mark_saved = false;
  std::uint64_t mark_count = 0;
  std::size_t mark_entries = 0;
  std::size_t mark_copied = 0;
  std::vector<std::uint8_t> saved;

  void flush(std::vector<std::uint8_t>& out) {
    if (pending_count == 0) return;
    compress(pending.data(), pending_count, out);
    if (marked && !mark_saved) {
      std::swap(pending, saved);
      saved.resize(static_cast<std::size_t>(mark_count) * record_length);
      mark_saved = true;
    }
    pending.clear();
    pending_count = 0;
  }

  // Compresses `count` records (those of up to a batch of chunks) into
  // chunks appended to `out`.
  void compress(const std::uint8_t* batch, std::uint64_t count, std::vector<std::uint8_t>& out) {
    const auto chunks = static_cast<std::size_t>((count + chunk_size - 1) / chunk_size);
    while (writers.size() < chunks) writers.push_back(make_writer());
    outputs.resize(std::max(outputs.size(), chunks));
    // Every chunk of the batch is full but the last.
    const auto count_of = [&](std::size_t c) {
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk_size, count - std::uint64_t{c} * chunk_size));
    };
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
      const std::uint64_t first = std::uint64_t{c} * chunk_size;
      ChunkWriter& writer = *writers[c];
      outputs[c].clear();
      writer.add_chunk(batch + first * record_length, count_of(c), outputs[c]);
    });
    for (std::size_t c = 0; c < chunks; ++c) {
      entries.push_back({count_of(c), static_cast<std::uint32_t>(outputs[c].size())});
      out.insert(out.end(), outputs[c].begin(), outputs[c].end());
    }
  }

  std::uint64_t batch_records() const { return std::uint64_t{chunk_size} * chunks_per_batch; }
};

Result<Compressor, LasError> Compressor::create(const LaszipVlr& vlr, std::uint8_t point_format,
                                                std::uint16_t record_length) {
  auto checked = check_items(vlr, point_format, record_length);
  if (!checked) return checked.error();
  if (vlr.compressor == 1) {
    return LasError(LasError::Kind::Laz, "laz compressor 1 is read but never written");
  }
  auto impl = std::make_unique<Impl>();
  const bool variable = vlr.chunk_size == 0 || vlr.chunk_size == kVariableChunkSize;
  impl->variable = variable;
  impl->chunk_size = variable ? kOutputChunkSize : vlr.chunk_size;
  impl->record_length = record_length;
  if (vlr.compressor == 3) {
    impl->make_writer = [vlr, point_format, record_length]() -> std::unique_ptr<ChunkWriter> {
      return std::make_unique<LayeredChunkWriter>(vlr, point_format, record_length);
    };
  } else {
    const PointwiseLayout layout = pointwise_layout(vlr);
    impl->make_writer = [layout, record_length]() {
      return with_pointwise_layout(
          layout.version, layout.gps, layout.rgb, layout.wave, layout.extra_bytes > 0,
          [&]<int V, bool G, bool R, bool W, bool B>() -> std::unique_ptr<ChunkWriter> {
            return std::make_unique<PointwiseChunkWriter<V, G, R, W, B>>(record_length, layout.extra_bytes);
          });
    };
  }
  impl->writers.push_back(impl->make_writer());
  // Two chunks per worker keep the pool busy; the batch buffer stays small
  // (a few MB for the usual chunk sizes), and a huge fixed chunk size
  // simply gives one chunk per batch.
  const std::uint64_t chunk_bytes = std::uint64_t{impl->chunk_size} * record_length;
  const auto workers = static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  impl->chunks_per_batch = chunk_bytes > (std::uint64_t{64} << 20)
                               ? 1
                               : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                                     2 * workers, 1, (std::uint64_t{256} << 20) / std::max<std::uint64_t>(chunk_bytes, 1)));
  return Compressor(std::move(impl));
}

Compressor::Compressor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;
Compressor::~Compressor() = default;

void Compressor::begin(std::vector<std::uint8_t>& out) { out.insert(out.end(), 8, 0); }

void Compressor::add(const std::uint8_t* record, std::vector<std::uint8_t>& out) {
  Impl& im = *impl_;
  im.pending.insert(im.pending.end(), record, record + im.record_length);
  if (++im.pending_count == im.batch_records()) im.flush(out);
}

void Compressor::add_many(const std::uint8_t* records, std::size_t count, std::vector<std::uint8_t>& out) {
  Impl& im = *impl_;
  while (count > 0) {
    // Whole batches while none is pending are compressed where they are.
    // A mark set on an empty batch holds no records, so none are kept aside.
    if (im.pending_count == 0 && count >= im.batch_records()) {
      const std::uint64_t n = im.batch_records();
      im.compress(records, n, out);
      if (im.marked && !im.mark_saved) {
        im.saved.clear();
        im.mark_saved = true;
      }
      records += n * im.record_length;
      count -= n;
      continue;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, im.batch_records() - im.pending_count));
    im.pending.insert(im.pending.end(), records, records + n * im.record_length);
    im.pending_count += n;
    records += n * im.record_length;
    count -= n;
    if (im.pending_count == im.batch_records()) im.flush(out);
  }
}

void Compressor::mark() {
  Impl& im = *impl_;
  im.marked = true;
  im.mark_saved = false;
  im.mark_count = im.pending_count;
  im.mark_entries = im.entries.size();
  im.mark_copied = im.copied;
}

void Compressor::rollback() {
  Impl& im = *impl_;
  if (!im.marked) return;
  if (im.mark_saved) {
    std::swap(im.pending, im.saved);
    im.mark_saved = false;
  } else {
    im.pending.resize(static_cast<std::size_t>(im.mark_count) * im.record_length);
  }
  im.pending_count = im.mark_count;
  im.entries.resize(im.mark_entries);
  im.copied = im.mark_copied;
}

void Compressor::add_chunk(std::span<const std::uint8_t> bytes, std::uint32_t points, std::vector<std::uint8_t>& out) {
  Impl& im = *impl_;
  im.flush(out);
  out.insert(out.end(), bytes.begin(), bytes.end());
  im.entries.push_back({points, static_cast<std::uint32_t>(bytes.size())});
  ++im.copied;
}

bool Compressor::variable() const noexcept { return impl_->variable || impl_->copied > 0; }

std::size_t Compressor::finish(std::vector<std::uint8_t>& out) {
  impl_->flush(out);
  const std::size_t table_at = out.size();
  write_chunk_table(impl_->entries, variable(), out);
  impl_->entries.clear();
  return table_at;
}

}  // namespace cloudcull_core::laz
