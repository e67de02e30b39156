/*
 * Opens a LAS or LAZ tile and reads its points whole. `open_file` reads the header, then the VLRs
 * in the bytes before the point data, then any EVLR headers, which fixes where the point data
 * ends. For a LAZ tile it also parses the laszip VLR. `points()` goes through `read_raw`, which
 * either decompresses the whole LAZ stream into one buffer or hands plain records over in pieces
 * of at most `kReadPiece` bytes. The `OpenTile` count checks run before anything is allocated from
 * the header's count, and `drained_` makes every read after the first return no records.
 */
#include "pointcloud/read/reader.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "pointcloud/las/record_codec.hpp"
#include "text/text.hpp"

namespace cloudcull_core {
namespace {

using las::LasError;

// Plain point data is read and decoded in pieces of at most this size.
constexpr std::size_t kReadPiece = std::size_t{16} << 20;

LasError format_error(std::string message) { return LasError(LasError::Kind::Format, std::move(message)); }

}  // namespace

TileIndexError PointCloudReader::memory_error() {
  return TileIndexError(LasError(LasError::Kind::Io, "not enough memory to read the tile"));
}

// Any bad_alloc thrown while opening becomes a tile error instead of leaving the call.
CoreResult<PointCloudReader> PointCloudReader::open(const std::string& path) {
  try {
    return open_file(path);
  } catch (const std::bad_alloc&) {
    return memory_error();
  }
}

CoreResult<PointCloudReader> PointCloudReader::open_file(const std::string& path) {
  auto opened = io::open_source(path);
  if (!opened) return TileIndexError(LasError(LasError::Kind::Io, std::move(opened).error().message));
  std::shared_ptr<const io::ByteSource> file = std::move(opened).value();
  const std::uint64_t size = file->size();
  // The lambda refers to the ByteSource object itself, which moving the shared_ptr later does not
  // relocate.
  const las::ReadAt read = [&f = *file](std::uint64_t offset, std::span<std::uint8_t> out) -> Result<void, LasError> {
    if (auto ok = f.read_at(offset, out); !ok) return LasError(LasError::Kind::Io, std::move(ok).error().message);
    return {};
  };

  // A file shorter than the largest header is read only as far as it goes; parse_header gets the
  // real size to check against.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(size, las::kMaxHeaderSize)));
  if (auto ok = read(0, head); !ok) return TileIndexError(std::move(ok).error());
  auto parsed = las::parse_header(head, size);
  if (!parsed) return TileIndexError(std::move(parsed).error());
  las::Header header = std::move(parsed).value();

  // validate() bounded the offset to point data by the file size.
  std::vector<std::uint8_t> prefix(header.offset_to_point_data);
  // All VLRs lie before the point data, so this one read covers them; the buffer is released right
  // after parsing.
  if (auto ok = read(0, prefix); !ok) return TileIndexError(std::move(ok).error());
  if (auto ok = las::parse_vlrs(header, prefix); !ok) return TileIndexError(std::move(ok).error());
  prefix = {};

  // Trailing bytes and EVLR payloads stay in the file (Header::source).
  std::uint64_t point_data_end = size;
  // From LAS 1.4 on, the point data ends where the first EVLR starts.
  if (header.version_minor >= 4 && header.evlr_count > 0) {
    if (auto ok = las::parse_evlrs(header, read, header.start_of_first_evlr, size, header.evlr_count); !ok) {
      return TileIndexError(std::move(ok).error());
    }
    point_data_end = header.start_of_first_evlr;
  } else if (header.version_minor == 3 && header.start_of_waveform_data != 0 &&
             header.start_of_waveform_data >= header.offset_to_point_data &&
             header.start_of_waveform_data <= size) {
    // LAS 1.3 keeps its waveform data packets in one record after the points.
    if (las::parse_evlrs(header, read, header.start_of_waveform_data, size, 1) &&
        header.evlrs[0].record_id == 65535) {
      // The waveform record is accepted only when it lies between the point data start and the
      // file end and parses with record id 65535; otherwise its parsed record is dropped and the
      // point data runs to the end of the file.
      point_data_end = header.start_of_waveform_data;
    } else {
      header.evlrs.clear();
    }
  }

  if (!header.compressed()) {
    const std::uint64_t room = point_data_end - header.offset_to_point_data;
    const std::uint64_t length = header.point_record_length;
    // The count is compared by division so that count * length cannot overflow. For example, 1000
    // records of 20 bytes at offset 375 with the end at 21000 give points_end 20375 and padding
    // {20375, 625}.
    if (header.point_count <= room / length) {
      const std::uint64_t points_end = header.offset_to_point_data + header.point_count * length;
      header.point_padding_in_file = {points_end, point_data_end - points_end};
    }
  }

  header.raise_version();
  if (auto ok = header.check_version(); !ok) return TileIndexError(std::move(ok).error());

  std::optional<laz::LaszipVlr> laz;
  if (header.compressed()) {
    const auto it = std::find_if(header.vlrs.begin(), header.vlrs.end(), las::is_laszip_vlr);
    if (it == header.vlrs.end()) return TileIndexError(format_error("laszip vlr not found"));
    auto vlr = laz::LaszipVlr::parse(it->data);
    if (!vlr) return TileIndexError(std::move(vlr).error());
    laz = std::move(vlr).value();
  }
  auto shared = std::move(file);
  // The source is kept in the header only when trailing bytes or some EVLR payload still have to
  // be read from the file.
  const bool in_file = header.point_padding_in_file.size != 0 ||
                       std::any_of(header.evlrs.begin(), header.evlrs.end(),
                                   [](const las::Vlr& v) { return v.data_in_file.size != 0; });
  if (in_file) header.source = shared;
  return PointCloudReader(std::move(shared), std::move(header), point_data_end, std::move(laz));
}

CoreResult<std::vector<PointRecord>> PointCloudReader::points() try {
  std::vector<PointRecord> out;
  // Space is reserved only for a count the file can hold, so a false count reserves nothing.
  if (header_.point_count <= (point_data_end_ - header_.offset_to_point_data) / header_.point_record_length) {
    out.reserve(static_cast<std::size_t>(header_.point_count));
  }
  const las::RecordCodec codec(header_);
  auto ok = read_raw([&](const std::uint8_t* records, std::size_t count) { codec.decode_all(records, count, out); });
  if (!ok) return std::move(ok).error();
  return out;
} catch (const std::bad_alloc&) {
  return memory_error();
}

CoreResult<void> PointCloudReader::read_raw(
    const std::function<void(const std::uint8_t* records, std::size_t count)>& sink) {
  if (drained_) return {};
  // The reader is marked drained before reading, so a failed read also leaves nothing for a later
  // call.
  drained_ = true;
  if (laz_) {
    std::unique_ptr<std::uint8_t[]> raw;
    try {
      auto decoded = decode_laz();
      if (!decoded) return std::move(decoded).error();
      raw = std::move(decoded).value();
    } catch (const std::bad_alloc&) {
      return memory_error();
    }
    // The whole tile goes to the sink in one call; a tile with no points never calls it.
    if (header_.point_count != 0) sink(raw.get(), static_cast<std::size_t>(header_.point_count));
    return {};
  }
  return read_plain(sink);
}

CoreResult<void> OpenTile::check_las_count() const {
  const std::uint64_t count = header_.point_count;
  const std::uint64_t length = header_.point_record_length;
  const std::uint64_t room = point_data_end_ - header_.offset_to_point_data;
  // As in open_file, division keeps count * length from overflowing; 1000 bytes of room with
  // 20-byte records allow at most 50 points.
  if (count > room / length) {
    return TileIndexError(LasError(
        LasError::Kind::Io, text::format("unexpected end of file: the header announces {} points of {} bytes, but "
                                         "only {} bytes of point data follow",
                                         count, length, room)));
  }
  return {};
}

CoreResult<void> OpenTile::check_laz_count() const {
  const std::uint64_t count = header_.point_count;
  const std::uint64_t room = point_data_end_ - header_.offset_to_point_data;
  // The compressed bytes, times the largest expansion allowed, bound how many records they can
  // decode to.
  if (count > room * kMaxLazExpansion / header_.point_record_length) {
    return TileIndexError(format_error(text::format(
        "the header announces {} points, more than the {} bytes of compressed point data can hold", count, room)));
  }
  return {};
}

Result<void, LasError> OpenTile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (auto ok = file_->read_at(offset, out); !ok) return LasError(LasError::Kind::Io, std::move(ok).error().message);
  return {};
}

