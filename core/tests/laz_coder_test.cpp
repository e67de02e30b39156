// The arithmetic coder, its models and the integer compressor on their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "error/precondition.hpp"
#include "pointcloud/laz/arithmetic_decoder.hpp"
#include "pointcloud/laz/arithmetic_encoder.hpp"
#include "pointcloud/laz/integer_codec.hpp"

namespace cloudcull_core::laz {
namespace {

// The 0xAA already in the vector survives, so init adds to the buffer it is given rather than
// clearing it. done on an encoder that coded nothing still appends a fixed four-byte flush.
TEST(ArithmeticCoder, EmptyStreamFlushesToFourBytes) {
  std::vector<std::uint8_t> out{0xAA};
  ArithmeticEncoder enc;
  enc.init(out);
  enc.done();
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xAA, 0x01, 0x00, 0x00, 0x00}));
}

// One operation of a scripted stream: a symbol from a model of `symbols`
// symbols (symbols == 1 means a bit model, 0 means raw bits of width `bits`).
struct Op {
  // Picks which call codes the op. Any value above 1 goes to the one multi-symbol model.
  std::uint32_t symbols;
  // Width of a raw-bit op. Ignored for model ops.
  std::uint32_t bits;
  std::uint32_t value;
};

// Encodes the script with one encoder into a fresh vector. Only models.front() is used, so every
// symbol op adapts the same model. The decoder must replay the ops in the same order, with a
// matching model, to stay in step. The models are taken by reference and end up in their adapted
// state.
std::vector<std::uint8_t> encode_ops(const std::vector<Op>& ops, std::vector<ArithmeticModel>& models,
                                     ArithmeticBitModel& bit_model) {
  std::vector<std::uint8_t> out;
  ArithmeticEncoder enc;
  enc.init(out);
  for (const Op& op : ops) {
    if (op.symbols == 0) {
      enc.write_bits(op.bits, op.value);
    } else if (op.symbols == 1) {
      enc.encode_bit(bit_model, op.value);
    } else {
      enc.encode_symbol(models.front(), op.value);
    }
  }
  // Without done the last symbols stay in the encoder's pending range, and the decoder could not
  // recover them.
  enc.done();
  return out;
}

TEST(ArithmeticCoder, RoundTripsAlphabetsAndRawBits) {
  struct Case {
    std::string name;
    std::uint32_t symbols;  // 0: raw bits, 1: bit model
    std::uint32_t bits;
    bool skewed;  // mostly one value: long runs force count halving
  };
  const std::vector<Case> cases = {
      {"bits uniform", 1, 0, false},       {"bits skewed", 1, 0, true},
      {"2 symbols", 2, 0, false},          {"3 symbols", 3, 0, false},
      {"3 symbols skewed", 3, 0, true},    {"256 symbols", 256, 0, false},
      {"256 symbols skewed", 256, 0, true}, {"2048 symbols", 2048, 0, false},
      {"2048 symbols skewed", 2048, 0, true}, {"raw 1 bit", 0, 1, false},
      {"raw 19 bits", 0, 19, false},       {"raw 20 bits", 0, 20, false},
      {"raw 32 bits", 0, 32, false},       {"raw 32 bits all ones", 0, 32, true},
  };
  // Each case encodes 60000 values of one kind, decodes them with fresh models of the same size
  // and compares them value by value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed is fixed per case, so the index printed on a mismatch reproduces.
    std::mt19937 rng(7);
    std::vector<Op> ops;
    // Bit and raw cases still build an ArithmeticModel, which rejects fewer than two symbols, so
    // they get 2 and never touch it. For example, 256 gives 256, while 1 or 0 gives 2.
    const std::uint32_t n = c.symbols > 1 ? c.symbols : 2;
    for (int i = 0; i < 60000; ++i) {
      std::uint32_t v;
      if (c.symbols == 0) {
        v = c.skewed ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rng());
        // Keeps the low bits: 19 bits masks with 0x7FFFF. Width 32 skips the mask, since 1u << 32
        // is undefined for a 32-bit unsigned.
        if (c.bits < 32) v &= (1u << c.bits) - 1;
      } else {
        // Skewed cases give n - 1 except when rng() % 50 is 0, which is about one value in fifty.
        // The && short-circuits, so uniform cases draw one number per value and skewed cases draw
        // one or two.
        v = c.skewed && rng() % 50 != 0 ? n - 1 : rng() % n;
      }
      ops.push_back({c.symbols, c.bits, v});
    }
    std::vector<ArithmeticModel> enc_models;
    // The encoding and decoding models are built with opposite flags, the same pairing used
    // throughout these tests.
    enc_models.emplace_back(n, true);
    ArithmeticBitModel enc_bit;
    const std::vector<std::uint8_t> bytes = encode_ops(ops, enc_models, enc_bit);

    std::vector<ArithmeticModel> dec_models;
    dec_models.emplace_back(n, false);
    ArithmeticBitModel dec_bit;
    ArithmeticDecoder dec;
    // init needs at least four bytes (see the past-the-end test), which any done() output has.
    ASSERT_TRUE(dec.init(bytes.data(), bytes.size()));
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const Op& op = ops[i];
      std::uint32_t got;
      if (op.symbols == 0) {
        got = dec.read_bits(op.bits);
      } else if (op.symbols == 1) {
        got = dec.decode_bit(dec_bit);
      } else {
        got = dec.decode_symbol(dec_models.front());
      }
      // ASSERT stops at the first mismatch, so a desynchronised stream reports one index instead
      // of thousands.
      ASSERT_EQ(got, op.value) << "at " << i;
    }
    EXPECT_FALSE(dec.failed());
    // The decoder consumes exactly what the encoder emitted.
    EXPECT_EQ(dec.position(), bytes.size());
  }
}

