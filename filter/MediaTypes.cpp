// Media type negotiation: the picture header reader, the input and output checks, the ten offered
// output types, the connected types' headers and the output buffer size.
#include "MediaTypes.h"

#include <stddef.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>

#include "PictureFormat.h"
#include "Vantrel.h"
#include "platform/win32/debug.h"

// Turns DirectShow media types into the values that the rest of the filter works from. The checks
// and SetMediaType get their picture header through ReadVideoHeader, which also records an aspect
// ratio in the filter. CheckInputType keeps the stream parameters that StartStreaming later hands
// to the decoder. SetMediaType keeps the sizes from which GetMediaType builds its offers and
// DecideBufferSize computes the buffer, so the input type has to be set before either gives a
// useful answer. These recorded values are guarded by m_csDecoder. The table below is indexed by
// GetMediaType and searched by CheckOutputType.
const OutputFormat OutputFormats[kOutputFormatCount] = {
    {&MEDIASUBTYPE_YUY2, 1, 16, kFourCC_YUY2},
    {&MEDIASUBTYPE_YV12, 3, 12, kFourCC_YV12},
    {&MEDIASUBTYPE_RGB32, 1, 32, BI_RGB},
    {&MEDIASUBTYPE_ARGB32, 1, 32, BI_RGB},
    {&MEDIASUBTYPE_RGB24, 1, 24, BI_RGB},
};

namespace {

// Copies the bytes because a format block is plain bytes and the field may not be aligned for a
// direct read. The caller must have checked that offset + 4 lies within the block.
DWORD ReadDword(const BYTE *pBlock, size_t offset)
{
    DWORD v;
    memcpy(&v, pBlock + offset, sizeof v);
    return v;
}

// |v| as a 32-bit value; the one height that has no magnitude in 32 bits is taken as the largest.
LONG Magnitude(LONG v)
{
    if (v >= 0)
        return v;
    return v == INT32_MIN ? INT32_MAX : -v;
}

}  // namespace

// The result points into the format block of pmt, so it is valid only as long as that block;
// pDest, when given, receives a copy that outlives it. A missing block, another format type or a
// block shorter than its fixed part gives null, with nothing recorded. Callers that pass a filter
// hold m_csDecoder, since its aspect ratio may change here.
const BITMAPINFOHEADER *Vantrel::ReadVideoHeader(const AM_MEDIA_TYPE *pmt, Vantrel *pFilter,
                                                 BITMAPINFOHEADER *pDest)
{
    if (!pmt || !pmt->pbFormat)
        return nullptr;
    size_t headerOffset;
    bool hasAspect;
    if (IsEqualGUID(pmt->formattype, FORMAT_VideoInfo)) {
        if (pmt->cbFormat < kVideoInfoHeaderSize)
            return nullptr;
        headerOffset = offsetof(VIDEOINFOHEADER, bmiHeader);
        hasAspect = false;
    } else if (IsEqualGUID(pmt->formattype, FORMAT_VideoInfo2)) {
        if (pmt->cbFormat < kVideoInfoHeader2Size)
            return nullptr;
        headerOffset = offsetof(VIDEOINFOHEADER2, bmiHeader);
        hasAspect = true;
    } else if (IsEqualGUID(pmt->formattype, FORMAT_MPEG2Video)) {
        // MPEG2VIDEOINFO begins with a VIDEOINFOHEADER2, so the same offsets serve both formats.
        if (pmt->cbFormat < kMpeg2VideoInfoSize)
            return nullptr;
        headerOffset = offsetof(VIDEOINFOHEADER2, bmiHeader);
        hasAspect = true;
    } else {
        return nullptr;
    }

    if (hasAspect && pFilter) {
        const DWORD x = ReadDword(pmt->pbFormat, offsetof(VIDEOINFOHEADER2, dwPictAspectRatioX));
        const DWORD y = ReadDword(pmt->pbFormat, offsetof(VIDEOINFOHEADER2, dwPictAspectRatioY));
        // Only a ratio whose terms are both positive 32-bit integers is taken.
        if (x != 0 && y != 0 && x <= INT32_MAX && y <= INT32_MAX) {
            pFilter->m_nAspectX = static_cast<int>(x);
            pFilter->m_nAspectY = static_cast<int>(y);
        }
    }
    if (pDest)
        memcpy(pDest, pmt->pbFormat + headerOffset, sizeof(BITMAPINFOHEADER));
    return reinterpret_cast<const BITMAPINFOHEADER *>(pmt->pbFormat + headerOffset);
}

