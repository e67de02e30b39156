// Developer tool for the layered LAZ codec (point formats 6-10):
//   laz3tool decode IN.laz OUT.raw   the raw point records of a compressor-3 file
//   laz3tool encode IN.las OUT.laz   the same header, VLRs and EVLRs, the points
//                                    compressed in chunks of 50,000 points
// The header handling is the minimum these two commands need; chunks are
// walked front to back (every layered chunk states its own extent), so the
// chunk table is written but never read.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pointcloud/laz/integer_codec.hpp"
#include "pointcloud/laz/layered.hpp"

namespace laz = cloudcull_core::laz;
using laz::layered::load_u16;
using laz::layered::load_u32;
using laz::layered::load_u64;

namespace {

// Converts between uncompressed LAS files of point formats 6 to 10 and compressor-3 LAZ, working
// on whole files held in memory. parse_header takes the few header fields both commands need from
// fixed byte offsets, and walk_vlrs steps over the variable length records to find where they end
// and, for decode, the LASzip description. decode passes each chunk in turn to one
// LayeredChunkDecoder and writes the records back to back into one buffer. encode copies the
// input's leading bytes, inserts a new LASzip record, patches the header, then streams the records
// through one LayeredChunkEncoder in chunks of kChunkSize points and appends a chunk table and any
// EVLRs.
constexpr std::uint32_t kChunkSize = 50000;

// Holds only the fields read by parse_header; point_count is the non-zero 64-bit count when the
// file has one, and the 32-bit count otherwise.
struct Header {
  std::uint16_t header_size = 0;
  std::uint32_t point_offset = 0;
  std::uint32_t vlr_count = 0;
  std::uint8_t format = 0;
  std::uint16_t record_length = 0;
  std::uint64_t point_count = 0;
  std::uint8_t minor = 0;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "laz3tool: %s\n", message.c_str());
  return 1;
}

