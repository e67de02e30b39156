/*
 * Writes one LAS or LAZ output file in three phases. create() checks and lays out the header and
 * VLRs and writes them with empty counts. The write calls then append points (encoded records, raw
 * records or whole compressed chunks) and update running counts, counts by return and bounds in
 * the shared State. finish() appends the LAZ chunk table, the trailing bytes and the EVLRs, then
 * rewrites the header in place. The writer reaches State only through a pointer, so a moved-from
 * writer holds none, and checkpoint() and rollback() save and restore the file position, the
 * statistics and the compressor together.
 */
#include "pointcloud/writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "pointcloud/read/copc.hpp"
#include "pointcloud/las/bytes.hpp"
#include "pointcloud/las/file.hpp"
#include "pointcloud/las/record_codec.hpp"
#include "pointcloud/laz/item_list.hpp"
#include "pointcloud/laz/laz.hpp"
#include "text/text.hpp"

namespace cloudcull_core {
namespace {

using las::LasError;

// The value create() stores in the compression bits of a LAZ output; a LAS output gets 0.
constexpr std::uint8_t kLazBit = 0x80;
// create() starts min at +infinity and max at -infinity, so the first stored point sets both.
constexpr double kInf = std::numeric_limits<double>::infinity();

TileIndexError output_error(const LasError& e) { return TileIndexError::output_error(e.display()); }
TileIndexError output_error(std::string message) { return TileIndexError::output_error(std::move(message)); }

// The waveform data packet record; some writers spell its user ID "LAS_Spec".
bool is_waveform_record(const las::Vlr& v) { return v.record_id == 65535; }


// Bytes copied from the source file are moved in pieces of this size.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

}  // namespace

// Example: "dir/Tile.LaZ/" loses its trailing slash, its final component is "Tile.LaZ" and "LaZ"
// matches. ".laz" has its only dot first and "x.lazy" has a four-letter extension, so both give
// false. A lone "/" is kept, since at least one character stays, and it has no dot.
bool is_laz_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  // ASCII-only lowering, independent of the locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[0]) == 'l' && lower(ext[1]) == 'a' && lower(ext[2]) == 'z';
}

CoreResult<las::Header> derive_output_header(const las::Header& tile_header) {
  las::Header header = tile_header;
  if (auto ok = header.check_version(); !ok) return TileIndexError(std::move(ok).error());
  // The COPC info VLR and hierarchy EVLR describe the octree of the file
  // they come from; an output that kept them would claim to be a COPC file.
  std::erase_if(header.vlrs, copc::is_info);
  std::erase_if(header.evlrs, copc::is_hierarchy);
  return header;
}

// Needs no file: it calls the same description lookup as chunk_layout(), from the format and
// record length, which create() leaves unchanged. A header with no LAZ description gives nothing
// rather than an error.
std::optional<ChunkLayout> output_chunk_layout(std::string_view path, const las::Header& header) {
  if (!is_laz_path(path)) return std::nullopt;
  auto description = laz::LaszipVlr::for_output(header.point_format, header.point_record_length);
  if (!description) return std::nullopt;
  return ChunkLayout{RecordLayout::of(header), description->compressor, std::move(description->items)};
}

// Everything a writer owns: the open file, the header whose counts and bounds grow with each
// write, the codec and one-record buffer for write_points(), a LAZ output's compressor and the
// buffer its bytes pass through. header_start is the file position of the header, and every later
// positioned write is relative to it.
struct PointCloudWriter::State {
  las::OutputFile file;
  las::Header header;
  las::RecordCodec codec;
  std::optional<laz::Compressor> compressor;
  std::vector<std::uint8_t> record;
  std::vector<std::uint8_t> laz_out;
  std::uint64_t header_start = 0;
  // Set once finish() or abandon() has run; public calls then refuse or do nothing, and the
  // destructor leaves the file alone.
  bool closed = false;
  // LAZ: where the LASzip VLR's chunk size lies in the file, and whether it
  // says variable-size chunks already.
  std::uint64_t chunk_size_at = 0;
  bool vlr_variable = false;

  // What checkpoint() remembers.
  struct Saved {
    std::uint64_t position = 0;
    std::uint64_t point_count = 0;
    std::array<std::uint64_t, 15> points_by_return{};
    std::array<double, 3> min{}, max{};
  };
  Saved saved;

