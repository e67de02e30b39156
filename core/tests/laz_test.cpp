// The LAZ container: LASzip VLR, item lists, chunking, the chunk table and
// its fallbacks, corrupt input, and whole tiles against the shared samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "pointcloud/laz/item_common.hpp"
#include "pointcloud/laz/laz.hpp"

namespace cloudcull_core::laz {
namespace {

constexpr std::uint64_t kP = 100;  // point data offset of the synthetic files

// Record sizes for formats 0 to 5, indexed directly. Format 6 callers pass their length
// themselves.
std::uint16_t base_size(std::uint8_t format) {
  static constexpr std::uint16_t sizes[] = {20, 28, 26, 34, 57, 63};
  return sizes[format];
}

// Points that walk through the cases the item codecs treat specially.
std::vector<std::uint8_t> make_points(std::uint8_t format, std::uint16_t record_length,
                                      std::size_t count, unsigned seed) {
  // Seeded so the same seed always yields the same points.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(count * record_length);
  std::int32_t x = 1000, y = -5000, z = 0;
  double t = 1.0e9;
  std::uint64_t wave_offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* p = out.data() + i * record_length;
    // Phase advances every 97 points and cycles 0 to 3. Each special case therefore covers runs of
    // points and lands at different offsets relative to chunk boundaries.
    const unsigned phase = static_cast<unsigned>(i / 97) % 4;
    // x random-walks in steps of -100 to 99.
    x += static_cast<std::int32_t>(rng() % 200) - 100;
    // y wraps around and z may step past INT32_MAX: both in unsigned arithmetic.
    const std::uint32_t dy = phase == 3 ? INT32_MAX / 3 : rng() % 64;
    y = static_cast<std::int32_t>(static_cast<std::uint32_t>(y) + dy);
    // In phase 2, z takes random full-range values. Otherwise it counts up by one and wraps in
    // unsigned arithmetic.
    z = phase == 2 ? static_cast<std::int32_t>(rng()) : static_cast<std::int32_t>(static_cast<std::uint32_t>(z) + 1);
    store_u32(p, static_cast<std::uint32_t>(x));
    store_u32(p + 4, static_cast<std::uint32_t>(y));
    store_u32(p + 8, static_cast<std::uint32_t>(z));
    // Phase 0 holds the 16-bit field at its maximum. Otherwise it stays within 0 to 2.
    store_u16(p + 12, phase == 0 ? 65535 : rng() % 3);
    p[14] = static_cast<std::uint8_t>(rng());  // returns, flags
    // Every 7th point gets a random byte here; the rest keep 2.
    p[15] = static_cast<std::uint8_t>(i % 7 == 0 ? rng() : 2);
    p[16] = static_cast<std::uint8_t>(phase == 1 ? rng() : 0);
    // These fields change slowly, one every 1000 points and one every 300, so they mostly repeat.
    p[17] = static_cast<std::uint8_t>(i / 1000);
    store_u16(p + 18, static_cast<std::uint32_t>(i / 300));
    // q marks where the optional parts begin, after the 20 base bytes. The blocks below advance it
    // in format order.
    std::uint8_t* q = p + 20;
    // Formats 1, 3, 4 and 5 carry an 8-byte double.
    if (format == 1 || format >= 3) {
      // Steady steps, repeats, jumps beyond 32 bits, returns to earlier sequences.
      switch (i % 11) {
        // A repeat of the previous value.
        case 3: break;
        case 5: t += 1.0e7; break;
        // Points 7 and 29 jump back to 5e8. Points 18 and 40 jump to 1e9 + i.
        case 7: t = (i % 22 == 7) ? 5.0e8 : 1.0e9 + static_cast<double>(i); break;
        case 9: std::memcpy(&t, "\x00\x00\x00\x00\x00\x00\xf8\x7f", 8); break;  // NaN
        // After a NaN, the next step restarts from 1e9.
        default: t = (std::isnan(t) ? 1.0e9 : t) + 0.00001 * static_cast<double>(rng() % 5);
      }
      std::memcpy(q, &t, 8);
      q += 8;
    }
    // Formats 2, 3 and 5 carry three 16-bit channels.
    if (format == 2 || format == 3 || format == 5) {
      const std::uint16_t r = static_cast<std::uint16_t>(rng());
      const bool grey = i % 3 == 0;
      const bool eight_bit = i % 5 == 0;
      std::uint16_t g = grey ? r : static_cast<std::uint16_t>(rng());
      std::uint16_t b = grey ? r : static_cast<std::uint16_t>(r + rng() % 512);
      // Every 5th point limits the last two channels to 8 bits. Every 15th point is also grey, but
      // b is then a copy of r and is masked anyway.
      if (eight_bit) g &= 0xFF, b &= 0xFF;
      store_u16(q, r);
      store_u16(q + 2, g);
      store_u16(q + 4, b);
      q += 6;
    }
    // Formats 4 and 5 carry 29 bytes: an index byte, a 64-bit offset, a 32-bit size and four
    // floats.
    if (format == 4 || format == 5) {
      const std::uint32_t size = 100 + static_cast<std::uint32_t>(rng() % 3);
      switch (i % 4) {  // offset unchanged, advanced by the packet, small step, far jump
        case 0: break;
        case 1: wave_offset += size; break;
        case 2: wave_offset += rng() % 1000; break;
        default: wave_offset += std::uint64_t{1} << 40; break;
      }
      q[0] = static_cast<std::uint8_t>(i % 3);
      store_u64(q + 1, wave_offset);
      store_u32(q + 9, size);
      const float f[4] = {0.5f, -1.0f * static_cast<float>(i), 0.0f, 1e30f};
      // The four floats rotate per point, so point i starts with f[i % 4].
      for (int k = 0; k < 4; ++k) std::memcpy(q + 13 + 4 * k, &f[(k + i) % 4], 4);
      q += 29;
    }
    // Trailing extra bytes alternate between all 0x80 on even points and random bytes on odd
    // points.
    for (std::uint8_t* e = q; e < p + record_length; ++e) {
      *e = static_cast<std::uint8_t>(i % 2 ? rng() : 0x80);
    }
  }
  return out;
}

// A synthetic file: kP filler bytes, then the point data area as the
// compressor writes it (chunk table offset patched in, as a writer does).
std::vector<std::uint8_t> compress_points(const LaszipVlr& vlr, std::uint8_t format,
                                          std::uint16_t record_length,
                                          const std::vector<std::uint8_t>& points) {
  auto c = Compressor::create(vlr, format, record_length);
  EXPECT_TRUE(c.has_value()) << c.error().display();
  // 0xEE filler up to kP, so positions inside the vector are real file offsets.
  std::vector<std::uint8_t> file(kP, 0xEE);
  // begin must leave eight bytes at kP, which the patch below overwrites with the table position
  // returned by finish.
  c.value().begin(file);
  // One add per record, appending to file as it goes.
  for (std::size_t i = 0; i < points.size(); i += record_length) c.value().add(&points[i], file);
  const std::size_t table_at = c.value().finish(file);
  store_u64(&file[kP], table_at);
  return file;
}

Result<void, LasError> decode(const std::vector<std::uint8_t>& file, const LaszipVlr& vlr,
                              std::uint8_t format, std::uint16_t record_length,
                              std::uint64_t count, std::vector<std::uint8_t>& out) {
  // Pre-zeroed to the full size, because decompress writes through a raw pointer.
  out.assign(count * record_length, 0);
  return decompress(file, kP, file.size(), vlr, format, record_length, count, out.data());
}

// decompress_pieces() over the same file, the pieces joined; a piece is
// never empty nor larger than `piece` records unless it is a run of chunks.
Result<void, LasError> decode_in_pieces(const std::vector<std::uint8_t>& file, std::uint64_t offset,
                                        const LaszipVlr& vlr, std::uint8_t format, std::uint16_t record_length,
                                        std::uint64_t count, std::uint64_t piece, std::vector<std::uint8_t>& out) {
  // The bounds test checks at first, so file.size() - at cannot wrap. Both the past-the-end and
  // the overlong reads become an Io error.
  const las::ReadAt read = [&file](std::uint64_t at, std::span<std::uint8_t> to) -> Result<void, LasError> {
    if (at > file.size() || to.size() > file.size() - at) {
      return LasError(LasError::Kind::Io, "unexpected end of file");
    }
    // memcpy is skipped for an empty span.
    if (!to.empty()) std::memcpy(to.data(), file.data() + at, to.size());
    return {};
  };
  out.clear();
  return decompress_pieces(read, file.size(), offset, file.size(), vlr, format, record_length, count, piece,
                           [&](const std::uint8_t* records, std::uint64_t n) {
                             // Enforces the promise above that no piece is empty.
                             EXPECT_GT(n, 0u);
                             out.insert(out.end(), records, records + n * record_length);
                           });
}

LaszipVlr output_vlr(std::uint8_t format, std::uint16_t record_length) {
  auto vlr = LaszipVlr::for_output(format, record_length);
  EXPECT_TRUE(vlr.has_value());
  return vlr.value();
}

// Each item reads type/size/version followed by a space. The expected strings below include the
// trailing space.
std::string items_of(const LaszipVlr& vlr) {
  std::string s;
  for (const LazItem& it : vlr.items) s += text::format("{}/{}/{} ", it.type, it.size, it.version);
  return s;
}

TEST(LaszipVlr, OutputDescriptionPerFormat) {
  struct Case {
    std::uint8_t format;
    std::uint16_t record_length;
    std::uint16_t compressor;
    std::string items;
  };
  // Formats up to 5 use compressor 2 and formats 6 and up use compressor 3. Bytes beyond the base
  // record become a type 0 item: 61 - 34 = 27 for format 3.
  const std::vector<Case> cases = {
      {0, 20, 2, "6/20/2 "},
      {1, 28, 2, "6/20/2 7/8/2 "},
      {3, 34, 2, "6/20/2 7/8/2 8/6/2 "},
      {3, 61, 2, "6/20/2 7/8/2 8/6/2 0/27/2 "},
      {5, 63, 2, "6/20/2 7/8/2 8/6/2 9/29/1 "},
      {6, 30, 3, "10/30/3 "},
      {8, 40, 3, "10/30/3 12/8/3 14/2/3 "},
      {10, 67, 3, "10/30/3 12/8/3 13/29/3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    const LaszipVlr vlr = output_vlr(c.format, c.record_length);
    EXPECT_EQ(vlr.compressor, c.compressor);
    EXPECT_EQ(items_of(vlr), c.items);
    EXPECT_EQ(vlr.chunk_size, 50000u);
    EXPECT_EQ(vlr.num_special_evlrs, -1);
    EXPECT_EQ(vlr.offset_special_evlrs, -1);
    EXPECT_EQ(vlr.version_major, 2);
    EXPECT_EQ(vlr.version_minor, 2);
    // Serialized and parsed back unchanged.
    const std::vector<std::uint8_t> bytes = vlr.serialize();
    // 34 fixed bytes plus 6 per item. Format 1's two items give 46, the length of the vector in
    // the next test.
    EXPECT_EQ(bytes.size(), 34 + 6 * vlr.items.size());
    auto back = LaszipVlr::parse(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(items_of(back.value()), c.items);
    EXPECT_EQ(back.value().serialize(), bytes);
  }
}

TEST(LaszipVlr, SerializesTheKnownLayout) {
  LaszipVlr vlr = output_vlr(1, 28);
  const std::vector<std::uint8_t> want = {
      2, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0x50, 0xC3, 0, 0,                  // .. chunk size
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                         // special EVLRs
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0,                   // item count
      6, 0, 20, 0, 2, 0, 7, 0, 8, 0, 2, 0};
  // Pinned byte for byte, so any change to field order or width fails here.
  EXPECT_EQ(vlr.serialize(), want);
}

TEST(LaszipVlr, RefusesBadPayloadsAndItemLists) {
  std::vector<std::uint8_t> short_payload(33);
  auto r = LaszipVlr::parse(short_payload);
  ASSERT_FALSE(r.has_value());
  // 33 is one byte short of the minimum.
  EXPECT_EQ(r.error().display(), "laszip vlr payload is 33 bytes, shorter than the 34-byte minimum");

  std::vector<std::uint8_t> missing_items = output_vlr(3, 34).serialize();
  missing_items.pop_back();
  r = LaszipVlr::parse(missing_items);
  ASSERT_FALSE(r.has_value());
  // Format 3 has three items, so 34 + 18 = 52 bytes; dropping the last byte leaves 51.
  EXPECT_EQ(r.error().display(), "laszip vlr payload is 51 bytes, too short for its 3 items");

  struct Case {
    std::string name;
    LaszipVlr vlr;
    std::uint8_t format;
    std::uint16_t record_length;
    std::string message;
  };
  LaszipVlr no_gps = output_vlr(2, 26);
  LaszipVlr v3_point10 = output_vlr(0, 20);
  // Only the version of the otherwise valid description is raised.
  v3_point10.items[0].version = 3;
  LaszipVlr mixed = output_vlr(1, 28);
  mixed.items[1].version = 1;
  LaszipVlr compressor4 = output_vlr(0, 20);
  compressor4.compressor = 4;
  const std::vector<Case> cases = {
      {"items of another format", no_gps, 3, 34,
       "laszip vlr items (POINT10(20) v2, RGB12(6) v2) do not match point format 3 with 34-byte records"},
      {"record length", output_vlr(0, 20), 0, 22,
       "laszip vlr items (POINT10(20) v2) do not match point format 0 with 22-byte records"},
      {"item version", v3_point10, 0, 20, "unsupported laz item POINT10 version 3"},
      {"mixed versions", mixed, 1, 28,
       "laz items of mixed versions are not supported: POINT10(20) v2, GPSTIME11(8) v1"},
      {"compressor", compressor4, 0, 20, "unsupported laz compressor 4"},
      {"legacy items for an extended format", output_vlr(0, 20), 6, 30,
       "laz compressor 2 cannot hold point format 6"},
  };
  // Each bad description must be rejected with the same Laz message by both decompress and
  // Compressor::create.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(c.record_length);
    // The file is zeros, so each message has to come from the description and parameters alone.
    std::vector<std::uint8_t> file(200);
    auto d = decompress(file, kP, file.size(), c.vlr, c.format, c.record_length, 1, out.data());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), LasError::Kind::Laz);
    EXPECT_EQ(d.error().display(), c.message);
    auto e = Compressor::create(c.vlr, c.format, c.record_length);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().display(), c.message);
  }
}

