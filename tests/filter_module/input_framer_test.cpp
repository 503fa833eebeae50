// The input framer: Annex B and length-prefixed framing, compaction, the drop, and split samples.
#include "InputFramer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// The allocator's limit (libavutil), for allocations that fail on demand.
extern "C" void av_max_alloc(size_t max);

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds the samples one by one and collects every unit handed out (and consumed).
std::vector<Bytes> Feed(InputFramer& f, const std::vector<Bytes>& samples)
{
    std::vector<Bytes> units;
    for (const Bytes& s : samples) {
        static const BYTE kDummy = 0;
        EXPECT_EQ(S_OK, f.AppendBytes(s.empty() ? &kDummy : s.data(), static_cast<uint32_t>(s.size())));
        for (uint32_t n; (n = f.NextUnit()) != 0;) {
            EXPECT_EQ(n, f.UnitEnd() - f.UnitStart());
            EXPECT_LE(f.UnitEnd(), f.FillOffset());
            units.emplace_back(f.UnitData(), f.UnitData() + n);
            f.ConsumeUnit(n);
        }
        EXPECT_LE(f.ReadOffset(), f.FillOffset());
        EXPECT_LE(f.FillOffset(), f.Capacity());
    }
    return units;
}

std::vector<Bytes> FeedOne(BOOL lp, uint32_t lengthSize, const std::vector<Bytes>& samples)
{
    InputFramer f;
    EXPECT_EQ(S_OK, f.Open(lp));
    f.SetLengthSize(lengthSize);
    return Feed(f, samples);
}

// Annex B: 00 00 00 01 67 ... 00 00 01 68 ... 00 00 01 65 ...
const Bytes kAnnexB = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x1e, 0x00, 0x00, 0x01, 0x68, 0xce,
                       0x3c, 0x80, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x33};

TEST(InputFramerAnnexB, UnitsOfOneSample)
{
    auto units = FeedOne(FALSE, 0, {kAnnexB});
    ASSERT_EQ(2u, units.size());
    // The first unit starts at the second byte (the 4-byte start code's leading zero is skipped)
    // and ends just before 00 00 01 68; the second runs to 00 00 01 65; the third waits.
    EXPECT_EQ(Bytes(kAnnexB.begin() + 1, kAnnexB.begin() + 8), units[0]);
    EXPECT_EQ(Bytes(kAnnexB.begin() + 8, kAnnexB.begin() + 15), units[1]);
}

struct AnnexBCase {
    const char* name;
    std::vector<Bytes> samples;
    std::vector<Bytes> units;  // expected
    int scanAfter;             // expected m_nScan after the last sample (-1: not checked)
};

TEST(InputFramerAnnexB, EdgeCases)
{
    const std::vector<AnnexBCase> cases = {
        {"start code split after 00 00",
         {{0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00}, {0x01, 0x65, 0x11}},
         {{0x00, 0x00, 0x01, 0x09, 0x10}},
         -1},
        {"start code split after 00",
         {{0x00, 0x00, 0x01, 0x09, 0x10, 0x00}, {0x00, 0x01, 0x65}},
         {{0x00, 0x00, 0x01, 0x09, 0x10}},
         -1},
        {"data ending in 00 00 01 holds no start code yet",
         {{0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00, 0x01}},
         {},
         5},
        {"00 00 01 completed by one more byte",
         {{0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00, 0x01}, {0x41}},
         {{0x00, 0x00, 0x01, 0x09, 0x10}},
         -1},
        {"one byte without a start code", {{0x00}}, {}, 0},
        {"two bytes without a start code", {{0x00, 0x00}}, {}, 0},
        {"garbage before the first start code is skipped",
         {{0x12, 0x00, 0x34, 0x00, 0x01, 0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00, 0x01, 0x41}},
         {{0x00, 0x00, 0x01, 0x09, 0x10}},
         -1},
        {"long run of zeros before 01",
         {{0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x41, 0x00, 0x00, 0x01, 0x42}},
         {{0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x01, 0x41}},
         -1},
        {"00 01 and 00 00 02 are not start codes",
         {{0x00, 0x00, 0x01, 0x09, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x41}},
         {{0x00, 0x00, 0x01, 0x09, 0x00, 0x01, 0x00, 0x00, 0x02}},
         -1},
        {"zero-length append changes nothing", {{}, {}}, {}, 0},
    };
    for (const AnnexBCase& c : cases) {
        SCOPED_TRACE(c.name);
        InputFramer f;
        ASSERT_EQ(S_OK, f.Open(FALSE));
        EXPECT_EQ(c.units, Feed(f, c.samples));
        if (c.scanAfter >= 0) {
            EXPECT_EQ(c.scanAfter, f.ScanOffset());
        }
    }
}

