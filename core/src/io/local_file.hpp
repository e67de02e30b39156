// A local file read in positioned reads.
#pragma once

#include <string>

#include "io/byte_source.hpp"

namespace cloudcull_core::io {

class LocalFile final : public ByteSource {
 public:
  // Opens a regular file for reading. Never waits: a FIFO, a device or any
  // other file that is not a regular one is refused, as is a path holding a
  // NUL byte.
  static Result<LocalFile, ReadError> open(const std::string& path);
  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&& other) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile() override;

  std::uint64_t size() const noexcept override { return identity_.size; }
  const FileIdentity& identity() const noexcept override { return identity_; }
  // The path the file was opened by.
  const std::string& name() const noexcept override { return path_; }
  const std::string& path() const noexcept { return path_; }
  Result<void, ReadError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  LocalFile(int fd, FileIdentity identity, std::string path)
      : fd_(fd), identity_(std::move(identity)), path_(std::move(path)) {}
  int fd_ = -1;
  FileIdentity identity_;
  std::string path_;
};

}  // namespace cloudcull_core::io
