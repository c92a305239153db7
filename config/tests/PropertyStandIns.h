// Stand-ins for the subsystems above config that the property query asks,
// served together for one test and given back at its end.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigServices.h"

namespace gs::test {

// Answers from public fields that a test fills in before its query. AccessAsked and StatsFolder
// work the other way round: they record what the query asked for.
class TStandInAccounts final : public IConfigAccounts {
public:
  // Positions here count from 0, while an account's TrueDomainIndex counts from 1. Index 2 in an
  // account therefore means Domains[1], "alias.example".
  std::vector<std::string> Domains = {"example.org", "alias.example"};
  // Keyed by the 0-based domain index. A domain without an entry makes LoadDomainConfigByIndex
  // fail and leaves the caller's config as it was.
  std::map<int32_t, TDomainConfig> DomainConfigs;
  std::map<std::string, std::string> PrimaryDomains = {{"alias.example", "example.org"}};
  // Ends in "/"; relative mailbox paths lie below it.
  std::string MailRoot;
  std::string GroupFile;
  std::vector<std::pair<std::string, std::string>> Groups;
  bool Blocked = false;
  bool Expired = false;
  bool ServiceAccess = true;
  std::vector<TCheckAccountType> AccessAsked;
  // A negative size stands for a folder that cannot be measured; 0 is a valid answer for an empty
  // one.
  int64_t FolderSize = -1;
  std::string StatsFolder;

  std::string DomainByIndex(int32_t index) override {
    // An account whose TrueDomainIndex is 0 asks for index -1 and gets an empty domain, not an
    // out-of-range read.
    return index >= 0 && static_cast<size_t>(index) < Domains.size() ? Domains[static_cast<size_t>(index)] : "";
  }
  int32_t DomainIndexOrDefault(const std::string& domain) override {
    for (size_t i = 0; i < Domains.size(); ++i)
      if (Domains[i] == domain) return static_cast<int32_t>(i);
    // An unknown domain counts as the first one, so callers cannot tell it from a real match at
    // index 0.
    return 0;
  }
  bool LoadDomainConfigByIndex(int32_t index, TDomainConfig& config) override {
    const auto found = DomainConfigs.find(index);
    if (found == DomainConfigs.end()) return false;
    config = found->second;
    return true;
  }
  std::string ResolveDomainAlias(const std::string& domain) override {
    const auto found = PrimaryDomains.find(domain);
    // A domain without an entry is its own primary domain.
    return found == PrimaryDomains.end() ? domain : found->second;
  }
  std::string AccountAddress(const TUserSetting& a) override {
    return CutAtSemicolon(a.Get(TUserSetting::Alias)) + "@" + DomainByIndex(a.Get(TUserSetting::TrueDomainIndex) - 1);
  }
  std::string AccountPrimaryAddress(const TUserSetting& a) override {
    return CutAtSemicolon(a.Get(TUserSetting::Alias)) + "@" +
           ResolveDomainAlias(DomainByIndex(a.Get(TUserSetting::TrueDomainIndex) - 1));
  }
  // Roughly as the account store does: nothing for an empty, absolute or
  // ".." path (the store's own check is tested in the accounts suite).
  std::string FullMailboxPath(const std::string& path) override {
    if (path.empty() || path[0] == '/' || path.find("..") != std::string::npos || MailRoot.empty()) return "";
    // Results end in exactly one added "/" at most: with MailRoot "/m/" both "a/bob" and "a/bob/"
    // become "/m/a/bob/".
    return MailRoot + path + (path.back() == '/' ? "" : "/");
  }
  std::string AccountMailboxPath(const TUserSetting& a, const std::string&) override {
    return FullMailboxPath(a.Get(UserFields::MailBoxPath));
  }
  // Sorts the ";"-separated items into two lists that keep their order: "bob;+4912;;77" gives
  // names "bob" and phones "+4912;77". Empty items are dropped.
  void SplitPhoneAliases(const std::string& aliases, std::string& names, std::string& phones) override {
    names.clear();
    phones.clear();
    size_t start = 0;
    while (start <= aliases.size()) {
      size_t end = aliases.find(';', start);
      // The last item has no ";" behind it. Ending it at size() sets start to size() + 1, which is
      // what ends the loop.
      if (end == std::string::npos) end = aliases.size();
      const std::string item = aliases.substr(start, end - start);
      start = end + 1;
      if (item.empty()) continue;
      // Only digits and "+" make a phone number; a single other character, as in "12a", makes the
      // item a name.
      std::string& target = item.find_first_not_of("0123456789+") == std::string::npos ? phones : names;
      target += (target.empty() ? "" : ";") + item;
    }
  }
  std::string AllAccountAliases(const TUserSetting& a) override { return "all of " + a.Get(TUserSetting::Alias); }
  std::string AllAliasesOf(const std::string& alias, const std::string& domain) override {
    return alias + "@" + domain + ";" + alias + "@alias." + domain;
  }
  std::string MemberOfGroups(const std::string& address) override { return "groups of " + address; }
  std::vector<std::pair<std::string, std::string>> GroupsOfMember(const std::string&) override { return Groups; }
  std::string GroupMemberFile(const TUserSetting&) override { return GroupFile; }
  std::string DisplayedAccountPassword(const TUserSetting& a) override { return a.Get(UserFields::Password); }
  std::string SingleSignOnPassword(const TUserSetting&, const std::string& domain) override {
    return "sign-on for " + domain;
  }
  bool LoginBlocked(const TUserSetting&) override { return Blocked; }
  bool PasswordExpired(const TUserSetting&) override { return Expired; }
  bool CheckServiceAccess(const TUserSetting&, const std::string&, TCheckAccountType service) override {
    // Noted before the answer and in call order, so a test also sees the services that were
    // refused.
    AccessAsked.push_back(service);
    return ServiceAccess;
  }
  bool DirectoryStats(const std::string& folder, int64_t& size) override {
    // Recorded first, so the folder asked for can be checked even when the call fails. On failure
    // size keeps the caller's value.
    StatsFolder = folder;
    if (FolderSize < 0) return false;
    size = FolderSize;
    return true;
  }
};

// The three kinds of call share one log and one table of replies, so a command name gets the same
// reply whichever way it is sent.
class TStandInCalls final : public IConfigServiceCalls {
public:
  std::set<TServiceType> Running;
  // Replies by command name; a command without one does not go through.
  std::map<std::string, std::string> Replies;
  // Every command sent, with its arguments joined by "|".
  std::vector<std::string> Sent;