TEST(InputFramerAnnexB, FindStartCode)
{
    struct Case {
        Bytes data;
        int result;
        int cursor;  // offset after the call
    };
    const std::vector<Case> cases = {
        {{0x00, 0x00, 0x01, 0x65}, 0x65, 0},
        {{0x00, 0x00, 0x00, 0x01, 0x67}, 0x67, 1},
        {{0x11, 0x22, 0x00, 0x00, 0x01, 0x00}, 0x00, 2},
        {{0x00, 0x00, 0x01}, -1, 3},
        {{0x00, 0x01, 0x00, 0x00}, -1, 4},
        {{0x33, 0x44}, -1, 2},
        {{}, -1, 0},
    };
    for (const Case& c : cases) {
        const BYTE* cur = c.data.data();
        const BYTE* end = c.data.data() + c.data.size();
        EXPECT_EQ(c.result, InputFramer::FindStartCode(&cur, end));
        EXPECT_EQ(c.cursor, cur - c.data.data());
    }
}

Bytes Prefixed(uint32_t lengthSize, const Bytes& body)
{
    Bytes out;
    for (uint32_t i = lengthSize; i-- > 0;)
        out.push_back(i < 4 ? static_cast<uint8_t>(body.size() >> (8 * i)) : 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(InputFramerLengthPrefixed, EdgeCases)
{
    const Bytes five = {1, 2, 3, 4, 5}, three = {6, 7, 8};
    Bytes both = Prefixed(4, five);
    Bytes second = Prefixed(4, three);
    both.insert(both.end(), second.begin(), second.end());

    // 00 00 00 05 + 5 bytes, 00 00 00 03 + 3 bytes: units of 9 and 7 bytes, then 0.
    auto units = FeedOne(TRUE, 4, {both});
    ASSERT_EQ(2u, units.size());
    EXPECT_EQ(Prefixed(4, five), units[0]);
    EXPECT_EQ(Prefixed(4, three), units[1]);

    // A prefix of value 0 gives a unit of the prefix alone.
    units = FeedOne(TRUE, 4, {{0, 0, 0, 0, 0, 0, 0, 1, 9}});
    ASSERT_EQ(2u, units.size());
    EXPECT_EQ(Bytes({0, 0, 0, 0}), units[0]);
    EXPECT_EQ(Bytes({0, 0, 0, 1, 9}), units[1]);

    // 1- and 2-byte prefixes; a prefix split across samples; a body split across samples.
    EXPECT_EQ(std::vector<Bytes>({Prefixed(1, five)}), FeedOne(TRUE, 1, {Prefixed(1, five)}));
    EXPECT_EQ(std::vector<Bytes>({Prefixed(2, three)}), FeedOne(TRUE, 2, {{0x00}, {0x03, 6}, {7, 8}}));

    // A prefix longer than 4 bytes: only its last 4 bytes count.
    EXPECT_EQ(std::vector<Bytes>({{0xff, 0, 0, 0, 1, 7}}), FeedOne(TRUE, 5, {{0xff, 0, 0, 0, 1, 7}}));
}

TEST(InputFramerLengthPrefixed, HugeLengthNeverCompletesAndTheDropRecovers)
{
    InputFramer f;
    ASSERT_EQ(S_OK, f.Open(TRUE));
    f.SetLengthSize(4);
    // 0xFFFFFFFC + 4 would wrap to 0 in 32 bits; it must simply never complete.
    const Bytes huge = {0xff, 0xff, 0xff, 0xfc, 1, 2, 3};
    EXPECT_TRUE(Feed(f, {huge}).empty());
    EXPECT_EQ(InputFramer::kUnitBegun, f.State());
    // Fill the buffer with unit-less bytes until the drop: the next length is read from zero.
    Bytes filler(InputFramer::kBufferSize - 100, 0xAB);
    EXPECT_TRUE(Feed(f, {filler}).empty());
    const Bytes next = Prefixed(4, {1, 2, 3});
    // A unit beyond the largest buffer never makes it grow.
    EXPECT_EQ(InputFramer::kBufferSize, f.Capacity());
    Bytes big(200, 0);  // does not fit behind the data: drop, then the sample is framed from byte 0
    std::copy(next.begin(), next.end(), big.begin());
    auto units = Feed(f, {big});
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(next, units[0]);
}

TEST(InputFramer, CompactionKeepsTheBegunUnit)
{
    for (BOOL lp : {FALSE, TRUE}) {
        SCOPED_TRACE(lp ? "length-prefixed" : "Annex B");
        InputFramer f;
        ASSERT_EQ(S_OK, f.Open(lp));
        f.SetLengthSize(4);
        // Consume a large first unit, begin a second one near the end, then append a sample that
        // fits only after compaction.
        const uint32_t firstBody = InputFramer::kBufferSize - 4096;
        Bytes first, secondHead, secondTail, closing;
        if (lp) {
            first = Prefixed(4, Bytes(firstBody, 0x11));
            Bytes second = Prefixed(4, Bytes(6000, 0x22));
            secondHead.assign(second.begin(), second.begin() + 3000);
            secondTail.assign(second.begin() + 3000, second.end());
        } else {
            first = {0, 0, 1, 0x65};
            first.resize(firstBody, 0x11);
            Bytes second = {0, 0, 1, 0x41};
            second.resize(6000, 0x22);
            first.insert(first.end(), second.begin(), second.begin() + 3000);
            secondTail.assign(second.begin() + 3000, second.end());
            closing = {0, 0, 1, 0x09, 0x10};
        }
        std::vector<Bytes> samples = {first};
        if (!secondHead.empty())
            samples.push_back(secondHead);
        samples.push_back(secondTail);
        if (!closing.empty())
            samples.push_back(closing);
        auto units = Feed(f, samples);
        ASSERT_EQ(2u, units.size());
        EXPECT_EQ(lp ? firstBody + 4 : firstBody, units[0].size());
        EXPECT_EQ(lp ? 6004u : 6000u, units[1].size());
        EXPECT_EQ(0x22, units[1].back());
        EXPECT_LT(f.FillOffset(), 10000u);  // the consumed bytes were moved out
    }
}

// A start code or a length prefix split across two samples, where the second sample fits only
// after the unconsumed bytes are moved to the front: the split is still found.
TEST(InputFramer, SplitAcrossACompaction)
{
    const uint32_t firstSize = InputFramer::kBufferSize - 4096;
    for (BOOL lp : {FALSE, TRUE}) {
        SCOPED_TRACE(lp ? "length-prefixed" : "Annex B");
        Bytes first, second;
        std::vector<Bytes> expected;
        if (lp) {
            // A whole unit that fills most of the buffer, then the first half of a prefix.
            first = Prefixed(4, Bytes(firstSize - 6, 0x11));
            expected.push_back(first);
            first.insert(first.end(), {0x00, 0x00});
            // The prefix's second half with its body, then one more unit.
            second = {0x00, 0x05, 1, 2, 3, 4, 5};
            expected.push_back({0x00, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5});
            const Bytes last = Prefixed(4, Bytes(4993, 0x33));
            second.insert(second.end(), last.begin(), last.end());
            expected.push_back(last);
        } else {
            // A unit that fills most of the buffer, a short unit, then 00 00 of a start code.
            first = {0x00, 0x00, 0x01, 0x65};
            first.resize(firstSize - 16, 0x11);
            expected.push_back(first);
            Bytes shortUnit = {0x00, 0x00, 0x01, 0x41};
            shortUnit.resize(14, 0x22);
            expected.push_back(shortUnit);
            first.insert(first.end(), shortUnit.begin(), shortUnit.end());
            first.insert(first.end(), {0x00, 0x00});
            // 01 09 completes the start code; its unit ends at the start code that closes the sample.
            second = {0x01, 0x09};
            second.resize(4996, 0x33);
            Bytes third = {0x00, 0x00};
            third.insert(third.end(), second.begin(), second.end());
            expected.push_back(third);
            second.insert(second.end(), {0x00, 0x00, 0x01, 0x0a});
        }
        ASSERT_EQ(firstSize, first.size());
        ASSERT_GT(second.size(), InputFramer::kBufferSize - firstSize);  // does not fit behind the data
        InputFramer f;
        ASSERT_EQ(S_OK, f.Open(lp));
        f.SetLengthSize(4);
        EXPECT_EQ(expected, Feed(f, {first, second}));
        EXPECT_LT(f.FillOffset(), 10000u);  // the bytes were moved to the front
    }
}

// Every split point of a small stream, in both modes, gives the same units as one sample.
TEST(InputFramer, SplitPointsSweep)
{
    Bytes annexB;
    std::vector<Bytes> expectedAnnexB;
    Bytes lp;
    std::vector<Bytes> expectedLp;
    const std::vector<Bytes> bodies = {{0x67, 0x42, 0x00}, {0x68, 0xce}, {0x65, 0x00, 0x00, 0x03, 0x01},
                                       {0x41, 0x9a}, {0x01}, {0x41, 0x00}};
    for (size_t i = 0; i < bodies.size(); ++i) {
        Bytes u = {0x00, 0x00, 0x01};
        if (i % 2)
            annexB.push_back(0x00);  // some 4-byte start codes: the leading zero ends the previous unit
        u.insert(u.end(), bodies[i].begin(), bodies[i].end());
        if (i > 0 && i % 2)
            expectedAnnexB.back().push_back(0x00);
        annexB.insert(annexB.end(), u.begin(), u.end());
        if (i + 1 < bodies.size())
            expectedAnnexB.push_back(u);
        lp.insert(lp.end(), {0x00, 0x00, 0x00, static_cast<uint8_t>(bodies[i].size())});
        lp.insert(lp.end(), bodies[i].begin(), bodies[i].end());
        expectedLp.push_back(Prefixed(4, bodies[i]));
    }
    ASSERT_EQ(expectedAnnexB, FeedOne(FALSE, 0, {annexB}));
    ASSERT_EQ(expectedLp, FeedOne(TRUE, 4, {lp}));

    for (int mode = 0; mode < 2; ++mode) {
        const Bytes& data = mode ? lp : annexB;
        const auto& expected = mode ? expectedLp : expectedAnnexB;
        for (size_t a = 0; a <= data.size(); ++a) {
            for (size_t b = a; b <= data.size(); ++b) {
                SCOPED_TRACE("mode " + std::to_string(mode) + " splits " + std::to_string(a) + "," +
                             std::to_string(b));
                auto got = FeedOne(mode, 4,
                                   {Bytes(data.begin(), data.begin() + a), Bytes(data.begin() + a, data.begin() + b),
                                    Bytes(data.begin() + b, data.end())});
                ASSERT_EQ(expected, got);
            }
        }
    }
}

// A large unit: Annex B, a start code, a slice header byte and body bytes without zeros;
// length-prefixed, a 4-byte prefix and the body.
Bytes LargeUnit(BOOL lp, uint32_t body)
{
    Bytes u = lp ? Prefixed(4, Bytes(body, 0x11)) : Bytes{0x00, 0x00, 0x01, 0x65};
    if (!lp)
        u.resize(4 + body, 0x11);
    return u;
}

// Sets the allocator's limit for one scope.
struct AllocLimit {
    explicit AllocLimit(size_t max) { av_max_alloc(max); }
    ~AllocLimit() { av_max_alloc(INT32_MAX); }
};

// Units larger than the first buffer (a 3840x2160 IDR picture takes 4 MB and more) grow it,
// whether they arrive in pieces or in one sample; each run starts again at 2 MiB.
TEST(InputFramer, UnitsLargerThanTheFirstBufferGrowIt)
{
    const uint32_t kBody = 4400000;
    for (BOOL lp : {FALSE, TRUE}) {
        for (size_t piece : {size_t(65536), size_t(0)}) {
            SCOPED_TRACE(std::string(lp ? "length-prefixed" : "Annex B") + (piece ? ", in pieces" : ", one sample"));
            const Bytes first = lp ? Prefixed(4, {0x67, 0x42}) : Bytes{0x00, 0x00, 0x01, 0x67, 0x42};
            const Bytes big = LargeUnit(lp, kBody);
            const Bytes closing = lp ? Prefixed(4, {0x41, 0x9a}) : Bytes{0x00, 0x00, 0x01, 0x41, 0x9a};
            Bytes all = first;
            all.insert(all.end(), big.begin(), big.end());
            all.insert(all.end(), closing.begin(), closing.end());
            std::vector<Bytes> samples;
            if (!piece)
                samples = {first, big, closing};
            for (size_t at = 0; piece && at < all.size(); at += piece)
                samples.emplace_back(all.begin() + at, all.begin() + std::min(all.size(), at + piece));
            InputFramer f;
            ASSERT_EQ(S_OK, f.Open(lp));
            f.SetLengthSize(4);
            const std::vector<Bytes> units = Feed(f, samples);
            std::vector<Bytes> expected = {first, big};
            if (lp)
                expected.push_back(closing);
            ASSERT_EQ(expected.size(), units.size());
            EXPECT_TRUE(expected == units);
            EXPECT_GT(f.Capacity(), InputFramer::kBufferSize);
            EXPECT_LE(f.Capacity(), InputFramer::kMaxBufferSize);
            EXPECT_EQ(0u, f.Capacity() % 16);
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(f.Buffer()) % 16);
            f.Close();
            ASSERT_EQ(S_OK, f.Open(lp));
            EXPECT_EQ(InputFramer::kBufferSize, f.Capacity());
        }
    }
}

// A unit that never ends grows the buffer up to the bound and no further; then the drop, and
// framing recovers.
TEST(InputFramer, AnEndlessUnitStopsGrowingAtTheBound)
{
    InputFramer f;
    ASSERT_EQ(S_OK, f.Open(FALSE));
    EXPECT_TRUE(Feed(f, {{0x00, 0x00, 0x01, 0x65}}).empty());
    const Bytes piece(4 << 20, 0x11);
    uint32_t largest = 0;
    for (uint64_t fed = 0; fed < uint64_t(InputFramer::kMaxBufferSize) + 2 * piece.size(); fed += piece.size()) {
        EXPECT_TRUE(Feed(f, {piece}).empty());
        largest = std::max(largest, f.Capacity());
    }
    EXPECT_EQ(InputFramer::kMaxBufferSize, largest);
    EXPECT_LT(f.FillOffset(), InputFramer::kMaxBufferSize) << "the unit was dropped";
    const Bytes next = {0x00, 0x00, 0x01, 0x41, 0x01, 0x00, 0x00, 0x01, 0x41, 0x02};
    const std::vector<Bytes> units = Feed(f, {next});
    ASSERT_EQ(1u, units.size());
    EXPECT_EQ(Bytes(next.begin(), next.begin() + 5), units[0]);
}

// Hands out and consumes every complete unit.
std::vector<Bytes> Drain(InputFramer& f)
{
    std::vector<Bytes> units;
    for (uint32_t n; (n = f.NextUnit()) != 0;) {
        units.emplace_back(f.UnitData(), f.UnitData() + n);
        f.ConsumeUnit(n);
    }
    return units;
}

// Feeds count filler bytes (0x11: no start code, no zero) in pieces; no unit completes.
void FeedFiller(InputFramer& f, uint64_t count)
{
    static const Bytes piece(1 << 20, 0x11);
    for (uint64_t left = count; left > 0;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, piece.size()));
        ASSERT_EQ(S_OK, f.AppendBytes(piece.data(), n));
        ASSERT_EQ(0u, f.NextUnit());
        left -= n;
    }
}

