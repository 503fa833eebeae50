// Damaged and hostile streams through a whole graph: the filter keeps decoding, delivers only
// well-formed pictures, ends the stream and stops cleanly; a clean stream behind the damage
// decodes as it does alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "MediaTypes.h"
#include "robust_helpers.h"

namespace {

using namespace vtrobust;

struct Clean {
    std::vector<uint8_t> bytes;
    int width = 0, height = 0;
    std::vector<std::string> md5s;
};

Clean CleanDecode(const char *name)
{
    Clean c;
    c.bytes = StreamBytes(name);
    vantrel::host::SpsInfo info;
    if (!vantrel::host::FindStreamSps(c.bytes.data(), c.bytes.size(), &info))
        return c;
    c.width = info.width;
    c.height = info.height;
    const RunResult r = RunStream(c.bytes, ManualSource(Chunking::NalUnits, c.width, c.height));
    c.md5s = Yv12Md5s(r.samples);
    return c;
}

// Seeds per damage: 4, or VANTREL_ROBUST_SEEDS for a longer hunt.
uint32_t SeedCount()
{
    const char *env = getenv("VANTREL_ROBUST_SEEDS");
    const long n = env ? strtol(env, nullptr, 10) : 0;
    return n > 0 ? static_cast<uint32_t>(n) : 4;
}

void ExpectCleanRun(const RunResult &r)
{
    ASSERT_TRUE(r.connected);
    EXPECT_TRUE(r.endOfStream) << "the end of the stream did not reach the sink";
    EXPECT_EQ(S_OK, r.stop);
    ExpectWellFormed(r.samples);
}

// The last n pictures of out are the last n of clean: whatever the damage did to the decoder
// (it may have raised its reordering depth for good), the pictures it holds at the end of the
// stream come out.
void ExpectTail(const std::vector<std::string> &clean, const std::vector<std::string> &out, size_t n)
{
    ASSERT_GE(clean.size(), n);
    ASSERT_GE(out.size(), n) << "too few pictures after the damage";
    const std::vector<std::string> tail(out.end() - static_cast<ptrdiff_t>(n), out.end());
    if (std::vector<std::string>(clean.end() - static_cast<ptrdiff_t>(n), clean.end()) == tail)
        return;
    ADD_FAILURE() << "the pictures after the damage differ from the clean decode";
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(clean[clean.size() - n + i], tail[i]) << "picture " << i << " of the tail";
}

// Every kind of damage, four seeds each (VANTREL_ROBUST_SEEDS for more), on streams of each
// entropy coder, an interlaced one and one that changes size. The clean stream follows the
// damaged one (in random sample sizes, so that unit boundaries fall anywhere): once its first
// IDR picture has passed, its pictures come out as in a clean decode.
TEST(HostileStreams, DamageAnywhereLeavesTheFilterDecoding)
{
    VTEST_REQUIRE_FIXTURES();
    struct Case {
        const char *stream;
        size_t tail;  // pictures of the clean copy compared at the end
    };
    const Case cases[] = {{"cavlc_baseline", 15}, {"cabac_main_b", 18}, {"mbaff_cabac", 5}, {"size_change", 5}};
    const Damage damages[] = {Damage::BitFlips,     Damage::Truncate,  Damage::Insert,
                              Damage::Delete,       Damage::Garbage,   Damage::ZeroRuns,
                              Damage::ShuffleUnits, Damage::DropUnits, Damage::DuplicateUnits,
                              Damage::AllGarbage};
    for (const Case &c : cases) {
        const Clean clean = CleanDecode(c.stream);
        ASSERT_GT(clean.md5s.size(), c.tail) << c.stream;
        for (Damage d : damages) {
            for (uint32_t seed = 1; seed <= SeedCount(); ++seed) {
                SCOPED_TRACE(std::string(c.stream) + ", " + DamageName(d) + ", seed " + std::to_string(seed));
                std::vector<uint8_t> bytes = Damaged(clean.bytes, d, seed);
                bytes.insert(bytes.end(), clean.bytes.begin(), clean.bytes.end());
                SourceConfig config = ManualSource(Chunking::Random, clean.width, clean.height);
                config.seed = seed;
                config.minChunk = 1;
                config.maxChunk = 3000;
                const RunResult r = RunStream(bytes, config);
                ExpectCleanRun(r);
                ExpectTail(clean.md5s, Yv12Md5s(r.samples), c.tail);
            }
        }
    }
}

// Sample boundaries anywhere (start codes split at every position, one byte per sample, random
// sizes) give exactly the pictures of one unit per sample.
TEST(HostileStreams, SampleBoundariesAnywhereGiveTheSamePictures)
{
    VTEST_REQUIRE_FIXTURES();
    for (const char *name : {"cavlc_baseline", "slices_cabac"}) {
        const Clean clean = CleanDecode(name);
        ASSERT_FALSE(clean.md5s.empty());
        struct Cut {
            Chunking chunking;
            size_t size;
            uint32_t seed;
            size_t maxChunk;
        };
        const Cut cuts[] = {{Chunking::Fixed, 1, 0, 0},    {Chunking::Fixed, 2, 0, 0},   {Chunking::Fixed, 3, 0, 0},
                            {Chunking::Fixed, 4, 0, 0},    {Chunking::Fixed, 5, 0, 0},   {Chunking::Fixed, 7, 0, 0},
                            {Chunking::Random, 0, 1, 6},   {Chunking::Random, 0, 2, 64}, {Chunking::Random, 0, 3, 1500},
                            {Chunking::Random, 0, 4, 20000}};
        for (const Cut &cut : cuts) {
            SCOPED_TRACE(std::string(name) + (cut.chunking == Chunking::Fixed ? ", fixed " : ", random ") +
                         std::to_string(cut.size) + "/" + std::to_string(cut.seed));
            SourceConfig config = ManualSource(cut.chunking, clean.width, clean.height);
            config.chunkSize = cut.size;
            config.seed = cut.seed;
            config.minChunk = 1;
            config.maxChunk = cut.maxChunk;
            config.timing = Timing::None;
            const RunResult r = RunStream(clean.bytes, config);
            ExpectCleanRun(r);
            EXPECT_EQ(clean.md5s, Yv12Md5s(r.samples));
        }
    }
}

// Samples of nothing, a sample larger than the framer's whole buffer and samples of only zero
// bytes between the units of a clean stream.
TEST(HostileStreams, EmptyOversizedAndZeroSamples)
{
    VTEST_REQUIRE_FIXTURES();
    const Clean clean = CleanDecode("cavlc_baseline");
    ASSERT_GT(clean.md5s.size(), 15u);
    std::vector<uint8_t> bytes = clean.bytes;
    const size_t cleanSize = bytes.size();
    std::vector<uint8_t> zeros(InputFramer::kBufferSize + 17, 0);
    bytes.insert(bytes.end(), zeros.begin(), zeros.end());
    bytes.insert(bytes.end(), clean.bytes.begin(), clean.bytes.end());

    PushSource *source = MakeSource(bytes, ManualSource(Chunking::NalUnits, clean.width, clean.height));
    ASSERT_NE(nullptr, source);
    std::vector<vantrel::host::PlannedSample> &plan = source->Plan();
    // Unit samples of the first copy, empty samples between them, one giant zero sample, then the
    // second copy in units.
    std::vector<vantrel::host::PlannedSample> edited;
    for (const vantrel::host::PlannedSample &s : plan) {
        if (s.offset >= cleanSize && s.offset < cleanSize + zeros.size())
            continue;
        if (s.offset + s.size > cleanSize && s.offset < cleanSize) {
            vantrel::host::PlannedSample head = s;
            head.size = cleanSize - s.offset;
            edited.push_back(head);
            continue;
        }
        edited.push_back(s);
        vantrel::host::PlannedSample empty = s;
        empty.offset = s.offset + s.size;
        empty.size = 0;
        empty.hasTime = false;
        edited.push_back(empty);
    }
    vantrel::host::PlannedSample big;
    big.offset = cleanSize;
    big.size = zeros.size();
    // The giant sample goes between the copies.
    for (size_t i = 0; i < edited.size(); ++i) {
        if (edited[i].offset >= cleanSize) {
            edited.insert(edited.begin() + static_cast<ptrdiff_t>(i), big);
            break;
        }
    }
    plan = edited;

    Graph g(source, SinkTaking());
    ASSERT_TRUE(g.Connected());
    ASSERT_EQ(S_OK, g.graph->Run());
    g.source->DeliverRest(true);
    EXPECT_TRUE(g.sink->WaitForEndOfStream(20000));
    EXPECT_EQ(S_OK, g.graph->Stop());
    const std::vector<RecordedSample> samples = g.sink->Samples();
    ExpectWellFormed(samples);
    ExpectTail(clean.md5s, Yv12Md5s(samples), 15);
}

// ---------------------------------------------------------------------------------------------
// Length-prefixed (AVC1) input

// The units of a length-prefixed payload: offsets of each prefix and the size of prefix + unit.
std::vector<vtest::Unit> PrefixedUnits(const std::vector<uint8_t> &p, int lengthSize)
{
    std::vector<vtest::Unit> units;
    size_t at = 0;
    while (at + lengthSize <= p.size()) {
        uint32_t len = 0;
        for (int i = 0; i < lengthSize; ++i)
            len = (len << 8) | p[at + i];
        const size_t size = lengthSize + static_cast<size_t>(len);
        if (at + size > p.size())
            break;
        units.push_back({at, size});
        at += size;
    }
    return units;
}

void WriteLength(std::vector<uint8_t> &p, size_t at, int lengthSize, uint32_t value)
{
    for (int i = lengthSize - 1; i >= 0; --i, value >>= 8)
        p[at + i] = static_cast<uint8_t>(value);
}

struct Avc1Clean {
    std::vector<uint8_t> payload;
    CMediaType type;
    std::vector<std::string> md5s;
    int width = 0, height = 0;
};

// The AVC1 form of a stream as the push source makes it (payload and offered type), decoded.
Avc1Clean Avc1Decode(const char *name, int lengthSize)
{
    Avc1Clean c;
    const std::vector<uint8_t> bytes = StreamBytes(name);
    SourceConfig config;
    config.autoStream = false;
    config.form = InputForm::LengthPrefixed;
    config.nalLengthSize = lengthSize;
    PushSource *source = MakeSource(bytes, config);
    if (!source)
        return c;
    c.payload = source->Payload();
    c.type = source->OfferedType();
    c.width = source->StreamInfo().width;
    c.height = source->StreamInfo().height;
    Graph g(source, SinkTaking());
    EXPECT_TRUE(g.Connected());
    if (!g.Connected())
        return c;
    EXPECT_EQ(S_OK, g.graph->Run());
    g.source->DeliverRest(true);
    c.md5s = Yv12Md5s(g.sink->Samples());
    return c;
}

// Delivers a length-prefixed payload in samples of one unit each (as planned by the caller),
// offering type.
RunResult RunPrefixed(const std::vector<uint8_t> &payload, const std::vector<vtest::Unit> &samples,
                      const CMediaType &type, int width, int height)
{
    RunResult result;
    SourceConfig config = ManualSource(Chunking::Fixed, width, height);
    config.timing = Timing::None;
    PushSource *source = MakeSource(payload, config);
    if (!source)
        return result;
    std::vector<vantrel::host::PlannedSample> plan;
    for (const vtest::Unit &u : samples) {
        vantrel::host::PlannedSample s;
        s.offset = u.offset;
        s.size = u.size;
        plan.push_back(s);
    }
    source->Plan() = plan;
    Graph g(source, SinkTaking(), &type);
    result.connected = g.Connected();
    if (!result.connected)
        return result;
    if (FAILED(g.graph->Run()))
        return result;
    g.source->DeliverRest(true);
    result.endOfStream = g.sink->WaitForEndOfStream(20000);
    result.stop = g.graph->Stop();
    result.samples = g.sink->Samples();
    return result;
}

// Lengths that lie: beyond the buffer, beyond the stream, zero, the sign bit, one past the
// unit. The framer waits for a unit that cannot complete until its buffer overflows, then
// frames again from the next sample: the clean copies behind it decode.
TEST(HostileStreams, LengthPrefixesThatLie)
{
    VTEST_REQUIRE_FIXTURES();
    for (int lengthSize : {4, 2}) {
        const char *name = "cavlc_baseline";
        const Avc1Clean clean = Avc1Decode(name, lengthSize);
        ASSERT_FALSE(clean.md5s.empty()) << name << " " << lengthSize;
        const std::vector<vtest::Unit> units = PrefixedUnits(clean.payload, lengthSize);
        ASSERT_FALSE(units.empty());
        const uint32_t maxLength = lengthSize == 4 ? 0xFFFFFFFFu : (1u << (8 * lengthSize)) - 1;
        struct Lie {
            const char *name;
            uint32_t length;
        };
        // Zero and one past the unit put the framer out of step for good (the prefixes carry
        // no marker to find the next unit by): only a clean run is asked for. A unit longer
        // than the buffer can never complete: the framer overflows and frames again from the
        // next sample, so the copies behind it decode.
        const Lie lies[] = {{"largest", maxLength},
                            {"sign bit", maxLength / 2 + 1},
                            {"zero", 0},
                            {"one past the unit",
                             static_cast<uint32_t>(units[units.size() / 2].size - lengthSize + 1)}};
        for (const Lie &lie : lies) {
            SCOPED_TRACE(std::string(name) + ", prefix " + std::to_string(lengthSize) + ", " + lie.name);
            const bool swallows = static_cast<uint64_t>(lie.length) + lengthSize > InputFramer::kBufferSize;
            // One copy with the lie on a unit in its middle, then (for a unit that cannot
            // complete) enough clean copies to overflow the framer's buffer, then three more.
            std::vector<uint8_t> payload = clean.payload;
            WriteLength(payload, units[units.size() / 2].offset, lengthSize, lie.length);
            const size_t copies = swallows ? InputFramer::kBufferSize / clean.payload.size() + 4 : 3;
            std::vector<vtest::Unit> samples = units;
            for (size_t k = 0; k < copies; ++k) {
                const size_t base = payload.size();
                payload.insert(payload.end(), clean.payload.begin(), clean.payload.end());
                for (const vtest::Unit &u : units)
                    samples.push_back({base + u.offset, u.size});
            }
            const RunResult r = RunPrefixed(payload, samples, clean.type, clean.width, clean.height);
            ExpectCleanRun(r);
            if (swallows)
                ExpectTail(clean.md5s, Yv12Md5s(r.samples), std::min<size_t>(clean.md5s.size(), 10));
        }
        // Random lengths on every unit, and a stream cut inside a prefix: no crash, clean stop.
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(name) + ", prefix " + std::to_string(lengthSize) + ", random lengths " +
                         std::to_string(seed));
            std::vector<uint8_t> payload = clean.payload;
            std::mt19937 rng(seed);
            for (const vtest::Unit &u : units)
                if (rng() % 3 == 0)
                    WriteLength(payload, u.offset, lengthSize, rng() & maxLength);
            payload.resize(payload.size() - (lengthSize > 1 ? clean.payload.size() - units.back().offset - 1 : 0));
            std::vector<vtest::Unit> samples;
            for (size_t at = 0; at < payload.size();) {
                const size_t n = std::min<size_t>(payload.size() - at, 1 + rng() % 2000);
                samples.push_back({at, n});
                at += n;
            }
            ExpectCleanRun(RunPrefixed(payload, samples, clean.type, clean.width, clean.height));
        }
    }
}

