// The decoder lifecycle: opening the decoder when streaming starts, the close sequence, the reopen
// after FF_ERR_NO_FREE_PICTURE, and the release of a streaming run when it stops.
//
// A start that fails at any step releases everything it made (context, threads, frame, buffers,
// framer) and reports the failure (worker threads that cannot be made are no failure: the decoder
// runs without them), so outside a successful run there is never a context, a frame
// or a decoder: no decoder call, flush or close is ever made on a decoder that is not open.
#include <stdint.h>

#include "Vantrel.h"
#include "platform/win32/sync.h"

namespace {

// The library's one-time initialisation, once per process even when several filters start at the
// same moment: 0 not done, 1 running, 2 done.
volatile LONG g_libraryInitState = 0;

void InitialiseLibraryOnce()
{
    if (InterlockedCompareExchange(&g_libraryInitState, 1, 0) == 0) {
        legacy::avcodec_init();
        InterlockedExchange(&g_libraryInitState, 2);
        return;
    }
    while (InterlockedCompareExchange(&g_libraryInitState, 2, 2) != 2)
        Sleep(0);
}

int HeightMagnitude(LONG height)
{
    if (height >= 0)
        return height;
    return height == INT32_MIN ? INT32_MAX : -height;
}

}  // namespace

HRESULT Vantrel::StartStreaming()
{
    CAutoLock lock(&m_csDecoder);

    // A run that is somehow still open (a start without a stop) is ended first.
    if (m_pCodecCtx || m_pFrame || m_framer.IsOpen())
        ReleaseStreamingRun();

    // 1. The staging buffer for blended pictures; an existing one is reused, whatever its size.
    if (!m_pBlendBuffer) {
        // (The area of two 32-bit magnitudes fits 64 bits; four times it need not.)
        const int64_t area = static_cast<int64_t>(HeightMagnitude(m_bihInput.biHeight)) * m_bihInput.biWidth;
        if (area < 0) {  // a negative width: no picture can be decoded for it
            ReleaseStreamingRun();
            return E_FAIL;
        }
        const int64_t cb = area < static_cast<int64_t>(LEGACY_MAX_ALLOC_SIZE) / 4 ? area * 4 : -1;
        if (cb >= 0)
            m_pBlendBuffer = static_cast<BYTE *>(legacy::av_malloc(static_cast<size_t>(cb)));
        m_cbBlendBuffer = m_pBlendBuffer ? static_cast<int>(cb) : 0;
        if (!m_pBlendBuffer) {
            ReleaseStreamingRun();
            return E_OUTOFMEMORY;
        }
    }

    // 2, 3. One-time initialisation; the registration (appends the codec record only once).
    InitialiseLibraryOnce();
    legacy::avcodec_register_all();

    // 4. The H.264 decoder.
    m_pCodec = legacy::avcodec_find_decoder(legacy::CODEC_ID_H264);
    if (!m_pCodec) {
        ReleaseStreamingRun();
        return E_FAIL;
    }

    // 5. A context with the library's defaults.
    m_pCodecCtx = legacy::avcodec_alloc_context();
    if (!m_pCodecCtx) {
        ReleaseStreamingRun();
        return E_FAIL;
    }

    // 6. The thread count, limited to 1..2 (a failed core probe counts as one core) and to the
    // processors the process may run on (a process allowed one gets one thread: the pipeline's
    // two jobs there would only take turns), and the worker threads. Workers that cannot be made leave
    // nothing behind and the count in place: the decoder then runs its two pipeline jobs one
    // after the other on this thread.
    const int allowed = VtAllowedProcessorCount();  // 0: not known
    if (m_nThreads > 2)
        m_nThreads = 2;
    if (allowed > 0 && m_nThreads > allowed)
        m_nThreads = allowed;
    if (m_nThreads < 1)
        m_nThreads = 1;
    legacy::avcodec_thread_init(m_pCodecCtx, m_nThreads);

    // 7. The frame that receives each picture.
    m_pFrame = legacy::avcodec_alloc_frame();
    if (!m_pFrame) {
        ReleaseStreamingRun();
        return E_OUTOFMEMORY;
    }

    // 8. The picture size of the input type (a top-down header gives the same height).
    m_pCodecCtx->width = m_bihInput.biWidth;
    m_pCodecCtx->height = HeightMagnitude(m_bihInput.biHeight);

    // 9. Length-prefixed input: prefix size, stream tag and the sequence header (still ours).
    if (m_bLengthPrefixed) {
        const int nalLengthSize = m_nNalLengthSize ? m_nNalLengthSize : 4;
        // The format defines prefixes of 1, 2 and 4 bytes only.
        if (nalLengthSize != 1 && nalLengthSize != 2 && nalLengthSize != 4) {
            ReleaseStreamingRun();
            return E_FAIL;
        }
        m_pCodecCtx->nal_length_size = nalLengthSize;
        m_pCodecCtx->codec_tag = m_dwCodecTag;
        m_pCodecCtx->extradata = m_pSequenceHeader;
        m_pCodecCtx->extradata_size = m_pSequenceHeader ? m_cbSequenceHeader : 0;
    }

    // 10. Open the decoder.
    if (legacy::avcodec_open(m_pCodecCtx, m_pCodec) < 0) {
        ReleaseStreamingRun();
        return E_FAIL;
    }

    // 11. Output a picture as soon as it is complete; fast interpolation for non-reference slices.
    m_pCodecCtx->flags2 |= legacy::CODEC_FLAG2_CHUNKS | legacy::CODEC_FLAG2_FAST;

    // 12. Aspect bookkeeping (the picture aspect ratio keeps its value).
    m_nSarNum = 4;
    m_nSarDen = 3;
    m_nDarNum = 4;
    m_nDarDen = 3;

    // 13. The unit buffer, replacing any old one.
    legacy::av_free(m_pUnitBuffer);
    m_pUnitBuffer = static_cast<BYTE *>(legacy::av_malloc(1024));
    m_cbUnitBuffer = m_pUnitBuffer ? 1024 : 0;
    if (!m_pUnitBuffer) {
        ReleaseStreamingRun();
        return E_OUTOFMEMORY;
    }

    // 14. Timing: the first output sample of a run carries the discontinuity flag.
    m_rtSync = 0;
    m_rtCurrent = 0;
    m_bSyncPending = FALSE;
    m_bDiscontinuity = TRUE;

    // 15. The framer, reading prefixes of the decoder's size in length-prefixed mode.
    if (FAILED(m_framer.Open(m_bLengthPrefixed))) {
        ReleaseStreamingRun();
        return E_OUTOFMEMORY;
    }
    if (m_bLengthPrefixed)
        m_framer.SetLengthSize(static_cast<uint32_t>(m_pCodecCtx->nal_length_size));

    // 16.
    m_nDelivered = 0;
    m_rtLastOut = 0;
    m_bQualityFlush = FALSE;
    m_nHurryUp = 0;
    m_bUnshownReported = FALSE;
    return S_OK;
}

