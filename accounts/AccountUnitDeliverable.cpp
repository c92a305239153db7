// Whether mail to an address would be taken at all, by the server's own
// routing: redirects, forward-only accounts and the rule of a domain for
// unknown users, each address followed at most once.
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitSave.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "mime/MimeUnitAddress.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

bool Deliverable(const std::string& address, TVisitedAddresses& visited);

// A target not visited yet and deliverable.
bool Follow(const std::string& target, TVisitedAddresses& visited) {
  return !Trim(target).empty() && AddVisitedAddress(visited, target) && Deliverable(target, visited);
}

bool Deliverable(const std::string& address, TVisitedAddresses& visited) {
  const std::string domain = GetAddressDomain(address);
  if (!IsLocalDomain(domain)) return true;
  TUserSetting account;
  if (GetAccountSetting(address, account, true, nullptr, false, true)) {
    if (account.Get(TUserSetting::Attribute) != aaUser) return true;
    if (account.Get(UserFields::UseRemoteAddress)) return Follow(account.Get(UserFields::RemoteAddress), visited);
    const std::string forward = account.Get(UserFields::ForwardTo);
    if (account.Get(UserFields::NULL_) && !Trim(forward).empty()) {
      // A list of targets takes the mail when one of them does.
      for (const std::string& item : SplitText(forward, ';')) {
        const std::string target = Trim(item);
        if (!target.empty() && Follow(target, visited)) return true;
      }
      return false;
    }
    const TUserState state = account.Get(UserFields::AccountDisabled);
    return state != usDisabledReceive && state != usTarpit;
  }
  TDomainConfig config;
  if (!CheckDomainToChain(domain, config)) return false;
  if (AccountCalls().IsPostmasterAlias(config, GetAddressLocalPart(address))) return true;
  switch (config.Get(TDomainConfig::UnknownUsersForward)) {
    case uutForward:
      return Follow(config.Get(TDomainConfig::UnknownUsersForwardTo), visited);
    case uutDelete:
      return true;
    default:
      return config.Get(TDomainConfig::DomainType) != dtStandard;
  }
}

}  // namespace

bool AddVisitedAddress(TVisitedAddresses& visited, const std::string& address) {
  return visited.insert(LowerCaseAscii(address)).second;
}

bool IsAddressDeliverable(const std::string& address, TVisitedAddresses* visited) {
  if (visited) return Deliverable(address, *visited);
  TVisitedAddresses own;
  return Deliverable(address, own);
}

}  // namespace gs
