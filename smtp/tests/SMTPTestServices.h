// Doubles of the SMTP engine's neighbours for the suites: account services
// standing in for the accounts subsystem (the served domains, their settings
// and the accounts themselves are the real ones, written here into the
// configuration folder), and recorders of the mail-flow and content-security
// calls. A TServed object serves one for its lifetime.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnit.h"
#include "accounts/DomainUnitConfig.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitServer.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "mime/MimeUnit.h"
#include "net/DNSQueryUnit.h"
#include "net/SocketsUnit.h"
#include "net/tests/ResolverAt.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitServices.h"
#include "testsupport/DNSServers.h"
#include "testsupport/TestServer.h"

namespace gs::test {

// Works with setters that return the object they replace. The served object is not owned and has
// to outlive this one.
template <class I>
class TServed {
public:
  using TSetter = I* (*)(I*);
  // Nested objects have to end in reverse order: each puts back what it found, so ending the outer
  // one first would leave its object served again after the inner one ends.
  TServed(TSetter setter, I* served) : FSetter(setter), FPrevious(setter(served)) {}
  ~TServed() { FSetter(FPrevious); }
  // A copy would put the previous object back a second time, so copying is ruled out.
  TServed(const TServed&) = delete;
  TServed& operator=(const TServed&) = delete;

private:
  TSetter FSetter;
  I* FPrevious;
};

// The lines that start with prefix.
inline std::vector<std::string> Only(const std::vector<std::string>& lines, const std::string& prefix) {
  // Matches at position 0 only and keeps the recorded order. Tests use it to pick one kind of call
  // out of a recorder, for example "dkim" out of "dkim out.eml".
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

// The file name without its folder, for the recorders' lines.
inline std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// An account of the given kind. The double keeps each account's primary
// address in Name.
inline TUserSetting MakeAccount(TAliasAttribute kind, const std::string& primary) {
  TUserSetting account;
  account.Set(TUserSetting::Attribute, kind);
  account.Set(TUserSetting::Alias, primary.substr(0, primary.find('@')));
  account.Set(TUserSetting::Name, primary);
  return account;
}

// Sets the type alone; the other settings stay as a new TDomainConfig has them.
inline TDomainConfig MakeDomain(TDomainType type) {
  TDomainConfig config;
  config.Set(TDomainConfig::DomainType, type);
  return config;
}

// The served domains while the object lives (the list before is put back).
class TServedDomains {
public:
  TServedDomains(std::initializer_list<std::string> names) {
    // The names have to be copied before the list is cleared. Names are all that is saved.
    for (int32_t i = 0; i < GetDomainCount(); ++i) FSaved.push_back(DomainByIndex(i));
    ClearDomainList();
    for (const std::string& name : names) AddDomain(name, 1);
  }
  // Clears first, so domains a test added while the object lived go as well.
  ~TServedDomains() {
    ClearDomainList();
    for (const std::string& name : FSaved) AddDomain(name, 1);
  }
  TServedDomains(const TServedDomains&) = delete;
  TServedDomains& operator=(const TServedDomains&) = delete;

private:
  std::vector<std::string> FSaved;
};

// A domain's settings as its domain.cfg in the configuration folder.
inline void WriteDomainConfig(const std::string& domain, const TDomainConfig& config) {
  // The stream below creates a file but no folders, so the domain's folder has to exist first.
  ForceDirectory(FolderWithDelimiter(ConfigPath()) + domain, true);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // when the function returns.
  std::ofstream(DomainConfigFileName(domain), std::ios::binary) << DomainConfigFileImage(config);
}

class TTestAccounts final : public ISMTPAccountServices {
public:
  // Stores the account in its domain's users.cfg, where the accounts
  // subsystem's lookup finds it: its primary address (Name) gives the domain
  // and the first alias, the further addresses (of the same domain) more
  // aliases. An account stored before under that first alias is replaced.
  void Add(TUserSetting account, std::initializer_list<std::string> addresses = {}) {
    const std::string primary = account.Get(TUserSetting::Name);
    const std::string domain = GetAddressDomain(primary);
    std::string aliases = primary.substr(0, primary.find('@'));
    for (const std::string& a : addresses) aliases += ";" + a.substr(0, a.find('@'));
    // Replaces any alias list the caller had set. The account is passed by value, so the caller's
    // copy keeps its own.
    account.Set(TUserSetting::Alias, aliases);
    const std::string first = aliases.substr(0, aliases.find(';'));
    // A fatal assertion just returns from Add, which is why Add returns void; the calling test
    // runs on after a failure.
    ASSERT_GE(WriteAccountRecord(domain, account, FindAccountRecordIndex(domain, first)), 0) << primary;
  }

  std::string AccountAddress(const TUserSetting& Setting) override {
    // Joins the first alias with AccountDomain, not with the domain in Name. A test whose accounts
    // live in another domain has to change AccountDomain.
    return CutAtSemicolon(Setting.Get(TUserSetting::Alias)) + "@" + AccountDomain;
  }
  std::string AccountPrimaryAddress(const TUserSetting& Account) override { return Account.Get(TUserSetting::Name); }
  // Addresses in Receiving can receive whatever the accounts say.
  bool AccountCanReceive(const std::string& Address) override {
    // The qualified call runs the interface's built-in answer, which goes by the stored accounts;
    // an unqualified one would call this method again.
    return Receiving.count(Address) != 0 || ISMTPAccountServices::AccountCanReceive(Address);
  }
  bool CheckMailboxQuota(const TUserSetting& Account, int32_t, const std::string&, const std::string&, bool,
                         bool) override {
    // The question is recorded whatever the answer, so a test can tell a passed check from one
    // that was not made.
    Checks.push_back("quota " + Account.Get(TUserSetting::Name));
    return OverQuota.count(Account.Get(TUserSetting::Name)) == 0;
  }
  bool CheckInboxCountLimit(const TUserSetting& Account) override {
    Checks.push_back("inbox " + Account.Get(TUserSetting::Name));
    return true;
  }
  int32_t GetDomainAccountByIndex(const std::string& Domain, TUserSetting& Setting, int32_t Index) override {
    const auto it = FirstAccounts.find(Domain);
    // At most one account per domain is offered: index 0 gives the one in FirstAccounts, and 0 as
    // the result ends the caller's walk.
    if (Index != 0 || it == FirstAccounts.end()) return 0;
    Setting = it->second;
    return 1;
  }
  void UpdateAccountAccess(const TUserSetting& Account, TAccessKind Kind, const std::string&) override {
    Checks.push_back("access " + Account.Get(TUserSetting::Name) + " " + std::to_string(Kind));
  }
  bool CheckServiceAccess(const TUserSetting* Setting, const std::string& Domain, TCheckAccountType) override {
    // Without an account the question concerns the domain: the line then reads "service -
    // example.org", and Closed is searched for the domain name instead of the account's.
    Checks.push_back("service " + (Setting ? Setting->Get(TUserSetting::Name) : "-") + " " + Domain);
    return Closed.count(Setting ? Setting->Get(TUserSetting::Name) : Domain) == 0;
  }
  void UpdateAccountSendCounters(const TUserSetting& Setting, const std::string& Domain, int32_t Count,
                                 int32_t Size) override {
    Checks.push_back("counters " + Setting.Get(TUserSetting::Name) + " " + Domain + " " + std::to_string(Count) +
                     "x" + std::to_string(Size));
  }

  std::string AccountDomain = "example.org";
  std::set<std::string> Closed;  // accounts (or domains) the archive is closed to
  // Keyed by domain, unlike OverQuota, which is keyed by the account's Name.
  std::map<std::string, TUserSetting> FirstAccounts;
  std::set<std::string> OverQuota;
  // Addresses are compared as exact text, so they have to be written just as the engine passes
  // them.
  std::set<std::string> Receiving;
  // The methods that record here share this list, so it also shows the order of their calls.
  std::vector<std::string> Checks;
};

class TTestContentSecurity final : public ISMTPContentSecurity {
public:
  bool RecipientAntispamEnabled(const std::string& Address) override {
    Calls.push_back("antispam " + Address);
    // IsAntispamApplicable uses the same set with the account's Name, but records no line.
    return AntispamFor.count(Address) != 0;
  }
  bool IsAntispamForRecipient(const std::string& Address) override {
    Calls.push_back("challenge " + Address);
    return ChallengeFor.count(Address) != 0;
  }
  std::string ChallengeResponseAddress(const std::string& Address) override {
    Calls.push_back("address " + Address);
    // An empty string stands for no challenge address; ChallengeOwner is the one recipient that
    // gets ChallengeAddress.
    return Address == ChallengeOwner ? ChallengeAddress : std::string();
  }
  // "%%domain%%" stands for example.org, "%%from%%" for the sender and
  // "%%subject%%" for the message's subject, as they are.
  std::string ExpandVariables(TSMTPConnection& Connection, const std::string& Text, bool, bool) override {
    // The order is domain, sender, subject. A "%%from%%" that comes in with the subject is put in
    // last and therefore stays as it is.
    std::string text = Expand(Text);
    for (size_t at; (at = text.find("%%from%%")) != std::string::npos;) text.replace(at, 8, Connection.From);
    // The subject is read from the message file and decoded, so an encoded header appears in the
    // text in readable form.
    const std::string subject = DecodeHeaderText(
        GetHeaderValue(Connection.FileName, "Subject: ", rhFirst, std::string(), std::string()));
    for (size_t at; (at = text.find("%%subject%%")) != std::string::npos;) text.replace(at, 11, subject);
    return text;
  }
  std::string ExpandAccountVariables(TSMTPConnection&, const TUserSetting&, const std::string& Text) override {
    return Expand(Text);
  }
  // The tagged copy is the file with ".spam" appended.
  std::string ProcessSubjectChange(TSMTPConnection& Connection) override {
    Calls.push_back("subject " + BaseName(Connection.FileName));
    // Connection.FileName stays as it is and the copy's path is the result, unlike in
    // DKIMSignMessageFile, which changes the record. An empty result means that the copy failed.
    const std::string copy = Connection.FileName + ".spam";
    return CopyFileUtf8(Connection.FileName, copy, false, true, false) ? copy : std::string();
  }
  int32_t RunContentFilters(TSMTPConnection& Connection) override {
    Calls.push_back("filters from=" + Connection.From + " to=" + Connection.Recipient);
    // Keeps the message text as it was at this call, so a test can look at it even when the file
    // is changed or deleted later.
    FilteredText = LoadFileText(Connection.FileName);
    return FilterVerdict;
  }
  bool MatchContentFilterFile(TSMTPConnection&, const std::string& FileName, bool& Loaded) override {
    Calls.push_back("filterfile " + BaseName(FileName));
    // Loaded and the result are set apart, so a test can have a filter file that loads but does
    // not match.
    Loaded = FilterLoaded;
    return FilterMatch;
  }
  bool RunExternalFilter(TSMTPConnection&, TExternalFilterType Kind, const std::string& Target) override {
    Calls.push_back("external " + std::to_string(Kind) + " " + Target);
    return ExternalVerdict;
  }
  // Records the edits but leaves the message file alone.
  void ApplyEditHeaders(TSMTPConnection&, const std::string& Edits, bool) override { Calls.push_back("edit " + Edits); }
  // Records the mode and the token; the built-in answer expands it.
  std::string ExpandURLVariable(TSMTPConnection& Connection, const std::string& Token, int32_t Flag) override {
    Calls.push_back("url " + std::to_string(Flag) + " " + Token);
    // The qualified call runs the built-in answer of the interface; unqualified it would call
    // itself.
    return ISMTPContentSecurity::ExpandURLVariable(Connection, Token, Flag);
  }
  bool MatchHeaderCondition(TSMTPConnection&, THeaderType, TContainType, const std::string& Contain) override {
    Calls.push_back("condition " + Contain);
    return ConditionMatch;
  }
  void RecheckRecipientSpam(TSMTPConnection&, bool Negative) override {
    Calls.push_back(std::string("recheck ") + (Negative ? "negative" : "positive"));
  }
  void TriggerActiveUpdate(TSMTPConnection&) override { Calls.push_back("active update"); }
  bool IsAntispamApplicable(TSMTPConnection&, const TUserSetting& Account, bool, bool) override {
    return AntispamFor.count(Account.Get(TUserSetting::Name)) != 0;
  }
  // Signing adds a header line to a copy of the file.
  bool DKIMSignMessageFile(TSMTPConnection& Connection) override {
    Calls.push_back("dkim " + BaseName(Connection.FileName));
    // The text has to be read before FileName is changed in the next step. The signature goes in
    // front, so it becomes the first header of the copy.
    const std::string text = "DKIM-Signature: v=1\r\n" + LoadFileText(Connection.FileName);
    // From here on the record points to the signed copy, and the source file is left as it was.
    // Signing the record again would record the name with ".signed".
    Connection.FileName += ".signed";
    std::ofstream(Connection.FileName, std::ios::binary) << text;
    return true;
  }
  std::string SRSEncodeAddress(const std::string& Secret, const std::string& Address,
                               const std::string& Domain) override {
    return "<SRS0=" + Secret + "=" + ExtractAddress(Address, true) + "@" + Domain + ">";
  }
  // Reverses the form above: "SRS0=secret=" + address + "@" + domain.
  std::string SRSReverseAddress(const std::string& Address) override {
    const std::string mailbox = ExtractAddress(Address, true);
    if (mailbox.rfind("SRS0=", 0) != 0) return std::string();
    // The search for "=" starts behind the five characters of "SRS0=" and so finds the end of the
    // secret, which must not hold a "=" itself. The last "@" is taken because the wrapped address
    // has one too.
    const size_t start = mailbox.find('=', 5), end = mailbox.rfind('@');
    if (start == std::string::npos || end == std::string::npos || end <= start) return std::string();
    return mailbox.substr(start + 1, end - start - 1);
  }
  // "prvs=" tag "=" the tagged address.
  bool BATVOriginalAddress(const std::string& Address, std::string& Original) override {
    const std::string bare = ExtractAddress(Address, true);
    // The prefix counts in any letter case. When the form does not fit, Original is left as the
    // caller had it.
    if (LowerCaseAscii(bare).rfind("prvs=", 0) != 0) return false;
    const size_t tagEnd = bare.find('=', 5);
    if (tagEnd == std::string::npos) return false;
    Original = bare.substr(tagEnd + 1);
    return true;
  }
  // "address:folder" of a known account gives 2, "/..." gives 1.
  int32_t ParseFolderSpec(std::string& Spec, TUserSetting& Setting) override {
    // A path is settled first, so a colon inside it is not taken for the end of an address.
    if (!Spec.empty() && Spec[0] == '/') return 1;
    const size_t colon = Spec.find(':');
    // An unknown owner gives 0 and leaves Spec and Setting unchanged.
    if (colon == std::string::npos || !FolderOwners.count(Spec.substr(0, colon))) return 0;
    Setting = FolderOwners[Spec.substr(0, colon)];
    Spec.erase(0, colon + 1);
    return 2;
  }
  // Reads the children of a "CATALOG" element with the foundation's
  // scanner and records the catalog's name.
  bool ReadCatalogItem(const std::string& Element, TCatalogItem& Item) override {
    const auto value = [&Element](const char* name) { return XMLGetValue(Element, name); };
    Item.Name = value("NAME");
    Item.Pass = value("PASS");
    // Only the text "1" turns a flag on; a missing element or "true" leaves it off.
    Item.PathEnabled = value("PATHENABLED") == "1";
    Item.Path = value("PATH");
    Item.Recursive = value("RECURSIVE") == "1";
    Item.Package = value("PACKAGE") == "1";
    Item.Items = value("ITEMS");
    Item.PackageName = value("PACKAGENAME");
    Calls.push_back("catalog " + Item.Name);
    return true;
  }

  // Public and static because the suites use it as well. Binary mode keeps the bytes as they are,
  // which the byte-for-byte comparisons need; a file that cannot be opened gives an empty string.
  static std::string LoadFileText(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::set<std::string> AntispamFor, ChallengeFor;
  std::string ChallengeOwner, ChallengeAddress;
  int32_t FilterVerdict = 0;
  bool FilterLoaded = false, FilterMatch = false, ExternalVerdict = false, ConditionMatch = false;
  std::string FilteredText;
  std::map<std::string, TUserSetting> FolderOwners;
  std::vector<std::string> Calls;

private:
  // Takes the text by value, since it is edited in place. The 10 is the length of "%%domain%%".
  static std::string Expand(std::string text) {
    for (size_t at; (at = text.find("%%domain%%")) != std::string::npos;) text.replace(at, 10, "example.org");
    return text;
  }
};

class TTestMailFlow final : public ISMTPMailFlow {
public:
  // Log lines have a list of their own, so they do not mix with the recorded calls.
  void QueueLog(const std::string& Text) override { QueueLines.push_back(Text); }
  bool QueueMessageForDelivery(TSMTPConnection& Connection, bool ClearAfter, const std::string* Recipients,
                               bool MoveFile, bool HandleIMAndSMS, const std::string& SenderOverride, bool,
                               bool CheckQuota) override {
    // A null Recipients means the connection's own list. Flags are written as 0 or 1, and nothing
    // is really queued: the caller gets QueueResult.
    Calls.push_back("queue " + (Recipients ? *Recipients : Connection.Recipient) + " clear=" +
                    std::to_string(ClearAfter) + " move=" + std::to_string(MoveFile) + " im=" +
                    std::to_string(HandleIMAndSMS) + " sender=" + SenderOverride + " quota=" +
                    std::to_string(CheckQuota));
    return QueueResult;
  }
  void UpdateUserStatistics(const std::string& Address, const TUserSetting&, const TUserStatisticsDelta& d) override {
    // The forwarded part is added when its count is not zero, so lines for plain receiving and
    // sending stay without it. Two copies of 354 bytes end in "forwarded=2/708".
    Calls.push_back("statistics " + Address + " received=" + std::to_string(d.Received) + "/" +
                    std::to_string(d.BytesReceived) + " sent=" + std::to_string(d.Sent) + "/" +
                    std::to_string(d.BytesSent) +
                    (d.Forwarded ? " forwarded=" + std::to_string(d.Forwarded) + "/" + std::to_string(d.BytesForwarded)
                                 : std::string()));
  }
  bool WriteDeliveryLog(TSMTPConnection&, int32_t Status, const std::string& Text, const std::string&) override {
    Calls.push_back("deliverylog " + std::to_string(Status) + " " + Text);
    return true;
  }
  int32_t RunAccountRules(TSMTPConnection&, const TUserSetting& Account, const std::string& Domain,
                          const std::string&, bool PerRecipient, int32_t RecipientIndex) override {
    Calls.push_back("rules " + Account.Get(TUserSetting::Name) + " " + Domain + " " + std::to_string(PerRecipient) +
                    " " + std::to_string(RecipientIndex));
    // Accounts named in Rejecting get 2, others 0; no rules are run.
    return Rejecting.count(Account.Get(TUserSetting::Name)) ? 2 : 0;
  }
  void AddToListRemoveFile(TSMTPConnection& Connection, const std::string& Address) override {
    Calls.push_back("remove " + Connection.RemoveAddressFile + " " + Address);
  }

  // Spool names in SpoolFolder, numbered: prefix + n + ".tm$".
  std::string ConstructMailFilename(TSMTPConnection&, TDateTime Deferred, const std::string& Prefix) override {
    // Recorded before the folder is looked at, so a call that gets no name still shows.
    Calls.push_back("spoolname " + Prefix + (Deferred != 0 ? " deferred" : ""));
    // An empty name tells the caller that there is no spool. It returns before the counter moves,
    // so no number is used up.
    if (SpoolFolder.empty()) return std::string();
    // Claimed as the spool manager does: an empty file under the name.
    const std::string name = SpoolFolder + Prefix + std::to_string(++SpoolCount) + ".tm$";
    std::ofstream(name, std::ios::binary).flush();
    return name;
  }
  int32_t ItemsToSend() override { return Waiting; }

  bool QueueResult = true;
  // File names are added directly, so a folder set here has to end with its delimiter.
  std::string SpoolFolder;
  int SpoolCount = 0;
  int32_t Waiting = 0;
  std::set<std::string> Rejecting;
  std::vector<std::string> Calls;
  std::vector<std::string> QueueLines;
};

// The message store's folders of the accounts: each name resolves to a
// path with a sharing kind and the rights the account has there.
class TTestIMAPStore final : public ISMTPIMAPStore {
public:
  struct TFolder {
    std::string Path;
    TSharingType Sharing = TSharingType::NoSharing;
    std::string Rights;
  };
  bool ResolveIMAPFolder(const TUserSetting& Setting, const std::string&, const std::string& Folder,
                         TGeneralMailboxInfo& Info) override {
    // Recorded for unknown folders too. These give false and leave Info untouched.
    Calls.push_back("resolve " + Setting.Get(TUserSetting::Name) + " " + Folder);
    const auto it = Folders.find(Folder);
    if (it == Folders.end()) return false;
    // The two methods below look the folder up by Info.Folder, so a folder has to be resolved
    // before its path or rights are asked for. The path is left to GetIMAPFolderOwner.
    Info.Folder = Folder;
    Info.SharingType = it->second.Sharing;
    return true;
  }
  bool GetIMAPFolderOwner(TGeneralMailboxInfo& Info, TUserSetting&) override {
    Info.Path = Folders[Info.Folder].Path;
    return true;
  }
  bool GetIMAPFolderRights(const TGeneralMailboxInfo& Info, std::string& Rights, const std::string&,
                           const std::string&) override {
    Rights = Folders[Info.Folder].Rights;
    return true;
  }
  std::map<std::string, TFolder> Folders;
  std::vector<std::string> Calls;
};

class TTestGroupware final : public ISMTPGroupware {
public:
  bool SendNotificationMessage(int32_t Service, const std::string& Account, int32_t Action, int32_t Object,
                               const std::string& Params, int32_t) override {
    // Fields are joined with ";" in the order service, account, action, object and parameters; the
    // last argument is not recorded.
    Notices.push_back(std::to_string(Service) + ";" + Account + ";" + std::to_string(Action) + ";" +
                      std::to_string(Object) + ";" + Params);
    return true;
  }
  std::vector<std::string> Notices;
};

// Messages posted to the server's services, recorded while served.
class TTestServiceRequests final : public IServiceRequests {
public:
  // Installs itself and keeps what was served before, so no TServed is needed. Several of these
  // have to end in reverse order of their creation.
  TTestServiceRequests() : FPrevious(SetServiceRequests(this)) {}
  ~TTestServiceRequests() { SetServiceRequests(FPrevious); }
  TTestServiceRequests(const TTestServiceRequests&) = delete;
  TTestServiceRequests& operator=(const TTestServiceRequests&) = delete;
  bool CallControlCommand(const std::string& Name, const std::string& Params) override {
    Commands.push_back(Name + " " + Params);
    return CommandResult;
  }
  std::string CalendarPath() override { return std::string(); }
  bool NotifyService(int serviceType, uint32_t message, intptr_t, intptr_t) override {
    // Written as service and message, for example "0:1536"; the two further arguments are dropped.
    Posted.push_back(std::to_string(serviceType) + ":" + std::to_string(message));
    return true;
  }
  std::vector<std::string> Posted, Commands;
  bool CommandResult = false;

private:
  IServiceRequests* FPrevious;
};

// A client connected from 127.0.0.2 to a listener on 127.0.0.1; the
// server's side of the connection is handed to a socket object.
class TLoopbackClient {
public:
  // Meant to be called once per object. When it returns false, Socket is still empty, and the
  // destructor closes the descriptors opened so far.
  bool Connect() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(0x7F000001);
    socklen_t len = sizeof at;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    // Both ports start as 0, so the system picks free ones; getsockname puts the listener's into
    // "at", which connect then uses. The client is bound to its own address before connecting, so
    // the server side sees a peer that differs from itself.
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
        bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      return false;
    }
    // The connection already waits in the listener's queue once connect has succeeded, so one
    // thread can play both sides without blocking here.
    const int accepted = accept(listener, nullptr, nullptr);
    if (accepted < 0) return false;
    ClientPort = ntohs(at.sin_port);
    Socket = std::make_unique<TCustomWinSocket>(accepted);
    return true;
  }
  ~TLoopbackClient() {
    // The server's side goes first, while the client and the listener are still open.
    Socket.reset();
    if (client >= 0) close(client);
    if (listener >= 0) close(listener);
  }

  std::unique_ptr<TCustomWinSocket> Socket;
  int ClientPort = 0;  // the listener's port: the server side's local port

private:
  // -1 marks a descriptor that was not opened, which the destructor skips.
  int listener = -1, client = -1;
};

}  // namespace gs::test
