// What both hosts decide around a run: the verdict when the wait ends, the exit code and the line
// of the report, the latch of a failed write, and when the module is registered before the run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_common.h"
#include "platform/com/guid.h"

using namespace vantrel::tool;

namespace {

// A control whose snapshot answers as told.
class FakeControl : public IKovVantrelControl {
public:
    // What SaveCurrentImage returns; a test sets it before handing the control over.
    HRESULT answer = S_OK;
    // Counts the calls, refused ones too, so a test can tell "asked and failed" from "never
    // asked".
    int saves = 0;
    // COM wants the out pointer cleared on refusal, so a caller never sees a stale one.
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The object lives on the test's stack: the count is a constant and Release must not delete.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SaveCurrentImage(const char*) override {
        ++saves;
        return answer;
    }
    STDMETHODIMP GetCurrentImage(BITMAPINFOHEADER*, BYTE*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDeinterlace(LONG) override { return S_OK; }
};

// mt.pbFormat points into this object's own vih, so a copy would still point at the original's
// header. Use it in place, keep it alive as long as mt is read, and never free the format block
// through mt.
struct Yv12Type {
    VIDEOINFOHEADER vih = {};
    AM_MEDIA_TYPE mt = {};
    Yv12Type(LONG w, LONG h) {
        vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih.bmiHeader.biWidth = w;
        vih.bmiHeader.biHeight = h;
        // 8 bits of luma plus two quarter-size chroma planes: a 16x16 picture takes 16 * 16 * 12 /
        // 8 = 384 bytes, the 3 / 2 factor of the buffers below.
        vih.bmiHeader.biBitCount = 12;
        vih.bmiHeader.biCompression = MAKEFOURCC('Y', 'V', '1', '2');
        mt.formattype = FORMAT_VideoInfo;
        mt.cbFormat = sizeof(vih);
        mt.pbFormat = reinterpret_cast<BYTE*>(&vih);
    }
};

// Owns a fresh folder and removes it with its contents. The path stays empty when creation failed,
// so a test has to check it before use; the destructor then removes nothing.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array, not a
        // pointer to a literal.
        char dir[] = "/tmp/host-common-XXXXXX";
        if (mkdtemp(dir)) path = dir;
    }
    ~TempDir() {
        if (!path.empty() && std::system(("rm -rf '" + path + "'").c_str()) != 0) std::fprintf(stderr, "rm failed\n");
    }
    std::string path;
};

}  // namespace

// Only a stream that ran to EC_COMPLETE with pictures is a success; the snapshot is saved then
// only, and an answer other than S_OK (S_FALSE: no picture) is a failure.
TEST(HostCommon, EndOfRunVerdicts) {
    // Rows mix causes to fix their precedence: the third has a failed write and EC_COMPLETE
    // together, and the write's error wins. The fourth never ended, so its code 0 is not reported
    // as an event.
    const struct {
        bool failed, done;
        long code;
        uint64_t frames;
        bool snapshot;
        HRESULT answer;
        const char* failure;  // empty: success
    } cases[] = {
        {false, true, EC_COMPLETE, 5, false, S_OK, ""},
        {false, true, EC_COMPLETE, 5, true, S_OK, ""},
        {true, true, EC_COMPLETE, 5, true, S_OK, "cannot write out.y4m"},
        {false, false, 0, 5, true, S_OK, "the stream did not end within 600 s"},
        {false, true, EC_ERRORABORT, 5, true, S_OK, "the graph stopped with event 3"},
        {false, true, EC_USERABORT, 1, false, S_OK, "the graph stopped with event 2"},
        {false, true, EC_COMPLETE, 0, true, S_OK, "no picture was delivered"},
        {false, true, EC_COMPLETE, 5, true, S_FALSE, "cannot save the snapshot s.bmp: the filter holds no picture"},
        {false, true, EC_COMPLETE, 5, true, E_FAIL, "cannot save the snapshot s.bmp: 0x80004005"},
    };
    for (const auto& c : cases) {
        DecodeOptions o;
        if (c.snapshot) o.snapshot = "s.bmp";
        Pictures p;
        p.frames = c.frames;
        p.failed = c.failed;
        // Set in the rows without a failed write as well, so a verdict that looked at the text
        // instead of the flag would break the success rows.
        p.error = "cannot write out.y4m";
        FakeControl control;
        control.answer = c.answer;
        const std::string failure = EndOfRunFailure(o, RunFacts(), p, c.done, c.code, &control);
        const std::string label = std::string(c.failure) + " / code " + std::to_string(c.code);
        // An empty prefix matches any string, so success needs this exact comparison of its own.
        if (!*c.failure) {
            EXPECT_EQ(failure, "") << label;
        } else {
            // Only the start is compared; the verdict may add details after it.
            EXPECT_EQ(failure.compare(0, std::strlen(c.failure), c.failure), 0) << label << ": " << failure;
        }
        // The control's answer plays no part here: the S_FALSE and E_FAIL rows still expect one
        // call, while any earlier failure expects none.
        const bool saved = c.snapshot && !c.failed && c.done && c.code == EC_COMPLETE && c.frames;
        EXPECT_EQ(control.saves, saved ? 1 : 0) << label;
    }
}

