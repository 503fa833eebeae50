// The narrow registry helpers and the module query over Windows' own
// registry and loader, for the Windows build of the module.
#ifdef _WIN32
#include <windows.h>

#include <string>
#include <vector>

#include "platform/com/cocreate.h"
#include "platform/com/registry.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"

namespace {

// Each helper turns its UTF-8 arguments into wide strings, opens root\path through a Key that
// lives for the one call, and closes the handle on every return path. Readers open the key for
// reading and report any failure as false or an empty list, while writers create the key when it
// is missing and return the Win32 code. Nothing is cached between calls. The last function asks
// the loader which module holds an address.
std::wstring Wide(const std::string &text) {
  // A wchar_t is 16 bits on Windows, so the UTF-16 units are copied one by one and surrogate pairs
  // stay intact.
  std::u16string w = VtUtf8ToWide(text);
  return std::wstring(w.begin(), w.end());
}

class Key {
 public:
  Key(HKEY root, const std::string &path, bool create) {
    std::wstring p = Wide(path);
    LONG rc = create ? RegCreateKeyExW(root, p.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr)
                     : RegOpenKeyExW(root, p.c_str(), 0, KEY_READ, &key_);
    if (rc != ERROR_SUCCESS) {
      // A null key_ is how callers detect failure, and it keeps the destructor from closing a
      // handle that was never opened.
      key_ = nullptr;
      error_ = rc;
    }
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  LONG error() const { return error_; }

 private:
  HKEY key_ = nullptr;
  LONG error_ = ERROR_SUCCESS;
};

}  // namespace

std::string VtRegistryFilePath() { return std::string(); }

// False also covers a key that exists but cannot be opened for reading.
bool VtRegistryKeyExists(HKEY root, const std::string &path) { return Key(root, path, false).get() != nullptr; }

bool VtRegistryReadString(HKEY root, const std::string &path, const std::string &name, std::string *value) {
  Key key(root, path, false);
  if (!key.get()) return false;
  std::wstring n = Wide(name);
  DWORD type = 0, size = 0;
  // This first call passes no buffer and fetches only the type and the size in bytes.
  if (RegQueryValueExW(key.get(), n.empty() ? nullptr : n.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  // Stored strings may lack a terminator, so one zeroed element is added: 6 bytes give 3 + 1
  // elements.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, 0);
  if (RegQueryValueExW(key.get(), n.empty() ? nullptr : n.c_str(), nullptr, &type,
                       reinterpret_cast<BYTE *>(buffer.data()), &size) != ERROR_SUCCESS)
    return false;
  if (value) *value = VtWideToUtf8(buffer.data());
  return true;
}

bool VtRegistryReadDword(HKEY root, const std::string &path, const std::string &name, DWORD *value) {
  Key key(root, path, false);
  if (!key.get()) return false;
  std::wstring n = Wide(name);
  DWORD type = 0, data = 0, size = sizeof data;
  // Data longer than four bytes fails here with ERROR_MORE_DATA, so it also reads as false.
  if (RegQueryValueExW(key.get(), n.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(&data), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return false;
  if (value) *value = data;
  return true;
}

std::vector<std::string> VtRegistrySubkeys(HKEY root, const std::string &path) {
  std::vector<std::string> names;
  Key key(root, path, false);
  if (!key.get()) return names;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // The call overwrites size with the length of the name, so the full capacity must be restored
    // on each pass.
    DWORD size = 256;
    if (RegEnumKeyExW(key.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(VtWideToUtf8(name));
  }
  return names;
}

LONG VtRegistryWriteString(HKEY root, const std::string &path, const std::string &name, const std::string &value) {
  Key key(root, path, true);
  if (!key.get()) return key.error();
  std::wstring n = Wide(name), v = Wide(value);
  // The byte count includes the terminator: "ab" is stored as 6 bytes.
  return RegSetValueExW(key.get(), n.empty() ? nullptr : n.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE *>(v.c_str()), static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
}

LONG VtRegistryWriteDword(HKEY root, const std::string &path, const std::string &name, DWORD value) {
  Key key(root, path, true);
  if (!key.get()) return key.error();
  std::wstring n = Wide(name);
  return RegSetValueExW(key.get(), n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
}

LONG VtRegistryDeleteTree(HKEY root, const std::string &path) {
  std::wstring p = Wide(path);
  return RegDeleteTreeW(root, p.c_str());
}

int VtLoadedComModuleCount() { return -1; }

extern "C" HMODULE VtModuleFromAddress(const void *address) {
  HMODULE module = nullptr;
  // The reference count is left unchanged, so the caller must not free the returned module.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module))
    return nullptr;
  // An address inside the executable itself gives null, just as a failed lookup does.
  return module == GetModuleHandleW(nullptr) ? nullptr : module;
}
#endif  // _WIN32