  bool IsServiceRunning(TServiceType service) override { return Running.count(service) != 0; }
  bool CallGroupWareCommand(std::string& reply, const std::string& command,
                            const std::vector<std::string>& args) override {
    // Without arguments the line is the bare command. The two single-argument calls below always
    // add the bar, so an empty argument is logged as "command|".
    std::string line = command;
    for (const std::string& arg : args) line += "|" + arg;
    return Answer(line, command, reply);
  }
  bool CallIMCommand(std::string& reply, const std::string& command, const std::string& argument) override {
    return Answer(command + "|" + argument, command, reply);
  }
  bool CallControlCommand(std::string& reply, const std::string& command, const std::string& argument) override {
    return Answer(command + "|" + argument, command, reply);
  }

private:
  // Logs the whole line but looks the reply up by the command alone, so arguments never change the
  // answer. Logging comes first, which keeps failed calls visible; for those the reply stays
  // untouched.
  bool Answer(const std::string& line, const std::string& command, std::string& reply) {
    Sent.push_back(line);
    const auto found = Replies.find(command);
    if (found == Replies.end()) return false;
    reply = found->second;
    return true;
  }
};

// Result tables: a line of "&"-separated column names, then rows.
class TStandInGroupware final : public IConfigGroupware {
public:
  // Finds the column's position in the header line and takes the value at the same position:
  // "a&b\n1&2" with column "b" gives "2". A table without a newline, an unknown column and a row
  // too short for the column all give an empty string.
  std::string FirstRowField(const std::string& table, const std::string& column) override {
    const size_t newline = table.find('\n');
    if (newline == std::string::npos) return "";
    const std::vector<std::string> names = Split(table.substr(0, newline)), row = Split(table.substr(newline + 1));
    for (size_t i = 0; i < names.size() && i < row.size(); ++i)
      if (names[i] == column) return row[i];
    return "";
  }

private:
  static std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> items;
    size_t start = 0;
    // Cuts at each "&"; the piece behind the last one is added after the loop. "a&&b" gives "a",
    // "" and "b", and an empty line gives one empty item.
    for (size_t amp; (amp = line.find('&', start)) != std::string::npos; start = amp + 1)
      items.push_back(line.substr(start, amp - start));
    items.push_back(line.substr(start));
    return items;
  }
};

// A feature is on just for the domains a test puts in its set, so all three start switched off.
// The fixed "phone" texts show in a result that the answer came from here and for which address.
class TStandInPhoneSystem final : public IConfigPhoneSystem {
public:
  std::set<std::string> JabberDomains, SIPDomains, IntegrationDomains;
  bool IsJabberEnabled(const std::string& domain) override { return JabberDomains.count(domain) != 0; }
  bool IsSIPEnabled(const std::string& domain) override { return SIPDomains.count(domain) != 0; }
  bool IsIntegrationEnabled(const std::string& domain) override { return IntegrationDomains.count(domain) != 0; }
  std::string USIPData(const std::string& address) override { return "phone sip of " + address; }
  std::string UXMPPData(const std::string& address) override { return "phone xmpp of " + address; }
};

