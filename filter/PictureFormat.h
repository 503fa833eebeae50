// The sample layout of a stream's pictures (bit depth, chroma format): read from the sequence
// parameter sets of an AVC1 sequence header, described in words, and checked against the one
// layout that the output conversions read (8-bit 4:2:0; a monochrome stream is decoded as 4:2:0
// with neutral chroma, so 8-bit 4:0:0 passes too).
#ifndef KOV_VANTREL_FILTER_PICTUREFORMAT_H_
#define KOV_VANTREL_FILTER_PICTUREFORMAT_H_

#include <string>

#include "platform/win32/types.h"

struct PictureFormat {
    int bitDepthLuma = 8;
    int bitDepthChroma = 8;
    int chromaFormat = 1;  // chroma_format_idc: 0 4:0:0, 1 4:2:0, 2 4:2:2, 3 4:4:4
};

// True for the layouts that the filter can show: 8 bits for luma and chroma, 4:0:0 or 4:2:0.
bool IsShownFormat(const PictureFormat &format);

// "10-bit 4:2:0", "8-bit 4:4:4", "8-bit luma and 10-bit chroma 4:2:2", ...
std::string DescribePictureFormat(int bitDepth, int chromaFormat);
std::string DescribePictureFormat(const PictureFormat &format);

// The first sequence parameter set of an AVC1 sequence header (units of a 2-byte big-endian
// length and the NAL unit) whose layout the filter cannot show, in *pFormat: true. False when
// every readable set can be shown, or none can be read (the decoder then judges the stream).
bool FindUnshownSequenceFormat(const BYTE *pHeader, int cbHeader, PictureFormat *pFormat);

#endif  // KOV_VANTREL_FILTER_PICTUREFORMAT_H_
