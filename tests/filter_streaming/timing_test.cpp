// Picture timing and the output flags: the duration from the stream's time base, the sync-point
// time taken by I and P pictures only, the sync-point mark of a B picture, discontinuities, and
// output times that never go backwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "streaming_helpers.h"

namespace {

using namespace vtstream;
using A = VantrelTestAccess;

constexpr REFERENCE_TIME kPicture = 400000;  // 25 pictures per second

struct Output {
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    bool sync = false;
    bool discontinuity = false;
    int pictType = 0;     // of the decoded picture behind it
    size_t fromSample = 0;  // index of the input sample whose processing delivered it
};

using PlanEdit = std::function<void(std::vector<vantrel::host::PlannedSample> &)>;

// Runs a stream sample by sample (one NAL unit each), with the plan edited by `edit`.
std::vector<Output> RunBytes(const std::vector<uint8_t> &bytes, SourceConfig config, const PlanEdit &edit = {})
{
    std::vector<Output> out;
    Chain chain(bytes, config, SinkFor(Layout::YV12));
    EXPECT_TRUE(chain.ok()) << chain.error;
    if (!chain.ok())
        return out;
    if (edit)
        edit(chain.source->Plan());
    EXPECT_EQ(S_OK, chain.Run());
    std::vector<int> types;
    std::vector<size_t> from;
    for (size_t i = 0; chain.source->DeliverNext() != S_FALSE; ++i) {
        while (chain.sink->SampleCount() > types.size()) {
            types.push_back(A::Frame(chain.filter)->pict_type);
            from.push_back(i);
        }
    }
    const std::vector<RecordedSample> samples = chain.Samples();
    EXPECT_EQ(types.size(), samples.size());
    for (size_t i = 0; i < samples.size() && i < types.size(); ++i) {
        Output o;
        EXPECT_TRUE(SUCCEEDED(samples[i].timeResult)) << "sample " << i << " has no time";
        o.start = samples[i].start;
        o.stop = samples[i].stop;
        o.sync = samples[i].sync;
        o.discontinuity = samples[i].discontinuity;
        EXPECT_FALSE(samples[i].preroll);
        o.pictType = types[i];
        o.fromSample = from[i];
        out.push_back(o);
    }
    return out;
}

std::vector<Output> RunStream(const std::string &name, SourceConfig config, const PlanEdit &edit = {})
{
    return RunBytes(vtest::ReadFile(vtest::GeneratedStream(name).path), config, edit);
}

// The stream with the timing of its sequence parameter set's VUI replaced. num_units_in_tick
// and time_scale are two adjacent 32-bit fields, 1 and 50 in the generated 25 fps streams; the
// bit pattern of the two is found in the unescaped parameter set (it must occur once). Empty
// when it does not.
std::vector<uint8_t> WithTiming(const std::vector<uint8_t> &annexB, uint32_t unitsInTick, uint32_t timeScale)
{
    for (const vtest::Unit &u : vtest::SplitAnnexB(annexB)) {
        if (vtest::UnitType(annexB.data(), u) != 7)
            continue;
        size_t begin = u.offset;
        while (begin < u.offset + u.size && annexB[begin] == 0)
            ++begin;
        ++begin;  // past the start code's 01
        size_t end = u.offset + u.size;
        while (end > begin && annexB[end - 1] == 0)
            --end;
        std::vector<uint8_t> rbsp;
        int zeros = 0;
        for (size_t i = begin; i < end; ++i) {
            if (zeros >= 2 && annexB[i] == 3) {
                zeros = 0;
                continue;
            }
            rbsp.push_back(annexB[i]);
            zeros = annexB[i] == 0 ? zeros + 1 : 0;
        }
        auto bit = [&](size_t k) { return (rbsp[k >> 3] >> (7 - (k & 7))) & 1u; };
        const uint64_t found = uint64_t{1} << 32 | 50u;
        size_t at = 0, matches = 0;
        for (size_t k = 0; k + 64 <= rbsp.size() * 8; ++k) {
            uint64_t v = 0;
            for (size_t j = 0; j < 64; ++j)
                v = v << 1 | bit(k + j);
            if (v == found) {
                at = k;
                ++matches;
            }
        }
        if (matches != 1)
            return {};
        const uint64_t put = uint64_t{unitsInTick} << 32 | timeScale;
        for (size_t j = 0; j < 64; ++j) {
            const size_t k = at + j;
            const uint8_t mask = static_cast<uint8_t>(0x80u >> (k & 7));
            if ((put >> (63 - j)) & 1u)
                rbsp[k >> 3] |= mask;
            else
                rbsp[k >> 3] &= static_cast<uint8_t>(~mask);
        }
        std::vector<uint8_t> out(annexB.begin(), annexB.begin() + begin);
        zeros = 0;
        for (uint8_t b : rbsp) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        out.insert(out.end(), annexB.begin() + end, annexB.end());
        return out;
    }
    return {};
}

SourceConfig Timed(SyncMarking sync, REFERENCE_TIME first)
{
    SourceConfig config = ManualSource();
    config.timing = Timing::PictureStarts;
    config.sync = sync;
    config.firstTime = first;
    config.timePerPicture = kPicture;
    return config;
}

TEST(Timing, PicturesOfA25FpsStreamFromASyncPointAtZero)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<Output> out = RunStream("cavlc_baseline", Timed(SyncMarking::FirstOnly, 0));
    ASSERT_GT(out.size(), 20u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(static_cast<REFERENCE_TIME>(i) * kPicture, out[i].start) << i;
        EXPECT_EQ(out[i].start, out[i].stop) << i;
        // The I picture took the sync time: no sample carries the sync-point mark.
        EXPECT_FALSE(out[i].sync) << i;
        // Only the first sample of the run carries the discontinuity flag.
        EXPECT_EQ(i == 0, out[i].discontinuity) << i;
    }
}

