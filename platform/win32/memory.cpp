// 16-byte aligned allocation.
#include "platform/win32/memory.h"

#include <stdlib.h>
#include <string.h>

extern "C" {

void *VtAlignedMalloc(size_t size) {
  if (size >= VT_ALIGNED_MALLOC_LIMIT) return nullptr;
  void *block = nullptr;
  if (posix_memalign(&block, 16, size ? size : 1) != 0) return nullptr;
  return block;
}

void *VtAlignedMallocZ(size_t size) {
  void *block = VtAlignedMalloc(size);
  if (block) memset(block, 0, size);
  return block;
}

void VtAlignedFree(void *block) { free(block); }

}  // extern "C"