  Saved now() const { return {file.position(), header.point_count, header.points_by_return, header.min, header.max}; }

  // What rollback() returns to.
  void checkpoint() {
    saved = now();
    // The compressor is marked at the same moment, so rollback() returns its state together with
    // the truncated file.
    if (compressor) compressor->mark();
  }

  // The stored counts and bounds of the header from the running statistics.
  CoreResult<void> stamp_counts() {
    las::Header& h = header;
    const std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    // Legacy fields are cleared first, so they stay zero when they need not or cannot hold the
    // counts: a LAS 1.4 file with an extended format, or with more than 4294967295 points, keeps
    // its counts only in the 64-bit fields.
    h.legacy_point_count = 0;
    h.legacy_points_by_return = {};
    if (h.version_minor < 4 && h.point_count > u32_max) {
      return output_error(text::format("{} points are more than a LAS 1.{} header can count", h.point_count,
                                       h.version_minor));
    }
    // Before 1.4 the check above guarantees the count fits; only the first five returns have
    // legacy fields.
    if (h.version_minor < 4 || (!h.format().extended && h.point_count <= u32_max)) {
      h.legacy_point_count = static_cast<std::uint32_t>(h.point_count);
      for (int i = 0; i < 5; ++i) h.legacy_points_by_return[i] = static_cast<std::uint32_t>(h.points_by_return[i]);
    }
    return {};
  }

  // Refuses `more` further records when the header could not count them;
  // the refusal abandons the file.
  CoreResult<void> admit(std::uint64_t more) {
    const std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    // Example: a LAS 1.2 file holding 4294967290 points asked to admit 10 more is refused, and the
    // message names 4294967296, the first count past the limit; the max() keeps that true when the
    // count already lies beyond it.
    if (header.version_minor >= 4 || header.point_count + more <= u32_max) return {};
    const std::uint64_t passing = std::max(header.point_count, u32_max) + 1;
    abandon();
    return output_error(text::format("{} points are more than a LAS 1.{} header can count", passing,
                                     header.version_minor));
  }

  // Closes the file unfinished, its signature cleared.
  void abandon() {
    closed = true;
    // Four zero bytes over the signature at the header's start. The positioned write happens only
    // after a successful flush, and every failure is ignored since the file is being given up.
    const std::uint8_t blank[4] = {0, 0, 0, 0};
    if (file.flush()) (void)file.write_at(header_start, blank);
    (void)file.close();
  }

  std::vector<std::uint8_t> header_bytes() const {
    las::Header h = header;
    // With no points the bounds would still be ±infinity from create(), so zeros are stored
    // instead.
    if (h.point_count == 0) {
      h.min = {};
      h.max = {};
    }
    std::vector<std::uint8_t> out;
    las::serialize_header(h, out);
    return out;
  }

  CoreResult<void> write(std::span<const std::uint8_t> bytes) {
    if (auto ok = file.write(bytes); !ok) return output_error(ok.error());
    return {};
  }

