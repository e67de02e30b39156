/*
 * Renders a TileIndexError as text. display() gives the user-facing sentence for each kind, and
 * debug() gives the kind name with the payload's debug or quoted form. message() reads the string
 * payload and falls back to a shared empty string when the payload is a LasError.
 */
#include "error/tile_index_error.hpp"

#include "text/text.hpp"

namespace cloudcull_core {

namespace {
constexpr const char* kind_name(TileIndexError::Kind k) {
  switch (k) {
    case TileIndexError::Kind::GeoPackageOpen: return "GeoPackageOpen";
    case TileIndexError::Kind::TileQuery: return "TileQuery";
    case TileIndexError::Kind::InvalidGeometry: return "InvalidGeometry";
    case TileIndexError::Kind::PointCloudIO: return "PointCloudIO";
    case TileIndexError::Kind::NoTilesFound: return "NoTilesFound";
    case TileIndexError::Kind::OutputError: return "OutputError";
  }
  // Reached only for a value outside the enumerators.
  return "";
}
// A static empty string lets message() return a reference even when no string payload exists.
const std::string empty_text;
}  // namespace

const std::string& TileIndexError::message() const noexcept {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return empty_text;
}

std::string TileIndexError::display() const {
  switch (kind_) {
    case Kind::GeoPackageOpen: return "Failed to open GeoPackage: " + message();
    case Kind::TileQuery: return "Failed to query tiles: " + message();
    case Kind::InvalidGeometry: return "Invalid geometry in tile index: " + message();
    // Only the LasError constructor sets PointCloudIO, so this std::get finds a LasError.
    case Kind::PointCloudIO: return "LAS/LAZ file error: " + std::get<las::LasError>(payload_).display();
    case Kind::NoTilesFound: return "No tiles found intersecting the extraction geometry";
    case Kind::OutputError: return "Output file error: " + message();
  }
  return {};
}

std::string TileIndexError::debug() const {
  std::string out = kind_name(kind_);
  // NoTilesFound carries no payload and prints as the bare name NoTilesFound.
  if (kind_ == Kind::NoTilesFound) return out;
  out.push_back('(');
  if (kind_ == Kind::PointCloudIO) {
    out.append(std::get<las::LasError>(payload_).debug());
  } else {
    // Quotes the text, as in TileQuery("No feature tables found").
    text::append_quoted(out, message());
  }
  out.push_back(')');
  return out;
}

}  // namespace cloudcull_core
