// Where bytes come from: the range planner's joins and bounds, and URLs
// shown without their secrets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/range_planner.hpp"
#include "io/url_text.hpp"

namespace io = cloudcull_core::io;

namespace {

using Ranges = std::vector<io::ByteRange>;

TEST(RangePlanner, JoinsNearRangesAndKeepsFarOnesApart) {
  const io::PlanLimits limits{/*max_gap=*/100, /*waste_ratio=*/0.2, /*max_fetch=*/10'000};
  struct Case {
    const char* name;
    Ranges requests;
    Ranges want;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"overlapping and touching, unsorted", {{50, 50}, {0, 60}, {100, 10}}, {{0, 110}}},
      {"small gap", {{0, 1000}, {1050, 1000}}, {{0, 2050}}},
      {"gap past max_gap", {{0, 1000}, {1101, 1000}}, {{0, 1000}, {1101, 1000}}},
      // Many tiny reads 90 bytes apart: joined while the gaps stay within
      // 20 % of the bytes asked for plus one max_gap.
      {"gaps spend the allowance", {{0, 10}, {100, 10}, {200, 10}, {300, 10}}, {{0, 110}, {200, 10}, {300, 10}}},
      {"a join may not pass max_fetch", {{0, 9000}, {9050, 2000}}, {{0, 9000}, {9050, 2000}}},
      {"an empty request beside a range", {{500, 0}, {0, 500}}, {{0, 500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = io::plan_ranges(c.requests, 1'000'000, limits);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->fetches, c.want);
    ASSERT_EQ(plan->fetch_of.size(), c.requests.size());
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      const io::ByteRange& f = plan->fetches[plan->fetch_of[i]];
      EXPECT_LE(f.offset, c.requests[i].offset);
      EXPECT_GE(f.end(), c.requests[i].end());
    }
  }
}

TEST(RangePlanner, RefusesRangesOutsideTheFile) {
  const Ranges past = {{90, 11}};
  EXPECT_EQ(io::plan_ranges(past, 100).error(), "byte range [90, +11) lies outside the 100-byte file");
  const Ranges wrapping = {{10, UINT64_MAX}};
  EXPECT_FALSE(io::plan_ranges(wrapping, 100));
}

TEST(UrlText, ShowsSecretsAsStars) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://host/a.laz", "https://host/a.laz"},
      {"https://bucket.s3.amazonaws.com/t.laz?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F1&"
       "X-Amz-Date=20261213T000000Z&X-Amz-Security-Token=abc&X-Amz-Signature=deadbeef",
       "https://bucket.s3.amazonaws.com/t.laz?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=***&"
       "X-Amz-Date=20261213T000000Z&X-Amz-Security-Token=***&X-Amz-Signature=***"},
      {"https://x.blob.core.windows.net/c/t.laz?sv=2020&sig=s3cr3t#frag",
       "https://x.blob.core.windows.net/c/t.laz?sv=2020&sig=***#frag"},
      {"http://user:pw@host:8080/t.las?token=t&page=2", "http://user:***@host:8080/t.las?token=***&page=2"},
      {"https://host/t.las?key=k&Signature=s&flag", "https://host/t.las?key=***&Signature=***&flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(io::redact_url(c.url), c.want);
  }
  EXPECT_TRUE(io::is_remote("HTTPS://host/x"));
  EXPECT_TRUE(io::is_remote("s3://bucket/key"));
  EXPECT_FALSE(io::is_remote("tiles/a.laz"));
  EXPECT_FALSE(io::is_remote("file:///a.laz"));
}

}  // namespace
