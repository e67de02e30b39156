// Integer compressor: codes `real` given a prediction as the corrector
// real - pred, split into a magnitude class k (one adaptive model per context)
// and the position inside that class (shared models plus raw low bits).
#pragma once

#include <cstdint>
#include <vector>

#include "pointcloud/laz/arithmetic_decoder.hpp"
#include "pointcloud/laz/arithmetic_encoder.hpp"
#include "pointcloud/laz/arithmetic_model.hpp"

namespace cloudcull_core::laz {

// Parameters shared by the compressor and the decompressor.
class IntegerCodecBase {
 public:
  std::uint32_t k() const { return k_; }

 protected:
  IntegerCodecBase(std::uint32_t bits, std::uint32_t contexts, std::uint32_t bits_high,
                   std::uint32_t range, bool compress);
  static std::vector<std::uint32_t> corrector_symbols(std::uint32_t bits, std::uint32_t bits_high,
                                                      std::uint32_t range);
  void init_models();

  std::uint32_t contexts_;
  std::uint32_t bits_high_;
  std::uint32_t corr_bits_ = 0;
  std::uint32_t corr_range_ = 0;
  std::int32_t corr_min_ = 0;
  std::int32_t corr_max_ = 0;
  std::uint32_t k_ = 0;
  std::vector<ArithmeticModel> bits_models_;       // one per context: codes k
  ArithmeticBitModel corrector0_;                  // k == 0
  LazyModels corrector_models_;                    // index k - 1 for 1 <= k <= corr_bits
};

class IntegerCompressor : public IntegerCodecBase {
 public:
  explicit IntegerCompressor(std::uint32_t bits = 16, std::uint32_t contexts = 1,
                             std::uint32_t bits_high = 8, std::uint32_t range = 0);
  void init() { init_models(); }
  void compress(ArithmeticEncoder& enc, std::int32_t pred, std::int32_t real,
                std::uint32_t context = 0);
};

class IntegerDecompressor : public IntegerCodecBase {
 public:
  explicit IntegerDecompressor(std::uint32_t bits = 16, std::uint32_t contexts = 1,
                               std::uint32_t bits_high = 8, std::uint32_t range = 0);
  void init() { init_models(); }
  std::int32_t decompress(ArithmeticDecoder& dec, std::int32_t pred, std::uint32_t context = 0);
};

// The class k and the sign of the corrector follow the data, so everything
// after the symbols is chosen by selects, not branches; only k == 0 (a bit,
// not a symbol) and the raw low bits of large classes branch.
inline std::int32_t IntegerDecompressor::decompress(ArithmeticDecoder& dec, std::int32_t pred,
                                                    std::uint32_t context) {
  const std::uint32_t k = dec.decode_symbol(bits_models_[context]);
  k_ = k;
  std::uint32_t c;
  if (k == 0) {
    c = dec.decode_bit(corrector0_);
  } else if (k < 32) [[likely]] {
    std::uint32_t m = dec.decode_symbol(corrector_models_[k - 1]);
    if (k > bits_high_) [[unlikely]] {
      const std::uint32_t k1 = k - bits_high_;
      m = (m << k1) | dec.read_bits(k1);
    }
    // m in [0, 2^k): the upper half are 1 .. 2^(k-1), the lower half
    // -(2^k - 1) .. -2^(k-1).
    const std::uint32_t low = m - ((1u << k) - 1);
    c = m >= (1u << (k - 1)) ? m + 1 : low;
  } else {
    c = static_cast<std::uint32_t>(corr_min_);
  }
  // Back into [0, range) (or any 32-bit value when range is 0).
  std::uint32_t real = static_cast<std::uint32_t>(pred) + c;
  const std::uint32_t below = static_cast<std::int32_t>(real) < 0 ? corr_range_ : 0u;
  const std::uint32_t above = corr_range_ != 0 && real >= corr_range_ ? corr_range_ : 0u;
  real = below != 0 ? real + below : real - above;
  return static_cast<std::int32_t>(real);
}

}  // namespace cloudcull_core::laz
