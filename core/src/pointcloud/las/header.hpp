// The LAS public header block with its VLRs, EVLRs and the bytes found
// between them, as a plain struct.
//
// File layout, LAS 1.0 to 1.4:
//   [header: header_size bytes = standard fields of the version + header_padding]
//   [VLRs: 54-byte header + payload each]
//   [vlr_padding: up to offset_to_point_data; in LAS 1.0 it ends in DD CC]
//   [point records (LAZ: the compressed stream and its chunk table)]
//   [point_padding]
//   [EVLRs: 60-byte header + payload each, from start_of_first_evlr (1.4),
//    or the one waveform data packet record at start_of_waveform_data (1.3)]
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "io/byte_source.hpp"
#include "pointcloud/las/file.hpp"
#include "pointcloud/las/las_error.hpp"
#include "pointcloud/las/point_format.hpp"

namespace cloudcull_core::las {

inline constexpr std::size_t kVlrHeaderSize = 54;
inline constexpr std::size_t kEvlrHeaderSize = 60;
inline constexpr std::size_t kMaxHeaderSize = 375;

// Bytes left in the file a header was read from (Header::source): trailing
// bytes and EVLR payloads can be as large as the file, so a reader only notes
// where they are and the writer copies them in bounded pieces.
struct FileRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const FileRange&) const = default;
};

// A variable-length record or, with a 64-bit length on disk, an extended one.
// Its payload is `data` followed by `data_in_file`; an EVLR read from a file
// has only the latter, every other record only the former.
struct Vlr {
  std::uint16_t reserved = 0;
  std::array<std::uint8_t, 16> user_id{};
  std::uint16_t record_id = 0;
  std::array<std::uint8_t, 32> description{};
  std::vector<std::uint8_t> data;
  FileRange data_in_file;

  std::uint64_t data_size() const noexcept { return data.size() + data_in_file.size; }
  std::string_view user_id_text() const;
  std::string_view description_text() const;
  static Vlr make(std::string_view user_id, std::uint16_t record_id, std::string_view description,
                  std::vector<std::uint8_t> data);
};

struct Header {
  std::uint8_t version_major = 1;
  std::uint8_t version_minor = 2;
  std::uint16_t file_source_id = 0;
  std::uint16_t global_encoding = 0;
  std::array<std::uint8_t, 16> project_guid{};
  std::array<std::uint8_t, 32> system_identifier{};
  std::array<std::uint8_t, 32> generating_software{};
  std::uint16_t creation_day = 0;
  std::uint16_t creation_year = 0;
  std::uint16_t header_size = 227;            // as stored
  std::uint32_t offset_to_point_data = 227;   // as stored
  std::uint32_t vlr_count = 0;                // as stored
  std::uint8_t point_format = 0;              // 0-10, without the compression bits
  std::uint8_t compression_bits = 0;          // bits 0x80 and 0x40 of the stored format byte
  std::uint16_t point_record_length = 20;
  std::uint64_t point_count = 0;
  std::array<std::uint64_t, 15> points_by_return{};
  std::uint32_t legacy_point_count = 0;       // as stored
  std::array<std::uint32_t, 5> legacy_points_by_return{};  // as stored
  std::array<double, 3> scale{0.01, 0.01, 0.01};
  std::array<double, 3> offset{};
  std::array<double, 3> min{};
  std::array<double, 3> max{};
  std::uint64_t start_of_waveform_data = 0;
  std::uint64_t start_of_first_evlr = 0;      // as stored
  std::uint32_t evlr_count = 0;               // as stored

  std::vector<std::uint8_t> header_padding;   // after the standard fields
  std::vector<Vlr> vlrs;
  std::vector<std::uint8_t> vlr_padding;      // between the last VLR and the points
  // Between the points and the EVLRs: point_padding followed by
  // point_padding_in_file (a file's header has only the latter).
  std::vector<std::uint8_t> point_padding;
  FileRange point_padding_in_file;
  std::vector<Vlr> evlrs;
  // The file the FileRanges above lie in; null when there are none.
  std::shared_ptr<const io::ByteSource> source;

  bool compressed() const noexcept { return compression_bits != 0; }
  const PointFormat& format() const noexcept { return kPointFormats[point_format]; }
  std::uint16_t extra_bytes_per_point() const noexcept { return point_record_length - format().size; }

  // Checks the stored sizes, counts and offsets against each other and
  // against the file size; nothing may be read or allocated from a header
  // that fails it.
  Result<void, LasError> validate(std::uint64_t file_size) const;

  // The lowest LAS minor version that supports the content in use (point
  // format, global encoding bits, file source ID, EVLRs, counts), and the
  // feature that requires it.
  std::uint8_t minimum_minor(std::string* reason = nullptr) const;
  // Refuses a header whose version does not support its content.
  Result<void, LasError> check_version() const;
  // Raises the version to minimum_minor() when it is older, with a warning.
  void raise_version();
};

// Size of the standard header fields of LAS 1.minor.
std::uint16_t standard_header_size(std::uint8_t minor) noexcept;

// Parses the fixed header fields from the first bytes of a file (at most
// kMaxHeaderSize) and validates them against the file size.
Result<Header, LasError> parse_header(std::span<const std::uint8_t> head, std::uint64_t file_size);
// Reads the header padding, the VLRs and the bytes up to the point data from
// the file's first offset_to_point_data bytes.
Result<void, LasError> parse_vlrs(Header& header, std::span<const std::uint8_t> prefix);
// Reads the headers of `count` EVLRs stored back to back from `start`, all
// of them before `end` (the file size); each payload stays in the file and is
// noted in data_in_file. Reads go through a small window, never sized by a
// field.
Result<void, LasError> parse_evlrs(Header& header, const ReadAt& read, std::uint64_t start, std::uint64_t end,
                                   std::uint32_t count);

// The header block as written: the standard fields of the header's version
// followed by header_padding. The header's counts, bounds and offsets are
// written as they are set.
void serialize_header(const Header& header, std::vector<std::uint8_t>& out);
// A VLR (54-byte header) or EVLR (60-byte header) with its payload held in
// `data`; the record's length field counts data_in_file too, whose bytes the
// caller appends.
void serialize_vlr(const Vlr& vlr, bool extended, std::vector<std::uint8_t>& out);

// The LASzip description VLR test.
bool is_laszip_vlr(const Vlr& vlr) noexcept;

}  // namespace cloudcull_core::las
