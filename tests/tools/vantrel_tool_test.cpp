// The vantrel host end to end: its command line, registration of a module, and decoding through
// the stand-in module and through the decoder filter into y4m, raw and bitmap output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "h264_stream.h"
#include "platform/com/guid.h"
#include "platform/com/registry.h"
#include "platform/dshow/mapper.h"

// Run hands this to posix_spawn, so the tool started there inherits the VANTREL_REGISTRY value
// that SetUp puts into the environment of the test process.
extern char** environ;

namespace {

// The braces belong to the text: it is appended as it stands to "CLSID\\" for the registry checks,
// and the same form goes to --clsid, which refuses an identifier without braces.
const char* const kStandInClsid = "{4F3B2C18-6D7A-4A95-B10E-935C27D84E61}";
const char* const kFilterClsid = "{6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361}";

// The code stays -1 when the tool could not be started at all, which no test here accepts as a
// result.
struct Result {
    int code = -1;
    std::string out, err;
};

// A file that does not exist reads as an empty string, so a missing output shows up in the callers
// as a wrong size or a failed header check.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every test works in a folder of its own with a registry of its own (the tests may run at once).
class VantrelTool : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal. The fatal assertion keeps the test body from running without a
    // folder.
    void SetUp() override {
        char dir[] = "/tmp/vantrel-tool-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_registry = m_dir + "/registry";
        // The last argument 1 overwrites the value an earlier test in the same process has left
        // behind; with 0 the second test would go on using the first one's registry path.
        setenv("VANTREL_REGISTRY", m_registry.c_str(), 1);
    }
    // GoogleTest calls this after a fatal failure in the test body too, so the folder goes away
    // either way. A failed removal is only printed and does not fail the test.
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", m_dir.c_str());
    }

    // Runs the tool to its end and collects its status and both output streams. The streams go to
    // files and not to pipes: the parent reads nothing before waitpid returns, and a child that
    // fills a pipe nobody reads would block for good.
    Result Run(const std::vector<std::string>& args) {
        Result r;
        const std::string out = m_dir + "/stdout", err = m_dir + "/stderr";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Each run uses the same two file names, so O_TRUNC is what keeps the text of an earlier
        // run out of this result.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> all = {VANTREL_TOOL_PATH};
        all.insert(all.end(), args.begin(), args.end());
        // These pointers lead into the strings of `all`, so they are taken after the last
        // insertion; a vector that grows moves its strings and would leave them dangling. The
        // closing null pointer marks the end of the list for posix_spawn.
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawn returns an error number and not -1, so 0 is the one success value. It takes
        // the path as given and does not search PATH.
        if (posix_spawn(&pid, VANTREL_TOOL_PATH, &fa, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            // A child killed by a signal gets 128 plus the signal number, as in a shell: an abort
            // (6) becomes 134 and a segmentation fault (11) becomes 139. A crash can therefore not
            // pass for the statuses 1 and 2 that the failure tests expect.
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&fa);
        r.out = Slurp(out);
        r.err = Slurp(err);
        return r;
    }

    std::string m_dir, m_registry;
};

// One width and height serve for the whole file, because the stream states its size once, in the
// header.
struct Y4m {
    int width = 0, height = 0;
    std::string rate;
    std::vector<std::string> frames;  // raw Y, U, V bytes of each frame
};

