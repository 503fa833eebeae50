// A memory access fault raised inside the application's sample callback is caught by the
// filter's guard: Receive answers S_OK, every lock is free again, the output sample is given
// back to its allocator, and decoding goes on from the next intra picture. Every caught fault is
// counted (IKovVantrelDiagnostics) and writes one debug line.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <chrono>
#include <future>

#include "../filter_module/host_graph.h"
#include "streaming_helpers.h"

namespace {

using namespace vtstream;
using A = VantrelTestAccess;

struct FaultingCallback {
    int calls = 0;
    std::vector<int> faultAt;  // call numbers (1-based) that fault
};

void Callback(void *context, SampleCallbackInfo *)
{
    FaultingCallback *c = static_cast<FaultingCallback *>(context);
    ++c->calls;
    for (int n : c->faultAt) {
        if (n == c->calls) {
            volatile int *nowhere = nullptr;
            *nowhere = 1;
        }
    }
}

std::vector<uint8_t> BaselineStream()
{
    return vtest::ReadFile(vtest::GeneratedStream("cavlc_baseline").path);
}

// The MD5s of a stream's pictures decoded without faults, in output order.
std::vector<std::string> CleanMd5s(const std::vector<uint8_t> &bytes)
{
    std::vector<std::string> clean;
    for (const Picture &p : DecodeYV12(bytes, ManualSource()))
        clean.push_back(p.Md5());
    return clean;
}

// The faults the filter says it caught: its count, and its debug lines among those collected.
void ExpectCaught(Chain &chain, DebugLines &debug, LONG faults)
{
    EXPECT_EQ(faults, vtest::CaughtFaults(chain.filterBase));
    LONG lines = 0;
    for (const std::string &line : debug.Lines())
        lines += line == "Memory access fault caught..\n" ? 1 : 0;
    EXPECT_EQ(faults, lines);
}

// Runs call on a thread of its own, so that a lock or a buffer kept by a fault shows as a wait
// that never ends rather than as a hung test; its answer in *result.
template <class Call>
void RunApart(Call call, HRESULT *result)
{
    std::future<HRESULT> done = std::async(std::launch::async, call);
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(20)));
    *result = done.get();
}

TEST(Fault, AFaultInTheSampleCallbackIsCaught)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = BaselineStream();
    const std::vector<std::string> clean = CleanMd5s(bytes);
    ASSERT_GT(clean.size(), 20u);

    Chain chain(bytes, ManualSource(), SinkFor(Layout::YV12));
    ASSERT_TRUE(chain.ok()) << chain.error;
    chain.faultsExpected = true;
    DebugLines debug;
    FaultingCallback faulting;
    faulting.faultAt = {3, 6};
    chain.filter->SetSampleCallback(&faulting, Callback, nullptr);
    ASSERT_EQ(S_OK, chain.Run());

    // Each sample on a thread of its own.
    for (;;) {
        HRESULT hr = E_FAIL;
        ASSERT_NO_FATAL_FAILURE(RunApart([&] { return chain.source->DeliverNext(); }, &hr));
        if (hr == S_FALSE)
            break;
        ASSERT_EQ(S_OK, hr);  // Receive answered S_OK, also for the faulting samples
        ASSERT_TRUE(A::DecoderLockFree(chain.filter));
        // The callback lock is free as well.
        HRESULT registered = E_FAIL;
        ASSERT_NO_FATAL_FAILURE(
            RunApart([&] { return chain.filter->SetSampleCallback(&faulting, Callback, nullptr); }, &registered));
    }
    EXPECT_EQ(6, faulting.calls);

    // The faulting pictures were delivered (the callback runs after delivery) but not counted;
    // each fault flushed the decoder, which went on at the next IDR picture (every 15).
    const std::vector<RecordedSample> samples = chain.Samples();
    std::vector<std::string> out;
    for (const RecordedSample &s : samples)
        out.push_back(PictureFromYV12(s).Md5());
    const std::vector<std::string> expected = {clean[0], clean[1], clean[2], clean[15], clean[16], clean[17]};
    EXPECT_EQ(expected, out);
    EXPECT_EQ(4, A::Delivered(chain.filter));
    ExpectCaught(chain, debug, 2);
    // The count outlives the run.
    ASSERT_EQ(S_OK, chain.Stop());
    EXPECT_EQ(2, vtest::CaughtFaults(chain.filterBase));
}

