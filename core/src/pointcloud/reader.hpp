// PointCloudReader: one LAS or LAZ tile, its header and all of its point
// records in real-world coordinates. Every failure is PointCloudIO.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/tile_index_error.hpp"
#include "pointcloud/las/file.hpp"
#include "pointcloud/las/header.hpp"
#include "pointcloud/laz/laz.hpp"
#include "pointcloud/point_record.hpp"

namespace cloudcull_core {

class PointCloudReader {
 public:
  // Reads and checks the header, VLRs and EVLRs; whether the points are LAZ
  // compressed is decided by the header's format byte alone.
  static CoreResult<PointCloudReader> open(const std::string& path);

  PointCloudReader(PointCloudReader&&) noexcept = default;
  PointCloudReader& operator=(PointCloudReader&&) noexcept = default;
  PointCloudReader(const PointCloudReader&) = delete;
  PointCloudReader& operator=(const PointCloudReader&) = delete;

  const las::Header& header() const noexcept { return header_; }

  // Every point record of the tile, in file order; after the first call the
  // stream is drained and further calls return no records.
  CoreResult<std::vector<PointRecord>> points();

 private:
  PointCloudReader(las::InputFile file, las::Header header, std::uint64_t point_data_end,
                   std::optional<laz::LaszipVlr> laz)
      : file_(std::move(file)), header_(std::move(header)), point_data_end_(point_data_end), laz_(std::move(laz)) {}

  las::InputFile file_;
  las::Header header_;
  std::uint64_t point_data_end_;  // where the point data ends at the latest
  std::optional<laz::LaszipVlr> laz_;
  bool drained_ = false;
};

}  // namespace cloudcull_core
