// What the module declares about itself: the factory template, the filter's registration record,
// the module entry point and the two registration exports. The class factory, DllGetClassObject
// and DllCanUnloadNow are the base classes' own.
#include "Vantrel.h"

namespace {

const AMOVIESETUP_MEDIATYPE kPinTypes = {&MEDIATYPE_Video, &MEDIASUBTYPE_NULL};

const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(VT_WIDE("Input")), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, VT_WIDE("Output"), 1,
     &kPinTypes},
    {const_cast<LPWSTR>(VT_WIDE("Output")), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, VT_WIDE("Input"), 1,
     &kPinTypes},
};

const AMOVIESETUP_FILTER kFilterSetup = {&CLSID_KovVantrel, VT_WIDE("Kov Vantrel"), MERIT_NORMAL, 2, kPins};

HRESULT MapRegistrationResult(HRESULT hr)
{
    return FAILED(hr) ? hr : S_OK;  // S_FALSE and other success codes become S_OK
}

}  // namespace

CFactoryTemplate g_Templates[] = {
    {VT_WIDE("Kov Vantrel"), &CLSID_KovVantrel, Vantrel::CreateInstance, nullptr, &kFilterSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

STDAPI DllRegisterServer()
{
    return MapRegistrationResult(AMovieDllRegisterServer2(TRUE));
}

STDAPI DllUnregisterServer()
{
    return MapRegistrationResult(AMovieDllRegisterServer2(FALSE));
}

// The module's entry point (on Linux the base classes call it when the module is loaded and
// unloaded).
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved)
{
    return DllEntryPoint(hInstance, dwReason, pReserved);
}

#if defined(__ELF__)
// The module's version strings. An ELF object has no version resource (Windows builds use
// KovVantrel.rc): the three strings sit in a section of their own, ".kov_version", one
// "Name=Value" per zero-terminated string, for tools to read (readelf -p .kov_version).
__attribute__((section(".kov_version"), used, aligned(1))) static const char kVersionStrings[] =
    "FileDescription=KovVantrel\0"
    "InternalName=KovVantrel\0"
    "OriginalFilename=KovVantrel.ax";
#endif

