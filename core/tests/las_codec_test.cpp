// The LAS record codec: quantisation, the class/overlap mapping, the limits
// of the legacy layout, and every format's fields through a round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pointcloud/las/record_codec.hpp"
#include "support/las_builder.hpp"

namespace las = cloudcull_core::las;
using cloudcull_core::PointRecord;
using cloudcull_test::make_header;
using cloudcull_test::make_point;

// Each case runs through las::quantise on axis 'x'. A case with a message must fail as a Transform
// error with exactly that text, and any other case must give want. Halves round away from zero:
// 2.5 gives 3 and -2.5 gives -3, while 2.4999 gives 2.
TEST(Quantise, NearestHalvesAwayFromZeroWithinI32) {
  struct Case {
    double value, scale, offset;
    std::int64_t want;  // ignored when message is set
    const char* message;
  };
  // NaN and infinity have no integer value, so they must fail; their messages print them as NaN
  // and inf.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The offset is subtracted before dividing by the scale, so 10.0 with scale 0.5 and offset 1
  // gives (10 - 1) / 0.5 = 18. The successful values near the i32 ends lie within half a step of
  // them: 2147483647.49 still rounds to the maximum, but 2147483647.5 rounds past it and fails.
  // 30000000 at scale 0.001 needs about 3.0e10 steps, far outside the range.
  const Case cases[] = {
      {0.5, 1, 0, 1, nullptr},
      {-0.5, 1, 0, -1, nullptr},
      {2.5, 1, 0, 3, nullptr},
      {-2.5, 1, 0, -3, nullptr},
      {2.4999, 1, 0, 2, nullptr},
      {10.0, 0.5, 1, 18, nullptr},
      {0.015, 0.01, 0, 2, nullptr},
      {2147483647.0, 1, 0, 2147483647, nullptr},
      {2147483647.49, 1, 0, 2147483647, nullptr},
      {-2147483648.0, 1, 0, -2147483648LL, nullptr},
      {-2147483648.49, 1, 0, -2147483648LL, nullptr},
      {2147483647.5, 1, 0, 0, "the transform (scale 1, offset 0) cannot be inversely applied to x = 2147483647.5"},
      {-2147483648.5, 1, 0, 0, "the transform (scale 1, offset 0) cannot be inversely applied to x = -2147483648.5"},
      {30000000, 0.001, 0.5, 0,
       "the transform (scale 0.001, offset 0.5) cannot be inversely applied to x = 30000000"},
      {nan, 1, 0, 0, "the transform (scale 1, offset 0) cannot be inversely applied to x = NaN"},
      {INFINITY, 1, 0, 0, "the transform (scale 1, offset 0) cannot be inversely applied to x = inf"},
  };
  for (const auto& c : cases) {
    // The cases share one loop, so each failure is tagged with its input value.
    SCOPED_TRACE(c.value);
    auto got = las::quantise(c.value, c.scale, c.offset, 'x');
    if (c.message) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), las::LasError::Kind::Transform);
      EXPECT_EQ(got.error().display(), c.message);
    } else {
      // The streamed error text is shown only when the result holds an error it should not.
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Every point format up to kMaxPointFormat, with no extra bytes, a few and many, encodes four
// generated points into a buffer of exactly record_length() bytes and decodes them back unchanged.
TEST(RecordCodec, EveryFormatRoundTripsWithExtraBytes) {
  for (std::uint8_t format = 0; format <= las::kMaxPointFormat; ++format) {
    for (std::uint16_t extra : {0, 3, 40}) {  // 40 lies beyond the inline buffer
      SCOPED_TRACE(testing::Message() << "format " << int(format) << ", " << extra << " extra bytes");
      const las::RecordCodec codec(make_header(format, 4, extra));
      for (int i = 0; i < 4; ++i) {
        const PointRecord p = make_point(format, extra, i);
        // The buffer is exactly the codec's record length, so encode must stay within it for every
        // format and extra-byte count.
        std::vector<std::uint8_t> raw(codec.record_length());
        ASSERT_TRUE(codec.encode(p, raw.data()));
        PointRecord back;
        codec.decode(raw.data(), back);
        EXPECT_EQ(back, p);
        PointRecord copy = back;  // copies own their extra bytes
        // Clearing the decoded point's extra bytes after copying must leave the copy equal to the
        // original, so a copy cannot share extra-byte storage with its source.
        back.extra_bytes = {};
        EXPECT_EQ(copy.extra_bytes, p.extra_bytes);
      }
    }
  }
}

// The stored bytes 14..16 of one record: returns, flags, class.
struct Stored {
  // Byte 14 holds the return fields, byte 15 holds the legacy class byte or the extended flag
  // byte, and byte 16 holds the extended class.
  std::uint8_t b14, b15, b16;
};

// Each case encodes a point whose return fields and flags are all zero, so the checked bytes hold
// only the class and overlap. The case then decodes those bytes again.
TEST(RecordCodec, ClassTwelveAndOverlap) {
  struct Case {
    const char* name;
    std::uint8_t format;
    std::uint8_t classification;
    bool overlap;
    Stored stored;         // what encoding writes
    std::uint8_t read_class;  // what decoding those bytes gives back
    bool read_overlap;
  };
  // An overlapping legacy point loses its own class: class 6 with overlap comes back as class 1.
  // Without overlap the legacy class keeps values up to 31, and in the extended layout class 255
  // fits the whole byte.
  const Case cases[] = {
      // Legacy: overlap is written as class 12 and read back as class 1 + overlap.
      {"legacy overlap", 1, 1, true, {0x00, 12, 0}, 1, true},
      {"legacy overlap of another class", 1, 6, true, {0x00, 12, 0}, 1, true},
      {"legacy class 31", 1, 31, false, {0x00, 31, 0}, 31, false},
      // Extended: the overlap bit is its own; class 12 stays 12.
      {"extended class 12", 6, 12, false, {0x00, 0x00, 12}, 12, false},
      {"extended overlap bit", 6, 2, true, {0x00, 0x08, 2}, 2, true},
      {"extended class 255", 6, 255, false, {0x00, 0x00, 255}, 255, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const las::RecordCodec codec(make_header(c.format, 4));
    PointRecord p = make_point(c.format, 0, 0);
    // Zeroing the return numbers and every flag leaves bytes 14 and 15 with nothing but the class
    // and overlap under test.
    p.return_number = 0;
    p.number_of_returns = 0;
    p.scan_direction_flag = p.edge_of_flight_line = p.synthetic = p.key_point = p.withheld = false;
    p.scanner_channel = 0;
    p.classification = c.classification;
    p.overlap = c.overlap;
    std::vector<std::uint8_t> raw(codec.record_length());
    ASSERT_TRUE(codec.encode(p, raw.data()));
    EXPECT_EQ(raw[14], c.stored.b14);
    EXPECT_EQ(raw[15], c.stored.b15);
    // Byte 16 is the class only in formats 6 and up. In a legacy record it holds the scan angle,
    // so it is not checked there.
    if (c.format >= 6) {
      EXPECT_EQ(raw[16], c.stored.b16);
    }
    PointRecord back;
    codec.decode(raw.data(), back);
    EXPECT_EQ(back.classification, c.read_class);
    EXPECT_EQ(back.overlap, c.read_overlap);
  }
}

// Builds one extended and one legacy point with known fields and checks them byte by byte against
// the two layouts.
TEST(RecordCodec, BitFieldsSitWhereTheLayoutsPutThem) {
  PointRecord p = make_point(6, 0, 0);
  p.return_number = 13;
  p.number_of_returns = 15;
  p.synthetic = true;
  p.key_point = false;
  p.withheld = true;
  p.overlap = false;
  p.scanner_channel = 2;
  p.scan_direction_flag = true;
  p.edge_of_flight_line = false;
  p.scan_angle = -0.6f;
  // Thirty bytes is the format 6 record with no extra bytes. Extended byte 14 puts the number of
  // returns in the high nibble and the return number in the low nibble: 15 << 4 | 13 = 0xFD.
  std::vector<std::uint8_t> raw(30);
  // Byte 15 combines synthetic 0x01, withheld 0x04, channel 2 shifted into bits 4-5 as 0x20, and
  // scan direction 0x40, giving 0x65. The scan angle is stored in steps of 0.006 degrees, so -0.6
  // becomes -100, which reads back as 0xFF9C in two's complement.
  ASSERT_TRUE(las::RecordCodec(make_header(6, 4)).encode(p, raw.data()));
  EXPECT_EQ(raw[14], 0xFD);  // return 13, of 15
  EXPECT_EQ(raw[15], 0x65);  // synthetic, withheld, channel 2, scan direction
  EXPECT_EQ(raw[18] | raw[19] << 8, 0xFF9C);  // -100 steps of 0.006 degrees

  PointRecord q = make_point(1, 0, 0);
  q.return_number = 5;
  q.number_of_returns = 7;
  q.scan_direction_flag = false;
  q.edge_of_flight_line = true;
  q.classification = 9;
  q.synthetic = false;
  q.key_point = true;
  q.withheld = true;
  q.scan_angle = -90;
  // Twenty-eight bytes is the format 1 record.
  std::vector<std::uint8_t> legacy(28);
  // Legacy byte 14 packs the return number into bits 0-2, the number of returns into bits 3-5 and
  // edge of flight line into bit 7: 5 | 7 << 3 | 0x80 = 0xBD. Byte 15 holds the five-bit class
  // with key-point at 0x40 and withheld at 0x80: 9 | 0x40 | 0x80 = 0xC9. The legacy scan angle is
  // one signed byte of whole degrees.
  ASSERT_TRUE(las::RecordCodec(make_header(1, 2)).encode(q, legacy.data()));
  EXPECT_EQ(legacy[14], 0xBD);  // return 5 of 7, edge of flight line
  EXPECT_EQ(legacy[15], 0xC9);  // class 9, key-point, withheld
  EXPECT_EQ(static_cast<std::int8_t>(legacy[16]), -90);
}

// Each case changes one field of a valid generated point so that it no longer fits the header's
// format, and encode must fail with exactly the given message.
TEST(RecordCodec, RefusesWhatTheLayoutCannotHold) {
  struct Case {
    const char* name;
    std::uint8_t format;
    void (*change)(PointRecord&);
    const char* message;
  };
  // Legacy formats refuse return number 8, 15 returns, class 32, any nonzero channel and an angle
  // beyond a signed byte. Extended formats refuse return number 16 and channel 4. The remaining
  // cases compare the optional attributes the format carries with those the point carries, listing
  // both sides in full.
  const Case cases[] = {
      {"legacy return number", 1, [](PointRecord& p) { p.return_number = 8; }, "point format 1 cannot hold return number 8"},
      {"legacy number of returns", 1, [](PointRecord& p) { p.number_of_returns = 15; },
       "point format 1 cannot hold number of returns 15"},
      {"legacy class", 1, [](PointRecord& p) { p.classification = 32; }, "point format 1 cannot hold classification 32"},
      {"legacy channel", 1, [](PointRecord& p) { p.scanner_channel = 1; }, "point format 1 cannot hold scanner channel 1"},
      {"legacy scan angle", 1, [](PointRecord& p) { p.scan_angle = 180; }, "point format 1 cannot hold scan angle 180"},
      {"extended return number", 6, [](PointRecord& p) { p.return_number = 16; },
       "point format 6 cannot hold return number 16"},
      {"extended channel", 6, [](PointRecord& p) { p.scanner_channel = 4; }, "point format 6 cannot hold scanner channel 4"},
      {"gps time missing", 1, [](PointRecord& p) { p.gps_time.reset(); },
       "the attributes of the point format (1: gps time, no color, no nir, no waveform, 0 extra bytes) do not match the "
       "point: no gps time, no color, no nir, no waveform, 0 extra bytes"},
      {"colour extra", 1, [](PointRecord& p) { p.color = cloudcull_core::Color{}; },
       "the attributes of the point format (1: gps time, no color, no nir, no waveform, 0 extra bytes) do not match the "
       "point: gps time, color, no nir, no waveform, 0 extra bytes"},
      {"nir extra", 7, [](PointRecord& p) { p.nir = 1; },
       "the attributes of the point format (7: gps time, color, no nir, no waveform, 0 extra bytes) do not match the "
       "point: gps time, color, nir, no waveform, 0 extra bytes"},
      {"waveform missing", 9, [](PointRecord& p) { p.wave_packet.reset(); },
       "the attributes of the point format (9: gps time, no color, no nir, waveform, 0 extra bytes) do not match the "
       "point: gps time, no color, no nir, no waveform, 0 extra bytes"},
      {"extra bytes", 6, [](PointRecord& p) { p.extra_bytes.assign(reinterpret_cast<const std::uint8_t*>("ab"), 2); },
       "the attributes of the point format (6: gps time, no color, no nir, no waveform, 0 extra bytes) do not match the "
       "point: gps time, no color, no nir, no waveform, 2 extra bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const las::RecordCodec codec(make_header(c.format, 4));
    // Index 1 of make_point gives a point that fits its format, so only change() makes it unfit.
    PointRecord p = make_point(c.format, 0, 1);
    c.change(p);
    std::vector<std::uint8_t> raw(codec.record_length());
    auto ok = codec.encode(p, raw.data());
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().display(), c.message);
  }
}

TEST(RecordCodec, ExtendedPointWrittenInLegacyLayout) {
  // A format 7 point (colour, GPS time) under a format 3 header: same
  // attributes, so it is written in the legacy layout when it fits.
  PointRecord p = make_point(7, 0, 2);
  // For the point to fit the legacy layout, the channel must be 0 and the scan angle a whole
  // degree that fits a signed byte, as the refusal cases show.
  p.scanner_channel = 0;
  p.scan_angle = 12;
  // 34 bytes is the format 3 record: the 28-byte format 1 record plus 6 bytes of colour.
  std::vector<std::uint8_t> raw(34);
  const las::RecordCodec codec(make_header(3, 2));
  ASSERT_TRUE(codec.encode(p, raw.data()));
  PointRecord back;
  codec.decode(raw.data(), back);
  // The decoded point must equal the format 7 point, so none of its fields may be lost in the
  // legacy layout.
  EXPECT_EQ(back, p);
}