// Interleaves a modelled symbol with 16-, 32- and 64-bit raw writes in one stream. This checks
// that raw widths leave the model and the byte position consistent between both sides.
TEST(ArithmeticCoder, MixedStreamWithIntegersRoundTrips) {
  std::vector<std::uint8_t> out;
  ArithmeticEncoder enc;
  enc.init(out);
  ArithmeticModel em(17, true);
  // Its top bit is set, so the full 64-bit width is exercised.
  const std::uint64_t big = 0xFEDCBA9876543210ull;
  for (int i = 0; i < 1000; ++i) {
    enc.encode_symbol(em, static_cast<std::uint32_t>(i % 17));
    enc.write_short(static_cast<std::uint16_t>(i * 31));
    enc.write_int(0xFFFFFFFFu - static_cast<std::uint32_t>(i));
    enc.write_int64(big + static_cast<std::uint64_t>(i));
  }
  enc.done();
  ArithmeticDecoder dec;
  ASSERT_TRUE(dec.init(out.data(), out.size()));
  ArithmeticModel dm(17, false);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(dec.decode_symbol(dm), static_cast<std::uint32_t>(i % 17));
    // read_short returns 32 bits, so the expected value is the 16-bit value widened. i * 31 peaks
    // at 30969 for i = 999.
    ASSERT_EQ(dec.read_short(), static_cast<std::uint32_t>(static_cast<std::uint16_t>(i * 31)));
    ASSERT_EQ(dec.read_int(), 0xFFFFFFFFu - static_cast<std::uint32_t>(i));
    ASSERT_EQ(dec.read_int64(), big + static_cast<std::uint64_t>(i));
  }
  EXPECT_FALSE(dec.failed());
  EXPECT_EQ(dec.position(), out.size());
}

// init succeeds only from four bytes up. Either way, 100 decodes with a 2048-symbol model run past
// the data and must set failed rather than read beyond the buffer.
TEST(ArithmeticCoder, ReadingPastTheEndFailsWithoutReadingOutOfBounds) {
  const std::vector<std::uint8_t> cases[] = {{}, {0x12}, {0x12, 0x34, 0x56, 0x78}};
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    ArithmeticDecoder dec;
    const bool ok = dec.init(bytes.data(), bytes.size());
    EXPECT_EQ(ok, bytes.size() >= 4);
    ArithmeticModel m(2048, false);
    for (int i = 0; i < 100; ++i) dec.decode_symbol(m);
    EXPECT_TRUE(dec.failed());
  }
}

