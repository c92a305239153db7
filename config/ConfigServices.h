// What the configuration subsystem reads of the subsystems above it, in one
// place. Each interface is served by its owner's unit at start-up (and given
// back at its finalisation); until then the defaults below answer with the
// value a missing service gives (no domain, no group, not enabled, empty
// text), so the property query and the condition evaluator work, with less,
// in programs without those subsystems. Tests serve stand-ins.
//
//   Interface               Served by                       Called by
//   IConfigAccounts         accounts (subsystem 9)          property query
//   IConfigServiceCalls     default: the command pipes and  property query
//                           the runtime's service check
//   IConfigMailFlow         mail flow (12)                  condition evaluator, property query
//   IConfigContentSecurity  content security (13)           property query
//   IConfigGroupware        groupware records (15)          property query
//   IConfigPhoneSystem      synchronisation (17)            property query
//   IConfigVoIP             SIP (18)                        property query
//   IConfigMessaging        IM and SMS (19)                 property query
//   provisioning cipher     runtime or phone system         XMPP provisioning string
//
// The server switches the property query reads come as one snapshot
// (TPropertyQuerySettings), published by whoever loads the settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "platform/VclBase.h"
#include "runtime/ServiceUnit.h"

namespace gs {

// ---- accounts, domains, groups and the directory cache (subsystem 9) ------------------

class IConfigAccounts {
public:
  // The name of the domain at a list index ("" out of range).
  virtual std::string DomainByIndex(int32_t index);
  // The index of a served domain; an unknown or empty name gives the first (0).
  virtual int32_t DomainIndexOrDefault(const std::string& domain);
  // False when the record of the domain at that index does not load.
  virtual bool LoadDomainConfigByIndex(int32_t index, TDomainConfig& config);
  // The primary domain of an alias domain; any other name as it is.
  virtual std::string ResolveDomainAlias(const std::string& domain);

  // First alias "@" the account's domain.
  virtual std::string AccountAddress(const TUserSetting& account);
  // The same with the primary domain of an alias domain.
  virtual std::string AccountPrimaryAddress(const TUserSetting& account);
  // The folder of a stored mailbox path, ending in a delimiter; "" when the
  // path is refused (absolute outside the server's roots, "..", control
  // characters) or gives no folder. Never the mail root for a bad path.
  virtual std::string FullMailboxPath(const std::string& mailboxPath);
  // The account's mailbox folder as found by an address; "" as above.
  virtual std::string AccountMailboxPath(const TUserSetting& account, const std::string& address);
  // Name aliases and phone aliases of an alias list, each ";"-separated.
  virtual void SplitPhoneAliases(const std::string& aliases, std::string& names, std::string& phones);

  // Every alias of the account with its domain and the domain's alias
  // domains, ";"-separated.
  virtual std::string AllAccountAliases(const TUserSetting& account);
  // The same for an alias of a domain.
  virtual std::string AllAliasesOf(const std::string& alias, const std::string& domain);
  // The groups (not mailing lists) the address belongs to, joined as text.
  virtual std::string MemberOfGroups(const std::string& address);
  // Alias and domain of each group the address belongs to, in order
  // (groups reached through other groups once each).
  virtual std::vector<std::pair<std::string, std::string>> GroupsOfMember(const std::string& address);
  // The member file of a group, list or resource account ("" when none).
  virtual std::string GroupMemberFile(const TUserSetting& account);

