// Vantrel: creation, destruction, interfaces of the filter object.
#include "Vantrel.h"

#include <new>
#include <string.h>

#include "conversion/cpu_probe.h"

CUnknown *WINAPI Vantrel::CreateInstance(LPUNKNOWN pUnkOuter, HRESULT *phr)
{
    Vantrel *pFilter = new (std::nothrow) Vantrel(pUnkOuter);
    if (!pFilter) {
        if (phr)
            *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    return pFilter;
}

Vantrel::Vantrel(LPUNKNOWN pUnkOuter)
    : CTransformFilter(nullptr, pUnkOuter, CLSID_KovVantrel),
      m_pCodecCtx(nullptr),
      m_pFrame(nullptr),
      m_pCodec(nullptr),
      m_pBlendBuffer(nullptr),
      m_cbBlendBuffer(0),
      m_pUnitBuffer(nullptr),
      m_cbUnitBuffer(0),
      m_nDelivered(0),
      m_pAllocator(nullptr),
      m_nThreads(0),
      m_nAspectX(4),
      m_nAspectY(3),
      m_nSarNum(4),
      m_nSarDen(3),
      m_nDarNum(4),
      m_nDarDen(3),
      m_bQualityFlush(FALSE),
      m_nHurryUp(0),
      m_bHalfSize(FALSE),
      m_nOutWidth(320),
      m_nOutHeight(240),
      m_bSyncPending(FALSE),
      m_rtLastOut(0),
      m_rtSync(0),
      m_rtCurrent(0),
      m_bDiscontinuity(FALSE),
      m_cOutputBuffers(2),
      m_bDeinterlace(1),
      m_pfnSampleCallback(nullptr),
      m_pvCallbackContext(nullptr),
      m_bLengthPrefixed(FALSE),
      m_pSequenceHeader(nullptr),
      m_cbSequenceHeader(0),
      m_dwCodecTag(0),
      m_nNalLengthSize(0),
      m_pRetiredSequenceHeader(nullptr),
      m_nCaughtFaults(0),
      m_bUnshownReported(FALSE)
{
    memset(&m_bihOutput, 0, sizeof m_bihOutput);
    memset(&m_bihInput, 0, sizeof m_bihInput);
    memset(&m_bihDecoded, 0, sizeof m_bihDecoded);
    memset(m_szSnapshotPath, 0, sizeof m_szSnapshotPath);
    // Last: the probed core count, unchanged (it is limited when streaming starts).
    m_nThreads = GetCpuCoreCount();
}

Vantrel::~Vantrel()
{
    // The graph stops a filter before it releases it; a run that is still open (a host that
    // released a paused filter) is ended here so that no decoder or thread outlives the object.
    if (m_pCodecCtx || m_pFrame || m_framer.IsOpen())
        StopStreaming();
    legacy::av_free(m_pBlendBuffer);
    m_pBlendBuffer = nullptr;
    legacy::av_free(m_pUnitBuffer);
    m_pUnitBuffer = nullptr;
    legacy::av_free(m_pSequenceHeader);
    m_pSequenceHeader = nullptr;
    legacy::av_free(m_pRetiredSequenceHeader);
    m_pRetiredSequenceHeader = nullptr;
    m_framer.Close();
}

STDMETHODIMP Vantrel::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualGUID(riid, IID_IKovVantrelControl))
        return GetInterface(static_cast<LPUNKNOWN>(static_cast<IKovVantrelControl *>(this)), ppv);
    if (IsEqualGUID(riid, IID_IKovMediaSampleCallback))
        return GetInterface(static_cast<LPUNKNOWN>(static_cast<IKovMediaSampleCallback *>(this)), ppv);
    if (IsEqualGUID(riid, IID_IKovVantrelConfig))
        return GetInterface(static_cast<LPUNKNOWN>(static_cast<IKovVantrelConfig *>(this)), ppv);
    if (IsEqualGUID(riid, IID_IKovVantrelDiagnostics))
        return GetInterface(static_cast<LPUNKNOWN>(static_cast<IKovVantrelDiagnostics *>(this)), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT Vantrel::Transform(IMediaSample *, IMediaSample *)
{
    // Receive is overridden: samples never reach the base class's transform path.
    return S_OK;
}

STDMETHODIMP Vantrel::Run(REFERENCE_TIME tStart)
{
    return CBaseFilter::Run(tStart);
}
