// The output layouts the filter offers and accepts, and the FourCCs of its media types.
#ifndef KOV_VANTREL_FILTER_MEDIATYPES_H_
#define KOV_VANTREL_FILTER_MEDIATYPES_H_

#include "platform/dshow/dshow.h"

constexpr DWORD KovFourCC(char a, char b, char c, char d)
{
    return static_cast<DWORD>(static_cast<BYTE>(a)) | (static_cast<DWORD>(static_cast<BYTE>(b)) << 8) |
           (static_cast<DWORD>(static_cast<BYTE>(c)) << 16) | (static_cast<DWORD>(static_cast<BYTE>(d)) << 24);
}

constexpr DWORD kFourCC_YUY2 = KovFourCC('Y', 'U', 'Y', '2');
constexpr DWORD kFourCC_YV12 = KovFourCC('Y', 'V', '1', '2');
constexpr DWORD kFourCC_h264 = KovFourCC('h', '2', '6', '4');
constexpr DWORD kFourCC_H264 = KovFourCC('H', '2', '6', '4');
constexpr DWORD kFourCC_avc1 = KovFourCC('a', 'v', 'c', '1');
constexpr DWORD kFourCC_AVC1 = KovFourCC('A', 'V', 'C', '1');

// One output layout: its subtype and the picture header fields that describe it.
struct OutputFormat {
    const GUID *pSubtype;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
};

// YUY2, YV12, RGB32, ARGB32, RGB24: the order of the offered types (each first with a VIDEOINFO
// block, then with a VIDEOINFOHEADER2 block).
constexpr int kOutputFormatCount = 5;
extern const OutputFormat OutputFormats[kOutputFormatCount];

// Sizes of the format blocks the filter reads and writes.
constexpr ULONG kVideoInfoHeaderSize = 88;    // VIDEOINFOHEADER
constexpr ULONG kVideoInfoSize = 1128;        // VIDEOINFO
constexpr ULONG kVideoInfoHeader2Size = 112;  // VIDEOINFOHEADER2
constexpr ULONG kMpeg2VideoInfoSize = 132;    // MPEG2VIDEOINFO up to its sequence header

// AvgTimePerFrame of the VIDEOINFOHEADER2 output types (100 ns units).
constexpr REFERENCE_TIME kOutputAvgTimePerFrame = 340000;

#endif  // KOV_VANTREL_FILTER_MEDIATYPES_H_
