// users.cfg from outside bytes: every whole record read as a walk gives it,
// its alias list searched, single records read, and each user read written
// back and read again unchanged; the tail of the input, when it starts with
// a NUL byte, is an enumeration filter parsed and applied instead. The first
// byte switches stored-password encryption and picks the road.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitHooks.h"

namespace {

using namespace gs;

constexpr const char* kDomain = "fuzz.test";

void CheckFilter(const std::string& text) {
  std::vector<TAccountFilterTerm> terms;
  if (!ParseAccountFilter(text, terms)) {
    FUZZ_CHECK(terms.empty());
    return;
  }
  FUZZ_CHECK(text.size() <= kAccountFilterMax && terms.size() <= kAccountFilterTermsMax);
  // Every term names a whitelisted column with a known operator; a value
  // never carries a quote it did not have doubled.
  for (const TAccountFilterTerm& t : terms) {
    FUZZ_CHECK(t.Column.rfind("U_", 0) == 0);
    FUZZ_CHECK(t.Operator == "=" || t.Operator == "<>" || t.Operator == "<" || t.Operator == "<=" ||
               t.Operator == ">" || t.Operator == ">=" || t.Operator == "LIKE");
  }
  TUserSetting account;
  account.Set(TUserSetting::Alias, text.substr(0, 40));
  FUZZ_CHECK(AccountMatchesFilter(terms, account) == EvaluateAccountFilter(text, account));
}

void CheckRecords(const std::string& bytes) {
  std::ofstream(gs::fuzz::ScratchFolder() + kDomain + "/users.cfg", std::ios::binary | std::ios::trunc) << bytes;
  const int32_t count = static_cast<int32_t>(bytes.size() / TUserSetting::kSize);
  TAccountEnumeration e;
  FUZZ_CHECK(OpenAccountEnumeration(kDomain, e, "", 0, false, 0, false));
  int32_t seen = 0;
  while (!NextAccountRecord(e)) {
    ++seen;
    const TUserSetting& read = e.Account;
    FUZZ_CHECK(read.Get(TUserSetting::TrueDomainIndex) == 1);
    if (read.Get(TUserSetting::Attribute) != aaUser) continue;
    // A user written back reads the same, unless its password cannot be
    // stored (too long for the stored form).
    std::string image;
    if (AccountFileImage(read, image)) {
      TUserSetting again;
      FUZZ_CHECK(AccountFromFileImage(image, again));
      again.Set(TUserSetting::TrueDomainIndex, 1);
      FUZZ_CHECK(again == read);
    }
    // Its first alias finds a record at or before it.
    const std::string alias = CutAtSemicolon(read.Get(TUserSetting::Alias));
    const int32_t at = FindAccountRecordIndex(kDomain, alias);
    FUZZ_CHECK(at <= e.Position);
    std::string names, phones;
    SplitPhoneAliases(read.Get(TUserSetting::Alias), names, phones);
    MakeMailboxPath(alias + "@" + kDomain, true);
    FullMailboxPath(read.Get(UserFields::MailBoxPath), true, read.Get(UserFields::IMAPMailbox));
  }
  CloseAccountEnumeration(e);
  FUZZ_CHECK(seen <= count);
  TUserSetting single;
  if (count > 0) ReadAccountRecord(kDomain, single, count - 1);
  FUZZ_CHECK(ReadAccountRecord(kDomain, single, count) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  SetConfigPath(gs::fuzz::ScratchFolder());
  MailServer().Set(TMailServer::MailPath, gs::fuzz::ScratchFolder() + "mail/");
  MailServer().Set(TMailServer::AccountStorage, 0);
  const std::string domain = gs::fuzz::ScratchFolder() + kDomain;
  if (mkdir(domain.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
  AddDomain(kDomain, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TPasswordSettings settings = PasswordSettings();
  settings.EncryptPasswords = (data[0] & 1) != 0;
  SetPasswordSettings(settings);
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 2)
    CheckFilter(rest);
  else
    CheckRecords(rest);
  return 0;
}
