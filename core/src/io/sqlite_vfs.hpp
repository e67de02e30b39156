// SQLite reading a database out of a ByteSource: a read-only VFS of our own
// (SQLite's C interface, no extension), so that a tile index can be read
// from a URL the way a tile is, in ranges, without being downloaded whole.
//
// The VFS is registered once, on first use, under kSqliteVfsName, and never
// as the default one. A connection is opened to a source through a
// process-wide table of sources waiting to be opened, each under a name made
// for it; the name goes to sqlite3_open_v2, whose xOpen takes the source
// over, and leaves the table when the open returns. The open database file
// then holds the source until the connection closes.
//
// The file is immutable to SQLite: no locks, no journal, no WAL; writes,
// truncation and syncs are refused and only the main database can be
// opened (journals and WAL files do not exist here, and temporary tables
// and indexes of a connection opened by open_sqlite live in memory). Pages
// are read through a BlockCache that lives as long as the file. A read that
// fails returns SQLITE_IOERR_READ and keeps the source's message, which
// sqlite_read_failure() hands to the caller composing the error text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "io/block_cache.hpp"
#include "io/byte_source.hpp"

struct sqlite3;

namespace cloudcull_core::io {

inline constexpr const char* kSqliteVfsName = "cloudcull-bytes";

// What open_sqlite gives back: SQLite's result code and, when the open
// failed on a read of the source (SQLite reads the header while it opens),
// the source's message.
struct SqliteOpened {
  int rc = 0;
  std::string read_failure;
};

// Opens a connection to `source` through the VFS, as sqlite3_open_v2 does
// with `flags`, except that it is always read-only (READWRITE, CREATE and
// URI are taken out). `*db` is set as sqlite3_open_v2 sets it: a handle the
// caller closes whatever the result, or null. An exception the source threw
// inside the header's read is thrown again from here, the handle closed.
SqliteOpened open_sqlite(std::shared_ptr<const ByteSource> source, int flags, sqlite3** db,
                         const BlockCacheLimits& limits = {});

// Why the failure SQLite last reported on `db` happened, when it was a read
// of its main database through the VFS that failed: the source's message.
// Nothing for any other failure or a database on another VFS. An exception
// thrown by the source inside that read (other than std::bad_alloc, which
// is SQLite's out-of-memory error) is thrown again from here.
std::optional<std::string> sqlite_read_failure(sqlite3* db);

}  // namespace cloudcull_core::io
