// PointRecord: one LAS point record in real-world coordinates with all of its
// attributes, as read from a tile and as taken by the writer.
#pragma once

#include <cstdint>
#include <optional>

#include "pointcloud/extra_bytes.hpp"

namespace cloudcull_core {

// The 16-bit channel values as stored in the record.
struct Color {
  std::uint16_t red = 0;
  std::uint16_t green = 0;
  std::uint16_t blue = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

// Defaulted equality compares every member, so a NaN float field makes two packets unequal.
struct WavePacket {
  std::uint64_t byte_offset = 0;  // to the waveform data
  std::uint32_t packet_size = 0;  // bytes
  float return_point_location = 0;
  float x_t = 0;
  float y_t = 0;
  float z_t = 0;
  std::uint8_t descriptor_index = 0;
  friend bool operator==(const WavePacket&, const WavePacket&) = default;
};

// An unset optional means the point's format lacks that attribute, and equality tells that apart
// from a zero value.
struct PointRecord {
  double x = 0;
  double y = 0;
  double z = 0;
  std::optional<double> gps_time;
  std::optional<WavePacket> wave_packet;
  float scan_angle = 0;  // degrees
  std::uint16_t intensity = 0;
  std::uint16_t point_source_id = 0;
  std::optional<Color> color;
  std::optional<std::uint16_t> nir;
  std::uint8_t return_number = 0;
  std::uint8_t number_of_returns = 0;
  std::uint8_t classification = 0;
  std::uint8_t scanner_channel = 0;
  std::uint8_t user_data = 0;
  // One-bit fields with default member initializers, which needs C++20.
  bool scan_direction_flag : 1 = false;  // the two values of the LAS flag
  bool edge_of_flight_line : 1 = false;
  bool synthetic : 1 = false;
  bool key_point : 1 = false;
  bool withheld : 1 = false;
  bool overlap : 1 = false;
  ExtraBytes extra_bytes;

  // Compares every member, extra_bytes included. Doubles compare exactly, so coordinates that
  // differ only in the last bit are unequal.
  friend bool operator==(const PointRecord& a, const PointRecord& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.gps_time == b.gps_time && a.wave_packet == b.wave_packet &&
           a.scan_angle == b.scan_angle && a.intensity == b.intensity && a.point_source_id == b.point_source_id &&
           a.color == b.color && a.nir == b.nir && a.return_number == b.return_number &&
           a.number_of_returns == b.number_of_returns && a.classification == b.classification &&
           a.scanner_channel == b.scanner_channel && a.user_data == b.user_data &&
           a.scan_direction_flag == b.scan_direction_flag && a.edge_of_flight_line == b.edge_of_flight_line &&
           a.synthetic == b.synthetic && a.key_point == b.key_point && a.withheld == b.withheld &&
           a.overlap == b.overlap && a.extra_bytes == b.extra_bytes;
  }
};

}  // namespace cloudcull_core