void Vantrel::CloseDecoder(legacy::AVCodecContext *pCodecCtx)
{
    if (!pCodecCtx)
        return;
    if (pCodecCtx->codec && pCodecCtx->codec->close)
        pCodecCtx->codec->close(pCodecCtx);
    legacy::avcodec_default_free_buffers(pCodecCtx);
    legacy::av_free(pCodecCtx->priv_data);
    pCodecCtx->priv_data = nullptr;
    pCodecCtx->codec = nullptr;
}

void Vantrel::ReopenDecoder()
{
    CAutoLock lock(&m_csDecoder);
    if (!m_pCodecCtx)
        return;
    CloseDecoder(m_pCodecCtx);
    // A failed open leaves the decoder closed: the decode, flush and close calls of the facade
    // refuse a context that is not open, and the next stop releases the context as usual.
    if (m_pCodec)
        legacy::avcodec_open(m_pCodecCtx, m_pCodec);
    m_nDelivered = 0;
}

void Vantrel::ReleaseStreamingRun()
{
    legacy::av_free(m_pBlendBuffer);
    m_pBlendBuffer = nullptr;
    m_cbBlendBuffer = 0;
    legacy::av_free(m_pUnitBuffer);
    m_pUnitBuffer = nullptr;
    m_cbUnitBuffer = 0;
    if (m_pCodecCtx) {
        CloseDecoder(m_pCodecCtx);
        legacy::avcodec_thread_free(m_pCodecCtx);
        m_pCodecCtx->extradata = nullptr;  // the sequence header belongs to the filter
        m_pCodecCtx->extradata_size = 0;
        legacy::av_free(m_pCodecCtx);
        m_pCodecCtx = nullptr;
    }
    legacy::av_free(m_pFrame);
    m_pFrame = nullptr;
    m_framer.Close();
    legacy::av_free(m_pRetiredSequenceHeader);
    m_pRetiredSequenceHeader = nullptr;
}

HRESULT Vantrel::StopStreaming()
{
    CAutoLock lock(&m_csDecoder);
    ReleaseStreamingRun();
    m_nDelivered = 0;
    return S_OK;
}
