// The user-locale comparison behind list sorting, plain masks and device
// names: the C library's collation and case mapping for the locale the
// environment names.
#include <langinfo.h>
#include <locale.h>
#include <wctype.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"

namespace gs {

namespace {

struct TUserLocale {
  locale_t Handle;
  bool CodePointOrder;  // C-like collation: UTF-8 byte order is the order
  bool Utf8;
};

std::atomic<TUserLocale*> gUserLocale{nullptr};

std::string EnvCollateName() {
  for (const char* var : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return "C";
}

TUserLocale* MakeUserLocale(const std::string& requested) {
  locale_t handle = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, requested.c_str(), static_cast<locale_t>(0));
  if (!handle) return nullptr;
  const std::string name = requested.empty() ? EnvCollateName() : requested;
  const bool cLike = name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0;
  const bool utf8 = std::strcmp(nl_langinfo_l(CODESET, handle), "UTF-8") == 0;
  return new TUserLocale{handle, cLike, utf8};
}

void FreeUserLocale(TUserLocale* loc) {
  if (!loc) return;
  freelocale(loc->Handle);
  delete loc;
}

const TUserLocale& UserLocale() {
  TUserLocale* loc = gUserLocale.load(std::memory_order_acquire);
  if (loc) return *loc;
  TUserLocale* made = MakeUserLocale("");
  if (!made) made = MakeUserLocale("C");  // the environment names a locale that is not installed
  TUserLocale* expected = nullptr;
  if (gUserLocale.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
  FreeUserLocale(made);
  return *expected;
}

size_t DecodeUTF8(const std::string& s, size_t i, uint32_t& cp) {
  const uint8_t b = static_cast<uint8_t>(s[i]);
  size_t len;
  uint32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const uint8_t c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Lower-cases by the locale's case mapping. In a UTF-8 locale the text is
// compared as wide characters; a byte that is not valid UTF-8 becomes a lone
// surrogate of its own, so distinct stray bytes never compare equal.
std::wstring FoldCaseWide(const std::string& s, const TUserLocale& loc) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const size_t len = DecodeUTF8(s, i, cp);
    if (len == 0) {
      out.push_back(static_cast<wchar_t>(0xDC00 + static_cast<uint8_t>(s[i++])));
      continue;
    }
    out.push_back(static_cast<wchar_t>(towlower_l(static_cast<wint_t>(cp), loc.Handle)));
    i += len;
  }
  return out;
}

std::string FoldCaseBytes(const std::string& s, const TUserLocale& loc) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) out.push_back(static_cast<char>(tolower_l(static_cast<uint8_t>(c), loc.Handle)));
  return out;
}

inline int32_t Sign(int v) { return (v > 0) - (v < 0); }

inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return __builtin_bswap64(w);  // big-endian: numeric order is byte order
}

// Code-point-order comparison ignoring case: ASCII folds here, eight bytes
// at a time; text beyond ASCII in a UTF-8 locale goes through the locale.
int32_t CompareCodePointNoCase(const std::string& s1, const std::string& s2, const TUserLocale& loc) {
  constexpr uint64_t high = 0x8080808080808080ULL;
  const size_t n = std::min(s1.size(), s2.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t a = LoadWord(s1.data() + i), b = LoadWord(s2.data() + i);
    if (a == b) continue;
    if (((a | b) & high) && loc.Utf8) return Sign(FoldCaseWide(s1, loc).compare(FoldCaseWide(s2, loc)));
    const uint64_t fa = LowerAsciiWord(a), fb = LowerAsciiWord(b);
    if (fa != fb) return fa < fb ? -1 : 1;
  }
  for (; i < n; ++i) {
    const uint8_t a = static_cast<uint8_t>(s1[i]);
    const uint8_t b = static_cast<uint8_t>(s2[i]);
    if (a == b) continue;
    if (((a | b) & 0x80) && loc.Utf8) return Sign(FoldCaseWide(s1, loc).compare(FoldCaseWide(s2, loc)));
    const uint8_t la = static_cast<uint8_t>(LowerAscii(s1[i])), lb = static_cast<uint8_t>(LowerAscii(s2[i]));
    if (la != lb) return la < lb ? -1 : 1;
  }
  return (s1.size() > s2.size()) - (s1.size() < s2.size());
}

}  // namespace

int32_t CompareStrLocale(const std::string& s1, const std::string& s2, bool ignoreCase) {
  const TUserLocale& loc = UserLocale();
  if (loc.CodePointOrder) return ignoreCase ? CompareCodePointNoCase(s1, s2, loc) : Sign(s1.compare(s2));
  if (!ignoreCase) return Sign(strcoll_l(s1.c_str(), s2.c_str(), loc.Handle));
  if (loc.Utf8) return Sign(wcscoll_l(FoldCaseWide(s1, loc).c_str(), FoldCaseWide(s2, loc).c_str(), loc.Handle));
  return Sign(strcoll_l(FoldCaseBytes(s1, loc).c_str(), FoldCaseBytes(s2, loc).c_str(), loc.Handle));
}

bool SetUserLocale(const std::string& name) {
  TUserLocale* made = MakeUserLocale(name);
  if (!made) return false;
  FreeUserLocale(gUserLocale.exchange(made, std::memory_order_acq_rel));
  return true;
}

void ReleaseUserLocale() { FreeUserLocale(gUserLocale.exchange(nullptr, std::memory_order_acq_rel)); }

}  // namespace gs
