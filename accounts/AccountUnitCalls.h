// Part of unit AccountUnit; include AccountUnit.h.
// What account lookup, authentication, the login policy and service access
// read and call outside themselves: their settings (one snapshot, read in one
// step), the clock and sleeper of the login policy, and the calls into later
// subsystems and later parts of this one. Every call has a default that the
// code below this subsystem can serve; the owners serve their own at unit
// start-up, tests serve recorders.
//
// Seams (what, who fills it in production, who calls it):
//   IAccountCalls     postmaster aliases (SMTP), NTLM responses (content
//                     security), outside synchronisation libraries and the
//                     phone-system switch (synchronisation), access times,
//                     account saves and group membership (later parts of
//                     accounts), mailbox folders (IMAP store); called by
//                     lookup, authentication and service access.
//   IDirectoryCalls   directory sessions and binds (versit/LDAPAccountCalls
//                     over the LDAP client, installed by the LDAP unit's
//                     start-up; NTLM binds once the client has them); called
//                     by the external password check.
//   IServerMailCalls  server-made mail: the quota warning and the send-out
//                     limit notice (SMTP, over its composed messages,
//                     installed by the SMTP unit's start-up); called by the
//                     quota checks and the limit notifications.
//   TSystemLogon      the operating system's password check (platform PAM by
//                     default); called by the external password check.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "db/AccountRecords.h"
#include "platform/VclBase.h"

