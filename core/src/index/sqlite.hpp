// A small access layer over SQLite's C interface: owned connection and
// statement handles, stepping, and typed column access whose failure texts
// are the ones the tile index reports to its callers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "io/block_cache.hpp"
#include "io/byte_source.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace cloudcull_core::sqlite {

// A failure of the access layer: its display text, composed in full.
struct SqlError {
  std::string message;
};

template <class T>
using SqlResult = Result<T, SqlError>;

struct ConnectionCloser {
  void operator()(sqlite3* db) const noexcept;
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept;
};

class Statement;

class Connection {
 public:
  // Opens with READWRITE | CREATE | URI | NOMUTEX, then turns on extended
  // result codes, turns off double-quoted string literals in statements (a
  // quoted identifier always names a column or table) and sets the busy
  // timeout.
  static SqlResult<Connection> open(std::string_view path, int busy_timeout_ms);

  // Opens the database that `source` holds, read-only, through the byte
  // source VFS (io/sqlite_vfs.hpp), its pages read through a cache of
  // `limits`; set up as above. Failure texts name the file by the source's
  // name. A read of the source that fails shows in the message of the
  // statement that needed it: "disk I/O error: " and the source's message.
  static SqlResult<Connection> open(std::shared_ptr<const io::ByteSource> source, int busy_timeout_ms,
                                    const io::BlockCacheLimits& limits = {});

  // Compiles the first statement of `sql`; the failure text is SQLite's
  // message for the connection.
  SqlResult<Statement> prepare(std::string_view sql);

  // SQLite's message for the most recent failure on this connection.
  std::string last_message() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  // What every opening does once the database is open.
  static SqlResult<Connection> set_up(Connection conn, int busy_timeout_ms);

  std::unique_ptr<sqlite3, ConnectionCloser> db_;
};

class Statement {
 public:
  int parameter_count() const noexcept;

  // Binds parameter `index` (1-based) to the bytes of `value`, which must
  // outlive the statement's use.
  SqlResult<void> bind_text(int index, std::string_view value);

  // true: a row is ready; false: no more rows.
  SqlResult<bool> step();

  // Column accessors for the current row. Text is accepted only from the TEXT
  // storage class and only when it is valid UTF-8; a blob only from BLOB. The
  // blob view is valid until the next step.
  SqlResult<std::string> column_text(int index) const;
  SqlResult<std::span<const std::uint8_t>> column_blob(int index) const;
  // An integer only from the INTEGER storage class.
  SqlResult<std::int64_t> column_integer(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  SqlError column_type_error(int index, int type) const;

  sqlite3* db_;  // the owning connection outlives every statement it prepares
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt_;
};

// UTF-8 validation with the failure described as "invalid utf-8 sequence of
// N bytes from index I" or "incomplete utf-8 byte sequence from index I".
struct Utf8Problem {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; 0 when the input ends inside a sequence.
  std::size_t error_len = 0;
  std::string describe() const;
};
bool validate_utf8(std::string_view bytes, Utf8Problem* problem);

// The bytes with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace cloudcull_core::sqlite
