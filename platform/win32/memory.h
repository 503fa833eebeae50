// 16-byte aligned allocation.
#ifndef PLATFORM_WIN32_MEMORY_H_
#define PLATFORM_WIN32_MEMORY_H_

#include "platform/win32/types.h"

// Requests of this size or more are refused by VtAlignedMalloc.
#define VT_ALIGNED_MALLOC_LIMIT 0x7FFFFFF0u

VT_BEGIN_C
// A block of at least size bytes whose address is a multiple of 16, or null
// when the size is at or above VT_ALIGNED_MALLOC_LIMIT or memory is short.
// A size of 0 gives a valid, unique block. Free it with VtAlignedFree.
void *VtAlignedMalloc(size_t size);
// Like VtAlignedMalloc, zero-filled.
void *VtAlignedMallocZ(size_t size);
// Frees a block of VtAlignedMalloc; null is ignored.
void VtAlignedFree(void *block);
VT_END_C

#endif  // PLATFORM_WIN32_MEMORY_H_
