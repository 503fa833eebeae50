// The choice between the pipelined and the one-thread way of decoding a slice: fed with slice
// costs, it leaves a losing pipeline after one trial and tries it again later, takes a pipeline
// that gains, goes back soon when the pipeline's own times stop gaining, compares only slices
// of one kind; on a real stream, whichever way the slices take, the pictures stay the
// reference's; and a pipelined slice whose passes have clearly lost finishes on the calling
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "decode_util.h"
#include "legacy_api.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include "libavcodec/h264_engine.h"
#include "libavcodec/h264_engine_threads.h"
}

namespace {

constexpr int kI = 0, kP = 1, kB = 2;

// Slices of the given kinds, in turn, each of 100 units of work; `ticks(way, kind, index)` is what
// a slice costs. Returns the way each slice took.
std::vector<int> Slices(H264EngineThreadChoice& c, const std::vector<int>& kinds, int slices,
                     const std::function<int64_t(int, int, int)>& ticks) {
    std::vector<int> ways;
    for (int i = 0; i < slices; ++i) {
        const int kind = kinds[i % kinds.size()];
        const int way = ff_h264_engine_choose_way(&c, kind);
        ff_h264_engine_account_way(&c, kind, way, 100, ticks(way, kind, i));
        ways.push_back(way);
    }
    return ways;
}

// Per macroblock, an I slice costs 3 units, P 2 and B 1 one-thread; the pipeline costs
// `ratio` times as much.
std::function<int64_t(int, int, int)> Costs(double ratio) {
    return [ratio](int way, int kind, int) -> int64_t {
        const double one = 100.0 * (3 - kind) * 1000;
        return static_cast<int64_t>(way ? one * ratio : one);
    };
}

std::vector<int> Indices(const std::vector<int>& ways, int way) {
    std::vector<int> v;
    for (size_t i = 0; i < ways.size(); ++i)
        if (ways[i] == way) v.push_back(static_cast<int>(i));
    return v;
}

TEST(ThreadChoice, ALosingPipelineIsLeftAfterOneTrialAndTriedAgainLater) {
    struct Case {
        double ratio;      // pipeline / one thread
        int gap;           // slices between the first two trials
    };
    // The gap grows with what a trial costs (about 0.5% of the time), within 8 .. 512 slices.
    for (const Case& k : {Case{4.5, 512}, Case{2.0, 200}, Case{1.1, 20}, Case{1.06, 12}}) {
        SCOPED_TRACE(k.ratio);
        H264EngineThreadChoice c = {};
        const std::vector<int> ways = Slices(c, {kI, kP, kB, kB}, 1200, Costs(k.ratio));
        const std::vector<int> piped = Indices(ways, 1);
        ASSERT_GE(piped.size(), 2u);
        // Nothing is measured at first: the first slices take one thread, and the first trial
        // comes with the second slice of a kind (the second B).
        EXPECT_EQ(3, piped[0]);
        EXPECT_EQ(k.gap, piped[1] - piped[0]);
        EXPECT_EQ(static_cast<int>(piped.size()), c.trials) << "every pipelined slice was a trial";
        EXPECT_EQ(0, c.switches);
        EXPECT_EQ(0, c.pipelined);
    }
}

TEST(ThreadChoice, AGainingPipelineIsTakenAndLeftSoonAfterItStopsGaining) {
    H264EngineThreadChoice c = {};
    // The pipeline costs 0.8 of one thread for 400 slices, then (the machine got busy) 3 times.
    auto ticks = [](int way, int kind, int i) -> int64_t {
        const int64_t one = 100 * (3 - kind) * 1000;
        return way ? one * (i < 400 ? 8 : 30) / 10 : one;
    };
    const std::vector<int> ways = Slices(c, {kP, kB}, 800, ticks);
    EXPECT_EQ(0, ways[0]);
    EXPECT_EQ(0, ways[1]);
    EXPECT_EQ(1, ways[2]);  // the trial, with the second P: cheaper...
    EXPECT_EQ(1, ways[3]);  // ... and repeated at once with the B after it (one thread measured
                            // B too), which decides: from there on the slices are pipelined
    for (int i = 4; i < 53; ++i) EXPECT_EQ(1, ways[i]) << i;
    // One-thread trials while the pipeline gains: every 50 slices (a trial costs 1/0.8 - 1).
    const std::vector<int> single = Indices(std::vector<int>(ways.begin(), ways.begin() + 400), 0);
    ASSERT_GE(single.size(), 5u);
    EXPECT_EQ(53, single[2]) << "the first one-thread trial";
    EXPECT_EQ(50, single[3] - single[2]);
    EXPECT_LE(single.size(), 3u + 400 / 50);
    // Past slice 400 the pipeline's own times rise above one thread's: a one-thread trial comes
    // at once and confirms it, and the way changes.
    const std::vector<int> late = Indices(std::vector<int>(ways.begin() + 400, ways.end()), 1);
    ASSERT_FALSE(late.empty());
    EXPECT_LE(late.front(), 3);
    EXPECT_LT(late.size(), 10u) << "a few trials at most in 400 slices";
    EXPECT_EQ(0, c.pipelined);
}

TEST(ThreadChoice, ComparesOnlySlicesOfOneKindAndNeedsAClearGain) {
    // The pipeline costs 0.98 of one thread: within the noise, so slices keep one thread.
    H264EngineThreadChoice near = {};
    Slices(near, {kP}, 200, Costs(0.98));
    EXPECT_EQ(0, near.pipelined);
    EXPECT_GT(near.trials, 10) << "close costs are tried often: each trial costs little";
    EXPECT_EQ(0, near.switches);

    // One cheap pipelined slice (a quiet moment of a busy machine) is not confirmed by the next
    // trial: slices keep one thread. And a first trial a little dearer (cold caches) is repeated,
    // and the repeat alone decides.
    H264EngineThreadChoice quiet = {};
    const std::vector<int> q = Slices(quiet, {kP}, 20, [](int way, int, int i) -> int64_t {
        return way ? (i == 1 ? 50000 : 150000) : 100000;
    });
    EXPECT_EQ(1, q[1]);
    EXPECT_EQ(1, q[2]) << "the confirming trial";
    EXPECT_EQ(0, quiet.pipelined);
    EXPECT_EQ(0, quiet.switches);
    H264EngineThreadChoice cold = {};
    const std::vector<int> w = Slices(cold, {kP}, 20, [](int way, int, int i) -> int64_t {
        return way ? (i == 1 ? 104000 : 90000) : 100000;
    });
    EXPECT_EQ(1, w[1]);
    EXPECT_EQ(1, w[2]);
    EXPECT_EQ(1, cold.pipelined) << "the warm slice gained 10%";

    // I slices cost three times what B slices cost. Only I slices ever ran one-thread and only B
    // slices pipelined: no trial compares them, whatever their costs.
    H264EngineThreadChoice c = {};
    c.pipelined = 1;
    c.cost[kB][1] = 256;
    c.cost[kI][0] = 3 * 256;
    c.until_trial = 0;
    EXPECT_EQ(1, ff_h264_engine_choose_way(&c, kI)) << "no trial on a kind the pipeline did not measure";
    ff_h264_engine_account_way(&c, kI, 1, 100, 100 * 2);  // I pipelined: 2 per macroblock, not 3
    EXPECT_EQ(1, c.pipelined) << "cheaper than one thread's I slices, though dearer than its B slices";
    EXPECT_EQ(0, ff_h264_engine_choose_way(&c, kI)) << "now the I slices have both ways: a trial";
    // The trial finds one thread at 1 per macroblock: its average (2, like the pipeline's) is no
    // longer dearer, so slices take one thread again.
    ff_h264_engine_account_way(&c, kI, 0, 100, 100);
    EXPECT_EQ(0, c.pipelined);

    // Slices of no work or no time are not accounted.
    H264EngineThreadChoice z = {};
    ff_h264_engine_account_way(&z, kP, 0, 0, 1000);
    ff_h264_engine_account_way(&z, kP, 0, 10, 0);
    EXPECT_EQ(0, z.slices[0]);
    EXPECT_EQ(0, z.cost[kP][0]);
}

// On a real stream with two threads: with the pipeline's measured times made 100 times longer,
// the slices leave it after a trial; made 100 times shorter, they take it. Either way the
// pictures are the reference's.
TEST(ThreadChoice, OnAStreamTheWayFollowsTheMeasuredTimesAndThePicturesStay) {
    VTEST_REQUIRE_FIXTURES();
    auto l = etest::Load("cabac_720p");
    ASSERT_TRUE(l.ok);
    struct Case {
        int scale;         // per cent of the measured pipelined time
        bool pipelined;    // the way most slices take
    };
    for (const Case& k : {Case{10000, false}, Case{1, true}}) {
        SCOPED_TRACE(k.scale);
        ff_h264_engine_test_scale_pipelined(k.scale);
        etest::DecoderOptions o;
        o.threads = 2;
        etest::Decoder d(o);
        ASSERT_TRUE(d.Open());
        const std::vector<std::string> md5s = etest::Md5s(etest::DecodeAnnexB(d, l.data));
        auto* real = static_cast<AVCodecContext*>(legacy_test_real_context(d.ctx()));
        ASSERT_NE(nullptr, real);
        const H264EngineThreadChoice* c = ff_h264_engine_thread_choice(real);
        ASSERT_NE(nullptr, c);
        ff_h264_engine_test_scale_pipelined(100);
        const int slices = c->slices[0] + c->slices[1];
        EXPECT_GT(slices, 10);
        EXPECT_GE(c->trials, 1);
        if (k.pipelined)  // all but the first slice of each kind (I, P, B)
            EXPECT_LE(c->slices[0], 3);
        else
            EXPECT_LE(c->slices[1], c->trials);
        EXPECT_EQ(k.pipelined ? 1 : 0, c->pipelined);
        EXPECT_TRUE(etest::SameAsReference(md5s, l.ref));
    }
}

// Passes that each take a millisecond, as where every hand-off waits for a busy processor: the
// choice is made to take the pipeline (its measured times are scaled down to nothing), so every
// pipelined slice starts through this executor and, once it has clearly lost, runs the rest of its
// passes on the calling thread, one job after the other, with the same pictures. Each slice of
// the 720p stream has 28 passes; a cut slice calls the executor a few times (after three or four
// passes here, more where the one-thread time is longer, as under a sanitizer), far from all 28.
std::atomic<int> g_slowPasses{0};

int SlowExecute(AVCodecContext* c, int (*func)(AVCodecContext*, void*), void* arg, int* ret, int count, int size) {
    g_slowPasses++;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return avcodec_default_execute(c, func, arg, ret, count, size);
}

TEST(ThreadChoice, APipelinedSliceThatHasClearlyLostFinishesOnTheCallingThread) {
    VTEST_REQUIRE_FIXTURES();
    auto l = etest::Load("cabac_720p");
    ASSERT_TRUE(l.ok);
    ff_h264_engine_test_scale_pipelined(1);
    etest::DecoderOptions o;
    o.threads = 2;
    etest::Decoder d(o);
    ASSERT_TRUE(d.Open());
    auto* real = static_cast<AVCodecContext*>(legacy_test_real_context(d.ctx()));
    ASSERT_NE(nullptr, real);
    real->execute = SlowExecute;
    g_slowPasses = 0;
    const std::vector<std::string> md5s = etest::Md5s(etest::DecodeAnnexB(d, l.data));
    ff_h264_engine_test_scale_pipelined(100);
    H264EnginePipelineStats st{};
    ASSERT_EQ(0, ff_h264_engine_pipeline_stats(real, &st));
    const H264EngineThreadChoice* c = ff_h264_engine_thread_choice(real);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, c->pipelined);
    // Every pipelined slice but the first of each kind (whose one-thread cost is not known yet
    // when it starts) is cut.
    EXPECT_GE(st.lost, st.slices - 3);
    EXPECT_GT(st.lost, 5);
    EXPECT_LE(g_slowPasses.load(), 3 * 28 + 28 / 2 * st.lost) << "cut slices went on through the executor";
    EXPECT_TRUE(etest::SameAsReference(md5s, l.ref));
}

}  // namespace
