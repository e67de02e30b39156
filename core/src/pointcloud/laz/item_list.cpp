/*
 * Maps LAS point formats 0-10 to their LASzip item lists, builds the list the writer emits, and
 * checks a parsed item list against a format and record length. standard_items, item_size and
 * format_size must agree: the standard items' sizes add up to format_size (format 3: 20 + 8 + 6 =
 * 34). Any rest of the record is carried by one BYTE or BYTE14 item. pointwise_layout then
 * summarises a list that check_items accepted.
 */
#include "pointcloud/laz/item_list.hpp"

#include "text/text.hpp"

namespace cloudcull_core::laz {
namespace {

LasError laz_error(std::string message) { return LasError(LasError::Kind::Laz, std::move(message)); }

// The standard items of a format, without the extra-bytes item.
std::vector<std::uint16_t> standard_items(std::uint8_t f) {
  // Formats 0-5 build on POINT10 and 6-10 on POINT14. An unknown format gets an empty list.
  switch (f) {
    case 0: return {kPoint10};
    case 1: return {kPoint10, kGpsTime11};
    case 2: return {kPoint10, kRgb12};
    case 3: return {kPoint10, kGpsTime11, kRgb12};
    case 4: return {kPoint10, kGpsTime11, kWavePacket13};
    case 5: return {kPoint10, kGpsTime11, kRgb12, kWavePacket13};
    case 6: return {kPoint14};
    case 7: return {kPoint14, kRgb14};
    case 8: return {kPoint14, kRgbNir14};
    case 9: return {kPoint14, kWavePacket14};
    case 10: return {kPoint14, kRgbNir14, kWavePacket14};
    default: return {};
  }
}

// BYTE and BYTE14 have no fixed size and get 0. Their size is whatever the standard items leave of
// the record.
std::uint16_t item_size(std::uint16_t type) {
  switch (type) {
    case kPoint10: return 20;
    case kGpsTime11: return 8;
    case kRgb12: return 6;
    case kWavePacket13: return 29;
    case kPoint14: return 30;
    case kRgb14: return 6;
    case kRgbNir14: return 8;
    case kWavePacket14: return 29;
    default: return 0;
  }
}

// The POINT10 family and BYTE take versions 1 and 2. Every other type, BYTE14 included, takes 3 or
// 4.
bool version_supported(std::uint16_t type, std::uint16_t version) {
  switch (type) {
    case kPoint10:
    case kGpsTime11:
    case kRgb12:
    case kByte:
    case kWavePacket13: return version == 1 || version == 2;
    default: return version == 3 || version == 4;
  }
}

// Used in error messages, e.g. "POINT10(20) v2, BYTE(4) v2". An empty list reads "no items".
std::string describe(const std::vector<LazItem>& items) {
  std::string out;
  for (const LazItem& it : items) {
    if (!out.empty()) out += ", ";
    out += text::format("{}({}) v{}", item_name(it.type), it.size, it.version);
  }
  return out.empty() ? "no items" : out;
}

}  // namespace

std::string item_name(std::uint16_t type) {
  switch (type) {
    case kByte: return "BYTE";
    case kPoint10: return "POINT10";
    case kGpsTime11: return "GPSTIME11";
    case kRgb12: return "RGB12";
    case kWavePacket13: return "WAVEPACKET13";
    case kPoint14: return "POINT14";
    case kRgb14: return "RGB14";
    case kRgbNir14: return "RGBNIR14";
    case kWavePacket14: return "WAVEPACKET14";
    case kByte14: return "BYTE14";
    default: return text::format("item type {}", type);
  }
}

std::uint16_t format_size(std::uint8_t point_format) {
  // Indexed by format. Each entry is the sum of item_size over that format's standard_items, and
  // formats above 10 give 0.
  static constexpr std::uint16_t sizes[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
  return point_format <= 10 ? sizes[point_format] : 0;
}

// Format 1 with 32-byte records gives POINT10(20) v2, GPSTIME11(8) v2 and BYTE(4) v2. Records
// shorter than the format's fields are rejected.
Result<std::vector<LazItem>, LasError> output_items(std::uint8_t point_format,
                                                   std::uint16_t record_length) {
  if (point_format > 10) {
    return laz_error(text::format("point format {} cannot be compressed", point_format));
  }
  const std::uint16_t base = format_size(point_format);
  if (record_length < base) {
    return laz_error(text::format("point format {} needs records of at least {} bytes, not {}",
                                  point_format, base, record_length));
  }
  const std::uint16_t version = point_format >= 6 ? 3 : 2;
  std::vector<LazItem> items;
  for (std::uint16_t type : standard_items(point_format)) {
    // LASzip's readers take WAVEPACKET13 only in version 1.
    items.push_back({type, item_size(type), type == kWavePacket13 ? std::uint16_t{1} : version});
  }
  // Only bytes past the standard fields become an extra-bytes item, so a zero-sized byte item is
  // never emitted.
  if (record_length > base) {
    items.push_back({point_format >= 6 ? std::uint16_t{kByte14} : std::uint16_t{kByte},
                     static_cast<std::uint16_t>(record_length - base), version});
  }
  return items;
}

Result<void, LasError> check_items(const LaszipVlr& vlr, std::uint8_t point_format,
                                   std::uint16_t record_length) {
  if (point_format > 10) {
    return laz_error(text::format("point format {} cannot be compressed", point_format));
  }
  const bool extended = point_format >= 6;
  if (vlr.coder != 0) return laz_error(text::format("unsupported laz coder {}", vlr.coder));
  if (vlr.compressor < 1 || vlr.compressor > 3) {
    return laz_error(text::format("unsupported laz compressor {}", vlr.compressor));
  }
  // Compressor 3 must go with exactly the extended formats 6-10, and compressors 1 and 2 with
  // formats 0-5.
  if (extended != (vlr.compressor == 3)) {
    return laz_error(text::format("laz compressor {} cannot hold point format {}", vlr.compressor,
                                  point_format));
  }
  const std::vector<std::uint16_t> want = standard_items(point_format);
  const std::uint16_t base = format_size(point_format);
  // The list must hold the standard items and at most one more, the extra-bytes item.
  bool match = vlr.items.size() >= want.size() && vlr.items.size() <= want.size() + 1 &&
               record_length >= base;
  std::uint32_t total = 0;
  // Stops at the first mismatch. Standard items must come in order with their fixed sizes, and a
  // trailing item must be the byte item of the format's family with a non-zero size.
  for (std::size_t i = 0; match && i < vlr.items.size(); ++i) {
    const LazItem& it = vlr.items[i];
    if (i < want.size()) {
      match = it.type == want[i] && it.size == item_size(it.type);
    } else {
      match = it.type == (extended ? kByte14 : kByte) && it.size > 0;
    }
    total += it.size;
  }
  // The sizes must add up to the record: format 1 with 32-byte records needs POINT10(20),
  // GPSTIME11(8) and BYTE(4).
  if (!match || total != record_length) {
    return laz_error(text::format(
        "laszip vlr items ({}) do not match point format {} with {}-byte records",
        describe(vlr.items), point_format, record_length));
  }
  for (const LazItem& it : vlr.items) {
    if (!version_supported(it.type, it.version)) {
      return laz_error(text::format("unsupported laz item {} version {}", item_name(it.type),
                                    it.version));
    }
  }
  // front() exists here, because a match needs at least the format's non-empty standard list.
  if (!extended) {
    // One chain version for all point-wise items (wave packets have only one).
    const std::uint16_t v = vlr.items.front().version;
    for (const LazItem& it : vlr.items) {
      if (it.type != kWavePacket13 && it.version != v) {
        return laz_error(text::format("laz items of mixed versions are not supported: {}",
                                      describe(vlr.items)));
      }
    }
  }
  return {};
}

// Relies on check_items having passed, so items is non-empty and front() gives the chain version.
// Only point-wise types set fields, so an extended list yields just that version and default
// flags.
PointwiseLayout pointwise_layout(const LaszipVlr& vlr) {
  PointwiseLayout layout;
  layout.version = vlr.items.front().version;
  for (const LazItem& it : vlr.items) {
    if (it.type == kGpsTime11) layout.gps = true;
    if (it.type == kRgb12) layout.rgb = true;
    if (it.type == kWavePacket13) layout.wave = true;
    if (it.type == kByte) layout.extra_bytes = it.size;
  }
  return layout;
}

}  // namespace cloudcull_core::laz
