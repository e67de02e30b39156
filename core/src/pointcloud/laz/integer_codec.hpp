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
  void init_models();

  std::uint32_t contexts_;
  std::uint32_t bits_high_;
  std::uint32_t corr_bits_ = 0;
  std::uint32_t corr_range_ = 0;
  std::int32_t corr_min_ = 0;
  std::int32_t corr_max_ = 0;
  std::uint32_t k_ = 0;
  LazyModelBank bits_models_;       // one per context: codes k
  ArithmeticBitModel corrector0_;  // k == 0
  LazyModelBank corrector_models_;  // index k - 1 for 1 <= k <= corr_bits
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

}  // namespace cloudcull_core::laz
