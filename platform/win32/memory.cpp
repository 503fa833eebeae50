// 16-byte aligned allocation.
#include "platform/win32/memory.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

void *VtAlignedMalloc(size_t size) {
  if (size >= VT_ALIGNED_MALLOC_LIMIT) return nullptr;
#ifdef _WIN32
  // Asking for at least one byte is what gives a size of 0 its own block instead of a possible
  // null.
  return _aligned_malloc(size ? size : 1, 16);
#else
  void *block = nullptr;
  if (posix_memalign(&block, 16, size ? size : 1) != 0) return nullptr;
  return block;
#endif
}

void *VtAlignedMallocZ(size_t size) {
  void *block = VtAlignedMalloc(size);
  if (block) memset(block, 0, size);
  return block;
}

void VtAlignedFree(void *block) {
#ifdef _WIN32
  // Blocks from _aligned_malloc must go back through _aligned_free, while posix_memalign blocks
  // take plain free.
  _aligned_free(block);
#else
  free(block);
#endif
}

}  // extern "C"
