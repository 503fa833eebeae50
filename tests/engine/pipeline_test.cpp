// The pipelined CABAC slice decoder (two decoder threads): the same pictures as the one-thread
// engine on every CABAC stream, whatever the executor does with the two jobs; its passes on
// slices made to measure; damaged slices; buffers across a reopen and when they cannot be had.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "decode_util.h"
#include "pipeline_util.h"

extern "C" void av_max_alloc(size_t max);

using etest::DecodeRange;
using etest::DecodeUnit;
using etest::Decoder;
using etest::Executor;
using etest::IsSlice;
using etest::Load;
using etest::Loaded;
using etest::Md5s;
using etest::PipeStats;

namespace {

PipeStats PipelineStats(Decoder& d) {
    PipeStats s;
    EXPECT_TRUE(etest::EngineStats(legacy_test_real_context(d.ctx()), &s));
    return s;
}

struct Decoded {
    std::vector<std::string> md5s;
    std::vector<int> results;
    PipeStats stats;
};

Decoded DecodeWith(const std::vector<uint8_t>& data, int threads, Executor x = Executor::Installed) {
    etest::DecoderOptions o;
    o.threads = threads;
    o.recover = true;
    Decoder d(o);
    Decoded r;
    EXPECT_TRUE(d.Open());
    EXPECT_TRUE(etest::UseExecutor(legacy_test_real_context(d.ctx()), x));
    r.md5s = Md5s(etest::DecodeAnnexB(d, data));
    r.results = d.results();
    r.stats = PipelineStats(d);
    return r;
}

std::vector<std::string> CabacNames() {
    std::vector<std::string> v;
    for (const auto& s : vtest::AllStreams())
        if (s.entropy == "CABAC") v.push_back(s.name);
    if (v.empty()) v.push_back("none");
    return v;
}

// Every CABAC stream: two threads give exactly the pictures and results of one thread, with the
// executor the decoder has, with the jobs really at the same time, and with the reconstruct job
// run before the parse job (the jobs of a pass share nothing either writes). One thread never
// pipelines; two pipeline every slice (frame slices by the frame driver, MBAFF and field slices
// by the other). The one-thread decode itself is held against the reference by the facade tests.
class PipelineExact : public testing::TestWithParam<std::string> {};

TEST_P(PipelineExact, SamePicturesAsOneThread) {
    VTEST_REQUIRE_FIXTURES();
    const vtest::Stream* s = nullptr;
    static const auto all = vtest::AllStreams();
    for (const auto& x : all)
        if (x.name == GetParam()) s = &x;
    ASSERT_NE(s, nullptr);
    auto data = vtest::ReadFile(s->path);
    Decoded one = DecodeWith(data, 1);
    EXPECT_EQ(one.stats.slices, 0);
    ASSERT_FALSE(one.md5s.empty());
    if (!s->shared) {
        EXPECT_TRUE(etest::SameAsReference(one.md5s, etest::RefMd5s(s->refNoLoopFilter)));
    }

    for (Executor x : {Executor::Installed, Executor::Concurrent, Executor::Reversed}) {
        SCOPED_TRACE(etest::Name(x));
        Decoded two = DecodeWith(data, 2, x);
        EXPECT_EQ(two.results, one.results);
        EXPECT_EQ(two.md5s, one.md5s);
        // (Monochrome pictures keep the library's slice decoding.)
        if (GetParam() != "fate-samples/FRext/HPCAMOLQ_BRCM_B.264") {
            EXPECT_GT(two.stats.slices, 0);
        }
        EXPECT_EQ(two.stats.failed, 0);
        if (s->interlace == "progressive") {
            EXPECT_EQ(two.stats.mbaffSlices, 0);
        }
        if (s->interlace.find("field") != std::string::npos || s->interlace.find("MBAFF") != std::string::npos) {
            EXPECT_GT(two.stats.mbaffSlices, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cabac, PipelineExact, testing::ValuesIn(CabacNames()), etest::ParamName);

// CAVLC slices keep the library's slice decoding with two threads too (the size change mixes a
// CAVLC stream with a CABAC one: only the latter's slices are pipelined).
TEST(Pipeline, CavlcSlicesAreNotPipelined) {
    VTEST_REQUIRE_FIXTURES();
    for (const char* name : {"cavlc_baseline", "slices_cavlc", "size_change"}) {
        SCOPED_TRACE(name);
        auto s = vtest::GeneratedStream(name);
        ASSERT_FALSE(s.path.empty());
        auto data = vtest::ReadFile(s.path);
        Decoded two = DecodeWith(data, 2);
        EXPECT_TRUE(etest::SameAsReference(two.md5s, etest::RefMd5s(s.refNoLoopFilter)));
        if (std::string(name) == "size_change") {
            auto cabac = vtest::ReadFile(vtest::GeneratedStream("cabac_high_8x8_wp").path);
            EXPECT_GT(two.stats.slices, 0);
            EXPECT_EQ(two.stats.slices, DecodeWith(cabac, 2).stats.slices);
        } else {
            EXPECT_EQ(two.stats.slices, 0);
        }
    }
}

// A job that the executor reports as failed (its fault guard caught a memory fault in it) fails
// the slice with -1, whichever side it was: the reconstruct side's result counts too, since a
// fault there leaves macroblocks unreconstructed. Nothing else of the slice runs after that pass.
TEST(Pipeline, AFaultingJobFailsTheSlice) {
    VTEST_REQUIRE_FIXTURES();
    auto s = vtest::GeneratedStream("slice_mbs_129");
    ASSERT_FALSE(s.path.empty());
    auto data = vtest::ReadFile(s.path);
    for (Executor x : {Executor::Job0Faults, Executor::Job1Faults}) {
        SCOPED_TRACE(etest::Name(x));
        Decoded r = DecodeWith(data, 2, x);
        EXPECT_GT(r.stats.slices, 0);
        EXPECT_EQ(r.stats.failed, r.stats.slices);
        EXPECT_EQ(r.stats.passes, r.stats.slices) << "one pass per slice, then the failure";
        EXPECT_EQ(r.stats.tailRecords, 0);
        EXPECT_TRUE(r.md5s.empty());
        EXPECT_GT(std::count(r.results.begin(), r.results.end(), -1), 0);
    }
}

// Per slice: the records the slice had, the passes, the parse results and the tail.
struct SliceRun {
    int mbs = 0;  // records reconstructed
    int passes = 0;
    std::vector<int> results;
    int tail = 0;
};

std::vector<SliceRun> SlicesOf(Decoder& d, const Loaded& l, std::vector<uint8_t>* data = nullptr) {
    const auto& bytes = data ? *data : l.data;
    std::vector<SliceRun> v;
    for (size_t i = 0; i < l.units.size(); i++) {
        auto before = PipelineStats(d);
        d.Decode(bytes.data() + l.units[i].offset, l.units[i].size);
        auto after = PipelineStats(d);
        if (after.slices == before.slices) continue;
        SliceRun s;
        s.mbs = after.reconstructed - before.reconstructed;
        s.passes = after.lastPasses;
        s.results.assign(after.lastResults, after.lastResults + std::min(s.passes, 4));
        s.tail = after.tailRecords - before.tailRecords;
        v.push_back(s);
    }
    d.Drain();
    return v;
}

// Slices made to measure: one executor call per started batch of 128 records, every full batch
// reported as 0, the last one by its record count and reconstructed by the tail; an MBAFF batch
// holds 64 whole pairs.
struct Measured {
    const char* stream;
    std::vector<int> sliceMbs;  // the slices of every picture
};

class PipelinePasses : public testing::TestWithParam<Measured> {};

TEST_P(PipelinePasses, OnePassPerBatch) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load(GetParam().stream);
    ASSERT_TRUE(l.ok);
    etest::DecoderOptions o;
    o.threads = 2;
    Decoder d(o);
    ASSERT_TRUE(d.Open());
    auto slices = SlicesOf(d, l);
    const auto& mbs = GetParam().sliceMbs;
    ASSERT_EQ(slices.size() % mbs.size(), 0u);
    ASSERT_FALSE(slices.empty());
    for (size_t i = 0; i < slices.size(); i++) {
        SCOPED_TRACE("slice " + std::to_string(i));
        int n = mbs[i % mbs.size()];
        int passes = (n + 127) / 128;
        int last = n - 128 * (passes - 1);
        EXPECT_EQ(slices[i].mbs, n);
        EXPECT_EQ(slices[i].passes, passes);
        EXPECT_EQ(slices[i].tail, last);
        for (int p = 0; p < std::min(passes, 4); p++)
            EXPECT_EQ(slices[i].results[p], p == passes - 1 ? last : 0) << "pass " << p;
    }
    for (int r : d.results()) EXPECT_GE(r, 0);
    EXPECT_TRUE(etest::SameAsReference(Md5s(d.pictures()), l.ref));
    // Every slice here ends with end_of_slice_flag, also those that reach the picture's end.
    EXPECT_EQ(PipelineStats(d).endedByPosition, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PipelinePasses,
                         testing::Values(Measured{"slice_mbs_128", {128, 16}},
                                         Measured{"slice_mbs_129", {129, 1}},
                                         Measured{"mbaff_slice_200", {200, 196}}),
                         [](const testing::TestParamInfo<Measured>& i) { return std::string(i.param.stream); });

// Field pictures: one macroblock per step on every other row, so a field slice that covers its
// field (top on the even rows, bottom on the odd ones) has exactly half the picture's macroblocks.
TEST(Pipeline, FieldSlicesCoverTheirField) {
    VTEST_REQUIRE_SHARED();
    Loaded l;
    for (const auto& s : vtest::SharedStreams())
        if (s.name == "fate-samples/FRext/Freh7_B.264") l.stream = s;
    if (l.stream.path.empty()) GTEST_SKIP() << "Freh7_B.264 is not among the shared streams";
    l.data = vtest::ReadFile(l.stream.path);
    l.units = vtest::SplitAnnexB(l.data);
    etest::DecoderOptions o;
    o.threads = 2;
    Decoder d(o);
    ASSERT_TRUE(d.Open());
    auto slices = SlicesOf(d, l);
    ASSERT_GT(slices.size(), 10u);
    for (size_t i = 0; i < slices.size(); i++) {
        EXPECT_EQ(slices[i].mbs, 22 * 18 / 2) << "slice " << i;
        EXPECT_EQ(slices[i].passes, 2) << "slice " << i;
    }
    EXPECT_EQ(PipelineStats(d).mbaffSlices, static_cast<int>(slices.size()));
}

// A damaged slice (its data cut short, so the parse runs past its end): -1 from the pass in which
// it fails; what the other job reconstructed in that pass (the previous batch) stays, the records
// of the failing pass are dropped and no tail runs.
TEST(Pipeline, DamageInTheFirstAndInALaterPass) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("mbaff_slice_200");
    ASSERT_TRUE(l.ok);
    size_t first = 0;
    while (first < l.units.size() && !IsSlice(l, first)) first++;
    ASSERT_LT(first, l.units.size());
    struct Case {
        int failingPass;
        int reconstructed;
    };
    for (Case c : {Case{1, 0}, Case{2, 128}}) {
        SCOPED_TRACE("failing pass " + std::to_string(c.failingPass));
        bool seen = false;
        // The cut that makes the first 200-macroblock slice fail in the wanted pass.
        for (int percent = 98; percent > 5 && !seen; percent -= 3) {
            etest::DecoderOptions o;
            o.threads = 2;
            Decoder d(o);
            ASSERT_TRUE(d.Open());
            DecodeRange(d, l, 0, first);
            auto before = PipelineStats(d);
            int r = d.Decode(l.data.data() + l.units[first].offset, l.units[first].size * percent / 100);
            auto after = PipelineStats(d);
            if (r >= 0 || after.lastPasses != c.failingPass) continue;
            seen = true;
            EXPECT_EQ(r, -1);
            EXPECT_FALSE(d.gotPicture());
            EXPECT_EQ(after.failed - before.failed, 1);
            EXPECT_EQ(after.lastResults[c.failingPass - 1], -1);
            for (int p = 0; p + 1 < c.failingPass; p++) EXPECT_EQ(after.lastResults[p], 0);
            EXPECT_EQ(after.reconstructed - before.reconstructed, c.reconstructed);
            EXPECT_EQ(after.tailRecords, before.tailRecords);
            // The decoder goes on: the next picture's slices are pipelined again.
            DecodeRange(d, l, first + 1, l.units.size());
            EXPECT_GT(PipelineStats(d).slices - after.slices, 0);
        }
        EXPECT_TRUE(seen) << "no cut failed in that pass";
    }
}

// A slice whose end_of_slice_flag is lost (its last bytes cut) but whose macroblocks reach the
// end of the picture ends by the position test: the slice is good and its picture complete.
TEST(Pipeline, SliceEndedByThePicturesEnd) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("slice_mbs_129");  // the second slice of each picture is its last macroblock
    ASSERT_TRUE(l.ok);
    int ended = 0, tried = 0;
    for (size_t u = 0; u < l.units.size() && !ended; u++) {
        if (!IsSlice(l, u) || etest::FirstMbZero(l, u)) continue;
        for (size_t cut = 1; cut <= 3 && !ended; cut++) {
            etest::DecoderOptions o;
            o.threads = 2;
            Decoder d(o);
            ASSERT_TRUE(d.Open());
            DecodeRange(d, l, 0, u);
            auto before = PipelineStats(d);
            int r = d.Decode(l.data.data() + l.units[u].offset, l.units[u].size - cut);
            auto after = PipelineStats(d);
            tried++;
            if (r < 0 || after.endedByPosition == before.endedByPosition) continue;
            ended++;
            EXPECT_EQ(after.reconstructed - before.reconstructed, 1);
            for (size_t i = u + 1; i < l.units.size(); i++)
                EXPECT_GE(DecodeUnit(d, l, i), 0);
            d.Drain();
            EXPECT_EQ(d.pictures().size(), l.ref.size()) << "every picture completed";
        }
    }
    EXPECT_GT(ended, 0) << "no cut lost only the flag (" << tried << " tried)";
}

// Closing and reopening the decoder between two pipelined slices: the close frees the old
// decoder's buffers and reconstructing context (counted over the process, so this holds in the
// plain build too), the new decoder allocates its own at its first pipelined slice and decodes as
// a fresh decoder does.
TEST(Pipeline, ReopenBetweenTwoSlices) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("slice_mbs_129");
    ASSERT_TRUE(l.ok);
    size_t first = 0;
    while (first < l.units.size() && !IsSlice(l, first)) first++;
    const int live = etest::LivePipelineBlocks();
    {
        etest::DecoderOptions o;
        o.threads = 2;
        Decoder d(o);
        ASSERT_TRUE(d.Open());
        EXPECT_EQ(etest::LivePipelineBlocks(), live) << "nothing before the first pipelined slice";
        DecodeRange(d, l, 0, first + 1);
        EXPECT_EQ(PipelineStats(d).batchAllocations, 1);
        EXPECT_EQ(etest::LivePipelineBlocks(), live + 2);
        ASSERT_TRUE(d.Reopen());
        EXPECT_EQ(etest::LivePipelineBlocks(), live) << "the close freed them";
        EXPECT_EQ(PipelineStats(d).batchAllocations, 0);
        DecodeRange(d, l, 0, l.units.size());
        d.Drain();
        auto s = PipelineStats(d);
        EXPECT_EQ(s.batchAllocations, 1);
        EXPECT_GT(s.slices, 2);
        EXPECT_EQ(s.failed, 0);
        EXPECT_EQ(etest::LivePipelineBlocks(), live + 2);
        // The second decoder saw the whole stream: its pictures are the reference's.
        EXPECT_TRUE(etest::SameAsReference(Md5s(d.pictures()), l.ref));
    }
    EXPECT_EQ(etest::LivePipelineBlocks(), live) << "the decoder's end freed them";
}

// Batch buffers that cannot be allocated: the slice fails with -1 before any pass; once memory
// is there again the next slices are pipelined.
TEST(Pipeline, BuffersThatCannotBeAllocated) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("slice_mbs_129");
    ASSERT_TRUE(l.ok);
    etest::DecoderOptions o;
    o.threads = 2;
    Decoder d(o);
    ASSERT_TRUE(d.Open());
    size_t first = 0;
    while (first < l.units.size() && !IsSlice(l, first)) first++;
    DecodeRange(d, l, 0, first);
    // A large filler unit first, so that the engine's own unit buffers need not grow later.
    std::vector<uint8_t> filler(64 * 1024, 0xFF);
    filler[0] = filler[1] = 0;
    filler[2] = 1;
    filler[3] = 12;
    filler.back() = 0x80;
    ASSERT_GE(d.Decode(filler.data(), filler.size()), 0);
    // Below one batch buffer (128 records), above everything else this small stream needs.
    av_max_alloc(100000);
    int r = DecodeUnit(d, l, first);
    av_max_alloc(INT_MAX);
    auto s = PipelineStats(d);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(s.slices, 1);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.passes, 0);
    EXPECT_EQ(s.batchAllocations, 0);
    d.Flush();
    DecodeRange(d, l, first, l.units.size());
    d.Drain();
    s = PipelineStats(d);
    EXPECT_EQ(s.batchAllocations, 1);
    EXPECT_EQ(s.failed, 1);
    EXPECT_TRUE(etest::SameAsReference(Md5s(d.pictures()), l.ref));
}

}  // namespace
