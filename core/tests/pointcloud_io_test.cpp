// PointCloudReader and PointCloudWriter on small files made here, on hostile
// and truncated headers, and on the real sample files when present.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "log/log.hpp"
#include "pointcloud/las/bytes.hpp"
#include "pointcloud/laz/chunk_table.hpp"
#include "pointcloud/read/reader.hpp"
#include "pointcloud/writer.hpp"
#include "support/las_builder.hpp"

namespace cc = cloudcull_core;
namespace las = cloudcull_core::las;
namespace fs = std::filesystem;
using cc::PointRecord;
using cloudcull_test::file_bytes;
using cloudcull_test::make_header;
using cloudcull_test::make_point;
using cloudcull_test::read_file;
using cloudcull_test::temp_dir;
using cloudcull_test::write_file;

namespace {

// Point i comes from make_point(format, extra, i), so tests rebuild the expected points by calling
// this again with the same arguments.
std::vector<PointRecord> make_points(std::uint8_t format, std::uint16_t extra, int n) {
  std::vector<PointRecord> points;
  for (int i = 0; i < n; ++i) points.push_back(make_point(format, extra, i));
  return points;
}

// The display text of the first failure of open() or points(); "" when the
// whole file reads.
std::string read_error(const std::string& path) {
  // Stops at the first failure, so a file whose header opens but whose points fail reports the
  // points() error.
  auto reader = cc::PointCloudReader::open(path);
  if (!reader) return reader.error().display();
  auto points = reader->points();
  return points ? "" : points.error().display();
}

// Format 3, LAS 1.2, two VLRs (10 and 5 bytes), three points: the header
// ends at 227, the VLRs at 350 (the point data offset), the file at 452.
std::vector<std::uint8_t> base_file() {
  las::Header h = make_header(3, 2);
  // The 227 header bytes, plus two 54-byte VLR headers with their 10 and 5 payload bytes, give 227
  // + 64 + 59 = 350. Three 34-byte format 3 records then end the file at 350 + 102 = 452.
  h.vlrs.push_back(las::Vlr::make("first", 1, "ten bytes", std::vector<std::uint8_t>(10, 1)));
  h.vlrs.push_back(las::Vlr::make("second", 2, "five bytes", std::vector<std::uint8_t>(5, 2)));
  return file_bytes(h, make_points(3, 0, 3));
}

template <class T>
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> bytes, std::size_t at, T value) {
  las::store<T>(bytes.data() + at, value);
  return bytes;
}

// The bytes of a file that a header left there.
std::vector<std::uint8_t> in_file(const std::string& path, las::FileRange range) {
  const auto bytes = read_file(path);
  // Returns empty when the range does not fit. The offset is checked first, then size is compared
  // with bytes.size() - offset, which avoids adding offset and size; that sum could wrap for a
  // hostile range.
  if (range.offset > bytes.size() || range.size > bytes.size() - range.offset) return {};
  return {bytes.begin() + static_cast<std::ptrdiff_t>(range.offset),
          bytes.begin() + static_cast<std::ptrdiff_t>(range.offset + range.size)};
}

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, std::size_t size) {
  // Shrinking with resize drops the tail, giving a file cut at exactly size bytes.
  bytes.resize(size);
  return bytes;
}

