/*
 * Finds the test streams through a tab-separated manifest, reads their bytes and reference hashes,
 * and computes hashes of decoded pictures to compare with them. The manifest is parsed on first
 * use and kept for the life of the process, and the stream lists are filtered copies of it. File
 * readers do not report a file that cannot be opened: they return an empty result, which callers
 * have to check. Hashing goes through libavutil.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace vtest {
namespace {

bool IsDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    // Empty fields in the middle are kept, but getline yields nothing after a final tab: "a\tb\t"
    // gives two fields, not three. A row with empty notes therefore arrives with seven fields.
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) out.push_back(field);
    return out;
}

const std::vector<Stream>& Manifest() {
    // Initialised once, even with several threads. Changing VANTREL_FIXTURE_DIR after the first
    // call moves FixtureDir but not this list.
    static const std::vector<Stream> streams = [] {
        std::vector<Stream> v;
        std::ifstream in(FixtureDir() + "/manifest.tsv");
        std::string line;
        bool header = true;
        while (std::getline(in, line)) {
            if (header) { header = false; continue; }
            auto f = SplitTabs(line);
            // Rows without the seven required columns are skipped silently; notes is the optional
            // eighth.
            if (f.size() < 7) continue;
            Stream s;
            s.name = f[0];
            s.path = f[1];
            s.refLoopFilter = f[2];
            s.refNoLoopFilter = f[3];
            s.shared = f[4] == "shared";
            s.entropy = f[5];
            s.interlace = f[6];
            if (f.size() > 7) s.notes = f[7];
            v.push_back(s);
        }
        return v;
    }();
    return streams;
}

}  // namespace

std::string FixtureDir() {
    const char* env = std::getenv("VANTREL_FIXTURE_DIR");
    // A variable that is set but empty counts as unset.
    return env && *env ? env : VANTREL_FIXTURE_DIR_DEFAULT;
}

std::string TestdataDir() {
    const char* env = std::getenv("VANTREL_TESTDATA_DIR");
    std::string dir = env && *env ? env : VANTREL_TESTDATA_DIR_DEFAULT;
    return IsDir(dir) ? dir : std::string();
}

std::vector<Stream> AllStreams() { return Manifest(); }

std::vector<Stream> GeneratedStreams() {
    std::vector<Stream> v;
    for (const auto& s : Manifest())
        if (!s.shared) v.push_back(s);
    return v;
}

std::vector<Stream> SharedStreams() {
    std::vector<Stream> v;
    // The manifest can list shared streams on a machine that lacks the folder, so its presence is
    // checked before any is returned.
    if (TestdataDir().empty()) return v;
    for (const auto& s : Manifest())
        if (s.shared) v.push_back(s);
    return v;
}

Stream GeneratedStream(const std::string& name) {
    for (const auto& s : Manifest())
        if (!s.shared && s.name == name) return s;
    // A non-fatal failure, so the calling test goes on with the empty Stream and should check its
    // path before using it.
    ADD_FAILURE() << "fixture " << name << " is missing from " << FixtureDir();
    return Stream();
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<Unit> SplitAnnexB(const uint8_t* d, size_t n) {
    std::vector<size_t> starts;  // offsets of 3-byte start codes
    // Written as i + 3 <= n because n - 3 would wrap around for inputs shorter than three bytes.
    for (size_t i = 0; i + 3 <= n; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            starts.push_back(i);
            // Together with the loop's own increment this moves past the start code just found.
            i += 2;
        }
    }
    std::vector<Unit> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        // For 00 00 01 09 00 00 00 01 65 the starts are 0 and 5, giving units {0, 5} and {5, 4};
        // the zero at offset 4 stays with the first unit.
        size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
        units.push_back({starts[k], end - starts[k]});
    }
    return units;
}

int UnitType(const uint8_t* d, const Unit& u) {
    // The type is the low five bits of the byte after the start code, so 0x65 gives 5. A bare
    // start code has no such byte and gives -1.
    return u.size > 3 ? (d[u.offset + 3] & 0x1f) : -1;
}

std::vector<RefFrame> ReadFrameMd5(const std::string& path) {
    // Lines: stream, dts, pts, duration, size, hash
    std::vector<RefFrame> v;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::string field;
        std::istringstream ls(line);
        while (std::getline(ls, field, ',')) {
            size_t a = field.find_first_not_of(' ');
            // Columns are padded with spaces after the commas. Without this trim the stream number
            // and hash would not compare equal to their plain text.
            f.push_back(a == std::string::npos ? std::string() : field.substr(a));
        }
        if (f.size() < 6 || f[0] != "0") continue;
        v.push_back({f[5], std::atoi(f[4].c_str())});
    }
    return v;
}

std::string Md5Hex(const uint8_t* data, size_t size) {
    uint8_t sum[16];
    av_md5_sum(sum, data, size);
    // Each snprintf writes two digits and a terminator that the next one overwrites; the last
    // terminator needs the 33rd byte.
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return std::string(hex, 32);
}

std::string FrameMd5(const uint8_t* const planes[3], const int strides[3], int width, int height) {
    struct AVMD5* ctx = av_md5_alloc();
    av_md5_init(ctx);
    for (int p = 0; p < 3; ++p) {
        int w = p ? (width + 1) / 2 : width;
        int h = p ? (height + 1) / 2 : height;
        // Hashing row by row leaves out any padding between width and stride, so the result does
        // not depend on the buffer layout. The chroma sizes round up: a 5x5 picture has 3x3 chroma
        // planes.
        for (int y = 0; y < h; ++y) av_md5_update(ctx, planes[p] + (ptrdiff_t)y * strides[p], w);
    }
    uint8_t sum[16];
    av_md5_final(ctx, sum);
    av_free(ctx);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return std::string(hex, 32);
}

}  // namespace vtest
