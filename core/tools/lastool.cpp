// lastool: a developer's window on the LAS layer.
//   lastool dump IN [--no-points | --stride N]
//                                   header as one JSON line, then one JSON line per point
//                                   (or per N-th point: 0, N, 2N, ...)
//   lastool read IN                 reads every point, prints the count and the seconds taken
//   lastool copy IN OUT [--scale SX,SY,SZ] [--offset OX,OY,OZ] [--point-format F]
//                                   reads with PointCloudReader, writes with PointCloudWriter,
//                                   prints the seconds taken
// Failures print the error's display text to stderr and exit with status 1.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pointcloud/read/reader.hpp"
#include "pointcloud/writer.hpp"

namespace cc = cloudcull_core;

namespace {

// Serializes a LAS file's header and points as JSON lines, or times reading it and rewriting it.
// The put_ and field helpers all append to one growing std::string. field adds a comma unless the
// object was just opened, while array_field, hex_field and put_vlrs always add one, so they must
// follow at least one field. Non-finite doubles print as NaN, Infinity or -Infinity, and finite
// ones print with 17 significant digits so the same double can be read back. dump writes the
// header line and then points in batches, read only counts points, and copy hands every point to
// the writer under a header adjusted from the options.
void put_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    out += buf;
  }
}

// Writes n bytes as one quoted string of two lowercase hex digits per byte, high nibble first: the
// byte 0xA5 gives "a5", and n of zero gives an empty quoted string.
void put_hex(std::string& out, const std::uint8_t* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  out.push_back('"');
}

// Hex form of any byte container that offers data() and size(), such as a std::array or
// std::vector of bytes.
template <class C>
void put_hex(std::string& out, const C& bytes) {
  put_hex(out, bytes.data(), bytes.size());
}

void put_uint(std::string& out, std::uint64_t v) { out += std::to_string(v); }

// Appends "name":value to an open JSON object; out must not be empty because its last character is
// checked, and only right after '{' is the comma left out. bool prints as true or false, floating
// types go through put_double, and every other type is converted to a 64-bit unsigned value and
// printed in decimal.
template <class T>
void field(std::string& out, const char* name, const T& v) {
  if (out.back() != '{') out.push_back(',');
  out += '"';
  out += name;
  out += "\":";
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    put_double(out, v);
  } else {
    put_uint(out, v);
  }
}

// Always starts with a comma, so it may only follow another field; an integer array {1,2,3} named
// points_by_return becomes ,"points_by_return":[1,2,3].
template <class T, std::size_t N>
void array_field(std::string& out, const char* name, const std::array<T, N>& a) {
  out += ",\"";
  out += name;
  out += "\":[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out.push_back(',');
    if constexpr (std::is_floating_point_v<T>) {
      put_double(out, a[i]);
    } else {
      put_uint(out, a[i]);
    }
  }
  out.push_back(']');
}

// Same leading-comma rule as array_field, with the bytes going out as one hex string.
void hex_field(std::string& out, const char* name, const std::uint8_t* p, std::size_t n) {
  out += ",\"";
  out += name;
  out += "\":";
  put_hex(out, p, n);
}

// Held bytes followed by the ones left in the header's source file.
std::vector<std::uint8_t> whole(const cc::las::Header& h, const std::vector<std::uint8_t>& held,
                                cc::las::FileRange range) {
  // Starts from a copy of the held bytes; when the range is non-empty and the header still has a
  // source, it grows the buffer by range.size and reads that range into the new tail. A failed
  // read shrinks the buffer back, so the result is then just the held bytes, with no error
  // reported.
  std::vector<std::uint8_t> bytes = held;
  if (range.size != 0 && h.source) {
    bytes.resize(held.size() + range.size);
    if (!h.source->read_at(range.offset, std::span(bytes).subspan(held.size()))) bytes.resize(held.size());
  }
  return bytes;
}

// Writes one JSON array with an object per record; each record's data is rebuilt with whole, so
// bytes left in the file appear after the ones kept in memory.
void put_vlrs(std::string& out, const char* name, const cc::las::Header& h, const std::vector<cc::las::Vlr>& vlrs) {
  out += ",\"";
  out += name;
  out += "\":[";
  for (std::size_t i = 0; i < vlrs.size(); ++i) {
    const auto& v = vlrs[i];
    if (i) out.push_back(',');
    out += "{";
    field(out, "reserved", v.reserved);
    hex_field(out, "user_id", v.user_id.data(), v.user_id.size());
    field(out, "record_id", v.record_id);
    hex_field(out, "description", v.description.data(), v.description.size());
    const auto data = whole(h, v.data, v.data_in_file);
    hex_field(out, "data", data.data(), data.size());
    out += "}";
  }
  out += "]";
}