// Random bytes must still decode to in-range values for every alphabet and for the bit and raw
// reads. Round 0 uses all 0xFF, the value the next test marks as failed.
TEST(ArithmeticCoder, GarbageDecodesWithoutCrashing) {
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::uint8_t> bytes(64);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    if (round == 0) std::fill(bytes.begin(), bytes.end(), 0xFF);
    ArithmeticDecoder dec;
    // The return value is ignored, because 64 bytes always suffice for init.
    dec.init(bytes.data(), bytes.size());
    ArithmeticModel big(2048, false);
    ArithmeticModel small(5, false);
    ArithmeticBitModel bit;
    for (int i = 0; i < 200; ++i) {
      EXPECT_LT(dec.decode_symbol(big), 2048u);
      EXPECT_LT(dec.decode_symbol(small), 5u);
      EXPECT_LT(dec.decode_bit(bit), 2u);
      EXPECT_LT(dec.read_bits(7), 128u);
    }
  }
}

// The decoder's lookup table at its top end: a value just below length
// divides to a little past the 15-bit range, which must still be the last
// symbol of any alphabet; a value at length no encoder writes, so it marks
// the stream failed (and decoding goes on within bounds).
TEST(ArithmeticCoder, ValuesAtTheTopOfTheRange) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool failed;
  };
  const Case cases[] = {
      {"just below length", {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"at length", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
  };
  for (const auto& c : cases) {
    // Alphabet sizes range from the smallest to the largest allowed, with 3 and 17 covering sizes
    // that are not powers of two.
    for (std::uint32_t symbols : {2u, 3u, 17u, 256u, 2048u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(symbols) + " symbols");
      ArithmeticDecoder dec;
      ASSERT_TRUE(dec.init(c.bytes.data(), c.bytes.size()));
      ArithmeticModel m(symbols, false);
      // Both inputs decode to the last symbol. Only failed() tells them apart.
      EXPECT_EQ(dec.decode_symbol(m), symbols - 1);
      EXPECT_EQ(dec.failed(), c.failed);
    }
  }
}

TEST(ArithmeticModel, RejectsAlphabetsOutsideTwoTo2048) {
  // 0 and 1 lie below the allowed range and 2049 lies one above it. The message is compared
  // verbatim, so rewording it breaks this test.
  for (std::uint32_t n : {0u, 1u, 2049u}) {
    SCOPED_TRACE(n);
    try {
      ArithmeticModel m(n, false);
      FAIL() << "no exception";
    } catch (const PreconditionFailure& e) {
      EXPECT_EQ(std::string(e.what()),
                "arithmetic model with " + std::to_string(n) + " symbols (2 to 2048 allowed)");
    }
  }
}

// Compresses every (pred, real) pair while cycling the context as i % contexts and recording k
// each time. It then decompresses with the same context sequence and checks both the value and k.
TEST(IntegerCodec, RoundTripsEdgesForSeveralWidths) {
  struct Case {
    std::uint32_t bits;
    std::uint32_t contexts;
  };
  const std::vector<Case> cases = {{8, 2}, {16, 4}, {32, 1}, {32, 22}};
  for (const Case& c : cases) {
    SCOPED_TRACE("bits " + std::to_string(c.bits) + " contexts " + std::to_string(c.contexts));
    // (pred, real) pairs: correctors 0, +-1, +-2^k, 2^k+1, -(2^k-1), and the range ends.
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    // 32-bit fields are signed; narrower ones are unsigned. For example, 8 bits gives 0..255 and
    // 16 bits gives 0..65535.
    const std::int64_t lo = c.bits == 32 ? INT32_MIN : 0;
    const std::int64_t hi = c.bits == 32 ? INT32_MAX : (std::int64_t{1} << c.bits) - 1;
    const std::int64_t preds[] = {0, 1, -1, 1000, lo, hi, hi / 2};
    for (std::int64_t p : preds) {
      // Predictions outside the field are dropped: -1 and 1000 for 8 bits.
      if (p < lo || p > hi) continue;
      std::vector<std::int64_t> reals = {p, p + 1, p - 1, lo, hi, lo + 1, hi - 1};
      for (std::uint32_t k = 1; k < c.bits; ++k) {
        const std::int64_t pk = std::int64_t{1} << k;
        // For k = 1 the offsets are 2, -2, 3 and -1. Sums that leave the field are filtered below.
        for (std::int64_t d : {pk, -pk, pk + 1, -(pk - 1)}) reals.push_back(p + d);
      }
      for (std::int64_t r : reals) {
        if (r < lo || r > hi) continue;
        pairs.emplace_back(static_cast<std::int32_t>(p), static_cast<std::int32_t>(r));
      }
    }
    std::vector<std::uint8_t> out;
    ArithmeticEncoder enc;
    enc.init(out);
    IntegerCompressor ic(c.bits, c.contexts);
    ic.init();
    std::vector<std::uint32_t> ks;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      ic.compress(enc, pairs[i].first, pairs[i].second, static_cast<std::uint32_t>(i % c.contexts));
      // k is read after each compress, and the decompressor must report the same k for the same
      // pair.
      ks.push_back(ic.k());
    }
    enc.done();
    ArithmeticDecoder dec;
    ASSERT_TRUE(dec.init(out.data(), out.size()));
    IntegerDecompressor id(c.bits, c.contexts);
    id.init();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const std::int32_t got =
          id.decompress(dec, pairs[i].first, static_cast<std::uint32_t>(i % c.contexts));
      ASSERT_EQ(got, pairs[i].second) << "pred " << pairs[i].first;
      ASSERT_EQ(id.k(), ks[i]);
    }
    EXPECT_FALSE(dec.failed());
    EXPECT_EQ(dec.position(), out.size());
  }
}

