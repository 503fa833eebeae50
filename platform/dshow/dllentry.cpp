// The module's entry points over its factory templates: DllEntryPoint,
// DllGetClassObject, DllCanUnloadNow and AMovieDllRegisterServer2.
#include <atomic>
#include <new>
#include <string>

#include "platform/dshow/mapper.h"
#include "platform/dshow/registration.h"

// Turns the g_Templates table into a loadable COM server. Process attach saves the module handle
// and runs the init routines, and class requests then search the table and wrap the matching
// template in a new factory. Registration walks the same table, writing class keys under
// HKEY_CLASSES_ROOT and filter records through a mapper. It relies on the handle saved at attach
// to find the path it writes.
HINSTANCE g_hInst = nullptr;

extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE instance, ULONG reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      g_hInst = instance;
      // The switch ignores thread attach and detach, so those notifications can be turned off.
      DisableThreadLibraryCalls(instance);
      for (int i = 0; i < g_cTemplates; ++i)
        if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
      break;
    case DLL_PROCESS_DETACH:
      for (int i = 0; i < g_cTemplates; ++i)
        if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
      break;
    default:
      break;
  }
  return TRUE;
}

#ifndef _WIN32
// No loader calls DllMain here: the module does it for itself when it is
// loaded and unloaded. A module without a DllMain gets DllEntryPoint.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) __attribute__((weak));

namespace {
void ModuleEntry(DWORD reason) {
  HINSTANCE instance = VtModuleFromAddress(reinterpret_cast<const void *>(&ModuleEntry));
  // The weak declaration leaves this address null when no DllMain is linked in.
  if (DllMain)
    DllMain(instance, reason, nullptr);
  else
    DllEntryPoint(instance, reason, nullptr);
}
__attribute__((constructor)) void ModuleAttach() { ModuleEntry(DLL_PROCESS_ATTACH); }
__attribute__((destructor)) void ModuleDetach() { ModuleEntry(DLL_PROCESS_DETACH); }
}  // namespace
#endif

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
  for (int i = 0; i < g_cTemplates; ++i) {
    const CFactoryTemplate *templ = &g_Templates[i];
    if (!templ->IsClassID(clsid)) continue;
    CClassFactory *factory = new (std::nothrow) CClassFactory(templ);
    if (!factory) return E_OUTOFMEMORY;
    // A new factory starts with a count of 0, so this reference is the caller's and the last
    // Release deletes the factory.
    factory->AddRef();
    *ppv = static_cast<IClassFactory *>(factory);
    return NOERROR;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() {
  // Factories are CBaseObjects too, so a client that holds only a factory still keeps the module
  // loaded.
  return CClassFactory::IsLocked() || CBaseObject::ObjectsActive() > 0 ? S_FALSE : S_OK;
}

namespace {

// ERROR_ACCESS_DENIED (5), for example, becomes 0x80070005.
HRESULT FromWin32(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc); }

std::string ClassKey(const CLSID &clsid) { return "CLSID\\" + VtGuidToString(clsid); }

HRESULT RegisterServer(const std::string &module_path) {
  for (int i = 0; i < g_cTemplates; ++i) {
    const CFactoryTemplate &t = g_Templates[i];
    std::string key = ClassKey(*t.m_ClsID);
    LONG rc = VtRegistryWriteString(HKEY_CLASSES_ROOT, key, "", t.m_Name ? VtWideToUtf8(t.m_Name) : "");
    if (rc == ERROR_SUCCESS) rc = VtRegistryWriteString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "", module_path);
    if (rc == ERROR_SUCCESS)
      rc = VtRegistryWriteString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "ThreadingModel", "Both");
    if (rc != ERROR_SUCCESS) return FromWin32(rc);
  }
  return S_OK;
}

HRESULT UnregisterServer() {
  HRESULT result = S_OK;
  for (int i = 0; i < g_cTemplates; ++i) {
    LONG rc = VtRegistryDeleteTree(HKEY_CLASSES_ROOT, ClassKey(*g_Templates[i].m_ClsID));
    // A key that is already gone counts as removed, so unregistering twice succeeds. Other
    // failures don't end the loop: the remaining classes are still removed and the first error is
    // returned.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && SUCCEEDED(result)) result = FromWin32(rc);
  }
  return result;
}

std::atomic<VtRegisterServerHook> g_register_hook{nullptr};

}  // namespace

VtRegisterServerHook VtSetRegisterServerHook(VtRegisterServerHook hook) { return g_register_hook.exchange(hook); }

STDAPI AMovieDllRegisterServer2(BOOL register_server) {
  if (VtRegisterServerHook hook = g_register_hook.load()) return hook(register_server);
  HRESULT hr = S_OK;
  if (register_server) {
#ifdef _WIN32
    // The registry helpers take UTF-8; the module's path may hold any character.
    wchar_t wide[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(reinterpret_cast<HMODULE>(g_hInst), wide, MAX_PATH * 4);
    if (n == 0 || n >= MAX_PATH * 4) return E_FAIL;
    char path[MAX_PATH * 12];
    if (!WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n) + 1, path, sizeof path, nullptr, nullptr))
      return E_FAIL;
#else
    char path[4096];
    DWORD n = GetModuleFileNameA(reinterpret_cast<HMODULE>(g_hInst), path, sizeof path);
    if (n == 0 || n >= sizeof path) return E_FAIL;
#endif
    hr = RegisterServer(path);
    if (FAILED(hr)) return hr;
  }
#ifdef _WIN32
  // The system's filter mapper, which writes the FilterData that its own
  // EnumMatchingFilters and intelligent connect read.
  const HRESULT init = CoInitialize(nullptr);
  IFilterMapper2 *mapper = nullptr;
  hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                        reinterpret_cast<void **>(&mapper));
  for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i) {
    if (!g_Templates[i].m_pAMovieSetup_Filter) continue;
    hr = AMovieSetupRegisterFilter2(g_Templates[i].m_pAMovieSetup_Filter, mapper, register_server);
  }
  if (mapper) mapper->Release();
  if (SUCCEEDED(init)) CoUninitialize();
#else
  CFilterMapper2 *mapper = static_cast<CFilterMapper2 *>(CFilterMapper2::CreateInstance(nullptr, &hr));
  if (!mapper) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  mapper->NonDelegatingAddRef();
  for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i) {
    if (!g_Templates[i].m_pAMovieSetup_Filter) continue;
    hr = AMovieSetupRegisterFilter2(g_Templates[i].m_pAMovieSetup_Filter, mapper, register_server);
  }
  mapper->NonDelegatingRelease();
#endif
  if (FAILED(hr)) return hr;
  if (!register_server) hr = UnregisterServer();
  return hr;
}
