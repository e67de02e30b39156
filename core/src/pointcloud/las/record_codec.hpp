// Decoding of raw point records into PointRecord values and encoding back,
// for one header's point format, record length, scale and offset.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "pointcloud/las/header.hpp"
#include "pointcloud/las/las_error.hpp"
#include "pointcloud/las/point_format.hpp"
#include "pointcloud/point_record.hpp"

namespace cloudcull_core::las {

// Stored integer for a real-world value: (value - offset) / scale to the
// nearest integer, halves away from zero, within the i32 range.
Result<std::int32_t, LasError> quantise(double value, double scale, double offset, char axis);

// The same without the error value: false when the result leaves the i32
// range (or is NaN).
inline bool quantise_to(double value, double scale, double offset, std::int32_t& out) noexcept {
  const double q = (value - offset) / scale;
  if (!(q > -2147483649.0 && q < 2147483648.0)) return false;
  auto i = static_cast<std::int64_t>(q);  // toward zero; q - i is exact at this magnitude
  const double fraction = q - static_cast<double>(i);
  if (fraction >= 0.5) {
    ++i;
  } else if (fraction <= -0.5) {
    --i;
  }
  if (i < -2147483648LL || i > 2147483647LL) return false;
  out = static_cast<std::int32_t>(i);
  return true;
}

class RecordCodec {
 public:
  // The header must have passed validate() or check_version().
  explicit RecordCodec(const Header& header);

  std::uint16_t record_length() const noexcept { return record_length_; }

  // Decodes the record at `record` (record_length() bytes).
  void decode(const std::uint8_t* record, PointRecord& out) const;
  // The real-world coordinates alone, computed exactly as decode() does.
  void decode_xyz(const std::uint8_t* r, double& x, double& y, double& z) const noexcept {
    std::int32_t v[3];
    std::memcpy(v, r, sizeof v);
    x = v[0] * scale_[0] + offset_[0];
    y = v[1] * scale_[1] + offset_[1];
    z = v[2] * scale_[2] + offset_[2];
  }
  // Decodes `count` consecutive records into `out` (appended).
  void decode_all(const std::uint8_t* records, std::size_t count, std::vector<PointRecord>& out) const;

  // Encodes `point` into `record` (record_length() bytes) after checking that
  // it fits the format; on failure nothing meaningful is written.
  Result<void, LasError> encode(const PointRecord& point, std::uint8_t* record) const;

  // "3: gps time, color, no nir, no waveform, 0 extra bytes"
  std::string describe_format() const;

 private:
  PointFormat format_;
  std::uint16_t record_length_;
  std::uint16_t extra_bytes_;
  std::array<double, 3> scale_;
  std::array<double, 3> offset_;
};

// "no gps time, color, no nir, no waveform, 2 extra bytes"
std::string describe_point(const PointRecord& point);

}  // namespace cloudcull_core::las
