/*
 * Derives the corrector's bit count and signed window [corr_min_, corr_max_] from bits and range,
 * and builds one class model per context plus one corrector model per class. init_models() resets
 * them all, and the compressor and decompressor differ only in the flag they pass to the base.
 */
#include "pointcloud/laz/integer_codec.hpp"

#include <bit>
#include <string>

#include "error/precondition.hpp"

namespace cloudcull_core::laz {

namespace {

// Number of corrector bits for the parameters: bits of the range, or `bits`.
std::uint32_t correction_bits(std::uint32_t bits, std::uint32_t range) {
  if (range != 0) {
    std::uint32_t n = static_cast<std::uint32_t>(std::bit_width(range));
    // A power of two needs one bit less: range 256 has bit_width 9, but its values fit in 8 bits.
    // Range 300 keeps 9.
    if ((range & (range - 1)) == 0) --n;
    return n;
  }
  return bits;
}

}  // namespace

// Class k has 2^k positions, but only its top bits_high bits are modelled. With bits_high 8 and 16
// corrector bits, the models get 2, 4, ..., 256 symbols, then 256 for classes 9 to 16.
std::vector<std::uint32_t> IntegerCodecBase::corrector_symbols(std::uint32_t bits,
                                                               std::uint32_t bits_high,
                                                               std::uint32_t range) {
  if (bits_high == 0 || bits_high > 11 || bits == 0 || bits > 32) {
    throw PreconditionFailure("integer codec with bits " + std::to_string(bits) + ", bits_high " +
                              std::to_string(bits_high));
  }
  std::vector<std::uint32_t> symbols;
  for (std::uint32_t i = 1; i <= correction_bits(bits, range); ++i) {
    symbols.push_back(i <= bits_high ? (1u << i) : (1u << bits_high));
  }
  return symbols;
}

// corrector_models_ is built in the initializer list, so bad bits or bits_high throw before the
// contexts check.
IntegerCodecBase::IntegerCodecBase(std::uint32_t bits, std::uint32_t contexts,
                                   std::uint32_t bits_high, std::uint32_t range, bool compress)
    : contexts_(contexts),
      bits_high_(bits_high),
      corrector_models_(corrector_symbols(bits, bits_high, range), compress) {
  if (contexts == 0) throw PreconditionFailure("integer codec without contexts");
  if (range != 0) {
    corr_bits_ = correction_bits(bits, range);
    corr_range_ = range;
    corr_min_ = -static_cast<std::int32_t>(range / 2);
    // Computed unsigned and cast back. Range 300 gives -150 + 299 = 149, so the window is [-150,
    // 149].
    corr_max_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(corr_min_) + range - 1);
  } else if (bits < 32) {
    corr_bits_ = bits;
    corr_range_ = 1u << bits;
    corr_min_ = -static_cast<std::int32_t>(corr_range_ / 2);
    corr_max_ = static_cast<std::int32_t>(corr_range_ / 2 - 1);
  } else {
    corr_bits_ = 32;
    corr_range_ = 0;
    corr_min_ = INT32_MIN;
    corr_max_ = INT32_MAX;
  }
  bits_models_.reserve(contexts);
  // corr_bits_ + 1 symbols, one for each class k from 0 to corr_bits_.
  for (std::uint32_t i = 0; i < contexts; ++i) bits_models_.emplace_back(corr_bits_ + 1, compress);
}

// Both sides must reset at the same point of the stream so that their adaptive models stay in
// step.
void IntegerCodecBase::init_models() {
  for (auto& m : bits_models_) m.init();
  corrector0_.init();
  corrector_models_.init();
  k_ = 0;
}

IntegerCompressor::IntegerCompressor(std::uint32_t bits, std::uint32_t contexts,
                                     std::uint32_t bits_high, std::uint32_t range)
    : IntegerCodecBase(bits, contexts, bits_high, range, true) {}

IntegerDecompressor::IntegerDecompressor(std::uint32_t bits, std::uint32_t contexts,
                                         std::uint32_t bits_high, std::uint32_t range)
    : IntegerCodecBase(bits, contexts, bits_high, range, false) {}


}  // namespace cloudcull_core::laz
