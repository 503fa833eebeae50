// The words of the host's failures.
#include "messages.h"

#include <cstdint>
#include <cstdio>

namespace vantrel {
namespace tool {
namespace {

std::string Size(const RunFacts& f) { return std::to_string(f.width) + "x" + std::to_string(f.height); }

LONG Magnitude(LONG v) { return v < 0 ? (v == INT32_MIN ? INT32_MAX : -v) : v; }

// The output buffers the filter asks for when it connects: two of width x height x 4 bytes of
// the input size (also in half-size mode).
uint64_t OutputBufferBytes(const RunFacts& f) { return uint64_t(Magnitude(f.width)) * uint64_t(Magnitude(f.height)) * 4; }

}  // namespace

std::string HrText(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

bool BeyondDecoderSize(LONG width, LONG height) {
    if (width <= 0 || height <= 0) return true;
    const uint64_t stride = 8 * uint64_t(width) + 128 * 8;
    return stride >= 0x7FFFFFFFull || stride * (uint64_t(height) + 128) >= 0x7FFFFFFFull;
}

std::string UnshownStream(const RunFacts& f) {
    return "the stream is " + f.unshown + ", which the decoder cannot show (it shows 8-bit 4:2:0 and 4:0:0)";
}

std::string InputRefused(HRESULT hr, const RunFacts& f) {
    if (!f.unshown.empty()) return UnshownStream(f) + " (" + HrText(hr) + ")";
    std::string what = "the decoder does not take the stream";
    if (f.lengthPrefixed)
        what += " in the length-prefixed form (NAL length size " + std::to_string(f.nalLengthSize) + ", a " +
                std::to_string(f.sequenceHeaderBytes) + "-byte sequence header)";
    return what + " (" + HrText(hr) + ")";
}

std::string OutputRefused(HRESULT hr, const RunFacts& f) {
    if (hr == E_OUTOFMEMORY)
        return "no memory for the output buffers of " + Size(f) + " pictures (2 buffers of " + std::to_string(OutputBufferBytes(f)) + " bytes; " + HrText(hr) + ")";
    return "the decoder does not offer " + f.output + " (" + HrText(hr) + ")";
}

std::string StartFailed(HRESULT hr, const RunFacts& f) {
    std::string why;
    if (hr == E_OUTOFMEMORY)
        why = "not enough memory for " + Size(f) + " pictures";
    else if (f.lengthPrefixed && f.nalLengthSize != 1 && f.nalLengthSize != 2 && f.nalLengthSize != 4)
        why = "a NAL length size of " + std::to_string(f.nalLengthSize) + " (it reads 1, 2 or 4)";
    else if (BeyondDecoderSize(f.width, f.height))
        why = "pictures of " + Size(f) + " are beyond the sizes it decodes";
    else
        why = "it could not open for " + Size(f) + " pictures" +
              (f.lengthPrefixed ? " with this sequence header" : "");
    return "the decoder did not start: " + why + " (" + HrText(hr) + ")";
}

std::string CaughtFaultsText(LONG faults) {
    return std::to_string(faults) + (faults == 1 ? " fault" : " faults") + " caught";
}

std::string NoPictureDelivered(const RunFacts& f) {
    if (f.halfSize && (f.width / 2 == 0 || f.height / 2 == 0))
        return "no picture was delivered: at half size the " + Size(f) +
               " pictures have no rows or columns left (decode without --half-size)";
    return "no picture was delivered: the stream holds no picture the decoder could complete";
}

}  // namespace tool
}  // namespace vantrel