// The MPEG2VIDEOINFO block of an AVC1 type with another sequence header.
CMediaType WithSequenceHeader(const CMediaType &type, const std::vector<uint8_t> &header, DWORD declared)
{
    CMediaType out(type);
    const size_t cb = 132 + header.size();
    BYTE *p = out.ReallocFormatBuffer(static_cast<ULONG>(cb));
    if (!p)
        return out;
    memcpy(p + 116, &declared, 4);
    if (!header.empty())
        memcpy(p + 132, header.data(), header.size());
    return out;
}

// Sequence headers of the format block whose unit lengths lie, or whose units are not what
// they say: the connection may refuse them; a started stream never crashes and stops cleanly.
TEST(HostileStreams, SequenceHeadersThatLie)
{
    VTEST_REQUIRE_FIXTURES();
    const Avc1Clean clean = Avc1Decode("cavlc_baseline", 4);
    ASSERT_FALSE(clean.md5s.empty());
    ASSERT_GE(clean.type.cbFormat, 132u + 6);
    const std::vector<uint8_t> header(clean.type.pbFormat + 132, clean.type.pbFormat + clean.type.cbFormat);
    const std::vector<vtest::Unit> units = PrefixedUnits(clean.payload, 4);
    const uint16_t first = static_cast<uint16_t>((header[0] << 8) | header[1]);

    struct Lie {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> edit;
    };
    auto setLength = [](std::vector<uint8_t> &h, size_t at, uint16_t v) {
        h[at] = static_cast<uint8_t>(v >> 8);
        h[at + 1] = static_cast<uint8_t>(v);
    };
    const Lie lies[] = {
        {"first length 0xFFFF", [&](std::vector<uint8_t> &h) { setLength(h, 0, 0xFFFF); }},
        {"first length one past the header",
         [&](std::vector<uint8_t> &h) { setLength(h, 0, static_cast<uint16_t>(h.size() - 1)); }},
        {"first length zero", [&](std::vector<uint8_t> &h) { setLength(h, 0, 0); }},
        {"second length past the end",
         [&](std::vector<uint8_t> &h) {
             if (h.size() > first + 4u)
                 setLength(h, 2 + first, 0x4000);
         }},
        {"one byte", [](std::vector<uint8_t> &h) { h.resize(1); }},
        {"length only", [](std::vector<uint8_t> &h) { h.resize(2); }},
        {"parameter set cut", [&](std::vector<uint8_t> &h) { h.resize(2 + first / 2); setLength(h, 0, first / 2); }},
        {"garbage", [](std::vector<uint8_t> &h) {
             std::mt19937 rng(7);
             for (size_t i = 2; i < h.size(); ++i)
                 h[i] = static_cast<uint8_t>(rng());
         }},
        {"the units repeated 200 times", [](std::vector<uint8_t> &h) {
             const std::vector<uint8_t> one = h;
             for (int i = 0; i < 199; ++i)
                 h.insert(h.end(), one.begin(), one.end());
         }},
        {"all 0xFF", [](std::vector<uint8_t> &h) { std::fill(h.begin(), h.end(), 0xFF); }},
    };
    size_t started = 0;
    for (const Lie &lie : lies) {
        SCOPED_TRACE(lie.name);
        std::vector<uint8_t> h = header;
        lie.edit(h);
        const CMediaType type = WithSequenceHeader(clean.type, h, static_cast<DWORD>(h.size()));
        const RunResult r = RunPrefixed(clean.payload, units, type, clean.width, clean.height);
        if (!r.connected)
            continue;  // refused at the connection: a clear result
        ++started;
        ExpectCleanRun(r);
    }
    EXPECT_GT(started, 0u);
}

}  // namespace

