// The filter mapper over the registry.
#include "platform/dshow/mapper.h"

#include <new>

#include "platform/dshow/registration.h"

namespace {

// Keeps filter registrations as a tree of keys under HKEY_CLASSES_ROOT and reads them back. Each
// filter has one key below its category's Instance key, holding its name, CLSID and merit, with
// numbered Pins subkeys that in turn hold numbered Types subkeys. CFilterMapper2::RegisterFilter
// writes this layout and ReadFilter parses it for the two lookup functions, so a change to a key
// or value name must be made on both sides. AMovieSetupRegisterFilter2 sits on top and turns a
// filter's setup record into mapper calls. The registry is the only state shared between calls.
std::string InstanceRoot(const CLSID &category) {
  return "CLSID\\" + VtGuidToString(category) + "\\Instance";
}

// Null becomes an empty string, so an absent name is stored as an empty value instead of failing
// the registration.
std::string Narrow(LPCWSTR text) { return text ? VtWideToUtf8(text) : std::string(); }

// Wraps a Win32 code as a failure HRESULT: ERROR_FILE_NOT_FOUND (2) becomes 0x80070002, the value
// AMovieSetupRegisterFilter2 compares with.
HRESULT FromWin32(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc); }

// Only a readable CLSID is required; the results of the name and merit reads are ignored, so a
// filter lacking them still counts as registered.
bool ReadFilter(const std::string &key, VtRegisteredFilter *filter) {
  std::string clsid_text;
  if (!VtRegistryReadString(HKEY_CLASSES_ROOT, key, "CLSID", &clsid_text) ||
      !VtGuidFromString(clsid_text, &filter->clsid))
    return false;
  VtRegistryReadString(HKEY_CLASSES_ROOT, key, "FriendlyName", &filter->name);
  VtRegistryReadDword(HKEY_CLASSES_ROOT, key, "Merit", &filter->merit);
  filter->pins.clear();
  // Pins are numbered from 0 without gaps, and the first missing number ends the list: with keys
  // 0, 1 and 3, only two pins are read.
  for (int i = 0;; ++i) {
    std::string pin_key = key + "\\Pins\\" + std::to_string(i);
    if (!VtRegistryKeyExists(HKEY_CLASSES_ROOT, pin_key)) break;
    VtRegisteredPin pin;
    DWORD d = 0;
    VtRegistryReadString(HKEY_CLASSES_ROOT, pin_key, "Name", &pin.name);
    // Each flag is assigned only when its value was read, so a missing one leaves the default of
    // VtRegisteredPin.
    if (VtRegistryReadDword(HKEY_CLASSES_ROOT, pin_key, "Direction", &d)) pin.output = d == PINDIR_OUTPUT;
    if (VtRegistryReadDword(HKEY_CLASSES_ROOT, pin_key, "IsRendered", &d)) pin.rendered = d != 0;
    if (VtRegistryReadDword(HKEY_CLASSES_ROOT, pin_key, "AllowedZero", &d)) pin.zero = d != 0;
    if (VtRegistryReadDword(HKEY_CLASSES_ROOT, pin_key, "AllowedMany", &d)) pin.many = d != 0;
    std::string text;
    if (VtRegistryReadString(HKEY_CLASSES_ROOT, pin_key, "ConnectsToFilter", &text))
      VtGuidFromString(text, &pin.connects_to_filter);
    VtRegistryReadString(HKEY_CLASSES_ROOT, pin_key, "ConnectsToPin", &pin.connects_to_pin);
    for (int j = 0;; ++j) {
      std::string type_key = pin_key + "\\Types\\" + std::to_string(j);
      if (!VtRegistryKeyExists(HKEY_CLASSES_ROOT, type_key)) break;
      // Missing values leave GUID_NULL, which is also what RegisterFilter stores for a null type
      // pointer.
      GUID major = GUID_NULL, minor = GUID_NULL;
      if (VtRegistryReadString(HKEY_CLASSES_ROOT, type_key, "Major", &text)) VtGuidFromString(text, &major);
      if (VtRegistryReadString(HKEY_CLASSES_ROOT, type_key, "Minor", &text)) VtGuidFromString(text, &minor);
      pin.types.emplace_back(major, minor);
    }
    filter->pins.push_back(pin);
  }
  return true;
}

}  // namespace

