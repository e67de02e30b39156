// Files for the LAS layer: an output file behind a write buffer that can come
// back to its start (what is read comes from io::ByteSource).
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "pointcloud/las/las_error.hpp"

namespace cloudcull_core::las {

// Which file a path names: its device and inode, whatever the spelling,
// symbolic links or hard links that lead to it.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The file `path` names (symbolic links followed), or nothing when there is
// none to be found there.
std::optional<FileId> file_id(const std::string& path);

// A file that an output must never be, and how a message names it
// (e.g. `the tile "a.las"`).
struct ProtectedFile {
  FileId id;
  std::string name;
};
// Why an output may not be written at `path`, or nothing: a path holding a
// NUL byte, an existing file that is not a regular one (a directory is left
// to the open that follows), or one of `protect`. Touches nothing.
std::optional<LasError> refuse_output(const std::string& path, std::span<const ProtectedFile> protect);

// Reads [offset, offset + out.size()) of a file completely.
using ReadAt = std::function<Result<void, LasError>(std::uint64_t offset, std::span<std::uint8_t> out)>;

class OutputFile {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;

  // Creates or truncates the file (permission bits 0666 before the umask).
  // Never waits, and touches nothing when it fails: an existing file that is
  // not a regular one, a path holding a NUL byte, or a file that is one of
  // `protect` is refused before anything is created or truncated.
  // Messages name the file `shown_as` when one is given (a file written
  // under another name before it takes its place).
  static Result<OutputFile, LasError> create(const std::string& path, std::span<const ProtectedFile> protect = {},
                                             std::string_view shown_as = {});
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Position of the next byte written.
  std::uint64_t position() const noexcept { return flushed_ + buffer_.size(); }
  Result<void, LasError> write(const std::uint8_t* data, std::size_t size);
  Result<void, LasError> write(std::span<const std::uint8_t> data) { return write(data.data(), data.size()); }
  Result<void, LasError> flush();
  // Writes over bytes already flushed, at an absolute position.
  Result<void, LasError> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Cuts the file back to its first `size` bytes (no more than position()),
  // the next byte written going there.
  Result<void, LasError> truncate(std::uint64_t size);
  // Flushes and closes; the file is closed afterwards even on failure.
  Result<void, LasError> close();

 private:
  OutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  LasError io_error(const char* what, int err) const;
  int fd_ = -1;
  std::uint64_t flushed_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::string path_;
};

}  // namespace cloudcull_core::las
