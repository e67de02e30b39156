/*
 * Encodes and decodes the 30-byte POINT14 record as nine independent arithmetic-coded layers, with
 * XY first and GPS time last. Each scanner channel gets its own Context of models, integer coders
 * and predictors. A context is created the first time a chunk switches to that channel and is
 * seeded from the previous channel's last point. Both sides begin with init on the chunk's first
 * raw item, then code each later point in order. The encoder buffers every layer, writes a layer
 * other than XY and Z only once its value has changed, and replays the earlier points into that
 * layer at the first change. After done, append_sizes and append_layers emit nine sizes and then
 * the written buffers in layer order.
 */
#include "pointcloud/laz/point14.hpp"

#include <bit>
#include <type_traits>

#include "pointcloud/laz/integer_codec.hpp"
#include "text/text.hpp"

namespace cloudcull_core::laz {

using layered::load_u16;
using layered::load_u32;
using layered::load_u64;
using layered::store_u16;
using layered::store_u32;
using layered::store_u64;

// Writes fields at fixed offsets, x/y/z at 0, 4 and 8 through GPS bits at 22 to 29;
// gps_time_change is not part of the 30 bytes.
void Point14Fields::store(std::uint8_t* p) const {
  store_u32(p, static_cast<std::uint32_t>(x));
  store_u32(p + 4, static_cast<std::uint32_t>(y));
  store_u32(p + 8, static_cast<std::uint32_t>(z));
  store_u16(p + 12, intensity);
  p[14] = returns;
  p[15] = flags;
  p[16] = classification;
  p[17] = user_data;
  store_u16(p + 18, scan_angle);
  store_u16(p + 20, point_source);
  store_u64(p + 22, gps_bits);
}

namespace {

// Return map for six contexts, by number of returns (row) and return number.
constexpr std::uint8_t kReturnMap6[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5}, {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3}, {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5},
};

// Return level for eight contexts: |n - r| capped at 7.
inline std::uint32_t return_level8(std::uint32_t n, std::uint32_t r) {
  // For example, n 15 and r 1 give 14, which is capped to 7; this value indexes the eight last_z
  // predictors.
  const std::uint32_t d = n > r ? n - r : r - n;
  return d < 7 ? d : 7;
}

// Context of the previous point's return: first 1, last 2, GPS time changed 4.
inline std::uint32_t last_point_return(const Point14Fields& p) {
  // The sum ranges from 0 to 7 and selects one of the eight change-mask models; a single return
  // after a time change gives 1 + 2 + 4 = 7.
  return (p.return_number() == 1 ? 1u : 0u) + (p.return_number() >= p.number_of_returns() ? 2u : 0u) +
         (p.gps_time_change ? 4u : 0u);
}

// Context of the current point's return: single 3, first 2, last 1, middle 0.
inline std::uint32_t current_point_return(std::uint32_t n, std::uint32_t r) {
  // For example, n 3 and r 2 give 0, and n 1 and r 1 give 3; the result is the intensity context
  // and the classification bit.
  return (r == 1 ? 2u : 0u) + (r >= n ? 1u : 0u);
}

inline std::uint32_t xy_context(std::uint32_t n, std::uint32_t k) {
  // Rounds k down to even, caps it at 20 and adds 1 for single returns, so the result lies in
  // 0..21; for n 1 and k 7 it gives 1 + 6 = 7.
  return (n == 1 ? 1u : 0u) + (k < 20 ? (k & ~1u) : 20u);
}

inline std::uint32_t z_context(std::uint32_t n, std::uint32_t k) {
  // Same as xy_context but capped at 18, giving 0..19; z is constructed with 20 here.
  return (n == 1 ? 1u : 0u) + (k < 18 ? (k & ~1u) : 18u);
}

inline std::int32_t wrap_mul(std::int32_t a, std::int32_t b) {
  // Multiplies through unsigned so the product wraps modulo 2^32 instead of overflowing a signed
  // int.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// Upper 32 bits of a GPS bit pattern, read as signed; new sequences code their high half against
// it.
inline std::int32_t high_half(std::uint64_t v) { return static_cast<std::int32_t>(v >> 32); }

// A 64-bit difference that fits 32 bits, or nothing.
inline bool fits_i32(std::int64_t d) { return d >= INT32_MIN && d <= INT32_MAX; }

// Differences are taken on the raw 64-bit patterns of the doubles, wrapping, not on the time
// values.
inline std::int64_t time_diff(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a - b); }

// The multiplier of the GPS difference to its predecessor: a single-precision
// quotient rounded half away from zero in double precision. A quotient out of
// the 32-bit range gives INT32_MIN, as the reference x86 conversion does.
inline std::int32_t quantize_multiplier(std::int32_t diff, std::int32_t last_diff) {
  // Callers only pass a nonzero last_diff. For example, 30 over 10 gives 3.0, then 3.5, then 3;
  // -25 over 10 gives -2.5, then -3.0, then -3.
  const float f = static_cast<float>(diff) / static_cast<float>(last_diff);
  const double v = f >= 0 ? static_cast<double>(f) + 0.5 : static_cast<double>(f) - 0.5;
  // The negated test also sends NaN to INT32_MIN.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// Multiplier symbols: 0 to 500 code themselves, 501 to 509 code 500 minus the symbol (that is -1
// to -9), 510 codes -10 and below, 511 opens a sequence, and 512 to 514 jump 1 to 3 sequences
// ahead.
constexpr std::uint32_t kGpsMulti = 500;
constexpr std::int32_t kGpsMultiMinus = -10;
constexpr std::uint32_t kGpsMultiMinusSymbol = 510;  // multiplier -10 and below
constexpr std::uint32_t kGpsCodeFull = 511;          // new sequence in the multiplier model
constexpr std::uint32_t kGpsMultiSymbols = 515;
// Zero-difference symbols: 0 codes a first difference, 1 opens a sequence, and 2 to 4 jump 1 to 3
// sequences ahead.
constexpr std::uint32_t kGpsZeroDiffSymbols = 5;

// A valid stream switches GPS sequences at most once per point.
constexpr int kGpsMaxPasses = 4;

// Predictor of recent differences over five sorted values (not a true
// median of the last five: replicated as the format defines it).
struct Median5 {
  std::int32_t v[5] = {0, 0, 0, 0, 0};
  bool high = true;

  std::int32_t get() const { return v[2]; }
  // Keeps v sorted and alternately drops the top or the bottom end; from zeros, add(5) only sets
  // v[4], so get() still returns 0.
  void add(std::int32_t x) {
    if (high) {
      if (x < v[2]) {
        v[4] = v[3];
        v[3] = v[2];
        if (x < v[0]) {
          v[2] = v[1];
          v[1] = v[0];
          v[0] = x;
        } else if (x < v[1]) {
          v[2] = v[1];
          v[1] = x;
        } else {
          v[2] = x;
        }
      } else {
        if (x < v[3]) {
          v[4] = v[3];
          v[3] = x;
        } else {
          v[4] = x;
        }
        high = false;
      }
    } else {
      if (v[2] < x) {
        v[0] = v[1];
        v[1] = v[2];
        if (v[4] < x) {
          v[2] = v[3];
          v[3] = v[4];
          v[4] = x;
        } else if (v[3] < x) {
          v[2] = v[3];
          v[3] = x;
        } else {
          v[2] = x;
        }
      } else {
        if (v[1] < x) {
          v[0] = v[1];
          v[1] = x;
        } else {
          v[0] = x;
        }
        high = true;
      }
    }
  }
};

// Up to four interleaved GPS time sequences.
struct GpsSequences {
  // A diff of 0 marks a sequence with no difference yet. last is the sequence in use, next the
  // slot most recently opened; new sequences rotate through the four slots.
  std::array<std::uint64_t, 4> time{};
  std::array<std::int32_t, 4> diff{};
  std::array<std::int32_t, 4> counter{};
  std::uint32_t last = 0;
  std::uint32_t next = 0;

  // After a large multiplier: adopt the difference after four in a row.
  void count_extreme(std::int32_t d) {
    // The counter resets only on multiplier 1 or on adoption, so the fourth extreme since then
    // replaces the sequence's difference.
    if (++counter[last] > 3) {
      diff[last] = d;
      counter[last] = 0;
    }
  }
};

}  // namespace

namespace point14_detail {

// Everything one scanner channel keeps: models, integer coders, predictors
// and its last point.
template <bool kCompress>
struct Context {
  using Ic = std::conditional_t<kCompress, IntegerCompressor, IntegerDecompressor>;

