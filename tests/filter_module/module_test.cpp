// The module KovVantrel.ax as a host sees it: its exports, its version strings, registration and
// unregistration in the registry store and the filter mapper, and object creation by class id.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "Interfaces.h"
#include "platform/dshow/baseclasses.h"
#include "platform/dshow/mapper.h"

#ifndef KOV_MODULE_PATH
#error "KOV_MODULE_PATH must name the built module"
#endif

namespace {

// Two tests inspect the built binary, one runs the whole cycle of registering, creating and
// unregistering, and the last asks for a foreign class id. They share one loaded handle, one
// absolute path and one registry store, all set up once for the suite. The store is a temporary
// file chosen through the environment before the module is loaded, and teardown unloads the module
// before deleting it. The tests that write registry keys remove them again at their end, so that a
// later test does not find them.
const char kClassKey[] = "CLSID\\{6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361}";

using DllFunction = HRESULT (*)();
using GetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, LPVOID *);

class Module : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the unique suffix over the X characters in place, so this has to be a
        // writable array and not a pointer to a literal. The fresh directory keeps parallel runs
        // from sharing a store.
        char dir[] = "/tmp/kov-registry-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        s_registry = std::string(dir) + "/registry";
        // Set before dlopen, so that code run while the module loads already finds the temporary
        // store.
        setenv("VANTREL_REGISTRY", s_registry.c_str(), 1);
        // The absolute path matters later: the registration test compares it with the
        // InprocServer32 value. With a null second argument realpath allocates the result, hence
        // the free below.
        char *real = realpath(KOV_MODULE_PATH, nullptr);
        ASSERT_NE(nullptr, real);
        s_path = real;
        free(real);
        // RTLD_NOW resolves the module's function references here, so a missing one fails the load
        // and not some later call. RTLD_LOCAL keeps its symbols out of the global scope.
        s_handle = dlopen(s_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, s_handle) << dlerror();
    }
    static void TearDownTestSuite()
    {
        if (s_handle)
            dlclose(s_handle);
        unlink(s_registry.c_str());
        unlink((s_registry + ".lock").c_str());
        // rmdir needs an empty directory, so the store and its lock file go first. Cutting at the
        // last slash turns "/tmp/kov-registry-ab12cd/registry" into "/tmp/kov-registry-ab12cd".
        rmdir(s_registry.substr(0, s_registry.rfind('/')).c_str());
    }
    template <class F>
    static F Export(const char *name)
    {
        // An unknown name gives null, so callers assert the result before they call through it.
        return reinterpret_cast<F>(dlsym(s_handle, name));
    }
    static std::string s_registry;
    static std::string s_path;
    static void *s_handle;
};
std::string Module::s_registry;
std::string Module::s_path;
void *Module::s_handle = nullptr;

TEST_F(Module, ExportsExactlyTheFourEntryPoints)
{
    for (const char *name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"})
        EXPECT_NE(nullptr, dlsym(s_handle, name)) << name;
    // A lookup through a handle also searches the libraries the module depends on, so these names
    // must be absent there too.
    for (const char *name : {"DllMain", "DllEntryPoint", "g_Templates", "g_cTemplates", "CoCreateInstance"})
        EXPECT_EQ(nullptr, dlsym(s_handle, name)) << name;
    // The dynamic symbol table defines nothing else.
    const std::string command = "nm -D --defined-only '" + s_path + "' 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        // The name is the last field of an nm line: "0000000000001139 T DllCanUnloadNow" yields
        // "DllCanUnloadNow".
        const size_t space = s.rfind(' ');
        if (space != std::string::npos)
            names.insert(s.substr(space + 1));
    }
    const int status = pclose(p);
    // Skips only when nm failed and also printed no names. A successful run with an empty list
    // still reaches the comparison and fails it.
    if (status != 0 && names.empty())
        GTEST_SKIP() << "nm is not available";
    EXPECT_EQ((std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                     "DllUnregisterServer"}),
              names);
}

