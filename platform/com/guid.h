// GUIDs in the registry's brace form, "{6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361}".
#ifndef PLATFORM_COM_GUID_H_
#define PLATFORM_COM_GUID_H_

#include <string>

#include "platform/com/unknown.h"

// Characters of the brace form with its terminator.
#define VT_GUID_STRING_LENGTH 39

#ifndef _WIN32
// Writes the brace form (upper-case hex) with its terminator; returns the
// number of characters written including the terminator, or 0 when cch < 39.
extern "C" int STDAPICALLTYPE StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cch);
// Parses the brace form (either case). NOERROR, CO_E_CLASSSTRING for a
// malformed string, E_INVALIDARG for null pointers.
extern "C" HRESULT STDAPICALLTYPE CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
extern "C" HRESULT STDAPICALLTYPE IIDFromString(LPCOLESTR text, LPIID iid);
#endif

// Narrow forms used by hosts and the registry.
std::string VtGuidToString(const GUID &guid);
// true and *guid set when text is exactly a brace-form GUID.
bool VtGuidFromString(const std::string &text, GUID *guid);

#endif  // PLATFORM_COM_GUID_H_