// Replaces the global log sink for its lifetime and keeps the message of every record handed to
// it, whatever its level; the destructor installs an empty sink. take() hands back what was
// collected so far and clears it, so each case sees only its own records.
class LogCapture {
 public:
  LogCapture() {
    cc::log::set_sink([this](const cc::log::Record& r) {
      // Locks the same mutex as take(), so a record arriving from another thread cannot interleave
      // with a take().
      std::lock_guard lock(mutex_);
      warnings_.emplace_back(r.message);
    });
  }
  ~LogCapture() { cc::log::set_sink({}); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(warnings_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

}  // namespace

TEST(PointCloudReader, ReadsWhatWasWritten) {
  const auto dir = temp_dir();
  const auto path = write_file(dir / "base.las", base_file());
  auto reader = cc::PointCloudReader::open(path);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(reader->header().vlrs.size(), 2u);
  EXPECT_EQ(reader->header().vlrs[1].user_id_text(), "second");
  auto points = reader->points();
  ASSERT_TRUE(points);
  EXPECT_EQ(*points, make_points(3, 0, 3));
  // A second points() call yields an empty list, so a reader hands its records out only once.
  auto again = reader->points();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// Each case patches one field of a valid file and expects read_error to report exactly the given
// message. The offsets are those of the LAS header fields: signature 0..3, version 24 and 25,
// header size 94, offset to point data 96, VLR count 100, point format 104, record length 105,
// legacy point count 107, first EVLR start 235, EVLR count 243 and 64-bit point count 247.
TEST(PointCloudReader, RefusesHostileHeaders) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const auto base = base_file();
  ASSERT_EQ(base.size(), 452u);
  las::Header h14 = make_header(6, 4);
  h14.evlrs.push_back(las::Vlr::make("evlr", 9, "", std::vector<std::uint8_t>(100, 9)));
  // A LAS 1.4 header takes 375 bytes and two 30-byte records end at 435. The EVLR's 60-byte header
  // and 100 payload bytes then end the file at 595, the numbers the EVLR cases' messages use.
  const auto with_evlr = file_bytes(h14, make_points(6, 0, 2));  // EVLR at 375 + 60
  las::Header filled = make_header(3, 2);
  filled.vlrs = {las::Vlr::make("a", 1, "", {}), las::Vlr::make("b", 2, "", {})};
  // Two empty VLRs take 2 × 54 bytes after the 227-byte header, and the 75 filler bytes push the
  // point data to 335 + 75 = 410.
  filled.vlr_padding.assign(75, 0xFF);  // room for a third VLR header, whose length says 65535
  const auto with_filler = file_bytes(filled, make_points(3, 0, 1));
  // The huge VLR count is measured against the 350 − 227 = 123 free bytes. Offset 227 + 20 is the
  // record length of the first VLR header, after 2 reserved bytes, 16 of user ID and 2 of record
  // ID. A point count of 4 needs 136 bytes where only 102 follow. Setting bit 7 (0x83) or bit 6
  // (0x43) on format 3 marks the points as compressed in a file with no LASzip VLR.
  const Case cases[] = {
      {"not a LAS file", patched<std::uint8_t>(base, 3, 'X'), "not a LAS file (the signature is not LASF)"},
      {"version 2.2", patched<std::uint8_t>(base, 24, 2), "unsupported LAS version 2.2"},
      {"version 1.5", patched<std::uint8_t>(base, 25, 5), "unsupported LAS version 1.5"},
      {"format 11", patched<std::uint8_t>(base, 104, 11), "unsupported point data format 11"},
      {"short header size", patched<std::uint16_t>(base, 94, 200),
       "header size 200 is smaller than the 227 bytes of a LAS 1.2 header"},
      {"header size past the end", patched<std::uint16_t>(base, 94, 500),
       "the file (452 bytes) ends inside its 500-byte header"},
      {"point data inside the header", patched<std::uint32_t>(base, 96, 226),
       "offset to point data 226 lies inside the 227-byte header"},
      {"point data past the end", patched<std::uint32_t>(base, 96, 10000),
       "offset to point data 10000 lies past the end of the file (452 bytes)"},
      {"absurd VLR count", patched<std::uint32_t>(base, 100, 0xFFFFFFFF),
       "4294967295 VLRs do not fit in the 123 bytes between the header and the point data"},
      {"VLR count above the VLRs", patched<std::uint32_t>(with_filler, 100, 3),
       "VLR 3 of 3 runs past the start of the point data at offset 410"},
      {"VLR length past the points", patched<std::uint16_t>(base, 227 + 20, 5000),
       "VLR 1 of 2 runs past the start of the point data at offset 350"},
      {"record length below the format", patched<std::uint16_t>(base, 105, 20),
       "point record length 20 is smaller than the 34 bytes of point format 3"},
      {"compressed without LASzip VLR", patched<std::uint8_t>(base, 104, 0x83), "laszip vlr not found"},
      {"old compression bit without LASzip VLR", patched<std::uint8_t>(base, 104, 0x43), "laszip vlr not found"},
      {"point count past the end", patched<std::uint32_t>(base, 107, 4),
       "unexpected end of file: the header announces 4 points of 34 bytes, but only 102 bytes of point data follow"},
      {"absurd point count", patched<std::uint32_t>(base, 107, 0xFFFFFFFF),
       "unexpected end of file: the header announces 4294967295 points of 34 bytes, but only 102 bytes of point data "
       "follow"},
      {"absurd 64-bit point count", patched<std::uint64_t>(with_evlr, 247, ~0ull),
       "unexpected end of file: the header announces 18446744073709551615 points of 30 bytes, but only 60 bytes of "
       "point data follow"},
      {"absurd EVLR count", patched<std::uint32_t>(with_evlr, 243, 1000000),
       "1000000 EVLRs starting at offset 435 do not fit in the file (595 bytes)"},
      {"EVLR start inside the header", patched<std::uint64_t>(with_evlr, 235, 5),
       "1 EVLRs starting at offset 5 do not fit in the file (595 bytes)"},
      {"EVLR start past the end", patched<std::uint64_t>(with_evlr, 235, 1u << 20),
       "1 EVLRs starting at offset 1048576 do not fit in the file (595 bytes)"},
      {"EVLR length past the end", patched<std::uint64_t>(with_evlr, 435 + 20, 101), "EVLR 1 of 1 runs past the end of the file"},
  };
  const auto dir = temp_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, so a case only ever sees its own bytes.
    const auto path = write_file(dir / "hostile.las", c.bytes);
    EXPECT_EQ(read_error(path), std::string("LAS/LAZ file error: ") + c.message);
  }
}

// Cuts base_file at sizes around its boundaries: the header ends at 227, the point data starts at
// 350 and records come every 34 bytes. At 240 and 349 the header is whole, but the error names the
// point data offset 350 as past the end. At 350 no record follows, and at 367 only 17 bytes, half
// of one record.
TEST(PointCloudReader, TruncatedAtEveryBoundary) {
  struct Case {
    std::size_t size;
    const char* message;
  };
  const Case cases[] = {
      {0, "not a LAS file (the signature is not LASF)"},
      {3, "not a LAS file (the signature is not LASF)"},
      {226, "the file (226 bytes) ends inside its LAS header"},
      {240, "offset to point data 350 lies past the end of the file (240 bytes)"},  // inside the first VLR
      {349, "offset to point data 350 lies past the end of the file (349 bytes)"},
      {350, "unexpected end of file: the header announces 3 points of 34 bytes, but only 0 bytes of point data follow"},
      {367, "unexpected end of file: the header announces 3 points of 34 bytes, but only 17 bytes of point data follow"},
      {451, "unexpected end of file: the header announces 3 points of 34 bytes, but only 101 bytes of point data follow"},
  };
  const auto dir = temp_dir();
  const auto base = base_file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto path = write_file(dir / "cut.las", cut(base, c.size));
    EXPECT_EQ(read_error(path), std::string("LAS/LAZ file error: ") + c.message);
  }
  // A missing path gives the open error with the system's reason; a directory gives the read
  // error.
  EXPECT_EQ(read_error((dir / "missing.las").string()),
            "LAS/LAZ file error: cannot open \"" + (dir / "missing.las").string() + "\": No such file or directory");
  EXPECT_EQ(read_error(dir.string()), "LAS/LAZ file error: cannot read \"" + dir.string() + "\": not a regular file");
}