  // Copies bytes that stayed in the header's source file, piece by piece.
  CoreResult<void> copy(const las::FileRange& range) {
    if (range.size == 0) return {};
    if (!header.source) return output_error("the bytes to copy from the first tile are not available");
    // The buffer holds at most 1 MiB, less for a short range, so long trailing data never has to
    // fit in memory at once.
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(range.size, kCopyPiece)));
    for (std::uint64_t done = 0; done < range.size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(range.size - done, piece.size()));
      const std::span<std::uint8_t> part(piece.data(), n);
      if (auto ok = header.source->read_at(range.offset + done, part); !ok) return output_error(ok.error().message);
      if (auto ok = write(part); !ok) return ok;
      done += n;
    }
    return {};
  }

  CoreResult<void> finish() {
    // Marked closed before any step, so a failure part-way still leaves the writer closed and the
    // destructor does not try again.
    closed = true;
    const std::uint64_t points_start = header.offset_to_point_data;
    std::optional<std::uint64_t> chunk_table_at;
    if (compressor) {
      laz_out.clear();
      const std::uint64_t before = file.position();
      // The compressor appends its last chunk and the chunk table to laz_out and reports where the
      // table starts inside it; added to the position before the write, that gives the table's
      // file offset.
      const std::size_t table = compressor->finish(laz_out);
      chunk_table_at = before + table;
      if (auto ok = write(laz_out); !ok) return ok;
    }
    // Trailing bytes after the point data: first those held in memory, then those still in the
    // source file.
    if (auto ok = write(header.point_padding); !ok) return ok;
    if (auto ok = copy(header.point_padding_in_file); !ok) return ok;
    const std::uint64_t evlrs_start = file.position();
    std::uint64_t waveform_at = 0;
    std::vector<std::uint8_t> bytes;
    for (const las::Vlr& v : header.evlrs) {
      // Only the first waveform EVLR is recorded; 0 means none found, since the header always
      // precedes any EVLR.
      if (waveform_at == 0 && is_waveform_record(v)) waveform_at = file.position();
      bytes.clear();
      // true selects the extended VLR header form; each payload still in the source file follows
      // its header.
      las::serialize_vlr(v, true, bytes);
      if (auto ok = write(bytes); !ok) return ok;
      if (auto ok = copy(v.data_in_file); !ok) return ok;
    }
    // These fields exist only from LAS 1.4 (EVLRs) and 1.3 (waveform data) on; older versions get
    // 0.
    header.evlr_count = header.version_minor >= 4 ? static_cast<std::uint32_t>(header.evlrs.size()) : 0;
    header.start_of_first_evlr = header.version_minor >= 4 && !header.evlrs.empty() ? evlrs_start : 0;
    header.start_of_waveform_data = header.version_minor >= 3 ? waveform_at : 0;
    if (auto ok = stamp_counts(); !ok) return ok;
    if (auto ok = file.flush(); !ok) return output_error(ok.error());
    if (auto ok = file.write_at(header_start, header_bytes()); !ok) return output_error(ok.error());
    if (compressor && compressor->variable() && !vlr_variable) {
      // Chunks were copied: the description written with the file's start
      // now says variable-size chunks.
      std::uint8_t size[4];
      las::store<std::uint32_t>(size, laz::kVariableChunkSize);
      if (auto ok = file.write_at(chunk_size_at, size); !ok) return output_error(ok.error());
    }
    if (chunk_table_at) {
      std::uint8_t pointer[8];
      // The table's absolute offset goes into the first 8 bytes of the point data,
      // offset_to_point_data past the header's start.
      las::store<std::int64_t>(pointer, static_cast<std::int64_t>(*chunk_table_at));
      if (auto ok = file.write_at(header_start + points_start, pointer); !ok) return output_error(ok.error());
    }
    if (auto ok = file.close(); !ok) return output_error(ok.error());
    return {};
  }
};

PointCloudWriter::PointCloudWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
PointCloudWriter::PointCloudWriter(PointCloudWriter&&) noexcept = default;

// The local takes over this writer's file, and its destructor completes it when the if-block ends,
// errors dropped, before the other writer's state moves in.
PointCloudWriter& PointCloudWriter::operator=(PointCloudWriter&& other) noexcept {
  if (this != &other) {
    PointCloudWriter previous(std::move(*this));  // completes the file this writer held
    state_ = std::move(other.state_);
  }
  return *this;
}

PointCloudWriter::~PointCloudWriter() {
  // A moved-from writer has no state; a closed one has nothing left to complete.
  if (!state_ || state_->closed) return;
  try {
    (void)state_->finish();
  } catch (...) {
    // Completing the file is best effort here; nothing may escape.
  }
}

