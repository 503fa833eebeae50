// The decoder lifecycle: start and stop in a graph with both thread counts, the settings that
// reach the decoder context and the framer, the reopen, failed starts, and concurrent starts.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "graph_helpers.h"
#include "legacy_threads.h"

// libavutil's limit on the size of one allocation (the filter's buffers come from libavutil).
extern "C" void av_max_alloc(size_t max);

namespace {

using vtfilter::FilterGraphChain;
using vtfilter::FilterRef;
using vtfilter::MakeAvc1Type;
using vtfilter::MakeVideoType;
using A = VantrelTestAccess;

CMediaType AnnexBType(LONG w = 176, LONG h = 144)
{
    return MakeVideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, w, h, kFourCC_H264);
}

// What every streaming run holds, and what a stopped filter holds none of.
void ExpectStreaming(Vantrel *v, int threads, LONG w, LONG h)
{
    legacy::AVCodecContext *ctx = A::CodecContext(v);
    ASSERT_NE(nullptr, ctx);
    ASSERT_NE(nullptr, A::Frame(v));
    EXPECT_NE(nullptr, ctx->codec);  // open
    EXPECT_EQ(threads, ctx->thread_count);
    EXPECT_EQ(threads, A::Threads(v));
    EXPECT_EQ(w, ctx->width);
    EXPECT_EQ(h, ctx->height);
    EXPECT_EQ(legacy::CODEC_FLAG2_CHUNKS | legacy::CODEC_FLAG2_FAST,
              ctx->flags2 & (legacy::CODEC_FLAG2_CHUNKS | legacy::CODEC_FLAG2_FAST));
    EXPECT_EQ(0, ctx->hurry_up);
    EXPECT_EQ(0, ctx->idct_algo);
    EXPECT_EQ(0, ctx->time_base.num);
    EXPECT_EQ(1, ctx->time_base.den);
    EXPECT_EQ(legacy::AV_NOPTS_VALUE, A::Frame(v)->pts);
    EXPECT_EQ(1, A::Frame(v)->key_frame);
    ASSERT_NE(nullptr, A::BlendBuffer(v));
    EXPECT_EQ(static_cast<int>(w * h * 4), A::BlendBufferSize(v));
    ASSERT_NE(nullptr, A::UnitBuffer(v));
    EXPECT_EQ(1024, A::UnitBufferSize(v));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(A::UnitBuffer(v)) % 16);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(A::BlendBuffer(v)) % 16);
    EXPECT_TRUE(A::Framer(v).IsOpen());
    EXPECT_EQ(InputFramer::kBufferSize, A::Framer(v).Capacity());
    EXPECT_EQ(0u, A::Framer(v).FillOffset());
    EXPECT_TRUE(A::RunStateIsFresh(v));
    EXPECT_EQ(4, A::SarNum(v));
    EXPECT_EQ(3, A::SarDen(v));
    EXPECT_EQ(4, A::DarNum(v));
    EXPECT_EQ(3, A::DarDen(v));
}

void ExpectStopped(Vantrel *v)
{
    EXPECT_EQ(nullptr, A::CodecContext(v));
    EXPECT_EQ(nullptr, A::Frame(v));
    EXPECT_EQ(nullptr, A::BlendBuffer(v));
    EXPECT_EQ(nullptr, A::UnitBuffer(v));
    EXPECT_FALSE(A::Framer(v).IsOpen());
    EXPECT_EQ(0, A::Delivered(v));
}

TEST(Lifecycle, StartStopCyclesWithBothThreadCounts)
{
    struct Case {
        int probed;
        int expected;
    };
    // 4 or more cores give 2 threads; one core, or a failed probe, gives 1.
    const Case cases[] = {{1, 1}, {2, 2}, {4, 2}, {16, 2}, {-1, 1}, {0, 1}};
    const int threadsBefore = vtfilter::ThreadCountBaseline();
    for (const Case &c : cases) {
        SCOPED_TRACE("probed " + std::to_string(c.probed));
        FilterGraphChain chain(AnnexBType());
        ASSERT_EQ(S_OK, chain.outputResult);
        A::SetThreads(chain.v(), c.probed);
        EXPECT_EQ(c.probed, A::Threads(chain.v()));  // unchanged until streaming starts
        for (int cycle = 0; cycle < 3; ++cycle) {
            ASSERT_EQ(S_OK, chain.graph->Pause());
            ExpectStreaming(chain.v(), c.expected, 176, 144);
            // Leave state behind that the next start must reset.
            A::SetRunState(chain.v(), 2, TRUE, 123456);
            A::SetSar(chain.v(), 7, 5);
            A::SetDelivered(chain.v(), 3);
            ASSERT_EQ(S_OK, chain.graph->Run());
            ASSERT_EQ(S_OK, chain.graph->Stop());
            ExpectStopped(chain.v());
        }
    }
    EXPECT_EQ(threadsBefore, vtfilter::ThreadCountSettlingTo(threadsBefore));
}

