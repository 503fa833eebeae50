// The registry, kept in one file.
//
// The file's location is the environment variable VANTREL_REGISTRY, else
// "${XDG_CONFIG_HOME:-$HOME/.config}/kov-vantrel/registry". It is read afresh
// by every call and rewritten by every change: the new content goes to a
// temporary file beside it, which then replaces the file by rename, so a writer
// that dies leaves either the old or the new content. Changes hold an exclusive
// lock (flock on "<file>.lock") from reading to renaming, so two processes
// that register at once do not lose each other's keys.
//
// Keys are case-insensitive paths under the predefined roots; values are
// REG_SZ, REG_DWORD or REG_BINARY. The functions return Win32 error codes.
#ifndef PLATFORM_COM_REGISTRY_H_
#define PLATFORM_COM_REGISTRY_H_

#include <string>
#include <vector>

#include "platform/com/unknown.h"

#ifndef _WIN32
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)

#define REG_NONE 0
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4

#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

typedef DWORD REGSAM;

VT_BEGIN_C
// Opens or creates key sub_key (backslash-separated; may be empty) under key.
// Reserved, class and security must be 0/null. disposition may be null.
LONG WINAPI RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR key_class,
                            DWORD options, REGSAM access, void *security, PHKEY result,
                            LPDWORD disposition);
// ERROR_FILE_NOT_FOUND when the key does not exist.
LONG WINAPI RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM access, PHKEY result);
LONG WINAPI RegCloseKey(HKEY key);
// name null or empty: the key's default value. REG_SZ data are WCHARs with a
// terminator (size in bytes, the terminator included or not).
LONG WINAPI RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE *data,
                           DWORD size);
// data null: only *size (and *type) are set. A buffer too small gives
// ERROR_MORE_DATA with *size set to the size needed.
LONG WINAPI RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                             LPDWORD size);
LONG WINAPI RegDeleteValueW(HKEY key, LPCWSTR name);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some).
LONG WINAPI RegDeleteKeyW(HKEY key, LPCWSTR sub_key);
// Deletes a key with all its subkeys and values (sub_key null: the key's
// contents, not the key itself).
LONG WINAPI RegDeleteTreeW(HKEY key, LPCWSTR sub_key);
// The index-th subkey name (no particular order beyond being stable between
// changes); ERROR_NO_MORE_ITEMS past the end. *name_size is in characters.
LONG WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD reserved,
                          LPWSTR key_class, LPDWORD class_size, void *last_write_time);
VT_END_C
#endif  // !_WIN32

// Narrow helpers for hosts and the platform's own code (UTF-8 names).
// The registry file in use.
std::string VtRegistryFilePath();
// The default value or a named REG_SZ value of root\path; false when missing.
bool VtRegistryReadString(HKEY root, const std::string &path, const std::string &name,
                          std::string *value);
bool VtRegistryKeyExists(HKEY root, const std::string &path);
bool VtRegistryReadDword(HKEY root, const std::string &path, const std::string &name, DWORD *value);
// Names of the direct subkeys of root\path (empty when it has none or is missing).
std::vector<std::string> VtRegistrySubkeys(HKEY root, const std::string &path);
// Creates root\path (and its ancestors) and sets a value there ("" names the
// default value). Win32 error codes.
LONG VtRegistryWriteString(HKEY root, const std::string &path, const std::string &name,
                           const std::string &value);
LONG VtRegistryWriteDword(HKEY root, const std::string &path, const std::string &name, DWORD value);
// Deletes root\path with its subkeys; ERROR_FILE_NOT_FOUND when it is missing.
LONG VtRegistryDeleteTree(HKEY root, const std::string &path);

#endif  // PLATFORM_COM_REGISTRY_H_
