// The task allocator: the C heap, which every module of the process shares.
#include "platform/com/taskmem.h"

#include <stdlib.h>

extern "C" {

LPVOID STDAPICALLTYPE CoTaskMemAlloc(SIZE_T size) {
  if (size > 0x7FFFFFFFu) return nullptr;
  return malloc(size ? size : 1);
}

LPVOID STDAPICALLTYPE CoTaskMemRealloc(LPVOID block, SIZE_T size) {
  if (size > 0x7FFFFFFFu) return nullptr;
  return realloc(block, size ? size : 1);
}

void STDAPICALLTYPE CoTaskMemFree(LPVOID block) { free(block); }

}  // extern "C"
