// "tags.dat" texts from outside: any content gives text settings of one line each,
// trimmed, and flags read only from a whole decimal number.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "smtp/SMTPUnit.h"

GS_FUZZ_START_UNITS()

namespace {

bool OneTrimmedLine(const std::string& s) {
  if (s.find('\n') != std::string::npos) return false;
  return s.empty() || (static_cast<uint8_t>(s.front()) > 32 && static_cast<uint8_t>(s.back()) > 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  gs::TRecipientTags tags;
  tags.SenderLocal = true;
  gs::ParseTagsText(input, tags);
  FUZZ_CHECK(!tags.SenderLocal);
  FUZZ_CHECK(OneTrimmedLine(tags.HeaderSpec) && OneTrimmedLine(tags.FooterSpec) && OneTrimmedLine(tags.TopSpec));
  FUZZ_CHECK(tags.HeaderSpec.size() + tags.FooterSpec.size() + tags.TopSpec.size() <= input.size());
  // The inline texts of a tag description decode without fault.
  for (int part = 0; part < 2; ++part) (void)gs::HeaderFooterText(tags.HeaderSpec, part, true);
  return 0;
}