namespace {

// Real streams of every profile and field structure, a spread of them each damaged in one of
// the ways in turn: the filter decodes what it can and stops cleanly.
TEST(HostileStreams, DamagedRealStreams)
{
    VTEST_REQUIRE_SHARED();
    const std::vector<vtest::Stream> streams = vtest::SharedStreams();
    const Damage damages[] = {Damage::BitFlips, Damage::Garbage, Damage::ZeroRuns,     Damage::DropUnits,
                              Damage::Insert,   Damage::Delete,  Damage::ShuffleUnits, Damage::Truncate};
    size_t run = 0, pictures = 0, considered = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        const std::vector<uint8_t> clean = vtest::ReadFile(streams[i].path);
        // Streams of some length (the smallest hold a picture or two), every second one.
        if (clean.size() < 20000 || clean.size() > (1u << 20) || considered++ % 2 != 0)
            continue;
        vantrel::host::SpsInfo info;
        if (!vantrel::host::FindStreamSps(clean.data(), clean.size(), &info))
            continue;
        const Damage d = damages[run % (sizeof damages / sizeof damages[0])];
        SCOPED_TRACE(streams[i].name + ", " + DamageName(d));
        SourceConfig config = ManualSource(Chunking::Random, info.width, info.height);
        config.seed = static_cast<uint32_t>(i + 1);
        config.maxChunk = 6000;
        const RunResult r = RunStream(Damaged(clean, d, static_cast<uint32_t>(i + 1)), config);
        ExpectCleanRun(r);
        pictures += r.samples.size();
        ++run;
    }
    EXPECT_GT(pictures, 100u);
    EXPECT_GT(run, 10u);
}