// A failed write stops the taking of pictures: the run ends with that write's failure.
TEST(HostCommon, AFailedWriteIsLatched) {
    // /dev/full opens normally and refuses the data with ENOSPC, so Open succeeds and the failure
    // comes from writing.
    FrameWriter writer(FrameWriter::Kind::Y4m, "/dev/full");
    std::string error;
    ASSERT_TRUE(writer.Open(&error));
    Pictures p;
    p.writer = &writer;
    Yv12Type type(176, 144);
    std::vector<BYTE> data(176 * 144 * 3 / 2, 0x40);
    // All three calls count in frames although the output fails, so that number means pictures
    // handed in, not pictures written. The times step by 400000 units of 100 ns, 40 ms.
    for (int i = 0; i < 3; ++i) p.Take(type.mt, data.data(), data.size(), true, i * 400000);
    EXPECT_TRUE(p.failed);
    EXPECT_EQ(p.error, "cannot write /dev/full: No space left on device");
    EXPECT_EQ(p.frames, 3u);
    EXPECT_EQ(p.lastWidth, 176);
}

// The report's exit code and its one line: 0 with the summary, 1 with the failure (also for a
// run whose pictures all went past the output), 130 when interrupted, the output closed after
// its last whole picture.
TEST(HostCommon, ReportGivesTheExitCode) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // The odd width is the point of the second type: Write accepts such a picture without an
    // error, yet none reaches the file.
    Yv12Type even(16, 16), odd(15, 16);
    std::vector<BYTE> data(16 * 16 * 3 / 2, 0x20);
    const struct {
        const char* name;
        int pictures;  // written through the writer
        bool oddSize, interrupted;
        const char* failure;
        int code;
        const char* out;
        const char* err;
    } cases[] = {
        {"ok.y4m", 2, false, false, "", 0, "vantrel: 2 frames, 16x16 YV12", ""},
        {"one.y4m", 1, false, true, "", 130, "", "vantrel: interrupted after 1 frames, written to "},
        {"none.y4m", 0, false, true, "", 130, "", "vantrel: interrupted after 0 frames"},
        {"odd.y4m", 2, true, false, "", 1, "", "vantrel: error: no picture was written to "},
        {"failed.y4m", 2, false, false, "the graph stopped with event 3", 1, "",
         "vantrel: error: the graph stopped with event 3 (2 faults caught)\n"},
    };
    for (const auto& c : cases) {
        DecodeOptions o;
        o.output = dir.path + "/" + c.name;
        FrameWriter writer(FrameWriter::Kind::Y4m, o.output);
        std::string error;
        ASSERT_TRUE(writer.Open(&error));
        RunOutcome r;
        r.failure = c.failure;
        r.interrupted = c.interrupted;
        r.caughtFaults = std::string(c.failure).empty() ? -1 : 2;
        for (int i = 0; i < c.pictures; ++i)
            ASSERT_TRUE(writer.Write(c.oddSize ? odd.mt : even.mt, data.data(), data.size(), true, i * 400000, &error));
        // Counts what was handed in, for the odd row too: its 2 pictures must still be reported as
        // none written, which this number alone cannot tell.
        r.frames = uint64_t(c.pictures);
        r.firstWidth = r.lastWidth = 16;
        r.firstHeight = r.lastHeight = 16;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int code = ReportRun(o, &writer, &r);
        // Both captures end before the first check, so a failing expectation prints to the real
        // streams.
        const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(out.compare(0, std::strlen(c.out), c.out), 0) << c.name << ": " << out;
        if (!*c.out) {
            EXPECT_EQ(out, "") << c.name;
        }
        EXPECT_EQ(err.compare(0, std::strlen(c.err), c.err), 0) << c.name << ": " << err;
        // With only the prefix compared above, this is what holds the report to a single line.
        EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
        if (c.interrupted) {
            // The held first picture is written when the run is cut short.
            std::ifstream f(o.output, std::ios::binary);
            // Inserting an empty file's buffer sets the stream's failbit, but str() still gives
            // the empty string the picture-less row needs.
            std::stringstream s;
            s << f.rdbuf();
            const std::string bytes = s.str();
            // In an empty file find gives npos, and npos + 1 wraps to 0.
            const size_t header = bytes.find('\n') + 1;
            // Each picture is "FRAME\n", 6 bytes, plus 384 bytes of data: one.y4m is its header
            // line and 390 bytes. Without a picture not even the header is written.
            EXPECT_EQ(bytes.size(), c.pictures ? header + size_t(c.pictures) * (6 + data.size()) : 0u) << c.name;
        }
    }
}

