// Output reconnection: carries a new picture size downstream while the graph streams. The output
// pin's type is edited to the new size, the downstream pin is asked to accept it and to take it,
// the output allocator is re-sized, the type attached to the next buffer is read back into the
// output header, and the graph is told that the video size changed. The legacy video renderer
// cannot follow such a change: the graph is told to abort instead.
//
// The output header (m_bihOutput) never comes to describe pictures that the buffers in use
// cannot hold: when the downstream pin refuses the new type (QueryAccept, ReceiveConnection or
// our own SetMediaType), the operation ends there, without a read-back or an event; and when the
// buffers could not be re-sized, the header in force before the operation is kept.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "Vantrel.h"
#include "platform/win32/guard.h"

namespace {

void ReleaseTrackedUnknown(void *p)
{
    static_cast<IUnknown *>(p)->Release();
}

void DeleteTrackedCMediaType(void *p)
{
    delete static_cast<CMediaType *>(p);
}

// The output pin's SetMediaType with the pin's own (edited) type. The pin assigns its type from
// the one it is given, so it is handed a copy; the copy lives on the heap, known to the guard.
HRESULT SetOutputPinType(CTransformOutputPin *pPin, const CMediaType &mt)
{
    CMediaType *pCopy = new (std::nothrow) CMediaType(mt);
    if (!pCopy)
        return E_OUTOFMEMORY;
    const int cookie = VtGuardTrack(DeleteTrackedCMediaType, pCopy);
    const HRESULT hr = pPin->SetMediaType(pCopy);
    VtGuardUntrack(cookie);
    delete pCopy;
    return hr;
}

void DeleteTrackedMediaType(void *p)
{
    DeleteMediaType(static_cast<AM_MEDIA_TYPE *>(p));
}

// An interface pointer held for the length of a scope, known to the fault guard meanwhile.
template <class T>
class TrackedRef {
public:
    TrackedRef() = default;
    ~TrackedRef() { Reset(); }
    TrackedRef(const TrackedRef &) = delete;
    TrackedRef &operator=(const TrackedRef &) = delete;

    // Takes over a reference that was just obtained.
    void Attach(T *p)
    {
        Reset();
        m_p = p;
        if (m_p)
            m_cookie = VtGuardTrack(ReleaseTrackedUnknown, m_p);
    }
    void Reset()
    {
        if (m_p) {
            VtGuardUntrack(m_cookie);
            m_p->Release();
        }
        m_p = nullptr;
        m_cookie = 0;
    }
    T *get() const { return m_p; }
    T *operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T *m_p = nullptr;
    int m_cookie = 0;
};

// The picture header inside a VIDEOINFOHEADER or VIDEOINFOHEADER2 block, or null.
BITMAPINFOHEADER *VideoHeaderOf(CMediaType &mt)
{
    if (!mt.Format())
        return nullptr;
    if (*mt.FormatType() == FORMAT_VideoInfo && mt.FormatLength() >= sizeof(VIDEOINFOHEADER))
        return &reinterpret_cast<VIDEOINFOHEADER *>(mt.Format())->bmiHeader;
    if (*mt.FormatType() == FORMAT_VideoInfo2 && mt.FormatLength() >= sizeof(VIDEOINFOHEADER2))
        return &reinterpret_cast<VIDEOINFOHEADER2 *>(mt.Format())->bmiHeader;
    return nullptr;
}

// Bytes that pictures described by a header occupy in a buffer (as delivery lays them out).
int64_t PictureBytes(const BITMAPINFOHEADER &bih)
{
    const int64_t W = bih.biWidth;
    const int64_t H = llabs(static_cast<int64_t>(bih.biHeight));
    if (bih.biCompression == MAKEFOURCC('Y', 'U', 'Y', '2'))
        return 2 * W * H;
    if (bih.biCompression == MAKEFOURCC('Y', 'V', '1', '2')) {
        const int64_t Q = llabs(static_cast<int64_t>(bih.biHeight) * W / 4);
        const int64_t a = W * H + 2 * Q, b = 5 * Q + ((H + 1) / 2) * (W / 2);
        return a > b ? a : b;
    }
    int64_t bytes;
    if (__builtin_mul_overflow((W * bih.biBitCount + 31) / 32 * 4, H, &bytes))
        return INT64_MAX;  // beyond any buffer
    return bytes;
}

}  // namespace

