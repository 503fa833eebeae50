// Test-only access to the filter's state that no pin or interface shows, and small helpers shared
// by the filter module's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "MediaTypes.h"
#include "Vantrel.h"

// Static forwarders with no state of their own. The getters that return a pointer or reference
// expose the filter's own storage, not a copy, so a later call on the filter can change what a
// test sees through them, and none may be used after the filter is gone.
struct VantrelTestAccess {
    static legacy::AVCodecContext *CodecContext(Vantrel *f) { return f->m_pCodecCtx; }
    static legacy::AVFrame *Frame(Vantrel *f) { return f->m_pFrame; }
    static const legacy::AVCodec *Codec(Vantrel *f) { return f->m_pCodec; }
    static BYTE *BlendBuffer(Vantrel *f) { return f->m_pBlendBuffer; }
    static int BlendBufferSize(Vantrel *f) { return f->m_cbBlendBuffer; }
    static BYTE *UnitBuffer(Vantrel *f) { return f->m_pUnitBuffer; }
    static int UnitBufferSize(Vantrel *f) { return f->m_cbUnitBuffer; }
    static const InputFramer &Framer(Vantrel *f) { return f->m_framer; }
    static int Delivered(Vantrel *f) { return f->m_nDelivered; }
    static void SetDelivered(Vantrel *f, int n) { f->m_nDelivered = n; }
    static const BITMAPINFOHEADER &InputHeader(Vantrel *f) { return f->m_bihInput; }
    static const BITMAPINFOHEADER &OutputHeader(Vantrel *f) { return f->m_bihOutput; }
    static const BITMAPINFOHEADER &DecodedHeader(Vantrel *f) { return f->m_bihDecoded; }
    static IMemAllocator *Allocator(Vantrel *f) { return f->m_pAllocator; }
    static int Threads(Vantrel *f) { return f->m_nThreads; }
    static void SetThreads(Vantrel *f, int n) { f->m_nThreads = n; }
    static int AspectX(Vantrel *f) { return f->m_nAspectX; }
    static int AspectY(Vantrel *f) { return f->m_nAspectY; }
    static void SetAspect(Vantrel *f, int x, int y) { f->m_nAspectX = x; f->m_nAspectY = y; }
    static int SarNum(Vantrel *f) { return f->m_nSarNum; }
    static int SarDen(Vantrel *f) { return f->m_nSarDen; }
    static void SetSar(Vantrel *f, int num, int den) { f->m_nSarNum = num; f->m_nSarDen = den; }
    static int DarNum(Vantrel *f) { return f->m_nDarNum; }
    static int DarDen(Vantrel *f) { return f->m_nDarDen; }
    static int OutWidth(Vantrel *f) { return f->m_nOutWidth; }
    static int OutHeight(Vantrel *f) { return f->m_nOutHeight; }
    static BOOL Discontinuity(Vantrel *f) { return f->m_bDiscontinuity; }
    static BOOL LengthPrefixed(Vantrel *f) { return f->m_bLengthPrefixed; }
    static const BYTE *SequenceHeader(Vantrel *f) { return f->m_pSequenceHeader; }
    static int SequenceHeaderSize(Vantrel *f) { return f->m_cbSequenceHeader; }
    static DWORD CodecTag(Vantrel *f) { return f->m_dwCodecTag; }
    static int NalLengthSize(Vantrel *f) { return f->m_nNalLengthSize; }
    static void SetNalLengthSize(Vantrel *f, int n) { f->m_nNalLengthSize = n; }
    // Moves each field it sets away from what RunStateIsFresh expects, provided hurryUp,
    // qualityFlush and t are nonzero, so a reset that misses one of them shows up. The delivered
    // count is not touched; SetDelivered covers it.
    static void SetRunState(Vantrel *f, int hurryUp, BOOL qualityFlush, REFERENCE_TIME t)
    {
        f->m_nHurryUp = hurryUp;
        f->m_bQualityFlush = qualityFlush;
        f->m_rtCurrent = f->m_rtSync = f->m_rtLastOut = t;
        f->m_bSyncPending = TRUE;
        f->m_bDiscontinuity = FALSE;
    }
    // Discontinuity is the one flag that has to be set here; the other flags, the times and the
    // counters must be zero.
    static bool RunStateIsFresh(Vantrel *f)
    {
        return f->m_nHurryUp == 0 && !f->m_bQualityFlush && f->m_rtCurrent == 0 && f->m_rtSync == 0 &&
               f->m_rtLastOut == 0 && !f->m_bSyncPending && f->m_bDiscontinuity && f->m_nDelivered == 0;
    }
    static void Reopen(Vantrel *f) { f->ReopenDecoder(); }
};

namespace vtfilter {

// A filter object with one reference, released at the end of the scope.
class FilterRef {
public:
    // Base class objects start with a reference count of zero, so the AddRef here takes the first
    // reference. If creation returns null, m_filter stays null and the destructor does nothing.
    FilterRef()
    {
        HRESULT hr = S_OK;
        CUnknown *unknown = Vantrel::CreateInstance(nullptr, &hr);
        m_filter = static_cast<Vantrel *>(unknown);
        if (m_filter)
            m_filter->NonDelegatingAddRef();
    }
    ~FilterRef()
    {
        if (m_filter)
            m_filter->NonDelegatingRelease();
    }
    // A copy would release the single reference a second time.
    FilterRef(const FilterRef &) = delete;
    FilterRef &operator=(const FilterRef &) = delete;
    Vantrel *get() const { return m_filter; }
    Vantrel *operator->() const { return m_filter; }
    // Borrowed pointer: no reference is added, so it is valid only while this object holds the
    // filter.
    IBaseFilter *base() const { return static_cast<IBaseFilter *>(m_filter); }

private:
    Vantrel *m_filter = nullptr;
};

// A video media type with a zero-filled format block of the given type and size.
inline CMediaType MakeType(const GUID &subtype, const GUID &formatType, ULONG cbFormat)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&formatType);
    // A size of 0 leaves the type without a block, so HeaderOf and the setters below must not be
    // used on it.
    if (cbFormat) {
        BYTE *p = mt.AllocFormatBuffer(cbFormat);
        if (p)
            std::memset(p, 0, cbFormat);
    }
    return mt;
}

