// Output delivery: one decoded 4:2:0 picture into one output sample in the layout of the output
// header (YUY2, YV12 or uncompressed RGB), with its times and flags, downstream, then to the
// application's sample callback.
//
// The output header may disagree with the decoded picture: a reconnection that failed keeps the
// old size, and a type attached by the downstream filter may name any size. Delivery converts
// only the part that the picture and the header share (the top-left cw x ch pixels, in the
// header's own layout), never reads outside the decoded picture and never writes outside the
// sample's buffer or the staging buffer; a header whose layout does not fit the sample's buffer
// drops the picture as if no buffer had been had.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "Vantrel.h"
#include "conversion/conversion.h"
#include "platform/win32/guard.h"

using namespace legacy;

namespace {

constexpr DWORD kFourCCYUY2 = MAKEFOURCC('Y', 'U', 'Y', '2');
constexpr DWORD kFourCCYV12 = MAKEFOURCC('Y', 'V', '1', '2');

void ReleaseTrackedUnknown(void *p)
{
    static_cast<IUnknown *>(p)->Release();
}

void DeleteTrackedMediaType(void *p)
{
    DeleteMediaType(static_cast<AM_MEDIA_TYPE *>(p));
}

// Releases a sample obtained by GetOutputBuffer (and the guard's record of it).
void ReleaseOutputSample(IMediaSample *pSample)
{
    if (!pSample)
        return;
    VtGuardUntrackResource(ReleaseTrackedUnknown, pSample);
    pSample->Release();
}

// Copies the top-left width x rows pixels of a 4:2:0 picture into YV12 planes (destination
// chroma stride half the destination stride); width and rows even.
void CopySharedI420(const BYTE *pY, const BYTE *pU, const BYTE *pV, int strideY, int strideU,
                    int strideV, int width, int rows, BYTE *pDstY, BYTE *pDstU, BYTE *pDstV,
                    int dstStride)
{
    for (int r = 0; r < rows; ++r)
        memcpy(pDstY + static_cast<ptrdiff_t>(r) * dstStride, pY + static_cast<ptrdiff_t>(r) * strideY,
               width);
    for (int r = 0; r < rows / 2; ++r) {
        memcpy(pDstU + static_cast<ptrdiff_t>(r) * (dstStride / 2),
               pU + static_cast<ptrdiff_t>(r) * strideU, width / 2);
        memcpy(pDstV + static_cast<ptrdiff_t>(r) * (dstStride / 2),
               pV + static_cast<ptrdiff_t>(r) * strideV, width / 2);
    }
}

}  // namespace

int Vantrel::GetOutputBuffer(IMediaSample **ppSample, BYTE **ppBuffer)
{
    *ppSample = nullptr;
    *ppBuffer = nullptr;
    if (!m_pOutput)
        return 1;

    IMediaSample *pSample = nullptr;
    if (FAILED(m_pOutput->GetDeliveryBuffer(&pSample, nullptr, nullptr, 0)) || !pSample)
        return 1;
    // A fault caught later in this sample's processing releases it.
    VtGuardTrack(ReleaseTrackedUnknown, pSample);
    *ppSample = pSample;

    BYTE *pBuffer = nullptr;
    if (FAILED(pSample->GetPointer(&pBuffer)) || !pBuffer)
        return 1;
    *ppBuffer = pBuffer;

    // A type that the downstream filter attached replaces the output header (only that; the
    // pin's own type stays).
    AM_MEDIA_TYPE *pmt = nullptr;
    if (SUCCEEDED(pSample->GetMediaType(&pmt)) && pmt) {
        const int cookie = VtGuardTrack(DeleteTrackedMediaType, pmt);
        ReadVideoHeader(pmt, this, &m_bihOutput);
        VtGuardUntrack(cookie);
        DeleteMediaType(pmt);
    }
    return 0;
}

