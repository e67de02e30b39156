/*
 * Builds LAS test inputs in memory from a header and generated points, and writes them to disk.
 * make_header and make_point give a header and points that match a point format. file_bytes takes
 * the header by value and rewrites its counts and offsets from its own VLR, padding and EVLR
 * vectors, then lays the sections out in that same order; encode_records supplies the point
 * section. temp_dir, write_file and read_file move the bytes through a per-test folder under the
 * process temp root.
 */
#include "support/las_builder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "pointcloud/las/record_codec.hpp"
#include "support/temp_root.hpp"

namespace las = cloudcull_core::las;
using cloudcull_core::PointRecord;

namespace cloudcull_core {
// Declared in the point type's namespace so that googletest picks it up when printing a
// PointRecord in a failed assertion.
void PrintTo(const PointRecord& p, std::ostream* os) {
  *os << "{x " << p.x << ", y " << p.y << ", z " << p.z << ", class " << int(p.classification)
      << (p.overlap ? " overlap" : "") << ", return " << int(p.return_number) << "/" << int(p.number_of_returns)
      << ", " << las::describe_point(p) << "}";
}
}  // namespace cloudcull_core

namespace cloudcull_test {

las::Header make_header(std::uint8_t format, std::uint8_t minor, std::uint16_t extra_bytes) {
  las::Header h;
  h.version_minor = minor;
  h.point_format = format;
  // The record length is the format's base size plus the extra bytes, so the codec leaves room for
  // them.
  h.point_record_length = static_cast<std::uint16_t>(las::kPointFormats[format].size + extra_bytes);
  h.scale = {0.01, 0.01, 0.01};
  h.offset = {1000, 2000, 0};
  h.header_size = las::standard_header_size(minor);
  // With no VLRs yet, points would start right after the header; file_bytes recomputes this.
  h.offset_to_point_data = h.header_size;
  return h;
}

PointRecord make_point(std::uint8_t format, std::uint16_t extra_bytes, int i) {
  const auto& f = las::kPointFormats[format];
  PointRecord p;
  // Each field is a simple function of i; for example i = 2 gives x 1002.5, y 1999, z 0.02, return
  // 3 of 3 and class 4.
  p.x = 1000 + i * 1.25;
  p.y = 2000 - i * 0.5;
  p.z = i * 0.01;
  p.intensity = static_cast<std::uint16_t>(100 + i);
  p.return_number = static_cast<std::uint8_t>(1 + i % 3);
  p.number_of_returns = 3;
  p.classification = static_cast<std::uint8_t>(2 + i % 5);
  // Extended formats get steps of 0.006 from -3.0, while the others get whole steps from -3.
  p.scan_angle = static_cast<float>(f.extended ? -3.0 + 0.006 * i : -3 + i);
  p.user_data = static_cast<std::uint8_t>(i);
  p.point_source_id = static_cast<std::uint16_t>(7 * i);
  p.scan_direction_flag = i % 2;
  p.edge_of_flight_line = i % 3 == 0;
  p.synthetic = i % 2;
  p.withheld = i % 4 == 1;
  // Optional attributes are set only when the format carries them, so encoding the point fits the
  // format.
  if (f.extended) p.scanner_channel = static_cast<std::uint8_t>(i % 4);
  if (f.gps_time) p.gps_time = 1e5 + i / 8.0;
  if (f.color) p.color = cloudcull_core::Color{static_cast<std::uint16_t>(i), 2, static_cast<std::uint16_t>(65535 - i)};
  if (f.nir) p.nir = static_cast<std::uint16_t>(300 + i);
  if (f.wave_packet) p.wave_packet = cloudcull_core::WavePacket{1ull << 40, 512, 0.25f, 1.5f, -2.5f, 3.5f, 1};
  std::vector<std::uint8_t> extra(extra_bytes);
  // Byte k of the extra bytes is i + k truncated to 8 bits.
  for (std::size_t k = 0; k < extra.size(); ++k) extra[k] = static_cast<std::uint8_t>(i + k);
  p.extra_bytes.assign(extra.data(), extra.size());
  return p;
}

std::vector<std::uint8_t> file_bytes(las::Header h, const std::vector<PointRecord>& points) {
  // Header padding extends header_size, so the VLRs start after it.
  h.header_size = static_cast<std::uint16_t>(las::standard_header_size(h.version_minor) + h.header_padding.size());
  // For example, with two VLRs of 10 and 20 data bytes, points start at header_size + vlr_padding
  // + 2 * kVlrHeaderSize + 30.
  std::size_t offset = h.header_size + h.vlr_padding.size();
  for (const auto& v : h.vlrs) offset += las::kVlrHeaderSize + v.data.size();
  h.offset_to_point_data = static_cast<std::uint32_t>(offset);
  h.vlr_count = static_cast<std::uint32_t>(h.vlrs.size());
  h.point_count = points.size();
  h.legacy_point_count = static_cast<std::uint32_t>(points.size());
  h.evlr_count = static_cast<std::uint32_t>(h.evlrs.size());
  // EVLRs follow the point records and the point padding; the offset stays 0 when there are none.
  h.start_of_first_evlr =
      h.evlrs.empty() ? 0 : offset + points.size() * h.point_record_length + h.point_padding.size();
  if (h.version_minor == 3) h.start_of_waveform_data = h.start_of_first_evlr;  // its one waveform record
  std::vector<std::uint8_t> out;
  las::serialize_header(h, out);
  // Sections are appended in the same order used to compute the offsets above, so the header's
  // offsets match the bytes.
  for (const auto& v : h.vlrs) las::serialize_vlr(v, false, out);
  out.insert(out.end(), h.vlr_padding.begin(), h.vlr_padding.end());
  const std::vector<std::uint8_t> records = encode_records(h, points);
  out.insert(out.end(), records.begin(), records.end());
  out.insert(out.end(), h.point_padding.begin(), h.point_padding.end());
  for (const auto& v : h.evlrs) las::serialize_vlr(v, true, out);
  return out;
}

std::vector<std::uint8_t> encode_records(const las::Header& header, const std::vector<PointRecord>& points) {
  const las::RecordCodec codec(header);
  std::vector<std::uint8_t> out(points.size() * codec.record_length());
  for (std::size_t i = 0; i < points.size(); ++i) {
    auto ok = codec.encode(points[i], out.data() + i * codec.record_length());
    // The non-fatal check lets the test go on with a zero-filled record, and the streamed error()
    // is evaluated only when encoding failed.
    EXPECT_TRUE(ok.has_value()) << ok.error().display();
  }
  return out;
}

std::filesystem::path temp_dir() {
  // Must run inside a test, because the folder name comes from the current suite and test names.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = process_temp_root() / (std::string(info->test_suite_name()) + "." + info->name());
  // Emptied first, so a repeated test in the same process sees no old files; process_temp_root
  // removes it at exit.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a file that cannot be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace cloudcull_test
