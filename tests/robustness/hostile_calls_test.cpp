// Application calls with null pointers and bad paths on the three custom interfaces, switches
// flipped while a stream decodes on the source's thread, and state changes in the middle of a
// stream, also one that changes size again and again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "robust_helpers.h"

namespace {

using namespace vtrobust;

std::string TempDir()
{
    char pattern[] = "/tmp/vantrel-robust-XXXXXX";
    const char *dir = mkdtemp(pattern);
    return dir ? dir : "/tmp";
}

bool FileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The three interfaces of a filter, each with one reference.
struct Interfaces {
    explicit Interfaces(Vantrel *f)
    {
        EXPECT_EQ(S_OK, f->NonDelegatingQueryInterface(IID_IKovVantrelControl, reinterpret_cast<void **>(&control)));
        EXPECT_EQ(S_OK,
                  f->NonDelegatingQueryInterface(IID_IKovMediaSampleCallback, reinterpret_cast<void **>(&callback)));
        EXPECT_EQ(S_OK, f->NonDelegatingQueryInterface(IID_IKovVantrelConfig, reinterpret_cast<void **>(&config)));
    }
    ~Interfaces()
    {
        if (control)
            control->Release();
        if (callback)
            callback->Release();
        if (config)
            config->Release();
    }
    IKovVantrelControl *control = nullptr;
    IKovMediaSampleCallback *callback = nullptr;
    IKovVantrelConfig *config = nullptr;
};

// Calls that have nothing to work on (no stream yet, or stopped) and null pointers: each gets
// its clear answer and writes nothing.
TEST(HostileCalls, NullPointersAndCallsBeforeStreaming)
{
    VTEST_REQUIRE_FIXTURES();
    const std::string dir = TempDir();
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    Graph g(MakeSource(bytes, ManualSource(Chunking::NalUnits, 176, 144)), SinkTaking());
    ASSERT_TRUE(g.Connected());
    EXPECT_EQ(E_POINTER, g.filter->NonDelegatingQueryInterface(IID_IKovVantrelControl, nullptr));
    Interfaces i(g.filter);
    ASSERT_TRUE(i.control && i.callback && i.config);

    const std::string longPath = dir + "/" + std::string(300, 'a') + ".bmp";
    const std::string fitting = dir + "/" + std::string(MAX_PATH - 2 - dir.size(), 'b');  // 259 characters
    ASSERT_EQ(static_cast<size_t>(MAX_PATH - 1), fitting.size());
    const std::string tooLong = fitting + "c";  // 260: no room for the terminating zero
    BITMAPINFOHEADER bih;
    LONG value = 0;
    auto noStream = [&](const char *phase) {
        SCOPED_TRACE(phase);
        EXPECT_EQ(E_POINTER, i.control->SaveCurrentImage(nullptr));
        EXPECT_EQ(E_INVALIDARG, i.control->SaveCurrentImage(longPath.c_str()));
        EXPECT_EQ(E_INVALIDARG, i.control->SaveCurrentImage(tooLong.c_str()));
        EXPECT_TRUE(FAILED(i.control->SaveCurrentImage(fitting.c_str())));
        EXPECT_TRUE(FAILED(i.control->SaveCurrentImage("")));
        EXPECT_FALSE(FileExists(fitting));
        EXPECT_EQ(E_FAIL, i.control->GetCurrentImage(nullptr, nullptr));
        EXPECT_EQ(E_FAIL, i.control->GetCurrentImage(&bih, nullptr));
    };
    noStream("before the graph runs");

    EXPECT_EQ(E_POINTER, i.config->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, nullptr, 0, 0, 0));
    EXPECT_EQ(E_POINTER, i.config->AccessProperty(KOV_PROPERTY_HALF_SIZE, FALSE, nullptr, 0, 0, 0));
    for (LONG id : {0, 2, -1, INT_MIN, INT_MAX}) {
        // Unknown properties are accepted and ignored, their value untouched.
        value = 12345;
        EXPECT_EQ(S_OK, i.config->AccessProperty(id, FALSE, &value, -1, INT_MIN, INT_MAX));
        EXPECT_EQ(12345, value);
        EXPECT_EQ(S_OK, i.config->AccessProperty(id, TRUE, nullptr, 0, 0, 0));
    }
    EXPECT_EQ(S_OK, i.callback->SetSampleCallback(nullptr, nullptr, nullptr));
    EXPECT_EQ(S_OK, i.control->SetDeinterlace(INT_MIN));
    EXPECT_EQ(S_OK, i.control->SetDeinterlace(1));

    // Running, before the first picture: nothing to show yet.
    ASSERT_EQ(S_OK, g.graph->Run());
    EXPECT_EQ(S_FALSE, i.control->GetCurrentImage(&bih, nullptr));
    EXPECT_EQ(S_FALSE, i.control->SaveCurrentImage(fitting.c_str()));
    EXPECT_FALSE(FileExists(fitting));

