#include "accounts/AccountUnitAuth.h"

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountNameCase.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitListCache.h"
#include "accounts/AccountUnitLogin.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/DomainUnitFiles.h"
#include "accounts/DomainUnitStore.h"
#include "accounts/OneTimePassword.h"
#include "accounts/UserAccess.h"
#include "crypto/MD5.h"
#include "db/DBMainUnitLookup.h"
#include "mime/MimeUnitAddress.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

constexpr size_t kLoginNameMax = 255;
constexpr size_t kCheckDomainMax = 127;
constexpr size_t kCheckPasswordMax = 255;
constexpr size_t kMasterPasswordMax = 127;
constexpr size_t kCachedPasswordMax = 127;
constexpr int32_t kAccessLogin = 2;

std::string ServiceShortName(int32_t service) {
  if (service == -1) return ServiceTypeName(ServerSettings().CurrentServiceType, true, false);
  return ServiceTypeName(service, true, true);
}

void LogAuthError(const std::exception& e) { WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0); }

bool IsChallengeMethod(TAuthenticationType method) {
  return method == gmMD5 || method == gmCRAMMD5 || method == gmDIGESTMD5 || method == gmSHA1;
}

// The methods a candidate can be checked by; the others never authenticate.
bool IsCheckedMethod(TAuthenticationType method) {
  switch (method) {
    case gmPASS:
    case gmMD5:
    case gmCRAMMD5:
    case gmNTLM:
    case gmDIGESTMD5:
    case gmSHA1:
    case gmOTP:
    case gmSYNCMLMD5: return true;
    default: return false;
  }
}

// The state of one call; nothing survives it.
struct TAuthRun {
  TAuthenticationType Method = gmPASS;
  std::string Login;
  std::string Password;
  std::string Challenge;
  std::string LocalAddress;
  int32_t Service = -1;
  std::string RemoteAddress;
  bool* ExternalChallenge = nullptr;
  // Made when an outside authority is asked: most logins never need it.
  std::optional<TAuthenticationContext> Context;
  const TAuthenticationContext& OutsideContext() {
    if (!Context) Context.emplace(RemoteAddress, Service);
    return *Context;
  }
  std::shared_ptr<const TLoginSettings> Settings;
  std::string Prefix;
  std::string PrefixedRest;
  bool Master = false;
  bool FullAddress = false;
  std::string LoginLocal;
  std::string LoginDomain;
  // Candidates whose password failed (one kept) and passed.
  int32_t FailedCount = 0;
  // Made at the first failed candidate: most logins never need it.
  std::optional<TUserSetting> LastFailed;
  int32_t PassedCount = 0;
  bool Blocked = false;
  // Domains searched already (the account list cache keeps them, or their
  // users.cfg was read).
  std::set<std::string> Searched;
  std::string DomainOut;
  // The account's domain number when the search already looked DomainOut
  // up (0: look it up at the end).
  int32_t DomainOutNumber = 0;
};

// Whether the response answers the challenge for the password.
bool ResponseMatches(const TAuthRun& run, const std::string& password) {
  switch (run.Method) {
    case gmMD5: return SecretsEqual(run.Password, MD5String(run.Challenge + password, true));
    case gmCRAMMD5: return SecretsEqual(run.Password, HMACMD5Hex(password, run.Challenge));
    case gmNTLM: return AccountCalls().NTLMResponseValid(run.Password, run.Challenge, password);
    case gmDIGESTMD5: return DigestAuthVerify(run.Password, run.Challenge, password, 0);
    case gmSHA1: return SecretsEqual(run.Password, SHA1String(run.Challenge + password, true));
    case gmOTP:
      return OTPVerify(run.Password, password, GetToken(run.Challenge, 0, ' '),
                       AnsiToInt(GetToken(run.Challenge, 1, ' ')));
    case gmSYNCMLMD5:
      return SecretsEqual(run.Password, SyncMLMD5Digest(run.LoginLocal + "@" + ResolveDomainAlias(run.LoginDomain),
                                                        run.Challenge, password, true));
    default: return false;
  }
}

