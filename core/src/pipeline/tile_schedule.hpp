// The tile schedule of an extraction: tiles read on worker threads, a few
// ahead of the writer, and handed to it on the calling thread in tile order,
// piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "error/tile_index_error.hpp"
#include "pointcloud/chunk_copy.hpp"
#include "pointcloud/las/record_codec.hpp"
#include "pointcloud/writer.hpp"

namespace cloudcull_core {

// Asked on the calling thread, between the pieces it writes and while it
// waits for tiles: true stops the extraction (the caller was interrupted).
using StopRequest = std::function<bool()>;

// Thrown into a tile's reading when the extraction stops: leaves the tile
// unfinished, and nothing of it is used.
struct ExtractionStopped {};

// The layout of one tile's records, as the writer needs it.
struct TileHead {
  RecordLayout layout;
  las::RecordCodec codec;  // decodes them
};

// Where the reader of one tile puts what it keeps: the layout once, then the
// kept records piece by piece, in the tile's file order, some of them perhaps
// as LAZ chunks copied whole (chunk()).
class TileFeed {
 public:
  virtual ~TileFeed() = default;
  // Before the first piece.
  virtual void begin(const TileHead& head) = 0;
  // Takes a piece of whole records (and may move from it). Waits while the
  // tile holds more than its share that the writer has not taken yet;
  // throws ExtractionStopped once the extraction stops.
  virtual void piece(std::vector<std::uint8_t>& piece) = 0;
  // Takes a compressed chunk of the output's chunk layout as piece() takes
  // records (its bytes count toward the tile's share).
  virtual void chunk(CompressedChunk& chunk) = 0;
  // Withdraws every piece and chunk handed over so far: the tile starts
  // again.
  virtual void restart() = 0;
};

// The writing side, on the calling thread: the pieces of each tile in order
// as they come, then the tile's end, with the number of records it read or
// nothing when it could not be read (what it handed over is then taken back).
class TileWriter {
 public:
  virtual ~TileWriter() = default;
  virtual CoreResult<void> piece(std::size_t tile, const TileHead& head, std::vector<std::uint8_t>& piece) = 0;
  virtual CoreResult<void> chunk(std::size_t tile, const TileHead& head, CompressedChunk& chunk) = 0;
  virtual CoreResult<void> end(std::size_t tile, std::optional<std::uint64_t> read) = 0;
  // The tile starts again: what it handed over so far is taken back.
  virtual CoreResult<void> restart(std::size_t tile) = 0;
};

// Reads tile `i` into `feed`: the number of records read, or nothing when the
// tile cannot be read.
using ReadTile = std::function<std::optional<std::uint64_t>(std::size_t i, TileFeed& feed)>;

// Reads `count` tiles on worker threads (one per processor, or `readers` when
// that is more: threads that mostly wait for the network), at most `ahead`
// of them from the first one not yet finished, and hands what each keeps to
// `write` on the calling thread in tile order: the pieces of the first
// unfinished tile as they come, those of a later tile once every tile before
// it is finished. A tile holds at most about `held` bytes that the writer has
// not taken; its reader waits beyond that. While nothing is ready the
// calling thread waits, asking `stop` (when set) between pieces and every few
// tens of milliseconds. Returns false when `stop` asked to stop; `write`'s
// first failure ends the run and is returned. The workers are stopped and
// waited for before it returns, also when an exception leaves it (one thrown
// while reading a tile is carried over when that tile's turn comes).
CoreResult<bool> read_tiles_in_order(std::size_t count, std::size_t ahead, std::size_t held, const ReadTile& read,
                                     TileWriter& write, const StopRequest& stop, std::size_t readers = 0);

}  // namespace cloudcull_core