    // With pictures: a null header is refused; a path that fits is written.
    g.source->DeliverRest(true);
    EXPECT_EQ(E_POINTER, i.control->GetCurrentImage(nullptr, nullptr));
    EXPECT_EQ(S_OK, i.control->GetCurrentImage(&bih, nullptr));
    EXPECT_EQ(E_POINTER, i.control->SaveCurrentImage(nullptr));
    EXPECT_EQ(E_INVALIDARG, i.control->SaveCurrentImage(tooLong.c_str()));
    const std::string good = dir + "/snapshot.bmp";
    EXPECT_EQ(S_OK, i.control->SaveCurrentImage(good.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(good.c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(54 + 176 * 3 * 144), st.st_size);

    ASSERT_EQ(S_OK, g.graph->Stop());
    noStream("after the graph stopped");
    unlink(good.c_str());
    rmdir(dir.c_str());
}

// A file that cannot be opened (a folder that does not exist, a folder given as the file, an
// empty path) is a failure, not the picture query's S_OK.
TEST(HostileCalls, ASnapshotThatCannotBeWrittenIsAFailure)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    Graph g(MakeSource(bytes, ManualSource(Chunking::NalUnits, 176, 144)), SinkTaking());
    ASSERT_TRUE(g.Connected());
    Interfaces i(g.filter);
    ASSERT_EQ(S_OK, g.graph->Run());
    g.source->DeliverRest(true);
    for (const char *path : {"/nonexistent-folder-of-vantrel/x.bmp", "/tmp", ""}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(FAILED(i.control->SaveCurrentImage(path)));
    }
}

struct CallbackCheck {
    std::atomic<int> calls{0};
    std::atomic<int> bad{0};
};

void CheckRecord(void *context, SampleCallbackInfo *info)
{
    CallbackCheck *check = static_cast<CallbackCheck *>(context);
    ++check->calls;
    const AM_MEDIA_TYPE *mt = info ? info->pMediaType : nullptr;
    const BITMAPINFOHEADER *h = mt ? HeaderOf(*mt) : nullptr;
    if (!h || h->biWidth <= 0 || h->biHeight <= 0 || !info->pPlane[0] || !info->pPlane[1] || !info->pPlane[2] ||
        info->lStride[0] < h->biWidth || info->lStride[1] < h->biWidth / 2 || info->lStride[2] < h->biWidth / 2) {
        ++check->bad;
        return;
    }
    // Read the last byte of each plane: out of bounds shows under the address sanitizer.
    volatile uint8_t sink = 0;
    sink ^= info->pPlane[0][static_cast<size_t>(h->biHeight - 1) * info->lStride[0] + h->biWidth - 1];
    sink ^= info->pPlane[1][static_cast<size_t>(h->biHeight / 2 - 1) * info->lStride[1] + h->biWidth / 2 - 1];
    sink ^= info->pPlane[2][static_cast<size_t>(h->biHeight / 2 - 1) * info->lStride[2] + h->biWidth / 2 - 1];
    (void)sink;
}

// The switches, the callback and the snapshot from the application's thread while the source's
// thread delivers: every layout, an interlaced stream and one that changes size. The pictures
// stay well formed, the callback records consistent, and the graph stops cleanly.
TEST(HostileCalls, SwitchesFlippedWhileStreaming)
{
    VTEST_REQUIRE_FIXTURES();
    const GUID *layouts[] = {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_RGB24};
    std::vector<uint8_t> bits(4 << 20);
    for (const char *name : {"mbaff_cabac", "size_change"}) {
        const std::vector<uint8_t> bytes = StreamBytes(name);
        for (const GUID *layout : layouts) {
            SCOPED_TRACE(std::string(name) + ", layout " + std::to_string(layout->Data1));
            SourceConfig config = ManualSource(Chunking::Random, 0, 0);
            config.autoStream = true;
            config.seed = 5;
            config.maxChunk = 4000;
            Graph g(MakeSource(bytes, config), SinkTaking(*layout));
            ASSERT_TRUE(g.Connected());
            Interfaces i(g.filter);
            CallbackCheck check;
            ASSERT_EQ(S_OK, g.graph->Run());
            uint32_t x = 99;
            int snapshots = 0;
            while (!g.sink->EndOfStreamReceived()) {
                x = x * 1103515245u + 12345u;
                LONG v = static_cast<LONG>((x >> 16) & 1);
                switch ((x >> 20) % 5) {
                case 0:
                    EXPECT_EQ(S_OK, i.config->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &v, 0, 0, 0));
                    break;
                case 1:
                    EXPECT_EQ(S_OK, i.control->SetDeinterlace(v));
                    break;
                case 2:
                    EXPECT_EQ(S_OK, v ? i.callback->SetSampleCallback(&check, CheckRecord, nullptr)
                                      : i.callback->SetSampleCallback(nullptr, nullptr, nullptr));
                    break;
                default: {
                    BITMAPINFOHEADER bih;
                    const HRESULT hr = i.control->GetCurrentImage(&bih, nullptr);
                    EXPECT_TRUE(hr == S_OK || hr == S_FALSE || hr == E_FAIL) << hr;
                    if (hr == S_OK && bih.biSizeImage <= bits.size() / 2) {
                        // The size may change between the two calls: a buffer of room enough.
                        const HRESULT hr2 = i.control->GetCurrentImage(&bih, bits.data());
                        EXPECT_TRUE(hr2 == S_OK || hr2 == S_FALSE || hr2 == E_FAIL) << hr2;
                        if (hr2 == S_OK) {
                            EXPECT_LE(bih.biSizeImage, bits.size());
                        }
                        ++snapshots;
                    }
                }
                }
                std::this_thread::yield();
                ASSERT_TRUE(g.source->DeliveredCount() < 100000);
            }
            EXPECT_TRUE(g.source->WaitUntilDone(20000));
            EXPECT_EQ(S_OK, g.graph->Stop());
            EXPECT_EQ(S_OK, i.callback->SetSampleCallback(nullptr, nullptr, nullptr));
            EXPECT_EQ(0, check.bad.load());
            ExpectWellFormed(g.sink->Samples());
            EXPECT_GT(g.sink->SampleCount(), 10u);
        }
    }
}

