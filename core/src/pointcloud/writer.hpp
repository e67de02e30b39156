// PointCloudWriter: writes point records into one LAS file, or a LAZ file
// when the path's extension is "laz" in any letter case. Every failure is
// OutputError; the header is written by create() and again by close() with
// the final counts and bounds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/tile_index_error.hpp"
#include "pointcloud/chunk_copy.hpp"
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

// The layout of the LAZ chunks a writer for `path` with this header (as
// derive_output_header() gives it) makes: nothing when the path is not a
// LAZ one or the header has no LAZ description.
std::optional<ChunkLayout> output_chunk_layout(std::string_view path, const las::Header& header);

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
  // Stores a LAZ chunk as it is: the output is a LAZ file, and the chunk one
  // of chunk_layout() whose counts and bounds the caller vouches for. The
  // records written before it end a chunk of their own, and the output's
  // chunks become variable-size ones (see the LASzip VLR and the chunk table
  // in laz.hpp) as long as such a chunk stays in the file.
  CoreResult<void> write_chunk(const CompressedChunk& chunk);

  RecordLayout layout() const;
  // The layout of the LAZ chunks this writer makes; nothing for plain LAS.
  std::optional<ChunkLayout> chunk_layout() const;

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
