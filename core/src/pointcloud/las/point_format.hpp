// The point data record formats 0 to 10: their sizes and where their optional
// fields sit inside a record.
#pragma once

#include <cstdint>
#include <string>

namespace cloudcull_core::las {

inline constexpr std::uint8_t kMaxPointFormat = 10;

struct PointFormat {
  std::uint8_t id;
  std::uint16_t size;  // bytes of the standard fields
  bool extended;       // formats 6-10: 30-byte core, 4-bit returns, overlap bit
  bool gps_time;
  bool color;
  bool nir;
  bool wave_packet;
  std::uint8_t gps_at, color_at, nir_at, wave_at;  // offsets within the record
  std::uint8_t min_minor;                           // lowest LAS 1.x that has it
};

inline constexpr PointFormat kPointFormats[kMaxPointFormat + 1] = {
    {0, 20, false, false, false, false, false, 0, 0, 0, 0, 0},
    {1, 28, false, true, false, false, false, 20, 0, 0, 0, 0},
    {2, 26, false, false, true, false, false, 0, 20, 0, 0, 2},
    {3, 34, false, true, true, false, false, 20, 28, 0, 0, 2},
    {4, 57, false, true, false, false, true, 20, 0, 0, 28, 3},
    {5, 63, false, true, true, false, true, 20, 28, 0, 34, 3},
    {6, 30, true, true, false, false, false, 22, 0, 0, 0, 4},
    {7, 36, true, true, true, false, false, 22, 30, 0, 0, 4},
    {8, 38, true, true, true, true, false, 22, 30, 36, 0, 4},
    {9, 59, true, true, false, false, true, 22, 0, 0, 30, 4},
    {10, 67, true, true, true, true, true, 22, 30, 36, 38, 4},
};

// Readable list of the optional attributes, e.g. "gps time, color, no nir,
// no waveform, 3 extra bytes".
std::string describe_attributes(bool gps_time, bool color, bool nir, bool wave_packet, std::size_t extra_bytes);

}  // namespace cloudcull_core::las
