// Length-prefixed input: the mode chosen at open, the AVC1 sequence header (2-byte lengths, no
// counts) parsed at the first call with data, and the walk over length-prefixed chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "bitstream_util.h"
#include "decode_util.h"

using etest::Decoder;
using etest::DecoderOptions;
using etest::Md5s;

namespace {

constexpr unsigned kAvc1 = 0x31637661;  // "avc1"
constexpr unsigned kAVC1 = 0x31435641;  // "AVC1"

std::vector<uint8_t> Header(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> h;
    for (const auto& u : units) {
        h.push_back(static_cast<uint8_t>(u.size() >> 8));
        h.push_back(static_cast<uint8_t>(u.size()));
        h.insert(h.end(), u.begin(), u.end());
    }
    return h;
}

std::vector<uint8_t> Prefixed(const std::vector<uint8_t>& nal, int size) {
    std::vector<uint8_t> u;
    for (int k = size - 1; k >= 0; k--) u.push_back(static_cast<uint8_t>(nal.size() >> (8 * k)));
    u.insert(u.end(), nal.begin(), nal.end());
    return u;
}

// Decodes the units of a length-prefixed stream one per call, then drains.
std::vector<etest::Picture> DecodeAvc(Decoder& d, const std::vector<std::vector<uint8_t>>& units,
                                      std::vector<int>* results = nullptr) {
    for (const auto& u : units) {
        int r = d.Decode(u.data(), u.size());
        if (results) results->push_back(r);
    }
    d.Drain();
    return d.pictures();
}

DecoderOptions Avc(const std::vector<uint8_t>& header, int lengthSize, unsigned tag = kAvc1) {
    DecoderOptions o;
    o.lengthPrefixed = true;
    o.sequenceHeader = header;
    o.nalLengthSize = lengthSize;
    o.codecTag = tag;
    return o;
}

size_t LargestUnit(const std::vector<uint8_t>& annexB) {
    size_t m = 0;
    for (const auto& n : etest::NalPayloads(annexB)) m = std::max(m, n.size());
    return m;
}

// Every stream, converted to the length-prefixed form with a header built from its parameter
// sets, gives the pictures of its Annex B decode.
class LengthPrefixed : public testing::TestWithParam<std::string> {};

TEST_P(LengthPrefixed, SamePicturesAsAnnexB) {
    std::string path;
    for (const auto& s : vtest::AllStreams())
        if (s.name == GetParam()) path = s.path;
    if (path.empty()) GTEST_SKIP() << "stream not available: " << GetParam();
    auto data = vtest::ReadFile(path);
    Decoder annexB;
    ASSERT_TRUE(annexB.Open());
    auto expected = Md5s(etest::DecodeAnnexB(annexB, data));
    ASSERT_FALSE(expected.empty());
    auto errors = [](const std::vector<int>& r) {
        return std::vector<int>{static_cast<int>(std::count(r.begin(), r.end(), -1)),
                                static_cast<int>(std::count(r.begin(), r.end(), -88)),
                                static_cast<int>(std::count(r.begin(), r.end(), -99))};
    };
    size_t largest = LargestUnit(data);
    for (int size : {4, 3, 2, 0}) {
        if (size == 2 && largest > 0xFFFF) continue;
        SCOPED_TRACE(size);
        auto avc = etest::ToLengthPrefixed(data, size ? size : 4);
        ASSERT_FALSE(avc.header.empty());
        Decoder d(Avc(avc.header, size));
        ASSERT_TRUE(d.Open());
        std::vector<int> results;
        auto pics = Md5s(DecodeAvc(d, avc.units, &results));
        // A whole unit is walked: the count is the chunk's size; errors are those of Annex B.
        for (size_t i = 0; i < results.size(); i++) {
            if (results[i] >= 0) {
                ASSERT_EQ(results[i], static_cast<int>(avc.units[i].size())) << "unit " << i;
            }
        }
        EXPECT_EQ(errors(results), errors(annexB.results()));
        EXPECT_EQ(pics, expected);
    }
}

std::vector<std::string> StreamNames() {
    std::vector<std::string> v;
    for (const auto& s : vtest::AllStreams()) v.push_back(s.name);
    if (v.empty()) v.push_back("none");
    return v;
}

INSTANTIATE_TEST_SUITE_P(Streams, LengthPrefixed, testing::ValuesIn(StreamNames()), etest::ParamName);

struct Base {
    std::vector<uint8_t> sps, pps;
    std::vector<std::vector<uint8_t>> units;  // the stream's other units, 4-byte prefixed
    std::vector<std::vector<uint8_t>> annexB;  // the same units in Annex B form
    std::vector<std::string> expected;
    bool ok = false;
};

Base LoadBase() {
    Base b;
    auto s = vtest::GeneratedStream("cavlc_baseline");
    if (s.path.empty()) return b;
    auto data = vtest::ReadFile(s.path);
    for (const auto& n : etest::NalPayloads(data)) {
        int type = n[0] & 31;
        if (type == 7 && b.sps.empty()) b.sps = n;
        else if (type == 8 && b.pps.empty()) b.pps = n;
        else if (type != 7 && type != 8) {
            b.units.push_back(Prefixed(n, 4));
            std::vector<uint8_t> a = {0, 0, 1};
            a.insert(a.end(), n.begin(), n.end());
            b.annexB.push_back(a);
        }
    }
    Decoder d;
    if (!d.Open()) return b;
    b.expected = Md5s(etest::DecodeAnnexB(d, data));
    b.ok = !b.sps.empty() && !b.pps.empty() && !b.expected.empty();
    return b;
}

// The forms of the sequence header: accepted ones decode the stream, refused ones make every
// decode call return -1 (also after a flush).
TEST(LengthPrefixed, SequenceHeaderForms) {
    VTEST_REQUIRE_FIXTURES();
    auto b = LoadBase();
    ASSERT_TRUE(b.ok);
    auto good = Header({b.sps, b.pps});
    auto withTail = [&](std::vector<uint8_t> h, std::vector<uint8_t> tail) {
        h.insert(h.end(), tail.begin(), tail.end());
        return h;
    };
    std::vector<uint8_t> spsWithStartCode = b.sps;
    spsWithStartCode.insert(spsWithStartCode.begin() + 4, {0, 0, 1});
    std::vector<uint8_t> spsWithZeros = b.sps;
    spsWithZeros.insert(spsWithZeros.begin() + 4, {0, 0, 0});
    std::vector<uint8_t> filler(300, 0xFF);
    filler[0] = 0x0C;
    filler.back() = 0x80;
    auto truncated = good;
    truncated.resize(good.size() - 2);
    auto longFirst = good;
    longFirst[1] = static_cast<uint8_t>(longFirst[1] + 40);  // the first unit runs past the end

    struct Case {
        const char* what;
        std::vector<uint8_t> header;
        unsigned tag;
        bool accepted;
    } cases[] = {
        {"SPS and PPS", good, kAvc1, true},
        {"tag AVC1", good, kAVC1, true},
        {"one extra zero byte", withTail(good, {0}), kAvc1, true},
        {"two extra zero bytes", withTail(good, {0, 0}), kAvc1, true},
        {"three zero bytes: a unit of length 0", withTail(good, {0, 0, 0}), kAvc1, true},
        {"a unit of length 1 at the end", withTail(good, {0, 1, 0x09}), kAvc1, true},
        {"first byte 1 selects the form without the tag", Header({filler, b.sps, b.pps}), 0, true},
        {"a start code inside the SPS", Header({spsWithStartCode, b.pps}), kAvc1, false},
        {"three zero bytes inside the SPS", Header({spsWithZeros, b.pps}), kAvc1, false},
        {"the last unit cut short", truncated, kAvc1, false},
        {"the first unit longer than the header", longFirst, kAvc1, false},
        {"one byte", {0x01}, kAvc1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Decoder d(Avc(c.header, 4, c.tag));
        ASSERT_TRUE(d.Open());
        std::vector<int> results;
        if (c.accepted) {
            auto pics = Md5s(DecodeAvc(d, b.units, &results));
            for (int r : results) EXPECT_GE(r, 0);
            EXPECT_EQ(pics, b.expected);
        } else {
            for (size_t i = 0; i < 4; i++) {
                EXPECT_EQ(d.Decode(b.units[i].data(), b.units[i].size()), -1);
                EXPECT_FALSE(d.gotPicture());
                if (i == 1) d.Flush();
            }
        }
    }
}

// The mode is decided at open: a header that starts with 0 and no AVC1 tag, or an empty header
// with the tag, leave the decoder reading start codes.
TEST(LengthPrefixed, ModeAtOpen) {
    VTEST_REQUIRE_FIXTURES();
    auto b = LoadBase();
    ASSERT_TRUE(b.ok);
    std::vector<std::vector<uint8_t>> annexB = {etest::AnnexB(b.sps), etest::AnnexB(b.pps)};
    annexB.insert(annexB.end(), b.annexB.begin(), b.annexB.end());
    for (auto o : {Avc(Header({b.sps, b.pps}), 4, 0), Avc({}, 4, kAvc1)}) {
        Decoder d(o);
        ASSERT_TRUE(d.Open());
        EXPECT_EQ(Md5s(DecodeAvc(d, annexB)), b.expected);
    }
    // Length sizes: 0 means 4; other sizes than 1 to 4 are refused at open.
    for (int size : {5, 8, -1}) {
        Decoder d(Avc(Header({b.sps, b.pps}), size));
        EXPECT_FALSE(d.Open()) << size;
        EXPECT_EQ(d.ctx()->codec, nullptr);
    }
}

// The walk over a chunk: a length of 1 skips one byte; a length of 0, one above 2^31 - 1 or one
// past the chunk's end stops the walk quietly.
TEST(LengthPrefixed, WalkCases) {
    VTEST_REQUIRE_FIXTURES();
    auto b = LoadBase();
    ASSERT_TRUE(b.ok);
    size_t first = 0;
    while (first < b.units.size() && (b.units[first][4] & 31) != 5) first++;
    ASSERT_LT(first, b.units.size());
    const auto& idr = b.units[first];
    auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& c) {
        a.insert(a.end(), c.begin(), c.end());
        return a;
    };
    auto longer = idr;
    longer[3] = static_cast<uint8_t>(longer[3] + 1);
    struct Case {
        const char* what;
        std::vector<uint8_t> chunk;
        bool picture;
    } cases[] = {
        {"the unit", idr, true},
        {"length 1, one byte, then the unit", join({0, 0, 0, 1, 0xAB}, idr), true},
        {"length 0 first", join({0, 0, 0, 0}, idr), false},
        {"length 2^31 first", join({0x80, 0, 0, 0}, idr), false},
        {"length past the end", longer, false},
        {"a length field alone", {0, 0, 0x10, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Decoder d(Avc(Header({b.sps, b.pps}), 4));
        ASSERT_TRUE(d.Open());
        int r = d.Decode(c.chunk.data(), c.chunk.size());
        EXPECT_GE(r, 0);
        EXPECT_LE(r, static_cast<int>(c.chunk.size()));
        EXPECT_EQ(d.gotPicture(), c.picture);
        if (c.picture) {
            EXPECT_EQ(d.pictures().back().md5, b.expected[0]);
        }
    }
}

// Three zero bytes end a unit like a start code does: the next length is read from there. Here
// a unit hides the PPS behind 00 00 00 and its length; the IDR slice after it can be decoded only
// when the PPS was found.
TEST(LengthPrefixed, ZeroRunInsideAUnit) {
    VTEST_REQUIRE_FIXTURES();
    auto b = LoadBase();
    ASSERT_TRUE(b.ok);
    ASSERT_LT(b.pps.size(), 256u);
    size_t first = 0;
    while (first < b.units.size() && (b.units[first][4] & 31) != 5) first++;
    ASSERT_LT(first, b.units.size());
    std::vector<uint8_t> aud = {0x09, 0xF0, 0, 0, 0, static_cast<uint8_t>(b.pps.size())};
    aud.insert(aud.end(), b.pps.begin(), b.pps.end());
    auto chunk = Prefixed(aud, 4);
    Decoder d(Avc(Header({b.sps}), 4));
    ASSERT_TRUE(d.Open());
    EXPECT_EQ(d.Decode(chunk.data(), chunk.size()), static_cast<int>(chunk.size()));
    EXPECT_GE(d.Decode(b.units[first].data(), b.units[first].size()), 0);
    ASSERT_TRUE(d.gotPicture());
    EXPECT_EQ(d.pictures().back().md5, b.expected[0]);
}

// A close and reopen parses the header again: the reopened decoder waits for an intra slice and
// then decodes as before.
TEST(LengthPrefixed, ReopenParsesTheHeaderAgain) {
    VTEST_REQUIRE_FIXTURES();
    auto b = LoadBase();
    ASSERT_TRUE(b.ok);
    Decoder d(Avc(Header({b.sps, b.pps}), 4));
    ASSERT_TRUE(d.Open());
    for (size_t i = 0; i < 5; i++) d.Decode(b.units[i].data(), b.units[i].size());
    ASSERT_TRUE(d.Reopen());
    size_t before = d.pictures().size();
    size_t idr = 1;
    while (idr < b.units.size() && (b.units[idr][4] & 31) != 5) idr++;
    ASSERT_LT(idr, b.units.size());
    for (size_t i = 5; i < b.units.size(); i++) EXPECT_GE(d.Decode(b.units[i].data(), b.units[i].size()), 0);
    d.Drain();
    std::vector<std::string> after;
    for (size_t i = before; i < d.pictures().size(); i++) after.push_back(d.pictures()[i].md5);
    EXPECT_EQ(after, std::vector<std::string>(b.expected.begin() + 15, b.expected.end()));
}

}  // namespace
