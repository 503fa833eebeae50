// Wide-string helpers and UTF-8 conversion.
#include "platform/win32/strings.h"

#include <string.h>

extern "C" {

size_t VtWideLength(LPCWSTR text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

int VtWideCompare(LPCWSTR a, LPCWSTR b) {
  static const WCHAR empty[1] = {0};
  if (!a) a = empty;
  if (!b) b = empty;
  // Stops at the first difference or at the end of a. If b ends first, its terminator differs from
  // a's unit, so neither string is read past its end.
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  // WCHAR is unsigned, so the result of -1, 0 or 1 follows code unit order, not alphabetical
  // order.
  return (*a > *b) - (*a < *b);
}

size_t VtWideCopy(LPWSTR destination, size_t capacity, LPCWSTR source) {
  if (!destination || capacity == 0) return 0;
  size_t n = 0;
  if (source)
    while (n + 1 < capacity && source[n]) {
      destination[n] = source[n];
      ++n;
    }
  // n is at most capacity - 1 here, so the terminator fits; with capacity 4, "abcdef" is stored as
  // "abc" and 3 is returned.
  destination[n] = 0;
  return n;
}

}  // extern "C"

std::u16string VtUtf8ToWide(const std::string &text) {
  std::u16string out;
  size_t i = 0;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text.data());
  while (i < text.size()) {
    unsigned c = s[i];
    unsigned cp;
    size_t extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text fails here, before its missing bytes are read.
    bool ok = i + extra < text.size();
    size_t j = 1;
    for (; ok && j <= extra; ++j) {
      if ((s[i + j] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + j] & 0x3F);
    }
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      // Only the lead byte is skipped, so a good character after a broken sequence survives: E2 82
      // 41 gives U+FFFD, U+FFFD, 'A'.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten bits DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

namespace {
void AppendUtf8(std::string &out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Takes the length rather than looking for a terminator, so zero units inside a std::u16string are
// kept. With n of 0, s is not read, which lets VtWideToUtf8 pass null.
std::string FromWide(const WCHAR *s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    unsigned c = static_cast<unsigned>(s[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // The inverse of the split in VtUtf8ToWide: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      unsigned cp = 0x10000 + ((c - 0xD800) << 10) + (static_cast<unsigned>(s[i + 1]) - 0xDC00);
      AppendUtf8(out, cp);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}
}  // namespace

std::string VtWideToUtf8(LPCWSTR text) { return FromWide(text, VtWideLength(text)); }
std::string VtWideToUtf8(const std::u16string &text) {
  return FromWide(reinterpret_cast<const WCHAR *>(text.data()), text.size());
}
