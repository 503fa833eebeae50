// Media types made from fuzz bytes: a major type, subtype and format type drawn from the ones the
// filter knows (and a few it does not), a format block of a chosen or random size, and picture
// header fields set to values around the edges (zero, negative, 1088, the largest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "MediaTypes.h"
#include "platform/dshow/baseclasses.h"

namespace vtfuzz {

// Takes bytes from the front of the input; 0 once it is used up.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : m_p(data), m_n(size) {}
    bool Empty() const { return m_n == 0; }
    size_t Left() const { return m_n; }
    uint8_t Byte()
    {
        if (!m_n)
            return 0;
        --m_n;
        return *m_p++;
    }
    // The first byte taken is the lowest, so 01 02 00 00 gives 0x201. If the input ends midway,
    // the missing high bytes are zero.
    uint32_t U32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return v;
    }
    // Up to n bytes (fewer at the end).
    std::vector<uint8_t> Bytes(size_t n)
    {
        n = n < m_n ? n : m_n;
        std::vector<uint8_t> out(m_p, m_p + n);
        m_p += n;
        m_n -= n;
        return out;
    }

private:
    const uint8_t *m_p;
    size_t m_n;
};

// The index wraps, so every byte value is valid: with 13 entries, b = 14 gives entry 1,
// MEDIASUBTYPE_AVC1.
inline const GUID &PickSubtype(uint8_t b)
{
    static const GUID *const kSubtypes[] = {
        &MEDIASUBTYPE_H264,  &MEDIASUBTYPE_AVC1,   &MEDIASUBTYPE_h264,  &MEDIASUBTYPE_H264_BIS,
        &MEDIASUBTYPE_MPEG2_VIDEO, &MEDIASUBTYPE_YV12, &MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_RGB32,
        &MEDIASUBTYPE_ARGB32, &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_RGB555, &MEDIASUBTYPE_I420,
        &GUID_NULL,
    };
    return *kSubtypes[b % (sizeof kSubtypes / sizeof kSubtypes[0])];
}

// FORMAT_VideoInfo stands twice among the six entries, so it is chosen when b % 6 is 0 or 3.
inline const GUID &PickFormatType(uint8_t b)
{
    static const GUID *const kFormats[] = {&FORMAT_VideoInfo, &FORMAT_VideoInfo2, &FORMAT_MPEG2Video,
                                           &FORMAT_VideoInfo, &FORMAT_None,       &GUID_NULL};
    return *kFormats[b % (sizeof kFormats / sizeof kFormats[0])];
}

// Uses one byte for a table value and five for a raw one. For example 0x18 is 24, and 24 % 22
// picks entry 2, which is 320; from 0xe0 up, the next four bytes are the dimension itself.
inline LONG PickDimension(Reader &r)
{
    static const LONG kValues[] = {176, 144, 320, 240, 1920, 1088, -1088, -144, 0, 1, -1, 2, 3, 15, 16, 17,
                                   4096, 8192, 65535, 0x7fffffff, static_cast<LONG>(0x80000000u), 46341};
    const uint8_t b = r.Byte();
    if (b < 0xe0)
        return kValues[b % (sizeof kValues / sizeof kValues[0])];
    return static_cast<LONG>(r.U32());
}

inline DWORD PickCompression(Reader &r)
{
    static const DWORD kValues[] = {kFourCC_H264, kFourCC_h264, kFourCC_avc1, kFourCC_AVC1, kFourCC_YV12,
                                    kFourCC_YUY2, BI_RGB, 3 /* BI_BITFIELDS */, KovFourCC('I', '4', '2', '0'),
                                    KovFourCC('M', 'P', 'G', '2')};
    const uint8_t b = r.Byte();
    if (b < 0xf0)
        return kValues[b % (sizeof kValues / sizeof kValues[0])];
    return r.U32();
}

