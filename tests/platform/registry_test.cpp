// The registry store: keys and values through the Win32 calls, survival
// across processes, a writer killed mid-way, and two processes writing at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/com/com.h"
#include "test_env.h"

namespace {

std::u16string W(const std::string &s) { return VtUtf8ToWide(s); }
// Borrows the string's buffer, so the pointer lives only as long as s. With a temporary, as in
// P(W("Merit")), that is until the end of the full expression, which is enough for one call.
LPCWSTR P(const std::u16string &s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

// An empty name is passed as a null pointer, which addresses the key's default value.
LONG SetString(HKEY key, const std::string &name, const std::string &value) {
  std::u16string v = W(value), n = W(name);
  // The size is in bytes and includes the terminator: "Both" counts as 4 + 1 characters.
  return RegSetValueExW(key, name.empty() ? nullptr : P(n), 0, REG_SZ, reinterpret_cast<const BYTE *>(v.c_str()),
                        static_cast<DWORD>((v.size() + 1) * sizeof(WCHAR)));
}

TEST(Registry, KeysValuesAndDeletion) {
  // Must come before the first registry call, since it redirects the store to a fresh file.
  ScopedRegistry registry;
  HKEY key = nullptr;
  DWORD disposition = 0;
  std::u16string path = W("CLSID\\{6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361}\\InprocServer32");
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, P(path), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  // The store starts empty, so the call must report a created key and not an opened one.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  EXPECT_EQ(SetString(key, "", "/opt/KovVantrel.ax"), ERROR_SUCCESS);
  EXPECT_EQ(SetString(key, "ThreadingModel", "Both"), ERROR_SUCCESS);
  DWORD merit = 0x600000;
  EXPECT_EQ(RegSetValueExW(key, P(W("Merit")), 0, REG_DWORD, reinterpret_cast<BYTE *>(&merit), 4), ERROR_SUCCESS);
  RegCloseKey(key);

  // Keys are case-insensitive; the ancestors exist.
  std::string value;
  // The value name is in lower case too, so it must also match without regard to case.
  EXPECT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, "clsid\\{6a1c3e70-2b8d-4f19-9c47-0e5bd2a8f361}\\inprocserver32",
                                   "threadingmodel", &value));
  EXPECT_EQ(value, "Both");
  // The empty name reads the default value, which SetString wrote through a null name.
  EXPECT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, VtWideToUtf8(P(path)), "", &value));
  EXPECT_EQ(value, "/opt/KovVantrel.ax");
  EXPECT_TRUE(VtRegistryKeyExists(HKEY_CLASSES_ROOT, "CLSID\\{6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361}"));

  // Reading through the Win32 call: size query, short buffer, full read.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, P(path), 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // With no data pointer the call reports just the type and the size, terminator included.
  EXPECT_EQ(RegQueryValueExW(key, P(W("ThreadingModel")), nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 5 * sizeof(WCHAR));
  WCHAR buffer[8];
  // Four bytes are too few for the five characters of the value.
  DWORD small = 4;
  EXPECT_EQ(RegQueryValueExW(key, P(W("ThreadingModel")), nullptr, &type, reinterpret_cast<BYTE *>(buffer), &small),
            ERROR_MORE_DATA);
  // size is both the capacity going in and the length coming out, so it is set again before each
  // read.
  size = sizeof buffer;
  EXPECT_EQ(RegQueryValueExW(key, P(W("ThreadingModel")), nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(VtWideCompare(buffer, VT_WIDE("Both")), 0);
  DWORD dword = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExW(key, P(W("Merit")), nullptr, &type, reinterpret_cast<BYTE *>(&dword), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(dword, 0x600000u);
  EXPECT_EQ(RegQueryValueExW(key, P(W("Missing")), nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);

  // A key with subkeys goes only as a tree.
  std::u16string clsid_key = W("CLSID\\{6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361}");
  // InprocServer32 still lies below this key, so the plain delete is refused.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, P(clsid_key)), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, P(clsid_key)), ERROR_SUCCESS);
  EXPECT_FALSE(VtRegistryKeyExists(HKEY_CLASSES_ROOT, VtWideToUtf8(P(path))));
  // The tree delete goes no higher than the named key; its parent stays.
  EXPECT_TRUE(VtRegistryKeyExists(HKEY_CLASSES_ROOT, "CLSID"));
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, P(clsid_key)), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, P(path), 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, RefusesMalformedCalls) {
  ScopedRegistry registry;
  HKEY key = nullptr;
  // The doubled backslash leaves an empty component between a and b, which is refused.
  EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, P(W("a\\\\b")), 0, nullptr, 0, 0, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, P(W("a")), 0, nullptr, 0, 0, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  // Its address serves as a handle that the registry never gave out.
  int not_a_key = 0;
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&not_a_key)), ERROR_INVALID_HANDLE);
  // An empty subkey names the root itself.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, P(W(""))), ERROR_ACCESS_DENIED) << "a root cannot go";
  // A handle whose key was deleted reports it.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, P(W("gone")), 0, nullptr, 0, 0, nullptr, &key, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, P(W("gone"))), ERROR_SUCCESS);
  // The handle was opened before the deletion, so the write must fail and not bring the key back.
  EXPECT_EQ(SetString(key, "x", "y"), ERROR_KEY_DELETED);
  RegCloseKey(key);
}