HRESULT Vantrel::DeliverPicture(int width, int height, int interlaced, BYTE *pY, BYTE *pU, BYTE *pV,
                                int strideY, int strideU, int strideV, BOOL bHalfSize,
                                BOOL bDeinterlace)
{
    IMediaSample *pSample = nullptr;
    BYTE *pOut = nullptr;
    if (GetOutputBuffer(&pSample, &pOut) != 0) {
        ReleaseOutputSample(pSample);
        return S_FALSE;
    }

    // Output geometry from the header in force (after a possible attached type).
    const int64_t W = m_bihOutput.biWidth;
    const int64_t H = llabs(static_cast<int64_t>(m_bihOutput.biHeight));
    const int64_t Q = llabs(static_cast<int64_t>(m_bihOutput.biHeight) * W / 4);
    const DWORD compression = m_bihOutput.biCompression;
    const int bitCount = m_bihOutput.biBitCount;
    const bool isYUY2 = compression == kFourCCYUY2;
    const bool isYV12 = compression == kFourCCYV12;
    const bool isRGB = compression == BI_RGB;
    if (!isYUY2 && !isYV12 && !isRGB) {
        ReleaseOutputSample(pSample);
        return S_OK;
    }

    // The bytes that the header's layout occupies; a buffer that cannot hold them (or a header
    // without a picture) drops the picture. For YV12 the chroma rows of an odd height are
    // counted rounded up, as the half-size copy writes them.
    int64_t rgbStride = 0;
    int64_t cbNeeded = 0;
    int64_t cbImage = 0;  // the picture's bytes in the header's layout: the sample's data length
    if (isYUY2) {
        cbNeeded = cbImage = 2 * W * H;
    } else if (isYV12) {
        cbImage = W * H + 2 * Q;
        cbNeeded = std::max(cbImage, 5 * Q + ((H + 1) / 2) * (W / 2));
    } else {
        // A header with an absurd width and bit count gives a size beyond 64 bits: it fits
        // no buffer.
        rgbStride = (W * bitCount + 31) / 32 * 4;
        if (__builtin_mul_overflow(rgbStride, H, &cbNeeded))
            cbNeeded = INT64_MAX;
        cbImage = cbNeeded;
    }
    const LONG cbBuffer = pSample->GetSize();
    if (W <= 0 || H <= 0 || cbNeeded <= 0 || cbNeeded > cbBuffer) {
        ReleaseOutputSample(pSample);
        return S_FALSE;
    }

    // The part of the picture that the header can take: cw x ch output pixels, read from the
    // decoded w x h (full size) or from every second row and column (half size).
    const int w = width > 0 ? width : 0;
    const int h = height > 0 ? height : 0;
    const int srcW = bHalfSize ? w / 2 : w;
    const int srcH = bHalfSize ? h / 2 : h;
    const int cw = static_cast<int>(std::min<int64_t>(W, srcW));
    const int ch = static_cast<int>(std::min<int64_t>(H, srcH));
    const bool matches = cw == W && ch == H;
    const int outW = static_cast<int>(W);
    // The kernels that step the chroma rows by half the luma stride need planes laid out so.
    const bool chromaHalfStride = 2 * strideU == strideY && 2 * strideV == strideY;
    const bool blend = !bHalfSize && bDeinterlace && interlaced;

    // The staging picture: w x h luma, V at 4q and U at 5q, chroma stride w / 2.
    const int64_t q = llabs(static_cast<int64_t>(w) * h / 4);
    const bool stagingFitsPicture = m_pBlendBuffer && w % 2 == 0 && w > 0 && h > 0 &&
                                    static_cast<int64_t>(w) * h + 2 * q <= m_cbBlendBuffer;

    if (cw > 0 && ch > 0 && pY && pU && pV) {
        if (isYUY2) {
            const int dstStride = 2 * outW;
            if (bHalfSize) {
                if (chromaHalfStride)
                    PackHalfSizeYUY2(2 * cw, 2 * ch, pOut, dstStride, pY, pU, pV, strideY);
            } else if (blend && stagingFitsPicture) {
                BYTE *pStY = m_pBlendBuffer;
                BYTE *pStV = m_pBlendBuffer + 4 * q;
                BYTE *pStU = m_pBlendBuffer + 5 * q;
                BlendCopyI420(pY, pStY, w, h, pStU, pStV, w, pU, pV, strideY, strideU, strideV);
                PackI420ToYUY2(pStY, pOut, cw & ~1, ch & ~1, dstStride, pStU, pStV, w, w / 2, w / 2);
            } else {
                // Also an interlaced picture whose staging buffer is missing: packed unblended.
                PackI420ToYUY2(pY, pOut, cw & ~1, ch & ~1, dstStride, pU, pV, strideY, strideU, strideV);
            }
        } else if (isYV12) {
            BYTE *pOutV = pOut + 4 * Q;
            BYTE *pOutU = pOut + 5 * Q;
            if (bHalfSize) {
                CopyHalfSizeYV12(2 * cw, ch, pOut, pOutU, pOutV, outW, pY, pU, pV, 2 * strideY,
                                 2 * strideU, 2 * strideV);
            } else if (blend) {
                BlendCopyI420(pY, pOut, cw & ~1, ch, pOutU, pOutV, outW, pU, pV, strideY, strideU, strideV);
            } else if (outW % 2 == 0) {
                if (matches)
                    CopyI420ToYV12(pY, outW, ch, pOut, pOutU, pOutV, pU, pV, strideY, strideU, strideV);
                else
                    CopySharedI420(pY, pU, pV, strideY, strideU, strideV, cw & ~1, ch & ~1, pOut,
                                   pOutU, pOutV, outW);
            }
            // An odd output width at full size: no copy is made.
        } else if (bitCount == 32 || bitCount == 24 || bitCount == 16) {
            // RGB: never blended. Bottom-up rows (positive biHeight) put picture row r at
            // buffer row H - 1 - r, so a shared part lower than H starts H - ch rows in.
            const int rw = cw & ~1;
            const int rh = ch & ~1;
            const int topDown = m_bihOutput.biHeight < 0 ? 1 : 0;
            BYTE *pDst = topDown ? pOut : pOut + (H - rh) * rgbStride;
            const int dstStride = static_cast<int>(rgbStride);
            const bool argb = IsEqualGUID(m_pOutput->CurrentMediaType().subtype, MEDIASUBTYPE_ARGB32);
            // Half size: decimated into the staging buffer first, then converted from there.
            const int64_t cbHalf = static_cast<int64_t>(rw) * rh + 2 * (rw / 2) * ((rh + 1) / 2);
            if (bHalfSize && m_pBlendBuffer && cbHalf <= m_cbBlendBuffer && rw > 0 && rh > 0) {
                BYTE *pStY = m_pBlendBuffer;
                BYTE *pStU = m_pBlendBuffer + static_cast<ptrdiff_t>(rw) * rh;
                BYTE *pStV = pStU + (rw / 2) * ((rh + 1) / 2);
                CopyHalfSizeYV12(2 * rw, rh, pStY, pStU, pStV, rw, pY, pU, pV, 2 * strideY,
                                 2 * strideU, 2 * strideV);
                ConvertI420ToRGB(rw, rh, pDst, dstStride, bitCount, pStY, pStU, pStV, rw, topDown, argb);
            } else if (chromaHalfStride) {
                // Without a staging buffer the half-size picture is the top-left quarter.
                ConvertI420ToRGB(rw, rh, pDst, dstStride, bitCount, pY, pU, pV, strideY, topDown, argb);
            }
        }
    }

    // The sample holds the picture, not the whole buffer (the rest of it is stale).
    pSample->SetActualDataLength(static_cast<LONG>(cbImage));

    // Times: output times never go backwards.
    REFERENCE_TIME t = m_rtCurrent >= m_rtLastOut ? m_rtCurrent : m_rtLastOut;
    if (m_rtCurrent >= m_rtLastOut)
        m_rtLastOut = m_rtCurrent;
    REFERENCE_TIME tStop = t;
    pSample->SetTime(&t, &tStop);

    // Flags: each one-shot flag is consumed whether or not Deliver then succeeds.
    pSample->SetSyncPoint(m_bSyncPending ? TRUE : FALSE);
    m_bSyncPending = FALSE;
    pSample->SetPreroll(FALSE);
    pSample->SetDiscontinuity(m_bDiscontinuity ? TRUE : FALSE);
    m_bDiscontinuity = FALSE;

    const HRESULT hr = m_pOutput->Deliver(pSample);
    if (SUCCEEDED(hr)) {
        InvokeSampleCallback(pSample);
        ++m_nDelivered;
    }
    ReleaseOutputSample(pSample);
    return hr;
}
