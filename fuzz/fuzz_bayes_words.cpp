// Bayesian word extraction of outside bytes, as a text and as a message or
// plain file, with the CJK pieces on and off: every call appends what it
// counts, and every word is a non-empty piece of at most 32 bytes. The first
// byte picks the options.
#include <cstdint>
#include <string>

#include "Components/Lib/UtilsUnit.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "security/BayesianUnit.h"

GS_FUZZ_START_UNITS()

namespace {

void CheckWords(const gs::TWordList& list) {
  for (int32_t i = 0; i < list.List.GetCount(); ++i) {
    const std::string& word = list.List.Item(i);
    FUZZ_CHECK(!word.empty() && word.size() <= gs::kMaxWordLength);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  gs::TContentSecuritySettings settings;
  settings.BayesCJK = (options & 1) != 0;
  settings.BayesSkipWords = (options & 2) ? "spam;fw;re" : "";
  settings.BayesNGramMax = (options & 4) ? 3 : 2;
  settings.BayesSources = (options >> 3) & 3;

  gs::TWordList list(settings);
  list.URLOnly = (options & 32) != 0;
  const int32_t maxWords = (options & 64) ? 7 : 0;
  const int32_t maxLines = (options & 128) ? 3 : 0;
  const int32_t before = list.List.GetCount();
  const int32_t added = list.LoadWordList(text, maxWords, maxLines);
  FUZZ_CHECK(added >= 0 && list.List.GetCount() == before + added);
  CheckWords(list);

  const std::string path = gs::fuzz::ScratchFolder() + "words.eml";
  gs::SaveStringToFile(text, path, false, false, true, false);
  gs::TWordList fromFile(settings);
  fromFile.LoadFileWordList(path, (options & 16) != 0);
  CheckWords(fromFile);
  return 0;
}
