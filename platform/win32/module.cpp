// Module handles: load addresses of shared objects, and their paths.
#include "platform/win32/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/auxv.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <type_traits>

#include "platform/win32/hresult.h"
#include "platform/win32/strings.h"

namespace {

struct Search {
  uintptr_t base;
  std::string path;
  bool found;
};

int FindModule(struct dl_phdr_info *info, size_t, void *data) {
  Search *s = static_cast<Search *>(data);
  if (info->dlpi_addr != s->base || !info->dlpi_name || !*info->dlpi_name) return 0;
  s->path = info->dlpi_name;
  s->found = true;
  return 1;
}

// The absolute path of a module, "" when unknown.
void *MainBase();

std::string ModulePath(HMODULE module) {
  std::string path;
  if (!module || reinterpret_cast<void *>(module) == MainBase()) {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    buffer[n] = 0;
    return buffer;
  }
  Search s{reinterpret_cast<uintptr_t>(module), "", false};
  dl_iterate_phdr(FindModule, &s);
  if (!s.found) return "";
  char *real = realpath(s.path.c_str(), nullptr);
  if (!real) return s.path;
  path = real;
  free(real);
  return path;
}

// Where the executable is loaded: the object that holds its program headers.
void *MainBase() {
  Dl_info info;
  void *phdr = reinterpret_cast<void *>(getauxval(AT_PHDR));
  if (!phdr || dladdr(phdr, &info) == 0) return nullptr;
  return info.dli_fbase;
}

#ifndef _WIN32
// GetModuleFileName in either width: the path, cut to the buffer (and
// terminated) with ERROR_INSUFFICIENT_BUFFER when it does not fit.
template <class Char>
DWORD ModuleFileName(HMODULE module, Char *buffer, DWORD size) {
  std::string path = ModulePath(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::basic_string<Char> text;
  if constexpr (std::is_same<Char, char>::value) text.swap(path);
  else text = VtUtf8ToWide(path);
  if (text.size() + 1 > size) {
    memcpy(buffer, text.data(), (size - 1) * sizeof(Char));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(Char));
  return static_cast<DWORD>(text.size());
}
#endif

}  // namespace

extern "C" {

HMODULE VtModuleFromAddress(const void *address) {
  Dl_info info;
  if (!address || dladdr(address, &info) == 0 || !info.dli_fbase) return nullptr;
  // The executable counts as the null module (a null handle names the
  // process's own image).
  if (info.dli_fbase == MainBase()) return nullptr;
  return reinterpret_cast<HMODULE>(info.dli_fbase);
}

#ifndef _WIN32
DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  return ModuleFileName(module, buffer, size);
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  return ModuleFileName(module, buffer, size);
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE) { return TRUE; }
#endif

}  // extern "C"
