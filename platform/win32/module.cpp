// Module handles: load addresses of shared objects, and their paths.
#include "platform/win32/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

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
std::string ModulePath(HMODULE module) {
  std::string path;
  if (!module) {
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

}  // namespace

extern "C" {

HMODULE VtModuleFromAddress(const void *address) {
  Dl_info info;
  if (!address || dladdr(address, &info) == 0 || !info.dli_fbase) return nullptr;
  // The executable counts as the null module (a null handle names the
  // process's own image).
  std::string main_path = ModulePath(nullptr);
  char *real = info.dli_fname ? realpath(info.dli_fname, nullptr) : nullptr;
  bool is_main = real && main_path == real;
  free(real);
  return is_main ? nullptr : reinterpret_cast<HMODULE>(info.dli_fbase);
}

#ifndef _WIN32
DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::string path = ModulePath(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() + 1 > size) {
    memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::string path = ModulePath(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::u16string wide = VtUtf8ToWide(path);
  if (wide.size() + 1 > size) {
    memcpy(buffer, wide.data(), (size - 1) * sizeof(WCHAR));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(wide.size());
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE) { return TRUE; }
#endif

}  // extern "C"
