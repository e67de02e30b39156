// ExtractionPipeline: one extraction, from the tile index to the output file.
#pragma once

#include <string>
#include <utility>

#include "error/tile_index_error.hpp"
#include "geometry/traits.hpp"
#include "pipeline/stats.hpp"

namespace cloudcull_core {

class ExtractionPipeline {
 public:
  ExtractionPipeline(std::string index_path, std::string output_path, bool verbose)
      : index_path_(std::move(index_path)), output_path_(std::move(output_path)), verbose_(verbose) {}

  template <ExtractGeometry G>
  CoreResult<ExtractionStats> execute(const G& geometry) const;

 private:
  std::string index_path_;
  std::string output_path_;
  bool verbose_;
};

template <ExtractGeometry G>
CoreResult<ExtractionStats> ExtractionPipeline::execute(const G&) const {
  return TileIndexError::geopackage_open("the extraction pipeline is not built yet");
}

}  // namespace cloudcull_core
