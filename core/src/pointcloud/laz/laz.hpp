// The LAZ codec's narrow interface. It works on raw LAS point records (the
// bytes of the point data record format, extra bytes included); the LAS layer
// turns those into PointRecord values and back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "error/result.hpp"
#include "pointcloud/las/file.hpp"
#include "pointcloud/las/las_error.hpp"

namespace cloudcull_core::laz {

using las::LasError;

// User id and record id of the LASzip description VLR.
inline constexpr char kLaszipUserId[] = "laszip encoded";
inline constexpr std::uint16_t kLaszipRecordId = 22204;

struct LazItem {
  std::uint16_t type = 0;
  std::uint16_t size = 0;
  std::uint16_t version = 0;
};

// The payload of the LASzip description VLR.
struct LaszipVlr {
  std::uint16_t compressor = 0;
  std::uint16_t coder = 0;
  std::uint8_t version_major = 0;
  std::uint8_t version_minor = 0;
  std::uint16_t version_revision = 0;
  std::uint32_t options = 0;
  std::uint32_t chunk_size = 0;
  std::int64_t num_special_evlrs = -1;
  std::int64_t offset_special_evlrs = -1;
  std::vector<LazItem> items;

  static Result<LaszipVlr, LasError> parse(std::span<const std::uint8_t> payload);
  std::vector<std::uint8_t> serialize() const;
  // The description our writer uses: compressor 2 with version-2 items for
  // formats 0-5, compressor 3 with version-3 items for 6-10, extra bytes as
  // BYTE/BYTE14, chunks of 50,000 points, LASzip 2.2r0, options 0.
  static Result<LaszipVlr, LasError> for_output(std::uint8_t point_format, std::uint16_t record_length);
};

// Decompresses every point of a LAZ tile.
//   read, file_size: the file; point_data_offset: the header's offset to
//   point data; point_data_end: where the point data ends at the latest (the
//   first EVLR, or the file size); point_format: 0-10 without the compression
//   bits.
// Writes point_count * record_length bytes to `out`. Only the bytes the
// points need are read: the chunk table's offset, the chunks and the chunk
// table (all of [point_data_offset, point_data_end) for compressor 1, or
// when the table is missing), never what follows the table.
Result<void, LasError> decompress(const las::ReadAt& read, std::uint64_t file_size,
                                  std::uint64_t point_data_offset, std::uint64_t point_data_end,
                                  const LaszipVlr& vlr, std::uint8_t point_format,
                                  std::uint16_t record_length, std::uint64_t point_count,
                                  std::uint8_t* out);
// The same, with the records handed to `sink` in file order instead, in
// pieces of at most `piece_points` records, or of a few chunks decoded side
// by side when they hold more; `records` is valid during the call only.
// After a failure, what was handed over is not to be used: it may hold
// records of the damaged part.
using RecordSink = std::function<void(const std::uint8_t* records, std::uint64_t count)>;
Result<void, LasError> decompress_pieces(const las::ReadAt& read, std::uint64_t file_size,
                                         std::uint64_t point_data_offset, std::uint64_t point_data_end,
                                         const LaszipVlr& vlr, std::uint8_t point_format,
                                         std::uint16_t record_length, std::uint64_t point_count,
                                         std::uint64_t piece_points, const RecordSink& sink);
// The same for a whole file held in memory.
Result<void, LasError> decompress(std::span<const std::uint8_t> file, std::uint64_t point_data_offset,
                                  std::uint64_t point_data_end, const LaszipVlr& vlr,
                                  std::uint8_t point_format, std::uint16_t record_length,
                                  std::uint64_t point_count, std::uint8_t* out);

// Streaming compressor for the output writer. Usage:
//   begin(out)            -> appends the 8-byte placeholder for the chunk table offset
//   add(record, out) ...  -> appends compressed bytes whenever a chunk completes
//   finish(out)           -> appends the last chunk and the chunk table; returns the
//                            index in `out` at which the chunk table starts. The
//                            writer stores that absolute file position (i64 LE) in
//                            the placeholder.
class Compressor {
 public:
  static Result<Compressor, LasError> create(const LaszipVlr& vlr, std::uint8_t point_format,
                                             std::uint16_t record_length);
  Compressor(Compressor&&) noexcept;
  Compressor& operator=(Compressor&&) noexcept;
  ~Compressor();

  void begin(std::vector<std::uint8_t>& out);
  void add(const std::uint8_t* record, std::vector<std::uint8_t>& out);
  // Adds `count` records stored back to back.
  void add_many(const std::uint8_t* records, std::size_t count, std::vector<std::uint8_t>& out);
  std::size_t finish(std::vector<std::uint8_t>& out);

  // Appends a chunk compressed elsewhere with the same description (its
  // bytes as stored, `points` records): the records added before it end a
  // chunk of their own, however short, and the chunk table becomes one of
  // variable-size chunks (point counts stored) for as long as such a chunk
  // is in it.
  void add_chunk(std::span<const std::uint8_t> bytes, std::uint32_t points, std::vector<std::uint8_t>& out);
  // Whether the chunk table will be one of variable-size chunks: the
  // description said so, or a chunk was added by add_chunk().
  bool variable() const noexcept;

  // Remembers where the compression stands (records taken, chunks done);
  // rollback() returns there, dropping what was added since. Every chunk
  // completed since then was handed out through `out`: the caller takes
  // those bytes back itself. One mark is kept; a new one replaces it. A
  // rollback that takes back every chunk add_chunk() appended returns to the
  // description's own chunking.
  void mark();
  void rollback();

  struct Impl;

 private:
  explicit Compressor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cloudcull_core::laz
