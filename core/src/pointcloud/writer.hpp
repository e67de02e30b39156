// PointCloudWriter: writes point records into one LAS file, or a LAZ file
// when the path's extension is "laz" in any letter case. Every failure is
// OutputError; the header is written by create() and again by close() with
// the final counts and bounds.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error/tile_index_error.hpp"
#include "pointcloud/las/file.hpp"
#include "pointcloud/las/header.hpp"
#include "pointcloud/point_record.hpp"

namespace cloudcull_core {

// True when the text after the last dot of the path's final component is
// "laz" in any letter case; a final component whose only dot leads has no
// extension.
bool is_laz_path(std::string_view path);

// The header of an output file made from a tile's header: a copy that must
// pass the version check (the features in use supported by its version).
CoreResult<las::Header> derive_output_header(const las::Header& tile_header);

class PointCloudWriter {
 public:
  // Fails, touching nothing, when the path names one of `inputs` (the files
  // the extraction reads), an existing file that is not a regular one, or
  // holds a NUL byte.
  static CoreResult<PointCloudWriter> create(const std::string& path, las::Header header,
                                             std::span<const las::ProtectedFile> inputs = {});

  PointCloudWriter(PointCloudWriter&&) noexcept;
  PointCloudWriter& operator=(PointCloudWriter&&) noexcept;
  PointCloudWriter(const PointCloudWriter&) = delete;
  PointCloudWriter& operator=(const PointCloudWriter&) = delete;
  // Completes an unclosed file as close() does; errors are dropped.
  ~PointCloudWriter();

  // Writes the records in order; the first refused record ends the call and
  // the records before it stay written.
  CoreResult<void> write_points(std::span<const PointRecord> points);
  // Completes the file: chunk table, trailing bytes, EVLRs, final header.
  // The writer is closed afterwards, whatever the outcome.
  CoreResult<void> close();

  struct State;

 private:
  explicit PointCloudWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace cloudcull_core