// The password check of one candidate by method and mode; stored is the
// password the candidate carries for the check.
bool VerifyCandidate(TAuthRun& run, const TUserSetting& candidate, const std::string& stored, int32_t domainIndex) {
  const TAuthMode mode = candidate.Get(UserFields::AuthMode);
  if (mode == amAny) return true;
  const bool outside = mode == amAD || mode == amDLL;
  if (run.Method == gmPASS) {
    if (mode == amStandard) return SecretsEqual(run.Password, stored);
    if (outside && !stored.empty() && !run.PrefixedRest.empty()) return SecretsEqual(run.PrefixedRest, stored);
    return ExternalPasswordCheck(candidate, run.Password.substr(0, kCheckPasswordMax), DomainByIndex(domainIndex),
                                 run.OutsideContext());
  }
  if (!outside) return ResponseMatches(run, stored);
  // A cached outside password: a response over it holds only while the
  // outside authority still takes it.
  if (!ResponseMatches(run, stored)) return ResponseMatches(run, run.Prefix + stored);
  return ExternalPasswordCheck(candidate, stored, DomainByIndex(domainIndex), run.OutsideContext());
}

// Whether the candidate is the login's account and its password passes.
// storedForm: the password is as stored (a database row), not yet deciphered;
// records read through the store and the caches come deciphered, and a
// second decoding would take a plain password that begins like a stored
// form for one.
bool CheckCandidate(TAuthRun& run, TUserSetting& candidate, const std::string& domainName, int32_t domainIndex,
                    bool fullAddress, bool storedForm = false) {
  if (candidate.Get(TUserSetting::Attribute) != aaUser) return false;
  const std::string domain = domainName.substr(0, kCheckDomainMax);
  if (fullAddress) {
    if (!ListsIntersect(run.LoginLocal, candidate.Get(TUserSetting::Alias), true, false) ||
        domain != run.LoginDomain)
      return false;
  } else if (!LowersTo(candidate.View(UserFields::MailBox), run.Login)) {
    return false;
  }
  std::string own = candidate.Get(UserFields::Password);
  // A stored form that cannot be deciphered never stands in for the password.
  if (storedForm && !CryptAccountPassword(own, false)) return false;
  // The record carries the password checked (an outside check reads it
  // there): the master password, or the deciphered stored form. Otherwise
  // it carries its own already, and only the end sets it again.
  const bool swap = run.Master || storedForm;
  std::string swapped;
  if (swap) {
    candidate.Set(UserFields::Password, run.Master ? run.Settings->MasterPassword.substr(0, kMasterPasswordMax) : own);
    swapped = candidate.Get(UserFields::Password);
  }
  if (run.ExternalChallenge && candidate.Get(UserFields::AuthMode) == amAD && IsChallengeMethod(run.Method))
    *run.ExternalChallenge = true;

  bool passed = VerifyCandidate(run, candidate, swap ? swapped : own, domainIndex);
  candidate.Set(UserFields::Password, own);
  if (run.Settings->LoginPolicyEnabled) {
    if (!passed) {
      if (!(run.FailedCount == 1 &&
            candidate.Get(UserFields::MailBox) == run.LastFailed->Get(UserFields::MailBox)))
        ++run.FailedCount;
      run.LastFailed = candidate;
    } else {
      // At the limit with locks on the check sets the flag, and the right
      // password is refused. The second call sees that flag: with it the
      // block stays; without it (no locks) the count is cleared.
      // The policy's check waits for the file system; meanwhile the memory
      // the end of the login reads for the account's access time comes in.
      PrefetchAccountAccess(candidate);
      bool refused = false;
      const TLoginSettings& settings = *run.Settings;
      run.Blocked =
          LoginPolicyCheck(settings, candidate, false, refused, run.RemoteAddress, run.Service, false) || run.Blocked;
      ++run.PassedCount;
      if (run.Blocked) LoginPolicyCheck(settings, candidate, false, refused, run.RemoteAddress, run.Service, true);
      if (refused) passed = false;
    }
  }
  if (!passed) return false;
  if (!fullAddress && !run.Settings->IgnoreIPBoundDomains && !run.LocalAddress.empty()) {
    const std::string bound = DomainBindAddresses(domainIndex);
    if (!bound.empty() && !ListsIntersect(bound, run.LocalAddress, false, false)) return false;
  }
  run.DomainOut = domain;
  return true;
}

