// Helpers for the 16-bit wide strings of the Win32 and COM interfaces.
#ifndef PLATFORM_WIN32_STRINGS_H_
#define PLATFORM_WIN32_STRINGS_H_

#include "platform/win32/types.h"

VT_BEGIN_C
// Length in code units without the terminator; null counts as empty.
size_t VtWideLength(LPCWSTR text);
// Compares two wide strings code unit by code unit (null equals empty).
int VtWideCompare(LPCWSTR a, LPCWSTR b);
// Copies at most capacity - 1 code units and terminates; returns the length
// copied. A capacity of 0 writes nothing.
size_t VtWideCopy(LPWSTR destination, size_t capacity, LPCWSTR source);
VT_END_C

#ifdef __cplusplus
#include <string>
// UTF-8 <-> UTF-16 conversions; invalid sequences become U+FFFD.
std::u16string VtUtf8ToWide(const std::string &text);
std::string VtWideToUtf8(LPCWSTR text);
std::string VtWideToUtf8(const std::u16string &text);
#endif

#endif  // PLATFORM_WIN32_STRINGS_H_