CLSID Vantrel::GetDownstreamFilterClsid(IPin *pPin)
{
    CLSID clsid = GUID_NULL;
    if (!pPin)
        return clsid;
    PIN_INFO info;
    memset(&info, 0, sizeof(info));
    if (FAILED(pPin->QueryPinInfo(&info)))
        return GUID_NULL;
    if (info.pFilter) {
        // Known to the fault guard while the downstream filter is asked.
        const int cookie = VtGuardTrack(ReleaseTrackedUnknown, info.pFilter);
        if (FAILED(info.pFilter->GetClassID(&clsid)))
            clsid = GUID_NULL;
        VtGuardUntrack(cookie);
        info.pFilter->Release();
    }
    return clsid;
}

void Vantrel::FillVideoInfo2Header(VIDEOINFOHEADER2 *pvih, int width, int height)
{
    BITMAPINFOHEADER &bih = pvih->bmiHeader;
    bih.biSize = sizeof(BITMAPINFOHEADER);
    bih.biWidth = width;
    bih.biHeight = height;
    bih.biPlanes = 1;
    bih.biXPelsPerMeter = 0;
    bih.biYPelsPerMeter = 0;
    bih.biSizeImage = GetBitmapSize(&bih);
    pvih->dwCopyProtectFlags = 0;
    pvih->dwPictAspectRatioX = static_cast<DWORD>(m_nAspectX);
    pvih->dwPictAspectRatioY = static_cast<DWORD>(m_nAspectY);
    pvih->dwControlFlags = 0;
    pvih->dwReserved2 = 0;
}

