// messages.dat from outside bytes: every setting read has a trimmed
// lower-case domain and the fields its kind promises (a two-letter language,
// a file name, or neither), and a custom file name resolves below the
// configuration folder or not at all.
#include <cstdint>
#include <string>

#include "accounts/WelcomeMessages.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

using namespace gs;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  SetConfigPath("/fuzz/config/");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TWelcomeSettingList list;
  list.LoadFromText(std::string(reinterpret_cast<const char*>(data), size));
  bool all = false;
  list.ForEach([&](const TWelcomeSetting& s) {
    for (unsigned char c : s.Domain) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    FUZZ_CHECK(s.Domain.empty() || (static_cast<unsigned char>(s.Domain.front()) > 32 &&
                                    static_cast<unsigned char>(s.Domain.back()) > 32));
    all = all || s.Domain == kAllDomains;
    switch (s.WType) {
      case wsDefault: FUZZ_CHECK(s.Lang.size() == 2 && s.CustomFile.empty()); break;
      case wsNone: FUZZ_CHECK(s.Lang.empty() && s.CustomFile.empty()); break;
      default: {
        FUZZ_CHECK(s.Lang.empty() && !s.CustomFile.empty() && s.CustomFile.size() != 2);
        FUZZ_CHECK((s.WType == wsCustomHTML) == TWelcomeSettingList::IsHTMLFile(s.CustomFile));
        const std::string path = WelcomeCustomFilePath(s.CustomFile);
        FUZZ_CHECK(path.empty() || PathIsBelow("/fuzz/config/", path, true));
      }
    }
  });
  if (all) FUZZ_CHECK(list.FindSetting("no-such-domain.invalid") != nullptr);
  return 0;
}