las::ReadAt OpenTile::file_reads() const {
  // The lambda captures `this`, so it must not outlive the tile.
  return [this](std::uint64_t at, std::span<std::uint8_t> out) { return read_at(at, out); };
}

void OpenTile::prefetch_point_data() const {
  // Only a remote source is asked to fetch, and it gets the whole point data range as one request.
  if (!file_->remote()) return;
  const io::ByteRange all{header_.offset_to_point_data, point_data_end_ - header_.offset_to_point_data};
  file_->prefetch({&all, 1});
}

CoreResult<std::unique_ptr<std::uint8_t[]>> PointCloudReader::decode_laz() {
  if (auto ok = check_laz_count(); !ok) return std::move(ok).error();
  prefetch_point_data();
  const std::uint64_t count = header_.point_count;
  const std::uint64_t length = header_.point_record_length;
  // Left uninitialised: the decoder writes only what the chunks really
  // hold, so a count the chunks do not back touches no memory before it
  // fails (a 1.5 MB file announcing 213 million points zero-filled 6 GB).
  std::unique_ptr<std::uint8_t[]> raw(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(count * length)]);
  if (!raw) {
    return TileIndexError(format_error(
        text::format("the header announces {} points of {} bytes, more than memory can hold", count, length)));
  }
  if (auto ok = laz::decompress(file_reads(), file_->size(), header_.offset_to_point_data, point_data_end_, *laz_,
                                header_.point_format, header_.point_record_length, count, raw.get());
      !ok) {
    return TileIndexError(std::move(ok).error());
  }
  return raw;
}

