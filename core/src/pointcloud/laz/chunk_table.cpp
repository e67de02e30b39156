/*
 * Writes the chunk table and reads it back, the two functions mirroring each other step by step:
 * the same integer codec of 32 bits and two contexts, the same all-zero previous entry as the
 * first prediction, and the same `variable` flag deciding whether point counts are in the stream.
 * A table written with one flag must be read with the same flag, or every later prediction drifts.
 */
#include "pointcloud/laz/chunk_table.hpp"

#include "pointcloud/laz/arithmetic_decoder.hpp"
#include "pointcloud/laz/arithmetic_encoder.hpp"
#include "pointcloud/laz/integer_codec.hpp"
#include "pointcloud/laz/item_common.hpp"
#include "text/text.hpp"

namespace cloudcull_core::laz {

void write_chunk_table(const std::vector<ChunkTableEntry>& entries, bool variable,
                       std::vector<std::uint8_t>& out) {
  std::uint8_t head[8];
  store_u32(head, 0);
  store_u32(head + 4, static_cast<std::uint32_t>(entries.size()));
  out.insert(out.end(), head, head + 8);
  // An empty table ends right after the head with no coded stream; read_chunk_table returns zero
  // entries before it starts a decoder.
  if (entries.empty()) return;
  ArithmeticEncoder enc;
  enc.init(out);
  IntegerCompressor ic(32, 2);
  ic.init();
  // Zero-initialised, so the first chunk's counts are coded against 0, as the reader predicts
  // them.
  ChunkTableEntry prev;
  for (const ChunkTableEntry& e : entries) {
    if (variable) {
      ic.compress(enc, static_cast<std::int32_t>(prev.points), static_cast<std::int32_t>(e.points), 0);
    }
    ic.compress(enc, static_cast<std::int32_t>(prev.bytes), static_cast<std::int32_t>(e.bytes), 1);
    prev = e;
  }
  enc.done();
}

Result<std::vector<ChunkTableEntry>, LasError> read_chunk_table(std::span<const std::uint8_t> bytes,
                                                                bool variable,
                                                                std::uint64_t max_chunks) {
  if (bytes.size() < 8) {
    return LasError(LasError::Kind::Laz, "laz chunk table is truncated");
  }
  const std::uint32_t version = load_u32(bytes.data());
  const std::uint32_t count = load_u32(bytes.data() + 4);
  if (version != 0) {
    return LasError(LasError::Kind::Laz,
                    text::format("laz chunk table has unknown version {}", version));
  }
  // This is checked before the vector is sized, so a corrupt count near 2^32 allocates nothing.
  if (count > max_chunks) {
    return LasError(LasError::Kind::Laz,
                    text::format("laz chunk table lists {} chunks, more than the point data can hold",
                                 count));
  }
  std::vector<ChunkTableEntry> entries(count);
  if (count == 0) return entries;
  ArithmeticDecoder dec;
  dec.init(bytes.data() + 8, bytes.size() - 8);
  IntegerDecompressor ic(32, 2);
  ic.init();
  ChunkTableEntry prev;
  for (ChunkTableEntry& e : entries) {
    if (variable) {
      e.points = static_cast<std::uint32_t>(ic.decompress(dec, static_cast<std::int32_t>(prev.points), 0));
    }
    e.bytes = static_cast<std::uint32_t>(ic.decompress(dec, static_cast<std::int32_t>(prev.bytes), 1));
    prev = e;
  }
  // One check after the loop covers every entry, since a decoder that ran out stays failed.
  if (dec.failed()) return LasError(LasError::Kind::Laz, "laz chunk table is truncated");
  return entries;
}

}  // namespace cloudcull_core::laz