// The positions (1-based) of the passes of a mailbox-name search: first to
// last, then with a second pass every domain of the list. Walked in place,
// so that a login makes no list of them.
class TPassPositions {
public:
  TPassPositions(int32_t first, int32_t last, int32_t passes) {
    if (passes < 1) return;
    FFirst = first;
    FOwn = last >= first ? static_cast<int64_t>(last) - first + 1 : 0;
    const int32_t count = GetDomainCount();
    FSize = FOwn + (passes > 1 && count > 1 ? count : 0);
  }
  class TIterator {
  public:
    TIterator(const TPassPositions& of, int64_t at) : FOf(of), FAt(at) {}
    int32_t operator*() const {
      return static_cast<int32_t>(FAt < FOf.FOwn ? FOf.FFirst + FAt : FAt - FOf.FOwn + 1);
    }
    TIterator& operator++() {
      ++FAt;
      return *this;
    }
    bool operator!=(const TIterator& other) const { return FAt != other.FAt; }

  private:
    const TPassPositions& FOf;
    int64_t FAt;
  };
  TIterator begin() const { return {*this, 0}; }
  TIterator end() const { return {*this, FSize}; }
  bool empty() const { return FSize == 0; }

private:
  int32_t FFirst = 1;
  int64_t FOwn = 0;
  int64_t FSize = 0;
};

// The first user record of the domain's users.cfg that passes.
bool SearchUsersFile(TAuthRun& run, const std::string& domain, int32_t index, TUserSetting& account) {
  TAccountEnumeration e;
  if (!OpenAccountEnumeration(domain, e, "", 0, false, 0, false)) return false;
  bool passed = false;
  try {
    TUserSetting candidate;
    while (!passed && !NextAccountRecord(e, true)) {
      // Only the records that may match are deciphered.
      TUserSetting plain = e.Account;
      XorScrambleBuffer(plain.Data(), TUserSetting::kSize, 0);
      if (plain.Get(TUserSetting::Attribute) != aaUser || !LowersTo(plain.View(UserFields::MailBox), run.Login))
        continue;
      if (!AccountFromFileImage(e.Account.Bytes(), candidate)) continue;
      candidate.Set(TUserSetting::TrueDomainIndex, index + 1);
      if (CheckCandidate(run, candidate, domain, index, false)) {
        account = candidate;
        passed = true;
      }
    }
  } catch (const std::exception& e) {
    LogAuthError(e);
  }
  CloseAccountEnumeration(e);
  return passed;
}

bool SearchDatabase(TAuthRun& run, TUserSetting& account) {
  const uint32_t started = TickCount();
  const bool perf = IsPerfLogLevel(1);
  return InAccountsDatabase([&] {
    TDBQuery* query = DBOpenLoginQuery(run.Login, run.FullAddress);
    if (!query) return false;
    bool passed = false;
    int32_t id = 0;
    std::string domain;
    TUserSetting candidate;
    for (bool advance = false; !passed && DBNextLoginRow(query, advance, candidate, id, domain); advance = true) {
      if (perf) LogPerformance(static_cast<int32_t>(TickCount() - started), kAuthDatabasePerformance + run.Login, true);
      const int32_t index = DomainIndexOrDefault(domain, false, false);
      passed = CheckCandidate(run, candidate, domain, index, false, true);
    }
    // The passing row is read whole; without it there is no account to give.
    return DBLoadLoginAccount(query, passed, id, domain, account) && passed;
  });
}

// The full-address check of the account of the login name.
bool SearchByAddress(TAuthRun& run, const std::string& domainName, TUserSetting& account) {
  TUserSetting candidate;
  if (!GetAccountSetting(run.Login, candidate, true, nullptr, false, true)) return false;
  const int32_t index = candidate.Get(TUserSetting::TrueDomainIndex) - 1;
  if (!CheckCandidate(run, candidate, domainName, index, true)) return false;
  account = candidate;
  run.DomainOut = DomainByIndex(index);
  return true;
}

