// A small transform module for the host's tests: every input sample becomes one picture of the
// input's size (YV12 or RGB32, either format block) whose bytes tell the sample's number, so a
// test can follow each sample from the source through the module to the host's output files.
//   YV12: Y bytes = n, U bytes = 0x40 + n, V bytes = 0x80 + n (n = sample number mod 64)
//   RGB32: B = n, G = 0x40 + n, R = 0x80 + n, A = 0
// It serves IKovVantrelControl, whose snapshot always answers S_FALSE (no picture to save). Two
// variables of the environment change its run, for the host's failure and interruption tests:
//   VANTREL_STANDIN_ABORT_AFTER=N   after N pictures the next sample fails with EC_ERRORABORT
//   VANTREL_STANDIN_DELAY_MS=N      every sample takes N ms more
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "filter/Interfaces.h"
#include "platform/dshow/baseclasses.h"

// {4F3B2C18-6D7A-4A95-B10E-935C27D84E61}
VT_DEFINE_GUID(CLSID_VantrelStandIn, 0x4F3B2C18, 0x6D7A, 0x4A95, 0xB1, 0x0E, 0x93, 0x5C, 0x27, 0xD8, 0x4E, 0x61);

namespace {

// Copies the picture header out of the format block, for all three block types the module knows.
// It returns false and leaves h untouched on a null type, a missing block, another block type or a
// block that is too short.
bool PictureHeader(const AM_MEDIA_TYPE* mt, BITMAPINFOHEADER* h) {
    if (!mt || !mt->pbFormat) return false;
    size_t at = 0, need = 0;
    // The picture header follows two rectangles (32 bytes), two rates (8) and the frame time (8),
    // hence 48; the second form puts 24 more bytes before it, hence 72.
    if (mt->formattype == FORMAT_VideoInfo) at = 48, need = sizeof(VIDEOINFOHEADER);
    else if (mt->formattype == FORMAT_VideoInfo2) at = 72, need = sizeof(VIDEOINFOHEADER2);
    else if (mt->formattype == FORMAT_MPEG2Video) at = 72, need = 132;
    else return false;
    if (mt->cbFormat < need) return false;
    std::memcpy(h, mt->pbFormat + at, sizeof(*h));
    return true;
}

// An unset or empty variable gives -1, which both users take as off. Zero is a real value: an
// abort count of 0 fails the first sample.
long EnvNumber(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : -1;
}

class StandInTransform : public CTransformFilter, public IKovVantrelControl {
public:
    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        // The base class does not know the control interface, so it has to be answered here before
        // the rest is passed on.
        if (riid == IID_IKovVantrelControl) return GetInterface(static_cast<IKovVantrelControl*>(this), ppv);
        return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    // S_FALSE is a success code, so a caller testing only with FAILED would miss that nothing was
    // saved.
    STDMETHODIMP SaveCurrentImage(const char* path) override { return path ? S_FALSE : E_POINTER; }
    STDMETHODIMP GetCurrentImage(BITMAPINFOHEADER*, BYTE*) override { return S_FALSE; }
    STDMETHODIMP SetDeinterlace(LONG) override { return S_OK; }

    static CUnknown* CALLBACK CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
        StandInTransform* f = new StandInTransform(outer);
        if (!f && phr) *phr = E_OUTOFMEMORY;
        return f;
    }

    // The subtype is not looked at, so any video stream connects whatever its coding. Even sides
    // are required because the YV12 chroma planes halve both, and the 8192 limit keeps width *
    // height * 4 (at most 268435456) within a LONG.
    HRESULT CheckInputType(const CMediaType* mt) override {
        BITMAPINFOHEADER h;
        if (!mt || *mt->Type() != MEDIATYPE_Video || !PictureHeader(mt, &h)) return VFW_E_TYPE_NOT_ACCEPTED;
        const LONG height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
        if (h.biWidth <= 0 || h.biWidth > 8192 || height <= 0 || height > 8192 || (h.biWidth & 1) || (height & 1))
            return VFW_E_TYPE_NOT_ACCEPTED;
        return S_OK;
    }

