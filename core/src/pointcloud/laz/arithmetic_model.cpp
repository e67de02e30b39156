#include "pointcloud/laz/arithmetic_model.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include "error/precondition.hpp"

namespace cloudcull_core::laz {

void ArithmeticBitModel::init() {
  bit_0_count_ = 1;
  bit_count_ = 2;
  bit_0_prob_ = 1u << (kBitLengthShift - 1);
  update_cycle_ = bits_until_update_ = 4;
}

void ArithmeticBitModel::update() {
  bit_count_ += update_cycle_;
  if (bit_count_ > kBitMaxCount) {
    bit_count_ = (bit_count_ + 1) >> 1;
    bit_0_count_ = (bit_0_count_ + 1) >> 1;
    if (bit_0_count_ == bit_count_) ++bit_count_;
  }
  const std::uint32_t scale = 0x80000000u / bit_count_;
  bit_0_prob_ = (bit_0_count_ * scale) >> (31 - kBitLengthShift);
  update_cycle_ = (5 * update_cycle_) >> 2;
  if (update_cycle_ > 64) update_cycle_ = 64;
  bits_until_update_ = update_cycle_;
}

ArithmeticModel::ArithmeticModel(std::uint32_t symbols, bool compress) : symbols_(symbols) {
  if (symbols < kMinSymbols || symbols > kMaxSymbols) {
    throw PreconditionFailure("arithmetic model with " + std::to_string(symbols) +
                              " symbols (2 to 2048 allowed)");
  }
  if (!compress && symbols > 16) {
    std::uint32_t table_bits = 3;
    while (symbols > (1u << (table_bits + 2))) ++table_bits;
    table_size_ = 1u << table_bits;
    table_shift_ = kSymbolLengthShift - table_bits;
  }
  // Every entry is written by init() before it is read.
  storage_.reset(new std::uint32_t[storage_words()]);
  distribution_ = storage_.get();
  symbol_count_ = distribution_ + symbols;
  if (table_size_ != 0) decoder_table_ = symbol_count_ + symbols;
  init();
}

namespace {

// A fresh model of a given size and kind is always the same, and models are
// made and reset at every chunk (hostile files hold thousands of tiny chunks,
// each with hundreds of models): the first one of each size is computed, the
// rest copy its storage. Entries are written once and kept for the process.
std::atomic<const std::uint32_t*> g_initial[2][kMaxSymbols + 1];

}  // namespace

void ArithmeticModel::init() {
  const std::size_t words = storage_words();
  std::atomic<const std::uint32_t*>& slot = g_initial[decoder_table_ == nullptr ? 0 : 1][symbols_];
  const std::uint32_t* initial = slot.load(std::memory_order_acquire);
  if (initial == nullptr) {
    std::fill_n(symbol_count_, symbols_, 1u);
    total_count_ = 0;
    update_cycle_ = symbols_;
    update();
    auto* copy = new std::uint32_t[words];
    std::copy_n(storage_.get(), words, copy);
    const std::uint32_t* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, copy, std::memory_order_acq_rel)) delete[] copy;
  } else {
    std::copy_n(initial, words, storage_.get());
  }
  total_count_ = symbols_;
  update_cycle_ = symbols_until_update_ = (symbols_ + 6) >> 1;
}

void ArithmeticModel::update() {
  total_count_ += update_cycle_;
  if (total_count_ > kSymbolMaxCount) {
    total_count_ = 0;
    for (std::uint32_t k = 0; k < symbols_; ++k) {
      symbol_count_[k] = (symbol_count_[k] + 1) >> 1;
      total_count_ += symbol_count_[k];
    }
  }
  const std::uint32_t scale = 0x80000000u / total_count_;
  std::uint32_t sum = 0;
  if (decoder_table_ == nullptr) {
    for (std::uint32_t k = 0; k < symbols_; ++k) {
      distribution_[k] = (scale * sum) >> (31 - kSymbolLengthShift);
      sum += symbol_count_[k];
    }
  } else {
    std::uint32_t s = 0;
    for (std::uint32_t k = 0; k < symbols_; ++k) {
      distribution_[k] = (scale * sum) >> (31 - kSymbolLengthShift);
      sum += symbol_count_[k];
      const std::uint32_t w = distribution_[k] >> table_shift_;
      while (s < w) decoder_table_[++s] = k - 1;
    }
    decoder_table_[0] = 0;
    while (s <= table_size_) decoder_table_[++s] = symbols_ - 1;
  }
  update_cycle_ = (5 * update_cycle_) >> 2;
  const std::uint32_t max_cycle = (symbols_ + 6) << 3;
  if (update_cycle_ > max_cycle) update_cycle_ = max_cycle;
  symbols_until_update_ = update_cycle_;
}

void LazyModels::prepare(std::size_t i) {
  if (models_[i]) {
    models_[i]->init();
  } else {
    models_[i].emplace(symbols_[i], compress_);
  }
  ready_[i] = 1;
}

}  // namespace cloudcull_core::laz
