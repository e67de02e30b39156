// Where bytes come from: the range planner's joins and bounds, URLs shown
// without their secrets, and the locations of a remote index's tiles.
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
      // A fragment's parameters too; a '?' after the '#' belongs to the fragment.
      {"https://host/t.laz#access_token=t&x=1", "https://host/t.laz#access_token=***&x=1"},
      {"https://host/t.laz?a=1#b?sig=s&X-Amz-Signature=z", "https://host/t.laz?a=1#b?sig=s&X-Amz-Signature=***"},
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

// A remote index's tile locations resolve against the index's URL as a
// browser resolves a link (RFC 3986, 5.2), except that the index's query
// never reaches a tile.
TEST(UrlText, ResolvesLocationsAgainstTheIndexUrl) {
  struct Case {
    const char* base;
    const char* location;
    const char* want;
  };
  const char* const index = "https://host:8443/data/set/index.gpkg";
  const char* const rfc = "http://a/b/c/d;p?q";
  const Case cases[] = {
      {index, "a.laz", "https://host:8443/data/set/a.laz"},
      {index, "sub/a.laz", "https://host:8443/data/set/sub/a.laz"},
      {index, "./sub/./a.laz", "https://host:8443/data/set/sub/a.laz"},
      {index, "../x/a.laz", "https://host:8443/data/x/a.laz"},
      {index, "sub/../../x/./a.laz", "https://host:8443/data/x/a.laz"},
      {index, "../../../../a.laz", "https://host:8443/a.laz"},
      {index, "sub/..", "https://host:8443/data/set/"},
      {index, "/abs/a.laz", "https://host:8443/abs/a.laz"},
      {index, "/abs/../b/a.laz", "https://host:8443/b/a.laz"},
      {index, "//mirror/x/a.laz", "https://mirror/x/a.laz"},
      {index, "a.laz?version=2#frag", "https://host:8443/data/set/a.laz?version=2#frag"},
      {index, "https://other/a.laz", "https://other/a.laz"},
      {index, "HTTP://other/a.laz", "HTTP://other/a.laz"},
      {index, "s3://bucket/a.laz", "s3://bucket/a.laz"},
      {index, "s3://bucket/../a.laz", "s3://bucket/../a.laz"},
      // A scheme of its own makes a location absolute, whatever the scheme.
      {index, "file:///data/a.laz", "file:///data/a.laz"},
      // A colon after the first slash starts no scheme.
      {index, "2024/12:00.laz", "https://host:8443/data/set/2024/12:00.laz"},
      {index, "./c:d.laz", "https://host:8443/data/set/c:d.laz"},
      // The index's query (a presigned URL's signature) and fragment stay behind.
      {"https://b.s3.amazonaws.com/dir/index.gpkg?X-Amz-Signature=abc&X-Amz-Credential=k#top", "a.laz",
       "https://b.s3.amazonaws.com/dir/a.laz"},
      {"https://h/dir/index.gpkg?sig=abc", "../a.laz?v=1", "https://h/a.laz?v=1"},
      {"s3://bucket/dir/index.gpkg", "a.laz", "s3://bucket/dir/a.laz"},
      {"s3://bucket/dir/index.gpkg", "/top/a.laz", "s3://bucket/top/a.laz"},
      {"s3://bucket/index.gpkg", "../a.laz", "s3://bucket/a.laz"},
      {"http://user:pw@h/i.gpkg", "a.laz", "http://user:pw@h/a.laz"},
      {"https://h", "a.laz", "https://h/a.laz"},
      {"https://h?sig=abc", "a.laz", "https://h/a.laz"},
      {"https://h/dir/", "a.laz", "https://h/dir/a.laz"},
      // RFC 3986's own examples (5.4), the base's query left out.
      {rfc, "g", "http://a/b/c/g"},
      {rfc, "g/", "http://a/b/c/g/"},
      {rfc, "//g", "http://g"},
      {rfc, "?y", "http://a/b/c/d;p?y"},
      {rfc, "#s", "http://a/b/c/d;p#s"},
      {rfc, "", "http://a/b/c/d;p"},
      {rfc, ";x", "http://a/b/c/;x"},
      {rfc, ".", "http://a/b/c/"},
      {rfc, "..", "http://a/b/"},
      {rfc, "../..", "http://a/"},
      {rfc, "/./g", "http://a/g"},
      {rfc, "/../g", "http://a/g"},
      {rfc, "g.", "http://a/b/c/g."},
      {rfc, "..g", "http://a/b/c/..g"},
      {rfc, "./../g", "http://a/b/g"},
      {rfc, "./g/.", "http://a/b/c/g/"},
      {rfc, "g;x=1/../y", "http://a/b/c/y"},
      {rfc, "g?y/./x", "http://a/b/c/g?y/./x"},
      {rfc, "g#s/../x", "http://a/b/c/g#s/../x"},
      {rfc, "g:h", "g:h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.location);
    EXPECT_EQ(io::resolve_location(c.base, c.location), c.want);
  }
}

}  // namespace