    HRESULT GetMediaType(int position, CMediaType* mt) override {
        if (!m_pInput->IsConnected()) return E_UNEXPECTED;
        if (position < 0) return E_INVALIDARG;
        if (position > 3) return VFW_S_NO_MORE_ITEMS;
        if (!mt) return E_POINTER;
        BITMAPINFOHEADER in;
        if (!PictureHeader(&m_pInput->CurrentMediaType(), &in)) return E_UNEXPECTED;
        // Positions 0 and 1 are YV12, 2 and 3 RGB32, and odd ones use the second format block:
        // position 3 is RGB32 with VIDEOINFOHEADER2.
        const bool rgb = position >= 2, vih2 = position & 1;
        BITMAPINFOHEADER h = {};
        h.biSize = sizeof(h);
        h.biWidth = in.biWidth;
        h.biHeight = in.biHeight < 0 ? -in.biHeight : in.biHeight;
        h.biPlanes = rgb ? 1 : 3;
        h.biBitCount = rgb ? 32 : 12;
        h.biCompression = rgb ? BI_RGB : MAKEFOURCC('Y', 'V', '1', '2');
        // Computed from the width, height and bit count in h, so those must be set first.
        h.biSizeImage = GetBitmapSize(&h);
        mt->InitMediaType();
        mt->SetType(&MEDIATYPE_Video);
        mt->SetSubtype(rgb ? &MEDIASUBTYPE_RGB32 : &MEDIASUBTYPE_YV12);
        mt->SetFormatType(vih2 ? &FORMAT_VideoInfo2 : &FORMAT_VideoInfo);
        mt->SetSampleSize(h.biSizeImage);
        if (vih2) {
            VIDEOINFOHEADER2 v = {};
            v.rcSource = v.rcTarget = {0, 0, h.biWidth, h.biHeight};
            v.bmiHeader = h;
            if (!mt->SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v))) return E_OUTOFMEMORY;
        } else {
            VIDEOINFOHEADER v = {};
            v.rcSource = v.rcTarget = {0, 0, h.biWidth, h.biHeight};
            v.bmiHeader = h;
            if (!mt->SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v))) return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // Heights are compared without their sign, so a top-down output type matches a bottom-up input
    // of the same size.
    HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
        BITMAPINFOHEADER a, b;
        if (CheckInputType(in) != S_OK || !out || *out->Type() != MEDIATYPE_Video || !PictureHeader(out, &b) ||
            !PictureHeader(in, &a))
            return VFW_E_TYPE_NOT_ACCEPTED;
        const bool yv12 = *out->Subtype() == MEDIASUBTYPE_YV12, rgb = *out->Subtype() == MEDIASUBTYPE_RGB32;
        if ((!yv12 && !rgb) || b.biWidth != a.biWidth || (b.biHeight < 0 ? -b.biHeight : b.biHeight) !=
                                                             (a.biHeight < 0 ? -a.biHeight : a.biHeight))
            return VFW_E_TYPE_NOT_ACCEPTED;
        return S_OK;
    }

    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) override {
        BITMAPINFOHEADER h;
        if (!allocator || !props || !PictureHeader(&m_pOutput->CurrentMediaType(), &h)) return E_UNEXPECTED;
        props->cBuffers = 2;
        // Four bytes per pixel whichever layout was agreed: 176x144 asks for 101376 bytes, though
        // a YV12 picture fills only 38016 of them.
        props->cbBuffer = h.biWidth * (h.biHeight < 0 ? -h.biHeight : h.biHeight) * 4;
        if (props->cbAlign <= 0) props->cbAlign = 1;
        ALLOCATOR_PROPERTIES actual;
        HRESULT hr = allocator->SetProperties(props, &actual);
        if (FAILED(hr)) return hr;
        // The allocator may settle on less than was asked for, which would not be sure to hold a
        // picture.
        return actual.cbBuffer < props->cbBuffer ? E_FAIL : S_OK;
    }

    // Numbering restarts at 0 and the variables are read again for each run, not once when the
    // module loads.
    HRESULT StartStreaming() override {
        m_count = 0;
        m_abortAfter = EnvNumber("VANTREL_STANDIN_ABORT_AFTER");
        m_delayMs = EnvNumber("VANTREL_STANDIN_DELAY_MS");
        return S_OK;
    }

    HRESULT Transform(IMediaSample*, IMediaSample* out) override {
        if (m_delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
        // With a limit of 3, samples 0 to 2 give pictures and the fourth fails. The count is not
        // advanced on this path, so further samples in the same run would fail as well.
        if (m_abortAfter >= 0 && m_count >= m_abortAfter) {
            NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
            return E_FAIL;
        }
        BITMAPINFOHEADER h;
        BYTE* p = nullptr;
        if (!PictureHeader(&m_pOutput->CurrentMediaType(), &h) || FAILED(out->GetPointer(&p)) || !p)
            return E_UNEXPECTED;
        const LONG w = h.biWidth, rows = h.biHeight < 0 ? -h.biHeight : h.biHeight;
        // The mask keeps the three byte ranges apart (0 to 0x3F, 0x40 to 0x7F, 0x80 to 0xBF), at
        // the price that picture 64 looks like picture 0.
        const BYTE n = static_cast<BYTE>(m_count++ & 63);
        LONG bytes;
        if (h.biCompression == BI_RGB) {
            bytes = w * rows * 4;
            if (bytes > out->GetSize()) return E_UNEXPECTED;
            for (LONG i = 0; i < w * rows; ++i) {
                p[4 * i] = n;
                p[4 * i + 1] = BYTE(0x40 + n);
                p[4 * i + 2] = BYTE(0x80 + n);
                p[4 * i + 3] = 0;
            }
        } else {
            // A quarter of the pixel count is the size of one chroma plane. For 176x144 q is 6336:
            // Y takes 25344 bytes, V starts there, U starts at 31680 and the picture ends at
            // 38016.
            const LONG q = w * rows / 4;
            bytes = 6 * q;
            if (bytes > out->GetSize()) return E_UNEXPECTED;
            std::memset(p, n, 4 * q);
            std::memset(p + 4 * q, 0x80 + n, q);  // V
            std::memset(p + 5 * q, 0x40 + n, q);  // U
        }
        // The buffer can be larger than the picture, so the length tells the receiver where the
        // picture ends.
        out->SetActualDataLength(bytes);
        return S_OK;
    }

private:
    explicit StandInTransform(LPUNKNOWN outer) : CTransformFilter(TEXT("stand-in transform"), outer, CLSID_VantrelStandIn) {}
    int m_count = 0;
    long m_abortAfter = -1, m_delayMs = -1;
};

// The null subtype registers the pins for video in general; CheckInputType and CheckTransform
// decide what really connects.
const AMOVIESETUP_MEDIATYPE kPinTypes = {&MEDIATYPE_Video, &MEDIASUBTYPE_NULL};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(VT_WIDE("Input")), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, VT_WIDE("Output"), 1, &kPinTypes},
    {const_cast<LPWSTR>(VT_WIDE("Output")), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, VT_WIDE("Input"), 1, &kPinTypes},
};
// The low merit places this filter behind normally ranked ones when a graph is built
// automatically.
const AMOVIESETUP_FILTER kSetup = {&CLSID_VantrelStandIn, VT_WIDE("Vantrel stand-in transform"), MERIT_UNLIKELY, 2,
                                   kPins};

}  // namespace

// The base classes look up this table and its count by these exact names, so a new entry needs
// g_cTemplates raised with it.
CFactoryTemplate g_Templates[] = {
    {VT_WIDE("Vantrel stand-in transform"), &CLSID_VantrelStandIn, StandInTransform::CreateInstance, nullptr, &kSetup},
};
int g_cTemplates = 1;

// Both entry points work from the setup data in g_Templates; TRUE registers and FALSE removes.
STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
