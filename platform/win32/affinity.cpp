// The processors the process may run on, counted from its affinity mask.
#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/win32/sync.h"

extern "C" int VtAllowedProcessorCount(void) {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  int n = 0;
  for (; process; process &= process - 1) ++n;
  return n;
}
