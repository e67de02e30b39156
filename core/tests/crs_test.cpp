// The coordinate system a LAS header names: the EPSG code of its WKT root or
// of its GeoTIFF keys, and how two are compared.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pointcloud/las/crs.hpp"

namespace las = cloudcull_core::las;

namespace {

las::Vlr projection(std::uint16_t record, const std::vector<std::uint8_t>& data) {
  return las::Vlr::make("LASF_Projection", record, "", data);
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// keys lays out a GeoKey directory: four 16-bit header words (1, 1, 0 and the entry count), then
// four words per entry, copied in host byte order. `cut` drops that many bytes from the end, so
// cut = 2 leaves the last entry one word short.
std::vector<std::uint8_t> keys(std::vector<std::array<std::uint16_t, 4>> entries, std::size_t cut = 0) {
  std::vector<std::uint16_t> v = {1, 1, 0, static_cast<std::uint16_t>(entries.size())};
  for (const auto& e : entries) v.insert(v.end(), e.begin(), e.end());
  std::vector<std::uint8_t> out(v.size() * 2);
  std::memcpy(out.data(), v.data(), out.size());
  out.resize(out.size() - cut);
  return out;
}

// Each case gives a header whose only VLR is the one under test; 2112 records carry WKT text and
// 34735 records carry GeoTIFF keys.
TEST(CoordinateSystem, EpsgOfTheRecord) {
  struct Case {
    const char* name;
    las::Vlr vlr;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"WKT 1, the root's authority after nested ones",
       projection(2112, bytes(R"(PROJCS["x",GEOGCS["g",AUTHORITY["EPSG","4258"]],AUTHORITY["EPSG","25832"]])")),
       25832},
      {"WKT 2 ID", projection(2112, bytes(R"(PROJCRS["x",BASEGEOGCRS["g",ID["EPSG",4326]],ID["EPSG",32632]])")),
       32632},
      {"WKT with nested authorities only",
       projection(2112, bytes(R"(PROJCS["x",GEOGCS["g",AUTHORITY["EPSG","4258"]]])")), std::nullopt},
      {"WKT with a quoted bracket in a name",
       projection(2112, bytes(R"(PROJCS["a]b",AUTHORITY["EPSG","3857"]])")), 3857},
      {"keys, projected", projection(34735, keys({{1024, 0, 1, 1}, {3072, 0, 1, 32633}})), 32633},
      {"keys, geographic only", projection(34735, keys({{2048, 0, 1, 4326}})), 4326},
      {"keys, user-defined", projection(34735, keys({{3072, 0, 1, 32767}})), std::nullopt},
      {"keys, value elsewhere", projection(34735, keys({{3072, 34737, 1, 0}})), std::nullopt},
      {"keys cut short", projection(34735, keys({{3072, 0, 1, 32633}}, 2)), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    las::Header h;
    h.vlrs.push_back(c.vlr);
    const auto crs = las::coordinate_system(h);
    // Every case, even one whose code cannot be read, still yields a coordinate system with an
    // empty epsg. Only a header with no records at all (checked below) yields none.
    ASSERT_TRUE(crs);
    EXPECT_EQ(crs->epsg, c.want);
  }
  EXPECT_FALSE(las::coordinate_system(las::Header{}));
}

}  // namespace