TEST_F(Module, CarriesItsVersionStrings)
{
    std::ifstream in(s_path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const char kStrings[] = "FileDescription=KovVantrel\0InternalName=KovVantrel\0OriginalFilename=KovVantrel.ax";
    // The explicit length keeps the embedded null characters; building from the pointer alone
    // would stop after "FileDescription=KovVantrel". sizeof also counts the final terminator, so
    // the three entries must stand in the file in this order, each ended by a null.
    const std::string expected(kStrings, sizeof kStrings);
    EXPECT_NE(std::string::npos, bytes.find(expected));
}

TEST_F(Module, RegistersCreatesAndUnregisters)
{
    auto reg = Export<DllFunction>("DllRegisterServer");
    auto unreg = Export<DllFunction>("DllUnregisterServer");
    ASSERT_NE(nullptr, reg);
    ASSERT_NE(nullptr, unreg);

    ASSERT_EQ(S_OK, reg());
    ASSERT_EQ(S_OK, reg());  // registering again is no failure
    std::string value;
    ASSERT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, kClassKey, "", &value));
    EXPECT_EQ("Kov Vantrel", value);
    ASSERT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\InprocServer32", "", &value));
    EXPECT_EQ(s_path, value);
    ASSERT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\InprocServer32",
                                     "ThreadingModel", &value));
    EXPECT_EQ("Both", value);

    VtRegisteredFilter filter;
    ASSERT_TRUE(VtFindRegisteredFilter(CLSID_KovVantrel, &filter));
    EXPECT_EQ("Kov Vantrel", filter.name);
    EXPECT_EQ(0x600000u, filter.merit);
    // Fatal on a mismatch, because the loop below indexes pins 0 and 1.
    ASSERT_EQ(2u, filter.pins.size());
    const char *names[] = {"Input", "Output"};
    // Pin 0 is the input and pin 1 the output, so the output flag is expected just for i == 1.
    // names[1 - i] makes each pin name the other one as its counterpart.
    for (int i = 0; i < 2; ++i) {
        const VtRegisteredPin &pin = filter.pins[i];
        EXPECT_EQ(names[i], pin.name);
        EXPECT_EQ(i == 1, pin.output != FALSE);
        EXPECT_FALSE(pin.rendered);
        EXPECT_FALSE(pin.zero);
        EXPECT_FALSE(pin.many);
        EXPECT_TRUE(IsEqualGUID(CLSID_NULL, pin.connects_to_filter));
        EXPECT_EQ(names[1 - i], pin.connects_to_pin);
        ASSERT_EQ(1u, pin.types.size());
        EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Video, pin.types[0].first));
        EXPECT_TRUE(IsEqualGUID(GUID_NULL, pin.types[0].second));
    }

    // Created by its class id through the registry; a live object keeps the module loaded.
    auto canUnload = Export<DllFunction>("DllCanUnloadNow");
    ASSERT_NE(nullptr, canUnload);
    // Checked before creation too, so that the S_FALSE further down can be put down to the live
    // object.
    EXPECT_EQ(S_OK, canUnload());
    IBaseFilter *base = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KovVantrel, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void **>(&base)));
    ASSERT_NE(nullptr, base);
    // Starts as the null GUID, so a call that returns S_OK without writing the id fails the
    // comparison.
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(S_OK, base->GetClassID(&clsid));
    EXPECT_TRUE(IsEqualGUID(CLSID_KovVantrel, clsid));
    IKovVantrelConfig *config = nullptr;
    EXPECT_EQ(S_OK, base->QueryInterface(IID_IKovVantrelConfig, reinterpret_cast<void **>(&config)));
    // Given back before the unload check, so that base alone holds the object when S_FALSE is
    // expected.
    if (config)
        config->Release();
    EXPECT_EQ(S_FALSE, canUnload());
    base->Release();
    EXPECT_EQ(S_OK, canUnload());

    ASSERT_EQ(S_OK, unreg());
    EXPECT_FALSE(VtRegistryKeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(VtFindRegisteredFilter(CLSID_KovVantrel, &filter));
    EXPECT_EQ(S_OK, unreg());  // nothing left to remove is no failure
    // The pointer still holds the address of the released object; clearing it lets the last check
    // see only what the failing call stores.
    base = nullptr;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_KovVantrel, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                                    reinterpret_cast<void **>(&base)));
    EXPECT_EQ(nullptr, base);
}

TEST_F(Module, AnswersClassNotAvailableForAnotherClassId)
{
    auto getClassObject = Export<GetClassObjectFunction>("DllGetClassObject");
    ASSERT_NE(nullptr, getClassObject);
    // Differs from the registered class id only in the last byte, 0x62 in place of 0x61, so a
    // comparison that ignored the tail would be caught.
    const CLSID kOther = {0x6A1C3E70, 0x2B8D, 0x4F19, {0x9C, 0x47, 0x0E, 0x5B, 0xD2, 0xA8, 0xF3, 0x62}};
    // A non-null start value makes the null check below prove that the refusing call cleared the
    // pointer.
    void *p = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject(kOther, IID_IClassFactory, &p));
    EXPECT_EQ(nullptr, p);

    IClassFactory *factory = nullptr;
    ASSERT_EQ(S_OK, getClassObject(CLSID_KovVantrel, IID_IClassFactory, reinterpret_cast<void **>(&factory)));
    IBaseFilter *base = nullptr;
    EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void **>(&base)));
    if (base)
        base->Release();
    factory->Release();

    // A class key that names this module for another class id: the module's own answer.
    const std::string other = "CLSID\\" + VtGuidToString(kOther);
    HKEY key = nullptr;
    const std::u16string sub = VtUtf8ToWide(other + "\\InprocServer32");
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, reinterpret_cast<LPCWSTR>(sub.c_str()), 0, nullptr,
                                             0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    const std::u16string path = VtUtf8ToWide(s_path);
    // The size is in bytes and includes the terminator: a path of 20 UTF-16 units is stored as (20
    // + 1) * 2 = 42 bytes.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(path.c_str()),
                                            static_cast<DWORD>((path.size() + 1) * 2)));
    RegCloseKey(key);
    base = nullptr;
    // The key exists this time, so the expected code differs from the REGDB_E_CLASSNOTREG of an
    // unregistered class.
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, CoCreateInstance(kOther, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                                          reinterpret_cast<void **>(&base)));
    EXPECT_EQ(nullptr, base);
    const std::u16string top = VtUtf8ToWide(other);
    // Removes the key together with its InprocServer32 subkey, since the store outlives this test.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, reinterpret_cast<LPCWSTR>(top.c_str()));
}

}  // namespace
