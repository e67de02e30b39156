/*
 * Converts between raw point records and PointRecord values for one header's format, record
 * length, scale and offset. decode reads the 20-byte legacy or 30-byte extended core at fixed
 * offsets, then the optional fields at the offsets given by the PointFormat table, then the
 * trailing extra bytes. encode first checks that the point's optional attributes match the format,
 * then checks each field against its bit width while storing, so a rejected point can leave some
 * bytes already written. describe_format and describe_point share one wording, so the two sides of
 * a mismatch error can be compared attribute by attribute.
 */
#include "pointcloud/las/record_codec.hpp"

#include <cmath>
#include <cstring>

#include "pointcloud/las/bytes.hpp"
#include "text/text.hpp"

namespace cloudcull_core::las {
namespace {

constexpr double kScanAngleUnit = 0.006;  // degrees per step of the extended formats
// In the legacy formats there is no overlap bit, so this class code stands for it.
constexpr std::uint8_t kOverlapClass = 12;

LasError point_error(std::string message) { return LasError(LasError::Kind::Point, std::move(message)); }

// The value is taken as a double so that integer fields and the float scan angle share one message
// form.
LasError cannot_hold(std::uint8_t format, const char* what, double value) {
  return point_error(text::format("point format {} cannot hold {} {}", format, what, value));
}

}  // namespace

// Builds the Transform error only after quantise_to has failed; encode uses quantise_to directly
// and calls this just to get the message.
Result<std::int32_t, LasError> quantise(double value, double scale, double offset, char axis) {
  std::int32_t stored = 0;
  if (quantise_to(value, scale, offset, stored)) return stored;
  return LasError(LasError::Kind::Transform,
                  text::format("the transform {} cannot be inversely applied to {}",
                               text::format("(scale {}, offset {})", scale, offset), text::format("{} = {}", axis, value)));
}

// Copies the format entry, scale and offset by value, so the codec keeps no reference to the
// header after construction.
RecordCodec::RecordCodec(const Header& header)
    : format_(header.format()),
      record_length_(header.point_record_length),
      extra_bytes_(header.extra_bytes_per_point()),
      scale_(header.scale),
      offset_(header.offset) {}

// r must hold record_length_ bytes, and no offset is checked. For example, a stored X of 1234 with
// scale 0.01 and offset 100 gives 112.34.
void RecordCodec::decode(const std::uint8_t* r, PointRecord& o) const {
  o.x = load<std::int32_t>(r) * scale_[0] + offset_[0];
  o.y = load<std::int32_t>(r + 4) * scale_[1] + offset_[1];
  o.z = load<std::int32_t>(r + 8) * scale_[2] + offset_[2];
  o.intensity = load<std::uint16_t>(r + 12);
  // Bytes 14 and 15 pack different flags in the legacy and extended layouts, so they are read once
  // and split per branch.
  const std::uint8_t b14 = r[14];
  const std::uint8_t b15 = r[15];
  if (!format_.extended) {
    o.return_number = b14 & 0x07;
    o.number_of_returns = (b14 >> 3) & 0x07;
    o.scan_direction_flag = (b14 >> 6) & 1;
    o.edge_of_flight_line = (b14 >> 7) & 1;
    const std::uint8_t cls = b15 & 0x1F;
    // The legacy formats mark overlap points with class 12.
    o.overlap = cls == kOverlapClass;
    // An overlap point is reported as class 1 and flagged; encode writes 12 back whenever overlap
    // is set, which reproduces the stored byte.
    o.classification = cls == kOverlapClass ? 1 : cls;
    o.synthetic = (b15 >> 5) & 1;
    o.key_point = (b15 >> 6) & 1;
    o.withheld = (b15 >> 7) & 1;
    o.scanner_channel = 0;
    // The legacy scan angle is a signed byte of whole degrees, so 0xF6 gives -10.
    o.scan_angle = static_cast<float>(static_cast<std::int8_t>(r[16]));
    o.user_data = r[17];
    o.point_source_id = load<std::uint16_t>(r + 18);
  } else {
    o.return_number = b14 & 0x0F;
    o.number_of_returns = b14 >> 4;
    o.synthetic = b15 & 1;
    o.key_point = (b15 >> 1) & 1;
    o.withheld = (b15 >> 2) & 1;
    o.overlap = (b15 >> 3) & 1;
    o.scanner_channel = (b15 >> 4) & 0x03;
    o.scan_direction_flag = (b15 >> 6) & 1;
    o.edge_of_flight_line = (b15 >> 7) & 1;
    // Class 12 is an ordinary class code here and stays as stored: the
    // overlap flag has its own bit, and an extraction must write back the
    // points it keeps unchanged.
    o.classification = r[16];
    o.user_data = r[17];
    // For example, a stored -500 gives -500 * 0.006 = -3 degrees.
    o.scan_angle = static_cast<float>(load<std::int16_t>(r + 18) * kScanAngleUnit);
    o.point_source_id = load<std::uint16_t>(r + 20);
  }
  if (format_.gps_time) o.gps_time = load<double>(r + format_.gps_at);
  if (format_.color) {
    const std::uint8_t* c = r + format_.color_at;
    o.color = Color{load<std::uint16_t>(c), load<std::uint16_t>(c + 2), load<std::uint16_t>(c + 4)};
  }
  if (format_.nir) o.nir = load<std::uint16_t>(r + format_.nir_at);
  if (format_.wave_packet) {
    const std::uint8_t* w = r + format_.wave_at;
    WavePacket wp;
    wp.descriptor_index = w[0];
    wp.byte_offset = load<std::uint64_t>(w + 1);
    wp.packet_size = load<std::uint32_t>(w + 9);
    wp.return_point_location = load<float>(w + 13);
    wp.x_t = load<float>(w + 17);
    wp.y_t = load<float>(w + 21);
    wp.z_t = load<float>(w + 25);
    o.wave_packet = wp;
  }
  // Extra bytes start right after the standard fields; format 3 with a record length of 37 has 3
  // of them, at offset 34.
  if (extra_bytes_ != 0) o.extra_bytes.assign(r + format_.size, extra_bytes_);
}

void RecordCodec::decode_all(const std::uint8_t* records, std::size_t count, std::vector<PointRecord>& out) const {
  // One pass over the new records: each is built and filled while its
  // cache lines are at hand.
  out.reserve(out.size() + count);
  // The record at index i starts at i * record_length_, so the extra bytes are skipped along with
  // each record.
  for (std::size_t i = 0; i < count; ++i) decode(records + i * record_length_, out.emplace_back());
}

Result<void, LasError> RecordCodec::encode(const PointRecord& p, std::uint8_t* r) const {
  // Each optional attribute must be present exactly when the format has it. The stores further
  // down dereference the optionals on the strength of this check.
  if (p.gps_time.has_value() != format_.gps_time || p.color.has_value() != format_.color ||
      p.nir.has_value() != format_.nir || p.wave_packet.has_value() != format_.wave_packet ||
      p.extra_bytes.size() != extra_bytes_) {
    return point_error(text::format("the attributes of the point format ({}) do not match the point: {}",
                                    describe_format(), describe_point(p)));
  }
  const double xyz[3] = {p.x, p.y, p.z};
  for (int axis = 0; axis < 3; ++axis) {
    std::int32_t stored;
    if (!quantise_to(xyz[axis], scale_[axis], offset_[axis], stored)) {
      // "xyz"[axis] gives the axis letter used in the error text.
      return quantise(xyz[axis], scale_[axis], offset_[axis], "xyz"[axis]).error();
    }
    store<std::int32_t>(r + 4 * axis, stored);
  }
  store<std::uint16_t>(r + 12, p.intensity);
  if (!format_.extended) {
    if (p.return_number > 7) return cannot_hold(format_.id, "return number", p.return_number);
    if (p.number_of_returns > 7) return cannot_hold(format_.id, "number of returns", p.number_of_returns);
    // Five bits hold the legacy class. An overlap point is written as class 12 whatever its class
    // is, so its class is not checked.
    if (!p.overlap && p.classification > 31) return cannot_hold(format_.id, "classification", p.classification);
    if (p.scanner_channel != 0) return cannot_hold(format_.id, "scanner channel", p.scanner_channel);
    const double rank = std::round(static_cast<double>(p.scan_angle));
    // A NaN angle fails this negated comparison. 127.4 rounds to 127 and is accepted, while 127.6
    // rounds to 128 and is refused.
    if (!(rank >= -128 && rank <= 127)) return cannot_hold(format_.id, "scan angle", p.scan_angle);
    // The checks above keep each field inside its bits: 3 for the return number, 3 for the number
    // of returns, then one bit each for the two flags.
    r[14] = static_cast<std::uint8_t>(p.return_number | (p.number_of_returns << 3) | (p.scan_direction_flag << 6) |
                                      (p.edge_of_flight_line << 7));
    const std::uint8_t cls = p.overlap ? kOverlapClass : p.classification;
    r[15] = static_cast<std::uint8_t>(cls | (p.synthetic << 5) | (p.key_point << 6) | (p.withheld << 7));
    r[16] = static_cast<std::uint8_t>(static_cast<std::int8_t>(rank));
    r[17] = p.user_data;
    store<std::uint16_t>(r + 18, p.point_source_id);
  } else {
    if (p.return_number > 15) return cannot_hold(format_.id, "return number", p.return_number);
    if (p.number_of_returns > 15) return cannot_hold(format_.id, "number of returns", p.number_of_returns);
    if (p.scanner_channel > 3) return cannot_hold(format_.id, "scanner channel", p.scanner_channel);
    const double steps = std::round(static_cast<double>(p.scan_angle) / kScanAngleUnit);
    // The int16 range allows about ±196.6 degrees (32767 * 0.006); 30 degrees is stored as 5000.
    if (!(steps >= -32768 && steps <= 32767)) return cannot_hold(format_.id, "scan angle", p.scan_angle);
    // Return number and number of returns each take a 4-bit nibble; the limit of 15 keeps them
    // from overlapping.
    r[14] = static_cast<std::uint8_t>(p.return_number | (p.number_of_returns << 4));
    r[15] = static_cast<std::uint8_t>(p.synthetic | (p.key_point << 1) | (p.withheld << 2) | (p.overlap << 3) |
                                      (p.scanner_channel << 4) | (p.scan_direction_flag << 6) |
                                      (p.edge_of_flight_line << 7));
    // The full byte is written and class 12 stays as given, because overlap has its own bit here.
    r[16] = p.classification;
    r[17] = p.user_data;
    store<std::int16_t>(r + 18, static_cast<std::int16_t>(steps));
    store<std::uint16_t>(r + 20, p.point_source_id);
  }
  if (format_.gps_time) store<double>(r + format_.gps_at, *p.gps_time);
  if (format_.color) {
    std::uint8_t* c = r + format_.color_at;
    store<std::uint16_t>(c, p.color->red);
    store<std::uint16_t>(c + 2, p.color->green);
    store<std::uint16_t>(c + 4, p.color->blue);
  }
  if (format_.nir) store<std::uint16_t>(r + format_.nir_at, *p.nir);
  if (format_.wave_packet) {
    std::uint8_t* w = r + format_.wave_at;
    const WavePacket& wp = *p.wave_packet;
    w[0] = wp.descriptor_index;
    store<std::uint64_t>(w + 1, wp.byte_offset);
    store<std::uint32_t>(w + 9, wp.packet_size);
    store<float>(w + 13, wp.return_point_location);
    store<float>(w + 17, wp.x_t);
    store<float>(w + 21, wp.y_t);
    store<float>(w + 25, wp.z_t);
  }
  // The count matches extra_bytes_ because of the first check, so this copy stays inside the
  // point's vector.
  if (extra_bytes_ != 0) std::memcpy(r + format_.size, p.extra_bytes.data(), extra_bytes_);
  return {};
}

std::string RecordCodec::describe_format() const {
  // Prefixes the format number, e.g. "3: gps time, color, no nir, no waveform, 0 extra bytes".
  return text::format("{}: {}", format_.id,
                      describe_attributes(format_.gps_time, format_.color, format_.nir, format_.wave_packet,
                                          extra_bytes_));
}

std::string describe_attributes(bool gps_time, bool color, bool nir, bool wave_packet, std::size_t extra_bytes) {
  return text::format("{}gps time, {}color, {}nir, {}waveform, {} extra bytes", gps_time ? "" : "no ",
                      color ? "" : "no ", nir ? "" : "no ", wave_packet ? "" : "no ", extra_bytes);
}

std::string describe_point(const PointRecord& p) {
  // Describes which attributes the point carries, in the same form as describe_format, for the
  // mismatch message.
  return describe_attributes(p.gps_time.has_value(), p.color.has_value(), p.nir.has_value(),
                             p.wave_packet.has_value(), p.extra_bytes.size());
}

}  // namespace cloudcull_core::las
