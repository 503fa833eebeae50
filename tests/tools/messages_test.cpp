// The host's words for a run that did not start: each names the reason the host can tell from
// the stream (no memory, a prefix size, a picture size beyond the decoder's), with the code.
#include <gtest/gtest.h>

#include <string>

#include "messages.h"

using namespace vantrel::tool;

TEST(Messages, StartFailuresSayWhy) {
    RunFacts plain;
    plain.width = 176;
    plain.height = 144;
    RunFacts huge = plain;
    huge.width = huge.height = 16384;
    RunFacts prefixed = plain;
    prefixed.lengthPrefixed = true;
    prefixed.nalLengthSize = 5;
    const struct {
        HRESULT hr;
        RunFacts facts;
        const char* says;
    } cases[] = {
        {E_OUTOFMEMORY, huge, "not enough memory for 16384x16384 pictures (0x8007000E)"},
        {E_FAIL, huge, "pictures of 16384x16384 are beyond the sizes it decodes (0x80004005)"},
        {E_FAIL, prefixed, "a NAL length size of 5 (it reads 1, 2 or 4)"},
        {E_FAIL, plain, "it could not open for 176x144 pictures (0x80004005)"},
    };
    for (const auto& c : cases) {
        const std::string text = StartFailed(c.hr, c.facts);
        EXPECT_EQ(text.compare(0, 27, "the decoder did not start: "), 0) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    // The decoder's own size limit: 8 bits per pixel of a row with 128 pixels of margin each way.
    EXPECT_FALSE(BeyondDecoderSize(3840, 2160));
    EXPECT_FALSE(BeyondDecoderSize(8192, 4320));
    EXPECT_TRUE(BeyondDecoderSize(16384, 16384));
    EXPECT_TRUE(BeyondDecoderSize(0, 144));
    EXPECT_TRUE(BeyondDecoderSize(176, -144));
}

TEST(Messages, NoPictureAtHalfSizeNamesTheSize) {
    RunFacts thin;
    thin.width = 16;
    thin.height = 1;
    thin.halfSize = true;
    EXPECT_NE(NoPictureDelivered(thin).find("16x1"), std::string::npos);
    thin.halfSize = false;
    EXPECT_EQ(NoPictureDelivered(thin).find("half size"), std::string::npos);
}