TEST(LazRoundTrip, EveryPointwiseFormatAcrossChunkBoundaries) {
  struct Case {
    std::uint8_t format;
    std::uint16_t extra;
    std::size_t count;
  };
  // With the 50000-point chunks of output_vlr, the cases cover 1 and 2 points, exactly one chunk,
  // one point past it, and 100001 points spread over three chunks.
  const std::vector<Case> cases = {
      {0, 0, 1},     {0, 3, 2},     {1, 0, 1200}, {2, 0, 1200},  {3, 0, 50000},
      {3, 5, 50001}, {4, 0, 1200},  {5, 2, 1200}, {1, 0, 100001},
  };
  for (const Case& c : cases) {
    const std::uint16_t rl = base_size(c.format) + c.extra;
    SCOPED_TRACE(text::format("format {} + {} extra bytes, {} points", c.format, c.extra, c.count));
    const LaszipVlr vlr = output_vlr(c.format, rl);
    // The seed follows the format, so each format sees different values.
    const std::vector<std::uint8_t> points = make_points(c.format, rl, c.count, c.format + 7u);
    const std::vector<std::uint8_t> file = compress_points(vlr, c.format, rl, points);
    std::vector<std::uint8_t> out;
    auto r = decode(file, vlr, c.format, rl, c.count, out);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(out == points);
  }
}

