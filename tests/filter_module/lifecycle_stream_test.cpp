// Start and stop cycles of one filter that decodes a real stream in each run: both thread counts,
// Annex B and length-prefixed input (4- and 2-byte prefixes, dwFlags 0 standing for 4). Each run
// starts from a fresh decoder, so every run delivers the same pictures; stopping leaves no thread
// behind.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "graph_helpers.h"

namespace {

using vantrel::host::InputForm;
using vantrel::host::SourceConfig;
using vtfilter::FilterGraphChain;
using A = VantrelTestAccess;

// Zeroes the four bytes at offset 128 of the format block, where MPEG2VIDEOINFO keeps dwFlags. The
// block must hold 128 + 4 = 132 bytes for the write to stay inside it; a shorter one is left as it
// is.
void ClearDwFlags(CMediaType &type)
{
    const DWORD zero = 0;
    if (type.cbFormat >= 132)
        std::memcpy(type.pbFormat + 128, &zero, 4);
}

struct Form {
    const char *name;
    InputForm form;
    int nalLengthSize;
    // Clears only the field in the media type. nalLengthSize stays 4 in such a case, both for the
    // source and for the values expected below.
    bool zeroFlags;
};

class LifecycleStream : public ::testing::TestWithParam<std::tuple<int, Form>> {};

TEST_P(LifecycleStream, EveryRunDecodesTheStreamAfresh)
{
    VTEST_REQUIRE_FIXTURES();
    const int threads = std::get<0>(GetParam());
    const Form form = std::get<1>(GetParam());
    const std::vector<uint8_t> stream = vtest::ReadFile(vtest::GeneratedStream("cabac_main_b").path);
    ASSERT_FALSE(stream.empty());

    SourceConfig config;
    config.form = form.form;
    config.nalLengthSize = form.nalLengthSize;
    FilterGraphChain chain(stream, config, form.zeroFlags ? ClearDwFlags : nullptr);
    ASSERT_EQ(S_OK, chain.inputResult);
    ASSERT_EQ(S_OK, chain.outputResult);
    Vantrel *v = chain.v();
    EXPECT_EQ(form.form == InputForm::LengthPrefixed, A::LengthPrefixed(v) != FALSE);
    A::SetThreads(v, threads);

    // A copy, not a reference: the loop appends these entries to the source's own plan, and
    // inserting a vector's range into itself is not allowed.
    const std::vector<vantrel::host::PlannedSample> plan = chain.source->Plan();
    // Taken before the first Pause, so that threads started by a run count as a surplus over it.
    const int threadsBefore = vtfilter::ThreadCountBaseline();
    size_t firstRunPictures = 0;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run > 0)  // the source goes on where it stopped: plan the stream once more
            chain.source->Plan().insert(chain.source->Plan().end(), plan.begin(), plan.end());
        // Without this, the second run would count the first run's pictures as well and miss the
        // comparison below.
        chain.sink->ClearSamples();
        ASSERT_EQ(S_OK, chain.graph->Pause());
        // Fetched anew in each run, because Stop drops the context and a pointer kept from the run
        // before would be stale.
        legacy::AVCodecContext *ctx = A::CodecContext(v);
        ASSERT_NE(nullptr, ctx);
        EXPECT_EQ(threads, ctx->thread_count);
        if (form.form == InputForm::LengthPrefixed) {
            EXPECT_EQ(form.nalLengthSize, ctx->nal_length_size);
            EXPECT_EQ(static_cast<uint32_t>(form.nalLengthSize), A::Framer(v).LengthSize());
            EXPECT_GT(ctx->extradata_size, 0);
        } else {
            EXPECT_EQ(nullptr, ctx->extradata);
        }
        ASSERT_EQ(S_OK, chain.graph->Run());
        EXPECT_EQ(S_OK, chain.source->DeliverRest(false));
        for (HRESULT hr : chain.source->Results())
            EXPECT_EQ(S_OK, hr);
        const std::vector<vantrel::host::RecordedSample> samples = chain.sink->Samples();
        // Has to be an ASSERT: front() on an empty vector is undefined.
        ASSERT_GT(samples.size(), 0u);
        EXPECT_TRUE(samples.front().discontinuity);  // the first picture of every run
        // Run 0 sets the count and so matches itself; runs 1 and 2 are the real comparison.
        if (run == 0)
            firstRunPictures = samples.size();
        EXPECT_EQ(firstRunPictures, samples.size());
        ASSERT_EQ(S_OK, chain.graph->Stop());
        EXPECT_EQ(nullptr, A::CodecContext(v));
        EXPECT_FALSE(A::Framer(v).IsOpen());
        EXPECT_EQ(threadsBefore, vtfilter::ThreadCountSettlingTo(threadsBefore));
    }
}

const Form kForms[] = {
    {"AnnexB", InputForm::AnnexB, 4, false},
    {"Avc1Prefix4", InputForm::LengthPrefixed, 4, false},
    {"Avc1Flags0", InputForm::LengthPrefixed, 4, true},
    {"Avc1Prefix2", InputForm::LengthPrefixed, 2, false},
};

// Two thread counts times four forms give eight tests. gtest needs unique names made of letters,
// digits and underscores, hence form plus count, as in Avc1Prefix2_2Threads.
INSTANTIATE_TEST_SUITE_P(ThreadsAndForms, LifecycleStream,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(kForms)),
                         [](const ::testing::TestParamInfo<std::tuple<int, Form>> &info) {
                             return std::string(std::get<1>(info.param).name) + "_" +
                                    std::to_string(std::get<0>(info.param)) + "Threads";
                         });

}  // namespace