// Each header declares a version too old for its content. The reader raises version_minor to the
// one given per case, logs one warning naming the feature, and still reads the points unchanged.
// Standard GPS time at 1.2 and format 10 at 1.4 already fit, so neither changes anything or logs
// anything.
TEST(PointCloudReader, RaisesTheVersionToWhatTheContentNeeds) {
  struct Case {
    const char* name;
    las::Header header;
    std::uint8_t want_minor;
    const char* warning;  // nullptr: none
  };
  auto with = [](las::Header h, std::uint16_t source_id, std::uint16_t encoding) {
    h.file_source_id = source_id;
    h.global_encoding = encoding;
    return h;
  };
  const Case cases[] = {
      {"format 6 in 1.2", make_header(6, 2), 4,
       "LAS 1.2 does not support point data format 6; the header is presented as LAS 1.4"},
      {"format 3 in 1.1", make_header(3, 1), 2,
       "LAS 1.1 does not support point data format 3; the header is presented as LAS 1.2"},
      {"format 4 in 1.2", make_header(4, 2), 3,
       "LAS 1.2 does not support point data format 4; the header is presented as LAS 1.3"},
      {"file source ID in 1.0", with(make_header(1, 0), 5, 0), 1,
       "LAS 1.0 does not support a file source ID; the header is presented as LAS 1.1"},
      {"WKT flag in 1.2", with(make_header(1, 2), 0, 0x10), 4,
       "LAS 1.2 does not support the WKT flag; the header is presented as LAS 1.4"},
      {"standard GPS time in 1.2", with(make_header(1, 2), 0, 0x01), 2, nullptr},
      {"format 10 in 1.4", make_header(10, 4), 4, nullptr},
  };
  const auto dir = temp_dir();
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto points = make_points(c.header.point_format, 0, 3);
    const auto path = write_file(dir / "old.las", file_bytes(c.header, points));
    auto reader = cc::PointCloudReader::open(path);
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(reader->header().version_minor, c.want_minor);
    // take() empties the capture after each case, so a warning from one header cannot appear in
    // the next case's list.
    const auto warnings = log.take();
    if (c.warning) {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    auto got = reader->points();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, points);
  }
}

// Builds a LAS 1.3 file with one extended record after three format 4 points. With record ID 65535
// the reader takes it as an EVLR; with 7 it leaves those bytes as padding after the points. The
// file is then copied through the writer, and the copy must keep the same bytes after the 235-byte
// header.
TEST(PointCloudReader, FindsTheWaveformRecordOfLas13) {
  struct Case {
    const char* name;
    std::uint16_t record_id;
    std::size_t want_evlrs;  // 0: the bytes stay between the points and the end
  };
  const Case cases[] = {{"waveform data packets", 65535, 1}, {"some other record", 7, 0}};
  const auto dir = temp_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    las::Header h = make_header(4, 3);
    h.global_encoding = 0x02;
    h.evlrs.push_back(las::Vlr::make("LASF_Spec", c.record_id, "", std::vector<std::uint8_t>(50, 3)));
    const auto points = make_points(4, 0, 3);
    const auto path = write_file(dir / "wave.las", file_bytes(h, points));
    auto reader = cc::PointCloudReader::open(path);
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(reader->header().version_minor, 3);
    EXPECT_EQ(reader->header().evlrs.size(), c.want_evlrs);
    // 110 is the 60-byte extended record header plus its 50 payload bytes, left as padding when
    // the record is not taken as an EVLR.
    EXPECT_EQ(reader->header().point_padding_in_file.size, c.want_evlrs ? 0u : 110u);

    const auto copy = (dir / "copy.las").string();
    auto writer = cc::PointCloudWriter::create(copy, reader->header());
    ASSERT_TRUE(writer);
    auto read = reader->points();
    ASSERT_TRUE(read);
    ASSERT_TRUE(writer->write_points(*read));
    ASSERT_TRUE(writer->close());
    auto again = cc::PointCloudReader::open(copy);
    ASSERT_TRUE(again);
    // In the copy the waveform start sits right after the points: 235 header bytes plus 3 records
    // of 57 bytes = 406. With no EVLR it stays 0.
    EXPECT_EQ(again->header().start_of_waveform_data, c.want_evlrs ? 235u + 3 * 57 : 0u);
    const auto original = read_file(path);
    const auto copied = read_file(copy);
    // Only bytes from 235 on are compared, so header fields the writer recomputes may differ.
    EXPECT_TRUE(std::equal(original.begin() + 235, original.end(), copied.begin() + 235, copied.end()));
  }
}

