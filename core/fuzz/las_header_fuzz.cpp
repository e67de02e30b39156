// libFuzzer target: arbitrary bytes as the start of a LAS file, held in
// memory. Runs the header parser, the VLR and EVLR parsers, the version
// checks and the LASzip description parser on whatever the header lets
// through, with the input's size as the file size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pointcloud/las/header.hpp"
#include "pointcloud/laz/laz.hpp"

namespace las = cloudcull_core::las;
namespace laz = cloudcull_core::laz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  auto parsed = las::parse_header(file.first(std::min(size, las::kMaxHeaderSize)), size);
  if (!parsed) return 0;
  las::Header header = std::move(parsed).value();
  // parse_header checked the offset to point data against the file size.
  if (!las::parse_vlrs(header, file.first(header.offset_to_point_data))) return 0;
  if (header.version_minor >= 4 && header.evlr_count > 0) {
    const las::ReadAt read = [file](std::uint64_t offset,
                                    std::span<std::uint8_t> out) -> cloudcull_core::Result<void, las::LasError> {
      if (offset > file.size() || out.size() > file.size() - offset) {
        return las::LasError(las::LasError::Kind::Io, "unexpected end of file");
      }
      std::copy_n(file.data() + offset, out.size(), out.data());
      return {};
    };
    (void)las::parse_evlrs(header, read, header.start_of_first_evlr, size, header.evlr_count);
  }
  header.raise_version();
  (void)header.check_version();
  for (const las::Vlr& vlr : header.vlrs) {
    if (las::is_laszip_vlr(vlr)) (void)laz::LaszipVlr::parse(vlr.data);
  }
  return 0;
}
