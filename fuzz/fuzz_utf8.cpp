// UTF-8, UTF-16 and Windows-1252 text from outside (headers, file names,
// form fields): every decoder and encoder, with the round trips that must
// hold and the promise of each sanitiser that its output is valid UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitTrim.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "platform/PathLayer.h"

namespace {

// An independent well-formedness test (RFC 3629); noncharacters U+FFFE and
// U+FFFF count as bad when refuseNonChars is set, as the sanitiser treats them.
bool ValidUTF8(const std::string& s, bool refuse4ByteForms, bool refuseNonChars) {
  for (size_t i = 0; i < s.size();) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4 && !refuse4ByteForms) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (refuseNonChars && (cp == 0xFFFE || cp == 0xFFFF)) return false;
    i += len;
  }
  return true;
}

bool HasFourByteForm(const std::string& s) {
  for (char c : s)
    if (static_cast<uint8_t>(c) >= 0xF0) return true;
  return false;
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const std::string s(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool refuse4 = options & 1;

  // Sanitising keeps the length, gives valid UTF-8, leaves valid text alone
  // and changes nothing a second time.
  const char replacement = (options & 2) ? '?' : ' ';
  const std::string clean = gs::SanitizedUTF8(s, replacement, options & 4, refuse4);
  FUZZ_CHECK(clean.size() == s.size());
  FUZZ_CHECK(ValidUTF8(clean, refuse4, true));
  FUZZ_CHECK(gs::SanitizedUTF8(clean, replacement, options & 4, refuse4) == clean);
  if (ValidUTF8(s, refuse4, true) && !(options & 4)) FUZZ_CHECK(clean == s);

  // The lenient decoder and the BMP encoder are inverse on any UTF-16 text,
  // and on valid UTF-8 without four-byte forms the other way round too.
  const std::u16string wide = gs::UTF8ToWide(s);
  FUZZ_CHECK(wide.size() <= s.size());
  FUZZ_CHECK(gs::UTF8ToWide(gs::WideToUTF8BMP(wide)) == wide);
  if (ValidUTF8(s, true, false) && !HasFourByteForm(s)) FUZZ_CHECK(gs::WideToUTF8BMP(wide) == s);
  FUZZ_CHECK(gs::UTF8ToUnicode(s) == wide);

  // UTF-16 from raw bytes: the standard encoder always gives valid UTF-8 (a
  // lone surrogate becomes U+FFFD), and the raw form round-trips.
  const bool bigEndian = options & 8;
  const std::u16string raw = gs::RawToWideString(s, bigEndian);
  FUZZ_CHECK(raw.size() == s.size() / 2);
  FUZZ_CHECK(gs::WideToUCS2Bytes(raw, bigEndian) == s.substr(0, raw.size() * 2));
  const std::string standard = gs::WideToStr(raw, false);
  FUZZ_CHECK(ValidUTF8(standard, false, false));
  FUZZ_CHECK(gs::UnicodeToAnsi(raw) == standard);
  FUZZ_CHECK(gs::HasNonAsciiCharsW(raw, 0) == gs::HasNonAsciiChars(standard, 0));

  // Cutting at a character boundary: a prefix that never drops an ASCII
  // byte; valid text stays whole, and a cut of it gives valid text.
  const std::string trimmed = gs::TrimIncompleteUTF8(s);
  FUZZ_CHECK(s.compare(0, trimmed.size(), trimmed) == 0);
  for (size_t i = trimmed.size(); i < s.size(); ++i) FUZZ_CHECK(static_cast<uint8_t>(s[i]) >= 0x80);
  std::string inPlace = s;
  gs::TrimIncompleteUTF8InPlace(inPlace);
  FUZZ_CHECK(inPlace == trimmed);
  if (ValidUTF8(s, false, false)) {
    FUZZ_CHECK(trimmed == s);
    const std::string head = gs::TrimIncompleteUTF8(s.substr(0, s.size() / 2));
    FUZZ_CHECK(ValidUTF8(head, false, false));
  }

  const std::string ascii = gs::NonAsciiToQuestionMark(s);
  FUZZ_CHECK(ascii.size() <= s.size() && !gs::HasNonAsciiChars(ascii, 0));
  FUZZ_CHECK(ValidUTF8(gs::LowerCaseLocale(s), false, false));
  std::string bom = s;
  gs::StripUTF8BOM(bom);
  FUZZ_CHECK(bom.size() == s.size() || (bom.size() + 3 == s.size() && s.compare(0, 3, "\xEF\xBB\xBF") == 0));

  // The path layer's code page: always valid UTF-8 out, and back again for
  // every byte that Windows-1252 defines.
  const std::string fromCp = gs::Cp1252ToUtf8(s);
  FUZZ_CHECK(ValidUTF8(fromCp, false, false));
  if (s.find_first_of(std::string("\x81\x8D\x8F\x90\x9D\0", 6)) == std::string::npos)
    FUZZ_CHECK(gs::Utf8ToCp1252(fromCp) == s);
  gs::Utf8ToCp1252(s);
  return 0;
}
