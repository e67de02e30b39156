// Integer compressor: codes `real` given a prediction as the corrector
// real - pred, split into a magnitude class k (one adaptive model per context)
// and the position inside that class (shared models plus raw low bits).
#pragma once

#include <bit>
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
  // `enc`: an ArithmeticEncoder or its Cursor.
  template <class Encoder>
  void compress(Encoder& enc, std::int32_t pred, std::int32_t real, std::uint32_t context = 0);
};

class IntegerDecompressor : public IntegerCodecBase {
 public:
  explicit IntegerDecompressor(std::uint32_t bits = 16, std::uint32_t contexts = 1,
                               std::uint32_t bits_high = 8, std::uint32_t range = 0);
  void init() { init_models(); }
  std::int32_t decompress(ArithmeticDecoder& dec, std::int32_t pred, std::uint32_t context = 0);
};

template <class Encoder>
inline void IntegerCompressor::compress(Encoder& enc, std::int32_t pred, std::int32_t real,
                                        std::uint32_t context) {
  // Wrapping difference, folded into [corr_min, corr_max].
  std::uint32_t cu = static_cast<std::uint32_t>(real) - static_cast<std::uint32_t>(pred);
  std::int32_t c = static_cast<std::int32_t>(cu);
  if (c < corr_min_) {
    cu += corr_range_;
  } else if (c > corr_max_) {
    cu -= corr_range_;
  }
  c = static_cast<std::int32_t>(cu);
  // k: smallest value with c in [-(2^k - 1), 2^k].
  const std::uint32_t c1 = c <= 0 ? 0u - cu : cu - 1;
  const auto k = static_cast<std::uint32_t>(std::bit_width(c1));
  k_ = k;
  enc.encode_symbol(bits_models_[context], k);
  if (k == 0) {
    enc.encode_bit(corrector0_, cu);  // c is 0 or 1
  } else if (k < 32) {
    // Map c into [0, 2^k - 1].
    const std::uint32_t m = c < 0 ? cu + ((1u << k) - 1) : cu - 1;
    if (k <= bits_high_) {
      enc.encode_symbol(corrector_models_[k - 1], m);
    } else {
      const std::uint32_t k1 = k - bits_high_;
      enc.encode_symbol(corrector_models_[k - 1], m >> k1);
      enc.write_bits(k1, m & ((1u << k1) - 1));
    }
  }
}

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