  // XY layer: change mask, channel, returns, X and Y.
  std::vector<ArithmeticModel> changed = layered::make_models(8, 128, kCompress);
  // Three symbols code a channel step of 1 to 3, since a changed channel is never the same one.
  ArithmeticModel scanner_channel{3, kCompress};
  layered::LazyModels<16> number_of_returns{16, kCompress};
  layered::LazyModels<16> return_number{16, kCompress};
  // Thirteen symbols cover every return-number step except 0, +1 and -1, which the low mask bits
  // already code.
  ArithmeticModel return_number_gps_same{13, kCompress};
  // dx uses contexts 0..1, and dy uses xy_context's 0..21, matching the counts given here.
  Ic dx{32, 2};
  Ic dy{32, 22};
  // Twelve slots: kReturnMap6 gives values 0..5, doubled plus the time-change bit.
  std::array<Median5, 12> x_median{};
  std::array<Median5, 12> y_median{};
  // Z layer.
  Ic z{32, 20};
  std::array<std::int32_t, 8> last_z{};
  // Classification, flags and user data layers.
  layered::LazyModels<64> classification{256, kCompress};
  layered::LazyModels<64> flags{64, kCompress};
  layered::LazyModels<64> user_data{256, kCompress};
  // Intensity, scan angle and point source layers.
  Ic intensity{16, 4};
  // Indexed by current_point_return * 2 plus the time-change bit.
  std::array<std::uint16_t, 8> last_intensity{};
  Ic scan_angle{16, 2};
  Ic point_source{16, 1};
  // GPS time layer.
  ArithmeticModel gps_multi{kGpsMultiSymbols, kCompress};
  ArithmeticModel gps_zero_diff{kGpsZeroDiffSymbols, kCompress};
  // The GPS coder uses contexts 0..8: 0 first difference, 1 to 6 by multiplier kind, 7 multiplier
  // 0, 8 the high half of a new sequence.
  Ic gps{32, 9};
  GpsSequences gps_state;