  // The password as the server shows it ("*" where it hides passwords).
  virtual std::string DisplayedAccountPassword(const TUserSetting& account);
  // The password a directory-authenticated account signs on with.
  virtual std::string SingleSignOnPassword(const TUserSetting& account, const std::string& domain);
  // Whether the failed-login limit is reached. A check only: it must change
  // nothing (no counter reset, no file removed).
  virtual bool LoginBlocked(const TUserSetting& account);
  virtual bool PasswordExpired(const TUserSetting& account);
  // Whether the account may use the service in the domain.
  virtual bool CheckServiceAccess(const TUserSetting& account, const std::string& domain, TCheckAccountType service);
  // Total size in bytes of a mailbox folder's messages; False when unknown.
  virtual bool DirectoryStats(const std::string& folder, int64_t& size);

protected:
  ~IConfigAccounts() = default;
};

// ---- other service processes and the runtime ---------------------------------------

class IConfigServiceCalls {
public:
  // The service's process runs (or its pipe opens). Default: the runtime's check.
  virtual bool IsServiceRunning(TServiceType service);
  // A command and its text arguments to the groupware, IM or control
  // service; True when a reply was read. Default: their command pipes.
  virtual bool CallGroupWareCommand(std::string& reply, const std::string& command,
                                    const std::vector<std::string>& args);
  virtual bool CallIMCommand(std::string& reply, const std::string& command, const std::string& argument);
  virtual bool CallControlCommand(std::string& reply, const std::string& command, const std::string& argument);

protected:
  ~IConfigServiceCalls() = default;
};

// ---- mail flow (subsystem 12) -------------------------------------------------------

class IConfigMailFlow {
public:
  // The integer value of an expression text; raises an Exception when the
  // text is no complete expression or names an unknown identifier. Default:
  // raises (no expression engine), so every condition is False.
  virtual int64_t EvaluateExpression(const std::string& text);
  // A filter.dat rules text in its XML form. Default: "".
  virtual std::string RulesTextToXML(const std::string& rules);

protected:
  ~IConfigMailFlow() = default;
};

// ---- content security (subsystem 13) ---------------------------------------------------

class IConfigContentSecurity {
public:
  virtual bool IsAntispamForRecipient(const std::string& address, const TUserSetting& account);
  virtual bool RecipientAntispamEnabled(const std::string& address, const TUserSetting& account);

protected:
  ~IConfigContentSecurity() = default;
};

// ---- groupware records (subsystem 15) ----------------------------------------------------

class IConfigGroupware {
public:
  // The URL-decoded value of a column (by its name) in the first row of a
  // groupware result table ("&"-separated names, then rows); "" when absent.
  virtual std::string FirstRowField(const std::string& table, const std::string& column);

protected:
  ~IConfigGroupware() = default;
};

// ---- phone-system integration (subsystem 17) -------------------------------------------

class IConfigPhoneSystem {
public:
  virtual bool IsJabberEnabled(const std::string& domain);
  virtual bool IsSIPEnabled(const std::string& domain);
  virtual bool IsIntegrationEnabled(const std::string& domain);
  // The provisioning strings of the user's phone-system account ("" when none).
  virtual std::string USIPData(const std::string& address);
  virtual std::string UXMPPData(const std::string& address);

protected:
  ~IConfigPhoneSystem() = default;
};

// ---- SIP (subsystem 18) ---------------------------------------------------------------

// The part of a call-forwarding rule the property query reads.
struct TSIPRule {
  bool Active = false;
  int32_t ForwardTime = 0;
  std::string ForwardTimeTarget;
};

class IConfigVoIP {
public:
  // The user's call-forwarding rule; False (rule untouched) when there is none.
  virtual bool GetUserRule(const std::string& address, TSIPRule& rule);
  // A rule as XML text.
  virtual std::string GetUserXML(const TSIPRule& rule);

protected:
  ~IConfigVoIP() = default;
};

// ---- instant messaging and SMS (subsystem 19) ------------------------------------------

// An account's SMS settings as the property query reads them.
struct TSMSUserInfo {
  std::string ID;
  std::string IDNotGWChecked;
  int32_t MaxSend = 0;
  TDateTime Expire = 0;
  int32_t Sent = 0;
  int32_t PrevSent = 0;
  TDateTime LastSentDate = 0;
  // The settings came from the domain's or the server's sms.dat.
  bool Inherited = false;
  // The sms.dat that applies (the user's, else the domain's, else the
  // server's); "" when none.
  std::string SettingsFile;
};

class IConfigMessaging {
public:
  // The account's IM folder (its mailbox folder and "~im/"); "" when none.
  virtual std::string IMAccountPath(const std::string& mailboxPath);
  // anyFile: the settings may come from the domain's or the server's file.
  virtual TSMSUserInfo SMSUserInfo(const TUserSetting& account, const std::string& domain, bool anyFile);

protected:
  ~IConfigMessaging() = default;
};

// Serve one (nullptr: back to the default); each gives the one served
// before. The object must live until it is replaced.
IConfigAccounts* SetConfigAccounts(IConfigAccounts* accounts);
IConfigServiceCalls* SetConfigServiceCalls(IConfigServiceCalls* calls);
IConfigMailFlow* SetConfigMailFlow(IConfigMailFlow* mailFlow);
IConfigContentSecurity* SetConfigContentSecurity(IConfigContentSecurity* security);
IConfigGroupware* SetConfigGroupware(IConfigGroupware* groupware);
IConfigPhoneSystem* SetConfigPhoneSystem(IConfigPhoneSystem* phoneSystem);
IConfigVoIP* SetConfigVoIP(IConfigVoIP* voip);
IConfigMessaging* SetConfigMessaging(IConfigMessaging* messaging);
IConfigAccounts& ConfigAccounts();
IConfigServiceCalls& ConfigServiceCalls();
IConfigMailFlow& ConfigMailFlow();
IConfigContentSecurity& ConfigContentSecurity();
IConfigGroupware& ConfigGroupware();
IConfigPhoneSystem& ConfigPhoneSystem();
IConfigVoIP& ConfigVoIP();
IConfigMessaging& ConfigMessaging();

// The password enciphered for client provisioning, already URL-encoded.
// Without a cipher served the XMPP provisioning string carries no password.
using TProvisioningCipher = std::string (*)(const std::string& password);
TProvisioningCipher SetProvisioningCipher(TProvisioningCipher cipher);
TProvisioningCipher ProvisioningCipher();

// ---- the server switches the property query reads --------------------------------------

struct TPropertyQuerySettings {
  bool LoginWithFullAddress = false;
  bool DontCacheExternalPasswords = false;
  bool DomainAccountDefaults = false;
  // 1: groupware off.
  uint8_t GroupwareMode = 0;
  std::string GroupwareAdminUser;
  std::string GroupwareAdminPassword;
  bool SIPEnabled = false;
  uint16_t SIPPort = 5060;
  bool AntispamEnabled = false;
  bool QuarantineEnabled = false;
  bool AntivirusEnabled = false;
  bool IMDisabled = false;
  bool SyncMLEnabled = false;
  bool FTPEnabled = false;
  bool SMSEnabled = false;
  bool ActiveSyncEnabled = false;
  bool WebDAVEnabled = false;
  bool ArchiveEnabled = false;
  bool MeetingEnabled = false;
};

// The current snapshot (defaults until one is published). A published
// snapshot never changes; a reader keeps the one it got.
std::shared_ptr<const TPropertyQuerySettings> PropertyQuerySettings();
void PublishPropertyQuerySettings(const TPropertyQuerySettings& settings);

// Puts every seam back to its default and drops the published settings
// (unit finalisation).
void FinalizeConfigServices();

}  // namespace gs