std::vector<VtRegisteredFilter> VtEnumRegisteredFilters(const CLSID &category) {
  std::vector<VtRegisteredFilter> filters;
  std::string root = InstanceRoot(category);
  for (const std::string &name : VtRegistrySubkeys(HKEY_CLASSES_ROOT, root)) {
    VtRegisteredFilter filter;
    // A subkey without a valid CLSID is skipped and does not end the enumeration.
    if (ReadFilter(root + "\\" + name, &filter)) filters.push_back(filter);
  }
  return filters;
}

// Looks the filter up by key name, not by its CLSID value, so it finds registrations made without
// an instance name. Passing null for filter makes it a plain existence test, and on failure the
// caller's record stays untouched because reading goes into a local.
bool VtFindRegisteredFilter(const CLSID &clsid, VtRegisteredFilter *filter, const CLSID &category) {
  VtRegisteredFilter found;
  if (!ReadFilter(InstanceRoot(category) + "\\" + VtGuidToString(clsid), &found)) return false;
  if (filter) *filter = found;
  return true;
}

CFilterMapper2::CFilterMapper2(LPUNKNOWN outer, HRESULT *) : CUnknown(TEXT("Filter mapper"), outer) {}

CUnknown *CALLBACK CFilterMapper2::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  CFilterMapper2 *mapper = new (std::nothrow) CFilterMapper2(outer, phr);
  // The nothrow new yields null on exhaustion, so the failure is reported through phr, when given,
  // along with the null result.
  if (!mapper && phr) *phr = E_OUTOFMEMORY;
  return mapper;
}

STDMETHODIMP CFilterMapper2::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IFilterMapper2)) return GetInterface(static_cast<IFilterMapper2 *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Writes to the category key itself, the parent of Instance, so filters already registered below
// it are kept. The merit is written only once the name has succeeded.
STDMETHODIMP CFilterMapper2::CreateCategory(REFCLSID category, DWORD merit, LPCWSTR description) {
  std::string key = "CLSID\\" + VtGuidToString(category);
  LONG rc = VtRegistryWriteString(HKEY_CLASSES_ROOT, key, "FriendlyName", Narrow(description));
  if (rc == ERROR_SUCCESS) rc = VtRegistryWriteDword(HKEY_CLASSES_ROOT, key, "Merit", merit);
  return FromWin32(rc);
}

// Rebuilds the key name by the same rule as RegisterFilter. A filter registered under an instance
// name must be removed with that same name, or a different key is addressed.
STDMETHODIMP CFilterMapper2::UnregisterFilter(const CLSID *category, LPCOLESTR instance, REFCLSID filter) {
  const CLSID &cat = category ? *category : CLSID_LegacyAmFilterCategory;
  std::string name = instance ? Narrow(instance) : VtGuidToString(filter);
  return FromWin32(VtRegistryDeleteTree(HKEY_CLASSES_ROOT, InstanceRoot(cat) + "\\" + name));
}

STDMETHODIMP CFilterMapper2::RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker **moniker,
                                            const CLSID *category, LPCOLESTR instance,
                                            const REGFILTER2 *data) {
  // No moniker is ever created; clearing the pointer before the checks gives the caller a defined
  // value on failure too.
  if (moniker) *moniker = nullptr;
  if (!data) return E_POINTER;
  // The version decides which pin array the structure carries, so it is checked before cPins and
  // rgPins are read.
  if (data->dwVersion != 1) return E_NOTIMPL;
  if (data->cPins && !data->rgPins) return E_POINTER;
  const CLSID &cat = category ? *category : CLSID_LegacyAmFilterCategory;
  std::string key = InstanceRoot(cat) + "\\" + (instance ? Narrow(instance) : VtGuidToString(filter));
  // A new registration replaces the old one whole.
  LONG rc = VtRegistryDeleteTree(HKEY_CLASSES_ROOT, key);
  // Finding nothing to delete is the normal case for a first registration; other errors stop here
  // before anything is written.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return FromWin32(rc);
  rc = VtRegistryWriteString(HKEY_CLASSES_ROOT, key, "FriendlyName", Narrow(name));
  if (rc == ERROR_SUCCESS) rc = VtRegistryWriteString(HKEY_CLASSES_ROOT, key, "CLSID", VtGuidToString(filter));
  if (rc == ERROR_SUCCESS) rc = VtRegistryWriteDword(HKEY_CLASSES_ROOT, key, "Merit", data->dwMerit);
  // rc is part of both loop conditions, so the first failed write ends the pins and types and
  // leads to the cleanup below.
  for (ULONG i = 0; rc == ERROR_SUCCESS && i < data->cPins; ++i) {
    const REGFILTERPINS &pin = data->rgPins[i];
    std::string pin_key = key + "\\Pins\\" + std::to_string(i);
    rc = VtRegistryWriteString(HKEY_CLASSES_ROOT, pin_key, "Name", Narrow(pin.strName));
    if (rc == ERROR_SUCCESS)
      rc = VtRegistryWriteDword(HKEY_CLASSES_ROOT, pin_key, "Direction", pin.bOutput ? PINDIR_OUTPUT : PINDIR_INPUT);
    if (rc == ERROR_SUCCESS) rc = VtRegistryWriteDword(HKEY_CLASSES_ROOT, pin_key, "IsRendered", pin.bRendered ? 1 : 0);
    if (rc == ERROR_SUCCESS) rc = VtRegistryWriteDword(HKEY_CLASSES_ROOT, pin_key, "AllowedZero", pin.bZero ? 1 : 0);
    if (rc == ERROR_SUCCESS) rc = VtRegistryWriteDword(HKEY_CLASSES_ROOT, pin_key, "AllowedMany", pin.bMany ? 1 : 0);
    if (rc == ERROR_SUCCESS)
      rc = VtRegistryWriteString(HKEY_CLASSES_ROOT, pin_key, "ConnectsToFilter",
                                 VtGuidToString(pin.clsConnectsToFilter ? *pin.clsConnectsToFilter : GUID_NULL));
    if (rc == ERROR_SUCCESS)
      rc = VtRegistryWriteString(HKEY_CLASSES_ROOT, pin_key, "ConnectsToPin", Narrow(pin.strConnectsToPin));
    // By now keys have been written, so the bad argument goes through rc to reach the cleanup
    // instead of returning directly. The caller gets 0x80070057, which equals E_INVALIDARG.
    if (pin.nMediaTypes && !pin.lpMediaType) rc = ERROR_INVALID_PARAMETER;
    for (UINT j = 0; rc == ERROR_SUCCESS && j < pin.nMediaTypes; ++j) {
      std::string type_key = pin_key + "\\Types\\" + std::to_string(j);
      const REGPINTYPES &t = pin.lpMediaType[j];
      rc = VtRegistryWriteString(HKEY_CLASSES_ROOT, type_key, "Major",
                                 VtGuidToString(t.clsMajorType ? *t.clsMajorType : GUID_NULL));
      if (rc == ERROR_SUCCESS)
        rc = VtRegistryWriteString(HKEY_CLASSES_ROOT, type_key, "Minor",
                                   VtGuidToString(t.clsMinorType ? *t.clsMinorType : GUID_NULL));
    }
  }
  if (rc != ERROR_SUCCESS) {
    // No half registration stays behind.
    VtRegistryDeleteTree(HKEY_CLASSES_ROOT, key);
    // Reports the write error; the outcome of the cleanup is not looked at.
    return FromWin32(rc);
  }
  return S_OK;
}