// A unit that needs exactly the bound (Annex B: with the next start code and its header byte;
// length-prefixed: with its prefix) completes in a buffer of exactly the bound, whether it grows
// piece by piece or arrives in one sample; one byte more and it is dropped (length-prefixed:
// known from the prefix, so the buffer never grows; one sample: discarded).
TEST(InputFramer, GrowthAtExactlyTheBound)
{
    const uint32_t kMax = InputFramer::kMaxBufferSize;
    struct Case {
        BOOL lp;
        bool oneSample;
        uint32_t over;
        size_t units;       // complete units expected
        uint32_t capacity;  // at the end
    } cases[] = {
        {FALSE, false, 0, 1, kMax}, {FALSE, false, 1, 0, kMax}, {TRUE, false, 0, 1, kMax},
        {TRUE, false, 1, 0, InputFramer::kBufferSize}, {FALSE, true, 0, 1, kMax}, {TRUE, true, 0, 1, kMax},
        {TRUE, true, 1, 0, InputFramer::kBufferSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lp ? "length-prefixed" : "Annex B") + (c.oneSample ? " in one sample" : "") +
                     (c.over ? ", one byte over" : ", exact"));
        InputFramer f;
        ASSERT_EQ(S_OK, f.Open(c.lp));
        f.SetLengthSize(4);
        const uint32_t unit = c.lp ? kMax + c.over : kMax + c.over - 4;
        const uint32_t body = unit - 4;
        const Bytes head = c.lp ? Bytes{uint8_t(body >> 24), uint8_t(body >> 16), uint8_t(body >> 8), uint8_t(body)}
                                : Bytes{0x00, 0x00, 0x01, 0x65};
        // The last sample: the next start code, or the unit's last byte.
        const Bytes tail = c.lp ? Bytes{0x11} : Bytes{0x00, 0x00, 0x01, 0x41};
        std::vector<Bytes> units;
        if (c.oneSample) {
            Bytes all = head;
            all.resize(c.lp ? unit : unit + tail.size(), 0x11);
            std::copy(tail.begin(), tail.end(), all.end() - tail.size());
            EXPECT_EQ(c.over ? E_INVALIDARG : S_OK, f.AppendBytes(all.data(), static_cast<uint32_t>(all.size())));
            units = Drain(f);
        } else {
            EXPECT_TRUE(Feed(f, {head}).empty());
            FeedFiller(f, c.lp ? body - 1 : body);
            units = Feed(f, {tail});
        }
        ASSERT_EQ(c.units, units.size());
        EXPECT_EQ(c.capacity, f.Capacity());
        if (c.units) {
            EXPECT_EQ(unit, units[0].size());
            EXPECT_TRUE(std::equal(head.begin(), head.end(), units[0].begin()));
            EXPECT_EQ(0x11, units[0].back());
        } else if (!c.lp && !c.oneSample) {
            EXPECT_EQ(tail.size(), f.FillOffset()) << "the unit was dropped, the start code kept";
        }
    }
}

