// Placeholder for the layered codec until it lands: every layered chunk is
// refused with a clear error.
#include "pointcloud/laz/layered.hpp"

namespace cloudcull_core::laz {

// Every call is refused with a Laz error that names the point format. The chunk, description,
// record length and count are not read, and `out` is left unwritten.
Result<void, LasError> decompress_layered_chunk(std::span<const std::uint8_t>, const LaszipVlr&,
                                                std::uint8_t point_format, std::uint16_t,
                                                std::uint32_t, std::uint8_t*) {
  return LasError(LasError::Kind::Laz,
                  text::format("layered LAZ chunks (point format {}) are not supported yet",
                               static_cast<unsigned>(point_format)));
}

struct LayeredChunkEncoder::Impl {};

LayeredChunkEncoder::LayeredChunkEncoder(const LaszipVlr&, std::uint8_t, std::uint16_t)
    : impl_(std::make_unique<Impl>()) {}
LayeredChunkEncoder::LayeredChunkEncoder(LayeredChunkEncoder&&) noexcept = default;
LayeredChunkEncoder& LayeredChunkEncoder::operator=(LayeredChunkEncoder&&) noexcept = default;
LayeredChunkEncoder::~LayeredChunkEncoder() = default;
// The encoder holds no state: add() drops each record and finish_chunk() appends nothing, so a
// caller gets no layered chunk bytes from it.
void LayeredChunkEncoder::add(const std::uint8_t*) {}
void LayeredChunkEncoder::finish_chunk(std::vector<std::uint8_t>&) {}

}  // namespace cloudcull_core::laz
