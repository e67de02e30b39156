#include "io/sqlite_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "error/precondition.hpp"

namespace cloudcull_core::io {
namespace {

// Why a read of a source failed: its message, or what it threw. Shared by
// the open file and its opener, since SQLite reads the header while it
// opens and closes the file again when that read fails.
struct ReadFailure {
  std::string message;
  std::exception_ptr thrown;
};

// The sources waiting for SQLite's xOpen, by the name made for each.
class PendingSources {
 public:
  struct Entry {
    std::shared_ptr<const ByteSource> source;
    BlockCacheLimits limits;
    std::shared_ptr<ReadFailure> failure;
  };

  static PendingSources& instance() {
    static PendingSources table;
    return table;
  }

  std::string add(Entry entry) {
    std::string name = std::string(kSqliteVfsName) + "-" + std::to_string(serial_.fetch_add(1) + 1);
    const std::lock_guard lock(mutex_);
    entries_.emplace(name, std::move(entry));
    return name;
  }

  std::optional<Entry> find(const char* name) {
    const std::lock_guard lock(mutex_);
    const auto at = entries_.find(name);
    if (at == entries_.end()) return std::nullopt;
    return at->second;
  }

  void remove(const std::string& name) {
    const std::lock_guard lock(mutex_);
    entries_.erase(name);
  }

 private:
  std::atomic<std::uint64_t> serial_{0};
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// A source in the table for as long as the open it was added for lasts.
class PendingScope {
 public:
  explicit PendingScope(PendingSources::Entry entry) : name_(PendingSources::instance().add(std::move(entry))) {}
  PendingScope(const PendingScope&) = delete;
  PendingScope& operator=(const PendingScope&) = delete;
  ~PendingScope() { PendingSources::instance().remove(name_); }

  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

// What one open database file holds.
struct OpenSource {
  explicit OpenSource(PendingSources::Entry entry)
      : cache(std::move(entry.source), entry.limits), failure(std::move(entry.failure)) {}
  BlockCache cache;
  std::shared_ptr<ReadFailure> failure;  // of the read that failed last
};

// SQLite allocates szOsFile bytes for a file and hands them to xOpen;
// sqlite3_file comes first, so SQLite's pointer is this struct's.
struct VfsFile {
  sqlite3_file base;
  OpenSource* open;
};

OpenSource& open_of(sqlite3_file* file) { return *reinterpret_cast<VfsFile*>(file)->open; }

sqlite3_vfs* fallback(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// The methods of an open file.

int file_close(sqlite3_file* file) {
  auto* f = reinterpret_cast<VfsFile*>(file);
  delete f->open;
  f->open = nullptr;
  return SQLITE_OK;
}

int file_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (amount < 0 || offset < 0) return SQLITE_IOERR_READ;
  OpenSource& open = open_of(file);
  const std::span out(static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(amount));
  try {
    auto got = open.cache.read(static_cast<std::uint64_t>(offset), out);
    if (!got) {
      open.failure->message = std::move(got.error().message);
      return SQLITE_IOERR_READ;
    }
    if (got.value() < out.size()) {
      // Past the end of the file: SQLite expects the rest zeroed.
      std::memset(out.data() + got.value(), 0, out.size() - got.value());
      return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_NOMEM;
  } catch (...) {
    // No exception unwinds through SQLite's frames: kept for
    // sqlite_read_failure() to throw again on the caller's side.
    open.failure->message = "the source failed inside a read";
    open.failure->thrown = std::current_exception();
    return SQLITE_IOERR_READ;
  }
}

int file_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int file_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int file_sync(sqlite3_file*, int) { return SQLITE_READONLY; }

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(open_of(file).cache.source().size());
  return SQLITE_OK;
}

// Nothing else writes the file: locks always succeed and no one holds one.
int file_lock(sqlite3_file*, int) { return SQLITE_OK; }
int file_unlock(sqlite3_file*, int) { return SQLITE_OK; }
int file_check_reserved_lock(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}

int file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int file_sector_size(sqlite3_file*) { return 4096; }
int file_device_characteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

const sqlite3_io_methods kFileMethods = {
    /* .iVersion = */ 1,
    /* .xClose = */ file_close,
    /* .xRead = */ file_read,
    /* .xWrite = */ file_write,
    /* .xTruncate = */ file_truncate,
    /* .xSync = */ file_sync,
    /* .xFileSize = */ file_size,
    /* .xLock = */ file_lock,
    /* .xUnlock = */ file_unlock,
    /* .xCheckReservedLock = */ file_check_reserved_lock,
    /* .xFileControl = */ file_control,
    /* .xSectorSize = */ file_sector_size,
    /* .xDeviceCharacteristics = */ file_device_characteristics,
    /* .xShmMap = */ nullptr,
    /* .xShmLock = */ nullptr,
    /* .xShmBarrier = */ nullptr,
    /* .xShmUnmap = */ nullptr,
    /* .xFetch = */ nullptr,
    /* .xUnfetch = */ nullptr,
};

// The methods of the VFS.

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* f = reinterpret_cast<VfsFile*>(file);
  // SQLite reads pMethods whatever the outcome: null means nothing to close.
  f->base.pMethods = nullptr;
  f->open = nullptr;
  // Only a main database of a waiting source exists here; a journal, a WAL
  // or a temporary file cannot be made.
  if (name == nullptr || (flags & SQLITE_OPEN_MAIN_DB) == 0) return SQLITE_CANTOPEN;
  try {
    auto entry = PendingSources::instance().find(name);
    if (!entry) return SQLITE_CANTOPEN;
    f->open = new OpenSource(std::move(*entry));
  } catch (...) {
    return SQLITE_NOMEM;
  }
  // The header is what SQLite reads first. Advice only: whatever keeps the
  // source from taking it, the read that follows reports.
  try {
    f->open->cache.prefetch_head();
  } catch (...) {
  }
  f->base.pMethods = &kFileMethods;
  if (out_flags != nullptr) *out_flags = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

// No journal, WAL or other file beside a database exists here.
int vfs_access(sqlite3_vfs*, const char*, int, int* result) {
  *result = 0;
  return SQLITE_OK;
}

// The names made for sources are full names already.
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  const std::size_t n = std::strlen(name);
  if (size < 0 || n >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, n + 1);
  return SQLITE_OK;
}

// Extensions are not loaded through this VFS.
void* vfs_dl_open(sqlite3_vfs*, const char*) { return nullptr; }
void vfs_dl_error(sqlite3_vfs*, int size, char* message) {
  sqlite3_snprintf(size, message, "loading extensions is not supported by %s", kSqliteVfsName);
}
void (*vfs_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void vfs_dl_close(sqlite3_vfs*, void*) {}

// Randomness, sleep, time and the last OS error come from the default VFS.
int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return fallback(vfs)->xRandomness(fallback(vfs), size, out);
}
int vfs_sleep(sqlite3_vfs* vfs, int microseconds) { return fallback(vfs)->xSleep(fallback(vfs), microseconds); }
int vfs_current_time(sqlite3_vfs* vfs, double* now) { return fallback(vfs)->xCurrentTime(fallback(vfs), now); }
int vfs_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return fallback(vfs)->xGetLastError != nullptr ? fallback(vfs)->xGetLastError(fallback(vfs), size, out) : 0;
}
int vfs_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  sqlite3_vfs* base = fallback(vfs);
  if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr) return base->xCurrentTimeInt64(base, now);
  // Julian day in milliseconds, from the day as a double.
  double day = 0;
  const int rc = base->xCurrentTime(base, &day);
  *now = static_cast<sqlite3_int64>(day * 86'400'000.0);
  return rc;
}

