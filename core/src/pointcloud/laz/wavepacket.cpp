/*
 * Codes the wave packet item point by point against the previous packet. The descriptor index goes
 * through a 256-symbol model. The offset to the waveform data is one of four choices, each chosen
 * by the previous offset choice. The other five 32-bit fields go through integer compressors, with
 * the previous packet's fields as prediction. WavePacketState holds the models and the 28 bytes of
 * the previous packet. init_state must run on the first item before any write or read, and both
 * sides must update that state in the same order to stay in step.
 */
#include "pointcloud/laz/wavepacket.hpp"

#include <cstring>

#include "pointcloud/laz/item_common.hpp"

namespace cloudcull_core::laz {
namespace {

// Offsets inside the 28 bytes after the descriptor index.
constexpr int kOffset = 0, kPacketSize = 8, kReturnPoint = 12, kDx = 16, kDy = 20, kDz = 24;

}  // namespace

template <bool Compress>
WavePacketState<Compress>::WavePacketState()
    : packet_index(256, Compress),
      ic_offset_diff(32, 1),
      ic_packet_size(32, 1),
      ic_return_point(32, 1),
      ic_xyz(32, 3) {
  // One model per previous offset symbol, so each symbol is coded with what came before it as
  // context.
  offset_diff.reserve(4);
  for (int i = 0; i < 4; ++i) offset_diff.emplace_back(4, Compress);
}

template <bool Compress>
void WavePacketState<Compress>::init_state(const std::uint8_t* first_item) {
  // Byte 0, the descriptor index, is left out: it has its own model and is never predicted from
  // the last packet.
  std::memcpy(last, first_item + 1, sizeof(last));
  last_diff_32 = 0;
  sym_last_offset_diff = 0;
  packet_index.init();
  for (auto& m : offset_diff) m.init();
  ic_offset_diff.init();
  ic_packet_size.init();
  ic_return_point.init();
  ic_xyz.init();
}

template struct WavePacketState<true>;
template struct WavePacketState<false>;

void WavePacketCompressor::write(const std::uint8_t* item) {
  enc_.encode_symbol(packet_index, item[0]);
  const std::uint8_t* cur = item + 1;
  const std::uint64_t offset = load_u64(cur + kOffset);
  // Wrapping unsigned subtraction gives the signed 64-bit difference, and d64 == d32 tests whether
  // it fits in 32 bits. Example: offset 1000 after 600, with last packet size 400, gives d32 =
  // 400, equal to the size, so symbol 1.
  const std::int64_t d64 = static_cast<std::int64_t>(offset - load_u64(last + kOffset));
  const std::int32_t d32 = static_cast<std::int32_t>(d64);
  std::uint32_t sym;
  if (d64 == d32) {
    if (d32 == 0) {
      sym = 0;
    } else if (d32 == load_i32(last + kPacketSize)) {
      sym = 1;
    } else {
      sym = 2;
    }
    enc_.encode_symbol(offset_diff[sym_last_offset_diff], sym);
    if (sym == 2) {
      // Only symbol 2 carries a coded difference, and it is predicted from the last such
      // difference rather than from the packet.
      ic_offset_diff.compress(enc_, last_diff_32, d32);
      last_diff_32 = d32;
    }
  } else {
    sym = 3;
    enc_.encode_symbol(offset_diff[sym_last_offset_diff], sym);
    // A difference beyond 32 bits sends the whole offset raw.
    enc_.write_int64(offset);
  }
  sym_last_offset_diff = sym;
  ic_packet_size.compress(enc_, load_i32(last + kPacketSize), load_i32(cur + kPacketSize));
  ic_return_point.compress(enc_, load_i32(last + kReturnPoint), load_i32(cur + kReturnPoint));
  // x(t), y(t) and z(t) share one compressor, told apart by contexts 0, 1 and 2.
  ic_xyz.compress(enc_, load_i32(last + kDx), load_i32(cur + kDx), 0);
  ic_xyz.compress(enc_, load_i32(last + kDy), load_i32(cur + kDy), 1);
  ic_xyz.compress(enc_, load_i32(last + kDz), load_i32(cur + kDz), 2);
  // The raw fields become the prediction for the next packet; the decoder rebuilds the same bytes.
  std::memcpy(last, cur, sizeof(last));
}

void WavePacketDecompressor::read(std::uint8_t* item) {
  item[0] = static_cast<std::uint8_t>(dec_.decode_symbol(packet_index));
  const std::uint32_t sym = dec_.decode_symbol(offset_diff[sym_last_offset_diff]);
  const std::uint64_t last_offset = load_u64(last + kOffset);
  std::uint64_t offset;
  if (sym == 0) {
    offset = last_offset;
  } else if (sym == 1) {
    // Symbol 1 means the new waveform data starts right after the previous packet's.
    offset = last_offset + load_u32(last + kPacketSize);
  } else if (sym == 2) {
    last_diff_32 = ic_offset_diff.decompress(dec_, last_diff_32);
    offset = last_offset + static_cast<std::uint64_t>(static_cast<std::int64_t>(last_diff_32));
  } else {
    offset = dec_.read_int64();
  }
  sym_last_offset_diff = sym;
  // The new offset is stored before the next fields are decoded, but those fields do not use it,
  // so the order is harmless.
  store_u64(last + kOffset, offset);
  const auto put = [&](int at, std::int32_t v) { store_u32(last + at, static_cast<std::uint32_t>(v)); };
  put(kPacketSize, ic_packet_size.decompress(dec_, load_i32(last + kPacketSize)));
  put(kReturnPoint, ic_return_point.decompress(dec_, load_i32(last + kReturnPoint)));
  put(kDx, ic_xyz.decompress(dec_, load_i32(last + kDx), 0));
  put(kDy, ic_xyz.decompress(dec_, load_i32(last + kDy), 1));
  put(kDz, ic_xyz.decompress(dec_, load_i32(last + kDz), 2));
  std::memcpy(item + 1, last, sizeof(last));
}

}  // namespace cloudcull_core::laz
