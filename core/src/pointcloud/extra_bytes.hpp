// The extra bytes of one point record: an owned byte string that stays inside
// the record up to kInline bytes and moves to the heap beyond that.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "error/precondition.hpp"

namespace cloudcull_core {

class ExtraBytes {
 public:
  static constexpr std::size_t kInline = 20;
  static constexpr std::size_t kMaxSize = 65535;

  ExtraBytes() noexcept = default;
  ExtraBytes(const std::uint8_t* data, std::size_t size) { assign(data, size); }
  ExtraBytes(const ExtraBytes& other) { assign(other.data(), other.size()); }
  ExtraBytes(ExtraBytes&& other) noexcept { steal(other); }
  ExtraBytes& operator=(const ExtraBytes& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  ExtraBytes& operator=(ExtraBytes&& other) noexcept {
    if (this != &other) {
      release();
      steal(other);
    }
    return *this;
  }
  ~ExtraBytes() { release(); }

  // Replaces the content; size is at most kMaxSize (a record length is a u16).
  void assign(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxSize) throw PreconditionFailure("extra bytes longer than a LAS record can hold");
    if (size <= kInline) {
      release();
      if (size != 0) std::memcpy(buf_, data, size);
    } else {
      auto* heap = new std::uint8_t[size];
      std::memcpy(heap, data, size);
      release();
      std::memcpy(buf_, &heap, sizeof heap);
    }
    size_ = static_cast<std::uint16_t>(size);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* data() const noexcept { return size_ <= kInline ? buf_ : heap(); }
  std::span<const std::uint8_t> bytes() const noexcept { return {data(), size_}; }

  friend bool operator==(const ExtraBytes& a, const ExtraBytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  std::uint8_t* heap() const noexcept {
    std::uint8_t* p;
    std::memcpy(&p, buf_, sizeof p);
    return p;
  }
  void release() noexcept {
    if (size_ > kInline) delete[] heap();
    size_ = 0;
  }
  void steal(ExtraBytes& other) noexcept {
    std::memcpy(buf_, other.buf_, kInline);
    size_ = other.size_;
    other.size_ = 0;
  }

  std::uint8_t buf_[kInline]{};
  std::uint16_t size_ = 0;
};

}  // namespace cloudcull_core