namespace gs {

// ---- settings ----------------------------------------------------------------------

// The server settings of the login Parts. The storage mode, the full-address
// login switch (LoginByAddress) and the authentication log mode are read from
// the settings record; DisableAccountCaches from the domain settings; the
// password prefix from the password settings.
struct TLoginSettings {
  // Failed-login counting (login.dat).
  bool LoginPolicyEnabled = false;
  int32_t LoginPolicyAttempts = 0;
  int32_t LoginPolicyBlockMinutes = 0;
  // A blocked account refuses even the right password until the block ends.
  bool LoginPolicyLocks = false;
  // Clients whose failed logins are not delayed (an IP list).
  std::string TrustedIPList;
  // Password age (passchg.dat).
  bool PasswordChangeRecords = false;
  int32_t PasswordExpireDays = 0;
  // "|" + address with the master password logs in as that account. Off by
  // default; an empty master password never logs in.
  bool MasterPasswordLogin = false;
  std::string MasterPassword;
  // "%", "&" and "/" stand for "@" in login names.
  bool NormalizeLoginNames = false;
  bool IgnoreIPBoundDomains = false;
  // Passwords checked elsewhere are not copied into the account.
  bool DontCacheExternalPasswords = false;
  // An address unknown in its domain is looked for in every domain.
  bool FindAliasInAllDomains = false;
  // Service access.
  bool IPLoginRestriction = false;
  bool DomainLimits = false;
  bool CheckDomainExpiry = false;
  bool AccountStatistics = false;
  bool PopBeforeSmtp = false;
  // A POP3 or IMAP login also lets its address relay (with PopBeforeSmtp).
  // Off by default; the relay window is the runtime's, at most
  // kPOPBeforeSMTPMaxMinutes.
  bool PopBeforeSmtpOnLogin = false;
  // Directory binds use NTLM (both on).
  bool ADNTLMBind = false;
  bool ADNTLMForAccounts = false;
  // Access groups: who may use a service their domain or account denies
  // (";"-lists of addresses and "[group]" references, 127 characters each).
  std::string AntiVirusAccessGroup;
  std::string IMAccessGroup;
  std::string VoIPAccessGroup;
  std::string GroupWareAccessGroup;
  std::string SyncMLAccessGroup;
  std::string ActiveSyncAccessGroup;
  std::string WebDAVAccessGroup;
  std::string SMSAccessGroup;
  std::string FTPAccessGroup;
  std::string ArchiveAccessGroup;
  std::string MeetingAccessGroup;
  std::string PhoneSystemAccessGroup;
};

// The current snapshot (the defaults until the unit's start-up).
std::shared_ptr<const TLoginSettings> LoginSettings();
void SetLoginSettings(const TLoginSettings& settings);

// ---- clock and sleeper ---------------------------------------------------------------

// Local time now, and a pause of the calling thread. Tests run the login
// policy on their own clock without waiting.
using TLoginNowFunction = TDateTime (*)();
using TLoginSleepFunction = void (*)(uint32_t milliseconds);
TDateTime LoginNow();
void LoginSleep(uint32_t milliseconds);
// nullptr: the system's.
void SetLoginClock(TLoginNowFunction now, TLoginSleepFunction sleep);

// ---- calls into later code -------------------------------------------------------------

class IAccountCalls {
public:
  // Whether the local part is one of the domain's postmaster aliases (its
  // PostMaster list) while AdminEmail is set. Default: never.
  virtual bool IsPostmasterAlias(const TDomainConfig& domain, const std::string& localPart);
  // Whether an NTLM or LM response answers the challenge for the password.
  // Default: never.
  virtual bool NTLMResponseValid(const std::string& response, const std::string& challenge,
                                 const std::string& password);
  // Asks the outside synchronisation library named by authModeValue ("name;
  // login") to check the password. Default: no library, never.
  virtual bool SyncLibraryAuthenticate(const std::string& address, const std::string& authModeValue,
                                       const std::string& password, const std::string& remoteIP,
                                       const std::string& protocol);
  // Records an access of the account: kind 0 sent, 1 received, 2 login, 3
  // POP3 or IMAP login; skipLogin drops a kind-2 record. Default: the
  // access-time cache (UserAccess.h).
  virtual void UpdateAccountAccess(const TUserSetting& account, int32_t kind, const std::string& ip,
                                   bool skipLogin);
  // Saves the account at its record number (-1 appends) in the domain.
  // noOutsidePassword keeps the password from going to a directory or
  // library; abortOnOutsideFailure stops the save when that fails. Default:
  // nothing is saved (False).
  virtual bool SaveAccount(const std::string& domain, TUserSetting& account, int32_t recordNumber,
                           const std::string& author, bool noOutsidePassword, bool abortOnOutsideFailure);
  // Whether the address is in the ";"-list of members (groups expanded).
  // Default: IsAddressInList of the groups unit (UserGroupsUnit.h).
  virtual bool IsAddressInList(const std::string& address, const std::string& list);
  // Whether the mailbox folder exists. Default: the folder on disk.
  virtual bool MailboxFolderExists(const std::string& folder);
  // Whether the domain's phone-system integration is on. Default: never.
  virtual bool IsCiscoIntegrationEnabled(const std::string& domain);

protected:
  constexpr IAccountCalls() = default;
  ~IAccountCalls() = default;
};
// Serves the calls (nullptr: the defaults) and gives the ones served before.
// The object must live until it is replaced.
IAccountCalls* SetAccountCalls(IAccountCalls* calls);
IAccountCalls& AccountCalls();

// The calls of one filler that serves only some of them (several subsystems
// serve one each): the calls it does not override go to the calls served
// before it. Install at the filler's unit start-up, Remove at its end
// (fillers end in the reverse order).
class TAccountCallsLayer : public IAccountCalls {
public:
  constexpr TAccountCallsLayer() = default;
  void Install();
  // Gives back the calls served before, unless another layer was served over
  // this one since (a test's recorder), which then stays.
  void Remove();

