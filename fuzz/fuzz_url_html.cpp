// URLs and HTML from mail bodies and form posts: percent decoding (with the
// "%u" form), link extraction, the host part of a URL and the HTML-to-text
// reduction. Checks the round trips of the decoder, that links and hosts are
// pieces of their input, and that no output outgrows its bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mime/MimeUnit.h"

namespace {

const char kHex[] = "0123456789abcdef";

std::string PercentEncode(const std::string& s, bool upper) {
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += upper ? static_cast<char>(std::toupper(kHex[c >> 4])) : kHex[c >> 4];
    out += upper ? static_cast<char>(std::toupper(kHex[c & 15])) : kHex[c & 15];
  }
  return out;
}

std::string UnitEncode(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out += "%u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
  }
  return out;
}

// The UTF-8 of UTF-16 units as the "%u" form reads them: a high surrogate
// followed by a low one is one four-byte character, any other unit its
// own one to three bytes.
std::string UnitsAsUTF8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      gs::AppendUTF8(out, 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00u));
    } else {
      out += gs::WideToUTF8BMP(std::u16string(1, s[i]));
    }
  }
  return out;
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const intptr_t startPos = data[1] % 8 == 0 ? 0 : data[1] % 64;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

  // Decoding never grows the text; escaped bytes and "%u" units come back.
  const std::string decoded = gs::URLDecode(text, options & 1);
  FUZZ_CHECK(decoded.size() <= text.size());
  if (text.find_first_of("%+") == std::string::npos) FUZZ_CHECK(decoded == text);
  FUZZ_CHECK(gs::URLDecode(PercentEncode(text, options & 2), options & 1) == text);
  const std::u16string units = gs::RawToWideString(text, false);
  FUZZ_CHECK(gs::URLDecode(UnitEncode(units), true) == UnitsAsUTF8(units));

  // A link is the decoded, trimmed piece of the text from its prefix on, and
  // its end lies within the text.
  const std::string prefix = (options & 4) ? std::string() : std::string("ftp:");
  intptr_t endPos = -1;
  const std::string link = gs::ExtractURL(text, prefix, startPos, (options >> 3) & 1, &endPos);
  FUZZ_CHECK(endPos >= 0 && endPos <= static_cast<intptr_t>(text.size()) + (startPos > 0 ? startPos : 0));
  FUZZ_CHECK(link.size() <= text.size());
  if (!link.empty() && startPos == 0) {
    const size_t begin = gs::LowerCaseAscii(text).find(prefix.empty() ? "http://" : prefix);
    FUZZ_CHECK(begin != std::string::npos && static_cast<size_t>(endPos) >= begin);
  }

  const std::string host = gs::URLHostPart(text);
  FUZZ_CHECK(text.find(host) != std::string::npos && host.find('/') == std::string::npos);

  // HTML to text builds in a buffer of one and a half times the input;
  // entity decoding and the appended link only add what the input holds.
  const int32_t flags = (options >> 4) & 7;
  const std::string plain = gs::HTMLToText(text, flags & ~1);
  FUZZ_CHECK(plain.size() <= text.size() * 3 / 2);
  const std::string decodedText = gs::HTMLToText(text, flags | 1);
  FUZZ_CHECK(decodedText.size() <= plain.size());
  const std::string withLink = gs::HTMLToPlainText(text, true, options & 0x80, options & 0x40);
  FUZZ_CHECK(withLink.size() <= (2 * text.size() + 1) * 3 / 2);
  gs::HTMLToPlainText(text, false, options & 0x80, options & 0x40);
  return 0;
}