// The processors the process may run on limit the count too: a process allowed one processor
// gets one thread whatever the probe says, one allowed two keeps two.
TEST(Lifecycle, TheThreadCountFollowsTheProcessorsTheProcessMayUse)
{
    cpu_set_t saved;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE && cpus.size() < 2; ++i)
        if (CPU_ISSET(i, &saved))
            cpus.push_back(i);
    ASSERT_EQ(2u, cpus.size()) << "the test needs two processors";
    for (size_t allowed : {1u, 2u}) {
        SCOPED_TRACE(allowed);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t i = 0; i < allowed; ++i)
            CPU_SET(cpus[i], &set);
        FilterGraphChain chain(AnnexBType());
        ASSERT_EQ(S_OK, chain.outputResult);
        A::SetThreads(chain.v(), 4);
        // Only the thread that starts streaming is limited; the process's other threads and the
        // rest of the test run where they ran.
        ASSERT_EQ(0, sched_setaffinity(0, sizeof set, &set));
        const HRESULT paused = chain.graph->Pause();
        ASSERT_EQ(0, sched_setaffinity(0, sizeof saved, &saved));
        ASSERT_EQ(S_OK, paused);
        ExpectStreaming(chain.v(), static_cast<int>(allowed), 176, 144);
        ASSERT_EQ(S_OK, chain.graph->Stop());
    }
}

