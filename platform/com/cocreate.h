// Object creation: CoCreateInstance for in-process servers registered under
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, class objects registered in
// the process, and unloading of modules that agree to it.
#ifndef PLATFORM_COM_COCREATE_H_
#define PLATFORM_COM_COCREATE_H_

#include "platform/com/unknown.h"

#ifndef _WIN32
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER)
#define REGCLS_SINGLEUSE 0
#define REGCLS_MULTIPLEUSE 1
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2

typedef HRESULT(STDAPICALLTYPE *LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID *);
typedef HRESULT(STDAPICALLTYPE *LPFNCANUNLOADNOW)(void);

VT_BEGIN_C
// Nothing to initialise: both return S_OK.
HRESULT STDAPICALLTYPE CoInitialize(LPVOID reserved);
HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID reserved, DWORD flags);
void STDAPICALLTYPE CoUninitialize(void);

// Results: S_OK; E_POINTER (ppv null); E_INVALIDARG (no in-process context);
// REGDB_E_CLASSNOTREG (no class key or no InprocServer32 path);
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) (no file at the path) or
// HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT) (a file that cannot be loaded);
// CO_E_ERRORINDLL (it has no
// DllGetClassObject); or what the module's DllGetClassObject and the class
// factory's CreateInstance answer (CLASS_E_CLASSNOTAVAILABLE, E_NOINTERFACE,
// CLASS_E_NOAGGREGATION, ...). *ppv is null on every failure.
HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context,
                                        REFIID riid, LPVOID *ppv);
HRESULT STDAPICALLTYPE CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID server_info,
                                        REFIID riid, LPVOID *ppv);
// Class objects registered here are found before the registry is consulted.
HRESULT STDAPICALLTYPE CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN factory, DWORD context,
                                             DWORD flags, LPDWORD cookie);
HRESULT STDAPICALLTYPE CoRevokeClassObject(DWORD cookie);
// Asks every module loaded by CoCreateInstance whether it can be unloaded
// (DllCanUnloadNow) and unloads those that answer S_OK.
void STDAPICALLTYPE CoFreeUnusedLibraries(void);
VT_END_C
#endif  // !_WIN32

// How many modules CoCreateInstance holds loaded (for hosts and tests).
int VtLoadedComModuleCount();

#endif  // PLATFORM_COM_COCREATE_H_