TEST(LazRoundTrip, NoPointsWritesAnEmptyTable) {
  const LaszipVlr vlr = output_vlr(0, 20);
  const std::vector<std::uint8_t> file = compress_points(vlr, 0, 20, {});
  // Only the point data area past the filler is compared.
  std::vector<std::uint8_t> area(file.begin() + kP, file.end());
  // Pointer to the table right after it, version 0, no chunks.
  EXPECT_EQ(area, (std::vector<std::uint8_t>{108, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(LazChunkTable, VariableChunksAndPointerFallbacks) {
  const std::uint16_t rl = 28;
  const std::size_t count = 120000;
  const std::vector<std::uint8_t> points = make_points(1, rl, count, 1);
  LaszipVlr fixed = output_vlr(1, rl);
  LaszipVlr variable = fixed;
  // 0xFFFFFFFF marks chunks of variable size, and 0 is treated the same way.
  variable.chunk_size = 0xFFFFFFFFu;
  LaszipVlr zero_size = fixed;
  zero_size.chunk_size = 0;

  struct Case {
    std::string name;
    const LaszipVlr* vlr;
    int pointer;  // 0: as written, 1: -1 with the offset appended, 2: P (interrupted), 3: garbage
    std::string message;  // empty: decodes to the points
    bool warns;
  };
  const std::vector<Case> cases = {
      {"fixed", &fixed, 0, "", false},
      {"variable", &variable, 0, "", false},
      {"chunk size 0 means variable", &zero_size, 0, "", false},
      {"streamed: offset at the end", &fixed, 1, "", false},
      {"streamed variable", &variable, 1, "", false},
      {"interrupted writer, fixed chunks", &fixed, 2, "", true},
      {"pointer past the end, fixed chunks", &fixed, 3, "", true},
      {"interrupted writer, variable chunks", &variable, 2,
       "laz chunk table is missing; chunks of variable size cannot be located", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> file = compress_points(*c.vlr, 1, rl, points);
    const std::uint64_t table_at = load_u64(&file[kP]);
    // A streaming writer's layout: -1 in the pointer and the real offset in the file's last eight
    // bytes.
    if (c.pointer == 1) {
      store_u64(&file[kP], ~std::uint64_t{0});
      file.resize(file.size() + 8);
      store_u64(&file[file.size() - 8], table_at);
    } else if (c.pointer == 2) {
      // The pointer names its own position, so there is no table.
      store_u64(&file[kP], kP);
    } else if (c.pointer == 3) {
      // 2^40 lies far past the end of the file.
      store_u64(&file[kP], std::uint64_t{1} << 40);
    }
    int warnings = 0;
    // Counts log records. The sink is reset before any ASSERT can return early, since it captures
    // the local counter by reference.
    log::set_sink([&](const log::Record&) { ++warnings; });
    std::vector<std::uint8_t> out;
    auto r = decode(file, *c.vlr, 1, rl, count, out);
    log::set_sink(nullptr);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_TRUE(out == points);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.message);
    }
    // Fixed chunks without a usable table still decode, located in sequence, and emit a warning.
    // Variable chunks cannot, as the last case shows.
    EXPECT_EQ(warnings > 0, c.warns);
  }
}

TEST(LazCorrupt, DamagedAreasFailCleanly) {
  const std::uint16_t rl = 34;
  // With 50000-point chunks, this is one full chunk plus 10000 points.
  const std::size_t count = 60000;  // two chunks
  // Variable-size chunks: a damaged table cannot be worked around.
  LaszipVlr vlr = output_vlr(3, rl);
  // Variable sizes leave the table as the only way to find chunk 2.
  vlr.chunk_size = 0xFFFFFFFFu;
  const std::vector<std::uint8_t> points = make_points(3, rl, count, 3);
  const std::vector<std::uint8_t> good = compress_points(vlr, 3, rl, points);
  const std::uint64_t table_at = load_u64(&good[kP]);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> file;
    std::string message;  // empty: any Laz error will do
  };
  std::vector<Case> cases;
  // Copies the good file, applies the edit and queues the case.
  auto with = [&](std::string name, auto edit, std::string message) {
    std::vector<std::uint8_t> f = good;
    edit(f);
    cases.push_back({std::move(name), std::move(f), std::move(message)});
  };
  // The first byte of the table is its version.
  with("table version", [&](auto& f) { f[table_at] = 1; }, "laz chunk table has unknown version 1");
  // The 32-bit chunk count follows the version.
  with("table count", [&](auto& f) { store_u32(&f[table_at + 4], 0x7FFFFFFF); },
       "laz chunk table lists 2147483647 chunks, more than the point data can hold");
  with("too few chunks", [&](auto& f) { store_u32(&f[table_at + 4], 1); },
       "laz chunk table covers 50000 of the 60000 points");
  // Keeps the eight-byte version and count plus one byte of the entries.
  with("table entries cut", [&](auto& f) { f.resize(table_at + 9); }, "laz chunk table is truncated");
  with("no table", [&](auto& f) { store_u64(&f[kP], kP); },
       "laz chunk table is missing; chunks of variable size cannot be located");
  // Flips a bit in the first entry. Any Laz error is accepted, since the exact failure depends on
  // where the corrupted size now points.
  with("entry past the table", [&](auto& f) { f[table_at + 8] ^= 0x40; }, "");
  with("garbage in chunk 1", [&](auto& f) {
        // Overwrites a stretch of compressed bytes that starts past the pointer and one record's
        // length.
        for (std::size_t i = kP + 8 + rl + 100; i < kP + 8 + rl + 4000; ++i) f[i] = static_cast<std::uint8_t>(i * 7);
      }, "");
  // The cut falls inside the eight-byte pointer itself.
  with("point data cut before the pointer", [&](auto& f) { f.resize(kP + 5); },
       "laz point data is truncated before its chunk table offset");
  // Cuts right after the pointer, inside and just past one record's length, halfway to the table,
  // and three bytes before it. Each must give a Laz error, not an Io one.
  for (std::size_t cut : {kP + 8, kP + 8 + rl / 2, kP + 8 + rl + 10, table_at / 2, table_at - 3}) {
    with(text::format("cut at {}", cut), [&](auto& f) { f.resize(cut); }, "");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out;
    auto r = decode(c.file, vlr, 3, rl, count, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LasError::Kind::Laz);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
}

// A header count that ends inside a chunk, the last one or an earlier one,
// reads exactly that many points, as LASzip does; a count beyond the points
// the chunks hold stays an error.
TEST(LazShortCount, DecodesTheAnnouncedPoints) {
  // Arbitrary bytes for format 6, whose records the generator above does
  // not know; the codecs keep any bytes.
  const auto random_points = [](std::uint16_t rl, std::size_t count) {
    // Mostly the byte 3, with a random byte one time in seven.
    std::mt19937 rng(11);
    std::vector<std::uint8_t> out(count * rl);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng() % 7 == 0 ? rng() : 3);
    return out;
  };
  struct Case {
    std::string name;
    std::uint8_t format;
    std::uint32_t chunk_size;  // 0xFFFFFFFF: variable (written as chunks of 50,000)
    std::size_t written;
    std::uint64_t announced;
    int table;             // 0: as written; 1: the pointer names no table, 2: the table's
                           // version is damaged (both decoded in sequence)
    std::string message;   // empty: decodes the first `announced` points
  };
  // Chunks of 100 over 250 points hold 100, 100 and 50 points. Asking for 251 therefore runs out
  // inside the third chunk, numbered 2 in the message.
  const std::vector<Case> cases = {
      {"point-wise, inside the last chunk", 1, 100, 250, 249, 0, ""},
      {"point-wise, one point into the last chunk", 1, 100, 250, 201, 0, ""},
      {"point-wise, inside an earlier chunk", 1, 100, 250, 150, 0, ""},
      {"point-wise, at an earlier chunk's end", 1, 100, 250, 200, 0, ""},
      {"point-wise, inside the first point's chunk", 1, 100, 250, 1, 0, ""},
      {"point-wise, no table, inside the last chunk", 1, 100, 250, 249, 1, ""},
      {"point-wise, no table, inside an earlier chunk", 1, 100, 250, 150, 1, ""},
      {"point-wise, damaged table, inside the last chunk", 1, 100, 250, 249, 2, ""},
      {"point-wise, damaged table, inside an earlier chunk", 1, 100, 250, 150, 2, ""},
      {"point-wise, damaged table, all points", 1, 100, 250, 250, 2, ""},
      // A fixed-size table does not say that the last chunk is short: its
      // stream runs out.
      {"point-wise, past the chunks", 1, 100, 250, 251, 0, "laz chunk 2 is corrupt or truncated"},
      {"point-wise variable, inside the last chunk", 1, 0xFFFFFFFFu, 60000, 59999, 0, ""},
      {"point-wise variable, inside the first chunk", 1, 0xFFFFFFFFu, 60000, 30000, 0, ""},
      {"point-wise variable, past the chunks", 1, 0xFFFFFFFFu, 60000, 60001, 0,
       "laz chunk table covers 60000 of the 60001 points"},
      {"layered, inside the last chunk", 6, 100, 250, 249, 0, ""},
      {"layered, inside an earlier chunk", 6, 100, 250, 150, 0, ""},
      {"layered, no table, inside the last chunk", 6, 100, 250, 249, 1, ""},
      {"layered, no table, inside an earlier chunk", 6, 100, 250, 101, 1, ""},
      {"layered, damaged table, inside the last chunk", 6, 100, 250, 249, 2, ""},
      {"layered, damaged table, inside an earlier chunk", 6, 100, 250, 150, 2, ""},
      {"layered, damaged table, all points", 6, 100, 250, 250, 2, ""},
      {"layered variable, inside the last chunk", 6, 0xFFFFFFFFu, 60000, 59999, 0, ""},
      {"layered variable, inside the first chunk", 6, 0xFFFFFFFFu, 60000, 2, 0, ""},
      {"layered, past the chunks", 6, 100, 250, 251, 0, "LAZ chunk holds 50 points where 51 are expected"},
      {"layered variable, past the chunks", 6, 0xFFFFFFFFu, 60000, 60001, 0,
       "laz chunk table covers 60000 of the 60001 points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Format 6 is not covered by base_size, so its 30-byte length is given here.
    const std::uint16_t rl = c.format == 6 ? 30 : base_size(c.format);
    LaszipVlr vlr = output_vlr(c.format, rl);
    vlr.chunk_size = c.chunk_size;
    const std::vector<std::uint8_t> points =
        c.format == 6 ? random_points(rl, c.written) : make_points(c.format, rl, c.written, 5);
    std::vector<std::uint8_t> file = compress_points(vlr, c.format, rl, points);
    // Same as the interrupted writer above: the pointer names its own position.
    if (c.table == 1) store_u64(&file[kP], kP);
    // Setting the table's first byte to 1 gives it an unknown version.
    if (c.table == 2) file[load_u64(&file[kP])] = 1;
    // A silent sink swallows the expected fallback warnings.
    log::set_sink([](const log::Record&) {});
    std::vector<std::uint8_t> out;
    auto r = decode(file, vlr, c.format, rl, c.announced, out);
    log::set_sink(nullptr);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      // out holds only the announced points, which are compared against the start of the written
      // ones.
      EXPECT_TRUE(std::equal(out.begin(), out.end(), points.begin()));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.message);
    }
    // Piece by piece: the same records, or the same error.
    for (const std::uint64_t piece : {std::uint64_t{1}, std::uint64_t{70}, std::uint64_t{100000}}) {
      SCOPED_TRACE(piece);
      log::set_sink([](const log::Record&) {});
      std::vector<std::uint8_t> joined;
      auto p = decode_in_pieces(file, kP, vlr, c.format, rl, c.announced, piece, joined);
      log::set_sink(nullptr);
      if (c.message.empty()) {
        ASSERT_TRUE(p.has_value()) << p.error().display();
        EXPECT_TRUE(joined == out);
      } else {
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().display(), c.message);
      }
    }
  }
}

