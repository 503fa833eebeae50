// The vantrel host end to end: its command line, registration of a module, and decoding through
// the stand-in module and through the decoder filter into y4m, raw and bitmap output.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

    Result Run(const std::vector<std::string>& args) { return Wait(Start(args)); }

    // The host started with args (its output going to files of the test's folder); 0 on failure.
    pid_t Start(const std::vector<std::string>& args) {
        const std::string out = m_dir + "/stdout", err = m_dir + "/stderr";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> all = {VANTREL_TOOL_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, VANTREL_TOOL_PATH, &fa, nullptr, argv.data(), environ) != 0) pid = 0;
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }

    Result Wait(pid_t pid) {
        Result r;
        if (pid > 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        r.out = Slurp(m_dir + "/stdout");
        r.err = Slurp(m_dir + "/stderr");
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
                               "--module", "--clsid", "--size", "--timeout", "--help", "VANTREL_REGISTRY",
                               "--system-renderer", "--sample-callback", "130 interrupted"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_EQ(Run({"decode", "x.264", "--help"}).out, r.out);
}

TEST_F(VantrelTool, RefusesBadCommandLines) {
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
        {"decode", "a.264", "--size", "64"},
        {"decode", "a.264", "--size", "0x48"},
        {"decode", "a.264", "--size", "64x65537"},
        {"decode", "a.264", "--system-renderer"},  // an option of the Windows host
    };
    for (const auto& args : bad) {
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        Result r = Run(args);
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
    ASSERT_EQ(y.frames.size(), units);
    const size_t luma = 176 * 144, chroma = luma / 4;
    for (size_t k = 0; k < units; ++k) {
        const std::string& f = y.frames[k];
        const char n = char(k & 63);
        ASSERT_EQ(f.find_first_not_of(n), luma) << k;
        ASSERT_EQ(f.find_first_not_of(char(0x40 + n), luma), luma + chroma) << k;
        ASSERT_EQ(f.find_first_not_of(char(0x80 + n), luma + chroma), std::string::npos) << k;
    }

    // Fixed chunks, now registered: as many pictures as chunks. RGB32 with VIDEOINFOHEADER2.
    const size_t size = vtest::ReadFile(st.path).size();
    r = Run({"decode", st.path, "--module", STANDIN_MODULE_PATH, "--clsid", kStandInClsid, "--chunk", "1000",
             "--format", "RGB32", "--vih2", "-o", m_dir + "/pic_%06d.bmp"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("registered"), std::string::npos);
    const size_t chunks = (size + 999) / 1000;
    EXPECT_NE(r.out.find(std::to_string(chunks) + " frames"), std::string::npos) << r.out;
    for (size_t k : {size_t(0), size_t(5), chunks - 1}) {
        char name[64];
        std::snprintf(name, sizeof(name), "/pic_%06zu.bmp", k);
        std::string bmp = Slurp(m_dir + name);
        ASSERT_EQ(bmp.size(), 54u + 176 * 144 * 4) << name;
        EXPECT_EQ(bmp.compare(0, 2, "BM"), 0);
        BITMAPINFOHEADER h;
        std::memcpy(&h, bmp.data() + 14, sizeof(h));
        EXPECT_EQ(h.biWidth, 176);
        EXPECT_EQ(h.biHeight, 144);
        EXPECT_EQ(h.biBitCount, 32);
        const unsigned char* px = reinterpret_cast<const unsigned char*>(bmp.data() + 54);
        EXPECT_EQ(px[0], k & 63);
        EXPECT_EQ(px[1], 0x40 + (k & 63));
        EXPECT_EQ(px[2], 0x80 + (k & 63));
    }
    EXPECT_FALSE(std::ifstream(m_dir + "/pic_" + std::to_string(1000000 + chunks).substr(1) + ".bmp"));

    // An output that cannot be created fails before the run.
    r = Run({"decode", st.path, "--module", STANDIN_MODULE_PATH, "--clsid", kStandInClsid, "-o",
             m_dir + "/no/such/dir/out.y4m"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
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

// Every input that cannot be read gets one line with the system's reason and status 1; a stream
// without a readable sequence parameter set names the option that gives its size.
TEST_F(VantrelTool, BadInputsSayWhy) {
    const std::string empty = m_dir + "/empty.264", junk = m_dir + "/junk.264";
    std::ofstream(empty).close();
    std::ofstream(junk) << std::string(4000, 'j');
    const struct {
        std::string input;
        const char* reason;
    } cases[] = {
        {m_dir, "Is a directory"},
        {m_dir + "/missing.264", "No such file or directory"},
        {empty, "the stream is empty"},
        {"/dev/zero", "a device"},
        {junk, "--size WxH"},
    };
    for (const auto& c : cases) {
        Result r = Run({"decode", c.input, "--module", STANDIN_MODULE_PATH, "--clsid", kStandInClsid});
        EXPECT_EQ(r.code, 1) << c.input;
        EXPECT_EQ(r.err.compare(0, 15, "vantrel: error:"), 0) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Outputs that cannot be created are refused before the run, with the reason.
    const std::string real = vtest::GeneratedStreams().empty() ? junk : vtest::GeneratedStream("cavlc_baseline").path;
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } outputs[] = {
        {{"--snapshot", m_dir}, "Is a directory"},
        {{"--snapshot", m_dir + "/nowhere/s.bmp"}, "No such file or directory"},
        {{"--snapshot", m_dir + "/" + std::string(300, 's') + ".bmp"}, "longer than the filter takes"},
        {{"-o", m_dir}, "Is a directory"},
        {{"--module", m_dir + "/missing.ax"}, "No such file or directory"},
    };
    for (const auto& c : outputs) {
        std::vector<std::string> args = {"decode", real, "--size", "64x48"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = Run(args);
        EXPECT_EQ(r.code, 1) << c.args.back();
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // With the size given the stream is offered (the stand-in makes one picture per sample).
    Result r = Run({"decode", junk, "--size", "64x48", "--module", STANDIN_MODULE_PATH, "--clsid", kStandInClsid});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("64x48 YV12"), std::string::npos) << r.out;
}

// Per-frame bitmaps go where a pattern or a folder says; anything else is refused before the run
// and leaves no file behind. The layout is named in any case.
TEST_F(VantrelTool, BitmapsNeedAPatternOrAFolder) {
    VTEST_REQUIRE_FIXTURES();
    vtest::Stream st = vtest::GeneratedStream("cavlc_baseline");
    auto decode = [&](const std::string& output, const char* format) {
        return Run({"decode", st.path, "--module", STANDIN_MODULE_PATH, "--clsid", kStandInClsid, "--format", format,
                    "-o", output});
    };
    auto files = [&](const std::string& dir) {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    auto bitmaps = [&](const std::string& dir) {
        std::vector<std::string> names;
        for (const std::string& n : files(dir))
            if (n.find(".bmp") != std::string::npos || n.compare(0, 3, "pic") == 0) names.push_back(n);
        return names;
    };
    for (const std::string& refused : {std::string("/dev/null"), m_dir + "/plain.bmp", m_dir + "/pic",
                                       m_dir + "/nowhere/p%d.bmp", m_dir + "/p%x.bmp"}) {
        Result r = decode(refused, "RGB32");
        EXPECT_EQ(r.code, 1) << refused;
        EXPECT_NE(r.err.find("vantrel: error:"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << refused;
    }
    EXPECT_FALSE(std::ifstream("/dev/null_000000.bmp"));
    EXPECT_EQ(bitmaps(m_dir), std::vector<std::string>()) << "no stray files";

    const std::string folder = m_dir + "/frames";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    Result r = decode(folder, "rgb32");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> written = files(folder);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.front(), "frame_000000.bmp");
    EXPECT_NE(r.out.find("RGB32"), std::string::npos) << r.out;
    r = decode(m_dir + "/p%03d.bmp", "Rgb32");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::ifstream(m_dir + "/p000.bmp"));
}

// A run that does not come to a whole output is a failure with one line and status 1: a graph
// that stops with an error after pictures went out, a snapshot the filter answers with S_FALSE,
// a write that fails (pictures larger than the stream's buffer), and a close that fails (small
// pictures: the close is the first write).
TEST_F(VantrelTool, RunsThatFallShortFail) {
    VTEST_REQUIRE_FIXTURES();
    vtest::Stream st = vtest::GeneratedStream("cavlc_baseline");
    ASSERT_EQ(Run({"register", STANDIN_MODULE_PATH}).code, 0);
    const std::string small = m_dir + "/small.264";
    std::ofstream(small) << std::string(4000, 's');
    const struct {
        const char* abortAfter;  // VANTREL_STANDIN_ABORT_AFTER, or null
        std::vector<std::string> args;
        std::string failure;
    } cases[] = {
        {"3", {st.path, "-o", m_dir + "/aborted.y4m"}, "the graph stopped with event 3"},
        {nullptr, {st.path, "--snapshot", m_dir + "/s.bmp"}, "cannot save the snapshot " + m_dir + "/s.bmp: the filter holds no picture to save"},
        {nullptr, {st.path, "-o", "/dev/full"}, "cannot write /dev/full: No space left on device"},
        {nullptr, {small, "--size", "16x16", "--chunk", "1000", "-o", "/dev/full"},
         "cannot finish /dev/full: No space left on device"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"decode", "--module", STANDIN_MODULE_PATH, "--clsid", kStandInClsid};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.abortAfter) setenv("VANTREL_STANDIN_ABORT_AFTER", c.abortAfter, 1);
        Result r = Run(args);
        unsetenv("VANTREL_STANDIN_ABORT_AFTER");
        EXPECT_EQ(r.code, 1) << c.failure;
        EXPECT_EQ(r.err, "vantrel: error: " + c.failure + "\n");
        EXPECT_EQ(r.out, "") << c.failure;
    }
    EXPECT_FALSE(std::ifstream(m_dir + "/s.bmp"));
    Y4m y;
    ASSERT_TRUE(ReadY4m(m_dir + "/aborted.y4m", &y));
    EXPECT_EQ(y.frames.size(), 3u);
}

// SIGINT or SIGTERM during a decode: the graph stops, the output is closed after the last whole
// picture, the host says so and exits with 130.
TEST_F(VantrelTool, InterruptedRunsCloseTheirOutput) {
    VTEST_REQUIRE_FIXTURES();
    vtest::Stream st = vtest::GeneratedStream("cabac_main_b");
    const size_t samples = (vtest::ReadFile(st.path).size() + 49) / 50;
    ASSERT_EQ(Run({"register", STANDIN_MODULE_PATH}).code, 0);
    setenv("VANTREL_STANDIN_DELAY_MS", "10", 1);
    for (int signal : {SIGINT, SIGTERM}) {
        const std::string y4m = m_dir + "/cut_" + std::to_string(signal) + ".y4m";
        pid_t pid = Start({"decode", st.path, "--module", STANDIN_MODULE_PATH, "--clsid", kStandInClsid, "--chunk", "50",
                           "-o", y4m});
        ASSERT_GT(pid, 0);
        // Cut once a few pictures are in the file (the first is held until the second comes).
        const size_t frameBytes = 6 + 176 * 144 * 3 / 2;
        for (int i = 0; i < 1000 && Slurp(y4m).size() < 3 * frameBytes; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(pid, signal);
        Result r = Wait(pid);
        EXPECT_EQ(r.code, 130) << r.err;
        EXPECT_NE(r.err.find("vantrel: interrupted after "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("written to " + y4m), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        Y4m y;
        ASSERT_TRUE(ReadY4m(y4m, &y)) << "not whole pictures";
        EXPECT_GE(y.frames.size(), 3u);
        EXPECT_LT(y.frames.size(), samples);
        for (size_t k = 0; k < y.frames.size(); ++k) ASSERT_EQ(y.frames[k][0], char(k & 63)) << k;
    }
    unsetenv("VANTREL_STANDIN_DELAY_MS");
}

#ifdef KOVVANTREL_MODULE_PATH
// Through the decoder filter: the pictures are the whole reference decode, whatever the input
// form; the other outputs have their sizes; the snapshot is a bitmap of the last picture.
TEST_F(VantrelTool, DecodesThroughTheFilter) {
    VTEST_REQUIRE_FIXTURES();
    vtest::Stream st = vtest::GeneratedStream("cabac_main_b");
    std::vector<vtest::RefFrame> lf = vtest::ReadFrameMd5(st.refLoopFilter),
                                 nolf = vtest::ReadFrameMd5(st.refNoLoopFilter);
    ASSERT_FALSE(lf.empty());
    auto checkPrefix = [&](const std::string& path, size_t* count) {
        Y4m y;
        ASSERT_TRUE(ReadY4m(path, &y)) << path;
        ASSERT_FALSE(y.frames.empty());
        *count = y.frames.size();
        bool isLf = true, isNolf = true;
        for (size_t i = 0; i < y.frames.size(); ++i) {
            std::string md5 = vtest::Md5Hex(reinterpret_cast<const uint8_t*>(y.frames[i].data()), y.frames[i].size());
            isLf = isLf && i < lf.size() && md5 == lf[i].md5;
            isNolf = isNolf && i < nolf.size() && md5 == nolf[i].md5;
        }
        EXPECT_TRUE(isLf || isNolf) << path << " differs from the reference decode";
        EXPECT_EQ(y.rate, "25:1");
    };

    const std::string annexb = m_dir + "/annexb.y4m", avc1 = m_dir + "/avc1.y4m", snap = m_dir + "/last.bmp";
    Result r = Run({"decode", st.path, "--module", KOVVANTREL_MODULE_PATH, "-o", annexb, "--snapshot", snap});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("registered"), std::string::npos);
    EXPECT_TRUE(VtRegistryKeyExists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kFilterClsid));
    size_t frames = 0, framesAvc1 = 0;
    checkPrefix(annexb, &frames);
    EXPECT_EQ(frames, lf.size());  // the last unit and the held pictures too
    EXPECT_NE(r.out.find(std::to_string(frames) + " frames, 176x144 YV12"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ms per frame"), std::string::npos);
    EXPECT_EQ(Slurp(snap).size(), 54u + 176 * 3 * 144);

    r = Run({"decode", st.path, "--length-prefixed", "--nal-length-size", "2", "--random-chunks", "5", "-o", avc1,
             "--module", KOVVANTREL_MODULE_PATH});
    ASSERT_EQ(r.code, 0) << r.err;
    checkPrefix(avc1, &framesAvc1);
    EXPECT_EQ(framesAvc1, frames);

    // YUY2 raw frames, RGB24 bitmaps with padded rows, half size.
    r = Run({"decode", st.path, "--format", "YUY2", "-o", m_dir + "/out.yuy2", "--module", KOVVANTREL_MODULE_PATH});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Slurp(m_dir + "/out.yuy2").size(), frames * 176 * 144 * 2);
    r = Run({"decode", st.path, "--format", "RGB24", "--half-size", "-o", m_dir + "/h%03d.bmp", "--module",
             KOVVANTREL_MODULE_PATH});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("88x72 RGB24 half-size"), std::string::npos) << r.out;
    EXPECT_EQ(Slurp(m_dir + "/h000.bmp").size(), 54u + 264 * 72);

    // A size change: the y4m stream keeps its first size and says what it left out; bitmaps
    // follow the new size.
    vtest::Stream change = vtest::GeneratedStream("size_change");
    r = Run({"decode", change.path, "-o", m_dir + "/change.y4m", "--module", KOVVANTREL_MODULE_PATH});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("176x144 to 320x240 YV12"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("pictures not written"), std::string::npos) << r.err;
    Y4m y;
    ASSERT_TRUE(ReadY4m(m_dir + "/change.y4m", &y));
    EXPECT_EQ(y.width, 176);
    r = Run({"decode", change.path, "--format", "RGB32", "-o", m_dir + "/c%d.bmp", "--module", KOVVANTREL_MODULE_PATH});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Slurp(m_dir + "/c0.bmp").size(), 54u + 176 * 144 * 4);
    size_t last = 0;
    while (std::ifstream(m_dir + "/c" + std::to_string(last + 1) + ".bmp")) ++last;
    EXPECT_EQ(Slurp(m_dir + "/c" + std::to_string(last) + ".bmp").size(), 54u + 320 * 240 * 4);
}

// What the filter run tells beyond its pictures: the caught-fault count in the summary, a run
// without pictures (also one whose half-size pictures have no rows) and a snapshot that could not
// be written are failures, start and connection failures are said in words, raw output keeps
// one size, and a stream whose IDR units are larger than the framer's first buffer decodes.
TEST_F(VantrelTool, FilterRunsSayWhatHappened) {
    VTEST_REQUIRE_FIXTURES();
    const std::string mod = KOVVANTREL_MODULE_PATH;
    vtest::Stream st = vtest::GeneratedStream("cavlc_baseline");
    Result r = Run({"decode", st.path, "--module", mod});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(", 0 faults caught\n"), std::string::npos) << r.out;

    // No picture: a stream of nothing the decoder can use, with a snapshot asked for.
    const std::string junk = m_dir + "/junk.264", snap = m_dir + "/snap.bmp";
    std::ofstream(junk) << std::string("\0\0\1\x65", 4) << std::string(3000, 'j') << std::string("\0\0\1\x65x", 5);
    r = Run({"decode", junk, "--size", "64x48", "--snapshot", snap, "--module", mod});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no picture was delivered"), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(snap));

    // Pictures one pixel high: delivered as they are; at half size nothing is left of them.
    const std::string thin = vtest::FixtureDir() + "/gray_16x1.264";
    if (std::ifstream(thin)) {
        r = Run({"decode", thin, "--format", "RGB32", "--module", mod});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("16x1 RGB32"), std::string::npos) << r.out;
        r = Run({"decode", thin, "--half-size", "--snapshot", snap, "--module", mod});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("no rows or columns"), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(snap));
    } else {
        ADD_FAILURE() << "no " << thin << " (run scripts/make-fixtures.sh)";
    }

    // Streams the decoder cannot show: one line naming the stream's layout and exit 1, whether
    // the filter refuses the connection (length-prefixed) or says so while streaming (Annex B).
    const char* const unshown[][2] = {{"yuv422_cabac", "8-bit 4:2:2"}, {"high10_cabac", "10-bit 4:2:0"}};
    for (const auto& c : unshown) {
        const std::string path = vtest::FixtureDir() + "/" + c[0] + ".264";
        for (bool prefixed : {false, true}) {
            std::vector<std::string> args = {"decode", path, "--module", mod};
            if (prefixed) args.push_back("--length-prefixed");
            r = Run(args);
            EXPECT_EQ(r.code, 1) << c[0] << (prefixed ? " length-prefixed" : "");
            EXPECT_NE(r.err.find(std::string("the stream is ") + c[1] + ", which the decoder cannot show"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }

    // Half size of 174x142 gives 87x71 pictures, which a y4m stream cannot carry: nothing is
    // written, and that is a failure.
    const std::string odd = vtest::FixtureDir() + "/odd_174x142.264";
    if (std::ifstream(odd)) {
        r = Run({"decode", odd, "--half-size", "-o", m_dir + "/odd.y4m", "--module", mod});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(r.err.rfind("vantrel: error: no picture was written to " + m_dir + "/odd.y4m", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("odd size (87x71"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    } else {
        ADD_FAILURE() << "no " << odd << " (run scripts/make-fixtures.sh)";
    }

    // A picture size the run cannot serve: said in words, with the size.
    r = Run({"decode", st.path, "--size", "16384x16384", "--module", mod});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("16384x16384"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("does not offer"), std::string::npos) << r.err;

    // Raw YUY2 across a size change: one size, the rest counted and named.
    vtest::Stream change = vtest::GeneratedStream("size_change");
    const std::string raw = m_dir + "/change.yuy2";
    r = Run({"decode", change.path, "--format", "YUY2", "-o", raw, "--module", mod});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("another size than the raw stream's 176x144"), std::string::npos) << r.err;
    const size_t bytes = Slurp(raw).size();
    EXPECT_EQ(bytes % (176 * 144 * 2), 0u);
    EXPECT_GT(bytes, 0u);

    // 3840x2160 High@5.1 with IDR units of about 4.5 MB each: every picture, the last unit's too.
    vtest::Stream uhd = vtest::GeneratedStream("uhd_high51");
    r = Run({"decode", uhd.path, "--module", mod});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("3 frames, 3840x2160 YV12"), std::string::npos) << r.out;
    r = Run({"decode", uhd.path, "--length-prefixed", "--chunk", "1000000", "--module", mod});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("3 frames, 3840x2160 YV12"), std::string::npos) << r.out;
}

// Without --module the decoder's class runs this build's module, also when the registry store
// (shared by the plain, sanitizer and fuzz builds) names another one; the host says so.
TEST_F(VantrelTool, RunsThisBuildsModule) {
    VTEST_REQUIRE_FIXTURES();
    vtest::Stream st = vtest::GeneratedStream("cavlc_baseline");
    const std::string key = std::string("CLSID\\") + kFilterClsid + "\\InprocServer32";
    char standin[4096], own[4096];
    ASSERT_NE(realpath(STANDIN_MODULE_PATH, standin), nullptr);
    ASSERT_NE(realpath(KOVVANTREL_MODULE_PATH, own), nullptr);
    VtRegistryWriteString(HKEY_CLASSES_ROOT, key, "", standin);
    Result r = Run({"decode", st.path});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, std::string("vantrel: registered ") + own + " in place of " + standin + "\n");
    EXPECT_NE(r.out.find("frames, 176x144 YV12"), std::string::npos) << r.out;
    std::string path;
    ASSERT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, key, "", &path));
    EXPECT_EQ(path, own);
    r = Run({"decode", st.path});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
}
#endif
