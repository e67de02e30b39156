// The streaming LAZ compressor: chunks of the VLR's chunk size, written back
// to back after the 8-byte chunk table offset, then the chunk table.
#include <memory>

#include "pointcloud/laz/chunk_table.hpp"
#include "pointcloud/laz/item_list.hpp"
#include "pointcloud/laz/laz.hpp"
#include "pointcloud/laz/layered.hpp"
#include "pointcloud/laz/pointwise_chain.hpp"
#include "text/text.hpp"

namespace cloudcull_core::laz {
namespace {

// Collects the records of one chunk and appends the finished chunk.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  virtual void add(const std::uint8_t* record) = 0;
  virtual void finish_chunk(std::vector<std::uint8_t>& out) = 0;
};

// Compressor 2: the first record raw, the others through one coded stream.
template <int V, bool G, bool R, bool W, bool B>
class PointwiseChunkWriter final : public ChunkWriter {
 public:
  PointwiseChunkWriter(std::uint16_t record_length, std::uint16_t extra_bytes)
      : record_length_(record_length), chain_(extra_bytes) {}

  void add(const std::uint8_t* record) override {
    if (empty_) {
      buffer_.insert(buffer_.end(), record, record + record_length_);
      chain_.init(record);
      chain_.encoder().init(buffer_);
      empty_ = false;
    } else {
      chain_.write(record);
    }
  }
  void finish_chunk(std::vector<std::uint8_t>& out) override {
    if (empty_) return;
    chain_.encoder().done();
    out.insert(out.end(), buffer_.begin(), buffer_.end());
    buffer_.clear();
    empty_ = true;
  }

 private:
  std::uint16_t record_length_;
  PointwiseEncoder<V, G, R, W, B> chain_;
  std::vector<std::uint8_t> buffer_;
  bool empty_ = true;
};

class LayeredChunkWriter final : public ChunkWriter {
 public:
  LayeredChunkWriter(const LaszipVlr& vlr, std::uint8_t point_format, std::uint16_t record_length)
      : encoder_(vlr, point_format, record_length) {}
  void add(const std::uint8_t* record) override { encoder_.add(record); }
  void finish_chunk(std::vector<std::uint8_t>& out) override { encoder_.finish_chunk(out); }

 private:
  LayeredChunkEncoder encoder_;
};

}  // namespace

struct Compressor::Impl {
  std::unique_ptr<ChunkWriter> writer;
  std::uint32_t chunk_size = kOutputChunkSize;
  bool variable = false;
  std::uint32_t in_chunk = 0;
  std::size_t chunk_start = 0;
  std::vector<ChunkTableEntry> entries;

  void close_chunk(std::vector<std::uint8_t>& out) {
    if (in_chunk == 0) return;
    const std::size_t before = out.size();
    writer->finish_chunk(out);
    entries.push_back({in_chunk, static_cast<std::uint32_t>(out.size() - before)});
    in_chunk = 0;
  }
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
  if (vlr.compressor == 3) {
    impl->writer = std::make_unique<LayeredChunkWriter>(vlr, point_format, record_length);
  } else {
    const PointwiseLayout layout = pointwise_layout(vlr);
    impl->writer = with_pointwise_layout(
        layout.version, layout.gps, layout.rgb, layout.wave, layout.extra_bytes > 0,
        [&]<int V, bool G, bool R, bool W, bool B>() -> std::unique_ptr<ChunkWriter> {
          return std::make_unique<PointwiseChunkWriter<V, G, R, W, B>>(record_length,
                                                                        layout.extra_bytes);
        });
  }
  return Compressor(std::move(impl));
}

Compressor::Compressor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;
Compressor::~Compressor() = default;

void Compressor::begin(std::vector<std::uint8_t>& out) { out.insert(out.end(), 8, 0); }

void Compressor::add(const std::uint8_t* record, std::vector<std::uint8_t>& out) {
  impl_->writer->add(record);
  if (++impl_->in_chunk == impl_->chunk_size) impl_->close_chunk(out);
}

std::size_t Compressor::finish(std::vector<std::uint8_t>& out) {
  impl_->close_chunk(out);
  const std::size_t table_at = out.size();
  write_chunk_table(impl_->entries, impl_->variable, out);
  impl_->entries.clear();
  return table_at;
}

}  // namespace cloudcull_core::laz