// Splits the file into its header and equally sized frames. It returns false on a wrong signature,
// a header without a line end, a missing frame marker or a frame cut short. A header with no
// frames after it is accepted, so callers check the frame count themselves.
bool ReadY4m(const std::string& path, Y4m* y) {
    std::string d = Slurp(path);
    size_t nl = d.find('\n');
    // compare gives 0 on a match, so a non-zero result means a wrong signature. The signature
    // holds no line feed, so once this line is passed nl is at least 10 and the length nl - 10
    // below cannot wrap.
    if (d.compare(0, 10, "YUV4MPEG2 ") || nl == std::string::npos) return false;
    std::istringstream hdr(d.substr(10, nl - 10));
    std::string tok;
    while (hdr >> tok) {
        // The letter names the field and the rest is its value: "W176" gives 176, and "F25:1"
        // leaves "25:1" as the rate. Other fields are skipped.
        if (tok[0] == 'W') y->width = std::atoi(tok.c_str() + 1);
        if (tok[0] == 'H') y->height = std::atoi(tok.c_str() + 1);
        if (tok[0] == 'F') y->rate = tok.substr(1);
    }
    // A full Y plane and two quarter-size planes make one and a half bytes per pixel: 176 * 144 *
    // 3 / 2 = 38016. The cast comes first so that the product is formed in size_t and not in int.
    const size_t n = size_t(y->width) * y->height * 3 / 2;
    // Each record is the 6-byte marker plus n bytes, 38022 for a 176x144 picture. A frame of
    // another size shifts the next marker away from the expected place, and the check below then
    // fails.
    for (size_t at = nl + 1; at < d.size(); at += 6 + n) {
        if (d.compare(at, 6, "FRAME\n") || at + 6 + n > d.size()) return false;
        y->frames.push_back(d.substr(at + 6, n));
    }
    return true;
}

// Counts with the host's own splitter, so the figure matches the units the tool feeds in when no
// chunk option is given.
size_t CountUnits(const std::string& path) {
    std::vector<uint8_t> d = vtest::ReadFile(path);
    return vantrel::host::SplitAnnexBUnits(d.data(), d.size()).size();
}

}  // namespace

TEST_F(VantrelTool, HelpDocumentsEveryOption) {
    Result r = Run({"--help"});
    EXPECT_EQ(r.code, 0);
    for (const char* option : {"register", "unregister", "decode", "--format", "YUY2", "YV12", "RGB32", "ARGB32",
                               "RGB24", "--vih2", "--half-size", "--no-deinterlace", "--snapshot",
                               "--length-prefixed", "--nal-length-size", "--chunk", "--random-chunks", "-o",
                               "--module", "--clsid", "--timeout", "--help", "VANTREL_REGISTRY"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    // --help wins over the rest of the command line: the input named here is not created by the
    // test, and the text must still be identical.
    EXPECT_EQ(Run({"decode", "x.264", "--help"}).out, r.out);
}

TEST_F(VantrelTool, RefusesBadCommandLines) {
    // Besides plain mistakes the list holds combinations: --chunk excludes --random-chunks,
    // --nal-length-size needs --length-prefixed, and its values 3 and 5 are refused. --snapshot
    // stands last so that its file name is missing.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"register"},
        {"register", "a", "b"},
        {"decode"},
        {"decode", "a.264", "b.264"},
        {"decode", "a.264", "--format", "NV12"},
        {"decode", "a.264", "--chunk", "0"},
        {"decode", "a.264", "--chunk", "-5"},
        {"decode", "a.264", "--chunk", "12x"},
        {"decode", "a.264", "--chunk", "10", "--random-chunks", "3"},
        {"decode", "a.264", "--nal-length-size", "2"},
        {"decode", "a.264", "--length-prefixed", "--nal-length-size", "5"},
        {"decode", "a.264", "--length-prefixed", "--nal-length-size", "3"},
        {"decode", "a.264", "--clsid", "6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361"},
        {"decode", "a.264", "--snapshot"},
        {"decode", "a.264", "--bogus"},
    };
    for (const auto& args : bad) {
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        Result r = Run(args);
        // Status 2 means a refused command line and 1 a failed run. The fixture creates none of
        // the named inputs, so getting 2 also shows that the arguments are judged before a file is
        // opened.
        EXPECT_EQ(r.code, 2) << joined;
        EXPECT_NE(r.err.find("vantrel: "), std::string::npos) << joined;
    }
    // A missing input or module fails cleanly (status 1) without touching the registry.
    Result r = Run({"decode", m_dir + "/missing.264"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;
    r = Run({"register", m_dir + "/missing.ax"});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(VtRegistryKeyExists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kStandInClsid));
}

TEST_F(VantrelTool, RegistersAndUnregistersAModule) {
    Result r = Run({"register", STANDIN_MODULE_PATH});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string path;
    const std::string key = std::string("CLSID\\") + kStandInClsid + "\\InprocServer32";
    ASSERT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, key, "", &path));
    char real[4096];
    // The registry holds the resolved path, so the expected side goes through realpath as well; a
    // relative path or a symbolic link in STANDIN_MODULE_PATH would otherwise compare unequal.
    ASSERT_NE(realpath(STANDIN_MODULE_PATH, real), nullptr);
    EXPECT_EQ(path, real);
    GUID clsid;
    ASSERT_TRUE(VtGuidFromString(kStandInClsid, &clsid));
    VtRegisteredFilter f;
    // This lookup runs in the test process while the registration was made by the child, so it
    // also shows that the entries reached the shared registry file.
    EXPECT_TRUE(VtFindRegisteredFilter(clsid, &f));
    EXPECT_EQ(f.pins.size(), 2u);

    EXPECT_EQ(Run({"unregister", STANDIN_MODULE_PATH}).code, 0);
    EXPECT_FALSE(VtRegistryKeyExists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kStandInClsid));
    EXPECT_FALSE(VtFindRegisteredFilter(clsid, &f));
    EXPECT_EQ(Run({"unregister", STANDIN_MODULE_PATH}).code, 0);  // not registered counts as removed
}

