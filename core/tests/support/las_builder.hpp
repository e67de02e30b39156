// Small LAS files for tests, made in memory and written to a temp folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "pointcloud/las/header.hpp"
#include "pointcloud/point_record.hpp"

namespace cloudcull_core {
// Readable test failures: coordinates, class, returns and which optional
// attributes are present.
void PrintTo(const PointRecord& p, std::ostream* os);
}  // namespace cloudcull_core

namespace cloudcull_test {

// A header of the given format and version with scale 0.01 and no points.
cloudcull_core::las::Header make_header(std::uint8_t format, std::uint8_t minor, std::uint16_t extra_bytes = 0);

// A point that fits `format` with `extra_bytes` extra bytes; `i` varies it.
cloudcull_core::PointRecord make_point(std::uint8_t format, std::uint16_t extra_bytes, int i);

// The points encoded as the header's records, back to back.
std::vector<std::uint8_t> encode_records(const cloudcull_core::las::Header& header,
                                         const std::vector<cloudcull_core::PointRecord>& points);

// The bytes of a complete file: header (counts, offsets as given by the
// header's vectors), VLRs, padding, the encoded points, padding, EVLRs.
std::vector<std::uint8_t> file_bytes(cloudcull_core::las::Header header,
                                     const std::vector<cloudcull_core::PointRecord>& points);

// A fresh, empty temp folder per test.
std::filesystem::path temp_dir();
std::string write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace cloudcull_test
