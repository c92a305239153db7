// RFC 2047 decoding of arbitrary header text: UTF-8 output is always
// well-formed, and a word that this side encodes decodes to its text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/StringUnit.h"
#include "fuzz/FuzzHarness.h"
#include "mime/MimeUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string utf8 = gs::DecodeHeaderText(text, gs::dhUTF8, flags & 1, flags & 2 ? "iso-8859-2" : "");
  if (gs::SanitizedUTF8(utf8) != utf8) std::abort();
  gs::DecodeHeaderText(text, gs::dhAnsi, flags & 1, "windows-1251");
  gs::DecodeHeaderText(text, gs::dhRaw, false, "");

  // Valid UTF-8 text without blanks at its end survives a word of either kind.
  std::string plain = gs::SanitizedUTF8(text);
  while (!plain.empty() && static_cast<uint8_t>(plain.back()) <= ' ') plain.pop_back();
  for (gs::TMIMEEncoding e : {gs::meQuoted, gs::meBase64}) {
    const std::string word = gs::EncodeHeaderWord(plain, "utf-8", e);
    if (gs::DecodeHeaderText(word) != plain) std::abort();
  }
  std::string folded = gs::EncodeHeaderValueIfNeeded(text, "utf-8", flags & 4 ? gs::meBase64 : gs::me7bit);
  if (folded.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
  gs::FoldHeaderText(folded, ' ', flags % 8);
  return 0;
}