// Format 7 needs LAS 1.4. derive_output_header refuses it as a PointCloudIO error, and
// PointCloudWriter::create refuses it with the same text under the output error prefix.
TEST(OutputHeader, RefusesFeaturesTheVersionLacks) {
  auto header = make_header(7, 2);
  auto derived = cc::derive_output_header(header);
  ASSERT_FALSE(derived);
  EXPECT_EQ(derived.error().kind(), cc::TileIndexError::Kind::PointCloudIO);
  EXPECT_EQ(derived.error().display(),
            "LAS/LAZ file error: LAS 1.2 does not support point data format 7 (it needs LAS 1.4)");
  auto writer = cc::PointCloudWriter::create((temp_dir() / "out.las").string(), header);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().display(),
            "Output file error: LAS 1.2 does not support point data format 7 (it needs LAS 1.4)");
  // Switching to format 1 with its 28-byte records leaves the EVLR as the only thing LAS 1.3
  // lacks, so the message names EVLRs.
  header.evlrs.push_back(las::Vlr::make("x", 1, "", {}));
  header.version_minor = 3;
  header.point_format = 1;
  header.point_record_length = 28;
  EXPECT_EQ(cc::derive_output_header(header).error().display(),
            "LAS/LAZ file error: LAS 1.3 does not support EVLRs (it needs LAS 1.4)");
  EXPECT_TRUE(cc::derive_output_header(make_header(10, 4)));
}

TEST(OutputHeader, LeavesOutTheCopcInfoAndHierarchy) {
  // They describe the octree of the tile they come from; every other record
  // stays, in order, whatever its user ID or record ID.
  auto header = make_header(7, 4);
  header.vlrs = {las::Vlr::make("copc", 1, "info", {1}), las::Vlr::make("copc", 2, "", {2}),
                 las::Vlr::make("LASF_Projection", 1, "", {3}), las::Vlr::make("copc", 1000, "", {4}),
                 las::Vlr::make("copcx", 1, "", {5})};
  header.evlrs = {las::Vlr::make("copc", 1000, "hierarchy", {6}), las::Vlr::make("copc", 1, "", {7}),
                  las::Vlr::make("other", 1000, "", {8})};
  // payloads() reads each record's first data byte as a tag. From the VLRs only copc with ID 1 is
  // dropped (tag 1), and from the EVLRs only copc with ID 1000 (tag 6). A copc 1000 among the
  // VLRs, a copc 1 among the EVLRs and the look-alike names all stay.
  auto derived = cc::derive_output_header(header);
  ASSERT_TRUE(derived) << derived.error().display();
  auto payloads = [](const std::vector<las::Vlr>& vlrs) {
    std::vector<std::uint8_t> out;
    for (const auto& v : vlrs) out.push_back(v.data.at(0));
    return out;
  };
  EXPECT_EQ(payloads(derived->vlrs), (std::vector<std::uint8_t>{2, 3, 4, 5}));
  EXPECT_EQ(payloads(derived->evlrs), (std::vector<std::uint8_t>{7, 8}));
}

// The final path component, ignoring one trailing slash, must end in ".laz" in any letter case and
// have a name before it. A bare ".laz", a longer or extra extension, a directory named .laz and
// non-ASCII bytes in place of letters all count as not LAZ.
TEST(PointCloudWriter, LazByExtension) {
  struct Case {
    const char* path;
    bool laz;
  };
  const Case cases[] = {
      {"out.laz", true},       {"out.LAZ", true},          {"dir/out.LaZ", true},  {"a.b.laz", true},
      {"..laz", true},         {"out.laz/", true},         {"out.las", false},     {"out.laz.tmp", false},
      {"out", false},          {"out.", false},            {".laz", false},        {"dir/.laz", false},
      {"dir.laz/out", false},  {"out.lazy", false},        {"out.l\xffz", false},  {"out.\xc3\xa9laz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cc::is_laz_path(c.path), c.laz);
  }
}

// Five points written in two calls, 2 and then 3, must give one header whose counts and bounds
// cover all five.
TEST(PointCloudWriter, CountsAndBoundsFollowTheRecords) {
  struct Case {
    const char* name;
    std::uint8_t format, minor;
    std::uint32_t legacy_count;  // what the legacy count field holds
  };
  const Case cases[] = {
      {"legacy format in 1.2", 1, 2, 5},
      {"legacy format in 1.4", 1, 4, 5},
      {"extended format in 1.4", 6, 4, 0},
  };
  const auto dir = temp_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto points = make_points(c.format, 1, 5);
    const std::uint8_t returns[] = {0, 1, 1, 2, 7};
    for (int i = 0; i < 5; ++i) points[i].return_number = returns[i];
    // Point 3's x and point 4's z are pushed out, so the minimum x and the maximum z come from
    // those records.
    points[3].x = -5000.5;
    points[4].z = 99.5;
    const auto path = (dir / "out.las").string();
    {
      auto writer = cc::PointCloudWriter::create(path, make_header(c.format, c.minor, 1));
      ASSERT_TRUE(writer) << writer.error().display();
      ASSERT_TRUE(writer->write_points(std::span(points).first(2)));
      ASSERT_TRUE(writer->write_points(std::span(points).subspan(2)));
      ASSERT_TRUE(writer->close());
    }
    auto reader = cc::PointCloudReader::open(path);
    ASSERT_TRUE(reader) << reader.error().display();
    const auto& h = reader->header();
    EXPECT_EQ(h.point_count, 5u);
    // legacy_point_count holds 5 in both legacy-format cases and 0 for format 6, while point_count
    // is 5 in all three.
    EXPECT_EQ(h.legacy_point_count, c.legacy_count);
    // Return 0 counts in no slot; LAS 1.2 has no slot for return 7.
    const std::array<std::uint64_t, 15> by_return{2, 1, 0, 0, 0, 0, c.minor >= 4 ? 1u : 0u};
    EXPECT_EQ(h.points_by_return, by_return);
    EXPECT_EQ(h.min, (std::array<double, 3>{-5000.5, 2000 - 4 * 0.5, 0}));
    EXPECT_EQ(h.max, (std::array<double, 3>{1000 + 4 * 1.25, 2000, 99.5}));
    auto back = reader->points();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, points);
  }
}