HRESULT Vantrel::ReconnectOutput(int width, int height)
{
    if (!m_pOutput || !m_pOutput->IsConnected())
        return E_FAIL;
    if (width <= 0 || height <= 0)
        return E_FAIL;

    // The streaming thread holds the receive lock already; it is re-entrant.
    CAutoLock lockReceive(&m_csReceive);
    IPin *pPeer = m_pOutput->GetConnected();

    if (GetDownstreamFilterClsid(pPeer) == CLSID_VideoRenderer) {
        NotifyEvent(EC_ERRORABORT, 0, 0);
        return E_FAIL;
    }

    // Edit the pin's own type in place.
    CMediaType &mt = static_cast<CBasePin *>(m_pOutput)->CurrentMediaType();
    BITMAPINFOHEADER *pbih = nullptr;
    if (*mt.FormatType() == FORMAT_VideoInfo && mt.Format() &&
        mt.FormatLength() >= sizeof(VIDEOINFOHEADER)) {
        VIDEOINFOHEADER *pvi = reinterpret_cast<VIDEOINFOHEADER *>(mt.Format());
        SetRect(&pvi->rcSource, 0, 0, width, height);
        SetRect(&pvi->rcTarget, 0, 0, width, height);
        pbih = &pvi->bmiHeader;
    } else if (*mt.FormatType() == FORMAT_VideoInfo2 && mt.Format() &&
               mt.FormatLength() >= sizeof(VIDEOINFOHEADER2)) {
        VIDEOINFOHEADER2 *pvi2 = reinterpret_cast<VIDEOINFOHEADER2 *>(mt.Format());
        SetRect(&pvi2->rcSource, 0, 0, width, height);
        SetRect(&pvi2->rcTarget, 0, 0, width, height);
        FillVideoInfo2Header(pvi2, width, height);
        pbih = &pvi2->bmiHeader;
    } else {
        return E_FAIL;
    }
    // Proposed bottom-up (a positive height), without row padding.
    pbih->biWidth = width;
    pbih->biHeight = height;
    pbih->biSizeImage =
        static_cast<DWORD>(static_cast<int32_t>(static_cast<int64_t>(pbih->biBitCount) * width * height / 8));
    mt.SetSampleSize(pbih->biSizeImage);

    TrackedRef<IPinConnection> pinConnection;
    {
        IPinConnection *p = nullptr;
        if (FAILED(pPeer->QueryInterface(IID_IPinConnection, reinterpret_cast<void **>(&p))) || !p)
            return E_FAIL;
        pinConnection.Attach(p);
    }

    if (pPeer->QueryAccept(&mt) != S_OK)
        return S_FALSE;

    const BITMAPINFOHEADER bihBefore = m_bihOutput;

    // The pin's SetMediaType assigns its own type from the one it is given: hand it a copy.
    HRESULT hr = pPeer->ReceiveConnection(m_pOutput, &mt);
    if (SUCCEEDED(hr))
        hr = SetOutputPinType(m_pOutput, mt);
    if (FAILED(hr)) {
        // The downstream pin did not take the new type: like a refused QueryAccept, no
        // read-back and no event; the output header stays as it was.
        m_bihOutput = bihBefore;
        return S_FALSE;
    }

    // Re-size the buffers, each step only when the one before it succeeded.
    bool buffersResized = false;
    {
        TrackedRef<IMemInputPin> memInput;
        IMemInputPin *p = nullptr;
        if (SUCCEEDED(pPeer->QueryInterface(IID_IMemInputPin, reinterpret_cast<void **>(&p))) && p)
            memInput.Attach(p);
        if (memInput && m_pAllocator) {
            ALLOCATOR_PROPERTIES props;
            memset(&props, 0, sizeof(props));
            memInput->GetAllocatorRequirements(&props);
            if (props.cbAlign == 0)
                props.cbAlign = 1;
            if (SUCCEEDED(m_pAllocator->Decommit())) {
                m_nOutWidth = width;
                m_nOutHeight = height;
                const HRESULT hrSize = DecideBufferSize(m_pAllocator, &props);
                // A refused size keeps the old buffers: they are committed again, so that
                // streaming goes on (the header check below keeps the old header then).
                if (SUCCEEDED(m_pAllocator->Commit()) && SUCCEEDED(hrSize)) {
                    if (SUCCEEDED(memInput->NotifyAllocator(m_pAllocator, FALSE)))
                        buffersResized = true;
                }
            }
        }
    }

    // Read back the type that the downstream filter attached to its next buffer.
    {
        TrackedRef<IMediaSample> sample;
        IMediaSample *p = nullptr;
        if (SUCCEEDED(m_pOutput->GetDeliveryBuffer(&p, nullptr, nullptr, 0)) && p)
            sample.Attach(p);
        if (sample) {
            AM_MEDIA_TYPE *pmt = nullptr;
            if (SUCCEEDED(sample->GetMediaType(&pmt)) && pmt) {
                const int cookie = VtGuardTrack(DeleteTrackedMediaType, pmt);
                ReadVideoHeader(pmt, this, &m_bihOutput);
                VtGuardUntrack(cookie);
                DeleteMediaType(pmt);
            } else {
                // No type: the buffer size tells the row pitch only for a buffer of exactly
                // biHeight rows. The derived width is taken only when it is the picture width
                // (pitch and width agree); any other pitch is not adopted, since nothing says
                // that the buffer is laid out so.
                // The pin's type may have been replaced since it was edited: its header is
                // looked up again.
                BITMAPINFOHEADER *pHeader = VideoHeaderOf(mt);
                if (pHeader) {
                    const LONG size = sample->GetSize();
                    if (pHeader->biBitCount != 0 && pHeader->biHeight != 0) {
                        const int64_t derived =
                            (static_cast<int64_t>(size) / pHeader->biHeight) * 8 / pHeader->biBitCount;
                        if (derived == width)
                            pHeader->biWidth = width;
                    }
                    pHeader->biSizeImage = static_cast<DWORD>(size);
                    const BITMAPINFOHEADER header = *pHeader;
                    SetOutputPinType(m_pOutput, mt);
                    m_bihOutput = header;
                }
            }
        }
    }

    // The header in force must fit the buffers in use.
    if (!buffersResized && m_pAllocator) {
        ALLOCATOR_PROPERTIES actual;
        memset(&actual, 0, sizeof(actual));
        if (FAILED(m_pAllocator->GetProperties(&actual)) || PictureBytes(m_bihOutput) > actual.cbBuffer)
            m_bihOutput = bihBefore;
    }

    NotifyEvent(EC_VIDEO_SIZE_CHANGED, MAKELONG(width, height), 0);
    return S_OK;
}
