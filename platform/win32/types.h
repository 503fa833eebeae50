// Basic Windows data types with the sizes the module relies on (32-bit LONG,
// DWORD and BOOL; 16-bit WCHAR strings), HRESULT values and the common
// structures (GUID, RECT, BITMAPINFOHEADER). Usable from C and C++.
#ifndef PLATFORM_WIN32_TYPES_H_
#define PLATFORM_WIN32_TYPES_H_

#ifdef __cplusplus
#define VT_EXTERN_C extern "C"
// Opens a block of declarations with C linkage, closed by VT_END_C; for a C compiler both expand
// to nothing.
#define VT_BEGIN_C extern "C" {
#define VT_END_C }
#else
#define VT_EXTERN_C extern
#define VT_BEGIN_C
#define VT_END_C
#endif

#ifdef _WIN32
#include <windows.h>
#else

#include <stddef.h>
#include <stdint.h>


// Calling conventions exist only on 32-bit Windows.
#define WINAPI
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define CALLBACK
#define APIENTRY
#define __stdcall
#define __cdecl

// Fixed-width types, because long has 64 bits on common 64-bit POSIX systems while LONG, DWORD and
// BOOL must keep 32. The assertions further down hold them to this.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef int32_t INT;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef uint8_t BOOLEAN;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
// The _PTR types can carry a pointer as an integer, so they have 64 bits here, unlike LONG and
// DWORD.
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR;
typedef uint64_t DWORD_PTR;
typedef int64_t INT_PTR;
typedef uint64_t UINT_PTR;
typedef size_t SIZE_T;
typedef LONG HRESULT;
typedef LONG SCODE;
typedef float FLOAT;
typedef double DOUBLE;
typedef void VOID;
typedef void *PVOID;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef BYTE *PBYTE;
typedef BYTE *LPBYTE;
typedef DWORD *LPDWORD;
typedef LONG *LPLONG;
typedef BOOL *LPBOOL;

// Wide characters are UTF-16 code units, as on Windows.
#ifdef __cplusplus
typedef char16_t WCHAR;
#else
// char16_t is not a built-in type in C. An unsigned 16-bit integer has the same size, so strings
// can pass between C and C++ code.
typedef uint16_t WCHAR;
#endif
typedef WCHAR OLECHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef OLECHAR *LPOLESTR;
typedef const OLECHAR *LPCOLESTR;
typedef char *LPSTR;
typedef const char *LPCSTR;
// The project builds without UNICODE: TCHAR strings are narrow.
typedef char TCHAR;
typedef char *LPTSTR;
typedef const char *LPCTSTR;
#define TEXT(s) s

// Untyped, as on Windows. The handles made in sync.cpp point to that file's internal Object, so a
// pointer from elsewhere must not be passed to its functions.
typedef void *HANDLE;
typedef HANDLE *PHANDLE;
typedef HANDLE *LPHANDLE;
typedef HANDLE HEVENT;
typedef HANDLE HSEMAPHORE;
// A module handle is the address at which the module is loaded.
typedef struct HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;
// A pointer to a structure that is left undefined here; having separate ones keeps the compiler
// from accepting an HKEY where an HWND is expected.
typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;
typedef struct HWND__ *HWND;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL 0
#endif
#define MAX_PATH 260
// The largest DWORD, reserved as a timeout that does not expire; the wait functions compare with
// it before using a deadline.
#define INFINITE 0xFFFFFFFFu

// The fields add up to 4 + 2 + 2 + 8 = 16 bytes with no padding, which lets VtGuidEqual compare
// plain bytes.
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef GUID *LPGUID;
typedef IID *LPIID;
typedef CLSID *LPCLSID;
#ifdef __cplusplus
// A reference in C++ and a pointer in C. C++ callers pass the GUID itself, C callers its address.
typedef const GUID &REFGUID;
typedef const IID &REFIID;
typedef const CLSID &REFCLSID;
#else
typedef const GUID *REFGUID;
typedef const IID *REFIID;
typedef const CLSID *REFCLSID;
#endif

// right and bottom lie just outside the rectangle, so its width is right - left and its height
// bottom - top.
typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT *LPCRECT;

typedef struct tagSIZE {
  LONG cx;
  LONG cy;
} SIZE;

