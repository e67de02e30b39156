// The chunk table of the chunked compressors, stored after the last chunk:
//   u32 version (0), u32 number of chunks, then (only when there are chunks)
//   one arithmetic-coded stream with an integer codec of 32 bits and two
//   contexts: per chunk, for variable-size chunks its point count (context
//   0, predicted by the previous count), then its byte count (context 1,
//   predicted by the previous byte count).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/result.hpp"
#include "pointcloud/las/las_error.hpp"

namespace cloudcull_core::laz {

using las::LasError;

struct ChunkTableEntry {
  std::uint32_t points = 0;  // only stored for variable-size chunks
  std::uint32_t bytes = 0;
};

// Appends the table to `out`.
void write_chunk_table(const std::vector<ChunkTableEntry>& entries, bool variable,
                       std::vector<std::uint8_t>& out);

// Reads the table from `bytes` (starting at the table, ending where the
// point data ends at the latest). `max_chunks` bounds the chunk count before
// anything is allocated.
Result<std::vector<ChunkTableEntry>, LasError> read_chunk_table(std::span<const std::uint8_t> bytes,
                                                                bool variable,
                                                                std::uint64_t max_chunks);

}  // namespace cloudcull_core::laz