bool SearchByMailboxName(TAuthRun& run, int32_t first, int32_t last, int32_t passes, TUserSetting& account) {
  const TPassPositions positions(first, last, passes);
  IAccountListCache* cache = DomainSettings().DisableAccountCaches ? nullptr : AccountListCache();
  bool uncached = !cache && !positions.empty();
  if (cache) {
    // The records are copied out of the cache (the check runs without its
    // lock): the first straight into the account handed back, the others
    // into the thread's buffer, taken over so that a login does not allocate
    // 2848 bytes per candidate. A nested login finds it taken and makes its
    // own. A failed login clears the account on its way out.
    thread_local std::vector<TUserSetting> spare;
    std::vector<TUserSetting> candidates = std::move(spare);
    struct TGiveBack {
      std::vector<TUserSetting>& From;
      ~TGiveBack() {
        // No password outlives the login in the kept buffer.
        for (TUserSetting& record : From) record.Clear();
        From.clear();
        if (From.capacity() > spare.capacity()) spare = std::move(From);
      }
    } giveBack{candidates};
    for (int32_t position : positions) {
      const std::string domain = DomainByIndex(position - 1);
      bool kept = false, found = false;
      try {
        std::string lowered;
        kept = cache->GetMailboxCandidates(LowerCaseKey(domain, lowered), run.Login, account, found, candidates);
      } catch (const std::exception& e) {
        LogAuthError(e);
      }
      if (!kept) {
        uncached = true;
        continue;
      }
      if (found && CheckCandidate(run, account, domain, position - 1, false)) {
        // The cache numbered the account by this very name (its domain index
        // ignores case), which is what the end of the login would look up.
        if (domain.size() <= kCheckDomainMax) run.DomainOutNumber = account.Get(TUserSetting::TrueDomainIndex);
        return true;
      }
      for (TUserSetting& candidate : candidates) {
        if (CheckCandidate(run, candidate, domain, position - 1, false)) {
          account = candidate;
          return true;
        }
      }
      // Only the searches after this loop ask which domains were searched,
      // so a login that passes here never records its domain.
      run.Searched.insert(domain);
    }
    if (uncached) {
      for (int32_t position : positions) {
        const std::string domain = DomainByIndex(position - 1);
        if (run.Searched.count(domain)) continue;
        TUserSetting candidate;
        if (cache->GetAccountByUserName(run.Login, domain, candidate) &&
            CheckCandidate(run, candidate, domain, position - 1, false)) {
          account = candidate;
          return true;
        }
      }
    }
  }
  if (!uncached) return false;
  const uint8_t mode = MailServer().Get(TMailServer::AccountStorage);
  if (mode == kAccountStorageDatabase) return SearchDatabase(run, account);
  if (mode > 1) return false;
  const uint32_t started = TickCount();
  bool passed = false;
  for (int32_t position : positions) {
    const std::string domain = DomainByIndex(position - 1);
    if (!run.Searched.insert(domain).second) continue;
    if ((passed = SearchUsersFile(run, domain, position - 1, account))) break;
  }
  if (IsPerfLogLevel(1))
    LogPerformance(static_cast<int32_t>(TickCount() - started), kAuthFilesystemPerformance + run.Login, true);
  return passed;
}

// After a successful search.
void CompleteLogin(TAuthRun& run, TUserSetting& account) {
  AccountCalls().UpdateAccountAccess(account, kAccessLogin, run.RemoteAddress, false);
  if ((static_cast<uint32_t>(account.Get(UserFields::ValidityReportDays_InactiveFor)) >> 16) != 0) {
    // The folder comes with room for a file name: the file's path is made in it.
    std::string file = FullMailboxFolder(account.View(UserFields::MailBoxPath));
    if (!file.empty()) FileAgeOrTouch(file.append(kActiveFile), true);
  }
  const TAuthMode mode = account.Get(UserFields::AuthMode);
  // The outside password is kept as the account's copy. A salted digest is
  // never replaced by the plain password, and a master-password login gave
  // no password of the account's own to keep.
  const bool copied = mode == amNT || mode == amAD || mode == amStandardCaseInsensitive || mode == amADTemporary ||
                      mode == amDLL;
  if (run.Method == gmPASS && copied && !run.Master && !run.Settings->DontCacheExternalPasswords &&
      run.Password != account.Get(UserFields::Password) && run.PrefixedRest.empty()) {
    account.Set(UserFields::Password, run.Password.substr(0, kCachedPasswordMax));
    const int32_t number = FindAccountRecordIndex(run.DomainOut, account.Get(TUserSetting::Alias));
    if (mode == amStandardCaseInsensitive || mode == amADTemporary) {
      account.Set(UserFields::AuthMode, amStandard);
      account.Set(UserFields::AuthModeValue, "");
    }
    AccountCalls().SaveAccount(run.DomainOut, account, number, kExternalPasswordAuthor, true, false);
  }
  if (run.Blocked) {
    bool unused = false;
    LoginPolicyCheck(*run.Settings, account, true, unused, run.RemoteAddress, run.Service, false);
  }
  account.Set(TUserSetting::TrueDomainIndex,
              run.DomainOutNumber > 0 ? run.DomainOutNumber : GetDomainIndex(run.DomainOut) + 1);
}

