// Attachment-link input of any text: the link-header reader, the
// "parcellink.dat" reader and the templates with their section tags never
// fault, and what they give stays within what the input can make.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "security/ParcelLinkTemplates.h"
#include "security/ParcelLinkUnit.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const TParcelLinkHeader h = ReadParcelLinkHeader(text);
  for (const std::string* field : {&h.Path, &h.Hash, &h.Copy, &h.URL, &h.Size, &h.CID, &h.ZipID})
    FUZZ_CHECK(field->size() <= size);

  const TParcelLinkTexts texts = ParseParcelLinkFile(text);
  FUZZ_CHECK(texts.Header.size() + texts.Footer.size() <= size);

  FUZZ_CHECK(ApplyTemplateSection(text, kExpireTag, true).size() <= size);
  FUZZ_CHECK(ApplyTemplateSection(text, kExpireTag, false).size() <= size);

  TParcelLinkTextInput input;
  input.Lines = {{"<a>&\"%url%.pdf", 1234, "https://f.test/1?a=1&b=2"}, {"b", 0, "javascript:x"}};
  input.Expiration = 3;
  input.ExpireDate = "2030/01/01";
  int zipCalls = 0;
  input.Zip = [&zipCalls](std::string& Name, std::string& URL, int64_t& Total) {
    ++zipCalls;
    Name = "all.zip";
    URL = "https://f.test/zip";
    Total = 1234;
    return true;
  };
  for (const bool html : {false, true}) {
    const std::string out = RenderParcelLinkText(text, html, input);
    // Each placeholder (6 bytes at least) gives at most about 60 bytes, in at
    // most three copies of the text.
    FUZZ_CHECK(out.size() <= 3 * 12 * size + 64);
  }
  FUZZ_CHECK(zipCalls <= 2);
  return 0;
}