// Builds the header line in a fixed key order, ending in a newline. project_guid,
// system_identifier and generating_software are printed with fixed lengths of 16, 32 and 32 bytes
// instead of their container sizes, and the point padding is extended from the file by whole.
std::string header_json(const cc::las::Header& h) {
  std::string out = "{";
  field(out, "version_major", h.version_major);
  field(out, "version_minor", h.version_minor);
  field(out, "file_source_id", h.file_source_id);
  field(out, "global_encoding", h.global_encoding);
  hex_field(out, "project_guid", h.project_guid.data(), 16);
  hex_field(out, "system_identifier", h.system_identifier.data(), 32);
  hex_field(out, "generating_software", h.generating_software.data(), 32);
  field(out, "creation_day", h.creation_day);
  field(out, "creation_year", h.creation_year);
  field(out, "header_size", h.header_size);
  field(out, "offset_to_point_data", h.offset_to_point_data);
  field(out, "vlr_count", h.vlr_count);
  field(out, "point_format", h.point_format);
  field(out, "compression_bits", h.compression_bits);
  field(out, "point_record_length", h.point_record_length);
  field(out, "point_count", h.point_count);
  array_field(out, "points_by_return", h.points_by_return);
  field(out, "legacy_point_count", h.legacy_point_count);
  array_field(out, "legacy_points_by_return", h.legacy_points_by_return);
  array_field(out, "scale", h.scale);
  array_field(out, "offset", h.offset);
  array_field(out, "min", h.min);
  array_field(out, "max", h.max);
  field(out, "start_of_waveform_data", h.start_of_waveform_data);
  field(out, "start_of_first_evlr", h.start_of_first_evlr);
  field(out, "evlr_count", h.evlr_count);
  hex_field(out, "header_padding", h.header_padding.data(), h.header_padding.size());
  hex_field(out, "vlr_padding", h.vlr_padding.data(), h.vlr_padding.size());
  const auto point_padding = whole(h, h.point_padding, h.point_padding_in_file);
  hex_field(out, "point_padding", point_padding.data(), point_padding.size());
  put_vlrs(out, "vlrs", h, h.vlrs);
  put_vlrs(out, "evlrs", h, h.evlrs);
  out += "}\n";
  return out;
}

// Appends one point line. The flag bitfields are cast to bool so they print as true or false, and
// scan_angle and the wave packet floats are widened to double for put_double. The gps_time, color,
// nir and wave packet keys appear only when the point holds them.
void point_json(std::string& out, const cc::PointRecord& p) {
  out += "{";
  field(out, "x", p.x);
  field(out, "y", p.y);
  field(out, "z", p.z);
  field(out, "intensity", p.intensity);
  field(out, "return_number", p.return_number);
  field(out, "number_of_returns", p.number_of_returns);
  field(out, "scan_direction_flag", static_cast<bool>(p.scan_direction_flag));
  field(out, "edge_of_flight_line", static_cast<bool>(p.edge_of_flight_line));
  field(out, "classification", p.classification);
  field(out, "synthetic", static_cast<bool>(p.synthetic));
  field(out, "key_point", static_cast<bool>(p.key_point));
  field(out, "withheld", static_cast<bool>(p.withheld));
  field(out, "overlap", static_cast<bool>(p.overlap));
  field(out, "scanner_channel", p.scanner_channel);
  field(out, "scan_angle", static_cast<double>(p.scan_angle));
  field(out, "user_data", p.user_data);
  field(out, "point_source_id", p.point_source_id);
  if (p.gps_time) field(out, "gps_time", *p.gps_time);
  if (p.color) {
    field(out, "red", p.color->red);
    field(out, "green", p.color->green);
    field(out, "blue", p.color->blue);
  }
  if (p.nir) field(out, "nir", *p.nir);
  if (p.wave_packet) {
    const auto& w = *p.wave_packet;
    field(out, "wavepacket_index", w.descriptor_index);
    field(out, "wavepacket_offset", w.byte_offset);
    field(out, "wavepacket_size", w.packet_size);
    field(out, "return_point_wave_location", static_cast<double>(w.return_point_location));
    field(out, "x_t", static_cast<double>(w.x_t));
    field(out, "y_t", static_cast<double>(w.y_t));
    field(out, "z_t", static_cast<double>(w.z_t));
  }
  hex_field(out, "extra_bytes", p.extra_bytes.data(), p.extra_bytes.size());
  out += "}\n";
}

// Error path shared by every command: prints the display text and gives exit status 1.
int fail(const cc::TileIndexError& e) {
  std::fprintf(stderr, "%s\n", e.display().c_str());
  return 1;
}

// Status 2 keeps bad arguments apart from failures during work, which return 1.
int usage() {
  std::fprintf(stderr,
               "usage: lastool dump IN [--no-points | --stride N]\n"
               "       lastool read IN\n"
               "       lastool copy IN OUT [--scale SX,SY,SZ] [--offset OX,OY,OZ] [--point-format F]\n");
  return 2;
}

