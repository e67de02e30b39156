/*
 * Finds the coordinate system a LAS header names among its LASF_Projection records and pulls an
 * EPSG code out of it. find_record searches the VLRs before the EVLRs. A WKT record is preferred
 * over a GeoTIFF key directory, and each kind is parsed by its own scanner. Comparison uses EPSG
 * codes where both sides have one and falls back to the raw record bytes.
 */
#include "pointcloud/las/crs.hpp"

#include <cctype>
#include <string_view>

#include "pointcloud/las/bytes.hpp"
#include "text/text.hpp"

namespace cloudcull_core::las {
namespace {

constexpr std::uint16_t kWktRecord = 2112;
constexpr std::uint16_t kGeoKeysRecord = 34735;
constexpr std::uint16_t kProjectedCsKey = 3072;
constexpr std::uint16_t kGeographicCsKey = 2048;
constexpr std::uint16_t kUserDefined = 32767;

bool is_projection(const Vlr& v, std::uint16_t record) {
  // Only a record whose payload is held in data matches; one whose bytes still sit in the file
  // (nonzero data_in_file.size) is passed over.
  return v.record_id == record && v.user_id_text() == "LASF_Projection" && v.data_in_file.size == 0;
}

const Vlr* find_record(const Header& h, std::uint16_t record) {
  for (const auto* list : {&h.vlrs, &h.evlrs}) {
    for (const Vlr& v : *list) {
      if (is_projection(v, record)) return &v;
    }
  }
  return nullptr;
}

std::optional<std::int64_t> epsg_of_geokeys(const std::vector<std::uint8_t>& d) {
  if (d.size() < 8) return std::nullopt;
  const std::size_t keys = load<std::uint16_t>(d.data() + 6);
  std::optional<std::int64_t> projected, geographic;
  // The key count comes from the file, so the loop also stops at the last whole 8-byte entry
  // inside d: 16 bytes hold one key, 24 hold two.
  for (std::size_t k = 0; k < keys && 8 + 8 * (k + 1) <= d.size(); ++k) {
    const std::uint8_t* e = d.data() + 8 + 8 * k;
    const auto id = load<std::uint16_t>(e);
    const auto location = load<std::uint16_t>(e + 2);
    const auto value = load<std::uint16_t>(e + 6);
    // Keys stored in another tag (nonzero location), zero values and the user-defined code give no
    // EPSG code.
    if (location != 0 || value == 0 || value == kUserDefined) continue;
    if (id == kProjectedCsKey) projected = value;
    if (id == kGeographicCsKey) geographic = value;
  }
  // The projected code wins when both keys are present; a repeated key overwrites the earlier one.
  return projected ? projected : geographic;
}

// The code of the root's own EPSG authority in a WKT text: an AUTHORITY or
// ID element directly inside the outermost brackets (those of nested
// elements, a base geographic system's say, are not the root's).
std::optional<std::int64_t> epsg_of_wkt(std::string_view wkt) {
  int depth = 0;
  bool quoted = false;
  std::size_t word = std::string_view::npos;  // where the current keyword began
  for (std::size_t i = 0; i < wkt.size(); ++i) {
    const char c = wkt[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '(') {
      std::string keyword;
      if (word != std::string_view::npos) {
        for (std::size_t k = word; k < i; ++k) keyword.push_back(static_cast<char>(std::toupper(
                                                   static_cast<unsigned char>(wkt[k]))));
      }
      ++depth;
      // Depth 2 means this bracket opens a direct child of the root element: in
      // PROJCS["x",GEOGCS[...,AUTHORITY["EPSG","4326"]],AUTHORITY["EPSG","32632"]] the inner
      // AUTHORITY opens at depth 3, and only the last opens at depth 2.
      if (depth == 2 && (keyword == "AUTHORITY" || keyword == "ID")) {
        // ["EPSG","32632"] or ["EPSG",32632]
        std::size_t p = i + 1;
        while (p < wkt.size() && wkt[p] == ' ') ++p;
        // A non-EPSG authority is skipped and the scan goes on; its bracket has already been
        // counted in depth.
        if (wkt.substr(p, 6) != "\"EPSG\"" && wkt.substr(p, 6) != "\"epsg\"") continue;
        p += 6;
        while (p < wkt.size() && (wkt[p] == ' ' || wkt[p] == ',' || wkt[p] == '"')) ++p;
        std::int64_t code = 0;
        std::size_t digits = 0;
        // At most 12 digits are read, so code stays far below the int64 limit.
        while (p < wkt.size() && std::isdigit(static_cast<unsigned char>(wkt[p])) && digits < 12) {
          code = code * 10 + (wkt[p] - '0');
          ++p;
          ++digits;
        }
        if (digits > 0) return code;
      }
    } else if (c == ']' || c == ')') {
      --depth;
    }
    // A keyword is the run of letters and underscores just before the bracket; any other
    // character, a space included, resets it, so "AUTHORITY [" yields no keyword.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      if (word == std::string_view::npos) word = i;
    } else {
      word = std::string_view::npos;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<CoordinateSystem> coordinate_system(const Header& header) {
  if (const Vlr* wkt = find_record(header, kWktRecord)) {
    CoordinateSystem crs;
    crs.wkt = true;
    crs.record = wkt->data;
    while (!crs.record.empty() && crs.record.back() == 0) crs.record.pop_back();
    crs.epsg = epsg_of_wkt({reinterpret_cast<const char*>(crs.record.data()), crs.record.size()});
    return crs;
  }
  if (const Vlr* keys = find_record(header, kGeoKeysRecord)) {
    CoordinateSystem crs;
    crs.record = keys->data;
    crs.epsg = epsg_of_geokeys(crs.record);
    return crs;
  }
  return std::nullopt;
}

bool same_coordinate_system(const std::optional<CoordinateSystem>& a, const std::optional<CoordinateSystem>& b) {
  if (!a || !b) return !a && !b;
  if (a->epsg && b->epsg) return *a->epsg == *b->epsg;
  // Without codes on both sides, two systems agree only when they come from the same kind of
  // record with identical bytes.
  return a->wkt == b->wkt && a->record == b->record;
}

std::string CoordinateSystem::describe() const {
  if (epsg) return text::format("EPSG:{}", *epsg);
  return wkt ? "a WKT record without an EPSG code" : "GeoTIFF keys without an EPSG code";
}

std::string describe(const std::optional<CoordinateSystem>& crs) { return crs ? crs->describe() : "none"; }

}  // namespace cloudcull_core::las
