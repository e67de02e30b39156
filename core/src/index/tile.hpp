// TileInfo, one selected tile of the index, and the GeoPackage geometry
// envelope decoder that gives a tile its footprint.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error/tile_index_error.hpp"
#include "geometry/traits.hpp"

namespace cloudcull_core {

struct TileInfo {
  // The tile file's path exactly as the index stores it; in an index read
  // from a URL, a relative one resolved against that URL.
  std::string location;
  // The tile's footprint from the envelope of its geometry.
  Rect2D bounds;
};

// Reads the footprint rectangle from the envelope in the header of a
// GeoPackage geometry value, or, when the header stores no envelope, from the
// Well-Known Binary that follows it. An empty geometry (the header's empty
// flag, or WKB without a position) gives NaN bounds: it is never selected.
// Allocates nothing on success.
CoreResult<Rect2D> decode_envelope(std::span<const std::uint8_t> blob);

}  // namespace cloudcull_core
