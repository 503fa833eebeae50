// GUIDs in brace form.
#include "platform/com/guid.h"

#include <stdio.h>
#include <string.h>

#include "platform/win32/strings.h"

namespace {

// Converts GUIDs between the binary struct and the 38-character brace form, in narrow and UTF-16
// versions. The UTF-16 functions only widen or narrow characters and leave the format to
// VtGuidToString and VtGuidFromString; the parser reads each field through ReadHex and HexValue.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 2*bytes hex digits at text[pos].
bool ReadHex(const std::string &text, size_t pos, int digits, uint64_t *value) {
  // Makes no bounds check of its own: VtGuidFromString tests for the length of 38 first. Each
  // digit shifts the value by four bits, so "1F" gives 1, then 1 * 16 + 15 = 31.
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int h = HexValue(text[pos + static_cast<size_t>(i)]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(h);
  }
  *value = v;
  return true;
}

}  // namespace

std::string VtGuidToString(const GUID &g) {
  char buffer[VT_GUID_STRING_LENGTH];
  snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
           g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buffer;
}

bool VtGuidFromString(const std::string &text, GUID *guid) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (!guid || text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' ||
      text[14] != '-' || text[19] != '-' || text[24] != '-')
    return false;
  uint64_t v;
  // Filled locally so that a bad digit late in the text leaves *guid untouched.
  GUID g;
  if (!ReadHex(text, 1, 8, &v)) return false;
  g.Data1 = static_cast<uint32_t>(v);
  if (!ReadHex(text, 10, 4, &v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, 15, 4, &v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  // Index 24 holds the last hyphen, hence the step from 22 to 25.
  static const size_t byte_pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, byte_pos[i], 2, &v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *guid = g;
  return true;
}

#ifndef _WIN32
extern "C" int STDAPICALLTYPE StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cch) {
  if (!buffer || cch < VT_GUID_STRING_LENGTH) return 0;
  std::string text = VtGuidToString(guid);
  for (size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<WCHAR>(text[i]);
  buffer[text.size()] = 0;
  return VT_GUID_STRING_LENGTH;
}

extern "C" HRESULT STDAPICALLTYPE CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (!text || !clsid) return E_INVALIDARG;
  std::string narrow;
  for (size_t i = 0; text[i]; ++i) {
    // Non-ASCII units are refused because the cast to char would cut them down to another
    // character. The index limit ends the scan of overlong text early.
    if (text[i] > 0x7F || i > 64) return CO_E_CLASSSTRING;
    narrow.push_back(static_cast<char>(text[i]));
  }
  return VtGuidFromString(narrow, clsid) ? NOERROR : CO_E_CLASSSTRING;
}

extern "C" HRESULT STDAPICALLTYPE IIDFromString(LPCOLESTR text, LPIID iid) {
  HRESULT hr = CLSIDFromString(text, iid);
  return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}
#endif