TEST(Registry, EscapedTextSurvivesAnotherProcess) {
  ScopedRegistry registry;
  // Line breaks, quotes, backslashes and brackets have a meaning in the store's text format, so
  // they must be escaped on writing and restored on reading.
  const std::string tricky = "line one\nC:\\path with \"quotes\" and ] brackets\r";
  // The write happens in the child, so the parent can get the value only from the file.
  int status = RunInChild([&] {
    return VtRegistryWriteString(HKEY_CLASSES_ROOT, "Key [one]\\Sub", "name \"quoted\"", tricky) == ERROR_SUCCESS ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string value;
  ASSERT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, "Key [one]\\Sub", "name \"quoted\"", &value));
  EXPECT_EQ(value, tricky);
  std::vector<std::string> subkeys = VtRegistrySubkeys(HKEY_CLASSES_ROOT, "Key [one]");
  EXPECT_EQ(subkeys, std::vector<std::string>{"Sub"});
}

TEST(Registry, AKilledWriterLeavesAConsistentStore) {
  ScopedRegistry registry;
  ASSERT_EQ(VtRegistryWriteString(HKEY_CLASSES_ROOT, "Stable", "", "kept"), ERROR_SUCCESS);
  pid_t pid = fork();
  if (pid == 0) {
    // The loop has no exit; only the SIGKILL below ends the child.
    for (int i = 0;; ++i) {
      // Each write carries a counter and a matching check value.
      std::string n = std::to_string(i);
      // The numbered key is written before "last" names it. A reader that finds last = 7 must
      // therefore also find key 7 holding 7, wherever the kill fell; in the opposite order a kill
      // between the two writes would break the check below.
      VtRegistryWriteString(HKEY_CLASSES_ROOT, "Counter\\" + n, "value", n);
      VtRegistryWriteString(HKEY_CLASSES_ROOT, "Counter", "last", n);
    }
  }
  usleep(150 * 1000);
  kill(pid, SIGKILL);
  int status = 0;
  // Once the child is reaped, nothing else can change the file while it is checked.
  waitpid(pid, &status, 0);

  std::string stable, last;
  ASSERT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, "Stable", "", &stable));
  EXPECT_EQ(stable, "kept");
  // If the kill came before "last" was first written, there is nothing to compare.
  if (VtRegistryReadString(HKEY_CLASSES_ROOT, "Counter", "last", &last)) {
    std::string v;
    EXPECT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, "Counter\\" + last, "value", &v));
    EXPECT_EQ(v, last);
  }
  // The lock died with the writer: a new change goes through, and the dead
  // writer's temporary file goes with it.
  EXPECT_EQ(VtRegistryWriteString(HKEY_CLASSES_ROOT, "After", "", "ok"), ERROR_SUCCESS);
  // The temporary file's name ends in the writer's pid; access must fail, so a nonzero result
  // means the file is gone.
  EXPECT_NE(access((registry.path() + ".tmp." + std::to_string(pid)).c_str(), F_OK), 0);
  std::ifstream file(registry.path());
  std::string first_line;
  std::getline(file, first_line);
  EXPECT_EQ(first_line, "VANTREL-REGISTRY 1");
}

