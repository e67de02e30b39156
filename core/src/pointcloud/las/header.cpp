/*
 * Reads and writes the fixed LAS header and its variable-length records. parse_header decodes the
 * little-endian header fields and validates them against the file size. parse_vlrs splits the
 * bytes before the point data into header padding, VLRs and trailing padding. parse_evlrs walks
 * the extended records through a read callback without loading their payloads. serialize_header
 * and serialize_vlr write the same layouts back, and minimum_minor works out the lowest LAS 1.x
 * minor version the contents need, which check_version enforces and raise_version applies.
 */
#include "pointcloud/las/header.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "log/log.hpp"
#include "pointcloud/las/bytes.hpp"
#include "text/text.hpp"

namespace cloudcull_core::las {
namespace {

constexpr std::string_view kLogTarget = "cloudcull_core::pointcloud::las";

LasError format_error(std::string message) { return LasError(LasError::Kind::Format, std::move(message)); }

template <std::size_t N>
std::string_view fixed_text(const std::array<std::uint8_t, N>& a) {
  const auto* p = reinterpret_cast<const char*>(a.data());
  // strnlen stops at the first NUL or at N, so a field filled to its full width has no terminator
  // and still yields N characters without reading past the array.
  return std::string_view(p, strnlen(p, N));
}

template <std::size_t N>
std::array<std::uint8_t, N> to_fixed(std::string_view s) {
  std::array<std::uint8_t, N> a{};
  // Longer text is cut to N bytes; shorter text is followed by the zeros of the value-initialised
  // array.
  std::memcpy(a.data(), s.data(), std::min(N, s.size()));
  return a;
}

template <std::size_t N>
void copy_array(std::array<std::uint8_t, N>& a, const std::uint8_t* p) {
  std::memcpy(a.data(), p, N);
}

// The waveform data packet record; some writers spell its user ID "LAS_Spec".
bool is_waveform_record(const Vlr& v) { return v.record_id == 65535; }

}  // namespace

std::string_view Vlr::user_id_text() const { return fixed_text(user_id); }
std::string_view Vlr::description_text() const { return fixed_text(description); }

Vlr Vlr::make(std::string_view user_id, std::uint16_t record_id, std::string_view description,
              std::vector<std::uint8_t> data) {
  Vlr v;
  v.user_id = to_fixed<16>(user_id);
  v.record_id = record_id;
  v.description = to_fixed<32>(description);
  v.data = std::move(data);
  return v;
}

bool is_laszip_vlr(const Vlr& vlr) noexcept {
  return vlr.record_id == 22204 && vlr.user_id_text() == "laszip encoded";
}

// 1.0 to 1.2 share 227 bytes; 1.3 adds the 8-byte waveform start (235); 1.4 adds the EVLR fields
// and the 64-bit counts (375).
std::uint16_t standard_header_size(std::uint8_t minor) noexcept {
  if (minor >= 4) return 375;
  if (minor == 3) return 235;
  return 227;
}

Result<void, LasError> Header::validate(std::uint64_t file_size) const {
  if (version_major != 1 || version_minor > 4) {
    return format_error(text::format("unsupported LAS version {}.{}", version_major, version_minor));
  }
  if (point_format > kMaxPointFormat) {
    return format_error(text::format("unsupported point data format {}", point_format));
  }
  const std::uint16_t standard = standard_header_size(version_minor);
  if (header_size < standard) {
    return format_error(text::format("header size {} is smaller than the {} bytes of a LAS {}.{} header", header_size,
                                     standard, version_major, version_minor));
  }
  if (header_size > file_size) {
    return format_error(text::format("the file ({} bytes) ends inside its {}-byte header", file_size, header_size));
  }
  if (offset_to_point_data < header_size) {
    return format_error(text::format("offset to point data {} lies inside the {}-byte header", offset_to_point_data,
                                     header_size));
  }
  if (offset_to_point_data > file_size) {
    return format_error(text::format("offset to point data {} lies past the end of the file ({} bytes)",
                                     offset_to_point_data, file_size));
  }
  // The two checks above guarantee header_size <= offset_to_point_data, so this difference cannot
  // wrap.
  const std::uint64_t vlr_room = offset_to_point_data - header_size;
  // Dividing instead of multiplying keeps a huge count from overflowing; with 54-byte VLR headers,
  // 540 bytes of room allow at most 10 VLRs.
  if (vlr_count > vlr_room / kVlrHeaderSize) {
    return format_error(text::format("{} VLRs do not fit in the {} bytes between the header and the point data",
                                     vlr_count, vlr_room));
  }
  if (point_record_length < format().size) {
    return format_error(text::format("point record length {} is smaller than the {} bytes of point format {}",
                                     point_record_length, format().size, point_format));
  }
  // Every coordinate is stored integer * scale + offset: a zero or non-finite
  // scale or a non-finite offset would turn every point into 0, inf or NaN.
  for (int i = 0; i < 3; ++i) {
    const char axis = "XYZ"[i];
    if (!std::isfinite(scale[i]) || scale[i] == 0) {
      return format_error(text::format("the {} scale factor {} is not a finite nonzero number", axis, scale[i]));
    }
    if (!std::isfinite(offset[i])) {
      return format_error(text::format("the {} offset {} is not a finite number", axis, offset[i]));
    }
  }
  // EVLR fields exist only from 1.4. The first EVLR must start between the point data and the end
  // of the file, and the whole count of EVLR headers must fit after it, again tested by division.
  if (version_minor >= 4 && evlr_count > 0) {
    if (start_of_first_evlr < offset_to_point_data || start_of_first_evlr > file_size ||
        evlr_count > (file_size - start_of_first_evlr) / kEvlrHeaderSize) {
      return format_error(text::format("{} EVLRs starting at offset {} do not fit in the file ({} bytes)", evlr_count,
                                       start_of_first_evlr, file_size));
    }
  }
  return {};
}

// need() raises the result only when asked for more than the current minimum, so reason names the
// first feature found at the highest level required.
std::uint8_t Header::minimum_minor(std::string* reason) const {
  std::uint8_t minor = 0;
  auto need = [&](std::uint8_t m, const std::string& why) {
    if (m > minor) {
      minor = m;
      if (reason) *reason = why;
    }
  };
  // The bound check comes first because format() is only called for point formats up to
  // kMaxPointFormat.
  if (point_format <= kMaxPointFormat) need(format().min_minor, text::format("point data format {}", point_format));
  if (file_source_id != 0) need(1, "a file source ID");
  if (global_encoding & 0x01) need(2, "standard GPS time");
  // Bits 1 to 3 (mask 0x0E) are tested together; any one of them set asks for 1.3.
  if (global_encoding & 0x0E) need(3, "the waveform or synthetic return number flags");
  if (global_encoding & 0x10) need(4, "the WKT flag");
  // A lone waveform record is accepted from 1.3; any other set of EVLRs asks for 1.4.
  if (evlrs.size() == 1 && is_waveform_record(evlrs[0])) {
    need(3, "a waveform data packet record");
  } else if (!evlrs.empty()) {
    need(4, "EVLRs");
  }
  return minor;
}

// Unlike validate(), this checks no offsets against a file, only whether the stated version can
// express what the header holds; the first three checks also keep format() and minimum_minor()
// away from an unknown point format.
Result<void, LasError> Header::check_version() const {
  if (version_major != 1 || version_minor > 4) {
    return format_error(text::format("unsupported LAS version {}.{}", version_major, version_minor));
  }
  if (point_format > kMaxPointFormat) {
    return format_error(text::format("unsupported point data format {}", point_format));
  }
  if (point_record_length < format().size) {
    return format_error(text::format("point record length {} is smaller than the {} bytes of point format {}",
                                     point_record_length, format().size, point_format));
  }
  std::string reason;
  const auto needed = minimum_minor(&reason);
  if (needed > version_minor) {
    return format_error(text::format("LAS 1.{} does not support {} (it needs LAS 1.{})", version_minor, reason, needed));
  }
  return {};
}

// Only a 1.x header is changed, and its minor is only ever raised, with a warning naming the
// feature that forced it.
void Header::raise_version() {
  std::string reason;
  const auto needed = minimum_minor(&reason);
  if (version_major == 1 && needed > version_minor) {
    log::warn(kLogTarget, text::format("LAS 1.{} does not support {}; the header is presented as LAS 1.{}",
                                       version_minor, reason, needed));
    version_minor = needed;
  }
}

Result<Header, LasError> parse_header(std::span<const std::uint8_t> head, std::uint64_t file_size) {
  const std::uint8_t* p = head.data();
  if (head.size() < 4 || std::memcmp(p, "LASF", 4) != 0) {
    return format_error("not a LAS file (the signature is not LASF)");
  }
  // 227 bytes is the smallest standard header, so every field read below up to offset 227 lies
  // inside head.
  if (head.size() < 227) {
    return format_error(text::format("the file ({} bytes) ends inside its LAS header", file_size));
  }
  Header h;
  h.file_source_id = load<std::uint16_t>(p + 4);
  h.global_encoding = load<std::uint16_t>(p + 6);
  copy_array(h.project_guid, p + 8);
  h.version_major = p[24];
  h.version_minor = p[25];
  copy_array(h.system_identifier, p + 26);
  copy_array(h.generating_software, p + 58);
  h.creation_day = load<std::uint16_t>(p + 90);
  h.creation_year = load<std::uint16_t>(p + 92);
  h.header_size = load<std::uint16_t>(p + 94);
  h.offset_to_point_data = load<std::uint32_t>(p + 96);
  h.vlr_count = load<std::uint32_t>(p + 100);
  // The low six bits hold the format; the top two are kept apart in compression_bits so
  // serialize_header writes the byte back as it was.
  h.point_format = p[104] & 0x3F;
  h.compression_bits = p[104] & 0xC0;
  h.point_record_length = load<std::uint16_t>(p + 105);
  h.legacy_point_count = load<std::uint32_t>(p + 107);
  for (int i = 0; i < 5; ++i) h.legacy_points_by_return[i] = load<std::uint32_t>(p + 111 + 4 * i);
  for (int i = 0; i < 3; ++i) {
    h.scale[i] = load<double>(p + 131 + 8 * i);
    h.offset[i] = load<double>(p + 155 + 8 * i);
    // Max and min alternate per axis: max X at 179, min X at 187, max Y at 195, and so on.
    h.max[i] = load<double>(p + 179 + 16 * i);
    h.min[i] = load<double>(p + 187 + 16 * i);
  }
  // A 1.3 or 1.4 field is read only when the version, the declared header size and the bytes
  // actually read all reach its end; otherwise it keeps its default.
  const bool has_13 = h.version_minor >= 3 && h.header_size >= 235 && head.size() >= 235;
  const bool has_14 = h.version_minor >= 4 && h.header_size >= 375 && head.size() >= 375;
  if (has_13) h.start_of_waveform_data = load<std::uint64_t>(p + 227);
  std::uint64_t count64 = 0;
  std::array<std::uint64_t, 15> by_return64{};
  if (has_14) {
    h.start_of_first_evlr = load<std::uint64_t>(p + 235);
    h.evlr_count = load<std::uint32_t>(p + 243);
    count64 = load<std::uint64_t>(p + 247);
    for (int i = 0; i < 15; ++i) by_return64[i] = load<std::uint64_t>(p + 255 + 8 * i);
  }
  if (auto ok = h.validate(file_size); !ok) return std::move(ok).error();

  // LAS 1.4 keeps the counts in 64 bits; older writers of 1.4 files may have
  // filled in only the legacy fields.
  h.point_count = count64 != 0 ? count64 : h.legacy_point_count;
  // The per-return counts come from the fifteen 64-bit fields when any of them is nonzero;
  // otherwise the five legacy counts fill returns 1 to 5. A 1.2 file likewise has count64 0 and
  // takes legacy_point_count.
  const bool any64 = std::any_of(by_return64.begin(), by_return64.end(), [](auto v) { return v != 0; });
  if (any64) {
    h.points_by_return = by_return64;
  } else {
    for (int i = 0; i < 5; ++i) h.points_by_return[i] = h.legacy_points_by_return[i];
  }
  return h;
}

Result<void, LasError> parse_vlrs(Header& h, std::span<const std::uint8_t> prefix) {
  // prefix must hold exactly the file's first offset_to_point_data bytes, header included.
  if (prefix.size() != h.offset_to_point_data) {
    return format_error("the bytes before the point data were not read completely");
  }
  const std::uint16_t standard = standard_header_size(h.version_minor);
  // header_padding keeps what the declared header size has beyond the standard fields, e.g. 8
  // bytes for a 235-byte header in a 1.2 file.
  h.header_padding.assign(prefix.begin() + std::min<std::size_t>(standard, h.header_size),
                          prefix.begin() + h.header_size);
  std::size_t pos = h.header_size;
  const std::size_t end = prefix.size();
  h.vlrs.clear();
  h.vlrs.reserve(h.vlr_count);  // bounded by validate(): vlr_count * 54 fits before the points
  for (std::uint32_t i = 0; i < h.vlr_count; ++i) {
    // The 16-bit payload length sits at offset 20 of the VLR header and is read only when a whole
    // header remains.
    const std::size_t length = end - pos >= kVlrHeaderSize ? load<std::uint16_t>(prefix.data() + pos + 20) : 0;
    // Both tests subtract from end - pos instead of adding to pos, so neither a large length nor a
    // long list can overflow the comparison.
    if (end - pos < kVlrHeaderSize || end - pos - kVlrHeaderSize < length) {
      return format_error(text::format("VLR {} of {} runs past the start of the point data at offset {}", i + 1,
                                       h.vlr_count, h.offset_to_point_data));
    }
    const std::uint8_t* q = prefix.data() + pos;
    Vlr v;
    v.reserved = load<std::uint16_t>(q);
    copy_array(v.user_id, q + 2);
    v.record_id = load<std::uint16_t>(q + 18);
    copy_array(v.description, q + 22);
    v.data.assign(q + kVlrHeaderSize, q + kVlrHeaderSize + length);
    h.vlrs.push_back(std::move(v));
    pos += kVlrHeaderSize + length;
  }
  // Whatever lies between the last VLR and the point data is kept as vlr_padding.
  h.vlr_padding.assign(prefix.begin() + pos, prefix.end());
  return {};
}

Result<void, LasError> parse_evlrs(Header& h, const ReadAt& read, std::uint64_t start, std::uint64_t end,
                                   std::uint32_t count) {
  h.evlrs.clear();
  // Division again keeps a large count from overflowing; start past end is reported with 0 bytes
  // of room.
  if (start > end || count > (end - start) / kEvlrHeaderSize) {
    return format_error(text::format("{} EVLRs do not fit in the {} bytes at the end of the file", count,
                                     start > end ? 0 : end - start));
  }
  h.evlrs.reserve(count);
  // EVLR headers are read through this window; payloads are skipped.
  constexpr std::uint64_t kWindow = 64 * 1024;
  std::vector<std::uint8_t> window;
  std::uint64_t window_at = 0;
  std::uint64_t pos = start;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (end - pos < kEvlrHeaderSize) {
      return format_error(text::format("EVLR {} of {} runs past the end of the file", i + 1, count));
    }
    // A new window is read, starting at this header, when pos lies outside the current one or its
    // header would run past it; the window is capped at end - pos, so it never asks for bytes past
    // end.
    if (pos < window_at || pos + kEvlrHeaderSize > window_at + window.size()) {
      window_at = pos;
      window.resize(static_cast<std::size_t>(std::min(kWindow, end - pos)));
      if (auto ok = read(window_at, window); !ok) return ok;
    }
    const std::uint8_t* q = window.data() + (pos - window_at);
    // In an EVLR the length is 64 bits, so the description starts at 28, eight bytes later than in
    // a VLR.
    const std::uint64_t length = load<std::uint64_t>(q + 20);
    if (end - pos - kEvlrHeaderSize < length) {
      return format_error(text::format("EVLR {} of {} runs past the end of the file", i + 1, count));
    }
    Vlr v;
    v.reserved = load<std::uint16_t>(q);
    copy_array(v.user_id, q + 2);
    v.record_id = load<std::uint16_t>(q + 18);
    copy_array(v.description, q + 28);
    // Only where the payload lies is recorded; data stays empty.
    v.data_in_file = {pos + kEvlrHeaderSize, length};
    h.evlrs.push_back(std::move(v));
    // pos cannot pass end, since the check above made length fit in end - pos - kEvlrHeaderSize.
    pos += kEvlrHeaderSize + length;
  }
  return {};
}

