// A test COM module registered through its own DllRegisterServer and created
// through CoCreateInstance, the failures of object creation, unloading
// through DllCanUnloadNow, and the module's exports.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "platform/dshow/mapper.h"
#include "test_env.h"
#include "test_filters.h"

namespace {

// The tests load a real module from disk, let it register itself, and then create its class
// through the COM entry points. The fixture runs DllRegisterServer before each test, so a test
// starts with the class key and the mapper entry in place. Object lifetime and class factory locks
// decide when CoFreeUnusedLibraries may unload the module, and the count of loaded modules makes
// that visible. Other cases overwrite registry values to provoke particular error codes, or look
// at the module directly through dlopen and dlsym.
std::string ModulePath() {
  // With a null buffer realpath allocates its result, which has to be freed here. On failure it
  // returns null, the unresolved path is used, and free(nullptr) does nothing.
  char *real = realpath(VT_TEST_MODULE, nullptr);
  std::string path = real ? real : VT_TEST_MODULE;
  free(real);
  return path;
}

typedef HRESULT(STDAPICALLTYPE *ServerFn)();

// Loads the module and calls one of its registration exports.
HRESULT CallExport(const char *name) {
  void *h = dlopen(VT_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (!h) return E_FAIL;
  ServerFn fn = reinterpret_cast<ServerFn>(dlsym(h, name));
  // The export has to run before dlclose, since its code may be unmapped afterwards. A missing
  // export gives E_FAIL, the same as a module that does not load.
  HRESULT hr = fn ? fn() : E_FAIL;
  dlclose(h);
  return hr;
}

const std::string kClassKey = "CLSID\\" + VtGuidToString(CLSID_TestTransform);

// registry_ is a member, so it is constructed before SetUp and destroyed after TearDown. Both
// registration and unloading therefore happen while it exists.
class CoCreate : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CallExport("DllRegisterServer"), S_OK); }
  // Drops a module that a test left loaded but unused, because other tests compare
  // VtLoadedComModuleCount with exact numbers.
  void TearDown() override { CoFreeUnusedLibraries(); }
  ScopedRegistry registry_;
};

TEST_F(CoCreate, RegistrationWritesClassKeyAndMapperEntry) {
  std::string value;
  ASSERT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, kClassKey, "", &value));
  EXPECT_EQ(value, "Vantrel Test Transform");
  ASSERT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32", "", &value));
  EXPECT_EQ(value, ModulePath()) << "the module's full path";
  ASSERT_TRUE(VtRegistryReadString(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32", "ThreadingModel", &value));
  EXPECT_EQ(value, "Both");

  VtRegisteredFilter f;
  ASSERT_TRUE(VtFindRegisteredFilter(CLSID_TestTransform, &f));
  EXPECT_EQ(f.name, "Vantrel Test Transform");
  EXPECT_EQ(f.merit, static_cast<DWORD>(MERIT_NORMAL));
  ASSERT_EQ(f.pins.size(), 2u);
  EXPECT_EQ(f.pins[0].name, "Input");
  EXPECT_FALSE(f.pins[0].output);
  EXPECT_EQ(f.pins[0].connects_to_pin, "Output");
  EXPECT_EQ(f.pins[1].name, "Output");
  EXPECT_TRUE(f.pins[1].output);
  ASSERT_EQ(f.pins[1].types.size(), 1u);
  EXPECT_EQ(f.pins[1].types[0].first, MEDIATYPE_Video);
  EXPECT_EQ(f.pins[1].types[0].second, GUID_NULL);

  // Unregistration removes both; a second one counts as success.
  EXPECT_EQ(CallExport("DllUnregisterServer"), S_OK);
  EXPECT_FALSE(VtRegistryKeyExists(HKEY_CLASSES_ROOT, kClassKey));
  // The null result pointer is enough here, as only the presence of the entry matters.
  EXPECT_FALSE(VtFindRegisteredFilter(CLSID_TestTransform, nullptr));
  EXPECT_EQ(CallExport("DllUnregisterServer"), S_OK);
}

TEST_F(CoCreate, CreatesTheObjectAndUnloadsWhenItIsGone) {
  IBaseFilter *filter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestTransform, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void **>(&filter)),
            S_OK);
  ASSERT_NE(filter, nullptr);
  CLSID clsid;
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestTransform);
  IPin *pin = nullptr;
  // FindPin takes the pin's identifier, "In", which differs from the display name "XForm In"
  // checked below.
  EXPECT_EQ(filter->FindPin(VT_WIDE("In"), &pin), S_OK);
  PIN_INFO info;
  ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(VtWideToUtf8(info.achName), "XForm In");
  EXPECT_EQ(info.pFilter, filter);
  // QueryPinInfo returns the filter with a reference added. Without this release the final
  // filter->Release() could not return 0 and the module would stay loaded.
  info.pFilter->Release();
  pin->Release();

  EXPECT_EQ(VtLoadedComModuleCount(), 1);
  CoFreeUnusedLibraries();
  EXPECT_EQ(VtLoadedComModuleCount(), 1) << "an object of the module is alive";
  EXPECT_EQ(filter->Release(), 0u);
  CoFreeUnusedLibraries();
  EXPECT_EQ(VtLoadedComModuleCount(), 0);
}

