// Files for the LAS layer: a read-only file read in large positioned reads,
// and an output file behind a write buffer that can come back to its start.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "pointcloud/las/las_error.hpp"

namespace cloudcull_core::las {

// What tells one version of a file from another without reading it: the
// device and inode, the size and the modification time in nanoseconds, as
// fstat gave them when the file was opened.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class InputFile {
 public:
  static Result<InputFile, LasError> open(const std::string& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  std::uint64_t size() const noexcept { return size_; }
  const FileIdentity& identity() const noexcept { return identity_; }
  // Reads [offset, offset + out.size()) completely; the range must lie inside
  // the file as its size was when opened.
  Result<void, LasError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  InputFile(int fd, FileIdentity identity, std::string path)
      : fd_(fd), size_(identity.size), identity_(identity), path_(std::move(path)) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  FileIdentity identity_;
  std::string path_;
};

class OutputFile {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;

  // Creates or truncates the file (permission bits 0666 before the umask).
  static Result<OutputFile, LasError> create(const std::string& path);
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