TEST(Timing, WithBPicturesTheIPictureTakesTheSyncTime)
{
    VTEST_REQUIRE_FIXTURES();
    const REFERENCE_TIME T = 10000000;
    const std::vector<Output> out = RunStream("cabac_main_b", Timed(SyncMarking::FirstOnly, T));
    ASSERT_GT(out.size(), 20u);
    EXPECT_EQ(legacy::FF_I_TYPE, out[0].pictType);
    bool sawB = false;
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(T + static_cast<REFERENCE_TIME>(i) * kPicture, out[i].start) << i;
        sawB = sawB || out[i].pictType == legacy::FF_B_TYPE;
    }
    EXPECT_TRUE(sawB);
}

// A sync time that arrives while a B picture comes out is not taken by that picture (it is timed
// from the previous one) and not by any later one; the B picture's sample carries the mark.
TEST(Timing, ABPictureOutputWhileASyncTimeWaitsCarriesTheMark)
{
    VTEST_REQUIRE_FIXTURES();
    const REFERENCE_TIME T = 10000000;
    const std::vector<Output> plain = RunStream("cabac_main_b", Timed(SyncMarking::FirstOnly, T));
    size_t b = 0;
    while (b < plain.size() && (plain[b].pictType != legacy::FF_B_TYPE || b < 3))
        ++b;
    ASSERT_LT(b, plain.size());
    const size_t sampleOfB = plain[b].fromSample;

    const std::vector<Output> out =
        RunStream("cabac_main_b", Timed(SyncMarking::FirstOnly, T), [&](std::vector<vantrel::host::PlannedSample> &plan) {
            ASSERT_LT(sampleOfB, plan.size());
            plan[sampleOfB].hasTime = plan[sampleOfB].hasStop = true;
            plan[sampleOfB].start = plan[sampleOfB].stop = 999 * kPicture;
            plan[sampleOfB].sync = true;
        });
    ASSERT_EQ(plain.size(), out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(plain[i].start, out[i].start) << i;
        EXPECT_EQ(i == b, out[i].sync) << i;
    }
}

// A sync-point sample with a start time and no stop time (GetTime answers VFW_S_NO_STOP_TIME)
// gives its time to the I picture. At a time base of 1001/30000 each further picture is 333666
// units later: 10,000,000 / (30000 / 1001) = 333666.67, truncated.
TEST(Timing, AStartTimeWithoutStopTimeAnd1001Over30000)
{
    VTEST_REQUIRE_FIXTURES();
    const REFERENCE_TIME T = 20000000;
    const std::vector<uint8_t> bytes =
        WithTiming(vtest::ReadFile(vtest::GeneratedStream("cavlc_baseline").path), 1001, 60000);
    ASSERT_FALSE(bytes.empty()) << "no VUI timing of 25 fps found";
    SourceConfig config = Timed(SyncMarking::FirstOnly, T);
    config.stopTimes = false;
    const std::vector<Output> out = RunBytes(bytes, config);
    ASSERT_GT(out.size(), 20u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(T + static_cast<REFERENCE_TIME>(i) * 333666, out[i].start) << i;
        EXPECT_EQ(out[i].start, out[i].stop) << i;
        EXPECT_FALSE(out[i].sync) << i;
    }
}

// Without times on the input every picture is one duration later than the one before, from 0.
TEST(Timing, WithoutInputTimesPicturesAdvanceByTheDuration)
{
    VTEST_REQUIRE_FIXTURES();
    SourceConfig config = ManualSource();
    config.timing = Timing::None;
    const std::vector<Output> out = RunStream("cabac_main_b", config);
    ASSERT_GT(out.size(), 10u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(static_cast<REFERENCE_TIME>(i + 1) * kPicture, out[i].start) << i;
        EXPECT_FALSE(out[i].sync) << i;
    }
}

