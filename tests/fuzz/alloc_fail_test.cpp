// Allocation failure: a whole run (filter made, graph connected, streaming started, a short stream
// with a picture size change decoded, so that the output reconnects, a snapshot taken and saved,
// streaming stopped, everything released) is repeated with the n-th counted allocation failing,
// for every n up to the number of allocations the run makes. Every repetition must end cleanly:
// the failure shows as an error code (or a picture less), nothing is written out of bounds, and
// nothing leaks (checked after each repetition when LeakSanitizer is there).
// alloc_fail_hooks.cpp lists the allocation functions that are failed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../filter_module/host_graph.h"
#include "Vantrel.h"
#include "alloc_fail_hooks.h"
#include "fixtures.h"
#include "hostfilters.h"
#include "platform/graph/graph.h"

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

using vantrel::host::PushSource;
using vantrel::host::RecordingSink;

// The first pictures of the 176x144 part of the size_change fixture, then the first pictures of
// its 320x240 part (its parameter sets and IDR picture), then a start code so that the last
// picture is complete.
std::vector<uint8_t> ShortSizeChangeStream()
{
    const std::vector<uint8_t> all = vtest::ReadFile(vtest::GeneratedStream("size_change").path);
    const std::vector<vtest::Unit> units = vtest::SplitAnnexB(all);
    std::vector<uint8_t> out;
    int part = 0, slices = 0, sps = 0;
    for (const vtest::Unit &u : units) {
        const int type = vtest::UnitType(all.data(), u);
        if (type == 7 && ++sps == 3) {  // the size change
            part = 1;
            slices = 0;
        }
        if ((part == 0 && slices >= 3 && type != 7) || (part == 1 && slices >= 4))
            continue;
        if (type == 1 || type == 5)
            ++slices;
        out.insert(out.end(), all.begin() + static_cast<ptrdiff_t>(u.offset),
                   all.begin() + static_cast<ptrdiff_t>(u.offset + u.size));
    }
    const uint8_t tail[] = {0, 0, 1, 9, 0xf0};  // an access unit delimiter
    out.insert(out.end(), tail, tail + sizeof tail);
    return out;
}

struct Outcome {
    HRESULT created = E_FAIL, connected = E_FAIL, ran = E_FAIL, snapshot = E_FAIL, saved = E_FAIL, stopped = E_FAIL;
    size_t pictures = 0;
    bool reconnected = false;
    long savedBytes = -1;  // size of the bitmap file when the save reported success
};

long FileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

Outcome RunOnce(const std::vector<uint8_t> &stream, const std::string &bitmapPath)
{
    Outcome o;
    HRESULT hr = S_OK;
    Vantrel *filter = static_cast<Vantrel *>(Vantrel::CreateInstance(nullptr, &hr));
    o.created = filter ? S_OK : hr;
    if (!filter)
        return o;
    filter->NonDelegatingAddRef();

    CFilterGraph *graph = nullptr;
    PushSource *source = nullptr;
    RecordingSink *sink = nullptr;
    vantrel::host::SourceConfig config;
    config.autoStream = false;
    config.width = 176;
    config.height = 144;
    vantrel::host::SinkConfig sinkConfig;
    sinkConfig.accept.push_back(vantrel::host::VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo));
    sinkConfig.recordData = false;
    if (SUCCEEDED(CFilterGraph::Create(&graph)) && SUCCEEDED(PushSource::Create(stream, config, &source)) &&
        SUCCEEDED(RecordingSink::Create(sinkConfig, &sink)) && SUCCEEDED(graph->AddFilter(source, VT_WIDE("source"))) &&
        SUCCEEDED(graph->AddFilter(static_cast<IBaseFilter *>(filter), VT_WIDE("Kov Vantrel"))) &&
        SUCCEEDED(graph->AddFilter(sink, VT_WIDE("sink")))) {
        o.connected = graph->ConnectFilters(source, static_cast<IBaseFilter *>(filter));
        if (SUCCEEDED(o.connected))
            o.connected = graph->ConnectFilters(static_cast<IBaseFilter *>(filter), sink);
    }
    if (SUCCEEDED(o.connected)) {
        o.ran = graph->Run();
        if (SUCCEEDED(o.ran)) {
            source->DeliverRest(true);
            BITMAPINFOHEADER header = {};
            o.snapshot = filter->GetCurrentImage(&header, nullptr);
            if (o.snapshot == S_OK && header.biSizeImage > 0) {
                std::vector<BYTE> bits(header.biSizeImage);
                o.snapshot = filter->GetCurrentImage(&header, bits.data());
            }
            unlink(bitmapPath.c_str());
            o.saved = filter->SaveCurrentImage(bitmapPath.c_str());
            if (o.saved == S_OK)
                o.savedBytes = FileSize(bitmapPath);
            o.stopped = graph->Stop();
        }
        o.pictures = sink->SampleCount();
        o.reconnected = sink->ConnectionTypes().size() > 1;
    }
    vtest::ReleaseHostGraph(graph, source, sink);
    filter->NonDelegatingRelease();
    return o;
}