STDMETHODIMP CFilterMapper2::EnumMatchingFilters(IEnumMoniker **enum_moniker, DWORD, BOOL, DWORD, BOOL, DWORD,
                                                 const GUID *, const REGPINMEDIUM *, const CLSID *, BOOL, BOOL,
                                                 DWORD, const GUID *, const REGPINMEDIUM *, const CLSID *) {
  // The output is cleared even though the call is refused, so a caller that ignores the result
  // does not use a stale pointer.
  if (enum_moniker) *enum_moniker = nullptr;
  return E_NOTIMPL;
}

// Registers or removes a filter in the legacy category, always without an instance name, so both
// directions arrive at the key named after the CLSID.
HRESULT AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER *filter, IFilterMapper2 *mapper,
                                   BOOL register_filter) {
  if (!filter || !mapper || !filter->clsID) return E_POINTER;
  HRESULT hr;
  if (register_filter) {
    REGFILTER2 rf2;
    rf2.dwVersion = 1;
    rf2.dwMerit = filter->dwMerit;
    rf2.cPins = filter->nPins;
    // The pin array is borrowed, not copied, so the setup record must stay valid until
    // RegisterFilter returns.
    rf2.rgPins = filter->lpPin;
    hr = mapper->RegisterFilter(*filter->clsID, filter->strName, nullptr, &CLSID_LegacyAmFilterCategory,
                                nullptr, &rf2);
  } else {
    hr = mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *filter->clsID);
    // A filter that was not registered is as good as removed.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == VFW_E_BAD_KEY) hr = NOERROR;
  }
  return hr;
}
