// H.264 byte-stream helpers for the hosts: Annex B unit splitting (the same unit boundaries the
// filter's framer uses), the conversion to the length-prefixed AVC1 form with its sequence header,
// the reverse conversion, and the picture size from a sequence parameter set.
#ifndef KOV_VANTREL_TOOLS_HOSTFILTERS_H264_STREAM_H_
#define KOV_VANTREL_TOOLS_HOSTFILTERS_H264_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {
namespace host {

// One NAL unit of an Annex B stream.
struct AnnexBUnit {
    size_t offset = 0;         // first byte of its 3-byte start code 00 00 01
    size_t size = 0;           // up to the next unit's 3-byte start code (or the end of the data)
    size_t payloadOffset = 0;  // the NAL header byte
    size_t payloadSize = 0;    // header and payload, trailing zero bytes left out
    int type = -1;             // nal_unit_type, -1 when the unit has no header byte
};

// Splits an Annex B stream at its 3-byte start codes. A 4-byte start code's leading zero stays
// with the unit before it; bytes before the first start code belong to no unit.
std::vector<AnnexBUnit> SplitAnnexBUnits(const uint8_t* data, size_t size);

// True for the NAL unit types that carry slice data (1 to 5).
inline bool IsSliceUnit(int type) { return type >= 1 && type <= 5; }
// True when a unit of type 1, 2 or 5 is the first slice of a picture (first_mb_in_slice 0).
// header points at the NAL header byte; size counts it.
bool StartsPicture(const uint8_t* header, size_t size);

// The length-prefixed form of a stream: the parameter sets that come before the first slice as
// the AVC1 sequence header (each a 2-byte big-endian length and the unit, no count), and every
// other unit as a nalLengthSize-byte big-endian length followed by the unit.
struct Avc1Stream {
    std::vector<uint8_t> sequenceHeader;
    std::vector<uint8_t> data;
    int nalLengthSize = 4;
};

// Converts an Annex B stream. nalLengthSize is 1, 2, 3 or 4. Fails (false, with a reason) for
// another size, a stream without units, a parameter set longer than 65535 bytes, or a unit too
// long for the length field (lengths of 2^31 or more are refused whatever the size).
bool ConvertAnnexBToAvc1(const uint8_t* data, size_t size, int nalLengthSize, Avc1Stream* out,
                         std::string* error);

// The units of a length-prefixed run: offsets and sizes of the units without their length
// fields. Fails when a length field is cut short, a length is 0, or a unit runs past the end.
struct UnitRange {
    size_t offset = 0;
    size_t size = 0;
};
bool ParseLengthPrefixed(const uint8_t* data, size_t size, int lengthSize,
                         std::vector<UnitRange>* units, std::string* error);

// Back to Annex B: every unit of the sequence header, then every unit of the data, each behind a
// 4-byte start code. Fails on a malformed header or data.
bool ConvertAvc1ToAnnexB(const Avc1Stream& stream, std::vector<uint8_t>* out, std::string* error);

// Picture size, sample aspect ratio and sample layout from a sequence parameter set (header byte included,
// emulation prevention bytes not yet removed). The size is the cropped display size.
struct SpsInfo {
    int width = 0;
    int height = 0;
    int sarNum = 0;  // 0 when the unit carries no aspect ratio
    int sarDen = 0;
    bool frameMbsOnly = true;
    int chromaFormat = 1;  // chroma_format_idc: 0 4:0:0, 1 4:2:0, 2 4:2:2, 3 4:4:4
    int bitDepthLuma = 8;
    int bitDepthChroma = 8;
};
bool ParseSps(const uint8_t* nal, size_t size, SpsInfo* info);

// The first sequence parameter set of an Annex B stream, parsed; false when there is none or it
// cannot be read.
bool FindStreamSps(const uint8_t* data, size_t size, SpsInfo* info);

}  // namespace host
}  // namespace vantrel

#endif  // KOV_VANTREL_TOOLS_HOSTFILTERS_H264_STREAM_H_
