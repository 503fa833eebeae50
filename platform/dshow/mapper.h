// The filter mapper: IFilterMapper2 over the registry, and a host's view of
// the registered filters.
//
// A filter is kept under HKEY_CLASSES_ROOT\CLSID\{category}\Instance\{clsid}
// with FriendlyName, CLSID and Merit, and one subkey Pins\<n> per pin (Name,
// Direction, IsRendered, AllowedZero, AllowedMany, ConnectsToFilter,
// ConnectsToPin) with a subkey Types\<n> per media type (Major, Minor).
#ifndef PLATFORM_DSHOW_MAPPER_H_
#define PLATFORM_DSHOW_MAPPER_H_

#include <string>
#include <vector>

#include "platform/dshow/combase.h"

struct VtRegisteredPin {
  std::string name;
  BOOL output = FALSE;
  BOOL rendered = FALSE;
  BOOL zero = FALSE;
  BOOL many = FALSE;
  CLSID connects_to_filter = GUID_NULL;
  std::string connects_to_pin;
  std::vector<std::pair<GUID, GUID>> types;  // major type, subtype
};

struct VtRegisteredFilter {
  CLSID clsid = GUID_NULL;
  std::string name;
  DWORD merit = 0;
  std::vector<VtRegisteredPin> pins;
};

// Every filter registered in a category (default: CLSID_LegacyAmFilterCategory).
std::vector<VtRegisteredFilter> VtEnumRegisteredFilters(const CLSID &category = CLSID_LegacyAmFilterCategory);
// One filter; false when it is not registered.
bool VtFindRegisteredFilter(const CLSID &clsid, VtRegisteredFilter *filter,
                            const CLSID &category = CLSID_LegacyAmFilterCategory);

class CFilterMapper2 : public CUnknown, public IFilterMapper2 {
 public:
  CFilterMapper2(LPUNKNOWN outer, HRESULT *phr);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  STDMETHODIMP CreateCategory(REFCLSID category, DWORD merit, LPCWSTR description) override;
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the filter is not registered.
  STDMETHODIMP UnregisterFilter(const CLSID *category, LPCOLESTR instance, REFCLSID filter) override;
  // Version 1 records (REGFILTERPINS) only; a moniker is not returned.
  STDMETHODIMP RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker **moniker,
                              const CLSID *category, LPCOLESTR instance,
                              const REGFILTER2 *filter_data) override;
  // E_NOTIMPL: hosts use VtEnumRegisteredFilters.
  STDMETHODIMP EnumMatchingFilters(IEnumMoniker **enum_moniker, DWORD flags, BOOL exact_match,
                                   DWORD merit, BOOL input_needed, DWORD input_type_count,
                                   const GUID *input_types, const REGPINMEDIUM *medium_in,
                                   const CLSID *pin_category_in, BOOL render, BOOL output_needed,
                                   DWORD output_type_count, const GUID *output_types,
                                   const REGPINMEDIUM *medium_out,
                                   const CLSID *pin_category_out) override;

  static CUnknown *CALLBACK CreateInstance(LPUNKNOWN outer, HRESULT *phr);
};

#endif  // PLATFORM_DSHOW_MAPPER_H_