// Return numbers are 5, 5, 6, 7, 1. The five legacy slots stored at byte 111 count returns 1 to 5
// only, giving {1, 0, 0, 0, 2}. LAS 1.4 with a legacy format also fills slots 6 and 7 of
// points_by_return. Format 6 fills the slot for return 15 and leaves every stored legacy count at
// 0.
TEST(PointCloudWriter, LegacyCountsByReturnStopAtTheFifth) {
  struct Case {
    const char* name;
    std::uint8_t format, minor;
    std::vector<std::uint8_t> returns;
    std::array<std::uint32_t, 5> legacy;  // as stored
    std::array<std::uint64_t, 15> extended;
  };
  const Case cases[] = {
      {"legacy format in 1.2", 1, 2, {5, 5, 6, 7, 1}, {1, 0, 0, 0, 2}, {1, 0, 0, 0, 2}},
      {"legacy format in 1.4", 1, 4, {5, 5, 6, 7, 1}, {1, 0, 0, 0, 2}, {1, 0, 0, 0, 2, 1, 1}},
      // The extended formats leave every legacy count at 0.
      {"extended format in 1.4", 6, 4, {5, 5, 6, 15, 1}, {}, {1, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  const auto dir = temp_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto points = make_points(c.format, 0, static_cast<int>(c.returns.size()));
    for (std::size_t i = 0; i < points.size(); ++i) {
      points[i].return_number = c.returns[i];
      points[i].number_of_returns = 15;
    }
    // Legacy formats keep number_of_returns in three bits, so 7 is the largest they hold, while
    // format 6 keeps 15.
    if (c.format < 6) {
      for (auto& p : points) p.number_of_returns = 7;
    }
    const auto path = (dir / "returns.las").string();
    {
      auto writer = cc::PointCloudWriter::create(path, make_header(c.format, c.minor));
      ASSERT_TRUE(writer) << writer.error().display();
      ASSERT_TRUE(writer->write_points(points));
      ASSERT_TRUE(writer->close());
    }
    const auto bytes = read_file(path);
    std::array<std::uint32_t, 5> legacy{};
    // Reads the five stored legacy counts straight from bytes 111 to 130, since the reader's
    // points_by_return also carries the extended slots.
    for (int i = 0; i < 5; ++i) legacy[i] = las::load<std::uint32_t>(bytes.data() + 111 + 4 * i);
    EXPECT_EQ(legacy, c.legacy);
    auto reader = cc::PointCloudReader::open(path);
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(reader->header().points_by_return, c.extended);
  }
}

TEST(PointCloudWriter, BoundsAreThoseOfTheStoredCoordinates) {
  // Values that the output's scale moves: the header's box holds what is
  // stored (stored integer * scale + offset), not the values handed in.
  struct Case {
    const char* name;
    double scale, offset;
    std::vector<double> values;  // each axis gets the same values
    double want_min, want_max;
  };
  // At scale 0.5, 0.26 / 0.5 = 0.52 stores 1 and reads as 0.5, and 0.1 stores 0, so the box is
  // 0..0.5. With offset 100 and scale 0.25, 100.2 gives 0.8 → 1 → 100.25, and 99.87 gives −0.52 →
  // −1 → 99.75.
  const Case cases[] = {
      {"rounded up to the scale", 0.5, 0, {0.26, 0.1}, 0, 0.5},
      {"rounded away from zero", 0.5, 0, {-0.26, 0.24}, -0.5, 0},
      {"with an offset", 0.25, 100, {100.2, 99.87}, 99.75, 100.25},
      {"fine scale", 0.001, 0, {1.0004, 2.0006}, 1.0, 2.001},
  };
  const auto dir = temp_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = make_header(0, 2);
    header.scale = {c.scale, c.scale, c.scale};
    header.offset = {c.offset, c.offset, c.offset};
    std::vector<PointRecord> points;
    for (double v : c.values) {
      PointRecord p = make_point(0, 0, 0);
      p.x = p.y = p.z = v;
      points.push_back(p);
    }
    const auto path = (dir / "bounds.las").string();
    {
      auto writer = cc::PointCloudWriter::create(path, header);
      ASSERT_TRUE(writer) << writer.error().display();
      ASSERT_TRUE(writer->write_points(points));
      ASSERT_TRUE(writer->close());
    }
    auto reader = cc::PointCloudReader::open(path);
    ASSERT_TRUE(reader) << reader.error().display();
    const auto& h = reader->header();
    EXPECT_EQ(h.min, (std::array<double, 3>{c.want_min, c.want_min, c.want_min}));
    EXPECT_EQ(h.max, (std::array<double, 3>{c.want_max, c.want_max, c.want_max}));
    auto back = reader->points();
    ASSERT_TRUE(back);
    // The points read back lie inside the header box on x. They would not if the box held the
    // unrounded inputs; for example 0.5 lies outside 0.1..0.26.
    for (const auto& p : *back) {
      EXPECT_TRUE(p.x >= h.min[0] && p.x <= h.max[0]) << p.x;
    }
  }
}

TEST(PointCloudWriter, StoresTheChunkTablePosition) {
  // The i64 at the point data offset is the absolute position of the chunk
  // table: the table found there lists the chunks that fill the bytes from
  // after the pointer up to it. An EVLR after the table keeps the table away
  // from the end of the file.
  struct Case {
    const char* name;
    std::uint8_t format;
  };
  const Case cases[] = {{"point-wise chunks", 3}, {"layered chunks", 7}};
  const auto dir = temp_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = make_header(c.format, 4);
    header.vlrs.push_back(las::Vlr::make("before", 1, "", std::vector<std::uint8_t>(33, 1)));
    header.evlrs.push_back(las::Vlr::make("after", 2, "", std::vector<std::uint8_t>(44, 2)));
    std::vector<PointRecord> points;  // two chunks
    for (int i = 0; i < 50001; ++i) points.push_back(make_point(c.format, 0, i % 100));
    const auto path = (dir / "table.laz").string();
    {
      auto writer = cc::PointCloudWriter::create(path, header);
      ASSERT_TRUE(writer) << writer.error().display();
      auto wrote = writer->write_points(points);
      ASSERT_TRUE(wrote) << wrote.error().display();
      ASSERT_TRUE(writer->close());
    }
    const auto bytes = read_file(path);
    // The point data offset at 96 and the first EVLR start at 235 come from the written header.
    // The i64 at the point data offset must point past itself and stop before the EVLR.
    const std::uint32_t point_data = las::load<std::uint32_t>(bytes.data() + 96);
    const std::uint64_t evlr_start = las::load<std::uint64_t>(bytes.data() + 235);
    const auto pointer = las::load<std::int64_t>(bytes.data() + point_data);
    ASSERT_GT(pointer, static_cast<std::int64_t>(point_data) + 8);
    ASSERT_LT(static_cast<std::uint64_t>(pointer), evlr_start);
    // The table spans from the pointer to the EVLR start. The two entries' byte counts must add up
    // to the bytes between the end of the 8-byte pointer and the table.
    const auto table = std::span(bytes).subspan(static_cast<std::size_t>(pointer),
                                                static_cast<std::size_t>(evlr_start - pointer));
    auto entries = cc::laz::read_chunk_table(table, false, 1000);
    ASSERT_TRUE(entries) << entries.error().display();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ(std::uint64_t{(*entries)[0].bytes} + (*entries)[1].bytes,
              static_cast<std::uint64_t>(pointer) - point_data - 8);
  }
}