// Bits flipped in the parameter sets only (sizes, crops, profiles and reference counts that
// lie), in every output layout and at half size: each changed size reconnects or drops, every
// delivered picture fits its buffer, and the clean copy behind decodes.
TEST(HostileStreams, LyingParameterSetsInEveryLayout)
{
    VTEST_REQUIRE_FIXTURES();
    const GUID *layouts[] = {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_ARGB32,
                             &MEDIASUBTYPE_RGB24};
    // A progressive stream and an interlaced one (blended on delivery).
    for (const char *name : {"cavlc_baseline", "mbaff_cabac"}) {
        const std::vector<uint8_t> clean = StreamBytes(name);
        const std::vector<vtest::Unit> units = vtest::SplitAnnexB(clean);
        for (const GUID *layout : layouts) {
            for (LONG half : {0, 1}) {
                for (uint32_t seed = 1; seed <= 4; ++seed) {
                    SCOPED_TRACE(std::string(name) + ", layout " + std::to_string(layout->Data1) +
                                 (half ? ", half size" : "") + ", seed " + std::to_string(seed));
                    std::mt19937 rng(seed * 31 + half);
                    std::vector<uint8_t> bytes = clean;
                    for (const vtest::Unit &u : units) {
                        const int type = vtest::UnitType(clean.data(), u);
                        if ((type == 7 || type == 8) && u.size > 5) {
                            for (int k = 0; k < 3; ++k) {
                                const size_t at = u.offset + 4 + rng() % (u.size - 4);
                                bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                            }
                        }
                    }
                    bytes.insert(bytes.end(), clean.begin(), clean.end());
                    SourceConfig config = ManualSource(Chunking::NalUnits, 176, 144);
                    Graph g(MakeSource(bytes, config), SinkTaking(*layout));
                    ASSERT_TRUE(g.Connected());
                    EXPECT_EQ(S_OK, g.filter->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &half, 0, 0, 0));
                    ASSERT_EQ(S_OK, g.graph->Run());
                    g.source->DeliverRest(true);
                    EXPECT_TRUE(g.sink->WaitForEndOfStream(20000));
                    EXPECT_EQ(S_OK, g.graph->Stop());
                    const std::vector<RecordedSample> samples = g.sink->Samples();
                    ExpectWellFormed(samples);
                    EXPECT_GE(samples.size(), 15u) << "the clean copy decodes";
                }
            }
        }
    }
}

}  // namespace