// A video-ish media type; sequence (optional) is what an MPEG2VIDEOINFO block carries by default.
inline CMediaType MakeFuzzType(Reader &r, const std::vector<uint8_t> &sequence)
{
    // The order of reads decides which input byte feeds which field, so an added read shifts the
    // meaning of the bytes after it in a saved input. A used-up reader gives zeros, hence video,
    // H264, FORMAT_VideoInfo and no format block.
    CMediaType mt;
    const uint8_t kind = r.Byte();
    mt.SetType(kind < 0xf0 ? &MEDIATYPE_Video : (kind & 1) ? &MEDIATYPE_Stream : &GUID_NULL);
    mt.SetSubtype(&PickSubtype(r.Byte()));
    mt.SetFormatType(&PickFormatType(r.Byte()));

    const bool vih = IsEqualGUID(mt.formattype, FORMAT_VideoInfo);
    const bool mpeg2 = IsEqualGUID(mt.formattype, FORMAT_MPEG2Video);
    // One byte holds several choices: the low three bits pick the size rule, bit 3 picks between
    // the two VIDEOINFO sizes, and the top two bits add 0 to 3 spare bytes after an MPEG-2
    // sequence. A format type that is neither VideoInfo nor MPEG2Video is sized as
    // VIDEOINFOHEADER2.
    const uint8_t sizeChoice = r.Byte();
    const size_t seqSize = sequence.size();
    size_t cb;
    switch (sizeChoice & 7) {
    case 0: cb = 0; break;
    case 1: cb = vih ? kVideoInfoHeaderSize - 1 : mpeg2 ? kMpeg2VideoInfoSize - 1 : kVideoInfoHeader2Size - 1; break;
    case 2: cb = r.Byte() * 8u; break;
    default: cb = vih ? (sizeChoice & 8 ? kVideoInfoSize : kVideoInfoHeaderSize)
                      : mpeg2 ? kMpeg2VideoInfoSize + seqSize + (sizeChoice >> 6) : kVideoInfoHeader2Size;
    }
    if (cb == 0)
        return mt;
    BYTE *p = mt.AllocFormatBuffer(static_cast<ULONG>(cb));
    if (!p)
        return mt;
    // Small blocks take only part of the fields below, and whatever is not written has to read as
    // zero.
    memset(p, 0, cb);

    BITMAPINFOHEADER h = {};
    h.biSize = (r.Byte() & 0x80) ? r.U32() : 40;
    h.biWidth = PickDimension(r);
    h.biHeight = PickDimension(r);
    h.biPlanes = static_cast<WORD>(r.Byte() & 3);
    h.biBitCount = static_cast<WORD>(r.Byte() & 0x3f);
    h.biCompression = PickCompression(r);
    h.biSizeImage = (r.Byte() & 0x80) ? r.U32() : 0;
    // Offset of bmiHeader: 48 in VIDEOINFOHEADER, 72 in VIDEOINFOHEADER2, which is also the start
    // of MPEG2VIDEOINFO.
    const size_t at = vih ? 48 : 72;
    if (cb >= at + sizeof h)
        memcpy(p + at, &h, sizeof h);
    else if (cb > at)
        memcpy(p + at, &h, cb - at);

    if (!vih && cb >= 64) {  // picture aspect ratio
        static const DWORD kAspects[] = {0, 4, 3, 16, 9, 1, 0xffffffffu};
        const DWORD x = kAspects[r.Byte() % 7], y = kAspects[r.Byte() % 7];
        memcpy(p + 56, &x, 4);
        memcpy(p + 60, &y, 4);
    }
    // The size check keeps the writes at 116 and 128 inside the block; a block one byte short gets
    // no sequence fields.
    if (mpeg2 && cb >= kMpeg2VideoInfoSize) {
        const uint8_t s = r.Byte();
        DWORD cbSeq = static_cast<DWORD>(cb - kMpeg2VideoInfoSize);
        if (s & 1)
            cbSeq = static_cast<DWORD>(seqSize);
        // With s = 0x22 and 20 bytes of room, cbSeq becomes 20 + 1 + 2 = 23, while the block keeps
        // its size.
        if (s & 2)
            cbSeq += 1 + (s >> 4);  // claims more than the block holds
        if ((s & 0xc) == 0xc)
            cbSeq = 0xfffffff0u;
        static const DWORD kFlags[] = {4, 0, 1, 2, 3, 4, 5, 0x80000004u};
        const DWORD flags = kFlags[(s >> 5) & 7];
        memcpy(p + 116, &cbSeq, 4);
        memcpy(p + 128, &flags, 4);
        const size_t room = cb - kMpeg2VideoInfoSize;
        if (r.Byte() & 1) {
            const std::vector<uint8_t> own = r.Bytes(room);
            // An empty vector may have a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (!own.empty())
                memcpy(p + kMpeg2VideoInfoSize, own.data(), own.size());
        } else if (!sequence.empty()) {
            // A randomly sized block can have less room than the sequence, so the copy is clamped;
            // spare room stays zero.
            memcpy(p + kMpeg2VideoInfoSize, sequence.data(), seqSize < room ? seqSize : room);
        }
    }
    return mt;
}

}  // namespace vtfuzz