// Stop, pause and run in the middle of a stream delivered on the caller's thread: samples
// offered while stopped are refused, the rest decode, and every restart starts cleanly.
TEST(StateChanges, StopPauseAndRunInTheMiddleOfAStream)
{
    VTEST_REQUIRE_FIXTURES();
    for (const char *name : {"cavlc_baseline", "cabac_main_b", "size_change"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = StreamBytes(name);
        Graph g(MakeSource(bytes, ManualSource(Chunking::NalUnits, 0, 0)), SinkTaking());
        ASSERT_TRUE(g.Connected());
        uint32_t x = 7;
        size_t refusedWhileStopped = 0;
        int state = 0;  // 0 stopped, 1 paused, 2 running
        ASSERT_EQ(S_OK, g.graph->Run());
        state = 2;
        for (;;) {
            x = x * 1103515245u + 12345u;
            if ((x >> 16) % 7 == 0) {
                const int next = static_cast<int>((x >> 20) % 3);
                const HRESULT hr = next == 0 ? g.graph->Stop() : next == 1 ? g.graph->Pause() : g.graph->Run();
                ASSERT_EQ(S_OK, hr) << "to state " << next;
                state = next;
                continue;
            }
            const HRESULT hr = g.source->DeliverNext();
            if (hr == S_FALSE)
                break;
            if (state == 0) {
                EXPECT_TRUE(FAILED(hr)) << "a sample taken while stopped";
                ++refusedWhileStopped;
            }
        }
        ASSERT_EQ(S_OK, g.graph->Run());
        g.source->SendEndOfStream();
        EXPECT_TRUE(g.sink->WaitForEndOfStream(20000));
        EXPECT_EQ(S_OK, g.graph->Stop());
        EXPECT_GT(refusedWhileStopped, 0u);
        ExpectWellFormed(g.sink->Samples());
        EXPECT_GT(g.sink->SampleCount(), 3u);
    }
}

// Stop and run from the application's thread at random moments while the source's thread
// delivers: every state change returns, and the graph ends stopped.
TEST(StateChanges, StopAndRunRacingTheStreamingThread)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("size_change");
    SourceConfig config = ManualSource(Chunking::Random, 0, 0);
    config.autoStream = true;
    config.maxChunk = 3000;
    Graph g(MakeSource(bytes, config), SinkTaking());
    ASSERT_TRUE(g.Connected());
    std::mt19937 rng(11);
    for (int cycle = 0; cycle < 25; ++cycle) {
        ASSERT_EQ(S_OK, g.graph->Run());
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        if (rng() % 2) {
            ASSERT_EQ(S_OK, g.graph->Pause());
        }
        ASSERT_EQ(S_OK, g.graph->Stop());
    }
    ExpectWellFormed(g.sink->Samples());
}

// A stream that changes size again and again (the two-size stream four times over): the output
// follows every change and each picture fits its type.
TEST(StateChanges, AStreamThatChangesSizeRepeatedly)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> one = StreamBytes("size_change");
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 4; ++i)
        bytes.insert(bytes.end(), one.begin(), one.end());
    for (Chunking chunking : {Chunking::NalUnits, Chunking::Random}) {
        SourceConfig config = ManualSource(chunking, 0, 0);
        config.maxChunk = 5000;
        const RunResult r = RunStream(bytes, config);
        ASSERT_TRUE(r.connected);
        EXPECT_TRUE(r.endOfStream);
        EXPECT_EQ(S_OK, r.stop);
        ExpectWellFormed(r.samples);
        // The size of the pictures as delivered: 176x144 and 320x240 four times each.
        int changes = 0;
        LONG last = 0;
        for (const RecordedSample &s : r.samples) {
            const BITMAPINFOHEADER *h = HeaderOf(s.type);
            ASSERT_NE(nullptr, h);
            if (h->biWidth != last)
                ++changes;
            last = h->biWidth;
        }
        EXPECT_EQ(8, changes);
    }
}

}  // namespace
