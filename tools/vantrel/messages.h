// The words of the host's failures: what a refused connection, a run that did not start or a run
// without pictures means for the stream at hand, where the filter itself gives only a code.
#ifndef KOV_VANTREL_TOOLS_VANTREL_MESSAGES_H_
#define KOV_VANTREL_TOOLS_VANTREL_MESSAGES_H_

#include <string>

#include "platform/dshow/dshow.h"

namespace vantrel {
namespace tool {

// What the host knows of the stream and of what it asked for.
struct RunFacts {
    LONG width = 0;   // the picture size of the input type
    LONG height = 0;
    bool lengthPrefixed = false;
    int nalLengthSize = 4;
    size_t sequenceHeaderBytes = 0;
    bool halfSize = false;
    std::string output;  // the output layout and format block, e.g. "YV12 with VIDEOINFOHEADER"
    std::string unshown;  // the stream's sample layout when the decoder cannot show it, e.g. "10-bit 4:2:2"
};

// 0x8007000E and the like.
std::string HrText(HRESULT hr);

// True when libavcodec's own size check refuses pictures of this size (it leaves a margin of 128
// pixels on each term and keeps 8 bits per pixel of a row within 2^31).
bool BeyondDecoderSize(LONG width, LONG height);

// The input pin refused the stream's type.
std::string InputRefused(HRESULT hr, const RunFacts& facts);
// The output pin could not be connected with the asked layout.
std::string OutputRefused(HRESULT hr, const RunFacts& facts);
// The graph did not run: the filter's start failed.
std::string StartFailed(HRESULT hr, const RunFacts& facts);
// "0 faults caught", "1 fault caught", ...: the filter's count of caught memory access faults.
std::string CaughtFaultsText(LONG faults);

// The stream's pictures are in a sample layout that the decoder cannot show (facts.unshown).
std::string UnshownStream(const RunFacts& facts);

// The run ended without delivering a single picture.
std::string NoPictureDelivered(const RunFacts& facts);

}  // namespace tool
}  // namespace vantrel

#endif  // KOV_VANTREL_TOOLS_VANTREL_MESSAGES_H_