long Stride()
{
    const char *env = getenv("VANTREL_ALLOC_FAIL_STRIDE");
    const long n = env ? strtol(env, nullptr, 10) : 0;
    return n > 0 ? n : 1;
}

TEST(AllocationFailure, EveryAllocationOfARunCanFail)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> stream = ShortSizeChangeStream();
    const std::string path = "/tmp/vantrel-alloc-fail-" + std::to_string(getpid()) + ".bmp";

    // The run without a failure: it decodes both sizes, reconnects and takes a snapshot. (The
    // first run of the process also makes the library's one-time tables: it is not counted.)
    vtalloc::Arm(0);
    RunOnce(stream, path);
    vtalloc::Arm(0);
    const Outcome clean = RunOnce(stream, path);
    const long total = vtalloc::Calls();
    ASSERT_EQ(S_OK, clean.ran);
    ASSERT_EQ(S_OK, clean.stopped);
    ASSERT_EQ(S_OK, clean.snapshot);
    ASSERT_EQ(S_OK, clean.saved);
    ASSERT_GT(clean.savedBytes, 54);
    ASSERT_TRUE(clean.reconnected);
    ASSERT_GE(clean.pictures, 4u);  // pictures of both sizes (the last ones stay held)
    ASSERT_GT(total, 100) << "the hooks do not see the allocations";
    if (__lsan_do_recoverable_leak_check) {
        ASSERT_EQ(0, __lsan_do_recoverable_leak_check()) << "the run without a failure leaks";
    }

    long startFailed = 0, connectFailed = 0, fewerPictures = 0, snapshotFailed = 0;
    for (long n = 1; n <= total; n += Stride()) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) + " failed");
        vtalloc::Arm(n);
        const Outcome o = RunOnce(stream, path);
        EXPECT_EQ(1, vtalloc::Failed());
        vtalloc::Arm(0);
        if (FAILED(o.created) || FAILED(o.connected)) {
            ++connectFailed;
        } else if (FAILED(o.ran)) {
            ++startFailed;
            EXPECT_TRUE(o.ran == E_OUTOFMEMORY || o.ran == E_FAIL) << std::hex << o.ran;
        } else {
            // A started run always stops cleanly; a picture may be lost, never more than one
            // picture's worth of the stream per failure plus what the decoder then waits for.
            EXPECT_EQ(S_OK, o.stopped);
            if (o.pictures < clean.pictures)
                ++fewerPictures;
            if (o.snapshot != S_OK || o.saved != S_OK)
                ++snapshotFailed;
            // A save that reports success wrote the whole bitmap.
            if (o.saved == S_OK && o.pictures == clean.pictures) {
                EXPECT_EQ(clean.savedBytes, o.savedBytes);
            }
            EXPECT_LE(o.pictures, clean.pictures);
        }
        if (__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0) {
            ADD_FAILURE() << "leak after allocation " << n << " failed";
            break;
        }
        if (HasFailure())
            break;
    }
    unlink(path.c_str());
    printf("%ld allocations; failing one of them: %ld ended the connection, %ld the start, %ld cost "
           "pictures, %ld the snapshot (leaks %s)\n",
           total, connectFailed, startFailed, fewerPictures, snapshotFailed,
           __lsan_do_recoverable_leak_check ? "checked after each run" : "not checked: no LeakSanitizer");
}

}  // namespace