HRESULT Vantrel::CheckInputType(const CMediaType *mtIn)
{
    if (!mtIn || !IsEqualGUID(mtIn->majortype, MEDIATYPE_Video))
        return E_INVALIDARG;

    CAutoLock lock(&m_csDecoder);  // the recorded values feed the next start of streaming
    BITMAPINFOHEADER header;
    if (!ReadVideoHeader(mtIn, this, &header))
        return E_INVALIDARG;

    const GUID &subtype = mtIn->subtype;
    if (IsEqualGUID(subtype, MEDIASUBTYPE_AVC1)) {
        if (IsEqualGUID(mtIn->formattype, FORMAT_MPEG2Video)) {
            const DWORD cbSequence = ReadDword(mtIn->pbFormat, offsetof(MPEG2VIDEOINFO, cbSequenceHeader));
            const DWORD dwFlags = ReadDword(mtIn->pbFormat, offsetof(MPEG2VIDEOINFO, dwFlags));
            // The sequence header must lie wholly within the block.
            if (static_cast<uint64_t>(kMpeg2VideoInfoSize) + cbSequence > mtIn->cbFormat)
                return E_INVALIDARG;
            // The length prefix: 1, 2 or 4 bytes (0 stands for 4). The format defines no other
            // size and the decoder could not start with one, so it is refused here, where the
            // upstream filter learns of it, and nothing is recorded.
            if (dwFlags != 0 && dwFlags != 1 && dwFlags != 2 && dwFlags != 4)
                return E_INVALIDARG;
            // Length-prefixed input whose parameter sets give pictures that the output cannot
            // show (more than 8 bits, 4:2:2 or 4:4:4): refused here, with the reason on the
            // debug output, and nothing recorded.
            PictureFormat format;
            if (header.biCompression == kFourCC_avc1 &&
                FindUnshownSequenceFormat(mtIn->pbFormat + kMpeg2VideoInfoSize, static_cast<int>(cbSequence),
                                          &format)) {
                char line[160];
                snprintf(line, sizeof line, "Stream refused: %s (the output takes 8-bit 4:2:0 and 4:0:0)..\n",
                         DescribePictureFormat(format).c_str());
                OutputDebugStringA(line);
                return VFW_E_UNSUPPORTED_VIDEO;
            }
            if (cbSequence != 0) {
                // The new copy is made before the old one goes, so that a failure leaves the
                // recorded header and its size as they were.
                BYTE *pCopy = cbSequence < LEGACY_MAX_ALLOC_SIZE - 8
                                  ? static_cast<BYTE *>(legacy::av_malloc(static_cast<size_t>(cbSequence) + 8))
                                  : nullptr;
                if (!pCopy)
                    return E_OUTOFMEMORY;
                memcpy(pCopy, mtIn->pbFormat + kMpeg2VideoInfoSize, cbSequence);
                if (m_pSequenceHeader && m_pCodecCtx && m_pCodecCtx->extradata == m_pSequenceHeader) {
                    // The running decoder still points to the old copy (it parses it again after
                    // a reopen): keep it until the run stops.
                    legacy::av_free(m_pRetiredSequenceHeader);
                    m_pRetiredSequenceHeader = m_pSequenceHeader;
                } else {
                    legacy::av_free(m_pSequenceHeader);
                }
                m_pSequenceHeader = pCopy;
            }
            m_cbSequenceHeader = static_cast<int>(cbSequence);
            m_nNalLengthSize = static_cast<int>(dwFlags);
        }
        m_bLengthPrefixed = header.biCompression == kFourCC_avc1 ? TRUE : FALSE;
        m_dwCodecTag = header.biCompression;
        return S_OK;
    }
    if (IsEqualGUID(subtype, MEDIASUBTYPE_h264) || IsEqualGUID(subtype, MEDIASUBTYPE_H264) ||
        IsEqualGUID(subtype, MEDIASUBTYPE_H264_BIS)) {
        m_bLengthPrefixed = FALSE;
        m_dwCodecTag = header.biCompression;
        return S_OK;
    }
    if (IsEqualGUID(subtype, MEDIASUBTYPE_MPEG2_VIDEO)) {
        m_bLengthPrefixed = FALSE;
        const DWORD c = header.biCompression;
        if (c == kFourCC_h264 || c == kFourCC_H264 || c == kFourCC_avc1 || c == kFourCC_AVC1) {
            m_dwCodecTag = c;
            return S_OK;
        }
        return E_INVALIDARG;
    }
    return E_INVALIDARG;
}

