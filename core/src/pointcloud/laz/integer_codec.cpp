#include "pointcloud/laz/integer_codec.hpp"

#include <string>

#include "error/precondition.hpp"

namespace cloudcull_core::laz {

IntegerCodecBase::IntegerCodecBase(std::uint32_t bits, std::uint32_t contexts,
                                   std::uint32_t bits_high, std::uint32_t range, bool compress)
    : contexts_(contexts),
      bits_high_(bits_high),
      bits_models_(0, 2, compress),
      corrector_models_(0, 2, compress) {
  if (contexts == 0 || bits_high == 0 || bits_high > 11 || bits == 0 || bits > 32) {
    throw PreconditionFailure("integer codec with bits " + std::to_string(bits) + ", contexts " +
                              std::to_string(contexts) + ", bits_high " +
                              std::to_string(bits_high));
  }
  if (range != 0) {
    corr_bits_ = 0;
    corr_range_ = range;
    for (std::uint32_t r = range; r != 0; r >>= 1) ++corr_bits_;
    if ((range & (range - 1)) == 0) --corr_bits_;
    corr_min_ = -static_cast<std::int32_t>(range / 2);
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
  bits_models_ = LazyModelBank(contexts, corr_bits_ + 1, compress);
  std::vector<std::uint32_t> corrector_symbols;
  for (std::uint32_t i = 1; i <= corr_bits_; ++i) {
    corrector_symbols.push_back(i <= bits_high ? (1u << i) : (1u << bits_high));
  }
  corrector_models_ = LazyModelBank(corrector_symbols, compress);
}

void IntegerCodecBase::init_models() {
  bits_models_.reset();
  corrector0_.init();
  corrector_models_.reset();
  k_ = 0;
}

IntegerCompressor::IntegerCompressor(std::uint32_t bits, std::uint32_t contexts,
                                     std::uint32_t bits_high, std::uint32_t range)
    : IntegerCodecBase(bits, contexts, bits_high, range, true) {}

void IntegerCompressor::compress(ArithmeticEncoder& enc, std::int32_t pred, std::int32_t real,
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
  std::uint32_t k = 0;
  for (std::uint32_t v = c1; v != 0; v >>= 1) ++k;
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

IntegerDecompressor::IntegerDecompressor(std::uint32_t bits, std::uint32_t contexts,
                                         std::uint32_t bits_high, std::uint32_t range)
    : IntegerCodecBase(bits, contexts, bits_high, range, false) {}

std::int32_t IntegerDecompressor::decompress(ArithmeticDecoder& dec, std::int32_t pred,
                                             std::uint32_t context) {
  const std::uint32_t k = dec.decode_symbol(bits_models_[context]);
  k_ = k;
  std::uint32_t c;
  if (k == 0) {
    c = dec.decode_bit(corrector0_);
  } else if (k < 32) {
    if (k <= bits_high_) {
      c = dec.decode_symbol(corrector_models_[k - 1]);
    } else {
      const std::uint32_t k1 = k - bits_high_;
      const std::uint32_t hi = dec.decode_symbol(corrector_models_[k - 1]);
      const std::uint32_t lo = dec.read_bits(k1);
      c = (hi << k1) | lo;
    }
    if (c >= (1u << (k - 1))) {
      c += 1;
    } else {
      c -= (1u << k) - 1;
    }
  } else {
    c = static_cast<std::uint32_t>(corr_min_);
  }
  std::uint32_t real = static_cast<std::uint32_t>(pred) + c;
  if (static_cast<std::int32_t>(real) < 0) {
    real += corr_range_;
  } else if (corr_range_ != 0 && real >= corr_range_) {
    real -= corr_range_;
  }
  return static_cast<std::int32_t>(real);
}

}  // namespace cloudcull_core::laz
