// libFuzzer target: layered chunks (point formats 6-10) whose layer table is
// always consistent, so the fuzzer's bytes reach the item decoders. Each
// chunk is decoded whole and as coordinates alone, which must agree: where
// decode() succeeds, decode_xyz() gives the X, Y, Z of its records; where
// decode_xyz() fails, decode() fails with the same message.
//   byte 0: the item list (format, extra bytes, item version)
//   byte 1: point count - 1
//   then one byte per layer: its size in units of 4 bytes (0 = empty)
//   then the raw first point and the layer bytes, cut to what is there
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pointcloud/laz/layered.hpp"

namespace laz = cloudcull_core::laz;

namespace {

struct Config {
  std::uint8_t format;
  std::uint16_t extra;
  std::uint16_t version;
};

constexpr Config kConfigs[] = {
    {6, 0, 3}, {6, 3, 3}, {7, 0, 3}, {7, 2, 4}, {8, 1, 3}, {8, 0, 4}, {9, 0, 3}, {10, 4, 3}, {10, 0, 4},
};
constexpr std::uint16_t kBase[] = {30, 36, 38, 59, 67};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Config& c = kConfigs[data[0] % (sizeof(kConfigs) / sizeof(kConfigs[0]))];
  const std::uint32_t count = 1u + data[1];
  laz::LaszipVlr vlr;
  vlr.compressor = 3;
  vlr.items.push_back({10, 30, c.version});
  if (c.format == 7) vlr.items.push_back({11, 6, c.version});
  if (c.format == 8 || c.format == 10) vlr.items.push_back({12, 8, c.version});
  if (c.format == 9 || c.format == 10) vlr.items.push_back({13, 29, c.version});
  if (c.extra > 0) vlr.items.push_back({14, c.extra, c.version});
  const auto record_length = static_cast<std::uint16_t>(kBase[c.format - 6] + c.extra);
  const std::size_t layers = 9 + (c.format == 7 ? 1 : 0) + (c.format == 8 || c.format == 10 ? 2 : 0) +
                             (c.format >= 9 ? 1 : 0) + c.extra;

  std::size_t at = 2;
  std::vector<std::uint32_t> sizes(layers, 0);
  for (auto& s : sizes) s = at < size ? 4u * data[at++] : 0u;
  std::vector<std::uint8_t> chunk(record_length, 0);
  const std::size_t raw = std::min<std::size_t>(record_length, size - std::min(at, size));
  std::copy(data + at, data + at + raw, chunk.begin());
  at += raw;
  laz::layered::append_u32(chunk, count);
  std::size_t available = size - std::min(at, size);
  for (auto& s : sizes) {
    s = static_cast<std::uint32_t>(std::min<std::size_t>(s, available));
    available -= s;
    laz::layered::append_u32(chunk, s);
  }
  chunk.insert(chunk.end(), data + std::min(at, size), data + size - available);

  auto decoder = laz::LayeredChunkDecoder::create(vlr, c.format, record_length);
  if (!decoder) std::abort();  // every configuration above is a valid layout
  std::vector<std::uint8_t> out(std::size_t{count} * record_length);
  auto whole = decoder.value().decode(chunk, count, out.data());

  std::vector<std::int32_t> x(count), y(count), z(count);
  // Without Z on odd inputs, so that both paths run.
  const bool with_z = (data[1] & 1) == 0;
  auto xyz = decoder.value().decode_xyz(chunk, count, x.data(), y.data(), with_z ? z.data() : nullptr);
  if (whole) {
    if (!xyz) {
      std::fprintf(stderr, "decode() succeeded, decode_xyz() failed: %s\n", xyz.error().display().c_str());
      std::abort();
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* r = out.data() + std::size_t{i} * record_length;
      const auto rx = static_cast<std::int32_t>(laz::layered::load_u32(r));
      const auto ry = static_cast<std::int32_t>(laz::layered::load_u32(r + 4));
      const auto rz = static_cast<std::int32_t>(laz::layered::load_u32(r + 8));
      if (x[i] != rx || y[i] != ry || (with_z && z[i] != rz)) {
        std::fprintf(stderr, "point %u: decode_xyz() and decode() disagree\n", i);
        std::abort();
      }
    }
  } else if (!xyz && xyz.error().display() != whole.error().display()) {
    std::fprintf(stderr, "decode(): %s\ndecode_xyz(): %s\n", whole.error().display().c_str(),
                 xyz.error().display().c_str());
    std::abort();
  }
  return 0;
}