TEST(Registry, TwoProcessesRegisteringAtOnceLoseNothing) {
  ScopedRegistry registry;
  const int kKeys = 40;
  // Returns the body of a child process: it writes kKeys keys below its prefix and turns the first
  // failed write into exit code 1.
  auto writer = [&](const std::string &prefix) {
    return [prefix, kKeys] {
      for (int i = 0; i < kKeys; ++i)
        if (VtRegistryWriteString(HKEY_CLASSES_ROOT, prefix + "\\" + std::to_string(i), "", "x") != ERROR_SUCCESS)
          return 1;
      return 0;
    };
  };
  pid_t a = fork();
  // _exit keeps the child from running on into the parent's part of the test and from destroying
  // registry, which would delete the shared directory.
  if (a == 0) _exit(writer("A")());
  pid_t b = fork();
  if (b == 0) _exit(writer("B")());
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  // If a process saved only its own view of the store, it would wipe out keys the other had just
  // added; 40 under both prefixes shows that none were lost.
  EXPECT_EQ(VtRegistrySubkeys(HKEY_CLASSES_ROOT, "A").size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(VtRegistrySubkeys(HKEY_CLASSES_ROOT, "B").size(), static_cast<size_t>(kKeys));
}

TEST(Registry, DamagedFileIsReadAsFarAsItMakesSense) {
  ScopedRegistry registry;
  {
    // The stream's block ends before the first registry call, so the text is flushed and closed by
    // the time it is read.
    std::ofstream f(registry.path(), std::ios::binary);
    // Good lines are mixed with a dword that is no number, an unclosed key header, raw bytes, a
    // value line without a name and a lone backslash at the end of a line. Backslashes in key
    // headers are doubled in the file.
    f << "VANTREL-REGISTRY 1\n[HKEY_CLASSES_ROOT\\\\Good]\n@=sz:yes\n\"bad\"=dword:zz\n\"x\"=hex:1,2\n[unterminated\n"
      << std::string("\0\xff\xfe garbage", 12) << "\n=sz:\n[HKEY_CLASSES_ROOT\\\\Also\\\\Good]\n\"n\"=sz:v\\\n";
  }
  std::string value;
  EXPECT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, "Good", "", &value));
  EXPECT_EQ(value, "yes");
  // zz is no number, so the value counts as missing, while the default value of the same key stays
  // readable.
  EXPECT_FALSE(VtRegistryReadDword(HKEY_CLASSES_ROOT, "Good", "bad", nullptr));
  // Reading picks up again at the next well-formed key header.
  EXPECT_TRUE(VtRegistryKeyExists(HKEY_CLASSES_ROOT, "Also\\Good"));
  EXPECT_EQ(VtRegistryWriteString(HKEY_CLASSES_ROOT, "New", "", "ok"), ERROR_SUCCESS);
  // The write before this saves the store anew and must keep what was read from the damaged file.
  EXPECT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, "Good", "", &value));
}

TEST(Registry, LocationFromTheEnvironment) {
  ScopedRegistry registry;
  EXPECT_EQ(VtRegistryFilePath(), registry.path());
  const char *xdg = getenv("XDG_CONFIG_HOME");
  // Copied, because the pointer from getenv may no longer be valid after the setenv below.
  std::string saved = xdg ? xdg : "";
  // VANTREL_REGISTRY takes precedence, so it must go before XDG_CONFIG_HOME can decide the path.
  unsetenv("VANTREL_REGISTRY");
  setenv("XDG_CONFIG_HOME", "/somewhere", 1);
  EXPECT_EQ(VtRegistryFilePath(), "/somewhere/kov-vantrel/registry");
  if (xdg) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
  setenv("VANTREL_REGISTRY", registry.path().c_str(), 1);
}

}  // namespace