// The layout is shared with bitmap data, so field order and sizes must not change: 4 + 4 + 4 + 2 +
// 2 puts biCompression at byte 16, and the whole takes 40 bytes.
typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER, *LPBITMAPINFOHEADER;

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  // Stands for a colour table of varying length. sizeof counts one entry, so a longer table needs
  // extra memory behind the structure.
  RGBQUAD bmiColors[1];
} BITMAPINFO, *LPBITMAPINFO;

#pragma pack(push, 2)
// Packed to 2 bytes to match the 14-byte header of a bitmap file. With default alignment bfSize
// would move from byte 2 to byte 4 and the structure would grow to 16 bytes.
typedef struct tagBITMAPFILEHEADER {
  WORD bfType;
  DWORD bfSize;
  WORD bfReserved1;
  WORD bfReserved2;
  DWORD bfOffBits;
} BITMAPFILEHEADER;
#pragma pack(pop)

#define BI_RGB 0L
#define BI_RLE8 1L
#define BI_RLE4 2L
#define BI_BITFIELDS 3L

#ifndef MAKEFOURCC
// The first character lands in the lowest byte: MAKEFOURCC('I', '4', '2', '0') is 0x30323449. The
// BYTE casts stop a negative char from spreading its sign into the upper bytes.
#define MAKEFOURCC(a, b, c, d)                                                     \
  ((DWORD)(BYTE)(a) | ((DWORD)(BYTE)(b) << 8) | ((DWORD)(BYTE)(c) << 16) |       \
   ((DWORD)(BYTE)(d) << 24))
#endif
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
// The first argument becomes the low half: MAKELONG(0x5678, 0x1234) is 0x12345678. The upper half
// is shifted as an unsigned DWORD, so a set top bit does not overflow a signed type.
#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))

VT_BEGIN_C
BOOL WINAPI SetRect(LPRECT rect, int left, int top, int right, int bottom);
BOOL WINAPI SetRectEmpty(LPRECT rect);
BOOL WINAPI IsRectEmpty(const RECT *rect);
VT_END_C

#ifdef __cplusplus
static_assert(sizeof(LONG) == 4 && sizeof(DWORD) == 4 && sizeof(BOOL) == 4, "32-bit words");
static_assert(sizeof(WCHAR) == 2, "UTF-16 code units");
static_assert(sizeof(GUID) == 16, "GUID layout");
static_assert(sizeof(RECT) == 16, "RECT layout");
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER layout");
static_assert(offsetof(BITMAPINFOHEADER, biCompression) == 16, "BITMAPINFOHEADER layout");
static_assert(offsetof(BITMAPINFOHEADER, biSizeImage) == 20, "BITMAPINFOHEADER layout");
static_assert(sizeof(BITMAPFILEHEADER) == 14, "BITMAPFILEHEADER layout");
static_assert(offsetof(BITMAPFILEHEADER, bfOffBits) == 10, "BITMAPFILEHEADER layout");
static_assert(sizeof(RGBQUAD) == 4, "RGBQUAD layout");
#endif

#endif  // _WIN32

#ifdef __cplusplus
// GUID comparison for C++ callers on both platforms.
inline bool VtGuidEqual(const GUID &a, const GUID &b) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(&a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(&b);
  for (int i = 0; i < 16; ++i)
    if (x[i] != y[i]) return false;
  return true;
}
#ifndef _WIN32
// Left out on Windows, whose own headers already supply these comparisons.
inline bool operator==(const GUID &a, const GUID &b) { return VtGuidEqual(a, b); }
inline bool operator!=(const GUID &a, const GUID &b) { return !VtGuidEqual(a, b); }
inline BOOL IsEqualGUID(const GUID &a, const GUID &b) { return VtGuidEqual(a, b); }
inline BOOL IsEqualIID(const IID &a, const IID &b) { return VtGuidEqual(a, b); }
inline BOOL IsEqualCLSID(const CLSID &a, const CLSID &b) { return VtGuidEqual(a, b); }
#endif
#endif

// Wide string literals: UTF-16 on both platforms.
#ifdef _WIN32
#define VT_WIDE_(s) L##s
#else
#define VT_WIDE_(s) u##s
#endif
// The extra step expands a macro argument before the prefix is pasted on. If NAME is defined as
// "abc", VT_WIDE(NAME) gives u"abc", whereas VT_WIDE_(NAME) would give the identifier uNAME.
#define VT_WIDE(s) VT_WIDE_(s)

#endif  // PLATFORM_WIN32_TYPES_H_
