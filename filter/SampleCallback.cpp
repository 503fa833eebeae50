// The application's sample callback: its registration, and the call made after every picture
// that the downstream pin accepted, with the planes of the decoded frame, the sample's times and
// flags, and a YV12 media type of the decoded size.
#include <string.h>

#include "Vantrel.h"
#include "platform/win32/guard.h"

namespace {

// AvgTimePerFrame of the type handed to the callback (100 ns units).
constexpr REFERENCE_TIME kCallbackTimePerFrame = 333667;

void FreeTrackedTaskMemory(void *p)
{
    CoTaskMemFree(p);
}

}  // namespace

STDMETHODIMP Vantrel::SetSampleCallback(void *context, SampleCallbackFunc callback,
                                        const AM_MEDIA_TYPE *type)
{
    (void)type;  // the callback always receives the type of the decoded planes
    CAutoLock lock(&m_csCallback);
    m_pvCallbackContext = context;
    m_pfnSampleCallback = callback;
    return S_OK;
}

HRESULT Vantrel::InvokeSampleCallback(IMediaSample *pSample)
{
    CAutoLock lock(&m_csCallback);
    if (!m_pfnSampleCallback)
        return S_FALSE;
    if (!pSample)
        return E_POINTER;

    // The decoded picture's full size, also in half-size mode, never larger than the planes of
    // the frame in hand (a picture decoded before a size change may come out after it).
    LONG w = m_pCodecCtx ? m_pCodecCtx->width : 0;
    LONG h = m_pCodecCtx ? m_pCodecCtx->height : 0;
    if (m_pFrame && m_pFrame->width > 0 && m_pFrame->width < w)
        w = m_pFrame->width;
    if (m_pFrame && m_pFrame->height > 0 && m_pFrame->height < h)
        h = m_pFrame->height;

    VIDEOINFOHEADER *pvi = static_cast<VIDEOINFOHEADER *>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    if (!pvi)
        return E_OUTOFMEMORY;  // no type to describe the planes: no call
    // Freed by the guard should the callback raise a fault.
    const int cookie = VtGuardTrack(FreeTrackedTaskMemory, pvi);
    memset(pvi, 0, sizeof(*pvi));
    pvi->AvgTimePerFrame = kCallbackTimePerFrame;
    pvi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    pvi->bmiHeader.biWidth = w;
    pvi->bmiHeader.biHeight = h;
    pvi->bmiHeader.biPlanes = 3;
    pvi->bmiHeader.biBitCount = 12;
    pvi->bmiHeader.biCompression = MAKEFOURCC('Y', 'V', '1', '2');
    pvi->bmiHeader.biSizeImage = static_cast<DWORD>((3 * static_cast<int64_t>(w) * h) / 2);

    AM_MEDIA_TYPE mt;
    memset(&mt, 0, sizeof(mt));
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_YV12;
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = 1;
    mt.formattype = FORMAT_VideoInfo;
    mt.pUnk = nullptr;
    mt.cbFormat = sizeof(VIDEOINFOHEADER);
    mt.pbFormat = reinterpret_cast<BYTE *>(pvi);

    SampleCallbackInfo info;
    memset(&info, 0, sizeof(info));
    info.pMediaType = &mt;
    info.bPreroll = pSample->IsPreroll() == S_OK ? TRUE : FALSE;
    info.bDiscontinuity = pSample->IsDiscontinuity() == S_OK ? TRUE : FALSE;
    info.bSyncPoint = pSample->IsSyncPoint() == S_OK ? TRUE : FALSE;
    if (m_pFrame) {
        for (int i = 0; i < 3; ++i) {
            info.pPlane[i] = m_pFrame->data[i];
            info.lStride[i] = m_pFrame->linesize[i];
        }
    }
    REFERENCE_TIME rtStart = 0, rtStop = 0;
    if (SUCCEEDED(pSample->GetTime(&rtStart, &rtStop))) {
        info.rtStart = rtStart;
        info.rtStop = rtStop;
    }
    info.dwReserved[0] = 0;
    info.dwReserved[1] = 0;

    m_pfnSampleCallback(m_pvCallbackContext, &info);

    VtGuardUntrack(cookie);
    CoTaskMemFree(pvi);
    return S_OK;
}
