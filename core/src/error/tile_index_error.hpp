// TileIndexError: the one error type of the core library.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "error/result.hpp"
#include "pointcloud/las/las_error.hpp"

namespace cloudcull_core {

class TileIndexError {
 public:
  enum class Kind { GeoPackageOpen, TileQuery, InvalidGeometry, PointCloudIO, NoTilesFound, OutputError };

  static TileIndexError geopackage_open(std::string msg) { return {Kind::GeoPackageOpen, std::move(msg)}; }
  static TileIndexError tile_query(std::string msg) { return {Kind::TileQuery, std::move(msg)}; }
  static TileIndexError invalid_geometry(std::string msg) { return {Kind::InvalidGeometry, std::move(msg)}; }
  static TileIndexError no_tiles_found() { return {Kind::NoTilesFound, std::string()}; }
  static TileIndexError output_error(std::string msg) { return {Kind::OutputError, std::move(msg)}; }
  // A LAS/LAZ layer error passed upward unchanged becomes PointCloudIO.
  TileIndexError(las::LasError e) : kind_(Kind::PointCloudIO), payload_(std::move(e)) {}

  TileIndexError() = default;

  Kind kind() const noexcept { return kind_; }
  // Exactly the display text of the kind, with the payload inserted unchanged.
  std::string display() const;
  // Kind name and the payload's debug form: TileQuery("No feature tables found").
  std::string debug() const;
  // The wrapped LAS/LAZ error for PointCloudIO; nullptr for every other kind.
  const las::LasError* source() const noexcept { return std::get_if<las::LasError>(&payload_); }
  // The payload text of a text kind (empty for the others).
  const std::string& message() const noexcept;

 private:
  TileIndexError(Kind kind, std::string msg) : kind_(kind), payload_(std::move(msg)) {}

  Kind kind_ = Kind::NoTilesFound;
  std::variant<std::string, las::LasError> payload_;
};

template <class T>
using CoreResult = Result<T, TileIndexError>;

}  // namespace cloudcull_core
