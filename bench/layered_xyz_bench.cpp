// Coordinates alone versus whole points: decodes the first chunk of a
// layered LAZ file (point formats 6-10) with LayeredChunkDecoder::decode(),
// decode_xyz() without Z and decode_xyz() with Z, one decoder reused, and
// reports the least CPU time of each over REPEATS runs. Checks that the
// three agree on every coordinate.
//
//   layered_xyz_bench FILE.laz [REPEATS]
//
// Prints one line of key=value pairs for bench/layered_xyz_bench.py.

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <vector>

#include "pointcloud/las/header.hpp"
#include "pointcloud/laz/layered.hpp"

namespace las = cloudcull_core::las;
namespace laz = cloudcull_core::laz;
using laz::layered::load_u32;

namespace {

// Reports the failure on stderr and ends the process with status 1, so no partial result line is
// ever printed.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "layered_xyz_bench: %s\n", what);
  std::exit(1);
}

// Measures CPU time of the whole process rather than wall-clock time, so time spent waiting or
// descheduled is not counted.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Keeps the smallest of the timings. With repeats of zero or less, for example a non-numeric
// REPEATS that atoi turns into 0, f never runs and infinity is returned.
template <class F>
double least_of(int repeats, F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < repeats; ++i) {
    const double start = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - start);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: layered_xyz_bench FILE.laz [REPEATS]");
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 20;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The header parser sees at most kMaxHeaderSize bytes. It also gets the full file size, so it
  // can check the offsets it reads against the file.
  auto header = las::parse_header(std::span(file).first(std::min(file.size(), las::kMaxHeaderSize)), file.size());
  if (!header) fail(header.error().display().c_str());
  // The result is only checked for failure. The LASzip VLR is searched for in header->vlrs
  // afterwards.
  if (auto vlrs = las::parse_vlrs(*header, std::span(file).first(header->offset_to_point_data)); !vlrs) {
    fail(vlrs.error().display().c_str());
  }
  const std::uint32_t offset = header->offset_to_point_data;
  const std::uint8_t format = header->point_format;
  const std::uint16_t record_length = header->point_record_length;
  const std::uint64_t count = header->point_count;
  const auto it = std::find_if(header->vlrs.begin(), header->vlrs.end(), las::is_laszip_vlr);
  if (it == header->vlrs.end()) fail("no LASzip VLR");
  auto vlr = laz::LaszipVlr::parse(it->data);
  // Compressor 3 is the layered compression of point formats 6-10. Other LAZ files are refused
  // here.
  if (!vlr || vlr->compressor != 3) fail("not a layered LAZ file");
  // Only the first chunk is decoded. Its point count is the chunk size capped by the file's total.
  // For example, chunk_size 50000 with 1200 points gives 1200.
  const auto points = static_cast<std::uint32_t>(std::min<std::uint64_t>(vlr->chunk_size, count));
  // Skips the 8-byte chunk-table pointer that LASzip stores at the start of the point data.
  const std::span<const std::uint8_t> chunk = std::span(file).subspan(offset + 8);
  // The extent is the chunk's length in bytes, reported as chunk_bytes.
  auto extent = laz::layered_chunk_extent(chunk, *vlr, record_length);
  if (!extent) fail(extent.error().display().c_str());

  auto decoder = laz::LayeredChunkDecoder::create(*vlr, format, record_length);
  if (!decoder) fail(decoder.error().display().c_str());
  std::vector<std::uint8_t> records(std::size_t{points} * record_length);
  // x2 and y2 take the run without Z separately, so all three decodes can be compared afterwards.
  std::vector<std::int32_t> x(points), y(points), z(points), x2(points), y2(points);
  bool ok = true;
  // The same decoder and buffers are reused across runs. Once a run fails, ok short-circuits and
  // later calls are skipped, and the program then stops at the check below.
  const double whole = least_of(repeats, [&] { ok = ok && decoder->decode(chunk, points, records.data()); });
  const double xy =
      least_of(repeats, [&] { ok = ok && decoder->decode_xyz(chunk, points, x2.data(), y2.data(), nullptr); });
  const double xyz =
      least_of(repeats, [&] { ok = ok && decoder->decode_xyz(chunk, points, x.data(), y.data(), z.data()); });
  if (!ok) fail("a chunk failed to decode");
  // Each record starts with X, Y and Z as 4-byte integers at offsets 0, 4 and 8. Both decode_xyz()
  // results must match these exactly.
  for (std::uint32_t i = 0; i < points; ++i) {
    const std::uint8_t* r = records.data() + std::size_t{i} * record_length;
    if (x[i] != static_cast<std::int32_t>(load_u32(r)) || y[i] != static_cast<std::int32_t>(load_u32(r + 4)) ||
        z[i] != static_cast<std::int32_t>(load_u32(r + 8)) || x2[i] != x[i] || y2[i] != y[i]) {
      fail("decode_xyz() disagrees with decode()");
    }
  }
  std::vector<std::uint32_t> sizes;
  // The chunk starts with one raw record and a 4-byte point count, followed by one 4-byte size per
  // layer. The first 9 sizes are read; sizes[0] is the XY layer and sizes[1] the Z layer.
  for (std::size_t i = 0; i < 9; ++i) sizes.push_back(load_u32(chunk.data() + record_length + 4 + 4 * i));
  std::printf("format=%u points=%u chunk_bytes=%zu xy_layer_bytes=%u z_layer_bytes=%u decode_s=%.6f xy_s=%.6f "
              "xyz_s=%.6f\n",
              format, points, *extent, sizes[0], sizes[1], whole, xy, xyz);
  return 0;
}