// Both questions are answered from the same set, whatever the user setting says, so a test cannot
// make them differ.
class TStandInSecurity final : public IConfigContentSecurity {
public:
  std::set<std::string> AntispamRecipients;
  bool IsAntispamForRecipient(const std::string& address, const TUserSetting&) override {
    return AntispamRecipients.count(address) != 0;
  }
  bool RecipientAntispamEnabled(const std::string& address, const TUserSetting&) override {
    return AntispamRecipients.count(address) != 0;
  }
};

class TStandInVoIP final : public IConfigVoIP {
public:
  std::map<std::string, TSIPRule> Rules;
  bool GetUserRule(const std::string& address, TSIPRule& rule) override {
    const auto found = Rules.find(address);
    if (found == Rules.end()) return false;
    rule = found->second;
    return true;
  }
  std::string GetUserXML(const TSIPRule& rule) override {
    // Two fields are enough to recognise the rule: Active 1 with target "20" gives <rule
    // active="1">20</rule>.
    return "<rule active=\"" + std::to_string(rule.Active) + "\">" + rule.ForwardTimeTarget + "</rule>";
  }
};

class TStandInMessaging final : public IConfigMessaging {
public:
  TSMSUserInfo Own, AnyFile;
  std::string IMFolder;
  std::string IMAccountPath(const std::string&) override { return IMFolder; }
  // Own and AnyFile can be filled differently, so the result shows which value of anyFile the
  // query passed.
  TSMSUserInfo SMSUserInfo(const TUserSetting&, const std::string&, bool anyFile) override {
    return anyFile ? AnyFile : Own;
  }
};

class TStandInRules final : public IConfigMailFlow {
public:
  std::string RulesTextToXML(const std::string& rules) override { return "<rules>" + rules + "</rules>"; }
};

// Every stand-in served for the life of the object, with default settings.
class TPropertyServices {
public:
  TPropertyServices() {
    // Each setter returns the service it replaces. The list fills FSaved by position, so its order
    // must match the fields of that struct.
    FSaved = {SetConfigAccounts(&Accounts),     SetConfigServiceCalls(&Calls),    SetConfigGroupware(&Groupware),
              SetConfigPhoneSystem(&PhoneSystem), SetConfigContentSecurity(&Security), SetConfigVoIP(&VoIP),
              SetConfigMessaging(&Messaging),   SetConfigMailFlow(&Rules)};
    // Copied by value before Publish replaces the settings; keeping just the pointer would not
    // preserve the old values.
    FSavedSettings = *PropertyQuerySettings();
    Publish(TPropertyQuerySettings{});
  }
  ~TPropertyServices() {
    SetConfigAccounts(FSaved.Accounts);
    SetConfigServiceCalls(FSaved.Calls);
    SetConfigGroupware(FSaved.Groupware);
    SetConfigPhoneSystem(FSaved.PhoneSystem);
    SetConfigContentSecurity(FSaved.Security);
    SetConfigVoIP(FSaved.VoIP);
    SetConfigMessaging(FSaved.Messaging);
    SetConfigMailFlow(FSaved.MailFlow);
    PublishPropertyQuerySettings(FSavedSettings);
  }
  // The services hold the addresses of this object's members, and a copy would give the saved ones
  // back a second time.
  TPropertyServices(const TPropertyServices&) = delete;
  TPropertyServices& operator=(const TPropertyServices&) = delete;

  // Settings keeps the values published last, so a test can change one field of it and pass it in
  // again.
  void Publish(const TPropertyQuerySettings& settings) {
    Settings = settings;
    PublishPropertyQuerySettings(settings);
  }

  TStandInAccounts Accounts;
  TStandInCalls Calls;
  TStandInGroupware Groupware;
  TStandInPhoneSystem PhoneSystem;
  TStandInSecurity Security;
  TStandInVoIP VoIP;
  TStandInMessaging Messaging;
  TStandInRules Rules;
  TPropertyQuerySettings Settings;

private:
  // Borrowed pointers to what was served before; they are handed back and never deleted here.
  struct {
    IConfigAccounts* Accounts;
    IConfigServiceCalls* Calls;
    IConfigGroupware* Groupware;
    IConfigPhoneSystem* PhoneSystem;
    IConfigContentSecurity* Security;
    IConfigVoIP* VoIP;
    IConfigMessaging* Messaging;
    IConfigMailFlow* MailFlow;
  } FSaved;
  TPropertyQuerySettings FSavedSettings;
};

}  // namespace gs::test