// A whole unit of size bytes (its start code or prefix included) filled with fill.
Bytes UnitOf(BOOL lp, uint32_t size, uint8_t fill)
{
    if (lp)
        return Prefixed(4, Bytes(size - 4, fill));
    Bytes u = {0x00, 0x00, 0x01, 0x41};
    u.resize(size, fill);
    return u;
}

// Bytes appended while a unit is handed out (between NextUnit and ConsumeUnit) keep that unit:
// NextUnit hands it out again, its bytes are where UnitData() now points (a compaction or a
// larger buffer moves them), and ConsumeUnit passes over exactly it. When the append drops it
// instead, ConsumeUnit leaves the new sample alone, which is framed from its first byte.
TEST(InputFramer, AppendingWhileAUnitIsHandedOut)
{
    const uint32_t C = InputFramer::kBufferSize;
    enum Move { kCompaction, kGrowth, kDrop };
    for (BOOL lp : {FALSE, TRUE}) {
        for (Move move : {kCompaction, kGrowth, kDrop}) {
            SCOPED_TRACE(std::string(lp ? "length-prefixed" : "Annex B") +
                         (move == kCompaction ? ", compaction" : move == kGrowth ? ", growth" : ", drop"));
            InputFramer f;
            ASSERT_EQ(S_OK, f.Open(lp));
            f.SetLengthSize(4);
            AllocLimit limit(move == kDrop ? C : INT32_MAX);
            // The first sample: unit 0 (consumed), unit 1 (handed out), the first 4 bytes of unit 2;
            // 5188 bytes stay free behind them.
            const Bytes unit0 = UnitOf(lp, C - 8192, 0x09), unit1 = UnitOf(lp, 3000, 0x65);
            const Bytes unit2 = UnitOf(lp, move == kCompaction ? 100000 : C + 100000, 0x33);
            const Bytes closing = {0x00, 0x00, 0x01, 0x09, 0x10};
            Bytes first = unit0;
            first.insert(first.end(), unit1.begin(), unit1.end());
            first.insert(first.end(), unit2.begin(), unit2.begin() + 4);
            ASSERT_EQ(S_OK, f.AppendBytes(first.data(), static_cast<uint32_t>(first.size())));
            ASSERT_EQ(unit0.size(), f.NextUnit());
            f.ConsumeUnit(static_cast<uint32_t>(unit0.size()));
            const uint32_t n = f.NextUnit();
            ASSERT_EQ(unit1.size(), n);

            // Compaction and growth: the rest of unit 2 (then, Annex B, the start code that ends
            // it). Drop: a sample that fits the buffer only without the held bytes, while no
            // larger buffer can be had, holding one whole unit (Annex B: ended by a start code).
            Bytes second;
            std::vector<Bytes> expected;
            if (move == kDrop) {
                second = UnitOf(lp, C - 1000 - (lp ? 0 : uint32_t(closing.size())), 0x55);
                expected = {second};
            } else {
                second.assign(unit2.begin() + 4, unit2.end());
                expected = {unit2};
            }
            if (!lp)
                second.insert(second.end(), closing.begin(), closing.end());
            ASSERT_EQ(S_OK, f.AppendBytes(second.data(), static_cast<uint32_t>(second.size())));
            if (move != kDrop) {
                EXPECT_EQ(move == kGrowth, f.Capacity() > C);
                ASSERT_EQ(n, f.NextUnit()) << "the unit is handed out again";
                EXPECT_EQ(n, f.UnitEnd() - f.UnitStart());
                EXPECT_TRUE(std::equal(unit1.begin(), unit1.end(), f.UnitData()));
            }
            f.ConsumeUnit(n);
            EXPECT_TRUE(expected == Drain(f));
        }
    }
}

