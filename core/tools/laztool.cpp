// Developer tool for the LAZ codec.
//   laztool decode IN.laz OUT.raw   writes the raw point records
//   laztool encode IN.las OUT.laz   compresses an uncompressed LAS file
// A trailing "--threads N" caps the worker threads (the benchmark uses 1);
// a trailing "--cpu-time" prints the CPU seconds spent in the codec alone
// (no file reading or writing) on standard output.
// The LAS header handling here is deliberately minimal.
#include <tbb/global_control.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "pointcloud/laz/item_common.hpp"
#include "pointcloud/laz/laz.hpp"

namespace laz = cloudcull_core::laz;

namespace {

// Runs the LAZ compressor and decompressor on whole files in memory, to test and time the codec.
// parse_header reads the few fixed header fields and records each VLR's position, id and length.
// decode finds the LASzip record among the VLRs and hands the point data range to laz::decompress.
// encode builds a LASzip description for the format, copies the input's header and VLRs, appends
// the new record, patches the header, and then feeds every record to one Compressor. main strips
// the trailing --threads and --cpu-time options first: --threads limits TBB parallelism through a
// global_control that lives until main returns, and --cpu-time makes report_cpu print the CPU time
// spent in the codec call.
struct Header {
  std::uint16_t header_size = 0;
  std::uint32_t point_data_offset = 0;
  std::uint32_t vlr_count = 0;
  std::uint8_t format_byte = 0;
  std::uint16_t record_length = 0;
  std::uint64_t point_count = 0;
  std::uint64_t evlr_start = 0;  // 0 when there are none
};

// Position and identity of one VLR; its payload starts at at + 54 and spans length bytes.
struct Vlr {
  std::size_t at = 0;  // header position in the file
  std::string user_id;
  std::uint16_t record_id = 0;
  std::uint16_t length = 0;
};

// Set by --cpu-time in main before decode or encode runs; report_cpu prints only when it is set.
bool g_report_cpu = false;

// Process CPU time summed over every thread, so with several worker threads it can exceed the wall
// time.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void report_cpu(double since) {
  if (g_report_cpu) std::printf("%.6f\n", cpu_seconds() - since);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "laztool: %s\n", message.c_str());
  return 1;
}

// Opens at the end to size the buffer from tellg, then reads the whole file at once; a short read
// makes the stream fail and returns false.
bool read_file(const char* path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  out.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(in);
}

