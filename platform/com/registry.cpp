// The registry store: one text file, rewritten atomically under an exclusive
// file lock for every change.
//
// File format (UTF-8, one item per line):
//   VANTREL-REGISTRY 1
//   [HKEY_CLASSES_ROOT\CLSID\{...}]          a key (all ancestors are listed too)
//   @=sz:Kov Vantrel                          the default value
//   "ThreadingModel"=sz:Both                  a named REG_SZ value
//   "Merit"=dword:00600000                    REG_DWORD
//   "Data"=hex:01,02,03                       REG_BINARY
// In key paths, names and REG_SZ data, backslash, double quote, closing
// bracket and line breaks are escaped as \\, \", \], \n and \r.
#include "platform/com/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/win32/strings.h"

namespace {

// Emulates a registry on top of one text file: a lookup parses the whole file into a map, and a
// change writes all of it back. Public calls turn a handle and subkey into a full path with
// HandlePath and JoinPath, then look up its lower-case form in the Store. Readers load without
// locking and rely on the rename in Save to show them a whole old or new file. Writers pass a
// lambda to Change, which holds the process mutex and the file lock from load to save. Handles
// carry only a path, so a key can vanish between calls.
const char kMagic[] = "VANTREL-REGISTRY 1";

struct Value {
  std::string name;  // as given ("" for the default value)
  DWORD type = REG_NONE;
  std::string data;  // REG_SZ: UTF-8 text; REG_DWORD: 4 bytes; REG_BINARY: bytes
};

struct Key {
  std::string path;                     // as first created
  std::map<std::string, Value> values;  // by lower-case name
};

// Keys by lower-case full path.
typedef std::map<std::string, Key> Store;

// Folds ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through and accented
// letters stay case-sensitive. The length does not change, which lets VtRegistrySubkeys and
// RegEnumKeyExW cut the original path at an offset taken from the lower-case one.
std::string Lower(const std::string &s) {
  std::string out = s;
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- file format ----

std::string Escape(const std::string &s) {
  // Parse splits on line feeds before it unescapes, so a raw line break in a name or value would
  // tear its item in two.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case ']': out += "\\]"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Unescapes s from pos up to an unescaped terminator (0 = end of string).
bool Unescape(const std::string &s, size_t *pos, char terminator, std::string *out) {
  // On success *pos ends up just past the terminator, so the caller can go on with what follows.
  // An escaped terminator counts as text: with ']' as terminator, a\]b] yields a]b. With
  // terminator 0 the end of the string is the success case; otherwise reaching it means the
  // terminator was missing.
  out->clear();
  size_t i = *pos;
  while (i < s.size()) {
    char c = s[i];
    if (terminator && c == terminator) {
      *pos = i + 1;
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      char e = s[i + 1];
      if (e == 'n') out->push_back('\n');
      else if (e == 'r') out->push_back('\r');
      else out->push_back(e);
      i += 2;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  *pos = i;
  return terminator == 0;
}

std::string Serialize(const Store &store) {
  std::string out = std::string(kMagic) + "\n";
  static const char hex[] = "0123456789abcdef";
  for (const auto &kv : store) {
    const Key &key = kv.second;
    out += "[" + Escape(key.path) + "]\n";
    for (const auto &vv : key.values) {
      const Value &v = vv.second;
      out += v.name.empty() ? std::string("@") : "\"" + Escape(v.name) + "\"";
      out += "=";
      if (v.type == REG_SZ) {
        out += "sz:" + Escape(v.data);
      } else if (v.type == REG_DWORD && v.data.size() == 4) {
        // The four bytes are in the machine's own order; going through a number writes 0x00600000
        // as dword:00600000 on either byte order, and Parse turns it back.
        DWORD d;
        memcpy(&d, v.data.data(), 4);
        char buffer[16];
        snprintf(buffer, sizeof buffer, "dword:%08x", static_cast<unsigned>(d));
        out += buffer;
      } else {
        char buffer[16];
        snprintf(buffer, sizeof buffer, "hex(%u):", static_cast<unsigned>(v.type));
        out += v.type == REG_BINARY ? std::string("hex:") : std::string(buffer);
        for (size_t i = 0; i < v.data.size(); ++i) {
          if (i) out += ",";
          unsigned char b = static_cast<unsigned char>(v.data[i]);
          out.push_back(hex[b >> 4]);
          out.push_back(hex[b & 15]);
        }
      }
      out += "\n";
    }
  }
  return out;
}

bool ParseHexBytes(const std::string &s, std::string *out) {
  out->clear();
  size_t i = 0;
  while (i < s.size()) {
    // Each round takes two digits and then a comma unless the text has ended: 01,02 is read at
    // offsets 0 and 3. An empty string is valid and gives no bytes.
    if (i + 2 > s.size()) return false;
    char *end = nullptr;
    std::string two = s.substr(i, 2);
    long b = strtol(two.c_str(), &end, 16);
    if (!end || *end) return false;
    out->push_back(static_cast<char>(b));
    i += 2;
    if (i < s.size()) {
      if (s[i] != ',') return false;
      ++i;
    }
  }
  return true;
}

// Lines that cannot be read are skipped (the writer never produces them).
void Parse(const std::string &text, Store *store) {
  store->clear();
  Key *current = nullptr;
  size_t start = 0;
  bool first = true;
  // A text that ends in a line feed leaves start equal to text.size(), which gives an empty last
  // line and the break below. Without a final line feed, start passes the size and the loop ends
  // by itself.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (first) {
      first = false;
      if (line == kMagic) continue;
    }
    if (line.empty()) {
      if (end == text.size()) break;
      continue;
    }
    if (line[0] == '[') {
      size_t pos = 1;
      std::string path;
      if (!Unescape(line, &pos, ']', &path) || path.empty()) {
        // Without this, the values that follow an unreadable key line would be filed under the key
        // before it.
        current = nullptr;
        continue;
      }
      // A key listed twice is merged into one entry and keeps its first spelling. std::map does
      // not move its nodes, so current stays valid as more keys are inserted.
      Key &key = (*store)[Lower(path)];
      if (key.path.empty()) key.path = path;
      current = &key;
      continue;
    }
    if (!current) continue;
    Value v;
    size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else if (line[0] == '"') {
      pos = 1;
      if (!Unescape(line, &pos, '"', &v.name)) continue;
    } else {
      continue;
    }
    if (pos >= line.size() || line[pos] != '=') continue;
    std::string rest = line.substr(pos + 1);
    if (rest.compare(0, 3, "sz:") == 0) {
      size_t p = 3;
      v.type = REG_SZ;
      if (!Unescape(rest, &p, 0, &v.data)) continue;
    } else if (rest.compare(0, 6, "dword:") == 0) {
      char *e = nullptr;
      unsigned long d = strtoul(rest.c_str() + 6, &e, 16);
      if (!e || *e) continue;
      DWORD dw = static_cast<DWORD>(d);
      v.type = REG_DWORD;
      v.data.assign(reinterpret_cast<const char *>(&dw), 4);
    } else if (rest.compare(0, 4, "hex:") == 0) {
      v.type = REG_BINARY;
      if (!ParseHexBytes(rest.substr(4), &v.data)) continue;
    } else if (rest.compare(0, 4, "hex(") == 0) {
      size_t close = rest.find("):");
      if (close == std::string::npos) continue;
      v.type = static_cast<DWORD>(strtoul(rest.c_str() + 4, nullptr, 10));
      if (!ParseHexBytes(rest.substr(close + 2), &v.data)) continue;
    } else {
      continue;
    }
    current->values[Lower(v.name)] = v;
  }
}

// ---- the file ----

std::string DirName(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool MakeDirectories(const std::string &dir) {
  if (dir.empty() || dir == "/" || dir == ".") return true;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Parents come first, since mkdir makes one level only: for /a/b/c with only /a present, the
  // calls make /a/b and then /a/b/c.
  if (!MakeDirectories(DirName(dir))) return false;
  // EEXIST counts as success because another process may have made the directory since the stat.
  return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// Reads the whole store; a missing file is an empty store. False on an I/O error.
bool Load(const std::string &path, Store *store) {
  store->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // ENOENT is the state before the first write; Change then starts from an empty store and Save
  // creates the file.
  if (fd < 0) return errno == ENOENT;
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  Parse(text, store);
  return true;
}

bool WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Temporary files of writers that died before their rename. Called with the
// store's lock held, when no other writer can be between write and rename.
void RemoveStaleTemporaries(const std::string &path) {
  std::string dir = DirName(path);
  size_t slash = path.find_last_of('/');
  std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlink((dir + "/" + e->d_name).c_str());
  }
  closedir(d);
}

// Writes a temporary file beside the store and renames it over the store.
bool Save(const std::string &path, const Store &store) {
  RemoveStaleTemporaries(path);
  // The temporary sits in the store's own directory because rename cannot move a file across file
  // systems.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The data must reach the disk before the rename; otherwise a crash could leave the store's name
  // on an incomplete file.
  bool ok = WriteAll(fd, Serialize(store)) && fsync(fd) == 0;
  // close stands first so that the descriptor is closed even after a failed write, and its own
  // error still counts.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  // Makes the rename itself durable. A failure here is not reported, since the new file is already
  // in place.
  int dfd = open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

// Holds the store's lock file for the duration of a change.
class StoreLock {
 public:
  explicit StoreLock(const std::string &path) {
    MakeDirectories(DirName(path));
    // The lock has a file of its own because Save replaces the store by rename: a lock on the
    // store would stay with the old inode while another writer locked the new one.
    fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) {
      flock(fd_, LOCK_UN);
      close(fd_);
    }
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Within the process, changes are serialised too (flock is per open file).
pthread_mutex_t g_change_lock = PTHREAD_MUTEX_INITIALIZER;

// ---- handles ----

const char *RootName(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  if (key == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (key == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  return nullptr;
}

const DWORD kHandleMagic = 0x52454b59;  // "REKY"

// What an HKEY points to unless it is a predefined root. It holds no snapshot and no open file,
// just the path, so later calls look the key up again.
struct OpenKey {
  DWORD magic = kHandleMagic;
  std::string path;
};

// The full path of a handle, false for an invalid handle.
bool HandlePath(HKEY key, std::string *path) {
  if (const char *root = RootName(key)) {
    *path = root;
    return true;
  }
  OpenKey *open_key = reinterpret_cast<OpenKey *>(key);
  if (!open_key || open_key->magic != kHandleMagic) return false;
  *path = open_key->path;
  return true;
}

// Joins a handle's path and a relative subkey; false for a malformed subkey.
bool JoinPath(const std::string &base, const std::string &sub, std::string *out) {
  std::string result = base;
  size_t start = 0;
  while (start <= sub.size() && !sub.empty()) {
    size_t end = sub.find('\\', start);
    if (end == std::string::npos) end = sub.size();
    std::string part = sub.substr(start, end - start);
    if (part.empty()) {
      // A trailing backslash is tolerated; an empty name inside is not.
      if (end != sub.size()) return false;
    } else {
      for (char c : part)
        if (static_cast<unsigned char>(c) < 0x20) return false;
      result += "\\" + part;
    }
    start = end + 1;
  }
  *out = result;
  return true;
}

HKEY NewHandle(const std::string &path) {
  OpenKey *k = new (std::nothrow) OpenKey;
  if (!k) return nullptr;
  k->path = path;
  return reinterpret_cast<HKEY>(k);
}

// A full path without a backslash is a bare root name. Roots need no entry in the store, so
// KeyExists reports them present even when the file is missing.
bool IsRootPath(const std::string &path) { return path.find('\\') == std::string::npos; }

bool KeyExists(const Store &store, const std::string &path) {
  return IsRootPath(path) || store.count(Lower(path)) != 0;
}

// Applies a change to the store under the locks; the function returns a
// Win32 code and sets *changed when something must be written.
template <class F>
LONG Change(F &&apply) {
  std::string file = VtRegistryFilePath();
  // Load, apply and save form one unit under both locks, so two writers cannot both start from the
  // same old file and lose one of the changes. The inner block ends before the mutex is released,
  // so the file lock goes first.
  pthread_mutex_lock(&g_change_lock);
  LONG rc;
  {
    StoreLock lock(file);
    Store store;
    if (!lock.ok()) {
      rc = ERROR_ACCESS_DENIED;
    } else if (!Load(file, &store)) {
      rc = ERROR_REGISTRY_IO_FAILED;
    } else {
      bool changed = false;
      rc = apply(store, &changed);
      // A change that returns an error is not written, even if it had already altered the store in
      // memory.
      if (rc == ERROR_SUCCESS && changed && !Save(file, store)) rc = ERROR_REGISTRY_IO_FAILED;
    }
  }
  pthread_mutex_unlock(&g_change_lock);
  return rc;
}

void CreateWithAncestors(Store &store, const std::string &path, bool *created) {
  // Starts at the first backslash, so the root gets no entry. For HKEY_CLASSES_ROOT\CLSID\X the
  // prefixes are HKEY_CLASSES_ROOT\CLSID and then the whole path. Only the last can set *created.
  size_t pos = path.find('\\');
  while (pos != std::string::npos) {
    size_t next = path.find('\\', pos + 1);
    std::string prefix = next == std::string::npos ? path : path.substr(0, next);
    Key &key = store[Lower(prefix)];
    // The lookup above inserts a blank Key when there was none, so an empty path marks an entry as
    // new; an existing key keeps its spelling.
    if (key.path.empty()) {
      key.path = prefix;
      if (next == std::string::npos) *created = true;
    }
    pos = next;
  }
}

std::string ValueName(LPCWSTR name) { return name ? VtWideToUtf8(name) : std::string(); }

}  // namespace

// Read anew on each use, so a change of environment applies to the next call. The order is
// VANTREL_REGISTRY, an absolute XDG_CONFIG_HOME, then .config under HOME or /tmp: with just
// HOME=/home/u the base is /home/u/.config.
std::string VtRegistryFilePath() {
  const char *env = getenv("VANTREL_REGISTRY");
  if (env && *env) return env;
  std::string base;
  const char *xdg = getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char *home = getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.config";
  }
  return base + "/kov-vantrel/registry";
}

namespace {

// The registry as stored and the full path of root\path, for the readers;
// false when the handle or the path is not valid or the file cannot be read.
bool LoadForReading(HKEY root, const std::string &path, Store *store, std::string *full) {
  std::string base;
  return HandlePath(root, &base) && JoinPath(base, path, full) && Load(VtRegistryFilePath(), store);
}

// The value of that name under the key at full, or null.
const Value *FindValue(const Store &store, const std::string &full, const std::string &name) {
  // The result points into store, so it is valid only while store lives and that entry remains.
  auto it = store.find(Lower(full));
  if (it == store.end()) return nullptr;
  auto v = it->second.values.find(Lower(name));
  return v == it->second.values.end() ? nullptr : &v->second;
}

}  // namespace

bool VtRegistryReadString(HKEY root, const std::string &path, const std::string &name,
                          std::string *value) {
  Store store;
  std::string full;
  if (!LoadForReading(root, path, &store, &full)) return false;
  const Value *v = FindValue(store, full, name);
  if (!v || v->type != REG_SZ) return false;
  if (value) *value = v->data;
  return true;
}

bool VtRegistryKeyExists(HKEY root, const std::string &path) {
  Store store;
  std::string full;
  if (!LoadForReading(root, path, &store, &full)) return false;
  return KeyExists(store, full);
}

bool VtRegistryReadDword(HKEY root, const std::string &path, const std::string &name, DWORD *value) {
  Store store;
  std::string full;
  if (!LoadForReading(root, path, &store, &full)) return false;
  const Value *v = FindValue(store, full, name);
  // A hex(4): line in the file can give this type with some other length, and the memcpy below
  // needs exactly four bytes.
  if (!v || v->type != REG_DWORD || v->data.size() != 4) return false;
  if (value) memcpy(value, v->data.data(), 4);
  return true;
}

std::vector<std::string> VtRegistrySubkeys(HKEY root, const std::string &path) {
  std::vector<std::string> names;
  Store store;
  std::string full;
  if (!LoadForReading(root, path, &store, &full)) return names;
  // The trailing backslash keeps out siblings such as CLSID2 when listing CLSID. Keys with the
  // same prefix are contiguous in the sorted map, so the first mismatch ends the search.
  std::string prefix = Lower(full) + "\\";
  for (auto it = store.lower_bound(prefix); it != store.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
    names.push_back(it->second.path.substr(prefix.size()));
  }
  return names;
}

namespace {
LONG WriteValue(HKEY root, const std::string &path, const Value &v) {
  std::string base, full;
  if (!HandlePath(root, &base)) return ERROR_INVALID_HANDLE;
  if (!JoinPath(base, path, &full) || IsRootPath(full)) return ERROR_INVALID_PARAMETER;
  return Change([&](Store &store, bool *changed) -> LONG {
    bool created = false;
    // Writing makes the key if it is missing, unlike RegSetValueExW, which needs it to exist.
    CreateWithAncestors(store, full, &created);
    store[Lower(full)].values[Lower(v.name)] = v;
    *changed = true;
    return ERROR_SUCCESS;
  });
}
}  // namespace

LONG VtRegistryWriteString(HKEY root, const std::string &path, const std::string &name,
                           const std::string &value) {
  Value v;
  v.name = name;
  v.type = REG_SZ;
  v.data = value;
  return WriteValue(root, path, v);
}

LONG VtRegistryWriteDword(HKEY root, const std::string &path, const std::string &name, DWORD value) {
  Value v;
  v.name = name;
  v.type = REG_DWORD;
  v.data.assign(reinterpret_cast<const char *>(&value), 4);
  return WriteValue(root, path, v);
}

namespace {
LONG DeleteKey(HKEY key, LPCWSTR sub_key, bool tree);
}

LONG VtRegistryDeleteTree(HKEY root, const std::string &path) {
  std::u16string wide = VtUtf8ToWide(path);
  // The pointer is never null, so the key itself goes as well as its contents, and an empty path
  // on a root is refused with ERROR_ACCESS_DENIED.
  return DeleteKey(root, reinterpret_cast<LPCWSTR>(wide.c_str()), true);
}

extern "C" {

LONG WINAPI RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR key_class,
                            DWORD options, REGSAM access, void *security, PHKEY result,
                            LPDWORD disposition) {
  (void)options;
  (void)access;
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::string base, full;
  if (!HandlePath(key, &base)) return ERROR_INVALID_HANDLE;
  if (reserved || key_class || security || !JoinPath(base, ValueName(sub_key), &full))
    return ERROR_INVALID_PARAMETER;
  if (IsRootPath(full)) return ERROR_INVALID_PARAMETER;
  bool created = false;
  LONG rc = Change([&](Store &store, bool *changed) -> LONG {
    // A handle may outlive its key. Without this test, CreateWithAncestors would bring the deleted
    // parent back.
    if (!KeyExists(store, base)) return ERROR_KEY_DELETED;
    CreateWithAncestors(store, full, &created);
    *changed = created;
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  *result = NewHandle(full);
  if (!*result) return ERROR_OUTOFMEMORY;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG WINAPI RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM access, PHKEY result) {
  (void)options;
  (void)access;
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::string base, full;
  if (!HandlePath(key, &base)) return ERROR_INVALID_HANDLE;
  if (!JoinPath(base, ValueName(sub_key), &full)) return ERROR_INVALID_PARAMETER;
  Store store;
  if (!Load(VtRegistryFilePath(), &store)) return ERROR_REGISTRY_IO_FAILED;
  if (!KeyExists(store, full)) return ERROR_FILE_NOT_FOUND;
  *result = NewHandle(full);
  return *result ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

LONG WINAPI RegCloseKey(HKEY key) {
  // Predefined roots were not allocated by NewHandle, so closing one is a no-op.
  if (RootName(key)) return ERROR_SUCCESS;
  OpenKey *k = reinterpret_cast<OpenKey *>(key);
  if (!k || k->magic != kHandleMagic) return ERROR_INVALID_HANDLE;
  k->magic = 0;
  delete k;
  return ERROR_SUCCESS;
}

LONG WINAPI RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE *data,
                           DWORD size) {
  std::string path;
  if (!HandlePath(key, &path)) return ERROR_INVALID_HANDLE;
  if (reserved || (size && !data) || IsRootPath(path)) return ERROR_INVALID_PARAMETER;
  Value v;
  v.name = ValueName(name);
  v.type = type;
  if (type == REG_SZ) {
    std::u16string text;
    const WCHAR *chars = reinterpret_cast<const WCHAR *>(data);
    // Stops at the first null or at the end of data, so text with or without a terminator is
    // accepted. "Both" with its terminator is 10 bytes, or 5 units, of which 4 are kept.
    for (DWORD i = 0; i < size / sizeof(WCHAR) && chars[i]; ++i) text.push_back(chars[i]);
    v.data = VtWideToUtf8(text);
  } else if (type == REG_DWORD) {
    if (size != 4) return ERROR_INVALID_PARAMETER;
    v.data.assign(reinterpret_cast<const char *>(data), 4);
  } else {
    v.data.assign(reinterpret_cast<const char *>(data), size);
  }
  return Change([&](Store &store, bool *changed) -> LONG {
    auto it = store.find(Lower(path));
    if (it == store.end()) return ERROR_KEY_DELETED;
    it->second.values[Lower(v.name)] = v;
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LONG WINAPI RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                             LPDWORD size) {
  std::string path;
  if (!HandlePath(key, &path)) return ERROR_INVALID_HANDLE;
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  Store store;
  if (!Load(VtRegistryFilePath(), &store)) return ERROR_REGISTRY_IO_FAILED;
  auto it = store.find(Lower(path));
  if (it == store.end()) return IsRootPath(path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  auto v = it->second.values.find(Lower(ValueName(name)));
  if (v == it->second.values.end()) return ERROR_FILE_NOT_FOUND;
  std::string bytes;
  if (v->second.type == REG_SZ) {
    std::u16string wide = VtUtf8ToWide(v->second.data);
    // The store holds text without a terminator; callers get one, and it is counted. "Both"
    // becomes 5 units, so needed is 10 bytes.
    wide.push_back(0);
    bytes.assign(reinterpret_cast<const char *>(wide.data()), wide.size() * sizeof(char16_t));
  } else {
    bytes = v->second.data;
  }
  if (type) *type = v->second.type;
  // The type is already set by now, so callers can ask for it alone, or for the size with a null
  // data. A buffer that is too small is left unwritten and *size receives the required byte count.
  if (!size) return ERROR_SUCCESS;
  DWORD needed = static_cast<DWORD>(bytes.size());
  if (!data) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  memcpy(data, bytes.data(), bytes.size());
  *size = needed;
  return ERROR_SUCCESS;
}

LONG WINAPI RegDeleteValueW(HKEY key, LPCWSTR name) {
  std::string path;
  if (!HandlePath(key, &path)) return ERROR_INVALID_HANDLE;
  std::string lname = Lower(ValueName(name));
  return Change([&](Store &store, bool *changed) -> LONG {
    auto it = store.find(Lower(path));
    if (it == store.end()) return ERROR_KEY_DELETED;
    if (it->second.values.erase(lname) == 0) return ERROR_FILE_NOT_FOUND;
    *changed = true;
    return ERROR_SUCCESS;
  });
}

}  // extern "C"

namespace {
LONG DeleteKey(HKEY key, LPCWSTR sub_key, bool tree) {
  std::string base, full;
  if (!HandlePath(key, &base)) return ERROR_INVALID_HANDLE;
  if (!JoinPath(base, ValueName(sub_key), &full)) return ERROR_INVALID_PARAMETER;
  // A null sub_key in tree mode means empty the key but keep it, which is also the one form
  // allowed on a root.
  bool contents_only = tree && !sub_key;
  if (IsRootPath(full) && !contents_only) return ERROR_ACCESS_DENIED;
  return Change([&](Store &store, bool *changed) -> LONG {
    std::string lower = Lower(full);
    if (!KeyExists(store, full)) return ERROR_FILE_NOT_FOUND;
    std::string prefix = lower + "\\";
    auto first = store.lower_bound(prefix);
    bool has_children = first != store.end() && first->first.compare(0, prefix.size(), prefix) == 0;
    if (!tree && has_children) return ERROR_ACCESS_DENIED;
    while (first != store.end() && first->first.compare(0, prefix.size(), prefix) == 0) first = store.erase(first);
    auto self = store.find(lower);
    if (self != store.end()) {
      if (contents_only) self->second.values.clear();
      else store.erase(self);
    }
    *changed = true;
    return ERROR_SUCCESS;
  });
}
}  // namespace

extern "C" {

LONG WINAPI RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
  // An empty string passes and names the key behind the handle itself.
  if (!sub_key) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, sub_key, false);
}

LONG WINAPI RegDeleteTreeW(HKEY key, LPCWSTR sub_key) { return DeleteKey(key, sub_key, true); }

LONG WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD reserved,
                          LPWSTR key_class, LPDWORD class_size, void *last_write_time) {
  (void)key_class;
  (void)last_write_time;
  std::string path;
  if (!HandlePath(key, &path)) return ERROR_INVALID_HANDLE;
  if (reserved || !name || !name_size) return ERROR_INVALID_PARAMETER;
  if (class_size) *class_size = 0;
  Store store;
  if (!Load(VtRegistryFilePath(), &store)) return ERROR_REGISTRY_IO_FAILED;
  if (!KeyExists(store, path)) return ERROR_KEY_DELETED;
  std::string prefix = Lower(path) + "\\";
  DWORD n = 0;
  // index counts direct children in the sorted order of the store as loaded now. Keys added or
  // removed between calls shift the positions, so a caller that deletes children as it goes should
  // keep asking for index 0.
  for (auto it = store.lower_bound(prefix); it != store.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    if (it->first.find('\\', prefix.size()) != std::string::npos) continue;  // deeper
    if (n++ != index) continue;
    std::u16string child = VtUtf8ToWide(it->second.path.substr(prefix.size()));
    // The capacity passed in includes the terminator, the length returned on success does not:
    // CLSID needs 6, and success sets 5. With 5 passed in, the call fails and sets 6.
    if (child.size() + 1 > *name_size) {
      *name_size = static_cast<DWORD>(child.size() + 1);
      return ERROR_MORE_DATA;
    }
    memcpy(name, child.c_str(), (child.size() + 1) * sizeof(WCHAR));
    *name_size = static_cast<DWORD>(child.size());
    return ERROR_SUCCESS;
  }
  return ERROR_NO_MORE_ITEMS;
}

}  // extern "C"
