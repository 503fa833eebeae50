// CoCreateInstance and friends: class objects registered in the process, and
// in-process servers loaded from the registry's InprocServer32 paths.
#include "platform/com/cocreate.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/registry.h"

namespace {

// Finds a class factory for a CLSID and creates objects from it, taking registered class objects
// first and shared libraries named in the registry second. CoCreateInstance gets the factory from
// CoGetClassObject, which searches g_class_objects, then reads the InprocServer32 path and has
// LoadModule reuse or open the library. Both tables are created by the first Locked and must be
// touched only while one is alive. Class objects stay until revoked by cookie, modules until
// CoFreeUnusedLibraries drops them.
struct ClassObject {
  DWORD cookie;
  CLSID clsid;
  IUnknown *factory;  // a reference is held
};

struct Module {
  std::string path;
  void *handle;
  LPFNGETCLASSOBJECT get_class_object;
  LPFNCANUNLOADNOW can_unload_now;
};

// Guards both tables. Recursive: a module's DllGetClassObject may call back.
pthread_mutex_t g_lock;
// A recursive mutex needs an attribute object, so it is set up at run time by the first Locked,
// not by a static initialiser.
pthread_once_t g_lock_once = PTHREAD_ONCE_INIT;
std::vector<ClassObject> *g_class_objects;
std::vector<Module> *g_modules;
DWORD g_next_cookie = 1;

void InitLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&g_lock, &attr);
  pthread_mutexattr_destroy(&attr);
  g_class_objects = new std::vector<ClassObject>;
  g_modules = new std::vector<Module>;
}

class Locked {
 public:
  Locked() {
    pthread_once(&g_lock_once, InitLock);
    pthread_mutex_lock(&g_lock);
  }
  ~Locked() { pthread_mutex_unlock(&g_lock); }
};

// Finds or loads the module at path.
HRESULT LoadModule(const std::string &path, Module *out) {
  // The caller must hold the lock. Paths are compared as exact text, so two spellings of one file
  // make two entries; dlopen counts references, and each entry's dlclose gives back its own.
  for (const Module &m : *g_modules) {
    if (m.path == path) {
      *out = m;
      return S_OK;
    }
  }
  // RTLD_NOW makes unresolved symbols fail here and not in a later call, and RTLD_LOCAL keeps one
  // module's exports from satisfying another's lookups.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // A missing file, or one that is no loadable module.
    return HRESULT_FROM_WIN32(access(path.c_str(), F_OK) == 0 ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
  }
  Module m;
  m.path = path;
  m.handle = handle;
  m.get_class_object = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(handle, "DllGetClassObject"));
  m.can_unload_now = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(handle, "DllCanUnloadNow"));
  if (!m.get_class_object) {
    dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  g_modules->push_back(m);
  *out = m;
  return S_OK;
}

}  // namespace

int VtLoadedComModuleCount() {
  Locked lock;
  return static_cast<int>(g_modules->size());
}

extern "C" {

HRESULT STDAPICALLTYPE CoInitialize(LPVOID) { return S_OK; }
HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID, DWORD) { return S_OK; }
void STDAPICALLTYPE CoUninitialize(void) {}

HRESULT STDAPICALLTYPE CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID server_info,
                                        REFIID riid, LPVOID *ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (server_info) return E_INVALIDARG;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  Locked lock;
  for (const ClassObject &c : *g_class_objects)
    if (c.clsid == clsid) return c.factory->QueryInterface(riid, ppv);

  std::string key = "CLSID\\" + VtGuidToString(clsid);
  std::string path;
  if (!VtRegistryKeyExists(HKEY_CLASSES_ROOT, key) ||
      !VtRegistryReadString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "", &path) || path.empty())
    return REGDB_E_CLASSNOTREG;
  Module m;
  HRESULT hr = LoadModule(path, &m);
  if (FAILED(hr)) return hr;
  // m is a copy, so a nested call that grows g_modules cannot invalidate it. The lock is still
  // held, which keeps another thread from unloading the module before this call returns.
  hr = m.get_class_object(clsid, riid, ppv);
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context,
                                        REFIID riid, LPVOID *ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  IClassFactory *factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                reinterpret_cast<void **>(&factory));
  if (FAILED(hr)) return hr;
  if (!factory) return E_UNEXPECTED;
  hr = factory->CreateInstance(outer, riid, ppv);
  factory->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

HRESULT STDAPICALLTYPE CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN factory, DWORD context,
                                             DWORD flags, LPDWORD cookie) {
  (void)flags;
  if (!factory || !cookie) return E_INVALIDARG;
  if (!(context & CLSCTX_INPROC_SERVER)) return E_INVALIDARG;
  Locked lock;
  factory->AddRef();
  // A class registered twice keeps both entries, and the search in CoGetClassObject meets the
  // older one first.
  ClassObject c{g_next_cookie++, clsid, factory};
  g_class_objects->push_back(c);
  *cookie = c.cookie;
  return S_OK;
}

HRESULT STDAPICALLTYPE CoRevokeClassObject(DWORD cookie) {
  IUnknown *factory = nullptr;
  {
    Locked lock;
    for (auto it = g_class_objects->begin(); it != g_class_objects->end(); ++it) {
      if (it->cookie == cookie) {
        factory = it->factory;
        g_class_objects->erase(it);
        break;
      }
    }
  }
  if (!factory) return E_INVALIDARG;
  // Drops the reference taken at registration. This happens after the lock is gone, so a factory
  // destructor run by it does not stall other threads waiting for the tables.
  factory->Release();
  return S_OK;
}

void STDAPICALLTYPE CoFreeUnusedLibraries(void) {
  Locked lock;
  for (auto it = g_modules->begin(); it != g_modules->end();) {
    // A module without DllCanUnloadNow stays loaded, as on Windows.
    if (it->can_unload_now && it->can_unload_now() == S_OK) {
      dlclose(it->handle);
      it = g_modules->erase(it);
    } else {
      ++it;
    }
  }
}

}  // extern "C"