void serialize_header(const Header& h, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  const std::uint16_t standard = standard_header_size(h.version_minor);
  // The standard part is zero-filled first, so fields of versions above h.version_minor, which are
  // not written, stay zero.
  out.resize(start + standard, 0);
  std::uint8_t* p = out.data() + start;
  std::memcpy(p, "LASF", 4);
  store<std::uint16_t>(p + 4, h.file_source_id);
  store<std::uint16_t>(p + 6, h.global_encoding);
  std::memcpy(p + 8, h.project_guid.data(), 16);
  p[24] = h.version_major;
  p[25] = h.version_minor;
  std::memcpy(p + 26, h.system_identifier.data(), 32);
  std::memcpy(p + 58, h.generating_software.data(), 32);
  store<std::uint16_t>(p + 90, h.creation_day);
  store<std::uint16_t>(p + 92, h.creation_year);
  store<std::uint16_t>(p + 94, h.header_size);
  store<std::uint32_t>(p + 96, h.offset_to_point_data);
  store<std::uint32_t>(p + 100, h.vlr_count);
  // The compression bits split off by parse_header are put back into the top of this byte.
  p[104] = static_cast<std::uint8_t>(h.point_format | h.compression_bits);
  store<std::uint16_t>(p + 105, h.point_record_length);
  store<std::uint32_t>(p + 107, h.legacy_point_count);
  for (int i = 0; i < 5; ++i) store<std::uint32_t>(p + 111 + 4 * i, h.legacy_points_by_return[i]);
  for (int i = 0; i < 3; ++i) {
    store<double>(p + 131 + 8 * i, h.scale[i]);
    store<double>(p + 155 + 8 * i, h.offset[i]);
    store<double>(p + 179 + 16 * i, h.max[i]);
    store<double>(p + 187 + 16 * i, h.min[i]);
  }
  // Fields of 1.3 and 1.4 are written by the minor alone; bytes beyond the standard size come only
  // from header_padding.
  if (h.version_minor >= 3) store<std::uint64_t>(p + 227, h.start_of_waveform_data);
  if (h.version_minor >= 4) {
    store<std::uint64_t>(p + 235, h.start_of_first_evlr);
    store<std::uint32_t>(p + 243, h.evlr_count);
    store<std::uint64_t>(p + 247, h.point_count);
    for (int i = 0; i < 15; ++i) store<std::uint64_t>(p + 255 + 8 * i, h.points_by_return[i]);
  }
  out.insert(out.end(), h.header_padding.begin(), h.header_padding.end());
}

void serialize_vlr(const Vlr& v, bool extended, std::vector<std::uint8_t>& out) {
  append<std::uint16_t>(out, v.reserved);
  append_bytes(out, v.user_id.data(), v.user_id.size());
  append<std::uint16_t>(out, v.record_id);
  // extended selects the EVLR layout with a 64-bit length (a 60-byte header); a VLR gets
  // data_size() cut to 16 bits (a 54-byte header).
  if (extended) {
    append<std::uint64_t>(out, v.data_size());
  } else {
    append<std::uint16_t>(out, static_cast<std::uint16_t>(v.data_size()));
  }
  append_bytes(out, v.description.data(), v.description.size());
  append_bytes(out, v.data.data(), v.data.size());
}
}  // namespace cloudcull_core::las