CoreResult<PointCloudWriter> PointCloudWriter::create(const std::string& path, las::Header header,
                                                      std::span<const las::ProtectedFile> inputs,
                                                      std::string_view shown_as) {
  // Compression follows the path's extension alone, not the compression bits of the header passed
  // in.
  const bool laz = is_laz_path(path);
  header.compression_bits = laz ? kLazBit : 0;
  if (auto ok = header.check_version(); !ok) return output_error(ok.error());

  // Counts and bounds start empty whatever the tile header held; the writes add to them and
  // finish() stores the totals.
  header.point_count = 0;
  header.points_by_return = {};
  header.min = {kInf, kInf, kInf};
  header.max = {-kInf, -kInf, -kInf};

  std::optional<laz::Compressor> compressor;
  bool vlr_variable = false;
  if (laz) {
    auto description = laz::LaszipVlr::for_output(header.point_format, header.point_record_length);
    if (!description) return output_error(description.error());
    // A LASzip VLR copied from the tile is replaced, and the new one goes last, which the
    // chunk-size position below relies on.
    std::erase_if(header.vlrs, las::is_laszip_vlr);
    header.vlrs.push_back(
        las::Vlr::make(laz::kLaszipUserId, laz::kLaszipRecordId, "cloudcull", description->serialize()));
    auto made = laz::Compressor::create(*description, header.point_format, header.point_record_length);
    if (!made) return output_error(made.error());
    compressor.emplace(std::move(made).value());
    // When the description already says variable-size chunks, finish() does not patch it.
    vlr_variable = description->chunk_size == laz::kVariableChunkSize;
  }

  // The header size field is 16 bits, so is each VLR's payload length, and offset_to_point_data is
  // 32 bits. Example: a 375-byte header without padding and VLRs of 100 and 52 bytes give an
  // offset of 375 + 2 × kVlrHeaderSize + 152.
  const std::size_t header_size = las::standard_header_size(header.version_minor) + header.header_padding.size();
  if (header_size > std::numeric_limits<std::uint16_t>::max()) {
    return output_error(text::format("a header of {} bytes is larger than LAS allows", header_size));
  }
  // The VLR padding is written after the last VLR, so it counts toward the point offset but not
  // the header size.
  std::uint64_t offset = header_size + header.vlr_padding.size();
  for (const las::Vlr& v : header.vlrs) {
    if (v.data.size() > std::numeric_limits<std::uint16_t>::max()) {
      return output_error(text::format("the VLR {} {} holds {} bytes, more than a VLR can", text::quoted(v.user_id_text()),
                                       v.record_id, v.data.size()));
    }
    offset += las::kVlrHeaderSize + v.data.size();
  }
  if (offset > std::numeric_limits<std::uint32_t>::max()) {
    return output_error(text::format("the header and VLRs take {} bytes, more than LAS allows", offset));
  }
  header.header_size = static_cast<std::uint16_t>(header_size);
  header.offset_to_point_data = static_cast<std::uint32_t>(offset);
  header.vlr_count = static_cast<std::uint32_t>(header.vlrs.size());

  auto file = las::OutputFile::create(path, inputs, shown_as);
  if (!file) return output_error(file.error());
  const las::RecordCodec codec(header);
  // Fields in declaration order: empty buffers, header_start and chunk_size_at 0 until set below,
  // not closed, and an empty saved state until the checkpoint at the end.
  auto state = std::unique_ptr<State>(new State{std::move(file).value(), std::move(header), codec,
                                                std::move(compressor), {}, {}, 0, false, 0, vlr_variable, {}});
  state->record.resize(state->header.point_record_length);
  // Taken from the new file rather than assumed to be 0.
  state->header_start = state->file.position();
  if (laz) {
    // The LASzip VLR is the last one; its chunk size is 12 bytes into its
    // payload.
    std::uint64_t at = state->header_start + header_size;
    // The sum ends where the last VLR's payload ends (the VLR padding follows it), so stepping
    // back by that payload's size reaches its start.
    for (const las::Vlr& v : state->header.vlrs) at += las::kVlrHeaderSize + v.data.size();
    state->chunk_size_at = at - state->header.vlrs.back().data.size() + 12;
  }

  if (auto ok = state->stamp_counts(); !ok) return ok.error();
  std::vector<std::uint8_t> bytes = state->header_bytes();
  for (const las::Vlr& v : state->header.vlrs) las::serialize_vlr(v, false, bytes);
  bytes.insert(bytes.end(), state->header.vlr_padding.begin(), state->header.vlr_padding.end());
  // In a LAZ file the compressor's begin() works on the same buffer, so anything it adds goes out
  // with the header and VLRs in one write.
  if (state->compressor) state->compressor->begin(bytes);
  if (auto ok = state->write(bytes); !ok) {
    state->closed = true;
    return ok.error();
  }
  // Saving here gives the empty file's position, counts and bounds as the starting checkpoint.
  state->checkpoint();
  return PointCloudWriter(std::move(state));
}

