// Layered LAZ chunks (compressor 3): round trips of whole chunks through the
// encoder and the decoder, and corrupt chunks that must fail cleanly. The
// comparison with independent implementations is python/tests/test_laz3.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "error/precondition.hpp"
#include "pointcloud/las/header.hpp"
#include "pointcloud/laz/chunk_table.hpp"
#include "pointcloud/laz/layered.hpp"

namespace las = cloudcull_core::las;
namespace laz = cloudcull_core::laz;
using laz::LasError;
using laz::layered::load_u32;
using laz::layered::load_u64;
using laz::layered::store_u16;
using laz::layered::store_u32;
using laz::layered::store_u64;

namespace {

// Base record lengths of point formats 6 to 10, indexed by format - 6. Extra bytes follow the base
// record, so format 8 with 2 extra bytes gives 38 + 2 = 40.
constexpr std::uint16_t kBaseLength[] = {30, 36, 38, 59, 67};  // formats 6-10

// How make_points sets the scanner channel: always 0, always 2, the sequence 0 1 0 3 switching
// every five points, or random from 0 to 3.
enum class Channels { Zero, Two, Cycle, Random };
enum class Fields { Varied, Constant };

// count records of record_length bytes each, stored back to back in bytes.
struct Points {
  std::uint8_t format;
  std::uint16_t record_length;
  std::uint32_t count;
  std::vector<std::uint8_t> bytes;
  // Widening i to size_t before multiplying keeps the offset from wrapping in 32 bits.
  const std::uint8_t* record(std::uint32_t i) const { return bytes.data() + std::size_t{i} * record_length; }
};

// Builds the item list that encoder and decoder share, all at version 3: the 30-byte type 10 item
// always, a 6-byte type 11 for format 7, an 8-byte type 12 for formats 8 and 10, a 29-byte type 13
// for formats 9 and 10, and one type 14 item covering every extra byte. The lengths add up to the
// record length, for example 30 + 8 + 2 = 40 for format 8 with 2 extra bytes.
laz::LaszipVlr description(std::uint8_t format, std::uint16_t extra) {
  laz::LaszipVlr vlr;
  vlr.compressor = 3;
  vlr.chunk_size = 50000;
  vlr.items.push_back({10, 30, 3});
  if (format == 7) vlr.items.push_back({11, 6, 3});
  if (format == 8 || format == 10) vlr.items.push_back({12, 8, 3});
  if (format == 9 || format == 10) vlr.items.push_back({13, 29, 3});
  if (extra > 0) vlr.items.push_back({14, extra, 3});
  return vlr;
}

// Points that exercise every branch of the item codecs: X/Y walks with wide
// jumps, return counts up to 15, several classes and flags, scan angle and
// point source runs, GPS times in interleaved sequences with jumps wider than
// 32 bits and NaNs, grey and coloured runs, NIR, wave packets with every
// offset case, extra bytes that stay, drift and jump. `Constant` repeats the
// first point except for X, leaving every optional layer empty.
Points make_points(std::uint8_t format, std::uint16_t extra, std::uint32_t count, Channels channels, Fields fields,
                   std::uint32_t seed) {
  // The bytes start as all zero, so fields a format lacks stay zero.
  Points p{format, static_cast<std::uint16_t>(kBaseLength[format - 6] + extra), count, {}};
  p.bytes.assign(std::size_t{count} * p.record_length, 0);
  std::mt19937 rng(seed);
  // rng is seeded from seed, so the same arguments always give the same points.
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const bool rgb = format == 7 || format == 8 || format == 10;
  const bool nir = format == 8 || format == 10;
  // The wave packet follows the core and colour fields: at byte 30 in format 9 and byte 38 in
  // format 10. A value of 0 marks a format without one.
  const std::size_t wave_at = format == 9 ? 30 : (format == 10 ? 38 : 0);
  const std::size_t extra_at = kBaseLength[format - 6];

  std::int32_t x = 1000, y = -2000;
  std::uint16_t angle = 0, source = 7, red = 100, green = 100, blue = 100, infrared = 5;
  double times[2] = {3.0e8, 1.0e9};
  std::uint64_t wave_offset = 1000;
  std::uint32_t wave_size = 64;
  std::uint8_t drift = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* r = p.bytes.data() + std::size_t{i} * p.record_length;
    // X is stepped through uint32_t so that the walk and the rare jump below wrap instead of
    // overflowing a signed int.
    x = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + pick(400) - 200);
    // About one point in 97 jumps by 0x7FFFFFF0, which carries X most of the way round the 32-bit
    // range.
    if (pick(97) == 0) x = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + 0x7FFFFFF0u);
    std::uint32_t channel = 0;
    switch (channels) {
      case Channels::Zero: channel = 0; break;
      case Channels::Two: channel = 2; break;
      case Channels::Cycle: channel = std::array<std::uint32_t, 4>{0, 1, 0, 3}[(i / 5) % 4]; break;
      case Channels::Random: channel = pick(4); break;
    }
    // For constant points, the first gets a fixed Z, returns, flags, class, time, colour and extra
    // bytes 1, 2, 3 and so on. Each later point copies record 0 and overwrites only X.
    if (fields == Fields::Constant) {
      if (i == 0) {
        store_u32(r + 8, 77);
        // 0x11 is return 1 of 1. In byte 15 the channel goes into bits 4-5, with bits 0x41 set
        // beside it.
        r[14] = 0x11;
        r[15] = static_cast<std::uint8_t>(channel << 4 | 0x41);
        r[16] = 2;
        store_u64(r + 22, std::bit_cast<std::uint64_t>(times[0]));
        if (rgb) {
          store_u16(r + 30, 300);
          store_u16(r + 32, 400);
          store_u16(r + 34, 500);
        }
        for (std::size_t k = 0; k < extra; ++k) r[extra_at + k] = static_cast<std::uint8_t>(k + 1);
      } else {
        std::memcpy(r, p.record(0), p.record_length);
      }
      store_u32(r, static_cast<std::uint32_t>(x));
      continue;
    }
    y += static_cast<std::int32_t>(pick(300)) - 150;
    store_u32(r, static_cast<std::uint32_t>(x));
    store_u32(r + 4, static_cast<std::uint32_t>(y));
    // Writes Z and then the intensity, which is 1234 for about a third of the points, so runs of
    // equal values occur.
    store_u32(r + 8, static_cast<std::uint32_t>(static_cast<std::int32_t>(pick(5000)) - 2500));
    store_u16(r + 12, static_cast<std::uint16_t>(pick(3) == 0 ? 1234 : pick(65536)));
    // Usually there are one to five returns with a return number among them. About one point in 50
    // has 15 returns with any return number from 0 to 15, and about one in 60 has return number 0.
    std::uint32_t n = 1 + pick(5), rn = 1 + pick(n);
    if (pick(50) == 0) n = 15, rn = pick(16);
    if (pick(60) == 0) rn = 0;
    r[14] = static_cast<std::uint8_t>(n << 4 | rn);
    const std::uint32_t class_flags = pick(20) == 0 ? pick(16) : 0;
    const std::uint32_t direction = (i / 100) % 2, edge = pick(40) == 0 ? 1 : 0;
    // Byte 15 holds, from the top down: edge of flight line, a scan direction that flips every 100
    // points, the channel in bits 4-5, and class flags in the low four bits.
    r[15] = static_cast<std::uint8_t>(edge << 7 | direction << 6 | channel << 4 | class_flags);
    // The class is drawn from five values. Byte 17 is mostly 3, with a random value for about one
    // point in four.
    r[16] = std::array<std::uint8_t, 5>{1, 2, 6, 9, 200}[pick(5)];
    r[17] = static_cast<std::uint8_t>(pick(4) == 0 ? pick(256) : 3);
    // For about one point in ten the scan angle changes to a value from -3000 to 3000, stored as
    // 16-bit two's complement.
    if (pick(10) == 0) angle = static_cast<std::uint16_t>(static_cast<std::int16_t>(pick(6001)) - 3000);
    store_u16(r + 18, angle);
    if (pick(500) == 0) source = static_cast<std::uint16_t>(pick(65536));
    store_u16(r + 20, source);
    // Returns of one pulse share a time; a second sequence far away takes
    // over now and then; a few times are NaN or repeat.
    const std::uint32_t sequence = (i / 300) % 2;
    // Only return number 0 or 1 advances the time, so later returns of the same pulse repeat it.
    // Every 300 points the active sequence switches between two times that lie far apart.
    if (rn <= 1) times[sequence] += 1e-5 * (1 + pick(3));
    double t = times[sequence];
    // Rare NaNs and the time 4.5e15 create jumps far wider than 32 bits.
    if (pick(400) == 0) t = std::nan("");
    if (pick(700) == 0) t = 4.5e15;
    store_u64(r + 22, std::bit_cast<std::uint64_t>(t));
    if (rgb) {
      if (pick(8) == 0) red = static_cast<std::uint16_t>(pick(65536));
      // Green sometimes equals red and sometimes stays below 256, which gives both linked and
      // independent colour channels.
      if (pick(8) == 0) green = pick(2) ? red : static_cast<std::uint16_t>(pick(256));
      if (pick(8) == 0) blue = static_cast<std::uint16_t>(pick(65536));
      store_u16(r + 30, red);
      store_u16(r + 32, green);
      store_u16(r + 34, blue);
    }
    if (nir) {
      // NIR rises in steps below 600 and wraps past 65535.
      if (pick(3) == 0) infrared = static_cast<std::uint16_t>(infrared + pick(600));
      store_u16(r + 36, infrared);
    }
    if (wave_at != 0) {
      std::uint8_t* w = r + wave_at;
      // Byte 0 of the wave packet is drawn from 0 to 3. The offset then either stays, follows the
      // previous packet by adding its size, jumps by less than 100000, or jumps by 2^40.
      w[0] = static_cast<std::uint8_t>(pick(4));
      switch (pick(4)) {
        case 0: break;
        case 1: wave_offset += wave_size; break;
        case 2: wave_offset += pick(100000); break;
        default: wave_offset += std::uint64_t{1} << 40; break;
      }
      store_u64(w + 1, wave_offset);
      if (pick(5) == 0) wave_size = pick(1000);
      store_u32(w + 9, wave_size);
      // Each of the last four 32-bit fields is a fixed pattern, or random bits for about a third
      // of them.
      for (int k = 0; k < 4; ++k) store_u32(w + 13 + 4 * k, pick(3) == 0 ? rng() : 0x3F800000u);
    }
    if (pick(30) == 0) ++drift;
    for (std::size_t k = 0; k < extra; ++k) {
      // Extra byte 0 is always 42 and byte 1 is random. Every further byte follows drift, which
      // rises by one about every 30 points.
      r[extra_at + k] = k == 0 ? 42 : (k == 1 ? static_cast<std::uint8_t>(rng()) : drift);
    }
  }
  return p;
}

