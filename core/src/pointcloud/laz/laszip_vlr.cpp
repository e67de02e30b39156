// The LASzip description VLR (user id "laszip encoded", record id 22204).
// Payload, little-endian:
//   0 u16 compressor (1 point-wise, 2 point-wise chunked, 3 layered chunked)
//   2 u16 coder (0 = arithmetic)      4 u8 version major   5 u8 version minor
//   6 u16 version revision            8 u32 options
//  12 u32 chunk size (0xFFFFFFFF or 0: chunks of variable size)
//  16 i64 number of special EVLRs    24 i64 offset of special EVLRs
//  32 u16 item count, then per item: u16 type, u16 size, u16 version
#include <string>

#include "pointcloud/laz/item_list.hpp"
#include "pointcloud/laz/item_common.hpp"
#include "pointcloud/laz/laz.hpp"
#include "text/text.hpp"

namespace cloudcull_core::laz {
namespace {

constexpr std::size_t kFixedPayload = 34;

LasError laz_error(std::string message) { return LasError(LasError::Kind::Laz, std::move(message)); }

}  // namespace

Result<LaszipVlr, LasError> LaszipVlr::parse(std::span<const std::uint8_t> payload) {
  if (payload.size() < kFixedPayload) {
    return laz_error(text::format("laszip vlr payload is {} bytes, shorter than the {}-byte minimum",
                                  payload.size(), kFixedPayload));
  }
  const std::uint8_t* p = payload.data();
  LaszipVlr vlr;
  vlr.compressor = load_u16(p);
  vlr.coder = load_u16(p + 2);
  vlr.version_major = p[4];
  vlr.version_minor = p[5];
  vlr.version_revision = load_u16(p + 6);
  vlr.options = load_u32(p + 8);
  vlr.chunk_size = load_u32(p + 12);
  vlr.num_special_evlrs = static_cast<std::int64_t>(load_u64(p + 16));
  vlr.offset_special_evlrs = static_cast<std::int64_t>(load_u64(p + 24));
  const std::size_t count = load_u16(p + 32);
  if (payload.size() < kFixedPayload + 6 * count) {
    return laz_error(text::format("laszip vlr payload is {} bytes, too short for its {} items",
                                  payload.size(), count));
  }
  vlr.items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* q = p + kFixedPayload + 6 * i;
    vlr.items.push_back({load_u16(q), load_u16(q + 2), load_u16(q + 4)});
  }
  return vlr;
}

std::vector<std::uint8_t> LaszipVlr::serialize() const {
  std::vector<std::uint8_t> out(kFixedPayload + 6 * items.size());
  std::uint8_t* p = out.data();
  store_u16(p, compressor);
  store_u16(p + 2, coder);
  p[4] = version_major;
  p[5] = version_minor;
  store_u16(p + 6, version_revision);
  store_u32(p + 8, options);
  store_u32(p + 12, chunk_size);
  store_u64(p + 16, static_cast<std::uint64_t>(num_special_evlrs));
  store_u64(p + 24, static_cast<std::uint64_t>(offset_special_evlrs));
  store_u16(p + 32, static_cast<std::uint32_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::uint8_t* q = p + kFixedPayload + 6 * i;
    store_u16(q, items[i].type);
    store_u16(q + 2, items[i].size);
    store_u16(q + 4, items[i].version);
  }
  return out;
}

Result<LaszipVlr, LasError> LaszipVlr::for_output(std::uint8_t point_format,
                                                  std::uint16_t record_length) {
  auto items = output_items(point_format, record_length);
  if (!items) return items.error();
  LaszipVlr vlr;
  vlr.compressor = point_format >= 6 ? 3 : 2;
  vlr.coder = 0;
  vlr.version_major = 2;
  vlr.version_minor = 2;
  vlr.version_revision = 0;
  vlr.options = 0;
  vlr.chunk_size = kOutputChunkSize;
  vlr.num_special_evlrs = -1;
  vlr.offset_special_evlrs = -1;
  vlr.items = std::move(items.value());
  return vlr;
}

}  // namespace cloudcull_core::laz
