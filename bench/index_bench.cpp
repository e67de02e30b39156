// Tile selection speed: opens a GeoPackage tile index and selects tiles with
// a box, repeatedly, reporting the best time per run as rows per second.
//
//   index_bench INDEX MIN_X MAX_X MIN_Y MAX_Y [REPEATS]
//
// Prints one line of key=value pairs for bench/index_bench.py.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "geometry/bounding_box.hpp"
#include "index/reader.hpp"

namespace cc = cloudcull_core;

namespace {

struct Run {
  double seconds = 0;
  std::size_t selected = 0;
};

// One selection as the pipeline does it: open, read_tiles, close.
template <class G>
Run select_once(const char* path, const G& geometry) {
  const auto start = std::chrono::steady_clock::now();
  auto reader = cc::TileIndexReader::open(path);
  if (!reader) {
    std::fprintf(stderr, "%s\n", reader.error().display().c_str());
    std::exit(1);
  }
  auto tiles = reader->read_tiles(std::nullopt, geometry);
  const auto stop = std::chrono::steady_clock::now();
  Run run;
  run.seconds = std::chrono::duration<double>(stop - start).count();
  if (tiles) {
    run.selected = tiles->size();
  } else if (tiles.error().kind() != cc::TileIndexError::Kind::NoTilesFound) {
    std::fprintf(stderr, "%s\n", tiles.error().display().c_str());
    std::exit(1);
  }
  return run;
}

template <class G>
Run best_of(const char* path, const G& geometry, int repeats) {
  Run best{std::numeric_limits<double>::infinity(), 0};
  for (int i = 0; i < repeats; ++i) {
    const Run r = select_once(path, geometry);
    if (r.seconds < best.seconds) best = r;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s INDEX MIN_X MAX_X MIN_Y MAX_Y [REPEATS]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const cc::BoundingBox box(std::atof(argv[2]), std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]));
  const int repeats = argc > 6 ? std::max(1, std::atoi(argv[6])) : 5;
  const double huge = std::numeric_limits<double>::max();
  const cc::BoundingBox everything(-huge, huge, -huge, huge);

  const Run all = best_of(path, everything, repeats);
  const Run some = best_of(path, box, repeats);
  const double rows = static_cast<double>(all.selected);
  std::printf("rows=%zu all_seconds=%.6f all_rows_per_s=%.0f box_selected=%zu box_seconds=%.6f box_rows_per_s=%.0f\n",
              all.selected, all.seconds, rows / all.seconds, some.selected, some.seconds, rows / some.seconds);
  return 0;
}