// The extra-byte count is recovered as record_length minus the base length, so the encoder gets
// the same item list that decoding uses.
std::vector<std::uint8_t> encode_chunk(const Points& p) {
  laz::LayeredChunkEncoder encoder(description(p.format, p.record_length - kBaseLength[p.format - 6]), p.format,
                                   p.record_length);
  for (std::uint32_t i = 0; i < p.count; ++i) encoder.add(p.record(i));
  std::vector<std::uint8_t> chunk;
  encoder.finish_chunk(chunk);
  return chunk;
}

// Decodes into a buffer of exactly count records and passes any error on.
cloudcull_core::Result<std::vector<std::uint8_t>, LasError> decode_chunk(std::span<const std::uint8_t> chunk,
                                                              const Points& p) {
  std::vector<std::uint8_t> out(std::size_t{p.count} * p.record_length);
  auto r = laz::decompress_layered_chunk(chunk, description(p.format, p.record_length - kBaseLength[p.format - 6]),
                                         p.format, p.record_length, p.count, out.data());
  if (!r) return r.error();
  return out;
}

// The defaulted == compares everything, so Z and all 16 return tallies must match too.
struct Coordinates {
  std::vector<std::int32_t> x, y, z;
  std::vector<std::uint64_t> returns = std::vector<std::uint64_t>(16);  // points per return number
  bool operator==(const Coordinates&) const = default;
};

