// The items of each point format and the check of a LASzip item list against
// the point format and record length it is used with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "pointcloud/laz/laz.hpp"

namespace cloudcull_core::laz {

inline constexpr std::uint32_t kOutputChunkSize = 50000;
inline constexpr std::uint32_t kVariableChunkSize = 0xFFFFFFFFu;

enum ItemType : std::uint16_t {
  kByte = 0,
  kPoint10 = 6,
  kGpsTime11 = 7,
  kRgb12 = 8,
  kWavePacket13 = 9,
  kPoint14 = 10,
  kRgb14 = 11,
  kRgbNir14 = 12,
  kWavePacket14 = 13,
  kByte14 = 14,
};

// Size of the standard fields of point formats 0-10.
std::uint16_t format_size(std::uint8_t point_format);

// The items our writer uses: version 2 for formats 0-5, version 3 for 6-10.
Result<std::vector<LazItem>, LasError> output_items(std::uint8_t point_format,
                                                   std::uint16_t record_length);

// What the point-wise (compressor 1 and 2) chain of a checked item list holds.
struct PointwiseLayout {
  std::uint16_t version = 2;  // of POINT10, GPSTIME11, RGB12 and BYTE alike
  bool gps = false;
  bool rgb = false;
  bool wave = false;
  std::uint16_t extra_bytes = 0;
};

// Checks the compressor, coder, and that the items are exactly those of the
// point format, sized to add up to the record length, in supported versions.
Result<void, LasError> check_items(const LaszipVlr& vlr, std::uint8_t point_format,
                                   std::uint16_t record_length);

// The layout of a point-wise item list that passed check_items.
PointwiseLayout pointwise_layout(const LaszipVlr& vlr);

std::string item_name(std::uint16_t type);

}  // namespace cloudcull_core::laz
