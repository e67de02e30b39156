#include "index/sqlite.hpp"

#include <sqlite3.h>

#include <climits>

#include "error/precondition.hpp"
#include "io/sqlite_vfs.hpp"
#include "text/text.hpp"

namespace cloudcull_core::sqlite {
namespace {

// SQLite's message for the most recent failure on `db`; a failed read of a
// byte source adds that source's own message.
std::string message_of(sqlite3* db) {
  std::string message = sqlite3_errmsg(db);
  if (auto why = io::sqlite_read_failure(db)) {
    message += ": ";
    message += *why;
  }
  return message;
}

}  // namespace

void ConnectionCloser::operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
void StatementFinalizer::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

SqlResult<Connection> Connection::open(std::string_view path, int busy_timeout_ms) {
  if (const auto nul = path.find('\0'); nul != std::string_view::npos) {
    return SqlError{text::format("nul byte found in provided data at position: {}", nul)};
  }
  if (sqlite3_threadsafe() == 0) {
    return SqlError{"SQLite was compiled or configured for single-threaded use only"};
  }
  const std::string c_path(path);
  sqlite3* raw = nullptr;
  // The index is only ever read: opened read-only and never created, so a
  // mistyped path leaves no empty database behind and a hot journal of the
  // user's index is never rolled back by us.
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(c_path.c_str(), &raw, flags, nullptr);
  // Owned from here on whatever the outcome: a failed open still returns a
  // handle that must be closed.
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return SqlError{utf8_lossy(path)};
    std::string message = sqlite3_errmsg(raw);
    // Read-only, a directory fails as an I/O error rather than as a file
    // that cannot be opened; either way the path is what the user needs.
    if ((rc & 0xff) == SQLITE_CANTOPEN || (rc & 0xff) == SQLITE_IOERR) {
      message += ": ";
      message += utf8_lossy(path);
    }
    return SqlError{std::move(message)};
  }
  return set_up(std::move(conn), busy_timeout_ms);
}

SqlResult<Connection> Connection::open(std::shared_ptr<const io::ByteSource> source, int busy_timeout_ms,
                                       const io::BlockCacheLimits& limits) {
  if (!source) throw PreconditionFailure("opening a database needs a source");
  if (sqlite3_threadsafe() == 0) {
    return SqlError{"SQLite was compiled or configured for single-threaded use only"};
  }
  const std::string name = source->name();
  sqlite3* raw = nullptr;
  auto opened = io::open_sqlite(std::move(source), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, &raw, limits);
  Connection conn(raw);
  if (opened.rc != SQLITE_OK) {
    // The source's message names it; else the name follows SQLite's.
    std::string message = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(opened.rc);
    message += ": ";
    message += opened.read_failure.empty() ? utf8_lossy(name) : opened.read_failure;
    return SqlError{std::move(message)};
  }
  return set_up(std::move(conn), busy_timeout_ms);
}

SqlResult<Connection> Connection::set_up(Connection conn, int busy_timeout_ms) {
  sqlite3* raw = conn.db_.get();
  sqlite3_extended_result_codes(raw, 1);
  // A double-quoted name that matches no column must not fall back to being
  // a string literal: statements quote identifiers read from the database.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK) return SqlError{conn.last_message()};
  return conn;
}

std::string Connection::last_message() const { return message_of(db_.get()); }

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return SqlError{"string or blob too big"};
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(db_.get(), raw);
  if (rc != SQLITE_OK) return SqlError{last_message()};
  if (raw == nullptr) return SqlError{"not an SQL statement"};
  return stmt;
}

int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_.get()); }

SqlResult<void> Statement::bind_text(int index, std::string_view value) {
  if (value.size() > static_cast<std::size_t>(INT_MAX)) return SqlError{"string or blob too big"};
  // An empty view may have a null data pointer, which SQLite would bind as NULL.
  const char* data = value.empty() ? "" : value.data();
  if (sqlite3_bind_text(stmt_.get(), index, data, static_cast<int>(value.size()), SQLITE_STATIC) != SQLITE_OK) {
    return SqlError{message_of(db_)};
  }
  return {};
}