// The X, Y and Z fields of decoded records.
Coordinates coordinates_of(const std::vector<std::uint8_t>& records, std::uint16_t record_length,
                           std::uint32_t count) {
  Coordinates c;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* r = records.data() + std::size_t{i} * record_length;
    c.x.push_back(static_cast<std::int32_t>(load_u32(r)));
    c.y.push_back(static_cast<std::int32_t>(load_u32(r + 4)));
    c.z.push_back(static_cast<std::int32_t>(load_u32(r + 8)));
    // The low four bits of byte 14 are the return number, 0 to 15, which index the 16 tallies.
    ++c.returns[r[14] & 0x0F];
  }
  return c;
}

// decode_xyz() with or without Z, the return numbers tallied; the Z of a
// call without it is left empty.
cloudcull_core::Result<Coordinates, LasError> decode_xyz(laz::LayeredChunkDecoder& decoder,
                                                         std::span<const std::uint8_t> chunk, std::uint32_t count,
                                                         bool with_z) {
  Coordinates c;
  // Pre-filling with a fixed pattern means an entry that decode_xyz leaves unwritten still holds
  // the pattern.
  c.x.assign(count, 0x5A5A5A5A);
  c.y.assign(count, 0x5A5A5A5A);
  // Without Z a null pointer is passed and c.z stays empty, so such a result can only be compared
  // field by field, not with ==.
  if (with_z) c.z.assign(count, 0x5A5A5A5A);
  auto r = decoder.decode_xyz(chunk, count, c.x.data(), c.y.data(), with_z ? c.z.data() : nullptr, c.returns.data());
  if (!r) return r.error();
  return c;
}

// The chunk with layer `index` emptied: its size set to 0, its bytes cut out.
std::vector<std::uint8_t> without_layer(const std::vector<std::uint8_t>& chunk, std::uint16_t record_length,
                                        std::size_t layer_count, std::size_t index) {
  // The chunk starts with the first point's raw record and a 4-byte point count, followed by one
  // 4-byte size per layer and then the layer data in the same order. at starts at the data of
  // layer 0, and the sizes of the layers before index are added to it.
  std::vector<std::uint8_t> out = chunk;
  std::size_t at = record_length + 4 + 4 * layer_count;
  for (std::size_t i = 0; i < index; ++i) at += load_u32(chunk.data() + record_length + 4 + 4 * i);
  const std::uint32_t size = load_u32(chunk.data() + record_length + 4 + 4 * index);
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + size));
  // Zeroing the size entry as well as cutting the bytes keeps the table and the data in step.
  store_u32(out.data() + record_length + 4 + 4 * index, 0);
  return out;
}

// Counts nine core layers, one colour layer for format 7, colour and NIR layers for formats 8 and
// 10, a wave layer for formats 9 and 10, and one layer per extra byte. Format 8 with 4 extra bytes
// gives 9 + 2 + 4 = 15.
std::size_t layer_count(std::uint8_t format, std::uint16_t extra) {
  return 9 + (format == 7 ? 1 : 0) + (format == 8 || format == 10 ? 2 : 0) + (format >= 9 ? 1 : 0) + extra;
}

}  // namespace

