// The streaming path: Receive with its fault guard, the decode loop (one decoder call per NAL
// unit), picture timing, the size and aspect check that leads to a reconnection, the end of the
// stream (the last unit and the held pictures out first) and a flush (nothing from before it
// comes out after it), and the answer to quality messages.
#include <math.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "PictureFormat.h"
#include "Vantrel.h"
#include "platform/win32/debug.h"
#include "platform/win32/guard.h"

using namespace legacy;

namespace {

// Zero bytes that the decoder may read behind the data of one call.
constexpr int kUnitPadding = 8;
// 100-nanosecond units per second.
constexpr double kUnitsPerSecond = 10000000.0;
// Largest term of the reduced display aspect ratio.
constexpr int64_t kMaxAspectTerm = 256;
// Lateness thresholds of the hurry-up levels (100 ms, 300 ms) and of the flush request (1 s).
constexpr REFERENCE_TIME kLateHurry1 = 1000000;
constexpr REFERENCE_TIME kLateHurry2 = 3000000;
constexpr REFERENCE_TIME kLateFlush = 10000000;
// The debug line of every memory access fault that the guard of Receive catches.
constexpr const char *kFaultCaughtLine = "Memory access fault caught..\n";

// The unit that the decode loop has taken from the framer and not yet consumed. Receive keeps
// one on its stack for each (possibly nested) call on this thread, so that a fault caught in the
// middle of a decoder call still consumes the unit exactly once.
struct UnitInFlight {
    volatile uint32_t cbUnit;  // 0: none
};
thread_local UnitInFlight *t_pUnitInFlight = nullptr;

// Duration of one picture from the decoder's time base num/den (seconds per picture): the
// quotient den / num in double precision, then 10,000,000 divided by it, truncated. A time base
// without timing information (0/1) gives 0; so does any time base whose quotient is not a
// finite positive number (a zero or negative term), which would otherwise give an infinite or
// undefined duration.
REFERENCE_TIME PictureDuration(int num, int den)
{
    if (num <= 0 || den <= 0)
        return 0;
    const double q = static_cast<double>(den) / static_cast<double>(num);
    const double d = kUnitsPerSecond / q;
    if (!isfinite(d) || d < 0.0 || d >= 9.2e18)
        return 0;
    return static_cast<REFERENCE_TIME>(d);
}

// t + d for a duration d >= 0, held at the largest time instead of running past it (the sync
// time comes from the upstream filter and may be anywhere in the range).
REFERENCE_TIME AdvanceTime(REFERENCE_TIME t, REFERENCE_TIME d)
{
    REFERENCE_TIME sum;
    if (__builtin_add_overflow(t, d, &sum))
        return d > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

}  // namespace

template <class Fn>
void Vantrel::RunGuarded(Fn fn)
{
    UnitInFlight unit = {0};
    UnitInFlight *pOuter = t_pUnitInFlight;
    t_pUnitInFlight = &unit;

    DWORD code = 0;
    const bool finished = VtGuarded(fn, &code);

    t_pUnitInFlight = pOuter;
    if (!finished) {
        // Never silent: counted for IKovVantrelDiagnostics and written to the debug output.
        m_nCaughtFaults.fetch_add(1, std::memory_order_relaxed);
        OutputDebugStringA(kFaultCaughtLine);
        // The guard has left every lock and released every output sample taken inside. The
        // unit whose processing faulted is gone; the units still in the framer wait for the
        // next sample. The decoder may be in any state: flush it.
        CAutoLock lock(&m_csDecoder);
        if (unit.cbUnit != 0) {
            m_framer.ConsumeUnit(unit.cbUnit);
            unit.cbUnit = 0;
        }
        if (m_pCodecCtx)
            avcodec_flush_buffers(m_pCodecCtx);
    }
}

HRESULT Vantrel::Receive(IMediaSample *pSample)
{
    RunGuarded([&] { ProcessSample(pSample); });
    return S_OK;
}

HRESULT Vantrel::EndOfStream()
{
    // What the stream still holds comes out before the end of stream goes downstream (a fault
    // on the way is caught as in Receive, and the end of stream is passed on all the same).
    RunGuarded([&] { DrainDecoder(); });
    return CTransformFilter::EndOfStream();
}

HRESULT Vantrel::EndFlush()
{
    // A seek: nothing from before it may come out after it. The bytes that wait in the framer
    // (a unit that has begun would otherwise be completed with the bytes of the new position)
    // and the pictures that the decoder holds are dropped, and a sync time that waits is not
    // taken by a picture of the new position. The streaming thread has left Receive by now.
    {
        CAutoLock lock(&m_csDecoder);
        m_framer.Reset();
        if (m_pCodecCtx)
            avcodec_flush_buffers(m_pCodecCtx);
        m_bSyncPending = FALSE;
    }
    return CTransformFilter::EndFlush();
}

HRESULT Vantrel::ProcessSample(IMediaSample *pSample)
{
    CAutoLock lock(&m_csDecoder);
    if (!pSample)
        return E_FAIL;

    // An input discontinuity: the decoder drops what it holds; the framer keeps its bytes.
    if (pSample->IsDiscontinuity() == S_OK) {
        if (m_pCodecCtx)
            avcodec_flush_buffers(m_pCodecCtx);
        m_bDiscontinuity = TRUE;
        m_rtLastOut = 0;
    }

    // The start time of a sync-point sample waits for the next I or P picture.
    REFERENCE_TIME rtStart = 0, rtStop = 0;
    const HRESULT hrTime = pSample->GetTime(&rtStart, &rtStop);
    if (pSample->IsSyncPoint() == S_OK && SUCCEEDED(hrTime)) {
        m_rtSync = rtStart;
        m_bSyncPending = TRUE;
    }

    BYTE *pData = nullptr;
    if (pSample->GetPointer(&pData) != S_OK)
        return S_OK;
    // Not streaming (no decoder, no frame or no framer buffer): the bytes have nowhere to go.
    if (!m_pCodecCtx || !m_pFrame || !m_framer.IsOpen())
        return S_OK;
    LONG cbData = pSample->GetActualDataLength();
    const LONG cbSize = pSample->GetSize();
    if (cbData > cbSize)
        cbData = cbSize;
    if (pData && cbData > 0)
        m_framer.AppendBytes(pData, static_cast<uint32_t>(cbData));
    return DecodeUnits(FALSE);
}

HRESULT Vantrel::DecodeUnits(BOOL bEndOfStream)
{
    UnitInFlight *pUnit = t_pUnitInFlight;
    for (;;) {
        uint32_t cbUnit = m_framer.NextUnit();
        // At the end of the stream the unit that no start code follows is complete too.
        if (cbUnit == 0 && bEndOfStream)
            cbUnit = m_framer.FinalUnit();
        if (cbUnit == 0)
            break;
        if (pUnit)
            pUnit->cbUnit = cbUnit;

        // The unit buffer only grows. When it cannot be grown the unit is skipped (consumed
        // without a decoder call) and the old buffer is kept.
        const int cbNeeded = static_cast<int>(cbUnit) + kUnitPadding;
        if (!m_pUnitBuffer || m_cbUnitBuffer < cbNeeded) {
            BYTE *pGrown = static_cast<BYTE *>(av_malloc(static_cast<size_t>(cbNeeded)));
            if (!pGrown) {
                m_framer.ConsumeUnit(cbUnit);
                if (pUnit)
                    pUnit->cbUnit = 0;
                continue;
            }
            av_free(m_pUnitBuffer);
            m_pUnitBuffer = pGrown;
            m_cbUnitBuffer = cbNeeded;
        }
        memcpy(m_pUnitBuffer, m_framer.UnitData(), cbUnit);
        memset(m_pUnitBuffer + cbUnit, 0, kUnitPadding);

        m_pCodecCtx->hurry_up = m_nHurryUp.load(std::memory_order_relaxed);
        int gotPicture = 0;
        const int r = avcodec_decode_video(m_pCodecCtx, m_pFrame, &gotPicture, m_pUnitBuffer,
                                           static_cast<int>(cbUnit));
        // Decoded once, whatever the result.
        m_framer.ConsumeUnit(cbUnit);
        if (pUnit)
            pUnit->cbUnit = 0;

        if (r < 0) {
            if (r == FF_ERR_NO_FREE_PICTURE)
                ReopenDecoder();
            else
                avcodec_flush_buffers(m_pCodecCtx);
        }

        if (!gotPicture || !m_pFrame->data[0])
            continue;
        if (FAILED(ProcessPicture())) {
            // The rest of the sample's units stay in the framer for the next sample.
            OutputDebugStringA("Deliversample failed..\n");
            return E_FAIL;
        }
    }
    return S_OK;
}

HRESULT Vantrel::DrainDecoder()
{
    CAutoLock lock(&m_csDecoder);
    if (!m_pCodecCtx || !m_pFrame || !m_framer.IsOpen())
        return S_OK;
    HRESULT hr = DecodeUnits(TRUE);
    // Then every picture that the decoder holds back for reordering, in output order (a call
    // without data gives one of them), timed and delivered like any other.
    while (SUCCEEDED(hr)) {
        int gotPicture = 0;
        const int r = avcodec_decode_video(m_pCodecCtx, m_pFrame, &gotPicture, nullptr, 0);
        if (r < 0 || !gotPicture || !m_pFrame->data[0])
            break;
        if (FAILED(ProcessPicture())) {
            OutputDebugStringA("Deliversample failed..\n");
            hr = E_FAIL;
        }
    }
    return hr;
}

void Vantrel::DecodedSize(int *pWidth, int *pHeight) const
{
    *pWidth = m_pCodecCtx->width;
    *pHeight = m_pCodecCtx->height;
    if (m_pFrame->width > 0 && m_pFrame->width < *pWidth)
        *pWidth = m_pFrame->width;
    if (m_pFrame->height > 0 && m_pFrame->height < *pHeight)
        *pHeight = m_pFrame->height;
}

HRESULT Vantrel::ProcessPicture()
{
    // Only pictures in the layout that the conversions read (8-bit 4:2:0, which a monochrome
    // stream also comes out as) are shown. The first other one tells the graph that the stream
    // cannot be shown and why; none of them is timed or delivered, and the snapshot no longer
    // reads the frame, which now holds such a picture.
    if (m_pFrame->bit_depth != 8 || m_pFrame->chroma_format != CHROMA_420) {
        m_nDelivered = 0;
        if (!m_bUnshownReported) {
            m_bUnshownReported = TRUE;
            char line[160];
            snprintf(line, sizeof line,
                     "Pictures not shown: %s (the output takes 8-bit 4:2:0 and 4:0:0)..\n",
                     DescribePictureFormat(m_pFrame->bit_depth, m_pFrame->chroma_format).c_str());
            OutputDebugStringA(line);
            NotifyEvent(EC_ERRORABORT, static_cast<LONG_PTR>(VFW_E_UNSUPPORTED_VIDEO), 0);
        }
        return S_OK;
    }

    // Picture timing.
    const REFERENCE_TIME d = PictureDuration(m_pCodecCtx->time_base.num, m_pCodecCtx->time_base.den);
    const int pictType = m_pFrame->pict_type;
    if (m_bSyncPending && (pictType == FF_I_TYPE || pictType == FF_P_TYPE)) {
        m_rtCurrent = m_rtSync;
        m_bSyncPending = FALSE;
    } else {
        m_rtCurrent = AdvanceTime(m_rtCurrent, d);
    }

    // The two switches, read once for the whole processing of this picture.
    const BOOL bHalfSize = m_bHalfSize.load(std::memory_order_relaxed) != 0 ? TRUE : FALSE;
    const BOOL bDeinterlace = m_bDeinterlace.load(std::memory_order_relaxed) != 0 ? TRUE : FALSE;

    int decodedWidth, decodedHeight;
    DecodedSize(&decodedWidth, &decodedHeight);

    // Size and aspect check.
    int w = decodedWidth, h = decodedHeight;
    if (bHalfSize) {
        w /= 2;
        h /= 2;
    }
    const AVRational sar = m_pCodecCtx->sample_aspect_ratio;
    if (w != m_bihDecoded.biWidth || h != m_bihDecoded.biHeight || sar.num != m_nSarNum ||
        sar.den != m_nSarDen) {
        m_nSarNum = sar.num;
        m_nSarDen = sar.den;
        // A stream without aspect information (0/1) is taken as square pixels, so that the
        // picture aspect ratio of VIDEOINFOHEADER2 types is that of the picture itself
        // rather than 0:1.
        int64_t sarNum = sar.num, sarDen = sar.den;
        if (sarNum <= 0 || sarDen <= 0)
            sarNum = sarDen = 1;
        av_reduce(&m_nDarNum, &m_nDarDen, static_cast<int64_t>(w) * sarNum,
                  static_cast<int64_t>(h) * sarDen, kMaxAspectTerm);
        m_nAspectX = m_nDarNum;
        m_nAspectY = m_nDarDen;
        m_nOutWidth = w;
        m_nOutHeight = h;

        ReconnectOutput(w, h);

        // Whatever the reconnection did, the output follows the header in force, and this
        // change is not tried again.
        // (The magnitude of the lowest height, which the downstream filter may name, is
        // taken as the highest.)
        m_nOutHeight = m_bihOutput.biHeight == INT32_MIN ? INT32_MAX : abs(m_bihOutput.biHeight);
        m_nOutWidth = m_bihOutput.biWidth;
        m_bihDecoded.biWidth = w;
        m_bihDecoded.biHeight = h;

        // The staging buffer follows the output header. A size that cannot be had leaves
        // no staging buffer; delivery then does not blend.
        // (The header may come from the downstream filter and name any size: the area of
        // two 32-bit magnitudes fits 64 bits, four times it need not.)
        const int64_t area = llabs(static_cast<int64_t>(m_bihOutput.biWidth)) *
                             llabs(static_cast<int64_t>(m_bihOutput.biHeight));
        av_free(m_pBlendBuffer);
        m_pBlendBuffer = nullptr;
        m_cbBlendBuffer = 0;
        if (area > 0 && area < static_cast<int64_t>(MAX_ALLOC_SIZE) / 4) {
            const int64_t cbBlend = area * 4;
            m_pBlendBuffer = static_cast<BYTE *>(av_malloc(static_cast<size_t>(cbBlend)));
            if (m_pBlendBuffer)
                m_cbBlendBuffer = static_cast<int>(cbBlend);
        }
    }

    // Delivery, then a quality flush after any picture that is not an I picture.
    const HRESULT hr = DeliverPicture(decodedWidth, decodedHeight, m_pFrame->interlaced_frame,
                                      m_pFrame->data[0], m_pFrame->data[1], m_pFrame->data[2],
                                      m_pFrame->linesize[0], m_pFrame->linesize[1],
                                      m_pFrame->linesize[2], bHalfSize, bDeinterlace);
    if (FAILED(hr))
        return hr;
    if (pictType != FF_I_TYPE && m_bQualityFlush.load(std::memory_order_relaxed)) {
        m_bQualityFlush.store(FALSE, std::memory_order_relaxed);
        avcodec_flush_buffers(m_pCodecCtx);
    }
    return hr;
}

HRESULT Vantrel::AlterQuality(Quality q)
{
    // No lock and no decoder state: the decode loop hands the level to the decoder before each
    // call and honours the flush request after the next picture that is not an I picture.
    if (q.Late >= kLateFlush)
        m_bQualityFlush.store(TRUE, std::memory_order_relaxed);
    else if (q.Late >= kLateHurry2)
        m_nHurryUp.store(2, std::memory_order_relaxed);
    else if (q.Late >= kLateHurry1)
        m_nHurryUp.store(1, std::memory_order_relaxed);
    else
        m_nHurryUp.store(0, std::memory_order_relaxed);
    return S_OK;
}
