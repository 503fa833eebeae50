// DirectShow structures: media types, the video format blocks, allocator
// properties, pin and filter information, quality messages and the
// registration records. Layouts are DirectShow's; sizes and offsets are
// asserted below.
#ifndef PLATFORM_DSHOW_TYPES_H_
#define PLATFORM_DSHOW_TYPES_H_

#include "platform/com/com.h"

#ifdef _WIN32
#include <strmif.h>
#include <amvideo.h>
#include <dvdmedia.h>
#else

// Counts units of 100 nanoseconds: one second is 10000000, a frame at 25 per second 400000.
typedef LONGLONG REFERENCE_TIME;
// Seconds as a floating-point number, unlike REFERENCE_TIME.
typedef double REFTIME;

#define MAX_PIN_NAME 128
#define MAX_FILTER_NAME 128

// The format block lies outside the struct: cbFormat bytes at pbFormat, read according to
// formattype. Plain assignment copies only the pointers, so two structs would then share one block
// and one pUnk reference.
typedef struct _AMMediaType {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown *pUnk;
  ULONG cbFormat;
  BYTE *pbFormat;
} AM_MEDIA_TYPE;

typedef enum _PinDirection { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 } PIN_DIRECTION;

// The values rise from stopped to running, and a filter passes through paused on its way between
// the two.
typedef enum _FilterState { State_Stopped = 0, State_Paused = 1, State_Running = 2 } FILTER_STATE;

struct IBaseFilter;
struct IFilterGraph;

// A successful QueryPinInfo fills pFilter with a reference that the receiver must release.
typedef struct _PinInfo {
  IBaseFilter *pFilter;
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
} PIN_INFO;

typedef struct _FilterInfo {
  WCHAR achName[MAX_FILTER_NAME];
  IFilterGraph *pGraph;
} FILTER_INFO;

// All four are LONGs. cbBuffer is the size of one buffer without its prefix, so it has to be
// multiplied by cBuffers for the total.
typedef struct _AllocatorProperties {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
} ALLOCATOR_PROPERTIES;

typedef enum tagQualityMessageType { Famine = 0, Flood = 1 } QualityMessageType;

// Proportion is in thousandths: 1000 keeps the rate, 800 asks for 80 percent of it. Late and
// TimeStamp are in REFERENCE_TIME units.
typedef struct tagQuality {
  QualityMessageType Type;
  LONG Proportion;
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
} Quality;

// Followed in memory by the colour table or masks when the format has them, so a format block can
// be longer than this struct.
typedef struct tagVIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
} VIDEOINFOHEADER;

#define iPALETTE_COLORS 256
#define iMASK_COLORS 3

typedef struct {
  DWORD dwBitMasks[iMASK_COLORS];
  RGBQUAD bmiColors[iPALETTE_COLORS];
} TRUECOLORINFO;

typedef struct tagVIDEOINFO {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
  // The three views share the same bytes. TrueColorInfo is the largest, with 12 bytes of masks
  // before the 1024 of the palette, and so sets the size of the union.
  union {
    RGBQUAD bmiColors[iPALETTE_COLORS];
    DWORD dwBitMasks[iMASK_COLORS];
    TRUECOLORINFO TrueColorInfo;
  };
} VIDEOINFO;

typedef struct tagVIDEOINFOHEADER2 {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  DWORD dwInterlaceFlags;
  DWORD dwCopyProtectFlags;
  DWORD dwPictAspectRatioX;
  DWORD dwPictAspectRatioY;
  union {
    DWORD dwControlFlags;
    DWORD dwReserved1;
  };
  DWORD dwReserved2;
  BITMAPINFOHEADER bmiHeader;
} VIDEOINFOHEADER2;

// Variable length: dwSequenceHeader is declared with one element but continues past the end of the
// struct. cbSequenceHeader counts bytes, not DWORDs.
typedef struct tagMPEG2VIDEOINFO {
  VIDEOINFOHEADER2 hdr;
  DWORD dwStartTimeCode;
  DWORD cbSequenceHeader;
  DWORD dwProfile;
  DWORD dwLevel;
  DWORD dwFlags;
  DWORD dwSequenceHeader[1];
} MPEG2VIDEOINFO;

// Real size of a block: 132 bytes before the sequence header plus its length. A 20-byte header
// gives 152, while sizeof would give the size for a single DWORD.
#define SIZE_MPEG2VIDEOINFO(pv) (FIELD_OFFSET(MPEG2VIDEOINFO, dwSequenceHeader[0]) + (pv)->cbSequenceHeader)
#define MPEG2_SEQUENCE_INFO(pv) ((const BYTE *)(pv)->dwSequenceHeader)
#ifndef FIELD_OFFSET
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#endif

// Registration records of the filter mapper (AMOVIESETUP_* are the same).
typedef struct {
  const CLSID *clsMajorType;
  const CLSID *clsMinorType;
} REGPINTYPES;

typedef struct {
  LPWSTR strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID *clsConnectsToFilter;
  const WCHAR *strConnectsToPin;
  UINT nMediaTypes;
  const REGPINTYPES *lpMediaType;
} REGFILTERPINS;