CoreResult<void> OpenTile::decode_laz_pieces(
    const std::function<void(const std::uint8_t* records, std::size_t count)>& sink) {
  if (auto ok = check_laz_count(); !ok) return std::move(ok).error();
  prefetch_point_data();
  if (auto ok = laz::decompress_pieces(file_reads(), file_->size(), header_.offset_to_point_data, point_data_end_,
                                       *laz_, header_.point_format, header_.point_record_length,
                                       header_.point_count, kLazPiece,
                                       [&](const std::uint8_t* records, std::uint64_t n) {
                                         sink(records, static_cast<std::size_t>(n));
                                       });
      !ok) {
    return TileIndexError(std::move(ok).error());
  }
  return {};
}

CoreResult<void> PointCloudReader::read_plain(
    const std::function<void(const std::uint8_t* records, std::size_t count)>& sink) {
  const std::uint64_t count = header_.point_count;
  const std::uint64_t length = header_.point_record_length;
  const std::uint64_t offset = header_.offset_to_point_data;
  if (auto ok = check_las_count(); !ok) return ok;
  prefetch_point_data();
  // At least one record per piece, so records longer than kReadPiece still progress; 34-byte
  // records give 16777216 / 34 = 493447 per piece.
  const std::uint64_t per_piece = std::max<std::uint64_t>(1, kReadPiece / length);
  std::vector<std::uint8_t> buffer;
  try {
    // One buffer, sized for the smaller of the count and a piece, is reused for every piece; the
    // sink gets the same memory each time and must copy what it keeps before returning.
    buffer.resize(static_cast<std::size_t>(std::min(count, per_piece) * length));
  } catch (const std::bad_alloc&) {
    return memory_error();
  }
  for (std::uint64_t done = 0; done < count;) {
    // The last piece holds whatever is left, possibly fewer than per_piece records.
    const std::uint64_t n = std::min(count - done, per_piece);
    const std::span<std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n * length));
    if (auto ok = read_at(offset + done * length, piece); !ok) return TileIndexError(std::move(ok).error());
    sink(piece.data(), static_cast<std::size_t>(n));
    done += n;
  }
  return {};
}

}  // namespace cloudcull_core
