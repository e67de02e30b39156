/*
 * Builds GeoPackage-style geometry blobs and small SQLite files for tests. gpkg_geometry lays out
 * a header, envelope and caller-supplied tail in one byte order. GpkgBuilder must be given
 * feature_table for a table before row or tile can insert into it, because row looks the geometry
 * column up in geometry_columns_. Every SQLite failure becomes a runtime_error naming the message.
 * TempDir gives each instance its own folder under the process temp root.
 */
#include "support/gpkg_builder.hpp"

#include <sqlite3.h>

#include <atomic>
#include <bit>
#include <stdexcept>
#include <unistd.h>

#include "support/temp_root.hpp"

namespace support {

namespace {

// Appends the 8 bytes of the double's bit pattern; for the low byte (i = 0) the shift is 0 when
// little-endian and 56 when big-endian.
void put_double(Bytes& out, double v, bool little_endian) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) {
    const int shift = little_endian ? 8 * i : 8 * (7 - i);
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
}

}  // namespace

Bytes gpkg_geometry(double min_x, double max_x, double min_y, double max_y, std::uint8_t flags,
                    std::uint8_t version, const Bytes& tail) {
  // Flag bit 0 picks the byte order of the srs id and the envelope, so the default flags 0x03 give
  // little-endian and 0x02 gives big-endian; 8 header bytes plus 32 envelope bytes come before
  // `tail`.
  const bool little_endian = (flags & 1) != 0;
  Bytes out = {0x47, 0x50, version, flags};
  const std::uint32_t srs = 4326;
  for (int i = 0; i < 4; ++i) {
    const int shift = little_endian ? 8 * i : 8 * (3 - i);
    out.push_back(static_cast<std::uint8_t>(srs >> shift));
  }
  // Envelope order is min_x, max_x, min_y, max_y, not a min point followed by a max point.
  for (const double v : {min_x, max_x, min_y, max_y}) put_double(out, v, little_endian);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TempDir::TempDir() {
  // The atomic counter gives every TempDir in the process a distinct name (dir-0, dir-1, ...) even
  // when they are built on several threads.
  static std::atomic<int> counter{0};
  path_ = cloudcull_test::process_temp_root() / ("dir-" + std::to_string(counter++));
  // Clears anything left at this path before creating it, so the folder always starts empty.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps remove_all from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Identifier quoting: each embedded double quote is doubled, so a"b becomes "a""b".
std::string quote_name(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

GpkgBuilder::GpkgBuilder(const std::string& file) {
  if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot create " + file);
  // sqlite3_open creates the file; both metadata tables start empty and are filled by
  // feature_table.
  exec(
      "CREATE TABLE gpkg_contents (table_name TEXT, data_type TEXT, identifier TEXT);"
      "CREATE TABLE gpkg_geometry_columns (table_name TEXT, column_name TEXT, geometry_type_name TEXT);");
}

GpkgBuilder::~GpkgBuilder() { sqlite3_close(db_); }

GpkgBuilder& GpkgBuilder::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // err is allocated by SQLite and is copied before sqlite3_free; "?" stands in when no message
    // came back.
    const std::string message = err != nullptr ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(message + " in: " + sql);
  }
  return *this;
}

GpkgBuilder& GpkgBuilder::feature_table(const std::string& table, const std::string& geometry_column) {
  // Recorded before the SQL runs, so row() can find the column name; a second call with the same
  // table overwrites the entry, and the CREATE TABLE then fails and throws.
  geometry_columns_[table] = geometry_column;
  // String literals double single quotes, in contrast to quote_name, which doubles double quotes
  // for identifiers.
  auto literal = [](const std::string& s) {
    std::string out = "'";
    for (const char c : s) {
      if (c == '\'') out.push_back('\'');
      out.push_back(c);
    }
    return out + "'";
  };
  return exec("CREATE TABLE " + quote_name(table) + " (fid INTEGER PRIMARY KEY, location, " +
              quote_name(geometry_column) + " BLOB);" +
              "INSERT INTO gpkg_contents VALUES (" + literal(table) + ", 'features', " + literal(table) + ");" +
              "INSERT INTO gpkg_geometry_columns VALUES (" + literal(table) + ", " + literal(geometry_column) +
              ", 'POLYGON');");
}

GpkgBuilder& GpkgBuilder::row(const std::string& table, const Value& location, const Value& geometry) {
  // at() throws std::out_of_range for a table that feature_table never registered.
  const std::string sql = "INSERT INTO " + quote_name(table) + " (location, " +
                          quote_name(geometry_columns_.at(table)) + ") VALUES (?1, ?2)";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db_));
  }
  const Value* values[] = {&location, &geometry};
  for (int i = 0; i < 2; ++i) {
    const Value& v = *values[i];
    // A std::monostate matches no branch, so its parameter stays unbound and SQLite stores NULL.
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      sqlite3_bind_int64(stmt, i + 1, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      sqlite3_bind_double(stmt, i + 1, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      sqlite3_bind_text(stmt, i + 1, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else if (const auto* b = std::get_if<Bytes>(&v)) {
      if (b->empty()) {
        // An empty Bytes still stores an empty BLOB, which tests can tell apart from NULL.
        sqlite3_bind_zeroblob(stmt, i + 1, 0);  // a null pointer would bind NULL
      } else {
        sqlite3_bind_blob(stmt, i + 1, b->data(), static_cast<int>(b->size()), SQLITE_TRANSIENT);
      }
    }
  }
  // The result is kept before finalize, so the statement is released before any throw.
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  return *this;
}

}  // namespace support