// Uses a format 7 LAS 1.4 header with two padding bytes after it, a LASzip-named VLR, filler after
// the VLRs, trailing bytes after the points, a 70000-byte EVLR and compression bits set, written
// to a .las path. The output must clear compression_bits and keep header_size 375 + 2 = 377. The
// reader does not load the trailing bytes or the EVLR payload but reports where they lie.
TEST(PointCloudWriter, KeepsVlrsEvlrsAndTheBytesBetweenThem) {
  las::Header h = make_header(7, 4, 3);
  h.header_padding = {0xAA, 0xBB};
  h.vlrs.push_back(las::Vlr::make("one", 1, "first", {1, 2, 3}));
  h.vlrs.push_back(las::Vlr::make("laszip encoded", 22204, "from a LAZ tile", {9, 9}));
  h.vlr_padding = {0xDD, 0xCC};
  h.point_padding = {7, 7, 7, 7};
  h.evlrs.push_back(las::Vlr::make("big", 5, "after the points", std::vector<std::uint8_t>(70000, 5)));
  h.compression_bits = 0x80;
  const auto path = (temp_dir() / "out.las").string();
  const auto points = make_points(7, 3, 4);
  {
    auto writer = cc::PointCloudWriter::create(path, h);
    ASSERT_TRUE(writer) << writer.error().display();
    ASSERT_TRUE(writer->write_points(points));
  }  // released without close: completes the file
  auto reader = cc::PointCloudReader::open(path);
  ASSERT_TRUE(reader) << reader.error().display();
  const auto& got = reader->header();
  EXPECT_EQ(got.compression_bits, 0);
  EXPECT_EQ(got.header_size, 377);
  EXPECT_EQ(got.header_padding, h.header_padding);
  ASSERT_EQ(got.vlrs.size(), 2u);
  EXPECT_EQ(got.vlrs[1].user_id_text(), "laszip encoded");
  EXPECT_EQ(got.vlrs[1].data, h.vlrs[1].data);
  EXPECT_EQ(got.vlr_padding, h.vlr_padding);
  // Trailing bytes and EVLR payloads stay in the file; the header says where.
  EXPECT_TRUE(got.point_padding.empty());
  EXPECT_EQ(in_file(path, got.point_padding_in_file), h.point_padding);
  ASSERT_EQ(got.evlrs.size(), 1u);
  EXPECT_TRUE(got.evlrs[0].data.empty());
  EXPECT_EQ(in_file(path, got.evlrs[0].data_in_file), h.evlrs[0].data);
  EXPECT_EQ(got.evlrs[0].description_text(), "after the points");
  auto back = reader->points();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, points);
}

