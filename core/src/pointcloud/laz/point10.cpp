/*
 * Codes LAS records of the POINT10 item with LASzip's version 1 and version 2 schemes: a state
 * struct templated on compress/decompress, with a compressor write() and a decompressor read()
 * over it. init_state() copies a chunk's first record into `last` and resets every model and
 * predictor, so it must run before the first write() or read() of each chunk. Each later call
 * codes one record against `last` and leaves that record in `last` for the next one. Encoder and
 * decoder visit the fields in the same order and pick the same models from the same known values,
 * which keeps their arithmetic streams in step.
 */
#include "pointcloud/laz/point10.hpp"

#include <cstring>

namespace cloudcull_core::laz {
namespace {

// Record offsets of the POINT10 fields.
constexpr int kX = 0, kY = 4, kZ = 8, kIntensity = 12, kFlags = 14, kClass = 15, kScanAngle = 16,
              kUserData = 17, kSourceId = 18;

// Builds n models without calling init() on them; init_state() readies them through init_all()
// before each chunk.
std::vector<ArithmeticModel> models(std::size_t n, std::uint32_t symbols, bool compress) {
  std::vector<ArithmeticModel> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(symbols, compress);
  return out;
}

void init_all(std::vector<ArithmeticModel>& ms) {
  for (auto& m : ms) m.init();
}

// Median of three values, used as the version-1 x/y prediction. E.g. {5, 1, 3}: 5 < 1 fails, 5 < 3
// fails, 1 < 3 holds, so 3 is returned.
std::int32_t median3(const std::int32_t* v) {
  if (v[0] < v[1]) {
    if (v[1] < v[2]) return v[1];
    if (v[0] < v[2]) return v[2];
    return v[0];
  }
  if (v[0] < v[2]) return v[0];
  if (v[1] < v[2]) return v[2];
  return v[1];
}

// Differences are taken in unsigned arithmetic so they wrap instead of overflowing a signed int.
// E.g. INT32_MAX minus -1 gives INT32_MIN, and wrapping_add of -1 and INT32_MIN gives back
// INT32_MAX.
std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

// ---- version 1 ----
//
// Per point: x, y, z against the median of the last three differences, then
// a 6-bit "changed" symbol (intensity, flags, classification, scan angle,
// user data, point source) and the changed fields.

template <bool Compress>
Point10V1State<Compress>::Point10V1State()
    : ic_dx(32, 1),
      ic_dy(32, 20),
      ic_z(32, 20),
      ic_intensity(16, 1),
      ic_scan_angle_rank(8, 2),
      ic_point_source(16, 1),
      changed(64, Compress),
      bit_byte(256, 256, Compress),
      classification(256, 256, Compress),
      user_data(256, 256, Compress) {}

template <bool Compress>
void Point10V1State<Compress>::init_state(const std::uint8_t* first_item) {
  std::memcpy(last, first_item, kPoint10Size);
  // With the difference history zeroed, a chunk's first points are predicted from a median of 0.
  // last_incr is the slot the next difference overwrites.
  for (int i = 0; i < 3; ++i) last_x_diff[i] = last_y_diff[i] = 0;
  last_incr = 0;
  ic_dx.init();
  ic_dy.init();
  ic_z.init();
  ic_intensity.init();
  ic_scan_angle_rank.init();
  ic_point_source.init();
  changed.init();
  bit_byte.init();
  classification.init();
  user_data.init();
}

// The constructor and init_state() are defined here, so both the compress and decompress variants
// are instantiated here.
template struct Point10V1State<true>;
template struct Point10V1State<false>;

void Point10V1Compressor::write(const std::uint8_t* item) {
  const std::int32_t dx = wrapping_sub(load_i32(item + kX), load_i32(last + kX));
  const std::int32_t dy = wrapping_sub(load_i32(item + kY), load_i32(last + kY));
  // The y context is the x coder's k() capped at 19. The z context is the mean of both k() values
  // capped at 19; e.g. 10 and 14 give 12. read() must derive these contexts the same way.
  ic_dx.compress(enc_, median3(last_x_diff), dx);
  const std::uint32_t kx = ic_dx.k();
  ic_dy.compress(enc_, median3(last_y_diff), dy, kx < 19 ? kx : 19);
  const std::uint32_t kz = (kx + ic_dy.k()) / 2;
  // Z is coded against the previous record's Z directly, with no difference history.
  ic_z.compress(enc_, load_i32(last + kZ), load_i32(item + kZ), kz < 19 ? kz : 19);

  const std::uint16_t intensity = load_u16(item + kIntensity);
  const std::uint16_t source = load_u16(item + kSourceId);
  // Six change bits, highest first: intensity 32, flags 16, classification 8, scan angle 4, user
  // data 2, point source 1. A clear bit makes the decoder repeat the previous value.
  const std::uint32_t sym = ((load_u16(last + kIntensity) != intensity) << 5) |
                            ((last[kFlags] != item[kFlags]) << 4) |
                            ((last[kClass] != item[kClass]) << 3) |
                            ((last[kScanAngle] != item[kScanAngle]) << 2) |
                            ((last[kUserData] != item[kUserData]) << 1) |
                            (load_u16(last + kSourceId) != source);
  enc_.encode_symbol(changed, sym);
  if (sym & 32) ic_intensity.compress(enc_, load_u16(last + kIntensity), intensity);
  // Flags, classification and user data each pick one of 256 models by the previous record's byte,
  // so the old value conditions the new one.
  if (sym & 16) enc_.encode_symbol(bit_byte[last[kFlags]], item[kFlags]);
  if (sym & 8) enc_.encode_symbol(classification[last[kClass]], item[kClass]);
  if (sym & 4) {
    // The scan angle coder uses context 1 only when the z context is below 3.
    ic_scan_angle_rank.compress(enc_, last[kScanAngle], item[kScanAngle], kz < 3 ? 1 : 0);
  }
  if (sym & 2) enc_.encode_symbol(user_data[last[kUserData]], item[kUserData]);
  if (sym & 1) ic_point_source.compress(enc_, load_u16(last + kSourceId), source);

  // A three-slot ring of recent differences; last_incr cycles 0, 1, 2.
  last_x_diff[last_incr] = dx;
  last_y_diff[last_incr] = dy;
  if (++last_incr > 2) last_incr = 0;
  std::memcpy(last, item, kPoint10Size);
}

void Point10V1Decompressor::read(std::uint8_t* item) {
  // Decoding follows write()'s order: x, y and z come before the change symbol, because the y and
  // z contexts depend on k() after x.
  const std::int32_t dx = ic_dx.decompress(dec_, median3(last_x_diff));
  const std::uint32_t kx = ic_dx.k();
  const std::int32_t dy = ic_dy.decompress(dec_, median3(last_y_diff), kx < 19 ? kx : 19);
  const std::uint32_t kz = (kx + ic_dy.k()) / 2;
  const std::int32_t z = ic_z.decompress(dec_, load_i32(last + kZ), kz < 19 ? kz : 19);
  store_u32(last + kX, static_cast<std::uint32_t>(wrapping_add(load_i32(last + kX), dx)));
  store_u32(last + kY, static_cast<std::uint32_t>(wrapping_add(load_i32(last + kY), dy)));
  store_u32(last + kZ, static_cast<std::uint32_t>(z));

  const std::uint32_t sym = dec_.decode_symbol(changed);
  // A zero symbol leaves every non-coordinate field as it was in the previous record.
  if (sym) {
    if (sym & 32) {
      store_u16(last + kIntensity,
                static_cast<std::uint32_t>(ic_intensity.decompress(dec_, load_u16(last + kIntensity))));
    }
    if (sym & 16) last[kFlags] = static_cast<std::uint8_t>(dec_.decode_symbol(bit_byte[last[kFlags]]));
    if (sym & 8) last[kClass] = static_cast<std::uint8_t>(dec_.decode_symbol(classification[last[kClass]]));
    if (sym & 4) {
      last[kScanAngle] = static_cast<std::uint8_t>(
          ic_scan_angle_rank.decompress(dec_, last[kScanAngle], kz < 3 ? 1 : 0));
    }
    if (sym & 2) {
      last[kUserData] = static_cast<std::uint8_t>(dec_.decode_symbol(user_data[last[kUserData]]));
    }
    if (sym & 1) {
      store_u16(last + kSourceId,
                static_cast<std::uint32_t>(ic_point_source.decompress(dec_, load_u16(last + kSourceId))));
    }
  }
  last_x_diff[last_incr] = dx;
  last_y_diff[last_incr] = dy;
  if (++last_incr > 2) last_incr = 0;
  // `last` is updated in place and then copied out, so it already holds this record as the base
  // for the next read().
  std::memcpy(item, last, kPoint10Size);
}

// ---- version 2 ----
//
// Per point: the "changed" symbol (flags, intensity, classification, scan
// angle, user data, point source), the changed fields, then x and y against
// streaming medians of earlier differences in the same return context, and z
// against the last height at the same return level.

template <bool Compress>
Point10V2State<Compress>::Point10V2State()
    : ic_dx(32, 2),
      ic_dy(32, 22),
      ic_z(32, 20),
      ic_intensity(16, 4),
      ic_point_source(16, 1),
      changed(64, Compress),
      bit_byte(256, 256, Compress),
      classification(256, 256, Compress),
      user_data(256, 256, Compress),
      scan_angle_rank(models(2, 256, Compress)) {}

template <bool Compress>
void Point10V2State<Compress>::init_state(const std::uint8_t* first_item) {
  std::memcpy(last, first_item, kPoint10Size);
  // Per-context intensities and per-level heights start at 0, not at the first record's values. So
  // the first intensity in a context, or the first z at a level, is coded against 0.
  for (auto& v : last_intensity) v = 0;
  for (auto& v : last_height) v = 0;
  for (auto& m : median_x) m.init();
  for (auto& m : median_y) m.init();
  ic_dx.init();
  ic_dy.init();
  ic_z.init();
  ic_intensity.init();
  ic_point_source.init();
  changed.init();
  bit_byte.init();
  classification.init();
  user_data.init();
  // The constructor leaves scan_angle_rank uninitialised, so this call also readies it for the
  // first chunk.
  init_all(scan_angle_rank);
}

template struct Point10V2State<true>;
template struct Point10V2State<false>;

// Codes through a local copy of the encoder's state (see ArithmeticEncoder).
[[gnu::flatten]] void Point10V2Compressor::write(const std::uint8_t* item) {
  // Codes through a local copy of the cursor that is stored back at the end; without that store,
  // every symbol this record coded would be lost.
  ArithmeticEncoder::Cursor e = enc_.cursor();
  // r is the return number (low three flag bits) and n is the number of returns (next three). m
  // picks the intensity and median slots through kReturnMap, and l picks the height slot through
  // return_level().
  const std::uint32_t r = item[kFlags] & 7;
  const std::uint32_t n = (item[kFlags] >> 3) & 7;
  const std::uint32_t m = kReturnMap[n][r];
  const std::uint32_t l = return_level(n, r);
  const std::uint16_t intensity = load_u16(item + kIntensity);
  const std::uint16_t source = load_u16(item + kSourceId);

  // Unlike version 1, flags is bit 32 and intensity bit 16. Intensity is compared with the last
  // intensity seen in context m, not with the previous record's.
  const std::uint32_t sym = ((last[kFlags] != item[kFlags]) << 5) |
                            ((last_intensity[m] != intensity) << 4) |
                            ((last[kClass] != item[kClass]) << 3) |
                            ((last[kScanAngle] != item[kScanAngle]) << 2) |
                            ((last[kUserData] != item[kUserData]) << 1) |
                            (load_u16(last + kSourceId) != source);
  e.encode_symbol(changed, sym);
  if (sym & 32) e.encode_symbol(bit_byte[last[kFlags]], item[kFlags]);
  if (sym & 16) {
    // The intensity context is m capped at 3.
    ic_intensity.compress(e, last_intensity[m], intensity, m < 3 ? m : 3);
    last_intensity[m] = intensity;
  }
  if (sym & 8) e.encode_symbol(classification[last[kClass]], item[kClass]);
  if (sym & 4) {
    // The model is picked by bit 6 of the new flags byte. The coded symbol is fold8 of the change
    // from the previous scan angle byte.
    e.encode_symbol(scan_angle_rank[(item[kFlags] >> 6) & 1], fold8(item[kScanAngle] - last[kScanAngle]));
  }
  if (sym & 2) e.encode_symbol(user_data[last[kUserData]], item[kUserData]);
  if (sym & 1) ic_point_source.compress(e, load_u16(last + kSourceId), source);

  // single is 1 for a record with exactly one return and is added as the low bit of the x, y and z
  // contexts. E.g. kx 7 with single 1 gives a y context of 6 + 1 = 7. k() values of 7 and 9 give
  // kz 8, so the z context is 9. The caps are 20 for y and 18 for z.
  const std::uint32_t single = n == 1;
  const std::int32_t dx = wrapping_sub(load_i32(item + kX), load_i32(last + kX));
  // x and y are predicted from streaming medians kept per context m. Each median takes the new
  // difference after coding.
  ic_dx.compress(e, median_x[m].get(), dx, single);
  median_x[m].add(dx);
  const std::uint32_t kx = ic_dx.k();
  const std::int32_t dy = wrapping_sub(load_i32(item + kY), load_i32(last + kY));
  ic_dy.compress(e, median_y[m].get(), dy, single + (kx < 20 ? (kx & ~1u) : 20));
  median_y[m].add(dy);
  const std::uint32_t kz = (kx + ic_dy.k()) / 2;
  const std::int32_t z = load_i32(item + kZ);
  // Z is coded against the last height at return level l, not against the previous record's Z.
  ic_z.compress(e, last_height[l], z, single + (kz < 18 ? (kz & ~1u) : 18));
  last_height[l] = z;
  std::memcpy(last, item, kPoint10Size);
  enc_.cursor() = e;
}

void Point10V2Decompressor::read(std::uint8_t* item) {
  const std::uint32_t sym = dec_.decode_symbol(changed);
  std::uint32_t r, n, m, l;
  if (sym) {
    // Flags are decoded before r, n, m and l are derived, because write() took those from the new
    // record's flags.
    if (sym & 32) last[kFlags] = static_cast<std::uint8_t>(dec_.decode_symbol(bit_byte[last[kFlags]]));
    r = last[kFlags] & 7;
    n = (last[kFlags] >> 3) & 7;
    m = kReturnMap[n][r];
    l = return_level(n, r);
    if (sym & 16) {
      last_intensity[m] = static_cast<std::uint16_t>(
          ic_intensity.decompress(dec_, last_intensity[m], m < 3 ? m : 3));
    }
    if (sym & 8) last[kClass] = static_cast<std::uint8_t>(dec_.decode_symbol(classification[last[kClass]]));
    if (sym & 4) {
      const std::uint32_t v = dec_.decode_symbol(scan_angle_rank[(last[kFlags] >> 6) & 1]);
      // Adds the decoded symbol to the previous scan angle byte and passes the sum through fold8,
      // mirroring write().
      last[kScanAngle] = fold8(static_cast<std::int32_t>(v + last[kScanAngle]));
    }
    if (sym & 2) {
      last[kUserData] = static_cast<std::uint8_t>(dec_.decode_symbol(user_data[last[kUserData]]));
    }
    if (sym & 1) {
      store_u16(last + kSourceId,
                static_cast<std::uint32_t>(ic_point_source.decompress(dec_, load_u16(last + kSourceId))));
    }
  } else {
    // With no change bits set, the contexts come from the unchanged previous flags.
    r = last[kFlags] & 7;
    n = (last[kFlags] >> 3) & 7;
    m = kReturnMap[n][r];
    l = return_level(n, r);
  }
  // Intensity is always restored from the context's last value. A record whose intensity bit was
  // clear matches last_intensity[m], which can differ from the previous record's intensity.
  store_u16(last + kIntensity, last_intensity[m]);

  const std::uint32_t single = n == 1;
  // Same order as write(): x first, then y and z, each context built from k() after the previous
  // coordinate.
  const std::int32_t dx = ic_dx.decompress(dec_, median_x[m].get(), single);
  median_x[m].add(dx);
  store_u32(last + kX, static_cast<std::uint32_t>(wrapping_add(load_i32(last + kX), dx)));
  const std::uint32_t kx = ic_dx.k();
  const std::int32_t dy =
      ic_dy.decompress(dec_, median_y[m].get(), single + (kx < 20 ? (kx & ~1u) : 20));
  median_y[m].add(dy);
  store_u32(last + kY, static_cast<std::uint32_t>(wrapping_add(load_i32(last + kY), dy)));
  const std::uint32_t kz = (kx + ic_dy.k()) / 2;
  const std::int32_t z =
      ic_z.decompress(dec_, last_height[l], single + (kz < 18 ? (kz & ~1u) : 18));
  last_height[l] = z;
  store_u32(last + kZ, static_cast<std::uint32_t>(z));
  std::memcpy(item, last, kPoint10Size);
}

}  // namespace cloudcull_core::laz
