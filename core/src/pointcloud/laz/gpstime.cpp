/*
 * Compresses and decompresses the 64-bit GPS time of each point with an arithmetic coder, in two
 * versions. Each compressor and decompressor keeps the same state: the last time, the last
 * difference, a counter of extreme ratios, two symbol models and an integer codec. init must seed
 * that state from the first item before write or read is called on each following item in order.
 * The writer picks a symbol for how the new time relates to the last difference, then codes a
 * residual; the reader decodes the same symbol and makes the same state updates, so both sides
 * stay in step. Version 2 tracks four sequences, switching between them or starting a new one in a
 * ring slot.
 */
#include "pointcloud/laz/gpstime.hpp"

#include <cmath>

#include "pointcloud/laz/item_common.hpp"

namespace cloudcull_core::laz {
namespace {

// v1 symbols
constexpr std::uint32_t kV1MultiSymbols = 512;  // 0..509 ratios, 510 full, 511 unchanged
// v2 symbols
constexpr std::int32_t kMulti = 500;
// Negative ratios are clamped at -10. Symbols 501..509 carry ratios -1..-9 as 500 - q, and 510
// carries the clamped case.
constexpr std::int32_t kMultiMinus = -10;
// Symbol 511 means the time equals the current sequence's last time.
constexpr std::uint32_t kUnchanged = 511;
// Symbol 512 starts a new sequence; 513..515 switch to sequence last+1..last+3, hence 516 symbols.
constexpr std::uint32_t kCodeFull = 512;
constexpr std::uint32_t kV2MultiSymbols = 516;
// Symbols: 0 unchanged, 1 a 32-bit difference, 2 a new sequence, 3..5 a switch by 1..3 sequences.
constexpr std::uint32_t kV2ZeroDiffSymbols = 6;

// The difference of two time patterns, if it fits 32 bits.
bool diff32(std::uint64_t a, std::uint64_t b, std::int32_t& out) {
  // Unsigned subtraction wraps, so the cast yields the signed difference; a=b-1 gives d=-1, which
  // round-trips through out and fits.
  const std::int64_t d = static_cast<std::int64_t>(a - b);
  out = static_cast<std::int32_t>(d);
  return d == static_cast<std::int64_t>(out);
}

// Multiplies through unsigned so overflow wraps instead of being undefined, letting writer and
// reader compute the same prediction; 500 * 10000000 wraps.
std::int32_t mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// High 32 bits as a signed value, used as an integer-codec prediction.
std::int32_t high32(std::uint64_t v) { return static_cast<std::int32_t>(v >> 32); }

}  // namespace

// Truncation after adding ±0.5 rounds half away from zero: 30/10 gives 3.5, then 3; -15/10 gives
// -2.0, then -2. The negated range test also sends NaN to INT32_MIN.
std::int32_t quantize_ratio(std::int32_t diff, std::int32_t last_diff) {
  const float f = static_cast<float>(diff) / static_cast<float>(last_diff);
  const double v = f >= 0 ? static_cast<double>(f) + 0.5 : static_cast<double>(f) - 0.5;
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// ---- version 1 ----

template <bool Compress>
GpsTimeV1State<Compress>::GpsTimeV1State()
    : multi(kV1MultiSymbols, Compress), zero_diff(3, Compress), ic(32, 6) {}

// last_diff is reset to 0, so the first write after init codes through zero_diff.
template <bool Compress>
void GpsTimeV1State<Compress>::init_state(const std::uint8_t* first_item) {
  last_time = load_u64(first_item);
  last_diff = 0;
  multi_extreme_counter = 0;
  multi.init();
  zero_diff.init();
  ic.init();
}

// Explicit instantiations, because the template members are defined only in this file.
template struct GpsTimeV1State<true>;
template struct GpsTimeV1State<false>;

// With no last difference, the zero_diff model is used; otherwise the multi model codes a bucket
// for the ratio of the new difference to last_diff.
void GpsTimeV1Compressor::write(const std::uint8_t* item) {
  const std::uint64_t t = load_u64(item);
  std::int32_t d;
  if (last_diff == 0) {
    if (t == last_time) {
      enc_.encode_symbol(zero_diff, 0);
      return;
    }
    if (diff32(t, last_time, d)) {
      enc_.encode_symbol(zero_diff, 1);
      ic.compress(enc_, 0, d, 0);
      last_diff = d;
    } else {
      enc_.encode_symbol(zero_diff, 2);
      // A difference too large for 32 bits sends the full time raw, and last_diff stays 0.
      enc_.write_int64(t);
    }
    last_time = t;
    return;
  }
  if (t == last_time) {
    enc_.encode_symbol(multi, 511);
    return;
  }
  if (!diff32(t, last_time, d)) {
    enc_.encode_symbol(multi, 510);
    enc_.write_int64(t);
    last_time = t;
    return;
  }
  // Rounds in float, unlike quantize_ratio: d=25 with last_diff=10 gives 3.0, so q=3. Negative
  // ratios fall to q=0.
  const float f = static_cast<float>(d) / static_cast<float>(last_diff) + 0.5f;
  // Results outside [0, 2^31) become INT32_MIN and are then clamped to 0.
  std::int32_t q = (f >= 0 && f < 2147483648.0f) ? static_cast<std::int32_t>(f) : INT32_MIN;
  if (q < 0) q = 0;
  if (q > 509) q = 509;
  enc_.encode_symbol(multi, static_cast<std::uint32_t>(q));
  // A ratio of one adopts d as the new difference and clears the extreme counter.
  if (q == 1) {
    ic.compress(enc_, last_diff, d, 1);
    last_diff = d;
    multi_extreme_counter = 0;
  } else if (q == 0) {
    // Predicted as a quarter of last_diff. last_diff is replaced only on the fourth extreme point
    // (q 0 or 509) since the counter was last cleared.
    ic.compress(enc_, last_diff / 4, d, 2);
    if (++multi_extreme_counter > 3) {
      last_diff = d;
      multi_extreme_counter = 0;
    }
  } else if (q < 10) {
    // Buckets 2..9, 10..49 and 50..509 use separate contexts 3, 4 and 5; last_diff is kept.
    ic.compress(enc_, mul(q, last_diff), d, 3);
  } else if (q < 50) {
    ic.compress(enc_, mul(q, last_diff), d, 4);
  } else {
    ic.compress(enc_, mul(q, last_diff), d, 5);
    if (q == 509 && ++multi_extreme_counter > 3) {
      last_diff = d;
      multi_extreme_counter = 0;
    }
  }
  last_time = t;
}

// Mirrors write branch for branch; symbol 0 and symbol 511 leave last_time as is.
void GpsTimeV1Decompressor::read(std::uint8_t* item) {
  if (last_diff == 0) {
    const std::uint32_t s = dec_.decode_symbol(zero_diff);
    if (s == 1) {
      last_diff = ic.decompress(dec_, 0, 0);
      // Casting the signed difference to uint64 makes the addition wrap, so negative differences
      // subtract.
      last_time += static_cast<std::uint64_t>(static_cast<std::int64_t>(last_diff));
    } else if (s == 2) {
      last_time = dec_.read_int64();
    }
  } else {
    const std::uint32_t q = dec_.decode_symbol(multi);
    if (q < 510) {
      std::int32_t d;
      const std::int32_t qi = static_cast<std::int32_t>(q);
      if (q == 1) {
        d = ic.decompress(dec_, last_diff, 1);
        last_diff = d;
        multi_extreme_counter = 0;
      } else if (q == 0) {
        d = ic.decompress(dec_, last_diff / 4, 2);
        if (++multi_extreme_counter > 3) {
          last_diff = d;
          multi_extreme_counter = 0;
        }
      } else if (q < 10) {
        d = ic.decompress(dec_, mul(qi, last_diff), 3);
      } else if (q < 50) {
        d = ic.decompress(dec_, mul(qi, last_diff), 4);
      } else {
        d = ic.decompress(dec_, mul(qi, last_diff), 5);
        if (q == 509 && ++multi_extreme_counter > 3) {
          last_diff = d;
          multi_extreme_counter = 0;
        }
      }
      last_time += static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
    } else if (q == 510) {
      // Symbol 510 carries the full raw time and leaves last_diff unchanged.
      last_time = dec_.read_int64();
    }
  }
  store_u64(item, last_time);
}

// ---- version 2 ----

template <bool Compress>
GpsTimeV2State<Compress>::GpsTimeV2State()
    : multi(kV2MultiSymbols, Compress), zero_diff(kV2ZeroDiffSymbols, Compress), ic(32, 9) {}

// Only sequence 0 is seeded from the first item; the other three start at time 0.
template <bool Compress>
void GpsTimeV2State<Compress>::init_state(const std::uint8_t* first_item) {
  last = next = 0;
  for (int i = 0; i < 4; ++i) {
    last_time[i] = 0;
    last_diff[i] = 0;
    multi_extreme_counter[i] = 0;
  }
  last_time[0] = load_u64(first_item);
  multi.init();
  zero_diff.init();
  ic.init();
}

template struct GpsTimeV2State<true>;
template struct GpsTimeV2State<false>;

// Codes through a local copy of the encoder's state (see ArithmeticEncoder).
[[gnu::flatten]] void GpsTimeV2Compressor::write(const std::uint8_t* item) {
  // Codes on a local copy of the cursor; the copy must be written back, or the symbols coded here
  // are lost.
  ArithmeticEncoder::Cursor e = enc_.cursor();
  code(e, item);
  enc_.cursor() = e;
}

[[gnu::always_inline]] inline void GpsTimeV2Compressor::code(ArithmeticEncoder::Cursor& e,
                                                            const std::uint8_t* item) {
  const std::uint64_t t = load_u64(item);
  // At most one switch to another sequence per point: after it, t is close
  // to that sequence's last time.
  for (;;) {
    std::int32_t d;
    if (last_diff[last] == 0) {
      if (t == last_time[last]) {
        e.encode_symbol(zero_diff, 0);
        return;
      }
      if (diff32(t, last_time[last], d)) {
        e.encode_symbol(zero_diff, 1);
        ic.compress(e, 0, d, 0);
        last_diff[last] = d;
        multi_extreme_counter[last] = 0;
        last_time[last] = t;
        return;
      }
      // The difference does not fit 32 bits against the current sequence, so the other sequences
      // are tried in ring order.
      bool switched = false;
      for (std::uint32_t i = 1; i < 4; ++i) {
        std::int32_t other;
        if (diff32(t, last_time[(last + i) & 3], other)) {
          e.encode_symbol(zero_diff, i + 2);
          last = (last + i) & 3;
          switched = true;
          break;
        }
      }
      // Re-codes t against the chosen sequence. Its difference now fits, so the next pass returns.
      if (switched) continue;
      e.encode_symbol(zero_diff, 2);
    } else {
      if (t == last_time[last]) {
        e.encode_symbol(multi, kUnchanged);
        return;
      }
      if (diff32(t, last_time[last], d)) {
        // INT32_MIN from an out-of-range ratio takes the q < 0 path and is clamped to -10.
        const std::int32_t q = quantize_ratio(d, last_diff[last]);
        std::int32_t& counter = multi_extreme_counter[last];
        // Unlike version 1, a ratio of one keeps last_diff and only clears the counter.
        if (q == 1) {
          e.encode_symbol(multi, 1);
          ic.compress(e, last_diff[last], d, 1);
          counter = 0;
        } else if (q > 0) {
          if (q < kMulti) {
            e.encode_symbol(multi, static_cast<std::uint32_t>(q));
            ic.compress(e, mul(q, last_diff[last]), d, q < 10 ? 2 : 3);
          } else {
            e.encode_symbol(multi, kMulti);
            ic.compress(e, mul(kMulti, last_diff[last]), d, 4);
            if (++counter > 3) {
              last_diff[last] = d;
              counter = 0;
            }
          }
        } else if (q < 0) {
          if (q > kMultiMinus) {
            e.encode_symbol(multi, static_cast<std::uint32_t>(kMulti - q));
            ic.compress(e, mul(q, last_diff[last]), d, 5);
          } else {
            e.encode_symbol(multi, static_cast<std::uint32_t>(kMulti - kMultiMinus));
            ic.compress(e, mul(kMultiMinus, last_diff[last]), d, 6);
            if (++counter > 3) {
              last_diff[last] = d;
              counter = 0;
            }
          }
        } else {
          // A ratio that rounds to zero is coded against prediction 0 in context 7.
          e.encode_symbol(multi, 0);
          ic.compress(e, 0, d, 7);
          if (++counter > 3) {
            last_diff[last] = d;
            counter = 0;
          }
        }
        last_time[last] = t;
        return;
      }
      bool switched = false;
      for (std::uint32_t i = 1; i < 4; ++i) {
        std::int32_t other;
        if (diff32(t, last_time[(last + i) & 3], other)) {
          e.encode_symbol(multi, kCodeFull + i);
          last = (last + i) & 3;
          switched = true;
          break;
        }
      }
      if (switched) continue;
      e.encode_symbol(multi, kCodeFull);
    }
    // A new sequence: the high half against the current one, the low half raw.
    ic.compress(e, high32(last_time[last]), high32(t), 8);
    e.write_int(static_cast<std::uint32_t>(t));
    // The new sequence takes the next ring slot, overwriting that slot's old time and difference.
    next = (next + 1) & 3;
    last = next;
    last_diff[last] = 0;
    multi_extreme_counter[last] = 0;
    last_time[last] = t;
    return;
  }
}

// A switch symbol continues the loop to decode against the chosen sequence.
void GpsTimeV2Decompressor::read(std::uint8_t* item) {
  for (int attempt = 0;; ++attempt) {
    // A second switch in one point is never written, so the decoder is marked failed and the
    // current time is stored.
    if (attempt == 2) {  // a writer switches sequences at most once per point
      dec_.mark_failed();
      break;
    }
    bool new_sequence = false;
    if (last_diff[last] == 0) {
      const std::uint32_t s = dec_.decode_symbol(zero_diff);
      if (s == 1) {
        last_diff[last] = ic.decompress(dec_, 0, 0);
        last_time[last] += static_cast<std::uint64_t>(static_cast<std::int64_t>(last_diff[last]));
        multi_extreme_counter[last] = 0;
      } else if (s == 2) {
        new_sequence = true;
      } else if (s > 2) {
        // Symbols 3..5 move the current sequence forward by 1..3.
        last = (last + s - 2) & 3;
        continue;
      }
    } else {
      const std::uint32_t s = dec_.decode_symbol(multi);
      if (s == 1) {
        last_time[last] += static_cast<std::uint64_t>(
            static_cast<std::int64_t>(ic.decompress(dec_, last_diff[last], 1)));
        multi_extreme_counter[last] = 0;
      } else if (s < kUnchanged) {
        std::int32_t d;
        std::int32_t& counter = multi_extreme_counter[last];
        const std::int32_t si = static_cast<std::int32_t>(s);
        if (s == 0) {
          d = ic.decompress(dec_, 0, 7);
          if (++counter > 3) {
            last_diff[last] = d;
            counter = 0;
          }
        } else if (si < kMulti) {
          d = ic.decompress(dec_, mul(si, last_diff[last]), si < 10 ? 2 : 3);
        } else if (si == kMulti) {
          d = ic.decompress(dec_, mul(kMulti, last_diff[last]), 4);
          if (++counter > 3) {
            last_diff[last] = d;
            counter = 0;
          }
        } else {
          // Recovers q: 501..509 give -1..-9, and 510 gives -10, the clamped case.
          const std::int32_t q = kMulti - si;
          if (q > kMultiMinus) {
            d = ic.decompress(dec_, mul(q, last_diff[last]), 5);
          } else {
            d = ic.decompress(dec_, mul(kMultiMinus, last_diff[last]), 6);
            if (++counter > 3) {
              last_diff[last] = d;
              counter = 0;
            }
          }
        }
        last_time[last] += static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
      } else if (s == kCodeFull) {
        new_sequence = true;
      } else if (s > kCodeFull) {
        last = (last + s - kCodeFull) & 3;
        continue;
      }
    }
    if (new_sequence) {
      next = (next + 1) & 3;
      // Decoded against the current sequence before last moves, matching the writer's order of
      // high half, then low half.
      const std::uint32_t high =
          static_cast<std::uint32_t>(ic.decompress(dec_, high32(last_time[last]), 8));
      last_time[next] = (static_cast<std::uint64_t>(high) << 32) | dec_.read_int();
      last = next;
      last_diff[last] = 0;
      multi_extreme_counter[last] = 0;
    }
    break;
  }
  store_u64(item, last_time[last]);
}

}  // namespace cloudcull_core::laz