// Parses exactly three numbers separated by single commas, with nothing after them: "1,2,3" fills
// out with 1, 2 and 3, "1,2" fails at the missing comma, and "1,2,3x" fails on the trailing text.
// On failure out may already hold the numbers read so far.
bool parse_triple(const char* text, std::array<double, 3>& out) {
  char* end = nullptr;
  for (int i = 0; i < 3; ++i) {
    out[i] = std::strtod(text, &end);
    // end equal to text means no number could be read at this position.
    if (end == text) return false;
    text = end;
    if (i < 2) {
      if (*text != ',') return false;
      ++text;
    }
  }
  return *text == '\0';
}

// stride 0: the header only.
int dump(const std::string& in, std::size_t stride) {
  // The header line is written before the points are read, so if points() fails the header is
  // still on stdout ahead of the error.
  auto reader = cc::PointCloudReader::open(in);
  if (!reader) return fail(reader.error());
  std::string out = header_json(reader->header());
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (stride == 0) return 0;
  auto points = reader->points();
  if (!points) return fail(points.error());
  out.clear();
  // Takes points 0, stride, 2*stride and so on; with 10 points and stride 4, that is indices 0, 4
  // and 8.
  for (std::size_t i = 0; i < points->size(); i += stride) {
    point_json(out, (*points)[i]);
    // Flushes whenever the buffer passes 1 MiB (1 << 20 bytes), which keeps memory bounded for
    // large clouds; the last partial batch goes out after the loop.
    if (out.size() > (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Uses the monotonic clock, so wall clock changes do not disturb the timings.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int read(const std::string& in) {
  // The timer starts before open, so the reported seconds include opening the file and parsing the
  // header as well as decoding every point.
  const auto start = std::chrono::steady_clock::now();
  auto reader = cc::PointCloudReader::open(in);
  if (!reader) return fail(reader.error());
  auto points = reader->points();
  if (!points) return fail(points.error());
  std::printf("%zu points in %.6f s\n", points->size(), seconds_since(start));
  return 0;
}

// argc and argv here hold only the option words after IN and OUT, taken in pairs; the elapsed time
// covers opening, reading, writing and closing.
int copy(const std::string& in, const std::string& out, int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  auto reader = cc::PointCloudReader::open(in);
  if (!reader) return fail(reader.error());
  auto header = cc::derive_output_header(reader->header());
  if (!header) return fail(header.error());
  // Each option needs a value after it; a lone trailing option word or an unknown one ends in
  // usage, and a later option overrides an earlier one of the same name.
  for (int i = 0; i < argc; ++i) {
    const std::string_view opt = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (opt == "--scale") {
      if (!parse_triple(value, header->scale)) return usage();
    } else if (opt == "--offset") {
      if (!parse_triple(value, header->offset)) return usage();
    } else if (opt == "--point-format") {
      // atoi yields 0 for text that is not a number, so a non-numeric format is taken as format 0
      // rather than rejected.
      const int f = std::atoi(value);
      if (f < 0 || f > 10) return usage();
      // extra is read before point_format is replaced, so it is measured against the old format;
      // the new record length is the new format's size plus that same amount.
      const auto extra = header->extra_bytes_per_point();
      header->point_format = static_cast<std::uint8_t>(f);
      header->point_record_length = static_cast<std::uint16_t>(header->format().size + extra);
    } else {
      return usage();
    }
  }
  auto points = reader->points();
  if (!points) return fail(points.error());
  // The header is moved into the writer, so it must not be used after this line.
  auto writer = cc::PointCloudWriter::create(out, std::move(header).value());
  if (!writer) return fail(writer.error());
  // Points are written only after every option has been applied, and close can fail on its own, so
  // its result is checked separately.
  if (auto ok = writer->write_points(*points); !ok) return fail(ok.error());
  if (auto ok = writer->close(); !ok) return fail(ok.error());
  std::printf("%zu points in %.6f s\n", points->size(), seconds_since(start));
  return 0;
}

}  // namespace

// Needs at least a command and an input path. dump accepts no option, --no-points, or --stride
// with a positive integer; a stride that atoi reads as 0 is a usage error. read takes nothing
// after IN, and copy passes everything after OUT on as options.
int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view cmd = argv[1];
  if (cmd == "dump") {
    if (argc == 3) return dump(argv[2], 1);
    if (argc == 4 && std::string_view(argv[3]) == "--no-points") return dump(argv[2], 0);
    if (argc == 5 && std::string_view(argv[3]) == "--stride" && std::atoi(argv[4]) > 0) {
      return dump(argv[2], static_cast<std::size_t>(std::atoi(argv[4])));
    }
    return usage();
  }
  if (cmd == "read" && argc == 3) return read(argv[2]);
  if (cmd == "copy" && argc >= 4) return copy(argv[2], argv[3], argc - 4, argv + 4);
  return usage();
}
