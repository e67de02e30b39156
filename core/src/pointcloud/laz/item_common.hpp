// Helpers shared by the item codecs: little-endian field access on raw
// records, byte folding, and the context tables of the point items.
#pragma once

#include <cstdint>
#include <cstring>

namespace cloudcull_core::laz {

inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_u32(p)) |
         (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}
inline std::int32_t load_i32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(load_u32(p));
}
inline void store_u16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  store_u16(p, v);
  store_u16(p + 2, v >> 16);
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
  store_u32(p, static_cast<std::uint32_t>(v));
  store_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// A difference in [-255, 255] as a byte symbol, and back.
inline std::uint8_t fold8(std::int32_t v) { return static_cast<std::uint8_t>(v); }
inline std::uint8_t clamp8(std::int32_t v) {
  return v <= 0 ? 0 : (v >= 255 ? 255 : static_cast<std::uint8_t>(v));
}

// Context of a point from its return number r and number of returns n.
inline constexpr std::uint8_t kReturnMap[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8}, {14, 0, 1, 3, 6, 10, 10, 9},   {13, 1, 2, 4, 7, 11, 11, 10},
    {12, 3, 4, 5, 8, 12, 12, 11},   {11, 6, 7, 8, 9, 13, 13, 12},  {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14}, {8, 9, 10, 11, 12, 13, 14, 15}};
inline constexpr std::uint32_t return_level(std::uint32_t n, std::uint32_t r) {
  return n > r ? n - r : r - n;
}

// Predictor of recent differences: five sorted values; adds alternate
// between dropping the largest and the smallest. get() is the middle one.
class StreamingMedian5 {
 public:
  void init() {
    for (auto& v : values_) v = 0;
    high_ = true;
  }
  std::int32_t get() const { return values_[2]; }
  void add(std::int32_t v) {
    if (high_) {
      if (v < values_[2]) {
        values_[4] = values_[3];
        values_[3] = values_[2];
        if (v < values_[0]) {
          values_[2] = values_[1];
          values_[1] = values_[0];
          values_[0] = v;
        } else if (v < values_[1]) {
          values_[2] = values_[1];
          values_[1] = v;
        } else {
          values_[2] = v;
        }
      } else {
        if (v < values_[3]) {
          values_[4] = values_[3];
          values_[3] = v;
        } else {
          values_[4] = v;
        }
        high_ = false;
      }
    } else {
      if (values_[2] < v) {
        values_[0] = values_[1];
        values_[1] = values_[2];
        if (values_[4] < v) {
          values_[2] = values_[3];
          values_[3] = values_[4];
          values_[4] = v;
        } else if (values_[3] < v) {
          values_[2] = values_[3];
          values_[3] = v;
        } else {
          values_[2] = v;
        }
      } else {
        if (values_[1] < v) {
          values_[0] = values_[1];
          values_[1] = v;
        } else {
          values_[0] = v;
        }
        high_ = true;
      }
    }
  }

 private:
  std::int32_t values_[5] = {0, 0, 0, 0, 0};
  bool high_ = true;
};

}  // namespace cloudcull_core::laz