void LogMasterPasswordUse(const TAuthRun& run, bool success) {
  const std::string text =
      FormatAnsi(kMasterPasswordLog, {ServiceShortName(run.Service), success ? 1 : 0, run.Login, run.RemoteAddress});
  WriteLog(ltAuth, run.RemoteAddress.empty() ? kLogSystemSource : run.RemoteAddress, text, 1, 0);
}

}  // namespace

TAuthenticationContext::TAuthenticationContext(const std::string& ARemoteIp, int32_t ARealService)
    : FRemoteIP(ARemoteIp), FProtocol(ServiceShortName(ARealService)) {}

int32_t AuthMethodByName(const std::string& name) {
  if (SameTextAscii(name, "MD5")) return gmMD5;
  if (SameTextAscii(name, "SHA1")) return gmSHA1;
  if (SameTextAscii(name, "CRAM-MD5")) return gmCRAMMD5;
  if (SameTextAscii(name, "DIGEST-MD5")) return gmDIGESTMD5;
  if (SameTextAscii(name, "SYNCML-MD5")) return gmSYNCMLMD5;
  return gmPASS;
}

void LogAuthenticationResult(bool success, const std::string& remoteAddress, const TUserSetting& account,
                             TAuthenticationType method, int32_t service, const std::string& loginName) {
  const uint8_t mode = MailServer().Get(TMailServer::AuthLogMode);
  if (!(mode == 1 || mode == 3 || mode == 4 || (mode == 2 && !success))) return;
  const std::string user = success ? AccountAddress(account) : loginName;
  const std::string source = remoteAddress.empty() ? kLogSystemSource : remoteAddress;
  const std::string text = FormatAnsi(kAuthenticationLog, {ServiceShortName(service), success ? 1 : 0, user,
                                                           static_cast<int32_t>(method)});
  WriteLog(ltAuth, source, text, 2, 0);
  const TLogType own = ServiceLogType(service == -1 ? static_cast<int>(ServerSettings().CurrentServiceType) : service);
  if (own != ltNone) WriteLog(own, source, text, 1, 0);
}