// The lambda captures nothing, so it converts to a plain function pointer; the string it appends
// to travels as the context argument.
TEST_F(CoCreate, ModuleDebugOutputReachesTheHostSink) {
  std::string captured;
  void *previous_context = nullptr;
  VtDebugOutputHook previous = VtSetDebugOutputHook(
      [](void *c, const char *text) { *static_cast<std::string *>(c) += text; }, &captured, &previous_context);
  IUnknown *object = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestTransform, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void **>(&object)),
            S_OK);
  // The earlier hook goes back before the object is released. The captured text then covers
  // creation only, and no hook keeps pointing at this function's local string.
  VtSetDebugOutputHook(previous, previous_context, nullptr);
  object->Release();
  EXPECT_EQ(captured, "test transform created\n");
}

TEST_F(CoCreate, ClassFactoryLockKeepsTheModule) {
  IClassFactory *factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_TestTransform, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void **>(&factory)),
            S_OK);
  // The lock outlives the factory released on the next line, so it alone has to keep the module
  // loaded.
  factory->LockServer(TRUE);
  factory->Release();
  CoFreeUnusedLibraries();
  EXPECT_EQ(VtLoadedComModuleCount(), 1);
  ASSERT_EQ(CoGetClassObject(CLSID_TestTransform, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void **>(&factory)),
            S_OK);
  // The lock count belongs to the module and not to one factory object, so a newly fetched factory
  // can undo the lock taken through the first one.
  factory->LockServer(FALSE);
  factory->Release();
  CoFreeUnusedLibraries();
  EXPECT_EQ(VtLoadedComModuleCount(), 0);
}

TEST_F(CoCreate, FailuresAreReportedAsWindowsDoes) {
  // Starts as a non-null value, so the null check after the call proves that a failure clears the
  // output pointer.
  void *p = reinterpret_cast<void *>(1);
  const GUID unknown = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_TestTransform, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);

  // A class key without InprocServer32.
  const std::string bare = "CLSID\\" + VtGuidToString(unknown);
  VtRegistryWriteString(HKEY_CLASSES_ROOT, bare, "", "no server");
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  // A server path that does not exist.
  VtRegistryWriteString(HKEY_CLASSES_ROOT, bare + "\\InprocServer32", "", registry_.dir() + "/missing.ax");
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  // A file that is no loadable module.
  VtRegistryWriteString(HKEY_CLASSES_ROOT, bare + "\\InprocServer32", "", registry_.path());
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT));
  // A shared object that is no COM server.
  VtRegistryWriteString(HKEY_CLASSES_ROOT, bare + "\\InprocServer32", "", VT_NOEXPORT_MODULE);
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_ERRORINDLL);
  // The module does not serve this class.
  VtRegistryWriteString(HKEY_CLASSES_ROOT, bare + "\\InprocServer32", "", ModulePath());
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  // An interface the object does not have; aggregation asking for more than IUnknown.
  EXPECT_EQ(CoCreateInstance(CLSID_TestTransform, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator, &p), E_NOINTERFACE);
  // This only has to be non-null. It is the address of a local variable and no COM object, so the
  // refusal must come before any call through it.
  IUnknown *outer = reinterpret_cast<IUnknown *>(&p);
  EXPECT_EQ(CoCreateInstance(CLSID_TestTransform, outer, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &p),
            CLASS_E_NOAGGREGATION);
  // The class is registered with an in-process server only, so asking for a local server finds no
  // class.
  EXPECT_EQ(CoCreateInstance(CLSID_TestTransform, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
}

// Uses no fixture, because registration itself is expected to fail here and the fixture's SetUp
// asserts that it succeeds.
TEST(CoCreateRegistration, AStoreThatCannotBeWrittenFailsRegistration) {
  const char *old = getenv("VANTREL_REGISTRY");
  // Copied because a later setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // Directories cannot be created under /proc, not even by root, so the store stays unwritable
  // whoever runs the test.
  setenv("VANTREL_REGISTRY", "/proc/vantrel-no-such-dir/registry", 1);
  // The result is kept and checked only after the variable is restored, so later tests see the
  // original setting even if this one fails.
  HRESULT hr = CallExport("DllRegisterServer");
  if (old) setenv("VANTREL_REGISTRY", saved.c_str(), 1);
  else unsetenv("VANTREL_REGISTRY");
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
}

TEST_F(CoCreate, ModuleExportsOnlyTheEntryPoints) {
  void *h = dlopen(VT_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  for (const char *name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"})
    EXPECT_NE(dlsym(h, name), nullptr) << name;
  // dlsym on a handle also searches the libraries the module depends on, so these names must be
  // missing there as well.
  for (const char *name : {"g_Templates", "DllMain", "DllEntryPoint", "CoCreateInstance", "AMovieDllRegisterServer2",
                           "OutputDebugStringA", "VtGuardedCall"})
    EXPECT_EQ(dlsym(h, name), nullptr) << name;
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(h, "DllGetClassObject"));
  // Non-null at first, to show that DllGetClassObject clears the output when it refuses a class.
  void *p = reinterpret_cast<void *>(1);
  const GUID other = {0x6A1C3E70, 0x2B8D, 0x4F19, {0x9C, 0x47, 0x0E, 0x5B, 0xD2, 0xA8, 0xF3, 0x62}};
  EXPECT_EQ(get(other, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(get(CLSID_TestTransform, IID_IBaseFilter, &p), E_NOINTERFACE);
  EXPECT_EQ(get(CLSID_TestTransform, IID_IClassFactory, nullptr), E_POINTER);
  dlclose(h);
}

}  // namespace