// SQLite links registered VFSes through pNext: one object for the process.
sqlite3_vfs g_vfs = {
    /* .iVersion = */ 2,
    /* .szOsFile = */ static_cast<int>(sizeof(VfsFile)),
    /* .mxPathname = */ 512,
    /* .pNext = */ nullptr,
    /* .zName = */ kSqliteVfsName,
    /* .pAppData = */ nullptr,  // the default VFS, set when registered
    /* .xOpen = */ vfs_open,
    /* .xDelete = */ vfs_delete,
    /* .xAccess = */ vfs_access,
    /* .xFullPathname = */ vfs_full_pathname,
    /* .xDlOpen = */ vfs_dl_open,
    /* .xDlError = */ vfs_dl_error,
    /* .xDlSym = */ vfs_dl_sym,
    /* .xDlClose = */ vfs_dl_close,
    /* .xRandomness = */ vfs_randomness,
    /* .xSleep = */ vfs_sleep,
    /* .xCurrentTime = */ vfs_current_time,
    /* .xGetLastError = */ vfs_get_last_error,
    /* .xCurrentTimeInt64 = */ vfs_current_time_int64,
    /* .xSetSystemCall = */ nullptr,
    /* .xGetSystemCall = */ nullptr,
    /* .xNextSystemCall = */ nullptr,
};

// Registers the VFS on the first call; the result code of that registration.
int register_vfs() {
  static std::once_flag once;
  static int result = SQLITE_ERROR;
  std::call_once(once, [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return;
    g_vfs.pAppData = base;
    result = sqlite3_vfs_register(&g_vfs, /*makeDflt=*/0);
  });
  return result;
}

}  // namespace

SqliteOpened open_sqlite(std::shared_ptr<const ByteSource> source, int flags, sqlite3** db,
                         const BlockCacheLimits& limits) {
  if (!source) throw PreconditionFailure("open_sqlite needs a source");
  if (limits.block_size == 0) throw PreconditionFailure("a block cache needs blocks of at least one byte");
  *db = nullptr;
  if (const int rc = register_vfs(); rc != SQLITE_OK) return {rc, {}};
  auto failure = std::make_shared<ReadFailure>();
  int rc = SQLITE_OK;
  {
    const PendingScope pending({std::move(source), limits, failure});
    flags &= ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
    rc = sqlite3_open_v2(pending.name().c_str(), db, flags | SQLITE_OPEN_READONLY, kSqliteVfsName);
  }
  if (rc != SQLITE_OK) {
    if (failure->thrown) {
      // Nothing is left for the caller to close when the exception leaves.
      sqlite3_close(*db);
      *db = nullptr;
      std::rethrow_exception(failure->thrown);
    }
    return {rc, (rc & 0xff) == SQLITE_IOERR ? failure->message : std::string()};
  }
  // A temporary table or index cannot be a file here.
  return {sqlite3_exec(*db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr), {}};
}

std::optional<std::string> sqlite_read_failure(sqlite3* db) {
  if (db == nullptr || sqlite3_extended_errcode(db) != SQLITE_IOERR_READ) return std::nullopt;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods != &kFileMethods) {
    return std::nullopt;
  }
  ReadFailure& failure = *open_of(file).failure;
  if (failure.thrown) std::rethrow_exception(std::exchange(failure.thrown, nullptr));
  if (failure.message.empty()) return std::nullopt;
  return failure.message;
}

}  // namespace cloudcull_core::io
