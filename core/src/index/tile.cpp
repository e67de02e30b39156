#include "index/tile.hpp"

#include <bit>

#include "index/wkb.hpp"
#include "text/text.hpp"

namespace cloudcull_core {
namespace {

// GeoPackage geometry header, as far as it is read here:
//   0  2  magic "GP"
//   2  1  version            (ignored)
//   3  1  flags: bit 0 byte order (1 little-endian, 0 big-endian),
//                bits 1-3 envelope contents indicator (0 none, 1 xy, 2 xyz,
//                3 xym, 4 xyzm), bit 4 empty geometry; the rest ignored
//   4  4  srs id             (ignored)
//   8  .. envelope: min x, max x, min y, max y, then z/m ranges (ignored)
//   .. ..  the geometry in WKB (read only when there is no envelope)
constexpr std::size_t kMinHeader = 8;
constexpr std::size_t kXyEnvelopeEnd = 40;
constexpr std::uint8_t kEmptyFlag = 0x10;

double read_double(const std::uint8_t* p, bool little_endian) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    const int shift = little_endian ? 8 * i : 8 * (7 - i);
    bits |= std::uint64_t{p[i]} << shift;
  }
  return std::bit_cast<double>(bits);
}

}  // namespace

CoreResult<Rect2D> decode_envelope(std::span<const std::uint8_t> blob) {
  if (blob.size() < kMinHeader) return TileIndexError::invalid_geometry("Geometry blob too short");
  if (blob[0] != 0x47 || blob[1] != 0x50) {
    return TileIndexError::invalid_geometry("Invalid GeoPackage geometry magic bytes");
  }
  const std::uint8_t flags = blob[3];
  const int indicator = (flags >> 1) & 7;
  if (indicator > 4) {
    return TileIndexError::invalid_geometry(text::format("Unknown envelope type: {}", indicator));
  }
  if ((flags & kEmptyFlag) != 0) return kNoFootprint;
  if (indicator != 0) {
    if (blob.size() < kXyEnvelopeEnd) {
      return TileIndexError::invalid_geometry("Geometry blob too short for envelope");
    }
    const bool little_endian = (flags & 1) != 0;
    const std::uint8_t* env = blob.data() + kMinHeader;
    const double e0 = read_double(env, little_endian);
    const double e1 = read_double(env + 8, little_endian);
    const double e2 = read_double(env + 16, little_endian);
    const double e3 = read_double(env + 24, little_endian);
    // Written so that a NaN on one side of a pair yields the other value for
    // one bound and NaN for the other, and either pair order gives one answer.
    Rect2D r;
    r.min_x = e0 < e1 ? e0 : e1;
    r.max_x = e1 > e0 ? e1 : e0;
    r.min_y = e2 < e3 ? e2 : e3;
    r.max_y = e3 > e2 ? e3 : e2;
    return r;
  }
  // No envelope stored (GDAL writes points this way): the extent of the
  // WKB that follows the header.
  return wkb_bounds(blob.subspan(kMinHeader), kMinHeader);
}

}  // namespace cloudcull_core