// Each case builds points with seed 11, encodes them into one chunk and decodes it, and the
// records must come back byte for byte. The cases cover formats 6 to 10, every channel pattern,
// extra bytes, constant fields, and chunks of one and two points.
TEST(LayeredChunk, RoundTrip) {
  struct Case {
    const char* name;
    std::uint8_t format;
    std::uint16_t extra;
    std::uint32_t count;
    Channels channels;
    Fields fields;
  };
  const Case cases[] = {
      {"format 6, channel 0", 6, 0, 3000, Channels::Zero, Fields::Varied},
      {"format 6 + 1 extra byte, every channel at random", 6, 1, 3000, Channels::Random, Fields::Varied},
      {"format 7 + 3 extra bytes, channels 0 1 0 3", 7, 3, 3000, Channels::Cycle, Fields::Varied},
      {"format 8 + 5 extra bytes, every channel at random", 8, 5, 3000, Channels::Random, Fields::Varied},
      {"format 9, all on channel 2", 9, 0, 2000, Channels::Two, Fields::Varied},
      {"format 10 + 2 extra bytes, channels 0 1 0 3", 10, 2, 2000, Channels::Cycle, Fields::Varied},
      {"format 8 + 4 extra bytes, constant fields", 8, 4, 500, Channels::Two, Fields::Constant},
      {"one point", 8, 2, 1, Channels::Random, Fields::Varied},
      {"two points on different channels", 7, 0, 2, Channels::Random, Fields::Varied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Points p = make_points(c.format, c.extra, c.count, c.channels, c.fields, 11);
    const auto chunk = encode_chunk(p);
    auto decoded = decode_chunk(chunk, p);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_TRUE(decoded.value() == p.bytes);
  }
}

TEST(LayeredChunk, OneChannelReadsTheSameAsVersion4) {
  // Versions 3 and 4 differ only in how items follow channel switches, so a
  // single-channel chunk decodes identically under either description.
  const Points p = make_points(10, 2, 2000, Channels::Two, Fields::Varied, 31);
  const auto chunk = encode_chunk(p);
  laz::LaszipVlr vlr = description(10, 2);
  // Only the item versions change, and the same bytes must decode to the same records.
  for (auto& item : vlr.items) item.version = 4;
  std::vector<std::uint8_t> out(p.bytes.size());
  auto r = laz::decompress_layered_chunk(chunk, vlr, 10, p.record_length, p.count, out.data());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(out == p.bytes);
}

TEST(LayeredChunk, UnchangedFieldsLeaveTheirLayersEmpty) {
  // 8 + 4 extra: 9 POINT14 layers, RGB, NIR, 4 bytes. Only X varies.
  const Points p = make_points(8, 4, 500, Channels::Two, Fields::Constant, 3);
  const auto chunk = encode_chunk(p);
  std::vector<std::uint32_t> sizes;
  // The 15 layer sizes follow the 4-byte point count after the first record. Layer 0 is XY and
  // layer 1 is Z.
  for (std::size_t i = 0; i < 15; ++i) sizes.push_back(load_u32(chunk.data() + p.record_length + 4 + 4 * i));
  // XY must hold more than 4 bytes, since X changes at every point.
  EXPECT_GT(sizes[0], 4u);  // X changes
  EXPECT_GT(sizes[1], 0u);  // Z is always written
  for (std::size_t i = 2; i < 15; ++i) EXPECT_EQ(sizes[i], 0u) << "layer " << i;
}

TEST(LayeredChunk, EncoderAndDecoderStartEveryChunkAfresh) {
  // One encoder and one decoder for several chunks: no state may leak from
  // one chunk into the next, whatever channels the previous chunk used.
  const Points a = make_points(10, 3, 1500, Channels::Random, Fields::Varied, 21);
  const Points b = make_points(10, 3, 1200, Channels::Two, Fields::Varied, 22);
  const laz::LaszipVlr vlr = description(10, 3);
  laz::LayeredChunkEncoder encoder(vlr, 10, a.record_length);
  std::vector<std::uint8_t> chunk_a, chunk_b;
  for (std::uint32_t i = 0; i < a.count; ++i) encoder.add(a.record(i));
  encoder.finish_chunk(chunk_a);
  // The second chunk goes through the encoder that already finished the first, and must equal what
  // a new encoder produces for the same points.
  for (std::uint32_t i = 0; i < b.count; ++i) encoder.add(b.record(i));
  encoder.finish_chunk(chunk_b);
  EXPECT_EQ(chunk_b, encode_chunk(b));

  auto decoder = laz::LayeredChunkDecoder::create(vlr, 10, a.record_length);
  ASSERT_TRUE(decoder);
  // Decoding a, then b, then a again on one decoder checks that no chunk's state carries into the
  // next decode.
  for (const auto* p : {&a, &b, &a}) {
    std::vector<std::uint8_t> out(p->bytes.size());
    auto r = decoder.value().decode(p == &a ? chunk_a : chunk_b, p->count, out.data());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(out == p->bytes);
  }
}

TEST(LayeredChunk, ExtentCoversTheWholeChunk) {
  const Points p = make_points(7, 2, 800, Channels::Cycle, Fields::Varied, 5);
  auto chunk = encode_chunk(p);
  const std::size_t size = chunk.size();
  // The extent must equal the encoded size however many bytes follow in the span.
  chunk.resize(size + 100, 0xEE);  // the next chunk
  auto extent = laz::layered_chunk_extent(chunk, description(7, 2), p.record_length);
  ASSERT_TRUE(extent) << extent.error().display();
  EXPECT_EQ(extent.value(), size);
}

TEST(LayeredChunk, CorruptChunksFailWithAClearError) {
  const Points p = make_points(8, 2, 200, Channels::Random, Fields::Varied, 9);
  const std::vector<std::uint8_t> valid = encode_chunk(p);
  // Offset of the first layer-size entry: past the 40-byte first record and the 4-byte point
  // count.
  const std::size_t table = p.record_length + 4;  // first layer size
  const std::uint32_t xy_size = load_u32(valid.data() + table);
  struct Case {
    const char* name;
    std::size_t keep;        // bytes of the chunk kept
    std::size_t field;       // U32 to overwrite (offset), or 0
    std::uint32_t value;
    std::string message;
  };
  // Start of the Z layer data: after the 13-entry table for format 8 with 2 extra bytes, then the
  // XY layer.
  const std::size_t z_at = p.record_length + 4 + 4 * 13 + xy_size;
  // Each case keeps a prefix of the valid chunk and may overwrite one 32-bit field. Offset 0 is
  // never a target, so 0 marks no overwrite. The 60-byte cut ends before the table does, and the
  // table ends at 40 + 4 + 4 * 13 = 96. Offset record_length is the point count, table + 4 the Z
  // size and table + 4 * 10 the NIR size. Setting the XY size to 4 without removing any bytes
  // leaves that stream far too short for 200 points.
  const Case cases[] = {
      {"shorter than its first point", 10, 0, 0, "LAZ chunk of 10 bytes ends inside its first point of 40 bytes"},
      {"ends inside the layer table", 60, 0, 0,
       "LAZ chunk of 60 bytes ends inside its layer table, which ends at byte 96"},
      {"layer runs past the end", valid.size(), table + 4, 0xFFFFFFF0u,
       "LAZ chunk layer 1 of 4294967280 bytes at byte " + std::to_string(z_at) + " runs past the chunk end at byte " +
           std::to_string(valid.size())},
      {"fewer points than expected", valid.size(), p.record_length, 199,
       "LAZ chunk holds 199 points where 200 are expected"},
      {"empty XY layer", valid.size(), table, 0, "LAZ POINT14 XY layer is empty"},
      {"Z layer too short for a stream", valid.size(), table + 4, 2, "LAZ POINT14 Z layer of 2 bytes is too short"},
      {"NIR layer too short for a stream", valid.size(), table + 4 * 10, 3, "LAZ NIR layer of 3 bytes is too short"},
      {"XY layer cut short", valid.size(), table, 4,
       "corrupt LAZ chunk: its layers end before its 200 points are decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> chunk(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(c.keep));
    if (c.field != 0) store_u32(chunk.data() + c.field, c.value);
    auto r = decode_chunk(chunk, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LasError::Kind::Laz);
    EXPECT_EQ(r.error().display(), c.message);
    // The coordinates alone fail alike, with or without Z.
    auto decoder = laz::LayeredChunkDecoder::create(description(8, 2), 8, p.record_length);
    ASSERT_TRUE(decoder);
    for (const bool with_z : {false, true}) {
      auto xyz = decode_xyz(decoder.value(), chunk, p.count, with_z);
      ASSERT_FALSE(xyz) << (with_z ? "with Z" : "without Z");
      EXPECT_EQ(xyz.error().kind(), LasError::Kind::Laz);
      EXPECT_EQ(xyz.error().display(), c.message);
    }
  }
}

TEST(LayeredChunk, EveryTruncationFails) {
  const Points p = make_points(10, 2, 60, Channels::Cycle, Fields::Varied, 13);
  const auto valid = encode_chunk(p);
  auto decoder = laz::LayeredChunkDecoder::create(description(10, 2), 10, p.record_length);
  ASSERT_TRUE(decoder);
  // Every prefix shorter than the whole chunk, down to empty, must fail, and the coordinates-only
  // decode must fail with the same message as the full decode.
  for (std::size_t keep = 0; keep < valid.size(); ++keep) {
    auto r = decode_chunk(std::span(valid).first(keep), p);
    ASSERT_FALSE(r) << "cut at " << keep;
    for (const bool with_z : {false, true}) {
      auto xyz = decode_xyz(decoder.value(), std::span(valid).first(keep), p.count, with_z);
      ASSERT_FALSE(xyz) << "cut at " << keep << (with_z ? " with Z" : " without Z");
      EXPECT_EQ(xyz.error().display(), r.error().display());
    }
  }
}

TEST(LayeredChunk, GarbageLayersNeverCrash) {
  const Points p = make_points(10, 3, 300, Channels::Random, Fields::Varied, 17);
  const auto valid = encode_chunk(p);
  // Layer data begins after the first record, the point count and the 15 size entries of format 10
  // with 3 extra bytes: 9 + 2 + 1 + 3.
  const std::size_t layers_at = p.record_length + 4 + 4 * (9 + 2 + 1 + 3);
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    auto chunk = valid;
    // Each round overwrites 1 to 16 random bytes, only within the layer data, so the table and the
    // first point stay intact.
    const int flips = 1 + round % 16;
    for (int k = 0; k < flips; ++k) {
      chunk[layers_at + rng() % (chunk.size() - layers_at)] = static_cast<std::uint8_t>(rng());
    }
    auto r = decode_chunk(chunk, p);
    // Random damage may still decode, so only the kind of a failure is checked.
    if (!r) {
      EXPECT_EQ(r.error().kind(), LasError::Kind::Laz);
    }
    // Where decode() succeeds, so do the coordinates alone, with its values;
    // where they fail, decode() fails with the same message.
    auto decoder = laz::LayeredChunkDecoder::create(description(10, 3), 10, p.record_length);
    ASSERT_TRUE(decoder);
    auto xyz = decode_xyz(decoder.value(), chunk, p.count, true);
    if (r) {
      ASSERT_TRUE(xyz) << "round " << round << ": " << xyz.error().display();
      EXPECT_TRUE(xyz.value() == coordinates_of(r.value(), p.record_length, p.count)) << "round " << round;
    } else if (!xyz) {
      EXPECT_EQ(xyz.error().display(), r.error().display()) << "round " << round;
    }
  }
}

// Each item list must be rejected twice with the same message: by the decoder as a Laz error, and
// by the encoder's constructor throwing PreconditionFailure. The 64 zero bytes of chunk never
// count, since every expected message concerns the item list alone.
TEST(LayeredChunk, ItemListsOutsideTheLayeredLayoutAreRefused) {
  struct Case {
    const char* name;
    std::vector<laz::LazItem> items;
    std::uint16_t record_length;
    const char* message;
  };
  // The refused lists are: an empty list, the point-wise type 6 core, version 5, an 8-byte type 11
  // item, colour placed after the extra bytes, and items covering 30 + 4 = 34 bytes of a 36-byte
  // record.
  const Case cases[] = {
      {"no items", {}, 30, "the LAZ item list of a layered point record is empty"},
      {"point-wise core", {{6, 20, 2}}, 20,
       "LAZ item type 6 of 20 bytes, version 2, cannot be part of a layered point record"},
      {"POINT14 version 5", {{10, 30, 5}}, 30,
       "LAZ item type 10 of 30 bytes, version 5, cannot be part of a layered point record"},
      {"RGB14 of 8 bytes", {{10, 30, 3}, {11, 8, 3}}, 38,
       "LAZ item type 11 of 8 bytes, version 3, cannot be part of a layered point record"},
      {"colour after the extra bytes", {{10, 30, 3}, {14, 2, 3}, {11, 6, 3}}, 38,
       "LAZ item type 11 of 6 bytes, version 3, cannot be part of a layered point record"},
      {"items shorter than the record", {{10, 30, 3}, {14, 4, 3}}, 36,
       "the LAZ items cover 34 bytes of a point record of 36 bytes"},
  };
  std::vector<std::uint8_t> chunk(64, 0), out(64);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    laz::LaszipVlr vlr;
    vlr.compressor = 3;
    vlr.items = c.items;
    auto r = laz::decompress_layered_chunk(chunk, vlr, 6, c.record_length, 1, out.data());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LasError::Kind::Laz);
    EXPECT_EQ(r.error().display(), c.message);
    try {
      laz::LayeredChunkEncoder encoder(vlr, 6, c.record_length);
      // Reaching this line means the constructor returned normally, which counts as a failure.
      ADD_FAILURE() << "encoder accepted the item list";
    } catch (const cloudcull_core::PreconditionFailure& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// For each case, the coordinates from decode_xyz, with and without Z, must match the X, Y, Z and
// return tallies of the records that decode() writes for the same chunk.
TEST(LayeredChunkXyz, GivesTheCoordinatesOfDecode) {
  struct Case {
    const char* name;
    std::uint8_t format;
    std::uint16_t extra;
    std::uint32_t count;
    Channels channels;
    Fields fields;
    std::uint16_t version = 3;
    int empty_layer = -1;  // a layer emptied after encoding
  };
  // Layer 1 is Z, and layer 9 is the colour layer of format 7. The 50000-point case fills a whole
  // chunk of the description's chunk size.
  const Case cases[] = {
      {"format 6, channel 0", 6, 0, 3000, Channels::Zero, Fields::Varied},
      {"format 6 + 1 extra byte, every channel at random", 6, 1, 3000, Channels::Random, Fields::Varied},
      {"format 7, channels 0 1 0 3", 7, 0, 3000, Channels::Cycle, Fields::Varied},
      {"format 7, 50000 points, channels 0 1 0 3", 7, 0, 50000, Channels::Cycle, Fields::Varied},
      {"format 8 + 5 extra bytes, every channel at random", 8, 5, 3000, Channels::Random, Fields::Varied},
      {"format 9, all on channel 2", 9, 0, 2000, Channels::Two, Fields::Varied},
      {"format 10 + 2 extra bytes, every channel at random", 10, 2, 5000, Channels::Random, Fields::Varied},
      // Versions 3 and 4 code POINT14 alike; they differ in the channel handed
      // to the items after it, so only single-channel chunks with such items
      // read the same under both.
      {"format 10 + 1 extra byte, version 4, all on channel 2", 10, 1, 2000, Channels::Two, Fields::Varied, 4},
      {"format 6, version 4, every channel at random", 6, 0, 2000, Channels::Random, Fields::Varied, 4},
      {"format 8 + 4 extra bytes, constant fields", 8, 4, 500, Channels::Two, Fields::Constant},
      {"zero-size Z layer, constant fields", 8, 4, 500, Channels::Two, Fields::Constant, 3, 1},
      {"zero-size Z layer, every channel at random", 6, 0, 800, Channels::Random, Fields::Varied, 3, 1},
      {"zero-size RGB layer", 7, 0, 800, Channels::Cycle, Fields::Varied, 3, 9},
      {"one point", 8, 2, 1, Channels::Random, Fields::Varied},
      {"two points on different channels", 7, 0, 2, Channels::Random, Fields::Varied},
      {"4097 points, past the first check of the layers", 6, 0, 4097, Channels::Cycle, Fields::Varied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Points p = make_points(c.format, c.extra, c.count, c.channels, c.fields, 41);
    std::vector<std::uint8_t> chunk = encode_chunk(p);
    if (c.empty_layer >= 0) {
      chunk = without_layer(chunk, p.record_length, layer_count(c.format, c.extra),
                            static_cast<std::size_t>(c.empty_layer));
    }
    laz::LaszipVlr vlr = description(c.format, c.extra);
    // Every item gets the case's version, so the decoder reads the chunk as version 3 or 4.
    for (auto& item : vlr.items) item.version = c.version;
    auto decoder = laz::LayeredChunkDecoder::create(vlr, c.format, p.record_length);
    ASSERT_TRUE(decoder);

    // Coordinates first, then the whole chunk, then the coordinates again on
    // the same decoder: each call starts afresh.
    auto xy = decode_xyz(decoder.value(), chunk, p.count, false);
    ASSERT_TRUE(xy) << xy.error().display();
    std::vector<std::uint8_t> records(p.bytes.size());
    auto whole = decoder.value().decode(chunk, p.count, records.data());
    ASSERT_TRUE(whole) << whole.error().display();
    auto xyz = decode_xyz(decoder.value(), chunk, p.count, true);
    ASSERT_TRUE(xyz) << xyz.error().display();

    const Coordinates expected = coordinates_of(records, p.record_length, p.count);
    // With a layer emptied, the records no longer equal the generated points, so they serve only
    // as the reference for the coordinates.
    if (c.empty_layer < 0) {
      EXPECT_TRUE(records == p.bytes);
    }
    EXPECT_TRUE(xyz.value() == expected);
    // Without Z the result is compared field by field, because its z is empty.
    EXPECT_TRUE(xy.value().x == expected.x);
    EXPECT_TRUE(xy.value().y == expected.y);
    EXPECT_TRUE(xy.value().returns == expected.returns);
    if (c.empty_layer == 1) {
      // Without a Z layer every point has the first point's Z.
      EXPECT_EQ(std::count(expected.z.begin(), expected.z.end(), expected.z[0]), std::ptrdiff_t{p.count});
    }
  }
}

TEST(LayeredChunkXyz, CallsInAnyOrderOnOneDecoder) {
  // Chunks on different channels through one decoder, decode() and
  // decode_xyz() interleaved: no state may pass from one call to the next.
  const Points a = make_points(10, 3, 1500, Channels::Random, Fields::Varied, 51);
  const Points b = make_points(10, 3, 1200, Channels::Two, Fields::Varied, 52);
  const auto chunk_a = encode_chunk(a);
  const auto chunk_b = encode_chunk(b);
  const Coordinates expected_a = coordinates_of(a.bytes, a.record_length, a.count);
  const Coordinates expected_b = coordinates_of(b.bytes, b.record_length, b.count);
  auto decoder = laz::LayeredChunkDecoder::create(description(10, 3), 10, a.record_length);
  ASSERT_TRUE(decoder);
  std::vector<std::uint8_t> out(a.bytes.size());
  for (const char* step : {"xyz a", "xyz b", "decode a", "xyz b", "decode b", "xyz a", "xyz a"}) {
    SCOPED_TRACE(step);
    // The last character of a step names the chunk, and its first character, d or x, names the
    // call.
    const bool on_a = step[std::strlen(step) - 1] == 'a';
    const Points& p = on_a ? a : b;
    const auto& chunk = on_a ? chunk_a : chunk_b;
    if (step[0] == 'd') {
      // Chunks a and b hold different point counts, so the buffer is resized for each decode.
      out.resize(p.bytes.size());
      auto r = decoder.value().decode(chunk, p.count, out.data());
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_TRUE(out == p.bytes);
    } else {
      auto r = decode_xyz(decoder.value(), chunk, p.count, true);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_TRUE(r.value() == (on_a ? expected_a : expected_b));
    }
  }
}

TEST(LayeredChunkXyz, DamageOutsideTheCoordinateLayersGoesUnnoticed) {
  // The classification layer cut to 4 bytes: decode() runs out of it, the
  // coordinates never read it.
  const Points p = make_points(6, 0, 3000, Channels::Cycle, Fields::Varied, 61);
  const auto valid = encode_chunk(p);
  const std::size_t table = p.record_length + 4;
  // Layer data of format 6 begins after its 9 size entries, and adding the sizes of layers 0 and
  // 1, XY and Z, reaches layer 2.
  std::size_t at = table + 4 * 9;
  for (std::size_t i = 0; i < 2; ++i) at += load_u32(valid.data() + table + 4 * i);
  const std::uint32_t size = load_u32(valid.data() + table + 4 * 2);
  ASSERT_GT(size, 4u);
  std::vector<std::uint8_t> chunk = valid;
  // All but the first 4 bytes of layer 2 are cut and its size is set to 4, so the other layers
  // still line up with the table.
  chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(at + 4),
              chunk.begin() + static_cast<std::ptrdiff_t>(at + size));
  store_u32(chunk.data() + table + 4 * 2, 4);

  auto whole = decode_chunk(chunk, p);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().display(), "corrupt LAZ chunk: its layers end before its 3000 points are decoded");
  auto decoder = laz::LayeredChunkDecoder::create(description(6, 0), 6, p.record_length);
  ASSERT_TRUE(decoder);
  auto xyz = decode_xyz(decoder.value(), chunk, p.count, true);
  ASSERT_TRUE(xyz) << xyz.error().display();
  // The result is compared with the generated points rather than decode() output, because decode()
  // fails here.
  EXPECT_TRUE(xyz.value() == coordinates_of(p.bytes, p.record_length, p.count));
}

TEST(LayeredChunkXyz, RealTilesGiveTheCoordinatesOfDecode) {
  // The first chunks of the shared layered samples, written by other
  // compressors: every chunk of up to 60,000 points decoded both ways.
  const std::filesystem::path root = std::filesystem::path(CLOUDCULL_SHARED_DATA) / "las";
  // CLOUDCULL_SHARED_DATA names the shared data directory, and the test is skipped if it is
  // missing.
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "shared data absent";
  for (const char* name : {"laspy/1_4_w_evlr.laz", "laspy/append-bug.laz", "laspy/fullwave.laz",
                           "laspy/simple.copc.laz", "pdal/lone-star.copc.laz",
                           "pdal/las_with_several_extra_byte_bloc.laz"}) {
    SCOPED_TRACE(name);
    std::ifstream in(root / name, std::ios::binary);
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // 375 bytes is the size of a LAS 1.4 header.
    ASSERT_GT(file.size(), 375u);
    auto header = las::parse_header(std::span(file).first(std::min(file.size(), las::kMaxHeaderSize)), file.size());
    ASSERT_TRUE(header) << header.error().display();
    auto vlrs = las::parse_vlrs(*header, std::span(file).first(header->offset_to_point_data));
    ASSERT_TRUE(vlrs) << vlrs.error().display();
    const std::uint32_t offset = header->offset_to_point_data;
    const std::uint8_t format = header->point_format;
    const std::uint16_t record_length = header->point_record_length;
    const std::uint64_t count = header->point_count;
    const auto it = std::find_if(header->vlrs.begin(), header->vlrs.end(), las::is_laszip_vlr);
    ASSERT_NE(it, header->vlrs.end());
    auto vlr = laz::LaszipVlr::parse(it->data);
    ASSERT_TRUE(vlr) << vlr.error().display();
    ASSERT_EQ(vlr->compressor, 3);
    const bool variable = vlr->chunk_size == 0xFFFFFFFFu;
    // The first 8 bytes of the point data give the file offset of the chunk table, and the chunks
    // start right after those 8 bytes.
    const std::uint64_t table_at = load_u64(file.data() + offset);
    auto table = laz::read_chunk_table(std::span(file).subspan(table_at), variable, 100000);
    ASSERT_TRUE(table) << table.error().display();
    auto decoder = laz::LayeredChunkDecoder::create(*vlr, format, record_length);
    ASSERT_TRUE(decoder) << decoder.error().display();

    std::size_t chunk_at = offset + 8;
    std::uint64_t left = count;
    std::uint64_t checked = 0;
    for (const auto& entry : *table) {
      // Stops once 60000 points have been checked or no points are left, whichever comes first.
      if (checked >= 60000 || left == 0) break;
      // With a variable chunk size, chunk_size 0xFFFFFFFF, the table gives each chunk's point
      // count. Otherwise each chunk holds chunk_size points, and the remaining count bounds the
      // last, shorter one.
      const auto points =
          static_cast<std::uint32_t>(variable ? entry.points : std::min<std::uint64_t>(vlr->chunk_size, left));
      const auto chunk = std::span(file).subspan(chunk_at, entry.bytes);
      std::vector<std::uint8_t> records(std::size_t{points} * record_length);
      auto whole = decoder->decode(chunk, points, records.data());
      ASSERT_TRUE(whole) << whole.error().display();
      auto xyz = decode_xyz(decoder.value(), chunk, points, true);
      ASSERT_TRUE(xyz) << xyz.error().display();
      EXPECT_TRUE(xyz.value() == coordinates_of(records, record_length, points)) << "chunk at " << chunk_at;
      // Chunks lie back to back, so each entry's byte size gives the start of the next chunk.
      chunk_at += entry.bytes;
      left -= points;
      checked += points;
    }
    // At least one chunk of each file must have been checked.
    EXPECT_GT(checked, 0u);
  }
}
