// Stands in for the LAZ codec in builds without it: every entry point fails
// with the same message.
#include "pointcloud/laz/laz.hpp"

namespace cloudcull_core::laz {
namespace {

// Each failing entry point returns this one Laz-kind error, so a caller gets the same message
// whatever it asked for.
LasError unavailable() { return LasError(LasError::Kind::Laz, "LAZ support is not built"); }

}  // namespace

struct Compressor::Impl {};

Result<LaszipVlr, LasError> LaszipVlr::parse(std::span<const std::uint8_t>) { return unavailable(); }

// With no codec there is nothing to write, so this returns an empty byte vector.
std::vector<std::uint8_t> LaszipVlr::serialize() const { return {}; }

Result<LaszipVlr, LasError> LaszipVlr::for_output(std::uint8_t, std::uint16_t) { return unavailable(); }

// Fails at once, without looking at any argument or touching the output buffer.
Result<void, LasError> decompress(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t, const LaszipVlr&,
                                  std::uint8_t, std::uint16_t, std::uint64_t, std::uint8_t*) {
  return unavailable();
}

Result<Compressor, LasError> Compressor::create(const LaszipVlr&, std::uint8_t, std::uint16_t) {
  return unavailable();
}

Compressor::Compressor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;
Compressor::~Compressor() = default;

// These three leave the output buffer untouched; finish just returns its size as it stands.
void Compressor::begin(std::vector<std::uint8_t>&) {}
void Compressor::add(const std::uint8_t*, std::vector<std::uint8_t>&) {}
std::size_t Compressor::finish(std::vector<std::uint8_t>& out) { return out.size(); }

}  // namespace cloudcull_core::laz