// Runs the whole input check again, recording included; any refusal there, even E_OUTOFMEMORY, is
// reported as E_FAIL.
HRESULT Vantrel::CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut)
{
    if (CheckInputType(mtIn) != S_OK)
        return E_FAIL;
    return CheckOutputType(mtOut);
}

HRESULT Vantrel::CheckOutputType(const CMediaType *mtOut)
{
    if (!mtOut || !IsEqualGUID(mtOut->majortype, MEDIATYPE_Video))
        return E_FAIL;
    BITMAPINFOHEADER header;
    {
        CAutoLock lock(&m_csDecoder);  // the reader may record an aspect ratio
        if (!ReadVideoHeader(mtOut, this, &header))
            return E_FAIL;
    }
    // Only the compression code is compared, so BI_RGB stands for all three RGB rows.
    for (const OutputFormat &format : OutputFormats) {
        if (header.biCompression == format.biCompression)
            return S_OK;
    }
    return E_FAIL;
}

HRESULT Vantrel::GetMediaType(int iPosition, CMediaType *pMediaType)
{
    if (!m_pInput || !m_pInput->IsConnected())
        return E_UNEXPECTED;
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 2 * kOutputFormatCount - 1)
        return VFW_S_NO_MORE_ITEMS;
    if (!pMediaType)
        return E_FAIL;

    // Size and aspect ratio are copied under one lock so that they belong together; the rest works
    // on the copies without holding it.
    LONG width, signedHeight;
    int aspectX, aspectY;
    {
        CAutoLock lock(&m_csDecoder);
        width = m_bihInput.biWidth;
        signedHeight = m_bihInput.biHeight;
        aspectX = m_nAspectX;
        aspectY = m_nAspectY;
    }
    // Division drops an odd line or column: 1920x1080 becomes 960x540, and a height of 1081 also
    // gives 540.
    if (m_bHalfSize.load()) {
        width /= 2;
        signedHeight /= 2;
    }
    const LONG height = Magnitude(signedHeight);

    // Two positions share a row: position 5 gives row 2 (RGB32) with a VIDEOINFOHEADER2 block, and
    // position 9 is the last.
    const OutputFormat &format = OutputFormats[iPosition / 2];
    const bool videoInfo2 = (iPosition % 2) != 0;

    pMediaType->InitMediaType();
    // VIDEOINFO has room for colour masks and a palette after its header; that part stays zero
    // from the memset.
    const ULONG cbFormat = videoInfo2 ? kVideoInfoHeader2Size : kVideoInfoSize;
    BYTE *pFormat = pMediaType->AllocFormatBuffer(cbFormat);
    if (!pFormat)
        return E_OUTOFMEMORY;
    memset(pFormat, 0, cbFormat);

    RECT rect;
    rect.left = 0;
    rect.top = 0;
    rect.right = width;
    rect.bottom = height;

    BITMAPINFOHEADER bih;
    memset(&bih, 0, sizeof bih);
    bih.biSize = sizeof(BITMAPINFOHEADER);
    bih.biWidth = width;
    // The height is offered as positive even for a top-down input, which for RGB means bottom-up
    // rows.
    bih.biHeight = height;
    bih.biPlanes = format.biPlanes;
    bih.biBitCount = format.biBitCount;
    bih.biCompression = format.biCompression;
    // Computed last, because it depends on the fields set above.
    bih.biSizeImage = GetBitmapSize(&bih);

    if (videoInfo2) {
        VIDEOINFOHEADER2 *pvih = reinterpret_cast<VIDEOINFOHEADER2 *>(pFormat);
        pvih->rcSource = rect;
        pvih->rcTarget = rect;
        // A fixed 34 ms per picture, not a rate taken from the stream.
        pvih->AvgTimePerFrame = kOutputAvgTimePerFrame;
        pvih->dwPictAspectRatioX = static_cast<DWORD>(aspectX);
        pvih->dwPictAspectRatioY = static_cast<DWORD>(aspectY);
        pvih->bmiHeader = bih;
    } else {
        VIDEOINFOHEADER *pvih = reinterpret_cast<VIDEOINFOHEADER *>(pFormat);
        pvih->rcSource = rect;
        pvih->rcTarget = rect;
        pvih->AvgTimePerFrame = 0;
        pvih->bmiHeader = bih;
    }

    pMediaType->SetType(&MEDIATYPE_Video);
    pMediaType->SetSubtype(format.pSubtype);
    pMediaType->SetFormatType(videoInfo2 ? &FORMAT_VideoInfo2 : &FORMAT_VideoInfo);
    pMediaType->SetTemporalCompression(FALSE);
    pMediaType->bFixedSizeSamples = TRUE;
    pMediaType->lSampleSize = 1;
    return S_OK;
}

