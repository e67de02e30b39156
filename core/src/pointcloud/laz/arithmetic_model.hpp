// Adaptive probability models of the LASzip arithmetic coder (a 32-bit
// FastAC variant with periodic model updates).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace cloudcull_core::laz {

inline constexpr std::uint32_t kBitLengthShift = 13;
inline constexpr std::uint32_t kBitMaxCount = 1u << kBitLengthShift;
inline constexpr std::uint32_t kSymbolLengthShift = 15;
inline constexpr std::uint32_t kSymbolMaxCount = 1u << kSymbolLengthShift;
inline constexpr std::uint32_t kMinSymbols = 2;
inline constexpr std::uint32_t kMaxSymbols = 2048;

// Probability of a zero bit, refreshed every `update_cycle` bits.
class ArithmeticBitModel {
 public:
  ArithmeticBitModel() { init(); }
  void init();

  std::uint32_t bit_0_prob() const { return bit_0_prob_; }
  void count(std::uint32_t bit) {
    if (bit == 0) ++bit_0_count_;
    if (--bits_until_update_ == 0) update();
  }

 private:
  void update();

  std::uint32_t bit_0_count_ = 1;
  std::uint32_t bit_count_ = 2;
  std::uint32_t bit_0_prob_ = 0;
  std::uint32_t update_cycle_ = 4;
  std::uint32_t bits_until_update_ = 4;
};

// Cumulative distribution over a fixed alphabet of 2..2048 symbols. Decoding
// models with more than 16 symbols keep a lookup table that narrows the
// search; the table is sized by the symbol count, never by input data.
class ArithmeticModel {
 public:
  explicit ArithmeticModel(std::uint32_t symbols, bool compress);
  void init();

  std::uint32_t symbols() const { return symbols_; }
  std::uint32_t last_symbol() const { return symbols_ - 1; }
  const std::uint32_t* distribution() const { return distribution_.data(); }
  bool has_table() const { return !decoder_table_.empty(); }
  std::uint32_t table_shift() const { return table_shift_; }
  std::uint32_t table_size() const { return table_size_; }
  const std::uint32_t* decoder_table() const { return decoder_table_.data(); }

  void count(std::uint32_t symbol) {
    ++symbol_count_[symbol];
    if (--symbols_until_update_ == 0) update();
  }

 private:
  void update();

  std::uint32_t symbols_;
  std::uint32_t total_count_ = 0;
  std::uint32_t update_cycle_ = 0;
  std::uint32_t symbols_until_update_ = 0;
  std::uint32_t table_shift_ = 0;
  std::uint32_t table_size_ = 0;
  std::vector<std::uint32_t> distribution_;
  std::vector<std::uint32_t> symbol_count_;
  std::vector<std::uint32_t> decoder_table_;
};

// A bank of models that are made and brought to their initial state when
// first used after reset(), not all at once. A chunk starts every model
// afresh but uses only the few its values select; resetting all of them up
// front made one-point chunks cost about a millisecond each.
class LazyModelBank {
 public:
  // `count` models of `symbols` symbols each.
  LazyModelBank(std::size_t count, std::uint32_t symbols, bool compress)
      : LazyModelBank(std::vector<std::uint32_t>(count, symbols), compress) {}
  // One model per entry of `symbols`, of that many symbols.
  LazyModelBank(const std::vector<std::uint32_t>& symbols, bool compress) : compress_(compress) {
    slots_.reserve(symbols.size());
    for (std::uint32_t n : symbols) slots_.push_back(Slot{std::nullopt, n, 0});
  }
  // Every model is back at its initial state on its next use.
  void reset() { ++generation_; }
  ArithmeticModel& operator[](std::size_t i) {
    Slot& s = slots_[i];
    if (s.generation != generation_) {
      if (!s.model) s.model.emplace(s.symbols, compress_);
      s.model->init();
      s.generation = generation_;
    }
    return *s.model;
  }

 private:
  struct Slot {
    std::optional<ArithmeticModel> model;
    std::uint32_t symbols;
    std::uint64_t generation;
  };
  std::vector<Slot> slots_;
  bool compress_;
  std::uint64_t generation_ = 1;
};

}  // namespace cloudcull_core::laz
