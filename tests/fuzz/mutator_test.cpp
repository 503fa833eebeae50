// The H.264 mutator keeps what it promises: escaping round-trips and never leaves a start-code
// pattern in a payload, and a rewritten parameter-set field reads back with its new value while
// the fields behind it keep theirs.
#include <gtest/gtest.h>

#include <vector>

#include "h264_mutator.h"

namespace {

using vtfuzz::Field;

// The SPS payload (after the header byte 0x67) of a 176x144 baseline stream, escaped.
const std::vector<uint8_t> kSps = {0x42, 0xc0, 0x0b, 0xd9, 0x02, 0xc4, 0xec, 0x04, 0x40, 0x00,
                                   0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x92};

bool HasStartCodePattern(const std::vector<uint8_t> &b)
{
    for (size_t i = 0; i + 2 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] <= 2)
            return true;
    return false;
}

TEST(H264Mutator, EscapingRoundTripsAndLeavesNoStartCode)
{
    const std::vector<std::vector<uint8_t>> cases = {
        {}, {0}, {0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 2, 0, 0, 3}, {1, 0, 0, 0, 0, 0, 0}, {0, 0, 4, 0, 0}};
    for (const auto &rbsp : cases) {
        const std::vector<uint8_t> escaped = vtfuzz::Escape(rbsp);
        EXPECT_FALSE(HasStartCodePattern(escaped));
        std::vector<uint8_t> back = vtfuzz::Unescape(escaped.data(), escaped.size());
        // A trailing 03 that protects the end is dropped with the unescaping only when it
        // follows two zeros; a single trailing zero keeps it.
        if (!escaped.empty() && escaped.back() == 3 && !rbsp.empty() && rbsp.back() == 0 && back.size() > rbsp.size())
            back.pop_back();
        EXPECT_EQ(rbsp, back);
    }
}

TEST(H264Mutator, SpsFieldsParseAndRewrite)
{
    const std::vector<uint8_t> rbsp = vtfuzz::Unescape(kSps.data(), kSps.size());
    const std::vector<Field> fields = vtfuzz::ParseFields(7, rbsp);
    // profile, constraints, level, id, log2_max_frame_num, poc type (2: no further poc fields),
    // refs, gaps, width, height, frame_mbs_only, direct_8x8, cropping flag, vui flag
    ASSERT_EQ(14u, fields.size());
    EXPECT_EQ(66u, fields[0].value);
    EXPECT_EQ(2u, fields[5].value);
    EXPECT_EQ(10u, fields[8].value);  // 176 / 16 - 1
    EXPECT_EQ(8u, fields[9].value);   // 144 / 16 - 1
    for (uint32_t width : {0u, 1u, 119u, 1023u, 0xfffffffeu}) {
        const std::vector<Field> again = vtfuzz::ParseFields(7, vtfuzz::ReplaceField(rbsp, fields[8], width));
        ASSERT_EQ(fields.size(), again.size()) << width;
        EXPECT_EQ(width, again[8].value);
        for (size_t i = 9; i < fields.size(); ++i)
            EXPECT_EQ(fields[i].value, again[i].value) << "field " << i << " after width " << width;
    }
}

TEST(H264Mutator, StreamMutationsStayWithinTheLimit)
{
    std::vector<uint8_t> input(8, 0);
    for (int u = 0; u < 4; ++u) {
        input.insert(input.end(), {0, 0, 0, 1, 0x67});
        input.insert(input.end(), kSps.begin(), kSps.end());
    }
    for (unsigned seed = 1; seed < 400; ++seed) {
        std::vector<uint8_t> data = input;
        data.resize(input.size() + 64);
        const size_t n = vtfuzz::MutateStream(data.data(), input.size(), data.size(), seed);
        EXPECT_LE(n, data.size());
    }
}

}  // namespace