HRESULT Vantrel::SetMediaType(PIN_DIRECTION direction, const CMediaType *pmt)
{
    CAutoLock lock(&m_csDecoder);
    if (direction == PINDIR_INPUT) {
        BITMAPINFOHEADER header;
        if (ReadVideoHeader(pmt, this, &header)) {
            m_bihInput = header;
            // H.264 codes whole 16-line macroblocks, so 1080 lines are carried as 68 x 16 = 1088;
            // the 8 padding lines are cut and the image size is recomputed to match.
            if (m_bihInput.biHeight == 1088) {
                m_bihInput.biHeight = 1080;
                m_bihInput.biSizeImage = GetBitmapSize(&m_bihInput);
            }
        }
        // Output starts at the input's size. m_bihDecoded keeps the sign of the height, while
        // m_nOutHeight does not: -720 becomes 720.
        m_nOutWidth = m_bihInput.biWidth;
        m_bihDecoded = m_bihInput;
        m_nOutHeight = Magnitude(m_bihInput.biHeight);
        return S_OK;
    }
    if (direction == PINDIR_OUTPUT) {
        BITMAPINFOHEADER header;
        if (!ReadVideoHeader(pmt, this, &header))
            return E_FAIL;
        m_bihOutput = header;
        return S_OK;
    }
    return S_OK;
}

HRESULT Vantrel::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProperties)
{
    if (!m_pInput || !m_pInput->IsConnected())
        return E_UNEXPECTED;
    if (!pAlloc || !pProperties)
        return E_POINTER;

    CAutoLock lock(&m_csDecoder);
    m_pAllocator = pAlloc;
    // Enough for the largest layout (RGB32), whatever the output type is.
    // (Any product of two 32-bit sizes fits 64 bits; the factor 4 may not.)
    int64_t cbBuffer = static_cast<int64_t>(m_nOutHeight) * m_nOutWidth;
    // 1920x1080 needs 8294400 bytes. The upper limit exists because cbBuffer is a LONG.
    if (__builtin_mul_overflow(cbBuffer, int64_t{4}, &cbBuffer) || cbBuffer <= 0 || cbBuffer > INT32_MAX)
        return E_FAIL;  // no picture size, or one that no buffer can hold
    pProperties->cBuffers = m_cOutputBuffers;
    pProperties->cbBuffer = static_cast<LONG>(cbBuffer);

    ALLOCATOR_PROPERTIES actual;
    memset(&actual, 0, sizeof actual);
    // An allocator may succeed with other values than those requested, so the size it really
    // granted is compared; a larger one is fine.
    const HRESULT hr = pAlloc->SetProperties(pProperties, &actual);
    if (FAILED(hr))
        return hr;
    if (actual.cbBuffer < pProperties->cbBuffer)
        return E_FAIL;
    return S_OK;
}
