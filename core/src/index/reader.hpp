// TileIndexReader: opens a GeoPackage tile index and selects the tiles whose
// footprint an extraction geometry may meet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/tile_index_error.hpp"
#include "geometry/traits.hpp"
#include "index/sqlite.hpp"
#include "index/tile.hpp"
#include "io/block_cache.hpp"
#include "io/byte_source.hpp"

namespace cloudcull_core {

class TileIndexReader {
 public:
  // Opens the database at `path` read-only (a missing file is an error); a
  // path starting with "file:" is an SQLite URI filename. A URL
  // (io::is_remote) is read in ranges through io::open_source, and the
  // relative locations of its tiles are taken from the URL's folder (see
  // read_tiles); a failure to fetch it is a GeoPackageOpen error naming the
  // URL with its secrets hidden.
  static CoreResult<TileIndexReader> open(std::string_view path);

  // Opens the database `source` holds, its pages read through a cache of
  // `limits`. With a `base_url`, the URL the source was opened by, relative
  // locations are resolved against it; without, they are as the index
  // stores them.
  static CoreResult<TileIndexReader> open(std::shared_ptr<const io::ByteSource> source, std::string base_url = {},
                                          const io::BlockCacheLimits& limits = {});

  TileIndexReader(TileIndexReader&&) noexcept = default;
  TileIndexReader& operator=(TileIndexReader&&) noexcept = default;
  TileIndexReader(const TileIndexReader&) = delete;
  TileIndexReader& operator=(const TileIndexReader&) = delete;

  // The feature tables named in gpkg_contents, in SQLite's row order.
  CoreResult<std::vector<std::string>> list_tables();

  // The geometry column registered for `table` in gpkg_geometry_columns.
  CoreResult<std::string> find_geometry_column(std::string_view table);

  // The EPSG code that the first feature table's geometry column names
  // through gpkg_spatial_ref_sys; nothing when it names none (or 0 and -1,
  // GeoPackage's undefined systems) or when the tables cannot tell. Advice
  // only: never an error.
  std::optional<std::int64_t> geometry_epsg();

  // Every tile row of `table` (default: the first feature table) whose
  // footprint `geometry` may meet, in row order. An empty selection is
  // NoTilesFound. In an index opened by its URL, a location that is not a
  // URL itself is resolved against the index's URL (io::resolve_location).
  template <ExtractGeometry G>
  CoreResult<std::vector<TileInfo>> read_tiles(std::optional<std::string_view> table, const G& geometry) {
    auto rows = read_all_tiles(table);
    if (!rows) return std::move(rows).error();
    std::vector<TileInfo>& tiles = rows.value();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      if (!geometry.intersects_rect(tiles[i].bounds)) continue;
      if (kept != i) tiles[kept] = std::move(tiles[i]);
      ++kept;
    }
    tiles.erase(tiles.begin() + static_cast<std::ptrdiff_t>(kept), tiles.end());
    if (tiles.empty()) return TileIndexError::no_tiles_found();
    return std::move(tiles);
  }

  // The footprint rectangle stored in the envelope of a GeoPackage geometry.
  static CoreResult<Rect2D> extract_bounds_from_blob(std::span<const std::uint8_t> blob) {
    return decode_envelope(blob);
  }

 private:
  TileIndexReader(sqlite::Connection db, std::string base_url) : db_(std::move(db)), base_url_(std::move(base_url)) {}

  // All tile rows of the table with their decoded footprints, unfiltered.
  CoreResult<std::vector<TileInfo>> read_all_tiles(std::optional<std::string_view> table);

  sqlite::Connection db_;
  // The URL the index was opened by; empty for a local index.
  std::string base_url_;
};

static_assert(!std::is_copy_constructible_v<TileIndexReader> && std::is_nothrow_move_constructible_v<TileIndexReader>);

// `name` as an SQL identifier: in double quotes, embedded quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace cloudcull_core
