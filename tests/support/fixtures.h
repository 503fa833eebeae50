// Test helpers shared by every test room: where the generated and the shared test streams are,
// the reference per-frame md5s, Annex B splitting as the filter's framer hands units out, and
// the md5 of a decoded 4:2:0 picture in the form ffmpeg's framemd5 writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

struct Stream {
    std::string name;       // generated: short name; shared: path relative to the shared folder
    std::string path;       // the Annex B file
    std::string refLoopFilter;    // framemd5 of Debian ffmpeg's decode, loop filter on
    std::string refNoLoopFilter;  // the same with -skip_loop_filter all
    bool shared = false;    // one of the real bitstreams
    std::string entropy;    // "CABAC", "CAVLC", "mixed", ...
    std::string interlace;  // "progressive", "MBAFF", "field pictures", ...
    std::string notes;
};

// Folder of the generated fixtures (env VANTREL_FIXTURE_DIR, else the build's default).
std::string FixtureDir();
// Folder of the shared real bitstreams, or "" when it does not exist.
std::string TestdataDir();

// Every stream of the fixture manifest. Empty when the fixtures were not generated.
std::vector<Stream> AllStreams();
std::vector<Stream> GeneratedStreams();
// Shared streams that the reference decodes cleanly (empty without the shared folder).
std::vector<Stream> SharedStreams();
// A generated stream by name; fails the calling test (ADD_FAILURE) and returns an empty
// Stream when it is missing.
Stream GeneratedStream(const std::string& name);

// Skips the calling test with a clear message when the fixtures were not generated.
// Use as: VTEST_REQUIRE_FIXTURES();
#define VTEST_REQUIRE_FIXTURES()                                                        \
    do {                                                                                \
        if (::vtest::GeneratedStreams().empty())                                        \
            GTEST_SKIP() << "no fixtures in " << ::vtest::FixtureDir()                  \
                         << " (run scripts/make-fixtures.sh)";                          \
    } while (0)
#define VTEST_REQUIRE_SHARED()                                                          \
    do {                                                                                \
        if (::vtest::SharedStreams().empty())                                           \
            GTEST_SKIP() << "the shared test streams are not here ("                    \
                         << "../shared/testdata/h264 beside the project)";              \
    } while (0)

std::vector<uint8_t> ReadFile(const std::string& path);

// One NAL unit as the filter's framer hands it out: from the first byte of its 3-byte start
// code 00 00 01 up to the first byte of the next unit's 3-byte start code (so a 4-byte start
// code's leading zero ends the previous unit); bytes before the first start code are skipped.
// The last unit runs to the end of the data.
struct Unit {
    size_t offset;
    size_t size;
};
std::vector<Unit> SplitAnnexB(const uint8_t* data, size_t size);
inline std::vector<Unit> SplitAnnexB(const std::vector<uint8_t>& d) { return SplitAnnexB(d.data(), d.size()); }
// NAL unit type of a unit from SplitAnnexB (the byte after the start code), or -1.
int UnitType(const uint8_t* data, const Unit& u);

// The per-frame md5s of a framemd5 file, in order (stream 0 only), with each frame's size.
struct RefFrame {
    std::string md5;
    int size = 0;  // bytes of the packed yuv420p picture
};
std::vector<RefFrame> ReadFrameMd5(const std::string& path);

// md5 (lower-case hex) of a 4:2:0 picture packed as ffmpeg's rawvideo yuv420p: the Y rows
// (width bytes each), then U and V rows ((width+1)/2 bytes, (height+1)/2 rows).
std::string FrameMd5(const uint8_t* const planes[3], const int strides[3], int width, int height);
std::string Md5Hex(const uint8_t* data, size_t size);

}  // namespace vtest
