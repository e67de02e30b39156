// Adaptive probability models of the LASzip arithmetic coder (a 32-bit
// FastAC variant with periodic model updates).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace cloudcull_core::laz {

inline constexpr std::uint32_t kBitLengthShift = 13;
inline constexpr std::uint32_t kBitMaxCount = 1u << kBitLengthShift;
inline constexpr std::uint32_t kSymbolLengthShift = 15;
inline constexpr std::uint32_t kSymbolMaxCount = 1u << kSymbolLengthShift;
inline constexpr std::uint32_t kMinSymbols = 2;
inline constexpr std::uint32_t kMaxSymbols = 2048;
// A decoder table has this many entries past its table_size() buckets, all
// the last symbol: value / length reaches a little past 2^15 (by less than
// 2^15 / 2^9) when value is just below length, and the lookup reads the
// bucket after the one it lands in.
inline constexpr std::uint32_t kDecoderTableTail = 24;

// Probability of a zero bit, refreshed every `update_cycle` bits.
class ArithmeticBitModel {
 public:
  ArithmeticBitModel() { init(); }
  void init();

  std::uint32_t bit_0_prob() const { return bit_0_prob_; }
  [[gnu::always_inline]] void count(std::uint32_t bit) {
    bit_0_count_ += bit == 0 ? 1u : 0u;
    if (--bits_until_update_ == 0) [[unlikely]] update();
  }

 private:
  [[gnu::noinline]] void update();

  std::uint32_t bit_0_count_ = 1;
  std::uint32_t bit_count_ = 2;
  std::uint32_t bit_0_prob_ = 0;
  std::uint32_t update_cycle_ = 4;
  std::uint32_t bits_until_update_ = 4;
};

// Cumulative distribution over a fixed alphabet of 2..2048 symbols.
//
// Decoding models keep a lookup table of about 4 buckets per symbol over the
// 15-bit probability range: table[t] is the first symbol that can hold a
// value of bucket t and table[t + 1] the last, so the decoder's search is one
// table read and one comparison unless a bucket holds more than one symbol
// boundary (rare symbols of small probability). The table is sized by the
// symbol count, never by input data, and stored as 16-bit symbols.
//
// A freshly initialised model shares the distribution and table of the
// initial state (one per alphabet size, computed once per process) and
// writes its own at its first update, so starting a chunk costs one pass
// over the symbol counts per model.
class ArithmeticModel {
 public:
  explicit ArithmeticModel(std::uint32_t symbols, bool compress);
  ArithmeticModel(ArithmeticModel&&) noexcept = default;
  ArithmeticModel& operator=(ArithmeticModel&&) noexcept = default;
  void init();

  std::uint32_t symbols() const { return symbols_; }
  std::uint32_t last_symbol() const { return symbols_ - 1; }
  // symbols() + 2 entries: the two past the last symbol are sentinels above
  // every value a decoder can compare them with.
  const std::uint32_t* distribution() const { return distribution_; }
  std::uint32_t table_shift() const { return table_shift_; }
  std::uint32_t table_size() const { return table_size_; }
  // table_size() + kDecoderTableTail entries (decoding models only).
  const std::uint16_t* decoder_table() const { return decoder_table_; }

  [[gnu::always_inline]] void count(std::uint32_t symbol) {
    ++symbol_count_[symbol];
    if (--symbols_until_update_ == 0) [[unlikely]] update();
  }

 private:
  [[gnu::noinline]] void update();

  std::uint32_t symbols_;
  bool compress_;
  std::uint32_t total_count_ = 0;
  std::uint32_t update_cycle_ = 0;
  std::uint32_t symbols_until_update_ = 0;
  std::uint32_t table_shift_ = 0;
  std::uint32_t table_size_ = 0;
  // The distribution (symbols + 2) then the counts (symbols).
  std::unique_ptr<std::uint32_t[]> storage_;
  // A decoding model's own table, made at its first update: a model made
  // for a short chunk (hostile files hold thousands) often never needs one.
  std::unique_ptr<std::uint16_t[]> own_table_;
  std::uint32_t* symbol_count_ = nullptr;
  const std::uint32_t* distribution_ = nullptr;   // storage_ or the initial state's
  const std::uint16_t* decoder_table_ = nullptr;  // own_table_ or the initial state's
};

// A family of models indexed by a context value (e.g. the previous byte) of
// which a chunk usually touches few: each is created on first use, and
// init() only marks them stale, so starting a chunk costs nothing per model.
class LazyModels {
 public:
  LazyModels(std::uint32_t count, std::uint32_t symbols, bool compress)
      : symbols_(count, symbols), compress_(compress), models_(count), ready_(count, 0) {}
  // Model i has symbols[i] symbols.
  LazyModels(std::vector<std::uint32_t> symbols, bool compress)
      : symbols_(std::move(symbols)),
        compress_(compress),
        models_(symbols_.size()),
        ready_(symbols_.size(), 0) {}
  void init() { std::fill(ready_.begin(), ready_.end(), 0); }
  ArithmeticModel& operator[](std::size_t i) {
    if (!ready_[i]) prepare(i);
    return *models_[i];
  }

 private:
  void prepare(std::size_t i);

  std::vector<std::uint32_t> symbols_;
  bool compress_;
  std::vector<std::optional<ArithmeticModel>> models_;
  std::vector<std::uint8_t> ready_;
};

}  // namespace cloudcull_core::laz