bool AuthenticateUser(TAuthenticationType method, const std::string& loginName, const std::string& password,
                      const std::string& challenge, TUserSetting& account, std::string& domain,
                      const std::string& localAddress, bool noDelay, bool fullAddress, bool topLevel, bool* blocked,
                      int32_t service, const std::string& remoteAddress, bool* externalChallenge) {
  TAuthRun run;
  run.Method = method;
  run.Login = loginName;
  run.Password = password;
  run.Challenge = challenge;
  run.LocalAddress = localAddress;
  run.Service = service;
  run.RemoteAddress = remoteAddress;
  run.ExternalChallenge = externalChallenge;
  run.Settings = LoginSettings();
  bool result = false;
  try {
    if (method == gm_INTERNAL_ACCOUNT) {
      result = GetAccountSetting(loginName, account, true, &domain, false, true);
      if (!result) account.Clear();
      if (topLevel) LogAuthenticationResult(result, remoteAddress, account, method, service, loginName);
      return result;
    }
    run.Prefix = PasswordPrefix();
    // Without a prefix no password marks itself as the local copy's, so
    // directory and library accounts always ask their outside authority.
    if (!run.Prefix.empty() && password.size() > run.Prefix.size() &&
        password.compare(0, run.Prefix.size(), run.Prefix) == 0)
      run.PrefixedRest = password.substr(run.Prefix.size());
    if (run.Settings->MasterPasswordLogin && !run.Login.empty() && run.Login[0] == '|') {
      run.Login.erase(0, 1);
      run.Master = true;
    }
    run.FullAddress = MailServer().Get(TMailServer::LoginByAddress) || fullAddress || run.Master;
    if (blocked) *blocked = false;
    if (externalChallenge) *externalChallenge = false;
    int32_t first = 1, last = GetDomainCount(), passes = 1;
    NormalizeLoginNameInPlace(run.Login, kLoginNameMax);
    if (run.Settings->NormalizeLoginNames) run.Login = NormalizeLoginSeparators(run.Login);

    bool refusedAtOnce = !IsCheckedMethod(method) || (run.Master && run.Settings->MasterPassword.empty());
    if (!refusedAtOnce && (run.Login.find('@') != std::string::npos || run.FullAddress)) {
      const bool hasAt = run.Login.find('@') != std::string::npos;
      SplitMailboxDomain(run.Login, run.LoginLocal, run.LoginDomain, false);
      if (!hasAt) run.Login += "@" + run.LoginDomain;
      int64_t group = -1;
      bool primary = false;
      if (topLevel && FindDomainEntry(run.LoginDomain, group, &primary) && !primary) {
        refusedAtOnce = true;
      } else {
        const int32_t index = DomainIndexOrDefault(run.LoginDomain, true, false);
        if (index < 0) {
          passes = 0;
        } else {
          first = last = index + 1;
          passes = run.FullAddress ? 1 : 2;
        }
      }
    }
    if (!refusedAtOnce) {
      int32_t bound = -1;
      if (!run.FullAddress && !run.Settings->IgnoreIPBoundDomains && PrimaryDomainHasIP() &&
          FindDomainByBindAddress(localAddress, bound)) {
        first = last = bound + 1;
        passes = 2;
      }
      if (run.FullAddress) {
        result = SearchByAddress(run, run.LoginDomain, account);
      } else {
        result = SearchByMailboxName(run, first, last, passes, account);
        if (!result && run.Login.find('@') != std::string::npos)
          result = SearchByAddress(run, GetAddressDomain(run.Login), account);
      }
      if (result) {
        CompleteLogin(run, account);
        domain = run.DomainOut;
      } else {
        uint32_t delay = kFailedLoginDelayMs;
        if (run.Settings->LoginPolicyEnabled && run.PassedCount == 0 && run.FailedCount == 1) {
          bool failed = true;
          if (LoginPolicyCheck(*run.Settings, *run.LastFailed, false, failed, remoteAddress, service, false)) {
            if (blocked) *blocked = true;
            if (!run.Settings->LoginPolicyLocks && !IPInList(remoteAddress, run.Settings->TrustedIPList, true))
              delay = kLoginPolicyDelayMs;
          }
        }
        if (run.FullAddress && topLevel) {
          std::vector<std::string> retries;
          const std::string target = GetDomainDomainTo(run.LoginDomain);
          if (!target.empty()) retries.push_back(target);
          std::vector<int32_t> aliases;
          if (GetAliasDomains(run.LoginDomain, aliases))
            for (int32_t index : aliases) retries.push_back(DomainByIndex(index));
          for (const std::string& other : retries) {
            result = AuthenticateUser(method, run.LoginLocal + "@" + other, password, challenge, account, domain,
                                      localAddress, noDelay, fullAddress, false, nullptr, service, remoteAddress,
                                      nullptr);
            if (result) break;
          }
        }
        if (!result && topLevel && !noDelay) LoginSleep(delay);
      }
    }
  } catch (const std::exception& e) {
    LogAuthError(e);
    result = false;
  }
  if (!result) {
    account.Clear();
    // With locks on, the right password at the limit counts as passed, and
    // the account is blocked all the same.
    if (blocked && run.Blocked) *blocked = true;
  }
  if (topLevel) {
    if (run.Master) LogMasterPasswordUse(run, result);
    LogAuthenticationResult(result, remoteAddress, account, method, service, run.Login);
  }
  return result;
}

}  // namespace gs