  Point14Fields last;

  // Fresh models; predictors seeded from `src`.
  void start(const Point14Fields& src) {
    // Runs at each chunk start and on each first switch to a channel, so nothing carries over from
    // an earlier chunk.
    for (auto& m : changed) m.init();
    scanner_channel.init();
    number_of_returns.reset();
    return_number.reset();
    return_number_gps_same.init();
    dx.init();
    dy.init();
    x_median.fill(Median5{});
    y_median.fill(Median5{});
    z.init();
    last_z.fill(src.z);
    classification.reset();
    flags.reset();
    user_data.reset();
    intensity.init();
    last_intensity.fill(src.intensity);
    scan_angle.init();
    point_source.init();
    gps_multi.init();
    gps_zero_diff.init();
    gps.init();
    gps_state = GpsSequences{};
    // Slot 0 starts with diff 0, so the first time change goes through the zero-difference model.
    gps_state.time[0] = src.gps_bits;
    last = src;
    // The seed point counts as having no time change when choosing the first change-mask model.
    last.gps_time_change = false;
  }
};

}  // namespace point14_detail

// ---------------------------------------------------------------- decoder

Point14Decoder::Point14Decoder(bool version4) : version4_(version4) {}
Point14Decoder::Point14Decoder(Point14Decoder&&) noexcept = default;
Point14Decoder& Point14Decoder::operator=(Point14Decoder&&) noexcept = default;
Point14Decoder::~Point14Decoder() = default;

Point14Decoder::Context& Point14Decoder::open_context(std::uint32_t channel, Point14Fields src) {
  // An allocated context is reused and only reseeded, which avoids a new allocation per chunk.
  auto& slot = contexts_[channel];
  if (!slot) slot = std::make_unique<Context>();
  slot->start(src);
  used_[channel] = true;
  return *slot;
}

Result<void, LasError> Point14Decoder::init(const std::uint8_t* first_item, std::span<const layered::Layer> layers,
                                            std::uint32_t& context) {
  static constexpr const char* kNames[kPoint14Layers] = {
      "XY", "Z", "classification", "flags", "intensity", "scan angle", "user data", "point source", "GPS time"};
  for (std::size_t i = 0; i < kPoint14Layers; ++i) {
    present_[i] = !layers[i].empty();
    // A present layer needs at least four bytes and a successful decoder init; an empty layer
    // counts as absent and is skipped by read.
    if (present_[i] && (layers[i].size() < 4 || !decoders_[i].init(layers[i].data(), layers[i].size()))) {
      return LasError(LasError::Kind::Laz,
                      text::format("LAZ POINT14 {} layer of {} bytes is too short", kNames[i], layers[i].size()));
    }
  }
  if (!present_[kLayerXY]) return LasError(LasError::Kind::Laz, "LAZ POINT14 XY layer is empty");
  // Clearing used_ makes every channel other than the first reseed on its first switch in this
  // chunk.
  used_.fill(false);
  corrupt_ = false;
  const Point14Fields first = Point14Fields::load(first_item);
  current_ = first.channel();
  open_context(current_, first);
  // Reports the first point's channel to the caller.
  context = current_;
  return {};
}

bool Point14Decoder::failed() const {
  // A failed present layer or a GPS stream that switched sequences too often both count.
  if (corrupt_) return true;
  for (std::size_t i = 0; i < kPoint14Layers; ++i) {
    if (present_[i] && decoders_[i].failed()) return true;
  }
  return false;
}

// The XY layer of one point: change mask, channel switch, returns, X and Y.
// Leaves `c` on the point's channel context, whose `last` then holds the new
// returns, X and Y. Shared by read() and read_xyz(), which must agree.
struct Point14Decoder::XyStep {
  std::uint32_t mask;
  std::uint32_t n;
  std::uint32_t r;
  bool channel_changed;
};

// The order is fixed: mask, channel, count, return number, X, then Y, because Y's context uses
// dx's k after coding X.
[[gnu::always_inline]] inline Point14Decoder::XyStep Point14Decoder::read_xy(Context*& c) {
  ArithmeticDecoder& xy = decoders_[kLayerXY];
  XyStep step{};
  // The model is chosen from the point before any channel switch, as the encoder does.
  step.mask = xy.decode_symbol(c->changed[last_point_return(c->last)]);
  if (step.mask & 0x40) [[unlikely]] {
    // For example, current 3 and symbol 1 give (3 + 2) & 3 = 1.
    const std::uint32_t channel = (current_ + xy.decode_symbol(c->scanner_channel) + 1) & 3;
    // A new channel is seeded from the previous channel's last point.
    if (!used_[channel]) open_context(channel, c->last);
    current_ = channel;
    c = contexts_[channel].get();
    c->last.set_channel(channel);
    step.channel_changed = true;
  }

  Point14Fields& last = c->last;
  const bool gps_changed = (step.mask & 0x10) != 0;
  const std::uint32_t last_n = last.number_of_returns();
  const std::uint32_t last_r = last.return_number();
  const std::uint32_t n = (step.mask & 0x04) ? xy.decode_symbol(c->number_of_returns[last_n]) : last_n;
  std::uint32_t r;
  switch (step.mask & 3) {
    case 0:
      r = last_r;
      break;
    case 1:
      r = (last_r + 1) & 15;
      break;
    case 2:
      r = (last_r + 15) & 15;
      break;
    default:
      r = gps_changed ? xy.decode_symbol(c->return_number[last_r])
                      : (last_r + xy.decode_symbol(c->return_number_gps_same) + 2) & 15;
      break;
  }
  last.returns = static_cast<std::uint8_t>((n << 4) | r);
  step.n = n;
  step.r = r;

  // For example, n 2 and r 1 map to 1, giving slot 2, or 3 after a time change.
  const std::uint32_t slot = (std::uint32_t{kReturnMap6[n][r]} << 1) | (gps_changed ? 1 : 0);
  const std::int32_t dx = c->dx.decompress(xy, c->x_median[slot].get(), n == 1 ? 1 : 0);
  // Adds through unsigned so coordinates wrap instead of overflowing.
  last.x = static_cast<std::int32_t>(static_cast<std::uint32_t>(last.x) + static_cast<std::uint32_t>(dx));
  c->x_median[slot].add(dx);
  const std::int32_t dy = c->dy.decompress(xy, c->y_median[slot].get(), xy_context(n, c->dx.k()));
  last.y = static_cast<std::int32_t>(static_cast<std::uint32_t>(last.y) + static_cast<std::uint32_t>(dy));
  c->y_median[slot].add(dy);
  return step;
}

inline void Point14Decoder::read_z(Context& c, const XyStep& step) {
  // For example, k values 6 and 9 give 7, and z_context(2, 7) is 6.
  const std::uint32_t kz = (c.dx.k() + c.dy.k()) / 2;
  const std::uint32_t l = return_level8(step.n, step.r);
  // Z is predicted from the last Z at the same return level, not from the previous point.
  c.last.z = c.z.decompress(decoders_[kLayerZ], c.last_z[l], z_context(step.n, kz));
  c.last_z[l] = c.last.z;
}

void Point14Decoder::read(std::uint8_t* item, std::uint32_t& context) {
  Context* c = contexts_[current_].get();
  const XyStep step = read_xy(c);
  // Version 4 reports the channel for every point, otherwise only on a change.
  if (step.channel_changed) context = current_;
  if (version4_) context = current_;

  Point14Fields& last = c->last;
  const std::uint32_t mask = step.mask;
  const bool gps_changed = (mask & 0x10) != 0;
  const std::uint32_t cpr = current_point_return(step.n, step.r);
  if (present_[kLayerZ]) read_z(*c, step);
  if (present_[kLayerClassification]) {
    // Uses the previous classification before overwriting it, the same index the encoder builds.
    const std::uint32_t index = ((last.classification & 0x1Fu) << 1) + (cpr == 3 ? 1 : 0);
    last.classification =
        static_cast<std::uint8_t>(decoders_[kLayerClassification].decode_symbol(c->classification[index]));
  }
  if (present_[kLayerFlags]) {
    const std::uint32_t f = decoders_[kLayerFlags].decode_symbol(c->flags[last.coded_flags()]);
    // Symbol bits 4-5 move to bits 6-7, the old bits 4-5 are kept, and the low nibble comes from
    // the symbol; f 0x35 gives 0xC5 when the old bits 4-5 are clear.
    last.flags = static_cast<std::uint8_t>(((f & 0x30) << 2) | (last.flags & 0x30) | (f & 0x0F));
  }
  if (present_[kLayerIntensity]) {
    const std::uint32_t index = (cpr << 1) | (gps_changed ? 1 : 0);
    last.intensity = static_cast<std::uint16_t>(
        c->intensity.decompress(decoders_[kLayerIntensity], c->last_intensity[index], cpr));
    c->last_intensity[index] = last.intensity;
  }
  // Without the mask bit or the layer, the previous angle carries over unchanged.
  if ((mask & 0x08) && present_[kLayerScanAngle]) {
    last.scan_angle = static_cast<std::uint16_t>(
        c->scan_angle.decompress(decoders_[kLayerScanAngle], last.scan_angle, gps_changed ? 1 : 0));
  }
  if (present_[kLayerUserData]) {
    last.user_data =
        static_cast<std::uint8_t>(decoders_[kLayerUserData].decode_symbol(c->user_data[last.user_data / 4]));
  }
  if ((mask & 0x20) && present_[kLayerPointSource]) {
    last.point_source =
        static_cast<std::uint16_t>(c->point_source.decompress(decoders_[kLayerPointSource], last.point_source, 0));
  }
  if (gps_changed && present_[kLayerGpsTime]) {
    read_gps_time(*c);
    // The point takes the time of whichever sequence read_gps_time left current.
    last.gps_bits = c->gps_state.time[c->gps_state.last];
  }
  // Recorded after decoding so the next point's change-mask model sees it.
  last.gps_time_change = gps_changed;
  last.store(item);
}

template <bool kWithZ, bool kReturns>
void Point14Decoder::read_xyz_run(std::uint32_t count, std::int32_t* x, std::int32_t* y, std::int32_t* z,
                                  std::uint64_t* returns) {
  const bool z_present = present_[kLayerZ];
  Context* c = contexts_[current_].get();
  for (std::uint32_t i = 0; i < count; ++i) {
    const XyStep step = read_xy(c);
    Point14Fields& last = c->last;
    if constexpr (kWithZ) {
      // Without a Z layer every point keeps the Z of the chunk's first point.
      if (z_present) read_z(*c, step);
      z[i] = last.z;
    }
    if constexpr (kReturns) ++returns[step.r];
    last.gps_time_change = (step.mask & 0x10) != 0;
    x[i] = last.x;
    y[i] = last.y;
    // As in read(): a layer that ran out stays failed, so stop.
    if (((i + 1) & 4095) == 0 && failed()) return;
  }
}

void Point14Decoder::read_xyz(std::uint32_t count, std::int32_t* x, std::int32_t* y, std::int32_t* z,
                              std::uint64_t* returns) {
  // The four instantiations keep null checks out of the per-point loop.
  if (returns != nullptr) {
    if (z != nullptr) {
      read_xyz_run<true, true>(count, x, y, z, returns);
    } else {
      read_xyz_run<false, true>(count, x, y, nullptr, returns);
    }
  } else if (z != nullptr) {
    read_xyz_run<true, false>(count, x, y, z, nullptr);
  } else {
    read_xyz_run<false, false>(count, x, y, nullptr, nullptr);
  }
}

void Point14Decoder::read_gps_time(Context& c) {
  ArithmeticDecoder& d = decoders_[kLayerGpsTime];
  GpsSequences& g = c.gps_state;
  auto new_sequence = [&] {
    g.next = (g.next + 1) & 3;
    // Advances next before coding, but predicts the high half from the old current sequence, as
    // the encoder does; the low half is 32 raw bits.
    const auto high = static_cast<std::uint32_t>(c.gps.decompress(d, high_half(g.time[g.last]), 8));
    const std::uint32_t low = d.read_int();
    g.time[g.next] = (static_cast<std::uint64_t>(high) << 32) | low;
    g.last = g.next;
    g.diff[g.last] = 0;
    g.counter[g.last] = 0;
  };
  for (int pass = 0; pass < kGpsMaxPasses; ++pass) {
    const std::uint32_t at = g.last;
    if (g.diff[at] == 0) {
      const std::uint32_t sym = d.decode_symbol(c.gps_zero_diff);
      if (sym == 0) {
        g.diff[at] = c.gps.decompress(d, 0, 0);
        g.time[at] += static_cast<std::uint64_t>(static_cast<std::int64_t>(g.diff[at]));
        g.counter[at] = 0;
        return;
      }
      if (sym == 1) {
        new_sequence();
        return;
      }
      // Symbols 2 to 4 jump 1 to 3 sequences ahead, and the loop decodes again there.
      g.last = (at + sym - 1) & 3;
      continue;
    }
    const std::uint32_t sym = d.decode_symbol(c.gps_multi);
    if (sym < kGpsCodeFull) {
      std::int32_t diff;
      if (sym == 1) {
        diff = c.gps.decompress(d, g.diff[at], 1);
        g.counter[at] = 0;
      } else if (sym == 0) {
        diff = c.gps.decompress(d, 0, 7);
        g.count_extreme(diff);
      } else if (sym < kGpsMulti) {
        // Symbols 2 to 9 use context 2 and 10 to 499 use context 3; for example, symbol 3 with
        // diff 10 predicts 30.
        diff = c.gps.decompress(d, wrap_mul(static_cast<std::int32_t>(sym), g.diff[at]), sym < 10 ? 2 : 3);
      } else if (sym == kGpsMulti) {
        diff = c.gps.decompress(d, wrap_mul(kGpsMulti, g.diff[at]), 4);
        g.count_extreme(diff);
      } else {
        const std::int32_t multi = static_cast<std::int32_t>(kGpsMulti) - static_cast<std::int32_t>(sym);
        if (multi > kGpsMultiMinus) {
          diff = c.gps.decompress(d, wrap_mul(multi, g.diff[at]), 5);
        } else {
          diff = c.gps.decompress(d, wrap_mul(kGpsMultiMinus, g.diff[at]), 6);
          g.count_extreme(diff);
        }
      }
      g.time[at] += static_cast<std::uint64_t>(static_cast<std::int64_t>(diff));
      return;
    }
    if (sym == kGpsCodeFull) {
      new_sequence();
      return;
    }
    // Symbols 512 to 514 jump 1 to 3 sequences ahead and loop.
    g.last = (at + sym - kGpsCodeFull) & 3;
  }
  // Only reached when four passes switched without coding a time.
  corrupt_ = true;
}

// ---------------------------------------------------------------- encoder

Point14Encoder::Point14Encoder()
    : buffers_(std::make_unique<std::array<std::vector<std::uint8_t>, kPoint14Layers>>()) {}
Point14Encoder::Point14Encoder(Point14Encoder&&) noexcept = default;
Point14Encoder& Point14Encoder::operator=(Point14Encoder&&) noexcept = default;
Point14Encoder::~Point14Encoder() = default;

Point14Encoder::Context& Point14Encoder::open_context(std::uint32_t channel, Point14Fields src) {
  auto& slot = contexts_[channel];
  if (!slot) slot = std::make_unique<Context>();
  slot->start(src);
  used_[channel] = true;
  return *slot;
}

void Point14Encoder::init(const std::uint8_t* first_item, std::uint32_t& context) {
  for (std::size_t i = 0; i < kPoint14Layers; ++i) {
    (*buffers_)[i].clear();
    encoders_[i].init((*buffers_)[i]);
  }
  changed_.fill(false);
  trail_.clear();
  used_.fill(false);
  const Point14Fields first = Point14Fields::load(first_item);
  current_ = first.channel();
  open_context(current_, first);
  context = current_;
}

void Point14Encoder::write(const std::uint8_t* item, std::uint32_t& context) {
  const Point14Fields cur = Point14Fields::load(item);
  Context* c = contexts_[current_].get();
  Point14Fields* last = &c->last;
  ArithmeticEncoder& xy = encoders_[kLayerXY];

  // Like the decoder, picks the model from the current channel's point before any switch.
  const std::uint32_t lpr = last_point_return(*last);
  const std::uint32_t channel = cur.channel();
  const bool channel_changed = channel != current_;
  // A known channel's own last point is the reference; a new channel compares against the current
  // one, from which it will be seeded.
  if (channel_changed && used_[channel]) last = &contexts_[channel]->last;

  const bool psid_changed = last->point_source != cur.point_source;
  // Compares as doubles, so 0.0 and -0.0 count as equal and NaN always counts as changed.
  const bool gps_changed = std::bit_cast<double>(last->gps_bits) != std::bit_cast<double>(cur.gps_bits);
  const bool angle_changed = last->scan_angle != cur.scan_angle;
  const std::uint32_t last_n = last->number_of_returns();
  const std::uint32_t last_r = last->return_number();
  const std::uint32_t n = cur.number_of_returns();
  const std::uint32_t r = cur.return_number();

  std::uint32_t mask = (channel_changed ? 0x40u : 0u) | (psid_changed ? 0x20u : 0u) | (gps_changed ? 0x10u : 0u) |
                       (angle_changed ? 0x08u : 0u) | (n != last_n ? 0x04u : 0u);
  if (r != last_r) {
    if (r == ((last_r + 1) & 15)) {
      mask |= 1;
    } else if (r == ((last_r + 15) & 15)) {
      mask |= 2;
    } else {
      mask |= 3;
    }
  }
  xy.encode_symbol(c->changed[lpr], mask);

  if (channel_changed) {
    // For example, current 3 and channel 1 give (1 - 3) & 3 = 2, so symbol 1.
    xy.encode_symbol(c->scanner_channel, ((channel - current_) & 3) - 1);
    if (!used_[channel]) last = &open_context(channel, *last).last;
    current_ = channel;
    c = contexts_[channel].get();
    context = channel;
  }

  if (mask & 0x04) xy.encode_symbol(c->number_of_returns[last_n], n);
  if ((mask & 3) == 3) {
    if (gps_changed) {
      xy.encode_symbol(c->return_number[last_r], r);
    } else {
      // For example, last_r 1 and r 3 give symbol 0.
      xy.encode_symbol(c->return_number_gps_same, (r - last_r - 2) & 15);
    }
  }

  const std::uint32_t m = kReturnMap6[n][r];
  const std::uint32_t l = return_level8(n, r);
  const std::uint32_t cpr = current_point_return(n, r);
  const std::uint32_t slot = (m << 1) | (gps_changed ? 1 : 0);

  const auto dx = static_cast<std::int32_t>(static_cast<std::uint32_t>(cur.x) - static_cast<std::uint32_t>(last->x));
  c->dx.compress(xy, c->x_median[slot].get(), dx, n == 1 ? 1 : 0);
  c->x_median[slot].add(dx);
  const auto dy = static_cast<std::int32_t>(static_cast<std::uint32_t>(cur.y) - static_cast<std::uint32_t>(last->y));
  c->dy.compress(xy, c->y_median[slot].get(), dy, xy_context(n, c->dx.k()));
  c->y_median[slot].add(dy);

  // Z is always coded, so the XY and Z layers are written even when unchanged.
  const std::uint32_t kz = (c->dx.k() + c->dy.k()) / 2;
  c->z.compress(encoders_[kLayerZ], c->last_z[l], cur.z, z_context(n, kz));
  c->last_z[l] = cur.z;

  // The classification, flags, intensity and user data layers are coded
  // only from their first change on: until then each point's value is the
  // chunk's first one, and the layer is left out if that lasts. At the first
  // change the points before are coded after all, from the trail of their
  // channels and return contexts, as they would have been one by one.
  const std::uint32_t trail = channel | (cpr << 2);
  if (!changed_[kLayerClassification] && cur.classification != last->classification) {
    changed_[kLayerClassification] = true;
    const std::uint32_t v = last->classification;
    for (const std::uint8_t t : trail_) {
      encoders_[kLayerClassification].encode_symbol(
          contexts_[t & 3]->classification[((v & 0x1Fu) << 1) + ((t >> 2) == 3 ? 1 : 0)], v);
    }
  }
  if (changed_[kLayerClassification]) {
    const std::uint32_t class_index = ((last->classification & 0x1Fu) << 1) + (cpr == 3 ? 1 : 0);
    encoders_[kLayerClassification].encode_symbol(c->classification[class_index], cur.classification);
  }

  const std::uint32_t last_flags = last->coded_flags();
  const std::uint32_t flags = cur.coded_flags();
  if (!changed_[kLayerFlags] && flags != last_flags) {
    changed_[kLayerFlags] = true;
    for (const std::uint8_t t : trail_) {
      encoders_[kLayerFlags].encode_symbol(contexts_[t & 3]->flags[last_flags], last_flags);
    }
  }
  // The model is indexed by the previous flags, which is what the decoder knows at that point.
  if (changed_[kLayerFlags]) encoders_[kLayerFlags].encode_symbol(c->flags[last_flags], flags);

  const std::uint32_t intensity_index = (cpr << 1) | (gps_changed ? 1 : 0);
  if (!changed_[kLayerIntensity] && cur.intensity != last->intensity) {
    changed_[kLayerIntensity] = true;
    // Every intensity predictor still holds the first value.
    const std::int32_t v = last->intensity;
    for (const std::uint8_t t : trail_) {
      // Replays with predictor and value both v, in each point's return context; last_intensity
      // stays v, as decoding would leave it.
      contexts_[t & 3]->intensity.compress(encoders_[kLayerIntensity], v, v, t >> 2);
    }
  }
  if (changed_[kLayerIntensity]) {
    c->intensity.compress(encoders_[kLayerIntensity], c->last_intensity[intensity_index], cur.intensity, cpr);
    c->last_intensity[intensity_index] = cur.intensity;
  }

  if (angle_changed) {
    // Scan angle, point source and GPS time are written on change only and never need a replay,
    // because the mask bit tells the decoder when to read them.
    changed_[kLayerScanAngle] = true;
    c->scan_angle.compress(encoders_[kLayerScanAngle], last->scan_angle, cur.scan_angle, gps_changed ? 1 : 0);
  }

  if (!changed_[kLayerUserData] && cur.user_data != last->user_data) {
    changed_[kLayerUserData] = true;
    const std::uint32_t v = last->user_data;
    for (const std::uint8_t t : trail_) {
      encoders_[kLayerUserData].encode_symbol(contexts_[t & 3]->user_data[v / 4], v);
    }
  }
  if (changed_[kLayerUserData]) {
    encoders_[kLayerUserData].encode_symbol(c->user_data[last->user_data / 4], cur.user_data);
  }
  // The trail grows only while some lazy layer is still unwritten.
  if (!(changed_[kLayerClassification] && changed_[kLayerFlags] && changed_[kLayerIntensity] &&
        changed_[kLayerUserData])) {
    trail_.push_back(static_cast<std::uint8_t>(trail));
  }

  if (psid_changed) {
    changed_[kLayerPointSource] = true;
    c->point_source.compress(encoders_[kLayerPointSource], last->point_source, cur.point_source, 0);
  }

  *last = cur;
  last->gps_time_change = gps_changed;
  if (gps_changed) {
    changed_[kLayerGpsTime] = true;
    write_gps_time(*c, cur.gps_bits);
  }
}

void Point14Encoder::write_gps_time(Context& c, std::uint64_t bits) {
  ArithmeticEncoder& e = encoders_[kLayerGpsTime];
  GpsSequences& g = c.gps_state;
  // Starts a fifth sequence: high half coded against the current one, low half raw.
  auto new_sequence = [&](ArithmeticModel& model, std::uint32_t symbol) {
    e.encode_symbol(model, symbol);
    c.gps.compress(e, high_half(g.time[g.last]), high_half(bits), 8);
    e.write_int(static_cast<std::uint32_t>(bits));
    g.next = (g.next + 1) & 3;
    g.last = g.next;
    g.diff[g.last] = 0;
    g.counter[g.last] = 0;
    g.time[g.last] = bits;
  };
  // Another sequence this time continues within 32 bits: 1-3 steps on, or 0.
  auto other_sequence = [&]() -> std::uint32_t {
    for (std::uint32_t i = 1; i < 4; ++i) {
      // Any sequence found here fits 32 bits, so after one jump the next pass codes the time
      // without switching again.
      if (fits_i32(time_diff(bits, g.time[(g.last + i) & 3]))) return i;
    }
    return 0;
  };
  for (;;) {
    const std::uint32_t at = g.last;
    const std::int64_t d64 = time_diff(bits, g.time[at]);
    // A sequence without a difference codes its first one directly, with predictor 0 and context
    // 0.
    if (g.diff[at] == 0) {
      if (fits_i32(d64)) {
        const auto d = static_cast<std::int32_t>(d64);
        e.encode_symbol(c.gps_zero_diff, 0);
        c.gps.compress(e, 0, d, 0);
        g.diff[at] = d;
        g.counter[at] = 0;
        g.time[at] = bits;
        return;
      }
      if (const std::uint32_t i = other_sequence()) {
        e.encode_symbol(c.gps_zero_diff, i + 1);
        g.last = (at + i) & 3;
        continue;
      }
      new_sequence(c.gps_zero_diff, 1);
      return;
    }
    if (!fits_i32(d64)) {
      if (const std::uint32_t i = other_sequence()) {
        e.encode_symbol(c.gps_multi, kGpsCodeFull + i);
        g.last = (at + i) & 3;
        continue;
      }
      new_sequence(c.gps_multi, kGpsCodeFull);
      return;
    }
    const auto d = static_cast<std::int32_t>(d64);
    // For example, d 20 with diff 10 gives 2, symbol 2 in context 2; -3 gives symbol 503 in
    // context 5; INT32_MIN falls into the -10 case.
    const std::int32_t multi = quantize_multiplier(d, g.diff[at]);
    if (multi == 1) {
      e.encode_symbol(c.gps_multi, 1);
      c.gps.compress(e, g.diff[at], d, 1);
      g.counter[at] = 0;
    } else if (multi > 0) {
      if (multi < static_cast<std::int32_t>(kGpsMulti)) {
        e.encode_symbol(c.gps_multi, static_cast<std::uint32_t>(multi));
        c.gps.compress(e, wrap_mul(multi, g.diff[at]), d, multi < 10 ? 2 : 3);
      } else {
        e.encode_symbol(c.gps_multi, kGpsMulti);
        c.gps.compress(e, wrap_mul(kGpsMulti, g.diff[at]), d, 4);
        g.count_extreme(d);
      }
    } else if (multi < 0) {
      if (multi > kGpsMultiMinus) {
        e.encode_symbol(c.gps_multi, static_cast<std::uint32_t>(static_cast<std::int32_t>(kGpsMulti) - multi));
        c.gps.compress(e, wrap_mul(multi, g.diff[at]), d, 5);
      } else {
        e.encode_symbol(c.gps_multi, kGpsMultiMinusSymbol);
        c.gps.compress(e, wrap_mul(kGpsMultiMinus, g.diff[at]), d, 6);
        g.count_extreme(d);
      }
    } else {
      e.encode_symbol(c.gps_multi, 0);
      // A multiplier of 0, such as d 2 against diff 10, codes d against predictor 0 in context 7.
      c.gps.compress(e, 0, d, 7);
      g.count_extreme(d);
    }
    g.time[at] = bits;
    return;
  }
}

// XY and Z are always written; every other layer only after its first change.
bool Point14Encoder::layer_written(std::size_t layer) const {
  return layer == kLayerXY || layer == kLayerZ || changed_[layer];
}

// Only written layers are flushed, so buffers for never-written layers stay empty.
void Point14Encoder::done() {
  for (std::size_t i = 0; i < kPoint14Layers; ++i) {
    if (layer_written(i)) encoders_[i].done();
  }
}

void Point14Encoder::append_sizes(std::vector<std::uint8_t>& out) const {
  for (std::size_t i = 0; i < kPoint14Layers; ++i) {
    // A zero size marks an unwritten layer, which the decoder's init treats as absent.
    layered::append_u32(out, layer_written(i) ? static_cast<std::uint32_t>((*buffers_)[i].size()) : 0u);
  }
}

void Point14Encoder::append_layers(std::vector<std::uint8_t>& out) const {
  for (std::size_t i = 0; i < kPoint14Layers; ++i) {
    // Layers are concatenated in index order, matching the sizes from append_sizes; call done
    // first.
    if (layer_written(i)) out.insert(out.end(), (*buffers_)[i].begin(), (*buffers_)[i].end());
  }
}

}  // namespace cloudcull_core::laz