// The BITMAPINFOHEADER inside a type's block (VIDEOINFOHEADER at 48, the others at 72).
inline BITMAPINFOHEADER *HeaderOf(CMediaType &mt)
{
    // There is no size check: the 40-byte header needs a block of at least 48 + 40 = 88 bytes, or
    // 72 + 40 = 112 for the other formats. The result points into mt's block and is lost when that
    // block is replaced.
    const size_t at = IsEqualGUID(mt.formattype, FORMAT_VideoInfo) ? 48 : 72;
    return reinterpret_cast<BITMAPINFOHEADER *>(mt.pbFormat + at);
}

// An input-style type: picture size and compression FourCC in the header.
inline CMediaType MakeVideoType(const GUID &subtype, const GUID &formatType, ULONG cbFormat, LONG width,
                                LONG height, DWORD compression)
{
    CMediaType mt = MakeType(subtype, formatType, cbFormat);
    BITMAPINFOHEADER *h = HeaderOf(mt);
    h->biSize = 40;
    h->biWidth = width;
    h->biHeight = height;
    h->biPlanes = 1;
    // A fixed default, while biSizeImage stays 0; tests that depend on either change it through
    // HeaderOf.
    h->biBitCount = 24;
    h->biCompression = compression;
    return mt;
}

// An AVC1 type with an MPEG2VIDEOINFO block carrying the given sequence header bytes.
// cbClaimed (when not ~0) overrides cbSequenceHeader; extraBlock adds bytes to the block.
inline CMediaType MakeAvc1Type(LONG width, LONG height, DWORD compression, const std::vector<uint8_t> &seq,
                               DWORD dwFlags, DWORD cbClaimed = ~0u, ULONG extraBlock = 0)
{
    // The header bytes start at offset 132, so 30 bytes with extraBlock 7 give a block of 169, the
    // last 7 zero.
    CMediaType mt = MakeVideoType(MEDIASUBTYPE_AVC1, FORMAT_MPEG2Video,
                                  static_cast<ULONG>(132 + seq.size()) + extraBlock, width, height, compression);
    // Only the recorded size changes, not the allocation: 30 bytes claimed as 31 end at 163 in a
    // block of 162. ~0 itself cannot be claimed, since it selects the real size.
    const DWORD cb = cbClaimed == ~0u ? static_cast<DWORD>(seq.size()) : cbClaimed;
    std::memcpy(mt.pbFormat + 116, &cb, 4);
    std::memcpy(mt.pbFormat + 128, &dwFlags, 4);
    // data() may be null for an empty vector, which memcpy must not be given.
    if (!seq.empty())
        std::memcpy(mt.pbFormat + 132, seq.data(), seq.size());
    return mt;
}

// Only for VIDEOINFOHEADER2 and MPEG2VIDEOINFO blocks. In a VIDEOINFOHEADER the bitmap header
// starts at 48, so these writes would overwrite biHeight, biPlanes and biBitCount.
inline void SetAspectRatio(CMediaType &mt, DWORD x, DWORD y)
{
    std::memcpy(mt.pbFormat + 56, &x, 4);
    std::memcpy(mt.pbFormat + 60, &y, 4);
}

// SPS and PPS of a 176x144 baseline stream (Annex B).
inline const std::vector<uint8_t> &ParameterSets176x144()
{
    static const std::vector<uint8_t> kBytes = {
        0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x0b, 0xd9, 0x02, 0xc4, 0xec, 0x04, 0x40, 0x00, 0x00, 0x03,
        0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x92, 0x00, 0x00, 0x00, 0x01, 0x68, 0xcb, 0x83, 0xcb, 0x20};
    return kBytes;
}

// The same two units as an AVC1 sequence header (2-byte lengths).
inline std::vector<uint8_t> SequenceHeader176x144()
{
    const std::vector<uint8_t> &b = ParameterSets176x144();
    // The cuts skip the 4-byte start codes at 0 and 26, leaving units of 22 and 5 bytes. They are
    // fixed to the table above and must change with it.
    std::vector<uint8_t> sps(b.begin() + 4, b.begin() + 26), pps(b.begin() + 30, b.end());
    std::vector<uint8_t> out;
    for (const auto *u : {&sps, &pps}) {
        // High byte first: 22 becomes 00 16 and 5 becomes 00 05, so the result has 2 + 22 + 2 + 5
        // = 31 bytes. These lengths stay 2 bytes wide whatever dwFlags the type is given.
        out.push_back(static_cast<uint8_t>(u->size() >> 8));
        out.push_back(static_cast<uint8_t>(u->size()));
        out.insert(out.end(), u->begin(), u->end());
    }
    return out;
}

}  // namespace vtfilter