// ---- the shared real-world samples ----

std::filesystem::path shared_las() { return std::filesystem::path(CLOUDCULL_SHARED_DATA) / "las"; }

// An unreadable path yields an empty vector.
std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Just enough of a LAS 1.2 header to find the points and the LASzip VLR.
struct Sample {
  std::vector<std::uint8_t> file;
  std::uint32_t offset = 0;
  std::uint8_t format = 0;
  std::uint16_t record_length = 0;
  std::uint32_t count = 0;
  // A view into file's buffer. It stays valid while the vector keeps its storage, but a copy of
  // Sample still points at the source.
  std::span<const std::uint8_t> laszip;
};

Sample load_sample(const std::filesystem::path& p) {
  Sample s;
  s.file = read_all(p);
  const std::uint8_t* f = s.file.data();
  // LAS 1.2 header fields: header size at 94, point data offset at 96, VLR count at 100, format at
  // 104, record length at 105 and point count at 107.
  s.offset = load_u32(f + 96);
  // LAZ writers set high bits on the format byte, so only the low six bits are kept.
  s.format = f[104] & 0x3F;
  s.record_length = load_u16(f + 105);
  s.count = load_u32(f + 107);
  std::size_t at = load_u16(f + 94);
  for (std::uint32_t i = 0, n = load_u32(f + 100); i < n; ++i) {
    // Each VLR has a 54-byte header, with its record id at 18 and its payload length at 20.
    const std::uint16_t len = load_u16(f + at + 20);
    if (load_u16(f + at + 18) == kLaszipRecordId) s.laszip = std::span(s.file).subspan(at + 54, len);
    at += 54 + len;
  }
  return s;
}