// What cannot be held within the bound, or when the larger buffer cannot be had, is dropped as
// a buffer that cannot grow drops it: everything unconsumed goes, a sample larger than the
// buffer is discarded, and framing recovers with the next sample.
TEST(InputFramer, BeyondTheBoundOrWithoutMemoryTheDropRecovers)
{
    for (int mode = 0; mode < 3; ++mode) {
        const BOOL lp = mode == 1;
        // 0, 1: beyond the bound (Annex B, length-prefixed); 2: no memory for a larger buffer.
        const uint32_t oversize = mode < 2 ? InputFramer::kMaxBufferSize + 1 : InputFramer::kBufferSize + 1;
        SCOPED_TRACE(mode == 0 ? "Annex B" : mode == 1 ? "length-prefixed" : "no memory");
        InputFramer f;
        ASSERT_EQ(S_OK, f.Open(lp));
        f.SetLengthSize(4);
        AllocLimit limit(mode == 2 ? InputFramer::kBufferSize : INT32_MAX);
        const Bytes pending = lp ? Bytes{0, 0, 0, 2, 0x41} : Bytes{0, 0, 1, 0x41, 0x55};
        EXPECT_TRUE(Feed(f, {pending}).empty());
        Bytes oversized(oversize, 0x00);
        EXPECT_EQ(E_INVALIDARG, f.AppendBytes(oversized.data(), static_cast<uint32_t>(oversized.size())));
        EXPECT_EQ(0u, f.FillOffset());
        EXPECT_EQ(0u, f.ReadOffset());
        EXPECT_EQ(InputFramer::kNoUnit, f.State());
        EXPECT_EQ(0u, f.UnitLength());
        EXPECT_EQ(0u, f.NextUnit());
        EXPECT_EQ(InputFramer::kBufferSize, f.Capacity());
        // Exactly the capacity still fits.
        Bytes full(InputFramer::kBufferSize, 0x00);
        EXPECT_EQ(S_OK, f.AppendBytes(full.data(), static_cast<uint32_t>(full.size())));
        if (lp) {
            // The zero prefixes of the full buffer are units of 4 bytes each; skip past them.
            while (uint32_t n = f.NextUnit())
                f.ConsumeUnit(n);
        }
        const Bytes next = lp ? Bytes{0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x41}
                              : Bytes{0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41, 0x9a};
        auto units = Feed(f, {next});
        ASSERT_FALSE(units.empty());
        EXPECT_EQ(lp ? Bytes({0, 0, 0, 1, 0x65}) : Bytes({0, 0, 1, 0x65, 0x88}), units[0]);
        if (mode != 2)
            continue;
        // A unit that has begun and outgrows the buffer without memory for a larger one: dropped
        // when the sample arrives that does not fit, which is then framed from its first byte.
        f.Close();
        ASSERT_EQ(S_OK, f.Open(FALSE));
        const Bytes big = LargeUnit(FALSE, InputFramer::kBufferSize - 100);
        EXPECT_TRUE(Feed(f, {big}).empty());
        const Bytes after = {0x00, 0x00, 0x01, 0x41, 0x01, 0x00, 0x00, 0x01, 0x41, 0x02};
        Bytes tail(200, 0x11);
        tail.insert(tail.end(), after.begin(), after.end());
        units = Feed(f, {tail});
        ASSERT_EQ(1u, units.size());
        EXPECT_EQ(Bytes(after.begin(), after.begin() + 5), units[0]);
        EXPECT_EQ(InputFramer::kBufferSize, f.Capacity());
    }
}

