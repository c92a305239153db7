// The folder item of a rule or content filter ("F" and copy actions) as a
// user's rule file may hold it, of any bytes, on a server with one account,
// peter@example.org. The item is read as the account's own folder (kind 0),
// another account's folder ("address:folder", kind 2, only for an account
// that exists, and then the rest of the item is its folder) or an absolute
// path (kind 1, the item as it stands). Only the spam folder's own name is
// ever rewritten, and then to its alias.
#include <cstdint>
#include <string>

#include "Components/Lib/StringUnitText.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "fuzz/FuzzIMAccount.h"
#include "security/ContentFilterConditions.h"
#include "smtp/SMTPUnitSettings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  gs::fuzz::MakeIMScratchAccount();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size > 1024) return 0;
  const std::string item(reinterpret_cast<const char*>(data), size);
  std::string spec = item;
  TUserSetting account;
  const int32_t kind = GetFolderSpecKind(spec, account);
  const size_t colon = item.find(':');
  // The existing account, named in any letter case, is always found.
  if (colon != std::string::npos && LowerCaseAscii(item.substr(0, colon)) == "peter@example.org") FUZZ_CHECK(kind == 2);
  // What the folder may become: the spam folder's alias, or itself.
  auto sameOrAlias = [](const std::string& got, const std::string& folder) {
    return got == folder || (got == kSpamFolderAlias && SameTextAscii(folder, SMTPEngineSettings().SpamFolderName));
  };
  switch (kind) {
    case 0:
      FUZZ_CHECK(colon == std::string::npos && (item.empty() || (item[0] != '/' && item[0] != '\\')));
      FUZZ_CHECK(sameOrAlias(spec, item));
      break;
    case 1:
      FUZZ_CHECK(spec == item);
      FUZZ_CHECK(colon != std::string::npos || item[0] == '/' || item[0] == '\\');
      break;
    case 2:
      FUZZ_CHECK(colon != std::string::npos && LowerCaseAscii(account.Get(TUserSetting::Alias)) == "peter");
      FUZZ_CHECK(sameOrAlias(spec, item.substr(colon + 1)));
      break;
    default:
      FUZZ_CHECK(false);
  }
  return 0;
}