TEST(LazSamples, DecodeToTheUncompressedTwin) {
  // The test is skipped rather than failed when the shared samples are not present.
  if (!std::filesystem::exists(shared_las())) GTEST_SKIP() << "shared data absent";
  const Sample las = load_sample(shared_las() / "laspy/simple.las");
  // The expected records are the uncompressed twin's point data area.
  const std::vector<std::uint8_t> want(las.file.begin() + las.offset,
                                       las.file.begin() + las.offset + las.count * las.record_length);
  for (const char* name : {"laspy/simple.laz", "pdal/simple-laszip-compressor-version-1.2r0.laz"}) {
    SCOPED_TRACE(name);
    const Sample laz = load_sample(shared_las() / name);
    auto vlr = LaszipVlr::parse(laz.laszip);
    ASSERT_TRUE(vlr.has_value());
    std::vector<std::uint8_t> out(laz.count * laz.record_length);
    auto r = decompress(laz.file, laz.offset, laz.file.size(), vlr.value(), laz.format,
                        laz.record_length, laz.count, out.data());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(out == want);
    std::vector<std::uint8_t> joined;
    // Pieces of 100 records split each sample's chunks, and the joined result must still equal the
    // twin.
    auto p = decode_in_pieces(laz.file, laz.offset, vlr.value(), laz.format, laz.record_length, laz.count, 100,
                              joined);
    ASSERT_TRUE(p.has_value()) << p.error().display();
    EXPECT_TRUE(joined == want);
  }
}

}  // namespace
}  // namespace cloudcull_core::laz