// Loads the whole file into data; only a failure to open returns false.
bool read_file(const char* path, std::vector<std::uint8_t>& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Success means the stream is still good after the single write, so a path that cannot be created
// fails here too.
bool write_file(const char* path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Rejects files shorter than 227 bytes or without the LASF signature before any fixed offset is
// read. The format byte is masked with 0x3F, so bit 7, which encode sets, does not change the
// format number. The 64-bit count is read only for minor version 4 or later in files of at least
// 255 bytes, and the only consistency check is that the point offset lies inside the file.
bool parse_header(const std::vector<std::uint8_t>& f, Header& h) {
  if (f.size() < 227 || std::memcmp(f.data(), "LASF", 4) != 0) return false;
  h.minor = f[25];
  h.header_size = load_u16(&f[94]);
  h.point_offset = load_u32(&f[96]);
  h.vlr_count = load_u32(&f[100]);
  h.format = f[104] & 0x3F;
  h.record_length = load_u16(&f[105]);
  h.point_count = load_u32(&f[107]);
  if (h.minor >= 4 && f.size() >= 255) {
    const std::uint64_t wide = load_u64(&f[247]);
    if (wide != 0) h.point_count = wide;
  }
  return h.point_offset <= f.size();
}

// The end of the VLRs, and the LASzip description when `vlr` is given.
bool walk_vlrs(const std::vector<std::uint8_t>& f, const Header& h, std::size_t& end, laz::LaszipVlr* vlr) {
  // Starts at header_size. Each record is a 54-byte header with its payload length at byte 20, and
  // both the header and the payload must fit in the file. A record counts as LASzip when its user
  // id at byte 2 and record id at byte 18 match; if there are several, the last one fills vlr.
  std::size_t at = h.header_size;
  for (std::uint32_t i = 0; i < h.vlr_count; ++i) {
    if (at + 54 > f.size()) return false;
    const std::size_t length = load_u16(&f[at + 20]);
    if (at + 54 + length > f.size()) return false;
    const bool laszip = std::memcmp(&f[at + 2], laz::kLaszipUserId, sizeof(laz::kLaszipUserId)) == 0 &&
                        load_u16(&f[at + 18]) == laz::kLaszipRecordId;
    // A payload shorter than 34 bytes is skipped and leaves vlr untouched; otherwise the item
    // list, six bytes per item from byte 34, must fit, so a length of 40 allows one item.
    if (laszip && vlr != nullptr && length >= 34) {
      const std::uint8_t* p = &f[at + 54];
      vlr->compressor = load_u16(p);
      vlr->coder = load_u16(p + 2);
      vlr->chunk_size = load_u32(p + 12);
      const std::size_t items = load_u16(p + 32);
      if (34 + 6 * items > length) return false;
      vlr->items.clear();
      for (std::size_t k = 0; k < items; ++k) {
        vlr->items.push_back({load_u16(p + 34 + 6 * k), load_u16(p + 36 + 6 * k), load_u16(p + 38 + 6 * k)});
      }
    }
    at += 54 + length;
  }
  end = at;
  return true;
}

int decode(const char* in_path, const char* out_path) {
  std::vector<std::uint8_t> f;
  if (!read_file(in_path, f)) return fail("cannot read the input");
  Header h;
  std::size_t vlr_end = 0;
  laz::LaszipVlr vlr;
  if (!parse_header(f, h) || !walk_vlrs(f, h, vlr_end, &vlr)) return fail("not a LAS file");
  if (vlr.compressor != 3) return fail("not a layered LAZ file");
  auto decoder = laz::LayeredChunkDecoder::create(vlr, h.format, h.record_length);
  if (!decoder) return fail(decoder.error().display());

  // The output holds point_count records of record_length bytes each, filled in file order.
  std::vector<std::uint8_t> out(h.point_count * h.record_length);
  // A chunk size of 0 or 0xFFFFFFFF is treated as variable, and each chunk's point count is then
  // read from the chunk itself.
  const bool variable = vlr.chunk_size == 0 || vlr.chunk_size == 0xFFFFFFFFu;
  // Skips the 8 bytes in front of the first chunk, the slot where encode stores the chunk table
  // position.
  std::size_t at = std::size_t{h.point_offset} + 8;
  std::uint64_t done = 0;
  while (done < h.point_count) {
    // at equal to f.size() passes this check and gives an empty span to layered_chunk_extent.
    if (at > f.size()) return fail("the point data ends early");
    const std::span<const std::uint8_t> rest(f.data() + at, f.size() - at);
    auto extent = laz::layered_chunk_extent(rest, vlr, h.record_length);
    if (!extent) return fail(extent.error().display());
    // For variable chunks the count is the 32-bit value that follows the chunk's first
    // record_length bytes. The count is then clamped to the points still missing, so with 120,000
    // points and fixed chunks of 50,000 the third chunk decodes 20,000.
    std::uint64_t n = variable ? load_u32(rest.data() + h.record_length) : vlr.chunk_size;
    if (n > h.point_count - done) n = h.point_count - done;
    auto r = decoder.value().decode(rest.first(extent.value()), static_cast<std::uint32_t>(n),
                                    out.data() + done * h.record_length);
    if (!r) return fail(r.error().display());
    done += n;
    // Chunks are contiguous: the next one starts where layered_chunk_extent says this one ends.
    at += extent.value();
  }
  return write_file(out_path, out) ? 0 : fail("cannot write the output");
}

// Builds the LASzip description with a fixed chunk size of kChunkSize. The first item is always
// present, formats 7 to 10 add their own items, and format 10 takes both the 8 and the 9
// additions. kBase is indexed by format - 6, so it covers exactly formats 6 to 10; the record
// length beyond that entry becomes a last item, added only when non-zero.
laz::LaszipVlr layered_description(std::uint8_t format, std::uint16_t record_length) {
  static constexpr std::uint16_t kBase[] = {30, 36, 38, 59, 67};
  laz::LaszipVlr vlr;
  vlr.compressor = 3;
  vlr.version_major = 2;
  vlr.version_minor = 2;
  vlr.chunk_size = kChunkSize;
  vlr.items.push_back({10, 30, 3});
  if (format == 7) vlr.items.push_back({11, 6, 3});
  if (format == 8 || format == 10) vlr.items.push_back({12, 8, 3});
  if (format == 9 || format == 10) vlr.items.push_back({13, 29, 3});
  const std::uint16_t extra = static_cast<std::uint16_t>(record_length - kBase[format - 6]);
  if (extra > 0) vlr.items.push_back({14, extra, 3});
  return vlr;
}

// Little-endian: low byte first.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { laz::layered::append_u32(out, v); }

// Low 32-bit half first, then the high half.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v));
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

// Lays out a complete record: a zero reserved word, the user id padded to 16 bytes, the record id,
// a payload length of 34 + 6 per item, and a 32-byte description, giving the 54-byte header
// walk_vlrs expects. The payload follows in the order walk_vlrs reads it back, ending with six
// bytes per item; with one item the payload is 40 bytes and the whole record 94.
std::vector<std::uint8_t> laszip_vlr_record(const laz::LaszipVlr& vlr) {
  std::vector<std::uint8_t> out;
  put_u16(out, 0);
  out.insert(out.end(), laz::kLaszipUserId, laz::kLaszipUserId + sizeof(laz::kLaszipUserId));
  // The resize pads with zeros so the user id field ends at byte 18.
  out.resize(2 + 16, 0);
  put_u16(out, laz::kLaszipRecordId);
  put_u16(out, static_cast<std::uint16_t>(34 + 6 * vlr.items.size()));
  // The language zero-fills the rest of the 32-byte array, so exactly 32 bytes go out.
  const char description[32] = "laz3tool";
  out.insert(out.end(), description, description + 32);
  put_u16(out, vlr.compressor);
  put_u16(out, vlr.coder);
  out.push_back(vlr.version_major);
  out.push_back(vlr.version_minor);
  put_u16(out, vlr.version_revision);
  put_u32(out, vlr.options);
  put_u32(out, vlr.chunk_size);
  put_u64(out, static_cast<std::uint64_t>(-1));
  put_u64(out, static_cast<std::uint64_t>(-1));
  put_u16(out, static_cast<std::uint16_t>(vlr.items.size()));
  for (const auto& item : vlr.items) {
    put_u16(out, item.type);
    put_u16(out, item.size);
    put_u16(out, item.version);
  }
  return out;
}

int encode(const char* in_path, const char* out_path) {
  std::vector<std::uint8_t> f;
  if (!read_file(in_path, f)) return fail("cannot read the input");
  Header h;
  std::size_t vlr_end = 0;
  if (!parse_header(f, h) || !walk_vlrs(f, h, vlr_end, nullptr)) return fail("not a LAS file");
  // Only formats 6 to 10 are accepted, and every record must lie inside the file before any output
  // is built.
  if (h.format < 6 || h.format > 10) return fail("only point formats 6 to 10 are layered");
  if (std::uint64_t{h.point_offset} + h.point_count * h.record_length > f.size()) return fail("truncated points");

  const laz::LaszipVlr vlr = layered_description(h.format, h.record_length);
  const auto record = laszip_vlr_record(vlr);
  // The output starts as the input's header and VLRs unchanged. The new record goes after the last
  // existing VLR and before any bytes that sat between the VLRs and the points.
  std::vector<std::uint8_t> out(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(vlr_end));
  out.insert(out.end(), record.begin(), record.end());
  out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(vlr_end), f.begin() + h.point_offset);
  // Patches the header: bit 7 of the format byte marks compression, the point offset moves by the
  // inserted record's size, and the VLR count grows by one.
  out[104] = static_cast<std::uint8_t>(h.format | 0x80);
  laz::layered::store_u32(&out[96], static_cast<std::uint32_t>(h.point_offset + record.size()));
  laz::layered::store_u32(&out[100], h.vlr_count + 1);

  // Reserves 8 bytes for the chunk table position, filled in once the table's offset is known;
  // decode skips the same 8 bytes.
  const std::size_t pointer_at = out.size();
  put_u64(out, 0);
  laz::LayeredChunkEncoder encoder(vlr, h.format, h.record_length);
  std::vector<std::uint32_t> chunk_bytes;
  // Closes the current chunk into out and records its byte count for the chunk table.
  auto finish = [&] {
    const std::size_t before = out.size();
    encoder.finish_chunk(out);
    chunk_bytes.push_back(static_cast<std::uint32_t>(out.size() - before));
  };
  for (std::uint64_t i = 0; i < h.point_count; ++i) {
    encoder.add(&f[h.point_offset + i * h.record_length]);
    // A chunk is closed at exactly kChunkSize points; the last, shorter chunk is closed after the
    // loop, and zero points produce no chunk at all.
    if (encoder.point_count() == kChunkSize) finish();
  }
  if (encoder.point_count() > 0) finish();

  // Chunk table: version 0, chunk count, then the byte counts coded against
  // their predecessors.
  const std::uint64_t table_at = out.size();
  // table_at is out.size() before the table is appended, so the pointer refers to the table's
  // first byte.
  laz::layered::store_u64(&out[pointer_at], table_at);
  put_u32(out, 0);
  put_u32(out, static_cast<std::uint32_t>(chunk_bytes.size()));
  if (!chunk_bytes.empty()) {
    laz::ArithmeticEncoder e;
    e.init(out);
    laz::IntegerCompressor ic(32, 2);
    ic.init();
    std::uint32_t previous = 0;
    for (const std::uint32_t bytes : chunk_bytes) {
      // Each count is coded against the one before it, and the first against 0.
      ic.compress(e, static_cast<std::int32_t>(previous), static_cast<std::int32_t>(bytes), 1);
      previous = bytes;
    }
    e.done();
  }

  // EVLRs are copied only for minor version 4 or later with a non-zero EVLR count at byte 243.
  // Their start at byte 235 is rewritten to where they land in the output, and everything from the
  // old start to the end of the input is appended unchanged.
  if (h.minor >= 4 && f.size() >= 247) {
    const std::uint64_t evlr_at = load_u64(&f[235]);
    if (load_u32(&f[243]) > 0 && evlr_at <= f.size()) {
      laz::layered::store_u64(&out[235], out.size());
      out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(evlr_at), f.end());
    }
  }
  return write_file(out_path, out) ? 0 : fail("cannot write the output");
}

}  // namespace

// Expects exactly a command and two paths; anything else prints usage and returns 2.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "decode") == 0) return decode(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "encode") == 0) return encode(argv[2], argv[3]);
  std::fprintf(stderr, "usage: laz3tool decode IN.laz OUT.raw | laz3tool encode IN.las OUT.laz\n");
  return 2;
}