SqlResult<bool> Statement::step() {
  switch (sqlite3_step(stmt_.get())) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return SqlError{message_of(db_)};
  }
}

SqlError Statement::column_type_error(int index, int type) const {
  const char* class_name = "Null";
  switch (type) {
    case SQLITE_INTEGER: class_name = "Integer"; break;
    case SQLITE_FLOAT: class_name = "Real"; break;
    case SQLITE_TEXT: class_name = "Text"; break;
    case SQLITE_BLOB: class_name = "Blob"; break;
    default: break;
  }
  const char* name = sqlite3_column_name(stmt_.get(), index);
  return SqlError{text::format("Invalid column type {} at index: {}, name: {}", class_name, index,
                               name != nullptr ? name : "")};
}

SqlResult<std::string> Statement::column_text(int index) const {
  sqlite3_stmt* s = stmt_.get();
  const int type = sqlite3_column_type(s, index);
  if (type != SQLITE_TEXT) return column_type_error(index, type);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
  const int n = sqlite3_column_bytes(s, index);
  if (p == nullptr && n > 0) return SqlError{message_of(db_)};  // out of memory
  const std::string_view bytes = p != nullptr ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
  Utf8Problem problem;
  if (!validate_utf8(bytes, &problem)) {
    return SqlError{text::format("Conversion error from type Text at index: {}, {}", index, problem.describe())};
  }
  return std::string(bytes);
}

SqlResult<std::int64_t> Statement::column_integer(int index) const {
  const int type = sqlite3_column_type(stmt_.get(), index);
  if (type != SQLITE_INTEGER) return column_type_error(index, type);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), index));
}

SqlResult<std::span<const std::uint8_t>> Statement::column_blob(int index) const {
  sqlite3_stmt* s = stmt_.get();
  const int type = sqlite3_column_type(s, index);
  if (type != SQLITE_BLOB) return column_type_error(index, type);
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, index));
  const int n = sqlite3_column_bytes(s, index);
  if (p == nullptr) {
    if (n > 0) return SqlError{message_of(db_)};  // out of memory
    return std::span<const std::uint8_t>();
  }
  return std::span<const std::uint8_t>(p, static_cast<std::size_t>(n));
}

std::string Utf8Problem::describe() const {
  if (error_len == 0) return text::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
  return text::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the encoded sequence a lead byte announces; 0 for bytes that can
// never start one (continuations, overlong leads C0/C1, F5-FF).
int sequence_width(std::uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The allowed range of the second byte, which excludes overlong forms,
// surrogates and code points above U+10FFFF.
bool second_byte_ok(std::uint8_t lead, std::uint8_t b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return is_continuation(b);
  }
}

// Checks the sequence starting at `at`. Returns its length when valid;
// otherwise 0 with `error_len` set to the length of the maximal invalid
// prefix (1 to 3), or left 0 when the input ends inside the sequence.
std::size_t check_sequence(std::string_view s, std::size_t at, std::size_t& error_len) {
  const auto lead = static_cast<std::uint8_t>(s[at]);
  const int width = sequence_width(lead);
  error_len = 0;
  if (width == 1) return 1;
  if (width == 0) {
    error_len = 1;
    return 0;
  }
  for (int i = 1; i < width; ++i) {
    if (at + i >= s.size()) return 0;
    const auto b = static_cast<std::uint8_t>(s[at + i]);
    const bool ok = i == 1 ? second_byte_ok(lead, b) : is_continuation(b);
    if (!ok) {
      error_len = static_cast<std::size_t>(i);
      return 0;
    }
  }
  return static_cast<std::size_t>(width);
}

}  // namespace

bool validate_utf8(std::string_view bytes, Utf8Problem* problem) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t error_len = 0;
    const std::size_t n = check_sequence(bytes, at, error_len);
    if (n == 0) {
      if (problem != nullptr) *problem = Utf8Problem{at, error_len};
      return false;
    }
    at += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t error_len = 0;
    const std::size_t n = check_sequence(bytes, at, error_len);
    if (n > 0) {
      out.append(bytes.substr(at, n));
      at += n;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    if (error_len == 0) break;
    at += error_len;
  }
  return out;
}

}  // namespace cloudcull_core::sqlite
