// Annex B splitting, AVC1 conversion and sequence parameter set reading for the hosts.
#include "h264_stream.h"

#include <cstring>

namespace vantrel {
namespace host {
namespace {

// Position of the next 3-byte start code at or after pos that has at least one byte behind it,
// or size when there is none.
size_t FindStartCode(const uint8_t* data, size_t size, size_t pos) {
    // At least four bytes must remain, three for the start code and one behind it, so a start code
    // that ends the data is not reported.
    while (pos + 3 < size) {
        const void* zero = std::memchr(data + pos, 0, size - pos);
        if (!zero) return size;
        size_t z = static_cast<const uint8_t*>(zero) - data;
        if (z + 3 >= size) return size;
        if (data[z + 1] == 0) {
            // Skip a run of zeros: the start code is the last two of them and the 1.
            size_t k = z + 2;
            while (k < size && data[k] == 0) ++k;
            // k stands on the 1, so k - 2 is the first byte of the 3-byte code. For 00 00 00 01 65
            // the run ends at k = 3 and the result is 1, which leaves the leading zero to whatever
            // comes before.
            if (k < size && data[k] == 1 && k + 1 < size) return k - 2;
            pos = k;
        } else {
            // The byte at z + 1 is not zero, so no start code can begin at z and the search may go
            // on behind it.
            pos = z + 1;
        }
    }
    return size;
}

// Appends the low bytes of value, highest first: 0x0123 with bytes = 2 gives 01 23. Higher bits
// are dropped without notice, so callers check that the length fits first.
void PutBigEndian(std::vector<uint8_t>* out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads the bits of an RBSP (emulation prevention bytes removed).
class BitReader {
public:
    explicit BitReader(std::vector<uint8_t> rbsp) : m_data(std::move(rbsp)) {}
    bool Bit(uint32_t* v) {
        // A read at the end fails and leaves the position alone, so the longer reads built on this
        // one fail cleanly on short data.
        if (m_pos >= m_data.size() * 8) return false;
        *v = (m_data[m_pos / 8] >> (7 - m_pos % 8)) & 1;
        ++m_pos;
        return true;
    }
    // Reads n bits, most significant first. n = 0 gives 0, which Ue needs for the code "1". On
    // failure *v is untouched, but the bits read so far are consumed.
    bool Bits(int n, uint32_t* v) {
        uint32_t r = 0, b = 0;
        for (int i = 0; i < n; ++i) {
            if (!Bit(&b)) return false;
            r = (r << 1) | b;
        }
        *v = r;
        return true;
    }
    // Reads an Exp-Golomb code: count the zeros before the first 1, then read that many more bits.
    // For 00101 there are 2 zeros and the rest is 01, so the value is 4 - 1 + 1 = 4.
    bool Ue(uint32_t* v) {
        int zeros = 0;
        uint32_t b = 0;
        for (;;) {
            if (!Bit(&b)) return false;
            if (b) break;
            // With at most 31 zeros the largest value is 2^32 - 2, which still fits 32 bits.
            if (++zeros > 31) return false;
        }
        uint32_t rest = 0;
        if (!Bits(zeros, &rest)) return false;
        *v = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
        return true;
    }
    // Maps the unsigned code to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2. Ue's limit
    // keeps u + 1 from wrapping.
    bool Se(int32_t* v) {
        uint32_t u = 0;
        if (!Ue(&u)) return false;
        *v = (u & 1) ? static_cast<int32_t>((u + 1) / 2) : -static_cast<int32_t>(u / 2);
        return true;
    }

private:
    std::vector<uint8_t> m_data;
    size_t m_pos = 0;
};

// Drops a 03 that follows two zeros, so 00 00 03 01 becomes 00 00 01. Without this ParseSps would
// read every later field from shifted bits.
std::vector<uint8_t> Unescape(const uint8_t* p, size_t n) {
    std::vector<uint8_t> out;
    out.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            // The count starts over after a dropped byte, so in 00 00 03 00 00 03 both 03 bytes
            // go.
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

bool SkipScalingList(BitReader& br, int count) {
    int32_t last = 8, next = 8;
    for (int j = 0; j < count; ++j) {
        if (next != 0) {
            int32_t delta = 0;
            // delta_scale lies in -128..127; anything else is no sequence parameter set.
            if (!br.Se(&delta) || delta < -128 || delta > 127) return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

}  // namespace

std::vector<AnnexBUnit> SplitAnnexBUnits(const uint8_t* data, size_t size) {
    std::vector<AnnexBUnit> units;
    if (!data) return units;
    size_t sc = FindStartCode(data, size, 0);
    while (sc < size) {
        // Continues behind the start code and the header byte that FindStartCode promised, so sc +
        // 4 is at most size.
        size_t next = FindStartCode(data, size, sc + 4);
        AnnexBUnit u;
        u.offset = sc;
        u.size = next - sc;
        u.payloadOffset = sc + 3;
        // Zeros at the end are padding or the leading zero of a 4-byte start code. A unit of
        // nothing but zeros ends with payloadSize 0 and type -1, and users of the list have to
        // expect that.
        size_t end = next;
        while (end > u.payloadOffset && data[end - 1] == 0) --end;
        u.payloadSize = end - u.payloadOffset;
        u.type = u.payloadSize ? (data[u.payloadOffset] & 0x1F) : -1;
        units.push_back(u);
        sc = next;
    }
    return units;
}

bool StartsPicture(const uint8_t* header, size_t size) {
    // The slice number begins in the byte after the header, so two bytes are needed.
    if (!header || size < 2) return false;
    int type = header[0] & 0x1F;
    if (type != 1 && type != 2 && type != 5) return false;
    return (header[1] & 0x80) != 0;  // first_mb_in_slice ue(v) == 0
}

bool ConvertAnnexBToAvc1(const uint8_t* data, size_t size, int nalLengthSize, Avc1Stream* out,
                         std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (!out) return fail("no output");
    if (nalLengthSize < 1 || nalLengthSize > 4) return fail("the NAL length size must be 1, 2, 3 or 4");
    // Built aside and moved to *out at the very end, so a failed conversion leaves the caller's
    // object as it was.
    Avc1Stream result;
    result.nalLengthSize = nalLengthSize;
    // Lengths of 1, 2 and 3 bytes allow 255, 65535 and 16777215.
    const uint64_t maxLength =
        nalLengthSize == 4 ? 0x7FFFFFFFull : ((uint64_t{1} << (8 * nalLengthSize)) - 1);
    bool seenSlice = false;
    size_t count = 0;
    for (const AnnexBUnit& u : SplitAnnexBUnits(data, size)) {
        // A unit without a payload would become a length of 0, which ParseLengthPrefixed refuses.
        if (u.payloadSize == 0) continue;
        ++count;
        const uint8_t* p = data + u.payloadOffset;
        // Parameter sets after the first slice stay in the data at their place in the stream.
        // Other units before the slice go to the data too and do not end this phase.
        if (!seenSlice && (u.type == 7 || u.type == 8)) {
            if (u.payloadSize > 0xFFFF) return fail("a parameter set longer than 65535 bytes");
            PutBigEndian(&result.sequenceHeader, static_cast<uint32_t>(u.payloadSize), 2);
            result.sequenceHeader.insert(result.sequenceHeader.end(), p, p + u.payloadSize);
            continue;
        }
        if (IsSliceUnit(u.type)) seenSlice = true;
        if (u.payloadSize > maxLength)
            return fail("a NAL unit of " + std::to_string(u.payloadSize) + " bytes does not fit a " +
                        std::to_string(nalLengthSize) + "-byte length");
        PutBigEndian(&result.data, static_cast<uint32_t>(u.payloadSize), nalLengthSize);
        result.data.insert(result.data.end(), p, p + u.payloadSize);
    }
    if (count == 0) return fail("no NAL units in the stream");
    if (result.sequenceHeader.empty()) return fail("no parameter sets before the first slice");
    *out = std::move(result);
    return true;
}

bool ParseLengthPrefixed(const uint8_t* data, size_t size, int lengthSize,
                         std::vector<UnitRange>* units, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (lengthSize < 1 || lengthSize > 4) return fail("length size must be 1 to 4");
    std::vector<UnitRange> result;
    size_t pos = 0;
    while (pos < size) {
        // pos is below size here, so the subtraction cannot wrap. An empty run skips the loop and
        // succeeds with no units.
        if (size - pos < static_cast<size_t>(lengthSize)) return fail("a length field is cut short");
        uint32_t n = 0;
        for (int i = 0; i < lengthSize; ++i) n = (n << 8) | data[pos + i];
        pos += lengthSize;
        if (n == 0) return fail("a unit of length 0");
        // Compared with what is left instead of adding n to pos, which could overflow where size_t
        // has 32 bits.
        if (n > size - pos) return fail("a unit runs past the end");
        result.push_back({pos, n});
        pos += n;
    }
    if (units) *units = std::move(result);
    return true;
}

bool ConvertAvc1ToAnnexB(const Avc1Stream& stream, std::vector<uint8_t>* out, std::string* error) {
    std::vector<UnitRange> header, body;
    // The sequence header has 2-byte lengths whatever nalLengthSize says. Both runs are checked
    // before any output is built.
    if (!ParseLengthPrefixed(stream.sequenceHeader.data(), stream.sequenceHeader.size(), 2, &header,
                             error) ||
        !ParseLengthPrefixed(stream.data.data(), stream.data.size(), stream.nalLengthSize, &body,
                             error))
        return false;
    std::vector<uint8_t> result;
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    for (const UnitRange& u : header) {
        result.insert(result.end(), kStartCode, kStartCode + 4);
        const uint8_t* p = stream.sequenceHeader.data() + u.offset;
        result.insert(result.end(), p, p + u.size);
    }
    for (const UnitRange& u : body) {
        result.insert(result.end(), kStartCode, kStartCode + 4);
        const uint8_t* p = stream.data.data() + u.offset;
        result.insert(result.end(), p, p + u.size);
    }
    if (out) *out = std::move(result);
    return true;
}

bool ParseSps(const uint8_t* nal, size_t size, SpsInfo* info) {
    if (!nal || size < 4 || (nal[0] & 0x1F) != 7) return false;
    BitReader br(Unescape(nal + 1, size - 1));
    uint32_t profile = 0, v = 0;
    if (!br.Bits(8, &profile) || !br.Bits(16, &v) || !br.Ue(&v)) return false;
    uint32_t chroma = 1;
    int bitDepthLuma = 8, bitDepthChroma = 8;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135) {
        if (!br.Ue(&chroma) || chroma > 3) return false;
        if (chroma == 3 && !br.Bit(&v)) return false;
        uint32_t flag = 0, lumaDepth = 0, chromaDepth = 0;
        if (!br.Ue(&lumaDepth) || !br.Ue(&chromaDepth) || !br.Bit(&v) || !br.Bit(&flag)) return false;
        bitDepthLuma = 8 + static_cast<int>(lumaDepth > 8 ? 8 : lumaDepth);
        bitDepthChroma = 8 + static_cast<int>(chromaDepth > 8 ? 8 : chromaDepth);
        if (flag) {
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
                uint32_t present = 0;
                if (!br.Bit(&present)) return false;
                if (present && !SkipScalingList(br, i < 6 ? 16 : 64)) return false;
            }
        }
    }
    uint32_t pocType = 0;
    if (!br.Ue(&v) || !br.Ue(&pocType)) return false;
    if (pocType == 0) {
        if (!br.Ue(&v)) return false;
    } else if (pocType == 1) {
        int32_t s = 0;
        uint32_t cycle = 0;
        if (!br.Bit(&v) || !br.Se(&s) || !br.Se(&s) || !br.Ue(&cycle) || cycle > 255) return false;
        for (uint32_t i = 0; i < cycle; ++i)
            if (!br.Se(&s)) return false;
    } else if (pocType != 2) {
        return false;
    }
    uint32_t widthMbs = 0, heightMaps = 0, frameMbsOnly = 0, cropping = 0;
    if (!br.Ue(&v) || !br.Bit(&v) || !br.Ue(&widthMbs) || !br.Ue(&heightMaps) ||
        !br.Bit(&frameMbsOnly))
        return false;
    if (!frameMbsOnly && !br.Bit(&v)) return false;
    if (!br.Bit(&v) || !br.Bit(&cropping)) return false;
    uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
    if (cropping && (!br.Ue(&cl) || !br.Ue(&cr) || !br.Ue(&ct) || !br.Ue(&cb))) return false;
    if (widthMbs > 1023 || heightMaps > 1023) return false;
    const int64_t cropX = chroma == 0 ? 1 : (chroma == 3 ? 1 : 2);
    const int64_t cropY = (chroma == 0 || chroma == 3 || chroma == 2 ? 1 : 2) * (frameMbsOnly ? 1 : 2);
    int64_t width = int64_t(widthMbs + 1) * 16 - cropX * (int64_t(cl) + cr);
    int64_t height = int64_t(heightMaps + 1) * 16 * (frameMbsOnly ? 1 : 2) - cropY * (int64_t(ct) + cb);
    if (width <= 0 || height <= 0) return false;
    SpsInfo result;
    result.width = static_cast<int>(width);
    result.height = static_cast<int>(height);
    result.frameMbsOnly = frameMbsOnly != 0;
    result.chromaFormat = static_cast<int>(chroma);
    result.bitDepthLuma = bitDepthLuma;
    result.bitDepthChroma = bitDepthChroma;
    uint32_t vui = 0, aspectPresent = 0, idc = 0;
    if (br.Bit(&vui) && vui && br.Bit(&aspectPresent) && aspectPresent && br.Bits(8, &idc)) {
        static const int kSar[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                        {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                        {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
        uint32_t w = 0, h = 0;
        if (idc == 255) {
            if (br.Bits(16, &w) && br.Bits(16, &h)) {
                result.sarNum = static_cast<int>(w);
                result.sarDen = static_cast<int>(h);
            }
        } else if (idc < 17) {
            result.sarNum = kSar[idc][0];
            result.sarDen = kSar[idc][1];
        }
    }
    if (info) *info = result;
    return true;
}

bool FindStreamSps(const uint8_t* data, size_t size, SpsInfo* info) {
    for (const AnnexBUnit& u : SplitAnnexBUnits(data, size))
        if (u.type == 7) return ParseSps(data + u.payloadOffset, u.payloadSize, info);
    return false;
}

}  // namespace host
}  // namespace vantrel