TEST(PointCloudWriter, CopiesTrailingBytesAndEvlrPayloadsFromTheHeaderTile) {
  // Larger than the pieces the writer copies in, and not a multiple of them.
  las::Header h = make_header(6, 4);
  // 5 << 19 = 2621440, plus 3, gives 2621443 trailing bytes; the EVLR payload is (1 << 20) + 1 =
  // 1048577 bytes.
  h.point_padding.resize((5u << 19) + 3);
  for (std::size_t i = 0; i < h.point_padding.size(); ++i) h.point_padding[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> payload((1u << 20) + 1);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  h.evlrs.push_back(las::Vlr::make("big", 1, "", payload));
  h.evlrs.push_back(las::Vlr::make("empty", 2, "", {}));
  h.evlrs.push_back(las::Vlr::make("small", 3, "", {4, 5, 6}));
  const auto points = make_points(6, 0, 3);
  const auto dir = temp_dir();
  const auto tile = write_file(dir / "tile.las", file_bytes(h, points));

  auto reader = cc::PointCloudReader::open(tile);
  ASSERT_TRUE(reader) << reader.error().display();
  const auto& got = reader->header();
  // The 375-byte 1.4 header and three 30-byte format 6 records end the points at 465.
  const std::uint64_t points_end = 375 + 3 * 30;
  EXPECT_EQ(got.point_padding_in_file, (las::FileRange{points_end, h.point_padding.size()}));
  ASSERT_EQ(got.evlrs.size(), 3u);
  const std::uint64_t first_evlr = points_end + h.point_padding.size();
  // Each EVLR header takes 60 bytes, so the payloads start at first_evlr + 60, at + 120 +
  // payload.size() for the empty one, and at + 180 + payload.size() for the three-byte one.
  EXPECT_EQ(got.evlrs[0].data_in_file, (las::FileRange{first_evlr + 60, payload.size()}));
  EXPECT_EQ(got.evlrs[1].data_in_file, (las::FileRange{first_evlr + 120 + payload.size(), 0}));
  EXPECT_EQ(got.evlrs[2].data_in_file, (las::FileRange{first_evlr + 180 + payload.size(), 3}));

  auto header = cc::derive_output_header(got);
  ASSERT_TRUE(header);
  const auto out = (dir / "out.las").string();
  {
    auto writer = cc::PointCloudWriter::create(out, *header);
    ASSERT_TRUE(writer) << writer.error().display();
    ASSERT_TRUE(writer->write_points(points));
    ASSERT_TRUE(writer->close());
  }
  // The same bytes after the header, and the same start of the EVLRs.
  const auto want = read_file(tile);
  const auto wrote = read_file(out);
  ASSERT_EQ(wrote.size(), want.size());
  // From the end of the header on, the output must equal the tile byte for byte, and its header
  // must give the same EVLR start.
  EXPECT_TRUE(std::equal(want.begin() + 375, want.end(), wrote.begin() + 375));
  EXPECT_EQ(las::load<std::uint64_t>(wrote.data() + 235), first_evlr);

  // A header tile cut short before the writer copies from it: an error, not
  // bytes made up.
  fs::resize_file(tile, first_evlr + 100);
  auto writer = cc::PointCloudWriter::create(out, *header);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_points(points));
  auto closed = writer->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(),
            "Output file error: unexpected end of file in \"" + tile + "\" at offset " + std::to_string(first_evlr + 100));
}

TEST(PointCloudReader, LazReadsNothingAfterTheChunkTable) {
  // What a writer that died leaves after a complete LAZ file: bytes that the
  // points do not need, never loaded, whatever they hold.
  const auto dir = temp_dir();
  const auto path = (dir / "tile.laz").string();
  std::vector<PointRecord> points;
  // 50001 format 1 points, as many as StoresTheChunkTablePosition uses for two chunks.
  for (int i = 0; i < 50001; ++i) points.push_back(make_point(1, 0, i % 100));
  {
    auto writer = cc::PointCloudWriter::create(path, make_header(1, 2));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_points(points));
    ASSERT_TRUE(writer->close());
  }
  auto bytes = read_file(path);
  // Appends 3 × 2^20 = 3145728 bytes of 0xFF after the finished file.
  bytes.resize(bytes.size() + (3u << 20), 0xFF);
  write_file(path, bytes);
  LogCapture log;
  auto reader = cc::PointCloudReader::open(path);
  ASSERT_TRUE(reader) << reader.error().display();
  auto back = reader->points();
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, points);
  // Found through its table, not by decoding the chunks in sequence.
  EXPECT_TRUE(log.take().empty());
}