CoreResult<void> PointCloudWriter::write_points(std::span<const PointRecord> points) {
  if (!state_ || state_->closed) return output_error("the writer is closed");
  State& s = *state_;
  las::Header& h = s.header;
  for (const PointRecord& p : points) {
    // Admitting one record at a time makes the refusal fall exactly on the first record past the
    // limit; the refusal also closes the writer.
    if (auto ok = s.admit(1); !ok) return ok;
    // Counts and bounds change only after a successful encoding, so a refused record leaves no
    // trace in them.
    if (auto ok = s.codec.encode(p, s.record.data()); !ok) return output_error(ok.error());
    ++h.point_count;
    // A return number outside 1 to 15, such as 0, counts toward the total but toward no return.
    if (p.return_number >= 1 && p.return_number <= 15) ++h.points_by_return[p.return_number - 1];
    // The bounds of what is stored (the record's X, Y, Z integers come first
    // in every format), as a reader computes it: every stored point lies
    // inside the header's box whatever the scale it came with.
    for (int axis = 0; axis < 3; ++axis) {
      // Example: a stored X of 1234567 with scale 0.01 and offset 500000 gives 512345.67.
      const double v = las::load<std::int32_t>(s.record.data() + 4 * axis) * h.scale[axis] + h.offset[axis];
      h.min[axis] = std::min(h.min[axis], v);
      h.max[axis] = std::max(h.max[axis], v);
    }
    if (s.compressor) {
      // The compressor may hold records back; laz_out fills only when it has bytes ready, which
      // are written at once and the buffer reused.
      s.compressor->add(s.record.data(), s.laz_out);
      if (!s.laz_out.empty()) {
        if (auto ok = s.write(s.laz_out); !ok) return ok;
        s.laz_out.clear();
      }
    } else if (auto ok = s.write(s.record); !ok) {
      return ok;
    }
  }
  return {};
}

CoreResult<void> PointCloudWriter::write_raw(std::span<const std::uint8_t> records) {
  if (!state_ || state_->closed) return output_error("the writer is closed");
  State& s = *state_;
  las::Header& h = s.header;
  const std::size_t length = h.point_record_length;
  // A remainder shorter than one record is neither counted nor written, since only count × length
  // bytes are passed on.
  const std::size_t count = records.size() / length;
  // Checked before any statistic changes, so a refused batch leaves counts and bounds untouched.
  if (auto ok = s.admit(count); !ok) return ok;
  // The return number: the low 3 bits of byte 14 in the legacy formats, the
  // low 4 bits in the extended ones.
  const std::uint8_t return_mask = h.format().extended ? 0x0F : 0x07;
  // Extremes stay raw integers and are converted once per batch; the conversion is linear per
  // axis, so this matches converting each point.
  std::int32_t lo0 = INT32_MAX, lo1 = INT32_MAX, lo2 = INT32_MAX;
  std::int32_t hi0 = INT32_MIN, hi1 = INT32_MIN, hi2 = INT32_MIN;
  // Four tallies of return numbers taken in turn, so that runs of one return
  // number do not wait on one counter.
  std::uint64_t tally[4][16] = {};
  const std::uint8_t* r = records.data();
  for (std::size_t i = 0; i < count; ++i, r += length) {
    std::int32_t v[3];
    std::memcpy(v, r, sizeof v);
    lo0 = std::min(lo0, v[0]);
    hi0 = std::max(hi0, v[0]);
    lo1 = std::min(lo1, v[1]);
    hi1 = std::max(hi1, v[1]);
    lo2 = std::min(lo2, v[2]);
    hi2 = std::max(hi2, v[2]);
    // Example: record 6 with byte 14 equal to 0x52 in a legacy format adds to tally[2][2]. A
    // return number of 0 lands in column 0, which the sum below leaves out.
    ++tally[i & 3][r[14] & return_mask];
  }
  // An empty batch would leave the integer extremes at their starting values, so statistics change
  // only when there is a record.
  if (count != 0) {
    h.point_count += count;
    for (int n = 1; n <= 15; ++n) h.points_by_return[n - 1] += tally[0][n] + tally[1][n] + tally[2][n] + tally[3][n];
    // The same bounds as write_points gives: each stored integer taken to
    // real-world coordinates the way a reader does. A negative scale swaps
    // the extremes.
    const std::int32_t lo[3] = {lo0, lo1, lo2}, hi[3] = {hi0, hi1, hi2};
    for (int axis = 0; axis < 3; ++axis) {
      const double a = lo[axis] * h.scale[axis] + h.offset[axis];
      const double b = hi[axis] * h.scale[axis] + h.offset[axis];
      h.min[axis] = std::min({h.min[axis], a, b});
      h.max[axis] = std::max({h.max[axis], a, b});
    }
  }
  if (s.compressor) {
    s.compressor->add_many(records.data(), count, s.laz_out);
    if (!s.laz_out.empty()) {
      if (auto ok = s.write(s.laz_out); !ok) return ok;
      s.laz_out.clear();
    }
    return {};
  }
  return s.write(records.first(count * length));
}

