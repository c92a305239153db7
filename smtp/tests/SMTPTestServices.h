// Doubles of the SMTP engine's neighbours for the suites: a set of served
// domains standing in for the accounts subsystem, and a recorder of the
// content-security questions. A TServed object serves one for its lifetime.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitTrim.h"
#include "db/StructureUnit.h"
#include "mime/MimeUnit.h"
#include "smtp/SMTPUnitServices.h"

namespace gs::test {

template <class I>
class TServed {
public:
  using TSetter = I* (*)(I*);
  TServed(TSetter setter, I* served) : FSetter(setter), FPrevious(setter(served)) {}
  ~TServed() { FSetter(FPrevious); }
  TServed(const TServed&) = delete;
  TServed& operator=(const TServed&) = delete;

private:
  TSetter FSetter;
  I* FPrevious;
};

class TTestAccounts final : public ISMTPAccountServices {
public:
  explicit TTestAccounts(std::set<std::string> domains) : Domains(std::move(domains)) {}
  bool IsLocalDomain(const std::string& Domain) override {
    Asked.push_back(Domain);
    std::string name = LowerCaseAscii(Domain);
    if (name.find('@') != std::string::npos) name = GetAddressDomain(name);
    return Domains.count(name) != 0;
  }
  std::string AccountAddress(const TUserSetting& Setting) override {
    return CutAtSemicolon(Setting.Get(TUserSetting::Alias)) + "@" + AccountDomain;
  }

  std::set<std::string> Domains;
  std::string AccountDomain = "example.org";
  std::vector<std::string> Asked;
};

class TTestContentSecurity final : public ISMTPContentSecurity {
public:
  bool RecipientAntispamEnabled(const std::string& Address) override {
    Calls.push_back("antispam " + Address);
    return AntispamFor.count(Address) != 0;
  }
  bool IsAntispamForRecipient(const std::string& Address) override {
    Calls.push_back("challenge " + Address);
    return ChallengeFor.count(Address) != 0;
  }
  std::string ChallengeResponseAddress(const std::string& Address) override {
    Calls.push_back("address " + Address);
    return Address == ChallengeOwner ? ChallengeAddress : std::string();
  }

  std::set<std::string> AntispamFor, ChallengeFor;
  std::string ChallengeOwner, ChallengeAddress;
  std::vector<std::string> Calls;
};

}  // namespace gs::test