bool write_file(const char* path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// Fills h, appends to vlrs, and sets error on failure. The EVLR start and the 64-bit count are
// read only for minor version 4 or later when both the declared header size and the file reach 375
// bytes; a non-zero 64-bit count overrides the 32-bit one.
bool parse_header(const std::vector<std::uint8_t>& f, Header& h, std::vector<Vlr>& vlrs,
                  std::string& error) {
  if (f.size() < 227 || std::memcmp(f.data(), "LASF", 4) != 0) {
    error = "not a LAS file";
    return false;
  }
  const std::uint8_t minor = f[25];
  h.header_size = laz::load_u16(&f[94]);
  h.point_data_offset = laz::load_u32(&f[96]);
  h.vlr_count = laz::load_u32(&f[100]);
  h.format_byte = f[104];
  h.record_length = laz::load_u16(&f[105]);
  h.point_count = laz::load_u32(&f[107]);
  if (minor >= 4 && h.header_size >= 375 && f.size() >= 375) {
    h.evlr_start = laz::load_u64(&f[235]);
    const std::uint64_t count14 = laz::load_u64(&f[247]);
    if (count14 != 0) h.point_count = count14;
  }
  std::size_t at = h.header_size;
  for (std::uint32_t i = 0; i < h.vlr_count; ++i) {
    if (at + 54 > f.size()) {
      error = "truncated VLR";
      return false;
    }
    Vlr v;
    v.at = at;
    // The user id is cut at its first zero byte or at 16 bytes, so it compares equal to a plain
    // string id.
    v.user_id.assign(reinterpret_cast<const char*>(&f[at + 2]), strnlen(reinterpret_cast<const char*>(&f[at + 2]), 16));
    v.record_id = laz::load_u16(&f[at + 18]);
    v.length = laz::load_u16(&f[at + 20]);
    at += 54 + v.length;
    if (at > f.size()) {
      error = "truncated VLR";
      return false;
    }
    vlrs.push_back(v);
  }
  // The point data must start inside the file and not before the end of the VLRs.
  if (h.point_data_offset > f.size() || h.point_data_offset < at) {
    error = "bad offset to point data";
    return false;
  }
  return true;
}

int decode(const char* in_path, const char* out_path) {
  std::vector<std::uint8_t> f;
  if (!read_file(in_path, f)) return fail(std::string("cannot read ") + in_path);
  Header h;
  std::vector<Vlr> vlrs;
  std::string error;
  if (!parse_header(f, h, vlrs, error)) return fail(error);
  const Vlr* found = nullptr;
  for (const Vlr& v : vlrs) {
    // Later matches overwrite found, so the last LASzip record is the one used.
    if (v.user_id == laz::kLaszipUserId && v.record_id == laz::kLaszipRecordId) found = &v;
  }
  if (!found) return fail("laszip vlr not found");
  auto vlr = laz::LaszipVlr::parse(std::span(f).subspan(found->at + 54, found->length));
  if (!vlr) return fail(vlr.error().display());
  std::uint64_t end = f.size();
  // The compressed data ends at the EVLRs only when they start after the point data and inside the
  // file; otherwise the file end bounds it.
  if (h.evlr_start > h.point_data_offset && h.evlr_start < end) end = h.evlr_start;
  if (h.point_count > (std::uint64_t{1} << 32)) return fail("point count too large for this tool");
  std::vector<std::uint8_t> out(h.point_count * h.record_length);
  // The CPU mark is taken after reading the file and allocating the buffer, so only decompress is
  // counted.
  const double start = cpu_seconds();
  auto r = laz::decompress(f, h.point_data_offset, end, vlr.value(), h.format_byte & 0x3F,
                           h.record_length, h.point_count, out.data());
  if (!r) return fail(r.error().display());
  report_cpu(start);
  if (!write_file(out_path, out.data(), out.size())) return fail(std::string("cannot write ") + out_path);
  return 0;
}

int encode(const char* in_path, const char* out_path) {
  std::vector<std::uint8_t> f;
  if (!read_file(in_path, f)) return fail(std::string("cannot read ") + in_path);
  Header h;
  std::vector<Vlr> vlrs;
  std::string error;
  if (!parse_header(f, h, vlrs, error)) return fail(error);
  if (h.format_byte & 0x80) return fail("input is already compressed");
  const std::uint8_t format = h.format_byte & 0x3F;
  // The points are bounded by the EVLR start when it lies after the point data, and by the file
  // end otherwise. With an offset of 1000, 100 records of 30 bytes and no EVLRs, the file must
  // reach 4000 bytes.
  const std::uint64_t data_end = h.evlr_start > h.point_data_offset ? h.evlr_start : f.size();
  if (h.point_count * h.record_length > data_end - h.point_data_offset) {
    return fail("point data is truncated");
  }
  auto vlr = laz::LaszipVlr::for_output(format, h.record_length);
  if (!vlr) return fail(vlr.error().display());
  auto compressor = laz::Compressor::create(vlr.value(), format, h.record_length);
  if (!compressor) return fail(compressor.error().display());
  const std::vector<std::uint8_t> payload = vlr.value().serialize();

  // Header and VLRs as they were, then our VLR, then the bytes before the points.
  std::size_t vlr_end = h.header_size;
  // VLRs are contiguous, so the last one's end is the end of them all; with no VLRs it is the
  // header size.
  for (const Vlr& v : vlrs) vlr_end = v.at + 54 + v.length;
  std::vector<std::uint8_t> out(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(vlr_end));
  // Zeroed 54-byte VLR header: the user id is copied without its terminator, followed by the
  // record id, the payload length and a fixed description.
  std::uint8_t head[54] = {};
  std::memcpy(head + 2, laz::kLaszipUserId, sizeof(laz::kLaszipUserId) - 1);
  laz::store_u16(head + 18, laz::kLaszipRecordId);
  laz::store_u16(head + 20, static_cast<std::uint32_t>(payload.size()));
  std::memcpy(head + 22, "http://laszip.org", 17);
  out.insert(out.end(), head, head + 54);
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(vlr_end),
             f.begin() + h.point_data_offset);
  // The point data now starts after the inserted record, and this offset is written back into the
  // header at byte 96.
  const std::size_t point_data_offset = out.size();
  out[104] = static_cast<std::uint8_t>(format | 0x80);
  laz::store_u32(&out[96], static_cast<std::uint32_t>(point_data_offset));
  laz::store_u32(&out[100], h.vlr_count + 1);

  laz::Compressor& c = compressor.value();
  const double start = cpu_seconds();
  c.begin(out);
  // All records at once, as the writer hands over its blocks.
  c.add_many(f.data() + h.point_data_offset, static_cast<std::size_t>(h.point_count), out);
  const std::size_t table_at = c.finish(out);
  report_cpu(start);
  // The first 8 bytes of the point data receive the chunk table position returned by finish.
  laz::store_u64(&out[point_data_offset], table_at);
  // EVLRs are copied from their old start to the end of the input, and their start field at byte
  // 235 is pointed at the new position.
  if (h.evlr_start > h.point_data_offset && h.evlr_start <= f.size()) {
    laz::store_u64(&out[235], out.size());
    out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(h.evlr_start), f.end());
  }
  if (!write_file(out_path, out.data(), out.size())) return fail(std::string("cannot write ") + out_path);
  return 0;
}

}  // namespace

// Options are read from argv[4] on, in any order and repeatable: --threads takes the next word and
// is raised to at least 1, while --cpu-time stands alone. If the options use up every argument,
// argc is reset to 4 so the command check passes; an unknown word stops the scan and leaves argc
// above 4, which ends in usage. For example, encode a.las b.laz --threads 2 --cpu-time has argc 7,
// and used reaches 7.
int main(int argc, char** argv) {
  std::unique_ptr<tbb::global_control> threads;
  int used = 4;
  while (argc > used) {
    if (std::strcmp(argv[used], "--threads") == 0 && argc > used + 1) {
      threads = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                      std::max(1, std::atoi(argv[used + 1])));
      used += 2;
    } else if (std::strcmp(argv[used], "--cpu-time") == 0) {
      g_report_cpu = true;
      used += 1;
    } else {
      break;
    }
  }
  if (argc == used) argc = 4;
  if (argc == 4 && std::strcmp(argv[1], "decode") == 0) return decode(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "encode") == 0) return encode(argv[2], argv[3]);
  std::fprintf(stderr, "usage: laztool decode IN.laz OUT.raw | laztool encode IN.las OUT.laz\n"
                       "       [--threads N] [--cpu-time]\n");
  return 2;
}