namespace {

// The fakes are passed as plain function pointers and cannot capture anything, so their state is
// global and each use has to set it up again.
std::set<std::string> g_existing;
std::vector<std::string> g_registered;
bool g_registrationFails = false;

// On failure it records nothing and builds the message from the entry point's name and the module,
// so the caller's choice of both shows in the text.
HRESULT FakeRegistration(const std::string& module, const char* name, std::string* error) {
    if (g_registrationFails) {
        *error = std::string(name) + " of " + module + " failed";
        return E_FAIL;
    }
    g_registered.push_back(module);
    return S_OK;
}
// Paths stand for files here: equal strings are the same file, and no disk is touched.
bool FakeSame(const std::string& a, const std::string& b) { return a == b; }
bool FakeExists(const std::string& path) { return g_existing.count(path) != 0; }
std::string FakeAbsolute(const std::string& path) { return path; }

}  // namespace

// Which module a run loads: this build's for the decoder's class (another build's registration is
// replaced, said in one line), the given one with --module, and for another class without
// --module whatever is registered.
TEST(HostCommon, RegistersThisBuildsModule) {
    CLSID other;
    ASSERT_TRUE(VtGuidFromString("{4F3B2C18-6D7A-4A95-B10E-935C27D84E61}", &other));
    // "/gone/KovVantrel.ax" and the bare "KovVantrel.ax" are left out on purpose: the first is a
    // registration whose file has vanished, the second a build without its module.
    g_existing = {"/b/KovVantrel.ax", "/a/KovVantrel.ax", "/s/standin.ax"};
    // The "/gone" row registers like a first run, with no "in place of", because the old module no
    // longer exists.
    const struct {
        bool given;
        bool ownClass;
        const char* module;
        const char* registered;
        const char* registers;  // empty: nothing registered
        const char* line;
    } cases[] = {
        {false, true, "/b/KovVantrel.ax", "", "/b/KovVantrel.ax", "vantrel: registered /b/KovVantrel.ax\n"},
        {false, true, "/b/KovVantrel.ax", "/b/KovVantrel.ax", "", ""},
        {false, true, "/b/KovVantrel.ax", "/a/KovVantrel.ax", "/b/KovVantrel.ax",
         "vantrel: registered /b/KovVantrel.ax in place of /a/KovVantrel.ax\n"},
        {false, true, "/b/KovVantrel.ax", "/gone/KovVantrel.ax", "/b/KovVantrel.ax",
         "vantrel: registered /b/KovVantrel.ax\n"},
        {false, true, "KovVantrel.ax", "/a/KovVantrel.ax", "", ""},  // no module of this build: the registered one
        {false, false, "/b/KovVantrel.ax", "/s/standin.ax", "", ""},
        {true, false, "/s/standin.ax", "/a/KovVantrel.ax", "/s/standin.ax",
         "vantrel: registered /s/standin.ax in place of /a/KovVantrel.ax\n"},
        {true, true, "/a/KovVantrel.ax", "/a/KovVantrel.ax", "", ""},
    };
    for (const auto& c : cases) {
        DecodeOptions o;
        o.moduleGiven = c.given;
        o.module = c.given ? c.module : "";
        g_registered.clear();
        testing::internal::CaptureStderr();
        const std::string why = EnsureRegistered(o, c.ownClass ? CLSID_KovVantrel : other, c.module, c.registered,
                                                 &FakeRegistration, &FakeSame, &FakeExists, &FakeAbsolute);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string label = std::string(c.module) + " / " + c.registered;
        EXPECT_EQ(why, "") << label;
        // Comparing the whole list also catches a module registered twice.
        EXPECT_EQ(g_registered, *c.registers ? std::vector<std::string>{c.registers} : std::vector<std::string>())
            << label;
        EXPECT_EQ(err, c.line) << label;
    }
    g_registrationFails = true;
    DecodeOptions o;
    // The registration's own message must come back unchanged as the reason.
    EXPECT_EQ(EnsureRegistered(o, CLSID_KovVantrel, "/b/KovVantrel.ax", "/a/KovVantrel.ax", &FakeRegistration,
                               &FakeSame, &FakeExists, &FakeAbsolute),
              "DllRegisterServer of /b/KovVantrel.ax failed");
    // Reached even when the check above fails, since EXPECT does not return; a flag left set would
    // make later registrations in this process fail.
    g_registrationFails = false;
}