// Through the stand-in module every input sample comes out as one numbered picture: the y4m
// stream holds them in order with its planes in Y, U, V order; RGB gives one bitmap per picture.
TEST_F(VantrelTool, DecodesThroughAStandInModule) {
    VTEST_REQUIRE_FIXTURES();
    vtest::Stream st = vtest::GeneratedStream("cabac_main_b");
    const size_t units = CountUnits(st.path);
    const std::string y4m = m_dir + "/out.y4m";
    Result r = Run({"decode", st.path, "--module", STANDIN_MODULE_PATH, "--clsid", kStandInClsid, "-o", y4m});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("registered"), std::string::npos);  // it was not registered yet
    EXPECT_NE(r.out.find(std::to_string(units) + " frames, 176x144 YV12"), std::string::npos) << r.out;
    Y4m y;
    ASSERT_TRUE(ReadY4m(y4m, &y));
    EXPECT_EQ(y.width, 176);
    EXPECT_EQ(y.height, 144);
    // This has to be a fatal check, since the loop below indexes y.frames up to units.
    ASSERT_EQ(y.frames.size(), units);
    const size_t luma = 176 * 144, chroma = luma / 4;
    for (size_t k = 0; k < units; ++k) {
        const std::string& f = y.frames[k];
        // The picture number is kept to 0..63 so that the three plane values 0x00 + n, 0x40 + n
        // and 0x80 + n never overlap. Picture 70 has n = 6 and is filled with 0x06, 0x46 and 0x86.
        const char n = char(k & 63);
        // The first byte that differs from n must be the first byte of the next plane, which
        // proves both that the whole Y plane is filled and that it ends at 25344. The U plane is
        // checked the same way up to 31680, and the V plane must run to the end of the frame.
        ASSERT_EQ(f.find_first_not_of(n), luma) << k;
        ASSERT_EQ(f.find_first_not_of(char(0x40 + n), luma), luma + chroma) << k;
        ASSERT_EQ(f.find_first_not_of(char(0x80 + n), luma + chroma), std::string::npos) << k;
    }

    // Fixed chunks, now registered: as many pictures as chunks. RGB32 with VIDEOINFOHEADER2.
    const size_t size = vtest::ReadFile(st.path).size();
    r = Run({"decode", st.path, "--module", STANDIN_MODULE_PATH, "--clsid", kStandInClsid, "--chunk", "1000",
             "--format", "RGB32", "--vih2", "-o", m_dir + "/pic.bmp"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("registered"), std::string::npos);
    // Rounds up, because the last chunk may be short: 2500 bytes give (2500 + 999) / 1000 = 3
    // chunks.
    const size_t chunks = (size + 999) / 1000;
    EXPECT_NE(r.out.find(std::to_string(chunks) + " frames"), std::string::npos) << r.out;
    // Looks at the first, the sixth and the last picture. The stream must give at least six
    // chunks; with fewer, the file for picture 5 is missing and the size check fails.
    for (size_t k : {size_t(0), size_t(5), chunks - 1}) {
        char name[64];
        std::snprintf(name, sizeof(name), "/pic_%06zu.bmp", k);
        std::string bmp = Slurp(m_dir + name);
        // The two bitmap headers take 14 + 40 = 54 bytes, and rows of 4-byte pixels need no
        // padding.
        ASSERT_EQ(bmp.size(), 54u + 176 * 144 * 4) << name;
        EXPECT_EQ(bmp.compare(0, 2, "BM"), 0);
        BITMAPINFOHEADER h;
        // The info header starts at offset 14, which is not a multiple of 4, so it is copied out
        // and not read through a cast pointer.
        std::memcpy(&h, bmp.data() + 14, sizeof(h));
        EXPECT_EQ(h.biWidth, 176);
        EXPECT_EQ(h.biHeight, 144);
        EXPECT_EQ(h.biBitCount, 32);
        const unsigned char* px = reinterpret_cast<const unsigned char*>(bmp.data() + 54);
        // A bitmap pixel is stored blue, green, red, so these are the three marker values in that
        // order: picture 5 starts with 0x05, 0x45, 0x85.
        EXPECT_EQ(px[0], k & 63);
        EXPECT_EQ(px[1], 0x40 + (k & 63));
        EXPECT_EQ(px[2], 0x80 + (k & 63));
    }
    // Adding a million and dropping the first digit pads the number to six places: 37 becomes
    // 1000037 and then "000037". Numbering starts at 0, so a file with this number would be one
    // picture too many.
    EXPECT_FALSE(std::ifstream(m_dir + "/pic_" + std::to_string(1000000 + chunks).substr(1) + ".bmp"));

    // An output that cannot be created fails before the run.
    r = Run({"decode", st.path, "--module", STANDIN_MODULE_PATH, "--clsid", kStandInClsid, "-o",
             m_dir + "/no/such/dir/out.y4m"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
    // An empty standard output shows that no summary of decoded frames was printed.
    EXPECT_EQ(r.out, "");

    // A layout the module does not offer: a clean failure.
    r = Run({"decode", st.path, "--module", STANDIN_MODULE_PATH, "--clsid", kStandInClsid, "--format", "YUY2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("does not offer YUY2"), std::string::npos) << r.err;
    // A class that nothing registers.
    r = Run({"decode", st.path, "--module", STANDIN_MODULE_PATH, "--clsid", "{00000000-1111-2222-3333-444444444444}"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
}

#ifdef KOVVANTREL_MODULE_PATH
// Through the decoder filter: the pictures are a prefix of the reference decode, whatever the
// input form; the other outputs have their sizes; the snapshot is a bitmap of the last picture.
TEST_F(VantrelTool, DecodesThroughTheFilter) {
    VTEST_REQUIRE_FIXTURES();
    vtest::Stream st = vtest::GeneratedStream("cabac_main_b");
    std::vector<vtest::RefFrame> lf = vtest::ReadFrameMd5(st.refLoopFilter),
                                 nolf = vtest::ReadFrameMd5(st.refNoLoopFilter);
    // Without this an empty reference list would satisfy the frame count check further down for
    // any result.
    ASSERT_FALSE(lf.empty());
    // The fatal assertions leave only this lambda, not the test. The caller's count then keeps its
    // initial 0.
    auto checkPrefix = [&](const std::string& path, size_t* count) {
        Y4m y;
        ASSERT_TRUE(ReadY4m(path, &y)) << path;
        ASSERT_FALSE(y.frames.empty());
        *count = y.frames.size();
        // Both flags start true and can only fall, so one list has to fit from the first frame to
        // the last. A stream whose first frame matches the loop-filtered list and whose second
        // matches the other fails, as does one with more frames than the reference.
        bool isLf = true, isNolf = true;
        for (size_t i = 0; i < y.frames.size(); ++i) {
            std::string md5 = vtest::Md5Hex(reinterpret_cast<const uint8_t*>(y.frames[i].data()), y.frames[i].size());
            isLf = isLf && i < lf.size() && md5 == lf[i].md5;
            isNolf = isNolf && i < nolf.size() && md5 == nolf[i].md5;
        }
        EXPECT_TRUE(isLf || isNolf) << path << " is not a prefix of the reference decode";
        EXPECT_EQ(y.rate, "25:1");
    };

    const std::string annexb = m_dir + "/annexb.y4m", avc1 = m_dir + "/avc1.y4m", snap = m_dir + "/last.bmp";
    Result r = Run({"decode", st.path, "--module", KOVVANTREL_MODULE_PATH, "-o", annexb, "--snapshot", snap});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("registered"), std::string::npos);
    EXPECT_TRUE(VtRegistryKeyExists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kFilterClsid));
    size_t frames = 0, framesAvc1 = 0;
    checkPrefix(annexb, &frames);
    // The 3 is added on the left because lf.size() - 3 would wrap around for a list shorter than
    // three.
    EXPECT_GE(frames + 3, lf.size());  // at most the last unit and the held pictures are missing
    EXPECT_NE(r.out.find(std::to_string(frames) + " frames, 176x144 YV12"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ms per frame"), std::string::npos);
    // The expected size is that of a 24-bit bitmap: a row is 176 * 3 = 528 bytes, already a
    // multiple of 4, so no padding is counted.
    EXPECT_EQ(Slurp(snap).size(), 54u + 176 * 3 * 144);

    r = Run({"decode", st.path, "--length-prefixed", "--nal-length-size", "2", "--random-chunks", "5", "-o", avc1,
             "--module", KOVVANTREL_MODULE_PATH});
    ASSERT_EQ(r.code, 0) << r.err;
    checkPrefix(avc1, &framesAvc1);
    // The length-prefixed input in random pieces may give more pictures than the Annex B run, but
    // must not lose any further ones.
    EXPECT_GE(framesAvc1, frames);

    // YUY2 raw frames, RGB24 bitmaps with padded rows, half size.
    r = Run({"decode", st.path, "--format", "YUY2", "-o", m_dir + "/out.yuy2", "--module", KOVVANTREL_MODULE_PATH});
    ASSERT_EQ(r.code, 0) << r.err;
    // Raw output has no headers, so the file size alone gives the picture count: YUY2 takes 2
    // bytes per pixel, 50688 per picture. The count must equal that of the first run.
    EXPECT_EQ(Slurp(m_dir + "/out.yuy2").size(), frames * 176 * 144 * 2);
    r = Run({"decode", st.path, "--format", "RGB24", "--half-size", "-o", m_dir + "/h%03d.bmp", "--module",
             KOVVANTREL_MODULE_PATH});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("88x72 RGB24 half-size"), std::string::npos) << r.out;
    // Half of 176 is 88 pixels, and 88 * 3 = 264 bytes is a multiple of 4, so it is also the
    // stored row length.
    EXPECT_EQ(Slurp(m_dir + "/h000.bmp").size(), 54u + 264 * 72);

    // A size change: the y4m stream keeps its first size and says what it left out; bitmaps
    // follow the new size.
    vtest::Stream change = vtest::GeneratedStream("size_change");
    r = Run({"decode", change.path, "-o", m_dir + "/change.y4m", "--module", KOVVANTREL_MODULE_PATH});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("176x144 to 320x240 YV12"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("pictures not written"), std::string::npos) << r.err;
    Y4m y;
    // A successful read also proves that no 320x240 picture got into the stream, since its 115200
    // bytes would put the next marker in the wrong place.
    ASSERT_TRUE(ReadY4m(m_dir + "/change.y4m", &y));
    EXPECT_EQ(y.width, 176);
    r = Run({"decode", change.path, "--format", "RGB32", "-o", m_dir + "/c%d.bmp", "--module", KOVVANTREL_MODULE_PATH});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Slurp(m_dir + "/c0.bmp").size(), 54u + 176 * 144 * 4);
    // Finds the highest number by trying file after file, which relies on numbering without gaps.
    // If only c0 exists, last stays 0 and the size check below fails, because that picture has the
    // old size.
    size_t last = 0;
    while (std::ifstream(m_dir + "/c" + std::to_string(last + 1) + ".bmp")) ++last;
    EXPECT_EQ(Slurp(m_dir + "/c" + std::to_string(last) + ".bmp").size(), 54u + 320 * 240 * 4);
}
#endif
