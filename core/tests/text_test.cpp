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
  EXPECT_EQ(cc::text::fixed(1.005, 2), "1.00");
  EXPECT_EQ(cc::text::fixed(1e22, 2), "10000000000000000000000.00");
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
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(cc::text::quoted(c.in), c.want);
  }
}

TEST(Format, FillsLeftToRight) {
  EXPECT_EQ(cc::text::format("Tile {}: {} -> {} points", cc::text::quoted("t.las"), std::uint64_t{10}, 3),
            "Tile \"t.las\": 10 -> 3 points");
  EXPECT_EQ(cc::text::format("max_distance ({}) must be >= min_distance ({})", 2.5, 10.0),
            "max_distance (2.5) must be >= min_distance (10)");
  EXPECT_EQ(cc::text::format("no placeholders"), "no placeholders");
}
