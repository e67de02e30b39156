#include "pointcloud/laz/arithmetic_model.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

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

namespace {

// Entries past a bucket's run that the table rebuild may scribble on; the
// tail of the table covers them.
constexpr std::uint32_t kTableSlack = 8;
static_assert(kTableSlack < kDecoderTableTail);

std::uint32_t table_bits_for(std::uint32_t symbols) {
  std::uint32_t bits = 3;
  while ((1u << bits) < 3 * symbols) ++bits;
  return bits;
}

// Distribution and decoder table from the symbol counts (total: their sum).
void fill_distribution(const std::uint32_t* counts, std::uint32_t symbols, std::uint32_t total,
                       std::uint32_t* dist, std::uint16_t* table, std::uint32_t table_shift,
                       std::uint32_t table_size) {
  const std::uint32_t scale = 0x80000000u / total;
  std::uint32_t sum = 0;
  for (std::uint32_t k = 0; k < symbols; ++k) {
    dist[k] = (scale * sum) >> (31 - kSymbolLengthShift);
    sum += counts[k];
  }
  dist[symbols] = dist[symbols + 1] = 0xFFFFFFFFu;
  if (table == nullptr) return;
  // Symbol k - 1 takes buckets s + 1 .. w: eight are written whatever the
  // run (the next symbol overwrites the surplus; the table has room for it),
  // longer runs finish in a loop. Few symbols have long runs, so the loop
  // rarely steers the rebuild.
  std::uint32_t s = 0;
  for (std::uint32_t k = 0; k < symbols; ++k) {
    const std::uint32_t w = dist[k] >> table_shift;
    const auto sym = static_cast<std::uint16_t>(k - 1);
    for (std::uint32_t i = 1; i <= kTableSlack; ++i) table[s + i] = sym;
    for (std::uint32_t i = s + kTableSlack + 1; i <= w; ++i) table[i] = sym;
    s = w;
  }
  table[0] = 0;
  while (s < table_size + kDecoderTableTail - 1) table[++s] = static_cast<std::uint16_t>(symbols - 1);
}

// The initial state of a model of a given size: every count 1. Models are
// reset at every chunk (hostile files hold thousands of tiny chunks, each
// with hundreds of models), so each size is computed once and shared
// read-only for the process.
struct InitialState {
  std::unique_ptr<std::uint32_t[]> distribution;
  std::unique_ptr<std::uint16_t[]> table;
};
std::atomic<const InitialState*> g_initial[kMaxSymbols + 1];

const InitialState& initial_state(std::uint32_t symbols) {
  std::atomic<const InitialState*>& slot = g_initial[symbols];
  if (const InitialState* known = slot.load(std::memory_order_acquire)) return *known;
  const std::uint32_t bits = table_bits_for(symbols);
  auto made = std::make_unique<InitialState>();
  made->distribution.reset(new std::uint32_t[symbols + 2]);
  made->table.reset(new std::uint16_t[(std::size_t{1} << bits) + kDecoderTableTail]);
  const std::vector<std::uint32_t> ones(symbols, 1u);
  fill_distribution(ones.data(), symbols, symbols, made->distribution.get(), made->table.get(),
                    kSymbolLengthShift - bits, 1u << bits);
  const InitialState* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    return *made.release();
  }
  return *expected;
}

}  // namespace

ArithmeticModel::ArithmeticModel(std::uint32_t symbols, bool compress)
    : symbols_(symbols), compress_(compress) {
  if (symbols < kMinSymbols || symbols > kMaxSymbols) {
    throw PreconditionFailure("arithmetic model with " + std::to_string(symbols) +
                              " symbols (2 to 2048 allowed)");
  }
  const std::uint32_t bits = table_bits_for(symbols);
  table_size_ = 1u << bits;
  table_shift_ = kSymbolLengthShift - bits;
  // Every entry is written before it is read.
  storage_.reset(new std::uint32_t[2 * std::size_t{symbols} + 2]);
  symbol_count_ = storage_.get() + symbols + 2;
  init();
}

void ArithmeticModel::init() {
  const InitialState& initial = initial_state(symbols_);
  distribution_ = initial.distribution.get();
  decoder_table_ = compress_ ? nullptr : initial.table.get();
  std::fill_n(symbol_count_, symbols_, 1u);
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
  if (!compress_ && !own_table_) own_table_.reset(new std::uint16_t[std::size_t{table_size_} + kDecoderTableTail]);
  fill_distribution(symbol_count_, symbols_, total_count_, storage_.get(), own_table_.get(), table_shift_,
                    table_size_);
  distribution_ = storage_.get();
  decoder_table_ = own_table_.get();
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
