// The sample layout of a stream's pictures, from its sequence parameter sets.
#include "PictureFormat.h"

#include <stdint.h>

namespace {

// Reads the bits of a NAL unit's payload, passing over emulation prevention bytes
// (00 00 03 -> 00 00). Reading past the end fails.
class BitReader {
public:
    BitReader(const BYTE *p, int n) : m_p(p), m_n(n) {}

    bool Bit(uint32_t *v)
    {
        // A new byte is loaded only once the eight bits of m_cur are used up, so the end of the
        // data is noticed at the first bit past it.
        if (m_bit == 0) {
            if (m_pos >= m_n)
                return false;
            // The run restarts at zero after a skipped 3, so 00 00 03 00 00 03 01 reads as 00 00
            // 00 00 01, and a 3 after fewer than two zero bytes stays data.
            if (m_zeros >= 2 && m_p[m_pos] == 3) {
                m_zeros = 0;
                if (++m_pos >= m_n)
                    return false;
            }
            m_cur = m_p[m_pos++];
            m_zeros = m_cur == 0 ? m_zeros + 1 : 0;
            m_bit = 8;
        }
        --m_bit;
        *v = (m_cur >> m_bit) & 1;
        return true;
    }

    bool Bits(int n, uint32_t *v)
    {
        uint32_t r = 0, b = 0;
        for (int i = 0; i < n; ++i) {
            if (!Bit(&b))
                return false;
            // The first bit read ends up highest. On failure *v keeps its old value.
            r = (r << 1) | b;
        }
        *v = r;
        return true;
    }

    // Exp-Golomb code of at most 31 bits.
    bool Ue(uint32_t *v)
    {
        int zeros = 0;
        uint32_t b = 0;
        for (;;) {
            if (!Bit(&b))
                return false;
            if (b)
                break;
            // The limit keeps the shift below inside 32 bits, and the largest result, 2^32 - 2,
            // still fits.
            if (++zeros > 31)
                return false;
        }
        // As many bits follow the 1 as zeros came before it: 00101 has two zeros and a rest of 01,
        // which gives 3 + 1 = 4.
        uint32_t rest = 0;
        if (zeros && !Bits(zeros, &rest))
            return false;
        *v = ((1u << zeros) - 1) + rest;
        return true;
    }

private:
    const BYTE *m_p;
    int m_n;
    int m_pos = 0;
    // Bits of m_cur not yet handed out, taken from the top down.
    int m_bit = 0;
    // Zero bytes in a row just before m_pos.
    int m_zeros = 0;
    uint32_t m_cur = 0;
};

// The profiles whose sequence parameter sets carry chroma_format_idc and the bit depths.
bool HasChromaFields(uint32_t profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

// The layout fields of a sequence parameter set (the NAL unit without its header byte).
bool ReadSequenceFormat(const BYTE *p, int n, PictureFormat *pFormat)
{
    BitReader br(p, n);
    uint32_t profile = 0, skip = 0, id = 0;
    if (!br.Bits(8, &profile) || !br.Bits(16, &skip) || !br.Ue(&id) || id > 31)
        return false;
    // A profile without these fields keeps the defaults, 8-bit 4:2:0, and so counts as shown.
    PictureFormat f;
    if (HasChromaFields(profile)) {
        uint32_t chroma = 0, lumaMinus8 = 0, chromaMinus8 = 0;
        if (!br.Ue(&chroma) || chroma > 3)
            return false;
        if (chroma == 3 && !br.Bit(&skip))  // separate_colour_plane_flag
            return false;
        // Depths end at 14 bits; a larger value makes the whole set unreadable.
        if (!br.Ue(&lumaMinus8) || !br.Ue(&chromaMinus8) || lumaMinus8 > 6 || chromaMinus8 > 6)
            return false;
        f.chromaFormat = static_cast<int>(chroma);
        f.bitDepthLuma = 8 + static_cast<int>(lumaMinus8);
        f.bitDepthChroma = 8 + static_cast<int>(chromaMinus8);
    }
    *pFormat = f;
    return true;
}

const char *ChromaName(int chromaFormat)
{
    switch (chromaFormat) {
    case 0: return "4:0:0";
    case 1: return "4:2:0";
    case 2: return "4:2:2";
    case 3: return "4:4:4";
    default: return "unknown chroma format";
    }
}

}  // namespace

bool IsShownFormat(const PictureFormat &format)
{
    return format.bitDepthLuma == 8 && format.bitDepthChroma == 8 &&
           (format.chromaFormat == 0 || format.chromaFormat == 1);
}

std::string DescribePictureFormat(int bitDepth, int chromaFormat)
{
    return std::to_string(bitDepth) + "-bit " + ChromaName(chromaFormat);
}

std::string DescribePictureFormat(const PictureFormat &format)
{
    // Monochrome pictures have no chroma samples, so only the luma depth is named: 10-bit luma
    // with 4:0:0 gives "10-bit 4:0:0".
    if (format.bitDepthLuma == format.bitDepthChroma || format.chromaFormat == 0)
        return DescribePictureFormat(format.bitDepthLuma, format.chromaFormat);
    return std::to_string(format.bitDepthLuma) + "-bit luma and " + std::to_string(format.bitDepthChroma) +
           "-bit chroma " + ChromaName(format.chromaFormat);
}

bool FindUnshownSequenceFormat(const BYTE *pHeader, int cbHeader, PictureFormat *pFormat)
{
    if (!pHeader || cbHeader <= 0)
        return false;
    // Each pass moves off by at least the two length bytes, so units of length zero cannot stall
    // the walk.
    for (int off = 0; cbHeader - off >= 3;) {
        const int n = (pHeader[off] << 8) | pHeader[off + 1];
        const int start = off + 2;
        // A unit that claims more bytes than remain ends the walk, since no later boundary can be
        // found.
        if (n > cbHeader - start)
            break;
        PictureFormat f;
        // The low five bits of the NAL header byte are the unit type, 7 for a sequence parameter
        // set: 0x67 & 0x1F = 7. An unreadable set is passed over like any other unit.
        if (n >= 2 && (pHeader[start] & 0x1F) == 7 && ReadSequenceFormat(pHeader + start + 1, n - 1, &f) &&
            !IsShownFormat(f)) {
            *pFormat = f;
            return true;
        }
        off = start + n;
    }
    return false;
}