namespace {

// Sample times at the ends of the 64-bit range, negative and repeating, with discontinuities on
// every sample or none: output times never go backwards between discontinuities, and nothing
// overflows (the sanitizer build checks the arithmetic).
TEST(HostileStreams, TimesAtTheEndsOfTheRangeAndDiscontinuitiesEverywhere)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cabac_main_b");
    struct Times {
        REFERENCE_TIME first;
        REFERENCE_TIME step;
    };
    const Times times[] = {{INT64_MAX - 10, 1}, {INT64_MAX, 0}, {INT64_MIN, 1}, {INT64_MIN / 2, INT64_MAX / 8},
                           {-400000, 400000}, {0, -400000}, {INT64_MAX / 2, INT64_MAX / 4}};
    for (const Times &t : times) {
        for (bool everySample : {false, true}) {
            SCOPED_TRACE(std::to_string(t.first) + " + k * " + std::to_string(t.step) +
                         (everySample ? ", a discontinuity on every sample" : ""));
            SourceConfig config = ManualSource(Chunking::Random, 176, 144);
            config.maxChunk = 2500;
            config.timing = Timing::None;
            PushSource *source = MakeSource(bytes, config);
            ASSERT_NE(nullptr, source);
            // The times are planned here, saturating at the ends of the range.
            REFERENCE_TIME time = t.first;
            for (vantrel::host::PlannedSample &p : source->Plan()) {
                p.hasTime = true;
                p.hasStop = true;
                p.start = time;
                p.stop = time;
                p.sync = true;
                p.discontinuity = everySample;
                if (__builtin_add_overflow(time, t.step, &time))
                    time = t.step > 0 ? INT64_MAX : INT64_MIN;
            }
            source->Plan().front().discontinuity = true;
            RunResult r;
            {
                Graph g(source, SinkTaking());
                ASSERT_TRUE(g.Connected());
                ASSERT_EQ(S_OK, g.graph->Run());
                g.source->DeliverRest(true);
                r.connected = true;
                r.endOfStream = g.sink->WaitForEndOfStream(20000);
                r.stop = g.graph->Stop();
                r.samples = g.sink->Samples();
            }
            ExpectCleanRun(r);
            EXPECT_FALSE(r.samples.empty());
        }
    }
}