TEST(Lifecycle, LengthPrefixedSettingsReachTheDecoderAndTheFramer)
{
    const std::vector<uint8_t> seq = vtfilter::SequenceHeader176x144();
    struct Case {
        DWORD dwFlags;
        int lengthSize;
    };
    const Case cases[] = {{0, 4}, {4, 4}, {2, 2}, {1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("dwFlags " + std::to_string(c.dwFlags));
        FilterGraphChain chain(MakeAvc1Type(176, 144, kFourCC_avc1, seq, c.dwFlags));
        ASSERT_EQ(S_OK, chain.outputResult);
        ASSERT_EQ(S_OK, chain.graph->Pause());
        legacy::AVCodecContext *ctx = A::CodecContext(chain.v());
        ASSERT_NE(nullptr, ctx);
        EXPECT_NE(nullptr, ctx->codec);
        EXPECT_EQ(c.lengthSize, ctx->nal_length_size);
        EXPECT_EQ(kFourCC_avc1, ctx->codec_tag);
        EXPECT_EQ(A::SequenceHeader(chain.v()), ctx->extradata);  // the filter's copy, not another
        ASSERT_EQ(static_cast<int>(seq.size()), ctx->extradata_size);
        EXPECT_EQ(seq, std::vector<uint8_t>(ctx->extradata, ctx->extradata + seq.size()));
        EXPECT_TRUE(A::Framer(chain.v()).IsLengthPrefixed());
        EXPECT_EQ(static_cast<uint32_t>(c.lengthSize), A::Framer(chain.v()).LengthSize());
        ASSERT_EQ(S_OK, chain.graph->Stop());
        ExpectStopped(chain.v());
        // The sequence header belongs to the input type and survives the stop.
        EXPECT_NE(nullptr, A::SequenceHeader(chain.v()));
    }
}

TEST(Lifecycle, AnnexBInputLeavesTheStreamSettingsAtTheirDefaults)
{
    // A sequence header recorded from an earlier type stays in the filter but does not reach the
    // decoder of an Annex B run.
    FilterGraphChain chain(AnnexBType());
    ASSERT_EQ(S_OK, chain.outputResult);
    CMediaType avc1 = MakeAvc1Type(176, 144, kFourCC_AVC1, vtfilter::SequenceHeader176x144(), 2);
    ASSERT_EQ(S_OK, chain.v()->CheckInputType(&avc1));  // records a header, start-code mode
    ASSERT_NE(nullptr, A::SequenceHeader(chain.v()));
    ASSERT_EQ(S_OK, chain.graph->Pause());
    legacy::AVCodecContext *ctx = A::CodecContext(chain.v());
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(nullptr, ctx->extradata);
    EXPECT_EQ(0, ctx->extradata_size);
    EXPECT_EQ(0u, ctx->codec_tag);
    EXPECT_EQ(0, ctx->nal_length_size);
    EXPECT_FALSE(A::Framer(chain.v()).IsLengthPrefixed());
}

TEST(Lifecycle, EmptySequenceHeaderAndTopDownInput)
{
    {
        // 'avc1' without a sequence header: a length-prefixed framer, a decoder without extradata.
        FilterGraphChain chain(MakeAvc1Type(176, 144, kFourCC_avc1, {}, 4));
        ASSERT_EQ(S_OK, chain.outputResult);
        ASSERT_EQ(S_OK, chain.graph->Pause());
        ASSERT_NE(nullptr, A::CodecContext(chain.v()));
        EXPECT_EQ(0, A::CodecContext(chain.v())->extradata_size);
        EXPECT_TRUE(A::Framer(chain.v()).IsLengthPrefixed());
        EXPECT_EQ(4u, A::Framer(chain.v()).LengthSize());
    }
    {
        // A top-down input header gives the same context height and blend buffer.
        FilterGraphChain chain(AnnexBType(176, -144));
        ASSERT_EQ(S_OK, chain.outputResult);
        ASSERT_EQ(S_OK, chain.graph->Pause());
        ExpectStreaming(chain.v(), A::Threads(chain.v()), 176, 144);
    }
}

// Workers that cannot be made are no reason to refuse the start: the decoder keeps the count and
// runs its jobs on the streaming thread; the next start makes the workers again.
TEST(Lifecycle, StartWhoseWorkersCannotBeMadeGoesOnWithoutThem)
{
    const int threadsBefore = vtfilter::ThreadCountBaseline();
    for (int step : {1, 4, 6}) {  // the records, the first worker's thread, the second's done semaphore
        SCOPED_TRACE("creation step " + std::to_string(step));
        FilterGraphChain chain(AnnexBType());
        ASSERT_EQ(S_OK, chain.outputResult);
        A::SetThreads(chain.v(), 2);
        legacy_threads_test_fail_step(step);
        ASSERT_EQ(S_OK, chain.graph->Pause());
        ExpectStreaming(chain.v(), 2, 176, 144);
        EXPECT_EQ(nullptr, A::CodecContext(chain.v())->thread_opaque);
        EXPECT_EQ(0, legacy_threads_test_live_handles());
        ASSERT_EQ(S_OK, chain.graph->Stop());
        ExpectStopped(chain.v());
        ASSERT_EQ(S_OK, chain.graph->Pause());
        EXPECT_NE(nullptr, A::CodecContext(chain.v())->thread_opaque);
        EXPECT_EQ(6, legacy_threads_test_live_handles());
        ASSERT_EQ(S_OK, chain.graph->Stop());
        EXPECT_EQ(0, legacy_threads_test_live_handles());
    }
    EXPECT_EQ(threadsBefore, vtfilter::ThreadCountSettlingTo(threadsBefore));
}

TEST(Lifecycle, ReopenKeepsTheContextItsThreadsAndSettings)
{
    FilterGraphChain chain(MakeAvc1Type(176, 144, kFourCC_avc1, vtfilter::SequenceHeader176x144(), 2));
    ASSERT_EQ(S_OK, chain.outputResult);
    A::SetThreads(chain.v(), 2);
    ASSERT_EQ(S_OK, chain.graph->Pause());
    Vantrel *v = chain.v();
    legacy::AVCodecContext *ctx = A::CodecContext(v);
    ASSERT_NE(nullptr, ctx);
    void *privBefore = ctx->priv_data;
    const BYTE *framerBuffer = A::Framer(v).Buffer();
    ctx->hurry_up = 1;
    A::SetDelivered(v, 9);
    for (int i = 0; i < 3; ++i) {
        A::Reopen(v);
        EXPECT_EQ(ctx, A::CodecContext(v));
        EXPECT_NE(nullptr, ctx->codec);
        EXPECT_NE(nullptr, ctx->priv_data);
        EXPECT_EQ(2, ctx->thread_count);
        EXPECT_EQ(1, ctx->hurry_up);
        EXPECT_EQ(2, ctx->nal_length_size);
        EXPECT_EQ(A::SequenceHeader(v), ctx->extradata);
        EXPECT_EQ(0, A::Delivered(v));
        EXPECT_EQ(framerBuffer, A::Framer(v).Buffer());  // the framer is not touched
        EXPECT_EQ(1024, A::UnitBufferSize(v));
    }
    (void)privBefore;
    ASSERT_EQ(S_OK, chain.graph->Stop());
    ExpectStopped(v);
}

TEST(Lifecycle, ReopenThatCannotOpenLeavesTheDecoderClosed)
{
    FilterGraphChain chain(AnnexBType());
    ASSERT_EQ(S_OK, chain.outputResult);
    ASSERT_EQ(S_OK, chain.graph->Pause());
    Vantrel *v = chain.v();
    legacy::AVCodecContext *ctx = A::CodecContext(v);
    ASSERT_NE(nullptr, ctx);
    ctx->width = -1;  // a size that the open refuses
    A::Reopen(v);
    EXPECT_EQ(ctx, A::CodecContext(v));
    EXPECT_EQ(nullptr, ctx->codec);
    EXPECT_EQ(nullptr, ctx->priv_data);
    EXPECT_EQ(0, A::Delivered(v));
    // The closed decoder refuses work instead of touching freed state.
    uint8_t unit[16] = {0, 0, 1, 0x65};
    int got = 1;
    EXPECT_LT(legacy::avcodec_decode_video(ctx, A::Frame(v), &got, unit, 4), 0);
    EXPECT_EQ(0, got);
    legacy::avcodec_flush_buffers(ctx);
    ASSERT_EQ(S_OK, chain.graph->Stop());
    ExpectStopped(v);
    ASSERT_EQ(S_OK, chain.graph->Pause());
    ASSERT_NE(nullptr, A::CodecContext(v));
    EXPECT_NE(nullptr, A::CodecContext(v)->codec);
}

TEST(Lifecycle, NewSequenceHeaderWhileStreamingKeepsTheRunningDecodersCopy)
{
    const std::vector<uint8_t> seq = vtfilter::SequenceHeader176x144();
    FilterGraphChain chain(MakeAvc1Type(176, 144, kFourCC_avc1, seq, 4));
    ASSERT_EQ(S_OK, chain.outputResult);
    ASSERT_EQ(S_OK, chain.graph->Pause());
    Vantrel *v = chain.v();
    legacy::AVCodecContext *ctx = A::CodecContext(v);
    ASSERT_NE(nullptr, ctx);
    const uint8_t *running = ctx->extradata;
    ASSERT_EQ(A::SequenceHeader(v), running);
    // Upstream proposes another header while the run goes on (a query on the input pin).
    std::vector<uint8_t> other = seq;
    other.push_back(0x00);
    CMediaType next = MakeAvc1Type(176, 144, kFourCC_avc1, other, 2);
    EXPECT_EQ(S_OK, chain.filter->GetPin(0)->QueryAccept(&next));
    EXPECT_NE(running, A::SequenceHeader(v));
    EXPECT_EQ(static_cast<int>(other.size()), A::SequenceHeaderSize(v));
    // The running decoder still reads the bytes it was given, also after a reopen.
    EXPECT_EQ(running, ctx->extradata);
    EXPECT_EQ(seq, std::vector<uint8_t>(ctx->extradata, ctx->extradata + seq.size()));
    A::Reopen(v);
    EXPECT_NE(nullptr, ctx->codec);
    EXPECT_EQ(seq, std::vector<uint8_t>(ctx->extradata, ctx->extradata + seq.size()));
    ASSERT_EQ(S_OK, chain.graph->Stop());
    // The next run takes the new header.
    ASSERT_EQ(S_OK, chain.graph->Pause());
    ASSERT_NE(nullptr, A::CodecContext(v));
    EXPECT_EQ(A::SequenceHeader(v), A::CodecContext(v)->extradata);
    EXPECT_EQ(static_cast<int>(other.size()), A::CodecContext(v)->extradata_size);
    EXPECT_EQ(2, A::CodecContext(v)->nal_length_size);
}

// Starts called straight on the filter, for the refusals that a graph cannot set up.
TEST(Lifecycle, FailedStartsReleaseWhatTheyMade)
{
    struct Case {
        const char *name;
        CMediaType type;
        HRESULT expected;
        int nalLengthSize = 0;  // not 0: the recorded prefix size, put in place after the check
    };
    const std::vector<uint8_t> seq = vtfilter::SequenceHeader176x144();
    Case cases[] = {
        // Prefix sizes that the format does not define (the input check refuses them; the start
        // refuses them as well should one be recorded).
        {"dwFlags 3", MakeAvc1Type(176, 144, kFourCC_avc1, seq, 4), E_FAIL, 3},
        {"dwFlags 7", MakeAvc1Type(176, 144, kFourCC_avc1, seq, 4), E_FAIL, 7},
        // A staging buffer that no allocation can give.
        {"30000 x 30000", AnnexBType(30000, 30000), E_OUTOFMEMORY},
        {"top-down INT_MIN", AnnexBType(4, INT32_MIN), E_OUTOFMEMORY},
        // No picture has a negative width.
        {"negative width", AnnexBType(-176, 144), E_FAIL},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        FilterRef f;
        ASSERT_EQ(S_OK, f->CheckInputType(&c.type));
        ASSERT_EQ(S_OK, f->SetMediaType(PINDIR_INPUT, &c.type));
        if (c.nalLengthSize)
            A::SetNalLengthSize(f.get(), c.nalLengthSize);
        EXPECT_EQ(c.expected, f->StartStreaming());
        ExpectStopped(f.get());
        EXPECT_EQ(S_OK, f->StopStreaming());
        // A later start with a sound type creates everything anew.
        CMediaType good = AnnexBType();
        ASSERT_EQ(S_OK, f->CheckInputType(&good));
        ASSERT_EQ(S_OK, f->SetMediaType(PINDIR_INPUT, &good));
        EXPECT_EQ(S_OK, f->StartStreaming());
        EXPECT_NE(nullptr, A::CodecContext(f.get()));
        EXPECT_EQ(S_OK, f->StopStreaming());
        ExpectStopped(f.get());
    }
}

TEST(Lifecycle, StartWithoutMemoryForTheFramerReleasesEverything)
{
    FilterRef f;
    CMediaType t = AnnexBType();
    ASSERT_EQ(S_OK, f->SetMediaType(PINDIR_INPUT, &t));
    // Every allocation up to 1 MiB succeeds: the 2 MiB framer buffer is the one that fails.
    av_max_alloc(1 << 20);
    const HRESULT hr = f->StartStreaming();
    av_max_alloc(INT32_MAX);
    EXPECT_EQ(E_OUTOFMEMORY, hr);
    ExpectStopped(f.get());
    EXPECT_EQ(S_OK, f->StartStreaming());
    ExpectStreaming(f.get(), A::Threads(f.get()), 176, 144);
    EXPECT_EQ(S_OK, f->StopStreaming());
}

TEST(Lifecycle, StartWhoseDecoderCannotOpenReleasesEverything)
{
    FilterRef f;
    CMediaType t = AnnexBType(16, 16);  // a staging buffer of 1 KiB
    ASSERT_EQ(S_OK, f->SetMediaType(PINDIR_INPUT, &t));
    // The filter's own small allocations succeed; the decoder's state does not fit.
    av_max_alloc(4096);
    const HRESULT hr = f->StartStreaming();
    av_max_alloc(INT32_MAX);
    EXPECT_EQ(E_FAIL, hr);
    ExpectStopped(f.get());
    EXPECT_EQ(S_OK, f->StartStreaming());
    ExpectStreaming(f.get(), A::Threads(f.get()), 16, 16);
    EXPECT_EQ(S_OK, f->StopStreaming());
}

TEST(Lifecycle, StartWithoutStopAndReleaseWhileStreaming)
{
    FilterRef f;
    CMediaType t = AnnexBType();
    ASSERT_EQ(S_OK, f->SetMediaType(PINDIR_INPUT, &t));
    ASSERT_EQ(S_OK, f->StartStreaming());
    // A second start ends the first run before it makes the new one (nothing leaks).
    ASSERT_EQ(S_OK, f->StartStreaming());
    ExpectStreaming(f.get(), A::Threads(f.get()), 176, 144);
    // The object released while streaming frees the run with it (checked by the leak checker).
}

TEST(Lifecycle, FiltersStartingAtTheSameMoment)
{
    constexpr int kFilters = 8;
    std::vector<std::unique_ptr<FilterRef>> filters;
    CMediaType t = AnnexBType();
    for (int i = 0; i < kFilters; ++i) {
        filters.emplace_back(new FilterRef);
        ASSERT_EQ(S_OK, (*filters.back())->SetMediaType(PINDIR_INPUT, &t));
    }
    std::atomic<int> ready{0};
    std::vector<HRESULT> results(kFilters, E_FAIL);
    std::vector<std::thread> threads;
    for (int i = 0; i < kFilters; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kFilters) {
            }
            results[i] = (*filters[i])->StartStreaming();
        });
    }
    for (auto &th : threads)
        th.join();
    for (int i = 0; i < kFilters; ++i) {
        EXPECT_EQ(S_OK, results[i]);
        EXPECT_NE(nullptr, A::CodecContext(filters[i]->get()));
        EXPECT_EQ(A::Codec(filters[0]->get()), A::Codec(filters[i]->get()));
        EXPECT_EQ(S_OK, (*filters[i])->StopStreaming());
    }
}

}  // namespace
