// The module's entry points and registration: DllEntryPoint, DllGetClassObject,
// DllCanUnloadNow, AMovieDllRegisterServer2 and the filter mapper.
#ifndef PLATFORM_DSHOW_REGISTRATION_H_
#define PLATFORM_DSHOW_REGISTRATION_H_

#include "platform/dshow/combase.h"

// The module's instance, recorded by DllEntryPoint (null before).
extern HINSTANCE g_hInst;

// Records the module instance and its path, runs the templates' init
// functions (loading TRUE on attach, FALSE on detach). TRUE.
extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE instance, ULONG reason, LPVOID reserved);

// A class factory for a template's class id: E_POINTER (ppv null),
// E_NOINTERFACE (riid neither IUnknown nor IClassFactory),
// CLASS_E_CLASSNOTAVAILABLE (no template), E_OUTOFMEMORY.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv);
// S_OK when no object of the module is alive and no lock is held, else S_FALSE.
STDAPI DllCanUnloadNow();

// Registration (TRUE): for each template, HKEY_CLASSES_ROOT\CLSID\{clsid}
// with the name as default value, its InprocServer32 subkey with the module's
// full path as default value and ThreadingModel "Both"; then each template's
// filter record through the filter mapper in the default category.
// Unregistration (FALSE): the mapper entries, then the class keys with their
// subkeys; an entry or key that does not exist counts as removed.
STDAPI AMovieDllRegisterServer2(BOOL register_server);

// Tests: while a hook is installed, AMovieDllRegisterServer2 returns what the
// hook answers for register_server and writes and removes nothing. Null
// removes it; the previous hook is returned.
typedef HRESULT (*VtRegisterServerHook)(BOOL register_server);
VtRegisterServerHook VtSetRegisterServerHook(VtRegisterServerHook hook);

// Registers one filter record with a filter mapper (unregisters with FALSE).
HRESULT AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER *filter, IFilterMapper2 *mapper,
                                   BOOL register_filter);

// Makes the platform's own classes creatable with CoCreateInstance in this
// module: CLSID_MemoryAllocator and CLSID_FilterMapper2. Called on demand by
// the base classes; idempotent and thread-safe.
void VtRegisterBuiltinClasses();

#endif  // PLATFORM_DSHOW_REGISTRATION_H_