  bool IsPostmasterAlias(const TDomainConfig& domain, const std::string& localPart) override;
  bool NTLMResponseValid(const std::string& response, const std::string& challenge,
                         const std::string& password) override;
  bool SyncLibraryAuthenticate(const std::string& address, const std::string& authModeValue,
                               const std::string& password, const std::string& remoteIP,
                               const std::string& protocol) override;
  void UpdateAccountAccess(const TUserSetting& account, int32_t kind, const std::string& ip,
                           bool skipLogin) override;
  bool SaveAccount(const std::string& domain, TUserSetting& account, int32_t recordNumber, const std::string& author,
                   bool noOutsidePassword, bool abortOnOutsideFailure) override;
  bool IsAddressInList(const std::string& address, const std::string& list) override;
  bool MailboxFolderExists(const std::string& folder) override;
  bool IsCiscoIntegrationEnabled(const std::string& domain) override;

protected:
  ~TAccountCallsLayer() = default;
  // The calls served before this layer (the defaults when none was).
  IAccountCalls& Below();

private:
  IAccountCalls* FBelow = nullptr;
};

// Mail the server itself writes, handed to the SMTP engine.
class IServerMailCalls {
public:
  // Queues the server's mailbox-size warning to the ";"-list of recipients
  // for the account address. Default: nothing sent (False).
  virtual bool SendQuotaWarning(const std::string& recipients, const std::string& accountAddress);
  // Delivers a message from the server's sender address of the domain with
  // the subject and body (lines end in CR LF). Default: nothing sent.
  virtual bool SendServerMessage(const std::string& recipient, const std::string& subject, const std::string& body,
                                 const std::string& domain);

protected:
  constexpr IServerMailCalls() = default;
  ~IServerMailCalls() = default;
};
IServerMailCalls* SetServerMailCalls(IServerMailCalls* calls);
IServerMailCalls& ServerMailCalls();

// A directory session of the directory calls.
using TDirectoryHandle = void*;
inline constexpr int32_t kDirectorySimpleBind = 128;

class IDirectoryCalls {
public:
  // Makes the process's directory driver once; False when there is none.
  // Default: none.
  virtual bool LDAPInitDriver();
  // The host part of an LDAP URL; port 389, or 636 with ssl for "ldaps://".
  virtual std::string LDAPSplitURL(const std::string& url, uint16_t& port, bool& ssl);
  // A session to host:port (TLS from the start with ssl), certificates
  // checked; nullptr when it cannot be made.
  virtual TDirectoryHandle LDAPOpen(const std::string& host, int32_t port, bool ssl);
  // A bind; the directory's result code (0 = success). With requireTLS a
  // session without TLS is first upgraded (StartTLS, certificate checked)
  // and the password never goes out when that fails.
  virtual int32_t LDAPBind(TDirectoryHandle handle, const std::string& name, const std::string& password,
                           int32_t method, bool requireTLS);
  // An NTLM bind; a name with "@" is split into user and domain.
  virtual bool LDAPBindNTLM(TDirectoryHandle handle, const std::string& name, const std::string& password,
                            bool requireTLS);
  // "(code) text".
  virtual std::string LDAPErrorText(int32_t code);
  virtual void LDAPUnbind(TDirectoryHandle handle);

protected:
  constexpr IDirectoryCalls() = default;
  ~IDirectoryCalls() = default;
};
IDirectoryCalls* SetDirectoryCalls(IDirectoryCalls* calls);
IDirectoryCalls& DirectoryCalls();

// The operating system's check of a user's password; domain may be empty.
// The default asks PAM (service "gatesifter"), naming a domain user
// "user@domain".
using TSystemLogon = bool (*)(const std::string& user, const std::string& domain, const std::string& password);
bool SystemLogon(const std::string& user, const std::string& domain, const std::string& password);
// nullptr: the default.
void SetSystemLogon(TSystemLogon logon);

// ---- secrets ------------------------------------------------------------------------

// Whether two secrets (passwords, digests) are equal, in a time that does not
// depend on where they differ.
bool SecretsEqual(const std::string& a, const std::string& b);

// The stripe of an account's state locks (keyed by its mailbox folder): the
// same in every process, so the process's lock and the lock file shared
// with the other service processes go together.
size_t AccountStateStripe(const std::string& folder);
// The lock that serialises updates of one account's state files within the
// process.
std::mutex& AccountStateLock(const std::string& folder);

// Makes and frees the state of the login Parts (settings, account locks);
// run by the unit's start-up.
void InitializeAccountLogin();
void FinalizeAccountLogin();

}  // namespace gs