CoreResult<void> PointCloudWriter::write_chunk(const CompressedChunk& chunk) {
  if (!state_ || state_->closed) return output_error("the writer is closed");
  State& s = *state_;
  if (!s.compressor) return output_error("a compressed chunk cannot be stored in a LAS file");
  // A chunk with no points is refused, and so is one whose size does not fit in 32 bits.
  if (chunk.points == 0 || chunk.bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return output_error(text::format("a compressed chunk of {} points in {} bytes cannot be stored", chunk.points,
                                     chunk.bytes.size()));
  }
  if (auto ok = s.admit(chunk.points); !ok) return ok;
  las::Header& h = s.header;
  h.point_count += chunk.points;
  // All 15 return counts are added, and the chunk's integer bounds are read in this output's scale
  // and offset.
  for (std::size_t r = 0; r < h.points_by_return.size(); ++r) h.points_by_return[r] += chunk.points_by_return[r];
  // As write_raw() takes bounds from stored integers.
  for (int axis = 0; axis < 3; ++axis) {
    const double a = chunk.bounds.min[axis] * h.scale[axis] + h.offset[axis];
    const double b = chunk.bounds.max[axis] * h.scale[axis] + h.offset[axis];
    h.min[axis] = std::min({h.min[axis], a, b});
    h.max[axis] = std::max({h.max[axis], a, b});
  }
  // Whatever add_chunk() puts in laz_out is written, and the buffer is cleared even when the write
  // fails, so a later call never resends it.
  s.compressor->add_chunk(chunk.bytes, chunk.points, s.laz_out);
  auto ok = s.write(s.laz_out);
  s.laz_out.clear();
  return ok;
}

RecordLayout PointCloudWriter::layout() const { return RecordLayout::of(state_->header); }

std::optional<ChunkLayout> PointCloudWriter::chunk_layout() const {
  if (!state_ || !state_->compressor) return std::nullopt;
  auto description = laz::LaszipVlr::for_output(state_->header.point_format, state_->header.point_record_length);
  if (!description) return std::nullopt;
  return ChunkLayout{RecordLayout::of(state_->header), description->compressor, std::move(description->items)};
}

void PointCloudWriter::checkpoint() {
  // On a closed or moved-from writer this does nothing; there is no file to return to.
  if (state_ && !state_->closed) state_->checkpoint();
}

CoreResult<void> PointCloudWriter::rollback() {
  if (!state_ || state_->closed) return output_error("the writer is closed");
  State& s = *state_;
  const State::Saved& back = s.saved;
  // The file is cut back first; if that fails, counts, bounds and compressor stay as they were and
  // still describe the file.
  if (auto ok = s.file.truncate(back.position); !ok) return output_error(ok.error());
  // The legacy counts need no saving: finish() derives them again from these.
  s.header.point_count = back.point_count;
  s.header.points_by_return = back.points_by_return;
  s.header.min = back.min;
  s.header.max = back.max;
  if (s.compressor) s.compressor->rollback();
  return {};
}

void PointCloudWriter::abandon() {
  if (state_ && !state_->closed) state_->abandon();
}

// Only point_count moves, which lets admit() be reached near the 32-bit limit without writing that
// many records; counts by return and bounds are untouched.
void PointCloudWriter::start_count_at_for_testing(std::uint64_t count) { state_->header.point_count = count; }

CoreResult<void> PointCloudWriter::close() {
  // A second close() is an error rather than a no-op; since finish() marks the writer closed
  // first, a failed close cannot be retried.
  if (!state_ || state_->closed) return output_error("the writer is already closed");
  return state_->finish();
}

}  // namespace cloudcull_core
