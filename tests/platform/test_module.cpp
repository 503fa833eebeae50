// A COM in-process server for the tests: the pass-through test transform
// under CLSID_TestTransform, registered as "Vantrel Test Transform".
#include "test_filters.h"

namespace {
// Static registration data for the DirectShow base classes: the media type feeds both pin entries,
// those feed kFilter, and the factory template ties kFilter to the class ID and creation function.
// The exported entry points only forward to the base-class helpers, which find everything through
// g_Templates.
const AMOVIESETUP_MEDIATYPE kPinTypes = {&MEDIATYPE_Video, &MEDIASUBTYPE_NULL};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(VT_WIDE("Input")), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, VT_WIDE("Output"), 1, &kPinTypes},
    {const_cast<LPWSTR>(VT_WIDE("Output")), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, VT_WIDE("Input"), 1, &kPinTypes},
};
const AMOVIESETUP_FILTER kFilter = {&CLSID_TestTransform, VT_WIDE("Vantrel Test Transform"), MERIT_NORMAL, 2, kPins};
}  // namespace

CFactoryTemplate g_Templates[] = {
    {VT_WIDE("Vantrel Test Transform"), &CLSID_TestTransform, CTestTransform::CreateInstance, nullptr, &kFilter},
};
// Must equal the number of entries in g_Templates, because the base classes walk the array by this
// count.
int g_cTemplates = 1;

STDAPI DllRegisterServer() {
  HRESULT hr = AMovieDllRegisterServer2(TRUE);
  return FAILED(hr) ? hr : S_OK;
}

STDAPI DllUnregisterServer() {
  HRESULT hr = AMovieDllRegisterServer2(FALSE);
  return FAILED(hr) ? hr : S_OK;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  return DllEntryPoint(instance, reason, reserved);
}
