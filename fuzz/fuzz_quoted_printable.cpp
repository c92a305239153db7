// Quoted-printable decoding of arbitrary bytes in body and header mode: never
// grows beyond what the input allows, and encoding then decoding gives the
// bytes back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "mime/MimeUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool header = flags & 1, append = flags & 2;
  const char escape = flags & 4 ? '%' : '=';

  const std::string decoded = gs::QuotedPrintableDecode(text, header, append, escape);
  if (decoded.size() > text.size() + 2) std::abort();

  const bool lower = flags & 8;
  if (gs::QuotedPrintableDecode(gs::QuotedPrintableEncode(text, header, false, lower), header) != text) std::abort();
  const std::string word = gs::EncodeHeaderWord(text, "", header ? gs::meQuoted : gs::meBase64);
  if (gs::DecodeHeaderText(word, gs::dhRaw).size() > text.size()) std::abort();
  return 0;
}
