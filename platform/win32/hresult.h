// HRESULT and Win32 error codes with Windows' values.
#ifndef PLATFORM_WIN32_HRESULT_H_
#define PLATFORM_WIN32_HRESULT_H_

#include "platform/win32/types.h"

#ifndef _WIN32

// Where long has 64 bits, 0x80004005L is positive; only the cast to a signed 32-bit HRESULT makes
// it negative, which is what FAILED tests.
#define VT_HR(x) ((HRESULT)(x))

#define S_OK VT_HR(0x00000000L)
// A success code too: SUCCEEDED(S_FALSE) is true, so callers that need to tell it from S_OK must
// compare the value itself.
#define S_FALSE VT_HR(0x00000001L)
#define NOERROR S_OK
#define E_NOTIMPL VT_HR(0x80004001L)
#define E_NOINTERFACE VT_HR(0x80004002L)
#define E_POINTER VT_HR(0x80004003L)
#define E_ABORT VT_HR(0x80004004L)
#define E_FAIL VT_HR(0x80004005L)
#define E_UNEXPECTED VT_HR(0x8000FFFFL)
// This code and the next three equal HRESULT_FROM_WIN32 of a Win32 error: 5 gives 0x80070005, 14
// gives 0x8007000E and 87 gives 0x80070057.
#define E_ACCESSDENIED VT_HR(0x80070005L)
#define E_HANDLE VT_HR(0x80070006L)
#define E_OUTOFMEMORY VT_HR(0x8007000EL)
#define E_INVALIDARG VT_HR(0x80070057L)

#define CLASS_E_NOAGGREGATION VT_HR(0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE VT_HR(0x80040111L)
#define REGDB_E_READREGDB VT_HR(0x80040150L)
#define REGDB_E_WRITEREGDB VT_HR(0x80040151L)
#define REGDB_E_KEYMISSING VT_HR(0x80040152L)
#define REGDB_E_CLASSNOTREG VT_HR(0x80040154L)
#define CO_E_NOTINITIALIZED VT_HR(0x800401F0L)
#define CO_E_DLLNOTFOUND VT_HR(0x800401F8L)
#define CO_E_ERRORINDLL VT_HR(0x800401F9L)
#define CO_E_CLASSSTRING VT_HR(0x800401F3L)

// Win32 error codes (as returned by the registry functions).
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_KEY_DELETED 1018L
#define ERROR_TIMEOUT 1460L
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_TIMEOUT 258L
#define WAIT_FAILED 0xFFFFFFFFu

#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_WIN32 7
#define FACILITY_ITF 4
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
// The mask drops the severity bit and the sign bits that the shift copies down: 0x80070057 shifts
// to 0xFFFF8007 and leaves 7, FACILITY_WIN32.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
// The unsigned casts keep a severity of 1 shifted by 31 from overflowing a signed int. The fields
// are not masked, so a code above 0xFFFF would spill into the facility.
#define MAKE_HRESULT(sev, fac, code)                                               \
  ((HRESULT)(((unsigned long)(sev) << 31) | ((unsigned long)(fac) << 16) |       \
             ((unsigned long)(code))))
#define ResultFromScode(sc) ((HRESULT)(sc))
#define GetScode(hr) ((SCODE)(hr))

#ifdef __cplusplus
// Zero stays S_OK and negative values, already failures, pass unchanged. A positive code keeps its
// low 16 bits: 2 becomes 0x80070002.
inline HRESULT HRESULT_FROM_WIN32(long x) {
  return x <= 0 ? (HRESULT)x : (HRESULT)(((uint32_t)x & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}
#else
// C gets a macro that evaluates x twice, so the argument must have no side effects.
#define HRESULT_FROM_WIN32(x)                                                      \
  ((HRESULT)(x) <= 0 ? ((HRESULT)(x))                                            \
                     : ((HRESULT)(((x) & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000)))
#endif

#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u

VT_BEGIN_C
// Thread-local last error, as GetLastError/SetLastError.
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD error);
VT_END_C

#endif  // !_WIN32

#endif  // PLATFORM_WIN32_HRESULT_H_
