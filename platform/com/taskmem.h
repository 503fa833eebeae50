// The COM task allocator: memory that may be handed between modules.
#ifndef PLATFORM_COM_TASKMEM_H_
#define PLATFORM_COM_TASKMEM_H_

#include "platform/com/unknown.h"

#ifndef _WIN32
VT_BEGIN_C
// Null for a size that cannot be had. CoTaskMemFree(null) does nothing.
LPVOID STDAPICALLTYPE CoTaskMemAlloc(SIZE_T size);
LPVOID STDAPICALLTYPE CoTaskMemRealloc(LPVOID block, SIZE_T size);
void STDAPICALLTYPE CoTaskMemFree(LPVOID block);
VT_END_C
#endif

#endif  // PLATFORM_COM_TASKMEM_H_