// dwVersion selects the view of the union: 1 for cPins with rgPins, 2 for cPins2 with rgPins2.
// Reading the wrong one misreads the pin records.
typedef struct {
  DWORD dwVersion;
  DWORD dwMerit;
  union {
    struct {
      ULONG cPins;
      const REGFILTERPINS *rgPins;
    };
    struct {
      ULONG cPins2;
      const void *rgPins2;
    };
  };
} REGFILTER2;

// A higher merit is tried earlier when a graph is built automatically; filters at MERIT_DO_NOT_USE
// or below are left out of that search.
#define MERIT_PREFERRED 0x800000
#define MERIT_NORMAL 0x600000
#define MERIT_UNLIKELY 0x400000
#define MERIT_DO_NOT_USE 0x200000
#define MERIT_SW_COMPRESSOR 0x100000
#define MERIT_HW_COMPRESSOR 0x100050

// IMemAllocator::GetBuffer flags.
#define AM_GBF_PREVFRAMESKIPPED 1
// Each flag is a bit of its own, so they can be combined with OR.
#define AM_GBF_NOTASYNCPOINT 2
#define AM_GBF_NOWAIT 4
#define AM_GBF_NODDSURFACELOCK 8

#endif  // !_WIN32

// The registration records as the base classes name them.
typedef REGPINTYPES AMOVIESETUP_MEDIATYPE, *PAMOVIESETUP_MEDIATYPE, *LPAMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN, *PAMOVIESETUP_PIN, *LPAMOVIESETUP_PIN;
// Holds pointers only, to the class id, the name and an array of nPins pin records, so these must
// outlive the record.
typedef struct _AMOVIESETUP_FILTER {
  const CLSID *clsID;
  const WCHAR *strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN *lpPin;
} AMOVIESETUP_FILTER, *PAMOVIESETUP_FILTER, *LPAMOVIESETUP_FILTER;

#ifndef _WIN32
static_assert(sizeof(REFERENCE_TIME) == 8, "REFERENCE_TIME");
static_assert(offsetof(AM_MEDIA_TYPE, subtype) == 16, "AM_MEDIA_TYPE layout");
static_assert(offsetof(AM_MEDIA_TYPE, bFixedSizeSamples) == 32, "AM_MEDIA_TYPE layout");
static_assert(offsetof(AM_MEDIA_TYPE, lSampleSize) == 40, "AM_MEDIA_TYPE layout");
static_assert(offsetof(AM_MEDIA_TYPE, formattype) == 44, "AM_MEDIA_TYPE layout");
static_assert(sizeof(ALLOCATOR_PROPERTIES) == 16, "ALLOCATOR_PROPERTIES layout");
// 4 + 4 + 8 + 8 bytes; the two 32-bit fields in front leave Late aligned without padding.
static_assert(sizeof(Quality) == 24 && offsetof(Quality, Late) == 8, "Quality layout");
// The last term is the tail padding: 8 + 4 + 256 + 4 = 272 with 8-byte pointers, 4 + 4 + 256 + 0 =
// 264 with 4-byte ones.
static_assert(sizeof(PIN_INFO) == sizeof(void *) + 4 + 256 + (sizeof(void *) - 4), "PIN_INFO layout");
#endif
// 16 + 16 for the rectangles, 4 + 4 for the rates, 8 for the frame time and 40 for the bitmap
// header.
static_assert(sizeof(VIDEOINFOHEADER) == 88, "VIDEOINFOHEADER layout");
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40, "VIDEOINFOHEADER layout");
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48, "VIDEOINFOHEADER layout");
// 88 for the common part plus 1036 for the union is 1124, rounded up to 1128 by the 8-byte
// alignment of AvgTimePerFrame.
static_assert(sizeof(VIDEOINFO) == 1128, "VIDEOINFO layout");
static_assert(sizeof(VIDEOINFOHEADER2) == 112, "VIDEOINFOHEADER2 layout");
static_assert(offsetof(VIDEOINFOHEADER2, dwInterlaceFlags) == 48, "VIDEOINFOHEADER2 layout");
static_assert(offsetof(VIDEOINFOHEADER2, dwPictAspectRatioX) == 56, "VIDEOINFOHEADER2 layout");
static_assert(offsetof(VIDEOINFOHEADER2, dwPictAspectRatioY) == 60, "VIDEOINFOHEADER2 layout");
// Offset 68 shows that the union before it takes just 4 bytes, at 64.
static_assert(offsetof(VIDEOINFOHEADER2, dwReserved2) == 68, "VIDEOINFOHEADER2 layout");
static_assert(offsetof(VIDEOINFOHEADER2, bmiHeader) == 72, "VIDEOINFOHEADER2 layout");
static_assert(offsetof(MPEG2VIDEOINFO, dwStartTimeCode) == 112, "MPEG2VIDEOINFO layout");
static_assert(offsetof(MPEG2VIDEOINFO, cbSequenceHeader) == 116, "MPEG2VIDEOINFO layout");
static_assert(offsetof(MPEG2VIDEOINFO, dwProfile) == 120, "MPEG2VIDEOINFO layout");
static_assert(offsetof(MPEG2VIDEOINFO, dwLevel) == 124, "MPEG2VIDEOINFO layout");
static_assert(offsetof(MPEG2VIDEOINFO, dwFlags) == 128, "MPEG2VIDEOINFO layout");
static_assert(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) == 132, "MPEG2VIDEOINFO layout");

#endif  // PLATFORM_DSHOW_TYPES_H_
