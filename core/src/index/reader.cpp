/*
 * Opens a GeoPackage tile index, either a local file through SQLite or a remote one through a byte
 * source, and reads its feature tables. read_all_tiles takes the named table or the first one
 * list_tables returns, looks up its geometry column with find_geometry_column, and then runs a
 * query built from both quoted names. Each row's envelope is decoded into a TileInfo, with its
 * location resolved against base_url_ when the index was opened by URL. geometry_epsg uses the
 * same first table but answers with nothing instead of an error. Query failures in the listing and
 * reading methods become tile_query errors that carry SQLite's message.
 */
#include "index/reader.hpp"

#include <cctype>

#include "io/url_text.hpp"
#include "text/text.hpp"

namespace cloudcull_core {

namespace {
// How long, in milliseconds, SQLite retries a locked database before a statement fails as busy;
// both open paths pass it.
constexpr int kBusyTimeoutMs = 5000;
}

// For example, a"b becomes "a""b", so the name stays a single identifier however many quotes it
// holds.
std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (const char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

CoreResult<TileIndexReader> TileIndexReader::open(std::string_view path) {
  // A remote index is opened as a byte source, and its path becomes the base URL for relative tile
  // locations; a local path gets an empty base URL.
  if (io::is_remote(path)) {
    auto source = io::open_source(std::string(path));
    if (!source) return TileIndexError::geopackage_open(std::move(source.error().message));
    return open(std::move(source).value(), std::string(path));
  }
  auto db = sqlite::Connection::open(path, kBusyTimeoutMs);
  if (!db) return TileIndexError::geopackage_open(std::move(db.error().message));
  return TileIndexReader(std::move(db).value(), {});
}

CoreResult<TileIndexReader> TileIndexReader::open(std::shared_ptr<const io::ByteSource> source, std::string base_url,
                                                  const io::BlockCacheLimits& limits) {
  auto db = sqlite::Connection::open(std::move(source), kBusyTimeoutMs, limits);
  if (!db) return TileIndexError::geopackage_open(std::move(db.error().message));
  return TileIndexReader(std::move(db).value(), std::move(base_url));
}

CoreResult<std::vector<std::string>> TileIndexReader::list_tables() {
  auto stmt = db_.prepare("SELECT table_name FROM gpkg_contents WHERE data_type = 'features'");
  if (!stmt) return TileIndexError::tile_query(std::move(stmt.error().message));
  std::vector<std::string> names;
  // Steps until SQLite reports done; a failed step or unreadable column aborts the whole list
  // instead of skipping that row.
  for (;;) {
    auto row = stmt->step();
    if (!row) return TileIndexError::tile_query(std::move(row.error().message));
    if (!row.value()) break;
    auto name = stmt->column_text(0);
    if (!name) return TileIndexError::tile_query(std::move(name.error().message));
    names.push_back(std::move(name).value());
  }
  return names;
}

CoreResult<std::string> TileIndexReader::find_geometry_column(std::string_view table) {
  auto stmt = db_.prepare("SELECT column_name FROM gpkg_geometry_columns WHERE table_name = ?1");
  if (!stmt) return TileIndexError::tile_query(std::move(stmt.error().message));
  auto fail = [&](const std::string& why) {
    return TileIndexError::tile_query(text::format("No geometry column found for table '{}': {}", table, why));
  };
  if (auto bound = stmt->bind_text(1, table); !bound) return fail(bound.error().message);
  auto row = stmt->step();
  if (!row) return fail(row.error().message);
  // Only the first matching row is read, so a table registered more than once yields whichever row
  // SQLite returns first.
  if (!row.value()) return fail("Query returned no rows");
  auto column = stmt->column_text(0);
  if (!column) return fail(column.error().message);
  return std::move(column).value();
}

std::optional<std::int64_t> TileIndexReader::geometry_epsg() {
  auto tables = list_tables();
  // Every failure here, including an empty table list or a failed bind, gives nothing rather than
  // an error.
  if (!tables || tables->empty()) return std::nullopt;
  auto stmt = db_.prepare(
      "SELECT s.organization, s.organization_coordsys_id FROM gpkg_geometry_columns g "
      "JOIN gpkg_spatial_ref_sys s ON s.srs_id = g.srs_id WHERE g.table_name = ?1");
  if (!stmt || !stmt->bind_text(1, tables->front())) return std::nullopt;
  auto row = stmt->step();
  if (!row || !row.value()) return std::nullopt;
  auto organization = stmt->column_text(0);
  auto code = stmt->column_integer(1);
  if (!organization || !code || code.value() <= 0) return std::nullopt;
  std::string org = organization.value();
  // Upper-casing the ASCII letters makes the comparison case-insensitive, so an organization of
  // "epsg" still counts; codes of zero or below were refused just above.
  for (char& c : org) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (org != "EPSG") return std::nullopt;
  return code.value();
}

CoreResult<std::vector<TileInfo>> TileIndexReader::read_all_tiles(std::optional<std::string_view> table) {
  std::string table_name;
  if (table) {
    table_name = *table;
  } else {
    auto tables = list_tables();
    if (!tables) return std::move(tables).error();
    if (tables->empty()) return TileIndexError::tile_query("No feature tables found");
    table_name = std::move(tables->front());
  }
  auto column = find_geometry_column(table_name);
  if (!column) return std::move(column).error();

  // Names come from the index itself: quoting them as identifiers keeps a
  // hostile name from changing what the statement does.
  const std::string sql =
      "SELECT location, " + quote_identifier(column.value()) + " FROM " + quote_identifier(table_name);
  auto stmt = db_.prepare(sql);
  if (!stmt) return TileIndexError::tile_query(text::format("Failed to prepare query: {}", stmt.error().message));
  // The built text binds no values, so any parameter would run as NULL; such a statement is
  // refused, and the message reports zero values supplied.
  if (const int params = stmt->parameter_count(); params != 0) {
    return TileIndexError::tile_query(
        text::format("Wrong number of parameters passed to query. Got {}, needed {}", 0, params));
  }

  std::vector<TileInfo> tiles;
  for (;;) {
    auto row = stmt->step();
    if (!row) return TileIndexError::tile_query(std::move(row.error().message));
    if (!row.value()) break;
    auto location = stmt->column_text(0);
    if (!location) return TileIndexError::tile_query(std::move(location.error().message));
    auto blob = stmt->column_blob(1);
    if (!blob) return TileIndexError::tile_query(std::move(blob.error().message));
    // A row whose envelope cannot be decoded fails the entire read with the decode error's text,
    // rather than being dropped.
    auto bounds = decode_envelope(blob.value());
    if (!bounds) return TileIndexError::tile_query(bounds.error().display());
    std::string where = std::move(location).value();
    // For a local index base_url_ is empty, so each location is kept exactly as the index stores
    // it.
    if (!base_url_.empty()) where = io::resolve_location(base_url_, where);
    tiles.push_back(TileInfo{std::move(where), bounds.value()});
  }
  return tiles;
}

}  // namespace cloudcull_core
