/*
 * Keeps a copy of the previous point's extra bytes and codes each new byte against the same byte
 * in that copy. Version 1 passes the old and new byte to an integer codec, using the byte index as
 * the context. Version 2 codes the difference between the bytes, passed through fold8, in a
 * 256-symbol model that belongs to that byte. init_state must run with the chunk's first item
 * before any write or read. Each write or read then sets `last` to the point just coded.
 */
#include "pointcloud/laz/bytes.hpp"

#include <cstring>

#include "pointcloud/laz/item_common.hpp"

namespace cloudcull_core::laz {

template <bool Compress>
void BytesV1State<Compress>::init_state(const std::uint8_t* first_item) {
  // The first item only becomes the reference; none of it is coded here.
  std::memcpy(last.data(), first_item, last.size());
  ic.init();
}

// Both instantiations live here because the member definitions are in this file.
template struct BytesV1State<true>;
template struct BytesV1State<false>;

void BytesV1Compressor::write(const std::uint8_t* item) {
  for (std::size_t i = 0; i < last.size(); ++i) {
    ic.compress(enc_, last[i], item[i], static_cast<std::uint32_t>(i));
    last[i] = item[i];
  }
}

void BytesV1Decompressor::read(std::uint8_t* item) {
  for (std::size_t i = 0; i < last.size(); ++i) {
    // `last` takes each decoded byte first, so the copy below hands out the new point.
    last[i] = static_cast<std::uint8_t>(ic.decompress(dec_, last[i], static_cast<std::uint32_t>(i)));
  }
  std::memcpy(item, last.data(), last.size());
}

template <bool Compress>
BytesV2State<Compress>::BytesV2State(std::uint16_t count) : last(count) {
  // Reserving first lets the models be built in place without reallocating.
  models.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) models.emplace_back(256, Compress);
}

template <bool Compress>
void BytesV2State<Compress>::init_state(const std::uint8_t* first_item) {
  std::memcpy(last.data(), first_item, last.size());
  for (auto& m : models) m.init();
}

template struct BytesV2State<true>;
template struct BytesV2State<false>;

void BytesV2Compressor::write(const std::uint8_t* item) {
  for (std::size_t i = 0; i < last.size(); ++i) {
    enc_.encode_symbol(models[i], fold8(item[i] - last[i]));
    last[i] = item[i];
  }
}

void BytesV2Decompressor::read(std::uint8_t* item) {
  for (std::size_t i = 0; i < last.size(); ++i) {
    // Undoes the encoder's step: the decoded symbol is added to the old byte and folded again.
    last[i] = fold8(static_cast<std::int32_t>(dec_.decode_symbol(models[i])) + last[i]);
  }
  std::memcpy(item, last.data(), last.size());
}

}  // namespace cloudcull_core::laz