// A fault raised downstream while the filter delivers (the renderer's Receive runs on the
// streaming thread inside the delivery): caught in the same way; the sample goes back to the
// allocator, so that delivery goes on.
TEST(Fault, AFaultDownstreamDuringDeliveryIsCaught)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = BaselineStream();
    const std::vector<std::string> clean = CleanMd5s(bytes);

    Chain chain(bytes, ManualSource(), SinkFor(Layout::YV12));
    ASSERT_TRUE(chain.ok()) << chain.error;
    chain.faultsExpected = true;
    DebugLines debug;
    int receives = 0;
    chain.sink->SetReceiveHook([&](const RecordedSample &) -> HRESULT {
        if (++receives == 4 || receives == 5) {
            volatile int *nowhere = nullptr;
            *nowhere = 1;
        }
        return S_OK;
    });
    ASSERT_EQ(S_OK, chain.Run());
    for (;;) {
        HRESULT hr = E_FAIL;
        ASSERT_NO_FATAL_FAILURE(RunApart([&] { return chain.source->DeliverNext(); }, &hr));
        if (hr == S_FALSE)
            break;
        ASSERT_EQ(S_OK, hr);
        ASSERT_TRUE(A::DecoderLockFree(chain.filter));
    }
    // Picture 3 faulted in the renderer; after the flush decoding went on at the next IDR picture
    // (15), which faulted too; no IDR picture follows. Faulted deliveries are not counted.
    ASSERT_GT(clean.size(), 16u);
    EXPECT_EQ(5, receives);
    EXPECT_EQ(3, A::Delivered(chain.filter));
    ExpectCaught(chain, debug, 2);
    // Stopping takes the filter, receive and decoder locks: all of them are free.
    ASSERT_EQ(S_OK, chain.Stop());
}

// A fault in the middle of a sample, while a unit is on its way into the decoder (its copy lands
// on a page that cannot be written): that unit counts as consumed, the units after it wait in the
// framer for the next sample, and decoding goes on from the next intra picture.
struct UnitBufferTrap {
    Vantrel *filter = nullptr;
    int calls = 0;
    int trapAt = 0;                     // 1-based callback call after which the trap is set
    std::vector<uint32_t> readOffsets;  // the framer's read offset at every call
    BYTE *page = nullptr;
    int pageSize = 0;
    BYTE *saved = nullptr;
    int savedSize = 0;
};

void TrapCallback(void *context, SampleCallbackInfo *)
{
    UnitBufferTrap *t = static_cast<UnitBufferTrap *>(context);
    t->readOffsets.push_back(A::Framer(t->filter).ReadOffset());
    if (++t->calls == t->trapAt) {
        t->saved = t->page;
        t->savedSize = t->pageSize;
        A::SwapUnitBuffer(t->filter, &t->saved, &t->savedSize);
    }
}

TEST(Fault, AFaultWhileAUnitGoesToTheDecoderConsumesThatUnit)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = BaselineStream();
    SourceConfig config = ManualSource(Chunking::Fixed);
    config.chunkSize = bytes.size() / 2 + 1;  // two samples

    // The clean run: the framer's read offset after each delivered picture.
    UnitBufferTrap clean;
    std::vector<std::string> cleanMd5;
    {
        Chain chain(bytes, config, SinkFor(Layout::YV12));
        ASSERT_TRUE(chain.ok()) << chain.error;
        clean.filter = chain.filter;
        chain.filter->SetSampleCallback(&clean, TrapCallback, nullptr);
        ASSERT_EQ(S_OK, chain.Run());
        chain.DeliverAll();
        for (const RecordedSample &s : chain.Samples())
            cleanMd5.push_back(PictureFromYV12(s).Md5());
    }
    ASSERT_GT(cleanMd5.size(), 20u);

    const int kPage = 1 << 20;
    void *page = mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, page);
    Chain chain(bytes, config, SinkFor(Layout::YV12));
    ASSERT_TRUE(chain.ok()) << chain.error;
    chain.faultsExpected = true;
    DebugLines debug;
    UnitBufferTrap trap;
    trap.filter = chain.filter;
    trap.trapAt = 3;
    trap.page = static_cast<BYTE *>(page);
    trap.pageSize = kPage;
    chain.filter->SetSampleCallback(&trap, TrapCallback, nullptr);
    ASSERT_EQ(S_OK, chain.Run());

    HRESULT first = E_FAIL;
    ASSERT_NO_FATAL_FAILURE(RunApart([&] { return chain.source->DeliverNext(); }, &first));
    EXPECT_EQ(S_OK, first);
    ASSERT_EQ(3, trap.calls);
    ASSERT_TRUE(A::DecoderLockFree(chain.filter));
    // The unit after the third picture's is gone, and only that one.
    const InputFramer &framer = A::Framer(chain.filter);
    ASSERT_GT(clean.readOffsets.size(), 3u);
    EXPECT_EQ(clean.readOffsets[3], framer.ReadOffset());
    EXPECT_LT(framer.ReadOffset() + 1000, framer.FillOffset()) << "the units after it wait";

    A::SwapUnitBuffer(chain.filter, &trap.saved, &trap.savedSize);
    ASSERT_EQ(static_cast<BYTE *>(page), trap.saved);
    munmap(page, kPage);
    chain.DeliverAll();
    for (HRESULT hr : chain.source->Results())
        EXPECT_EQ(S_OK, hr);
    std::vector<std::string> out;
    for (const RecordedSample &s : chain.Samples())
        out.push_back(PictureFromYV12(s).Md5());
    // Pictures 0 to 2, then, after the flush, from the next IDR picture (every 15) on.
    ASSERT_EQ(3 + cleanMd5.size() - 15, out.size());
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(cleanMd5[i < 3 ? i : i + 12], out[i]) << i;
    ExpectCaught(chain, debug, 1);
    EXPECT_EQ(S_OK, chain.Stop());
}

}  // namespace