// Without memory for the doubled buffer, one just large enough for the unit still serves.
TEST(InputFramer, GrowthFallsBackToTheBytesNeeded)
{
    InputFramer f;
    ASSERT_EQ(S_OK, f.Open(FALSE));
    AllocLimit limit(3 * 1024 * 1024);
    const Bytes big = LargeUnit(FALSE, 2500000);
    const Bytes closing = {0x00, 0x00, 0x01, 0x41, 0x9a};
    const std::vector<Bytes> units = Feed(f, {Bytes(big.begin(), big.begin() + 1500000),
                                              Bytes(big.begin() + 1500000, big.end()), closing});
    ASSERT_EQ(1u, units.size());
    EXPECT_TRUE(big == units[0]);
    EXPECT_GE(f.Capacity(), big.size());
    EXPECT_LT(f.Capacity(), 3u * 1024 * 1024);
    EXPECT_EQ(0u, f.Capacity() % 16);
}

TEST(InputFramer, NullPointerClosedFramerAndReopen)
{
    InputFramer f;
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(0u, f.Capacity());
    const BYTE b[4] = {0, 0, 1, 0x65};
    // Closed: nothing can be held, nothing is written.
    EXPECT_EQ(E_INVALIDARG, f.AppendBytes(b, sizeof b));
    EXPECT_EQ(0u, f.NextUnit());
    ASSERT_EQ(S_OK, f.Open(FALSE));
    EXPECT_EQ(InputFramer::kBufferSize, f.Capacity());
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(f.Buffer()) % 16);
    EXPECT_EQ(E_POINTER, f.AppendBytes(nullptr, 4));
    EXPECT_EQ(0u, f.FillOffset());
    EXPECT_EQ(S_OK, f.AppendBytes(b, sizeof b));
    f.Close();
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(0u, f.FillOffset());
    ASSERT_EQ(S_OK, f.Open(TRUE));
    EXPECT_TRUE(f.IsLengthPrefixed());
    EXPECT_EQ(0u, f.FillOffset());
    f.Close();
    f.Close();
}

}  // namespace