// The target already holds 1000 'x' bytes. Point 1 has no GPS time while format 1 requires one, so
// write_points refuses with OutputError and a message listing the format's attributes beside the
// point's.
TEST(PointCloudWriter, FailuresAreOutputErrors) {
  const auto dir = temp_dir();
  const auto path = (dir / "out.las").string();
  write_file(path, std::vector<std::uint8_t>(1000, 'x'));
  auto points = make_points(1, 0, 3);
  points[1].gps_time.reset();
  {
    auto writer = cc::PointCloudWriter::create(path, make_header(1, 2));
    ASSERT_TRUE(writer);
    auto ok = writer->write_points(points);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().kind(), cc::TileIndexError::Kind::OutputError);
    EXPECT_EQ(ok.error().display(),
              "Output file error: the attributes of the point format (1: gps time, no color, no nir, no waveform, 0 "
              "extra bytes) do not match the point: no gps time, no color, no nir, no waveform, 0 extra bytes");
  }
  // The released writer completed the file with the record before the refusal.
  auto reader = cc::PointCloudReader::open(path);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(reader->header().point_count, 1u);
  // 227 + 28 = 255 bytes, holding only point 0, so none of the earlier 1000 bytes remain after the
  // new data.
  EXPECT_EQ(read_file(path).size(), 227u + 28u);

  auto writer = cc::PointCloudWriter::create(path, make_header(1, 2));
  ASSERT_TRUE(writer);
  // A second close() and a write_points after close each fail with their own message.
  ASSERT_TRUE(writer->close());
  EXPECT_EQ(writer->close().error().display(), "Output file error: the writer is already closed");
  EXPECT_EQ(writer->write_points(points).error().display(), "Output file error: the writer is closed");

  // A path under a directory that does not exist fails at create with the system's reason.
  const auto missing = (dir / "no" / "out.las").string();
  auto failed = cc::PointCloudWriter::create(missing, make_header(1, 2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Output file error: cannot create \"" + missing + "\": No such file or directory");
}

TEST(PointCloudWriter, EmptyOutputHasZeroBounds) {
  const auto path = (temp_dir() / "empty.las").string();
  auto writer = cc::PointCloudWriter::create(path, make_header(3, 2));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->close());
  auto reader = cc::PointCloudReader::open(path);
  ASSERT_TRUE(reader);
  // With no points written, the header's min and max are both all zeros.
  EXPECT_EQ(reader->header().point_count, 0u);
  EXPECT_EQ(reader->header().min, (std::array<double, 3>{}));
  EXPECT_EQ(reader->header().max, (std::array<double, 3>{}));
  auto points = reader->points();
  ASSERT_TRUE(points);
  EXPECT_TRUE(points->empty());
}

TEST(SharedSamples, CopiesAreByteIdentical) {
  const fs::path root = fs::path(CLOUDCULL_SHARED_DATA) / "las";
  // Skips when the shared sample directory is absent. Each listed file goes through the reader,
  // derive_output_header and the writer unchanged, and the copy must equal the source byte for
  // byte.
  if (!fs::is_directory(root)) GTEST_SKIP() << "no shared sample data at " << root;
  // Files whose stored counts and bounds are exact, so a copy must reproduce
  // every byte: LAS 1.0 start signature, EVLRs, bytes before the points,
  // 390 VLRs, a NaN GPS time, no points.
  const char* files[] = {
      "pdal/permutations/1.0_0.las", "pdal/permutations/1.1_1.las", "laspy/1_4_w_evlr.las",
      "laspy/extrabytes.las",        "pdal/1.2-with-color.las",     "pdal/lots_of_vlr.las",
      "pdal/gps-time-nan.las",       "pdal/no-points.las",          "laspy/vegetation_1_3.las",
  };
  const auto dir = temp_dir();
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const auto in = (root / name).string();
    auto reader = cc::PointCloudReader::open(in);
    ASSERT_TRUE(reader) << reader.error().display();
    auto header = cc::derive_output_header(reader->header());
    ASSERT_TRUE(header);
    auto points = reader->points();
    ASSERT_TRUE(points);
    const auto out = (dir / "copy.las").string();
    auto writer = cc::PointCloudWriter::create(out, *header);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_points(*points));
    ASSERT_TRUE(writer->close());
    EXPECT_TRUE(read_file(out) == read_file(in));
  }
}

TEST(PointCloudReader, SurvivesEveryHeaderByteOverwritten) {
  // Every byte of the header, VLR and EVLR headers set to 0x00, 0x7F and 0xFF
  // in turn: each variant either reads or fails with a message, never more.
  las::Header h = make_header(8, 4, 2);
  h.vlrs.push_back(las::Vlr::make("v", 1, "", std::vector<std::uint8_t>(4, 1)));
  h.evlrs.push_back(las::Vlr::make("e", 2, "", std::vector<std::uint8_t>(4, 2)));
  const auto base = file_bytes(h, make_points(8, 2, 2));
  const auto dir = temp_dir();
  // The last 64 bytes are the EVLR, its 60-byte header and 4-byte payload, so evlr_at is where
  // that header starts.
  const std::size_t evlr_at = base.size() - 64;
  std::vector<std::size_t> positions;
  // Positions 0 up to kMaxHeaderSize + kVlrHeaderSize cover the header and the VLR header after
  // it; the EVLR header's bytes follow.
  for (std::size_t i = 0; i < las::kMaxHeaderSize + las::kVlrHeaderSize; ++i) positions.push_back(i);
  for (std::size_t i = evlr_at; i < evlr_at + las::kEvlrHeaderSize; ++i) positions.push_back(i);
  const auto path = write_file(dir / "mutated.las", base);
  // Writes one byte in place through an fstream opened for reading and writing, so the file keeps
  // its size and every other byte.
  auto put = [&](std::size_t at, std::uint8_t value) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(value));
  };
  for (std::size_t at : positions) {
    for (std::uint8_t value : {0x00, 0x7F, 0xFF}) {
      put(at, value);
      const std::string error = read_error(path);
      // A read that succeeds is accepted; a failure must carry the reader's prefix.
      if (!error.empty()) {
        EXPECT_EQ(error.rfind("LAS/LAZ file error: ", 0), 0u) << at;
      }
    }
    // Restores the original byte before moving to the next position, so each variant differs from
    // base in at most one byte.
    put(at, base[at]);
  }
}
