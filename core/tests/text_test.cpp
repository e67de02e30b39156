/*
 * Table tests for the text helpers. plain_float writes a double in full positional digits with no
 * exponent, using the fewest digits that read back to the same value. fixed gives a set number of
 * decimals. is_printable and quoted decide which code points pass through and which are escaped,
 * including a per-byte \x fallback for invalid UTF-8. format fills {} placeholders from left to
 * right.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "text/text.hpp"

namespace cc = cloudcull_core;

TEST(PlainFloat, Table) {
  struct Case {
    double in;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // NaN prints as NaN whatever its sign bit, while -0.0 keeps its sign; 9007199254740993.0 cannot
  // be held in a double and becomes 9007199254740992.
  const Case cases[] = {
      {10000.0, "10000"},  {0.5, "0.5"},      {1e-7, "0.0000001"},  {-0.0, "-0"},
      {0.0, "0"},          {-3.0, "-3"},      {inf, "inf"},         {-inf, "-inf"},
      {std::nan(""), "NaN"}, {-std::nan(""), "NaN"}, {0.1, "0.1"}, {2.5, "2.5"},
      {1e21, "1000000000000000000000"}, {0.00001, "0.00001"}, {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"}, {1e300, "1" + std::string(300, '0')},
      {-1.2345e25, "-12345000000000000000000000"}, {9007199254740993.0, "9007199254740992"},
      {1e-300, "0." + std::string(299, '0') + "1"}, {12.5, "12.5"}, {-0.25, "-0.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(cc::text::plain_float(c.in), c.want);
  }
}

TEST(PlainFloat, RoundTripsExtremes) {
  // The smallest subnormal, the largest finite and the smallest normal double must be written
  // without an exponent and read back exactly.
  for (double v : {5e-324, 1.7976931348623157e308, 2.2250738585072014e-308}) {
    const auto s = cc::text::plain_float(v);
    EXPECT_EQ(s.find('e'), std::string::npos);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v);
  }
}

TEST(Fixed, TwoDecimals) {
  EXPECT_EQ(cc::text::fixed(2.5, 2), "2.50");
  EXPECT_EQ(cc::text::fixed(0.0, 2), "0.00");
  EXPECT_EQ(cc::text::fixed(0.004, 2), "0.00");
  // 1.005 is stored slightly below 1.005, so it rounds down to 1.00.
  EXPECT_EQ(cc::text::fixed(1.005, 2), "1.00");
  EXPECT_EQ(cc::text::fixed(1e22, 2), "10000000000000000000000.00");
}

TEST(Quoted, PrintableEdges) {
  struct Case {
    std::uint32_t code_point;
    bool want;
  };
  // Cases sit on range edges: C0 and C1 controls, no-break space and soft hyphen, surrogates,
  // private use, and the last code points.
  const Case cases[] = {
      {0x00, false}, {0x1f, false}, {0x20, true},     {0x7e, true},    {0x7f, false},
      {0x9f, false}, {0xa0, false}, {0xa1, true},     {0xac, true},    {0xad, false},
      {0xae, true},  {0xd800, false}, {0xdfff, false}, {0xe000, false}, {0xf8ff, false},
      {0xf900, true}, {0xfffd, true},  {0x1f600, true}, {0x10fffd, false}, {0x10ffff, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_point);
    EXPECT_EQ(cc::text::is_printable(c.code_point), c.want);
  }
}

TEST(Quoted, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"a/b.las", "\"a/b.las\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"esc\x1b", "\"esc\\u{1b}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"del\x7f", "\"del\\u{7f}\""},
      // Outside ASCII: what str.isprintable() refuses is escaped, the rest passes.
      {"nel\xc2\x85", "\"nel\\u{85}\""},
      {"nbsp\xc2\xa0", "\"nbsp\\u{a0}\""},
      {"shy\xc2\xad", "\"shy\\u{ad}\""},
      {"zwsp\xe2\x80\x8b", "\"zwsp\\u{200b}\""},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "\"ls\\u{2028}ps\\u{2029}\""},
      {"rlo\xe2\x80\xaegol.las", "\"rlo\\u{202e}gol.las\""},
      {"\xef\xbb\xbf" "bom", "\"\\u{feff}bom\""},
      {"ideo\xe3\x80\x80sp", "\"ideo\\u{3000}sp\""},
      {"pua\xee\x80\x80", "\"pua\\u{e000}\""},
      {"unassigned\xcd\xb8", "\"unassigned\\u{378}\""},
      {"last\xf4\x8f\xbf\xbf", "\"last\\u{10ffff}\""},
      {"smile\xf0\x9f\x98\x80", "\"smile\xf0\x9f\x98\x80\""},
      {"euro\xe2\x82\xac", "\"euro\xe2\x82\xac\""},
      // Bytes that start no valid UTF-8 sequence: one "\x.." each, and the
      // text after them is read afresh.
      {"bad\xff", "\"bad\\xff\""},
      {"overlong\xc0\x80", "\"overlong\\xc0\\x80\""},
      {"surrogate\xed\xa0\x80", "\"surrogate\\xed\\xa0\\x80\""},
      {"beyond\xf4\x90\x80\x80", "\"beyond\\xf4\\x90\\x80\\x80\""},
      {"lone\x80" "cont", "\"lone\\x80cont\""},
      {"cut\xe2\x82", "\"cut\\xe2\\x82\""},
      {"cut\xe2\x82\"q", "\"cut\\xe2\\x82\\\"q\""},
      {"\xff\xc3\xa9", "\"\\xff\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(cc::text::quoted(c.in), c.want);
  }
}

TEST(Format, FillsLeftToRight) {
  EXPECT_EQ(cc::text::format("Tile {}: {} -> {} points", cc::text::quoted("t.las"), std::uint64_t{10}, 3),
            "Tile \"t.las\": 10 -> 3 points");
  // Doubles in format follow plain_float, so 10.0 appears as 10.
  EXPECT_EQ(cc::text::format("max_distance ({}) must be >= min_distance ({})", 2.5, 10.0),
            "max_distance (2.5) must be >= min_distance (10)");
  EXPECT_EQ(cc::text::format("no placeholders"), "no placeholders");
}
