// PointCloudWriter: writes point records into one LAS file, or a LAZ file
// when the path's extension is "laz" in any letter case. Every failure is
// OutputError; the header is written by create() and again by close() with
// the final counts and bounds.
#pragma once

#include <array>
#include <cstdint>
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

// What decides whether raw records of one file can be stored as they are
// in another: the point data format number, record length, scale and offset.
struct RecordLayout {
  std::uint8_t point_format = 0;
  std::uint16_t record_length = 0;
  std::array<double, 3> scale{};
  std::array<double, 3> offset{};

  static RecordLayout of(const las::Header& h) {
    return {h.point_format, h.point_record_length, h.scale, h.offset};
  }
  bool operator==(const RecordLayout&) const = default;
};

class PointCloudWriter {
 public:
  // Fails, touching nothing, when the path names one of `inputs` (the files
  // the extraction reads), an existing file that is not a regular one, or
  // holds a NUL byte. Messages name the file `shown_as` when one is given.
  static CoreResult<PointCloudWriter> create(const std::string& path, las::Header header,
                                             std::span<const las::ProtectedFile> inputs = {},
                                             std::string_view shown_as = {});

  PointCloudWriter(PointCloudWriter&&) noexcept;
  PointCloudWriter& operator=(PointCloudWriter&&) noexcept;
  PointCloudWriter(const PointCloudWriter&) = delete;
  PointCloudWriter& operator=(const PointCloudWriter&) = delete;
  // Completes an unclosed file as close() does; errors are dropped.
  ~PointCloudWriter();

  // Writes the records in order; the first refused record ends the call and
  // the records before it stay written.
  CoreResult<void> write_points(std::span<const PointRecord> points);
  // Stores raw records that already have the output's layout() as they are; the counts, counts by return and bounds
  // come from their stored fields. `records` holds whole records.
  CoreResult<void> write_raw(std::span<const std::uint8_t> records);

  RecordLayout layout() const;

  // Remembers what has been written so far; rollback() takes everything
  // written since out of the file again (counts, bounds and LAZ chunks
  // included), as if it had never been written. One checkpoint is kept: a
  // new one replaces it. Before any checkpoint, rollback() returns to the
  // empty file.
  void checkpoint();
  CoreResult<void> rollback();

  // Closes the file without completing it, its signature cleared (see
  // below); for an output that is to be removed.
  void abandon();

  // A file whose header cannot count its points is refused as soon as the
  // count would pass the limit: the writer is then closed without
  // completing the file, and the file's signature is cleared so that no
  // reader takes what was written for a complete file.
  //
  // For tests: the count the next record continues from, as if that many
  // had been written before.
  void start_count_at_for_testing(std::uint64_t count);

  // Completes the file: chunk table, trailing bytes, EVLRs, final header.
  // The writer is closed afterwards, whatever the outcome.
  CoreResult<void> close();

  struct State;

 private:
  explicit PointCloudWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace cloudcull_core