// Null samples handed to the input pin directly, stopped and running.
TEST(HostileStreams, NullSamplesOnTheInputPin)
{
    VTEST_REQUIRE_FIXTURES();
    Graph g(MakeSource(StreamBytes("cavlc_baseline"), ManualSource(Chunking::NalUnits, 176, 144)), SinkTaking());
    ASSERT_TRUE(g.Connected());
    IMemInputPin *input = nullptr;
    ASSERT_EQ(S_OK, g.filter->GetPin(0)->QueryInterface(IID_IMemInputPin, reinterpret_cast<void **>(&input)));
    EXPECT_NE(S_OK, input->Receive(nullptr));
    ASSERT_EQ(S_OK, g.graph->Run());
    for (int i = 0; i < 5; ++i)
        g.source->DeliverNext();
    input->Receive(nullptr);  // any answer; the stream goes on
    g.source->DeliverRest(true);
    EXPECT_TRUE(g.sink->WaitForEndOfStream(20000));
    EXPECT_EQ(S_OK, g.graph->Stop());
    input->Release();
    ExpectWellFormed(g.sink->Samples());
    EXPECT_GT(g.sink->SampleCount(), 20u);
}

}  // namespace

namespace {

// Input whose framing is not what its type says: length-prefixed units offered as a start-code
// stream ('AVC1' in upper case) and a start-code stream offered as length-prefixed ('avc1').
TEST(HostileStreams, FramingThatDoesNotMatchTheType)
{
    VTEST_REQUIRE_FIXTURES();
    const Avc1Clean clean = Avc1Decode("cavlc_baseline", 4);
    ASSERT_FALSE(clean.md5s.empty());
    const std::vector<uint8_t> annexB = StreamBytes("cavlc_baseline");

    CMediaType upper = clean.type;
    reinterpret_cast<VIDEOINFOHEADER2 *>(upper.pbFormat)->bmiHeader.biCompression = kFourCC_AVC1;
    struct Case {
        const char *name;
        const std::vector<uint8_t> *payload;
        const CMediaType *type;
    };
    const Case cases[] = {{"length-prefixed units as a start-code stream", &clean.payload, &upper},
                          {"a start-code stream as length-prefixed units", &annexB, &clean.type}};
    for (const Case &c : cases) {
        for (uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            SourceConfig config = ManualSource(Chunking::Random, clean.width, clean.height);
            config.seed = seed;
            config.maxChunk = 4000;
            config.timing = Timing::None;
            ExpectCleanRun(RunStream(*c.payload, config, c.type));
        }
    }
}

}  // namespace
