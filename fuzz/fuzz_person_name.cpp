// A person's name and its fallback (cut at the first NUL byte), as accounts
// and contacts bring them: no crash; the first name and the title are single
// words, a title holds ".", and no part is longer than the name it came from.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/PersonNames.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t nul = text.find('\0');
  const std::string name = text.substr(0, nul);
  const std::string fallback = nul == std::string::npos ? std::string() : text.substr(nul + 1);
  std::string first, last, middle, title;
  FUZZ_CHECK(gs::SplitPersonName(name, fallback, first, last, middle, title));
  const size_t source = (name.empty() ? fallback : name).size();
  FUZZ_CHECK(first.find(' ') == std::string::npos);
  FUZZ_CHECK(title.find(' ') == std::string::npos);
  FUZZ_CHECK(title.empty() || title.find('.') != std::string::npos);
  for (const std::string* part : {&first, &last, &middle, &title}) FUZZ_CHECK(part->size() <= source);
  return 0;
}
