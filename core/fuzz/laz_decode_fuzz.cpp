// libFuzzer target: arbitrary bytes as the point data area of a LAZ tile
// with a fixed, valid LASzip description.
//   byte 0: which description (format, compressor, item versions, chunking)
//   byte 1: point count (at most 255, so runs stay short; the smallest
//           chunk sizes below still give up to 85 chunks)
//   byte 2: piece size of the piece-by-piece decode (1 to 64 records), which
//           must agree with the whole decode: the same records on success,
//           the same error otherwise
//   the rest: the point data area, at offset 64 of the "file"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "log/log.hpp"
#include "pointcloud/laz/laz.hpp"

namespace laz = cloudcull_core::laz;

namespace {

struct Config {
  std::uint8_t format;
  std::uint16_t record_length;
  std::uint16_t compressor;
  std::uint16_t version;  // 0: the item versions our writer uses
  std::uint32_t chunk_size;
};

constexpr Config kConfigs[] = {
    {0, 20, 2, 2, 50000},      {1, 28, 2, 2, 50000}, {3, 34, 2, 2, 100},
    {3, 37, 2, 2, 0xFFFFFFFF}, {5, 65, 2, 2, 7},     {0, 20, 1, 1, 0},
    {3, 36, 1, 1, 0},          {4, 57, 2, 1, 3},
    // The layered formats, compressor 3.
    {6, 30, 3, 0, 50000},      {7, 36, 3, 0, 100},   {8, 41, 3, 0, 0xFFFFFFFF},
    {10, 67, 3, 0, 7},         {6, 32, 3, 0, 0},
};

laz::LaszipVlr make_vlr(const Config& c) {
  auto vlr = laz::LaszipVlr::for_output(c.format, c.record_length).value();
  vlr.compressor = c.compressor;
  vlr.chunk_size = c.chunk_size;
  if (c.version == 0) return vlr;
  for (auto& item : vlr.items) {
    if (item.type != 9) item.version = c.version;
  }
  return vlr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const bool quiet = [] {
    cloudcull_core::log::set_sink([](const cloudcull_core::log::Record&) {});
    return true;
  }();
  (void)quiet;
  const Config& c = kConfigs[data[0] % (sizeof(kConfigs) / sizeof(kConfigs[0]))];
  const std::uint64_t count = data[1];
  constexpr std::size_t kOffset = 64;
  std::vector<std::uint8_t> file(kOffset, 0);
  file.insert(file.end(), data + 3, data + size);
  std::vector<std::uint8_t> out(count * c.record_length);
  const laz::LaszipVlr vlr = make_vlr(c);
  const cloudcull_core::las::ReadAt read = [&file](std::uint64_t offset, std::span<std::uint8_t> to)
      -> cloudcull_core::Result<void, cloudcull_core::las::LasError> {
    if (offset > file.size() || to.size() > file.size() - offset) {
      return cloudcull_core::las::LasError(cloudcull_core::las::LasError::Kind::Io, "unexpected end of file");
    }
    if (!to.empty()) std::memcpy(to.data(), file.data() + offset, to.size());
    return {};
  };
  auto whole = laz::decompress(read, file.size(), kOffset, file.size(), vlr, c.format, c.record_length, count,
                               out.data());
  std::vector<std::uint8_t> pieces;
  const std::uint64_t piece_points = 1 + data[2] % 64;
  auto piecewise = laz::decompress_pieces(read, file.size(), kOffset, file.size(), vlr, c.format, c.record_length,
                                          count, piece_points, [&](const std::uint8_t* records, std::uint64_t n) {
                                            if (n == 0) std::abort();
                                            pieces.insert(pieces.end(), records, records + n * c.record_length);
                                          });
  if (whole.has_value() != piecewise.has_value()) std::abort();
  if (!whole) {
    if (whole.error().display() != piecewise.error().display()) std::abort();
  } else if (pieces != out) {
    std::abort();
  }
  return 0;
}
