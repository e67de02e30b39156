// Test fixtures for the tile index: GeoPackage geometry values and small
// GeoPackage files written with SQLite in a temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace support {

using Bytes = std::vector<std::uint8_t>;

// A GeoPackage geometry value: magic, version, flags, srs id 4326, the four
// x/y envelope doubles in the byte order flags bit 0 names, then `tail`.
Bytes gpkg_geometry(double min_x, double max_x, double min_y, double max_y, std::uint8_t flags = 0x03,
                    std::uint8_t version = 0, const Bytes& tail = {});

// A fresh folder under the system's temporary directory, removed on exit.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A cell value of a row inserted by GpkgBuilder.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

// Writes a GeoPackage tile index; every failure throws (a broken fixture).
class GpkgBuilder {
 public:
  // Creates the file with empty gpkg_contents and gpkg_geometry_columns.
  explicit GpkgBuilder(const std::string& file);
  ~GpkgBuilder();
  GpkgBuilder(const GpkgBuilder&) = delete;
  GpkgBuilder& operator=(const GpkgBuilder&) = delete;

  GpkgBuilder& exec(const std::string& sql);
  // Creates the table (fid, location, geometry BLOB) and registers it as a
  // feature table with that geometry column. `location` has no declared type,
  // so a value of any storage class is kept as given.
  GpkgBuilder& feature_table(const std::string& table, const std::string& geometry_column = "geom");
  // Inserts one row into a table made by feature_table.
  GpkgBuilder& row(const std::string& table, const Value& location, const Value& geometry);
  GpkgBuilder& tile(const std::string& table, const std::string& location, double min_x, double max_x,
                    double min_y, double max_y) {
    return row(table, location, gpkg_geometry(min_x, max_x, min_y, max_y));
  }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, std::string> geometry_columns_;
};

std::string quote_name(const std::string& name);

}  // namespace support
