// The filter's class identifier and its custom COM interfaces (three for applications, one of
// diagnostics), with their identifiers, their method order, the sample callback type and the record
// the callback receives.
#ifndef KOV_VANTREL_FILTER_INTERFACES_H_
#define KOV_VANTREL_FILTER_INTERFACES_H_

#include "platform/dshow/dshow.h"

// The filter: {6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361}.
VT_DEFINE_GUID(CLSID_KovVantrel, 0x6A1C3E70, 0x2B8D, 0x4F19, 0x9C, 0x47, 0x0E, 0x5B, 0xD2, 0xA8, 0xF3, 0x61);

// {3F8E21A4-7C05-4B6A-8D93-51E0C7B42A18}
VT_DEFINE_GUID(IID_IKovVantrelControl, 0x3F8E21A4, 0x7C05, 0x4B6A, 0x8D, 0x93, 0x51, 0xE0, 0xC7, 0xB4, 0x2A, 0x18);
// {B27D94E0-15AF-4C83-A6E2-9F04D13B5C76}
VT_DEFINE_GUID(IID_IKovMediaSampleCallback, 0xB27D94E0, 0x15AF, 0x4C83, 0xA6, 0xE2, 0x9F, 0x04, 0xD1, 0x3B, 0x5C, 0x76);
// {E05B7C19-8A34-4D2E-B7F1-26C9A0E83D45}
VT_DEFINE_GUID(IID_IKovVantrelConfig, 0xE05B7C19, 0x8A34, 0x4D2E, 0xB7, 0xF1, 0x26, 0xC9, 0xA0, 0xE8, 0x3D, 0x45);

// {7D4C2B91-5E3A-4F86-9B17-C2A05E6D8F43}
VT_DEFINE_GUID(IID_IKovVantrelDiagnostics, 0x7D4C2B91, 0x5E3A, 0x4F86, 0x9B, 0x17, 0xC2, 0xA0, 0x5E, 0x6D, 0x8F, 0x43);

// Property ids of IKovVantrelConfig::AccessProperty.
enum { KOV_PROPERTY_HALF_SIZE = 1 };

// What the application's sample callback receives after every picture delivered downstream. The
// record, the media type and the planes are valid only during the call; the planes are the
// decoder's own (Y, U (Cb), V (Cr); 4:2:0) and are only to be read.
struct SampleCallbackInfo {
    AM_MEDIA_TYPE *pMediaType;  // YV12, FORMAT_VideoInfo, the decoded picture's size
    BOOL bPreroll;              // always 0
    BOOL bDiscontinuity;        // the delivered sample carries the discontinuity flag
    BOOL bSyncPoint;            // the delivered sample is marked as a sync point
    BYTE *pPlane[4];            // Y, U, V; the fourth entry is reserved and not set
    LONG lStride[4];            // their byte strides; the fourth entry is reserved and not set
    REFERENCE_TIME rtStart;     // start time of the delivered sample (100 ns)
    REFERENCE_TIME rtStop;      // its stop time (equal to the start time)
    DWORD dwReserved[2];        // 0
};

// The application's callback: its context pointer and the record. Called on the streaming thread.
typedef void (*SampleCallbackFunc)(void *pContext, SampleCallbackInfo *pInfo);

// The current picture as a 24-bit bitmap, a bitmap file of it, and the vertical blend switch.
struct IKovVantrelControl : public IUnknown {
    // Writes the current picture to the file at path (opened with mode "wb").
    STDMETHOD(SaveCurrentImage)(const char *path) PURE;
    // Fills header and, when bits is given, biSizeImage bytes of bottom-up 24-bit pixels.
    STDMETHOD(GetCurrentImage)(BITMAPINFOHEADER *header, BYTE *bits) PURE;
    // Non-zero: interlaced pictures are blended vertically on delivery (the default).
    STDMETHOD(SetDeinterlace)(LONG value) PURE;
};

// Registration of the sample callback (a null callback unregisters; type is not used).
struct IKovMediaSampleCallback : public IUnknown {
    STDMETHOD(SetSampleCallback)(void *context, SampleCallbackFunc callback, const AM_MEDIA_TYPE *type) PURE;
};

// Numbered properties; property 1 (KOV_PROPERTY_HALF_SIZE) is the half-size output switch.
struct IKovVantrelConfig : public IUnknown {
    // set non-zero: the property takes *value; set zero: *value receives it. The last three
    // arguments are not used.
    STDMETHOD(AccessProperty)(LONG id, BOOL set, LONG *value, LONG reserved1, LONG reserved2,
                              LONG reserved3) PURE;
};

// What the filter caught and survived, for hosts and tests: a memory access fault caught while a
// sample was processed is never silent (each one also writes a line of debug output).
struct IKovVantrelDiagnostics : public IUnknown {
    // Receives the number of memory access faults caught since the filter was made.
    STDMETHOD(GetCaughtFaultCount)(LONG *count) PURE;
};

#endif  // KOV_VANTREL_FILTER_INTERFACES_H_