// A discontinuity flushes the decoder and lets the output times restart lower; without one,
// an earlier sync time never makes an output time go backwards.
TEST(Timing, DiscontinuityResetsAndTimesNeverGoBackwards)
{
    VTEST_REQUIRE_FIXTURES();
    const REFERENCE_TIME T = 50000000;
    // The sample that carries the second IDR picture's time (IDR every 15 pictures).
    auto secondIdr = [](std::vector<vantrel::host::PlannedSample> &plan) -> size_t {
        size_t seen = 0;
        for (size_t i = 0; i < plan.size(); ++i)
            if (plan[i].sync && ++seen == 2)
                return i;
        return plan.size();
    };

    for (bool discontinuity : {true, false}) {
        SCOPED_TRACE(discontinuity ? "discontinuity" : "no discontinuity");
        size_t idr = 0;
        const std::vector<Output> out =
            RunStream("cavlc_baseline", Timed(SyncMarking::IdrPictures, T), [&](std::vector<vantrel::host::PlannedSample> &plan) {
                idr = secondIdr(plan);
                ASSERT_LT(idr, plan.size());
                plan[idr].discontinuity = discontinuity;
                for (size_t i = idr; i < plan.size(); ++i) {
                    plan[i].start -= 4 * T / 5;
                    plan[i].stop -= 4 * T / 5;
                }
            });
        ASSERT_GT(out.size(), 20u);
        size_t restarts = 0;
        for (size_t i = 1; i < out.size(); ++i) {
            if (out[i].discontinuity) {
                ++restarts;
                EXPECT_EQ(legacy::FF_I_TYPE, out[i].pictType);
                EXPECT_EQ(T + 15 * kPicture - 4 * T / 5, out[i].start);
                EXPECT_LT(out[i].start, out[i - 1].start);
            } else {
                EXPECT_GE(out[i].start, out[i - 1].start) << i;
            }
        }
        EXPECT_EQ(discontinuity ? 1u : 0u, restarts);
        if (!discontinuity) {
            // The IDR picture's earlier time is held at the last output time.
            const REFERENCE_TIME held = out[14].start;
            EXPECT_EQ(T + 14 * kPicture, held);
            EXPECT_EQ(held, out[15].start);
        }
    }
}

// A sync time at the end of the time range: the following pictures stay at the largest time
// instead of running past it.
TEST(Timing, TimesNearTheEndOfTheRangeStopThere)
{
    VTEST_REQUIRE_FIXTURES();
    SourceConfig config = ManualSource();
    config.timing = Timing::None;
    const REFERENCE_TIME last = INT64_MAX;
    const std::vector<Output> out = RunStream("cavlc_baseline", config, [&](std::vector<vantrel::host::PlannedSample> &plan) {
        ASSERT_FALSE(plan.empty());
        plan[0].hasTime = plan[0].hasStop = true;
        plan[0].start = plan[0].stop = last - kPicture / 2;
        plan[0].sync = true;
    });
    ASSERT_GT(out.size(), 3u);
    EXPECT_EQ(last - kPicture / 2, out[0].start);
    for (size_t i = 1; i < out.size(); ++i) {
        EXPECT_EQ(last, out[i].start) << i;
        EXPECT_EQ(last, out[i].stop) << i;
    }
}

// A stream without timing information (time base 0/1): the duration is 0, so every picture has
// the time of the last sync-point sample that an I or P picture took.
TEST(Timing, WithoutTimingInformationPicturesKeepTheSyncTime)
{
    VTEST_REQUIRE_SHARED();
    const std::string path = vtest::TestdataDir() + "/openh264/BA1_Sony_D.jsv";
    const std::vector<uint8_t> bytes = vtest::ReadFile(path);
    ASSERT_FALSE(bytes.empty()) << path;
    SourceConfig config = Timed(SyncMarking::FirstOnly, 7000000);
    Chain chain(bytes, config, SinkFor(Layout::YV12));
    ASSERT_TRUE(chain.ok()) << chain.error;
    ASSERT_EQ(S_OK, chain.Run());
    chain.DeliverAll();
    EXPECT_EQ(0, A::CodecContext(chain.filter)->time_base.num);
    const std::vector<RecordedSample> samples = chain.Samples();
    ASSERT_GT(samples.size(), 10u);
    for (const RecordedSample &s : samples) {
        EXPECT_EQ(7000000, s.start);
        EXPECT_EQ(7000000, s.stop);
    }
}

}  // namespace