// Worked from the table: corrector +1 gives k 0, +2 gives 1, +4 gives 2, +5 gives 3, -1 gives 1
// and -3 gives 2. The last two rows wrap in 32 bits: INT32_MIN to INT32_MAX is -1 (k 1), and
// INT32_MAX to INT32_MIN is +1 (k 0).
TEST(IntegerCodec, KIsTheMagnitudeClassOfTheCorrector) {
  struct Case {
    std::int32_t pred;
    std::int32_t real;
    std::uint32_t k;
  };
  const std::vector<Case> cases = {
      {5, 5, 0},           {5, 6, 0},           {5, 4, 1},          {5, 7, 1},
      {0, 4, 2},           {0, -3, 2},          {0, 5, 3},          {0, 1 << 20, 20},
      {0, INT32_MAX, 31},  {0, INT32_MIN, 32},  {INT32_MIN, INT32_MAX, 1},
      {INT32_MAX, INT32_MIN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pred) + " -> " + std::to_string(c.real));
    std::vector<std::uint8_t> out;
    ArithmeticEncoder enc;
    enc.init(out);
    IntegerCompressor ic(32, 1);
    ic.init();
    // No context is given here, so compress and decompress use their default.
    ic.compress(enc, c.pred, c.real);
    EXPECT_EQ(ic.k(), c.k);
    enc.done();
    ArithmeticDecoder dec;
    ASSERT_TRUE(dec.init(out.data(), out.size()));
    IntegerDecompressor id(32, 1);
    id.init();
    EXPECT_EQ(id.decompress(dec, c.pred), c.real);
    EXPECT_EQ(id.k(), c.k);
  }
}

TEST(IntegerCodec, EightBitValuesWrapAroundTheRange) {
  // A 16-bit field seen as unsigned: 65535 after 0 is a corrector of -1.
  std::vector<std::uint8_t> out;
  ArithmeticEncoder enc;
  enc.init(out);
  IntegerCompressor ic(16, 1);
  ic.init();
  ic.compress(enc, 0, 65535);
  // k 1 here matches the corrector -1 of 5 to 4 in the previous test.
  EXPECT_EQ(ic.k(), 1u);
  ic.compress(enc, 65535, 0);
  // 65535 back to 0 is +1 after wrapping, so k is 0.
  EXPECT_EQ(ic.k(), 0u);
  enc.done();
  ArithmeticDecoder dec;
  ASSERT_TRUE(dec.init(out.data(), out.size()));
  IntegerDecompressor id(16, 1);
  id.init();
  EXPECT_EQ(id.decompress(dec, 0), 65535);
  EXPECT_EQ(id.decompress(dec, 65535), 0);
}

}  // namespace
}  // namespace cloudcull_core::laz
