// Temporary stand-ins for the streaming path (decode loop, delivery, reconnection, sample
// callback, snapshot, application interfaces) until each lands in its own file.
#include "Vantrel.h"

// Gives each streaming and application entry point a fixed answer and leaves the filter's members
// untouched. Receive reports success without decoding the sample, while the calls that would
// return a picture or change a setting answer E_NOTIMPL and leave the caller's arguments
// unwritten.
HRESULT Vantrel::Receive(IMediaSample *)
{
    return S_OK;
}

HRESULT Vantrel::AlterQuality(Quality)
{
    return S_OK;
}

HRESULT Vantrel::ProcessSample(IMediaSample *)
{
    return E_NOTIMPL;
}

// Both outputs are cleared when their pointers are given, so a caller cannot take an old value for
// a buffer.
int Vantrel::GetOutputBuffer(IMediaSample **ppSample, BYTE **ppBuffer)
{
    if (ppSample)
        *ppSample = nullptr;
    if (ppBuffer)
        *ppBuffer = nullptr;
    return 1;
}

HRESULT Vantrel::DeliverPicture(int, int, int, BYTE *, BYTE *, BYTE *, int, int, int, BOOL, BOOL)
{
    return S_FALSE;
}

HRESULT Vantrel::ReconnectOutput(int, int)
{
    return E_NOTIMPL;
}

CLSID Vantrel::GetDownstreamFilterClsid(IPin *)
{
    return GUID_NULL;
}

void Vantrel::FillVideoInfo2Header(VIDEOINFOHEADER2 *, int, int)
{
}

HRESULT Vantrel::InvokeSampleCallback(IMediaSample *)
{
    return S_FALSE;
}

// Takes over pFile: it is closed here although nothing is written, so the caller must not use or
// close it afterwards.
HRESULT Vantrel::WriteBitmapFile(int, int, FILE *pFile, const BYTE *)
{
    if (pFile)
        fclose(pFile);
    return S_OK;
}

STDMETHODIMP Vantrel::SaveCurrentImage(const char *)
{
    return E_NOTIMPL;
}

STDMETHODIMP Vantrel::GetCurrentImage(BITMAPINFOHEADER *, BYTE *)
{
    return E_NOTIMPL;
}

STDMETHODIMP Vantrel::SetDeinterlace(LONG)
{
    return E_NOTIMPL;
}

STDMETHODIMP Vantrel::SetSampleCallback(void *, SampleCallbackFunc, const AM_MEDIA_TYPE *)
{
    return E_NOTIMPL;
}

STDMETHODIMP Vantrel::AccessProperty(LONG, BOOL, LONG *, LONG, LONG, LONG)
{
    return E_NOTIMPL;
}
