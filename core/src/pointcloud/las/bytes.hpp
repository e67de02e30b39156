// Little-endian loads and stores for the LAS layouts. Callers check bounds
// before calling: every function takes a pointer to at least sizeof(T) bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace cloudcull_core::las {

static_assert(std::endian::native == std::endian::little, "the LAS codec assumes a little-endian host");

template <class T>
inline T load(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void store(std::uint8_t* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

template <class T>
inline void append(std::vector<std::uint8_t>& out, T v) {
  const auto at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

inline void append_bytes(std::vector<std::uint8_t>& out, const std::uint8_t* p, std::size_t n) {
  out.insert(out.end(), p, p + n);
}

}  // namespace cloudcull_core::las
