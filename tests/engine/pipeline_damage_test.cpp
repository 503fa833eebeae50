// Damaged input through the pipelined decoder: one and two decoder threads show the same pictures
// and give the same results, also when a slice is cut short or its bytes are hit. A slice that
// one thread decodes must not fail with two (the decode loop would then flush and lose every
// picture up to the next intra one), and one that one thread fails must fail with two.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <random>

#include "decode_util.h"
#include "pipeline_util.h"

using etest::Decoder;
using etest::IsSlice;
using etest::Loaded;
using etest::Md5s;
using etest::PipeStats;

namespace {

struct Outcome {
    std::vector<std::string> md5s;
    std::vector<int> results;
    PipeStats stats;
};

// Every unit of `l` through a decoder that recovers as the filter does, unit i taking
// sizes[i] bytes of `data` from its offset.
Outcome DecodeUnits(const Loaded& l, const std::vector<uint8_t>& data, const std::vector<size_t>& sizes,
                int threads) {
    etest::DecoderOptions o;
    o.threads = threads;
    o.recover = true;
    Decoder d(o);
    Outcome r;
    EXPECT_TRUE(d.Open());
    for (size_t i = 0; i < l.units.size(); i++) d.Decode(data.data() + l.units[i].offset, sizes[i]);
    d.Drain();
    r.md5s = Md5s(d.pictures());
    r.results = d.results();
    EXPECT_TRUE(etest::EngineStats(legacy_test_real_context(d.ctx()), &r.stats));
    return r;
}

std::vector<size_t> WholeUnits(const Loaded& l) {
    std::vector<size_t> s;
    for (const auto& u : l.units) s.push_back(u.size);
    return s;
}

// Bytes of unit i up to its last non-zero byte (the framer leaves a 4-byte start code's leading
// zero on the unit before it, which a cut must not count).
size_t PayloadSize(const Loaded& l, size_t i) {
    size_t n = l.units[i].size;
    while (n > 4 && l.data[l.units[i].offset + n - 1] == 0) n--;
    return n;
}

Loaded LoadAny(const char* name, bool shared) {
    if (!shared) return etest::Load(name);
    Loaded l;
    for (const auto& s : vtest::SharedStreams())
        if (s.name == name) l.stream = s;
    if (l.stream.path.empty()) return l;
    l.data = vtest::ReadFile(l.stream.path);
    l.units = vtest::SplitAnnexB(l.data);
    l.ok = !l.data.empty();
    return l;
}

// Cuts of the last bytes of slices, in frame, MBAFF and field pictures: the over-read rule at the
// end of a slice decides whether the slice fails, and the two threads' decoders must decide
// alike. `firstSlices` picks the slices that start a picture (or field), else the later slices of
// a picture.
struct CutCase {
    const char* stream;
    bool shared;
    bool firstSlices;
    size_t maxSlices;  // the first this many slices of that kind
    int maxCut;        // bytes 1 to maxCut
    bool mbaff;        // the slices go to the MBAFF and field driver
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.stream << (c.firstSlices ? ", first slices" : ", later slices") << ", cuts 1 to " << c.maxCut;
}

class PipelineDamage : public testing::TestWithParam<CutCase> {};

TEST_P(PipelineDamage, CutSliceEndsGiveTheSamePicturesAsOneThread) {
    const CutCase& c = GetParam();
    if (c.shared) {
        VTEST_REQUIRE_SHARED();
    } else {
        VTEST_REQUIRE_FIXTURES();
    }
    Loaded l = LoadAny(c.stream, c.shared);
    if (c.shared && l.stream.path.empty()) GTEST_SKIP() << c.stream << " is not among the shared streams";
    ASSERT_TRUE(l.ok);
    std::vector<size_t> slices;
    for (size_t i = 0; i < l.units.size() && slices.size() < c.maxSlices; i++)
        if (IsSlice(l, i) && etest::FirstMbZero(l, i) == c.firstSlices) slices.push_back(i);
    ASSERT_FALSE(slices.empty());

    int failedByOne = 0, tried = 0;
    for (size_t u : slices) {
        for (int cut = 1; cut <= c.maxCut; cut++) {
            SCOPED_TRACE("unit " + std::to_string(u) + " cut by " + std::to_string(cut));
            auto sizes = WholeUnits(l);
            sizes[u] = PayloadSize(l, u) - cut;
            Outcome one = DecodeUnits(l, l.data, sizes, 1);
            Outcome two = DecodeUnits(l, l.data, sizes, 2);
            ASSERT_EQ(two.results, one.results);
            ASSERT_EQ(two.md5s.size(), one.md5s.size());
            ASSERT_EQ(two.md5s, one.md5s);
            EXPECT_GT(two.stats.slices, 0);
            if (c.mbaff) {
                EXPECT_GT(two.stats.mbaffSlices, 0);
            }
            failedByOne += one.results[u] < 0;
            tried++;
        }
    }
    // Some of these cuts are failures of the slice, so the comparison held the failing path too.
    EXPECT_GT(failedByOne, 0) << "none of " << tried << " cuts failed a slice";
    RecordProperty("cuts", tried);
    RecordProperty("failed", failedByOne);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, PipelineDamage,
    testing::Values(CutCase{"cabac_main_b", false, true, 16, 8, false},
                    CutCase{"slice_mbs_129", false, true, 8, 8, false},
                    CutCase{"slice_mbs_129", false, false, 8, 8, false},  // the picture's last MB
                    CutCase{"slices_cabac", false, false, 16, 8, false},
                    CutCase{"mbaff_slice_200", false, true, 8, 8, true},
                    CutCase{"mbaff_slice_200", false, false, 8, 8, true},
                    CutCase{"fate-samples/FRext/FRExt4_Panasonic.avc", true, true, 24, 8, true}),
    [](const testing::TestParamInfo<CutCase>& i) {
        std::string n;
        for (const char* p = i.param.stream; *p; p++) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n + (i.param.firstSlices ? "_first" : "_later");
    });

// Seeded damage of slices, half of it near their ends (where the over-read rule decides) and half
// anywhere: the same pictures and results with one and two threads, for every seed.
TEST(PipelineDamage, RandomDamageGivesTheSamePicturesAsOneThread) {
    VTEST_REQUIRE_FIXTURES();
    int failures = 0;
    for (const char* name : {"slices_cabac", "mbaff_slice_200", "cabac_main_b", "mbaff_cabac"}) {
        Loaded l = etest::Load(name);
        ASSERT_TRUE(l.ok) << name;
        std::vector<size_t> slices;
        for (size_t i = 0; i < l.units.size(); i++)
            if (IsSlice(l, i)) slices.push_back(i);
        for (unsigned seed = 1; seed <= 12; seed++) {
            SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            auto data = l.data;
            auto sizes = WholeUnits(l);
            for (int hits = 1 + rng() % 4; hits > 0; hits--) {
                size_t u = slices[rng() % slices.size()];
                size_t payload = PayloadSize(l, u);
                if (payload < 6) continue;
                size_t reach = rng() % 2 ? std::min<size_t>(8, payload - 5) : payload - 5;
                size_t byte = payload - 1 - rng() % reach;  // past the NAL header
                if (rng() % 3 == 0)
                    sizes[u] = std::min(sizes[u], byte + 1);
                else
                    data[l.units[u].offset + byte] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            Outcome one = DecodeUnits(l, data, sizes, 1);
            Outcome two = DecodeUnits(l, data, sizes, 2);
            EXPECT_EQ(two.results, one.results);
            EXPECT_EQ(two.md5s.size(), one.md5s.size());
            EXPECT_EQ(two.md5s, one.md5s);
            failures += static_cast<int>(std::count(one.results.begin(), one.results.end(), -1));
        }
    }
    EXPECT_GT(failures, 0) << "the damage never failed a slice";
}

}  // namespace
