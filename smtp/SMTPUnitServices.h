// Part of unit SMTPUnit; include SMTPUnit.h.
// What the SMTP engine calls outside itself where no direct call is possible
// yet: one interface per neighbour. Each is served by its owner (the
// subsystem named) at that subsystem's unit start-up; until then the calls
// give the answers noted beside them, as when that part of the server is
// absent. Tests serve recorders and doubles.
//
//   interface              for                               served by
//   ISMTPAccountServices   accounts: address, quota, access  accounts (built
//                          times, service rights, sending      in: the accounts
//                          counters, member lists (domains,    subsystem's own
//                          account lookup and mailbox paths    functions, as
//                          are called directly)                noted below)
//   ISMTPMailFlow          queue, spool names, rules, lists  mail flow (12)
//   ISMTPContentSecurity   content filter, antispam, AV,     content security (13)
//                          DKIM signing, sender rewriting
//   ISMTPIMAPStore         message store files and folders   IMAP store (14)
//   ISMTPGroupware         notification listeners, calendar  groupware records (15)
//                          sessions, folder lists
//   ISMTPSynchronisation   remote account checks             synchronisation (17)
//   ISMTPMessaging         instant messages and SMS          IM and SMS (19)
//
// The engine's units add the entries they call to these tables; an entry
// holds no more than its neighbour offers. The directory cache and the
// message store's update queue are told of new files through the runtime
// core's IDirectoryCache (runtime/CommandUnitHooks.h), which their owners
// serve.
//
// Inside the engine, the delivery steps built after final delivery (mailbox
// copies and archive, account kinds, forwarding and the spool, tags, delivery
// reports) are reached through one table of entry points,
// TSMTPDeliveryEntries (SMTPUnitEntries.h): each step's own unit fills its
// entry at start-up; final delivery, local delivery, copies, forwarding and
// unknown recipients call them; tests put recorders there.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/SeamRegistry.h"
#include "db/StructureUnit.h"
#include "platform/VclBase.h"

namespace gs {

struct TSMTPConnection;

// Names the built-in answers below use, shared with the mailbox copies
// (SMTPUnitMailbox.h) and the recipient lists (SMTPUnitRecipients.h).
inline constexpr const char* kPOP3FileExtension = ".tmp";
inline constexpr const char* kIMAPFileExtension = ".imap";
inline constexpr const char* kSpamFolder = "~spam";
inline constexpr const char* kXMPPAddressMark = "xmpp:";

// One served interface with its built-in answers. Constant-initialised and
// trivially destructible, so it may live in static storage.
template <class I>
class TServedInterface {
public:
  constexpr explicit TServedInterface(I& defaults) : FDefaults(&defaults) {}
  I& Get() const {
    I* served = FServed.load(std::memory_order_acquire);
    return served ? *served : *FDefaults;
  }
  // Serves one (nullptr: back to the built-in answers) and gives the one
  // served before. The object must live until it is replaced.
  I* Set(I* served, const char* name) {
    NoteSeam(name, served != nullptr);
    return FServed.exchange(served, std::memory_order_acq_rel);
  }

private:
  I* FDefaults;
  std::atomic<I*> FServed{nullptr};
};

// ---- accounts ------------------------------------------------------------------------

class ISMTPAccountServices {
public:
  // First alias, "@", the account's domain (empty when its index is unknown).
  virtual std::string AccountAddress(const TUserSetting& Setting);
  // First alias, "@", the account's primary domain (an alias domain's
  // primary). Built in: the accounts subsystem's AccountPrimaryAddress.
  virtual std::string AccountPrimaryAddress(const TUserSetting& Account);
  // Whether mail to Address can be delivered. Built in: addresses outside
  // the served domains, and served ones whose account is not disabled for
  // receiving.
  virtual bool AccountCanReceive(const std::string& Address);
  // Whether a message of Size bytes fits the account's and its domain's
  // limits (NoWarning: no quota warning; NoOverride: the setting that lifts
  // quota refusals is not honoured). Built in: the accounts subsystem's
  // CheckMailboxQuota (limits in kilobytes against the mailbox's bytes).
  virtual bool CheckMailboxQuota(const TUserSetting& Account, int32_t Size, const std::string& Address,
                                 const std::string& Domain, bool NoWarning, bool NoOverride);
  // False when the inbox holds more messages than the account allows.
  // Built in: the accounts subsystem's CheckInboxCountLimit.
  virtual bool CheckInboxCountLimit(const TUserSetting& Account);
  // Reads the Index-th account of the domain (0-based, in store order):
  // not 0 when read, 0 when there is none. Built in: the account store's
  // AccountByPosition.
  virtual int32_t GetDomainAccountByIndex(const std::string& Domain, TUserSetting& Setting, int32_t Index);
  enum TAccessKind : uint8_t { akLastSent, akLastReceived, akLogin };
  // Records the time of an access. Built in: the accounts subsystem's
  // UpdateAccountAccess through AccountCalls (the access-time cache).
  virtual void UpdateAccountAccess(const TUserSetting& Account, TAccessKind Kind, const std::string& IP);
  // Whether the account (or, without one, the domain) may use the service.
  // Built in: the accounts subsystem's access check.
  virtual bool CheckServiceAccess(const TUserSetting* Setting, const std::string& Domain, TCheckAccountType Service);
  // Adds Count messages of Size bytes to the account's sending counters
  // (and its domain's, when those are counted). Built in: the accounts
  // subsystem's RecordSentTraffic (limits.dat).
  virtual void UpdateAccountSendCounters(const TUserSetting& Setting, const std::string& Domain, int32_t Count,
                                         int32_t Size);
  // Whether Address is in the ";" list, whose names without "@" and "[group]"
  // references stand for groups. Built in: the accounts subsystem's
  // IsAddressInList through AccountCalls (groups and domains expanded; the
  // list's other items compared whole).
  virtual bool IsInMemberList(const std::string& List, const std::string& Address);
  // Search mode of the group expansion: whether Address is a member of
  // Source, a members file (one address a line) or a group, group references
  // followed. Built in: the accounts subsystem's group expansion in search
  // mode (nested groups and domain references followed, each group once).
  virtual bool ExpandGroupMembers(const std::string& Source, const std::string& Address, bool SourceIsFile);

protected:
  constexpr ISMTPAccountServices() = default;
  ~ISMTPAccountServices() = default;
};
ISMTPAccountServices& SMTPAccountServices();
ISMTPAccountServices* SetSMTPAccountServices(ISMTPAccountServices* services);

// ---- mail flow (subsystem 12) ------------------------------------------------------------

// Additions to one account's statistics file.
struct TUserStatisticsDelta {
  uint32_t Received = 0;
  uint32_t Sent = 0;
  uint32_t Forwarded = 0;
  uint32_t BytesReceived = 0;
  uint32_t BytesSent = 0;
  uint32_t BytesForwarded = 0;
};

class ISMTPMailFlow {
public:
  // Writes a line to the queue log (the caller checks the switch). Built
  // in: nothing.
  virtual void QueueLog(const std::string& Text);
  // Hands the message to the queue's delivery agent: with Recipients, a
  // copy of the record set up for that list (see SetMessageRecipients);
  // else the record itself. Built in: False (no queue).
  virtual bool QueueMessageForDelivery(TSMTPConnection& Connection, bool ClearAfter, const std::string* Recipients,
                                       bool MoveFile, bool HandleIMAndSMS, const std::string& SenderOverride,
                                       bool SkipArchiveSent, bool CheckQuota);
  // Built in: nothing.
  virtual void UpdateUserStatistics(const std::string& Address, const TUserSetting& Account,
                                    const TUserStatisticsDelta& Delta);
  // Appends to the local sender's delivery log. Built in: False.
  virtual bool WriteDeliveryLog(TSMTPConnection& Connection, int32_t Status, const std::string& Text,
                                const std::string& Extra);
  // Runs the account's rules: 0 without rules, 2 when a rule rejected the
  // message for the recipient. Built in: 0.
  virtual int32_t RunAccountRules(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Domain,
                                  const std::string& Extra, bool PerRecipient, int32_t RecipientIndex);
  // Appends Address (every recipient when empty) to the list's removal
  // file. Built in: nothing.
  virtual void AddToListRemoveFile(TSMTPConnection& Connection, const std::string& Address);
  // A new spool file name ending in ".tm$" (invisible to the spool until
  // renamed), OutPrefix part of the name; a DeferredDelivery time other
  // than 0 is registered with it. Built in: empty (no spool to write to).
  virtual std::string ConstructMailFilename(TSMTPConnection& Connection, TDateTime DeferredDelivery,
                                            const std::string& OutPrefix);
  // The number of messages waiting in the outgoing queue. Built in: 0.
  virtual int32_t ItemsToSend();
  // Sends a list message to the list's members. Built in: False (nobody).
  virtual bool DistributeListMessage(TSMTPConnection& Connection, const TUserSetting& List,
                                     const std::string& Domain);

protected:
  constexpr ISMTPMailFlow() = default;
  ~ISMTPMailFlow() = default;
};
ISMTPMailFlow& SMTPMailFlow();
ISMTPMailFlow* SetSMTPMailFlow(ISMTPMailFlow* calls);

// ---- content security (subsystem 13) -------------------------------------------------------

// Contact data the content filter collects from a message; owned by the
// connection record and freed with it. The content filter derives its own.
class TVCardBuffer {
public:
  virtual ~TVCardBuffer() = default;
};

// One catalog of a catalog definition file (its "CATALOG" element).
struct TCatalogItem {
  std::string Name;         // compared without regard to case
  std::string Pass;         // the items' password; empty: none
  bool PathEnabled = false;  // files below Path may be asked for by name
  std::string Path;
  bool Recursive = false;   // names with folder parts allowed
  bool Package = false;     // a name asked for is a folder sent as one ZIP archive
  std::string Items;        // "name|full path" lines
  std::string PackageName;  // the archive's file name
};

class ISMTPContentSecurity {
public:
  // Whether antispam applies to the address (absent: False).
  virtual bool RecipientAntispamEnabled(const std::string& Address);
  // Whether challenge-response applies to the address (absent: False).
  virtual bool IsAntispamForRecipient(const std::string& Address);
  // The challenge-response address of the address (absent: empty).
  virtual std::string ChallengeResponseAddress(const std::string& Address);
  // "%%" variables and "$$" directives expanded for the message; with an
  // account, also the account's variables (texts of local delivery: no
  // files or programs). NoExternal: no file is included and no program runs
  // (every text that holds the message's data or a user's own text);
  // UrlEncode: inserted values percent-encoded. Absent: the text unchanged.
  virtual std::string ExpandVariables(TSMTPConnection& Connection, const std::string& Text, bool NoExternal,
                                      bool UrlEncode);
  virtual std::string ExpandAccountVariables(TSMTPConnection& Connection, const TUserSetting& Account,
                                             const std::string& Text);
  // Writes a copy of the message file with the spam subject tag and gives
  // its name (absent: empty, no copy).
  virtual std::string ProcessSubjectChange(TSMTPConnection& Connection);
  // Runs the current content-filter rule set over the message: 0 when it
  // neither deleted nor rejected it (also without a rule set), 1 delete, 2
  // reject. Absent: 0.
  virtual int32_t RunContentFilters(TSMTPConnection& Connection);
  // Loads the content filters of FileName and matches the first filter's
  // conditions; Loaded tells whether any filter was loaded. Absent: False,
  // nothing loaded.
  virtual bool MatchContentFilterFile(TSMTPConnection& Connection, const std::string& FileName, bool& Loaded);
  // The verdict of an outside filter (library, program or URL). Absent:
  // False.
  virtual bool RunExternalFilter(TSMTPConnection& Connection, TExternalFilterType Kind, const std::string& Target);
  // One "%%" variable of a URL (the token with its "%%" marks) expanded in
  // the caller's mode Flag; the engine percent-encodes what comes back
  // (ExpandURLValues); a Flag other than 0 allows no files or programs.
  // Absent: ExpandVariables of the token.
  virtual std::string ExpandURLVariable(TSMTPConnection& Connection, const std::string& Token, int32_t Flag);
  // Re-runs the recipients' spam decisions after an outside score changed
  // SpamHits (Negative: the score lowered it). Absent: nothing.
  virtual void RecheckRecipientSpam(TSMTPConnection& Connection, bool Negative);
  // The header block (CR LF ended lines, no blank line after) of a message
  // the server composes into New; "$$" directives in BodySource (a text, or
  // a file name with BodyIsFile) may add or change lines; Connection is the
  // message being handled or null. Absent: Date, From, To, the subject,
  // Message-Id and plain UTF-8 text, each value encoded when it needs it.
  virtual std::string WriteComposedHeaders(TSMTPConnection& New, const std::string& BodySource, bool BodyIsFile,
                                           TSMTPConnection* Connection, const std::string& From,
                                           const std::string& To, const std::string& Subject);
  // Evaluates one header or content condition on the message (body and
  // attachment kinds through its content index). Absent: False.
  virtual bool MatchHeaderCondition(TSMTPConnection& Connection, THeaderType HeaderType, TContainType ContainType,
                                    const std::string& Contain);
  // Applies a header-edit list to a new copy of the message file and
  // switches FileName to it. Absent: nothing.
  virtual void ApplyEditHeaders(TSMTPConnection& Connection, const std::string& Edits, bool DeletePrevious);
  // Mail to the antivirus update address may start the update. Absent:
  // nothing.
  virtual void TriggerActiveUpdate(TSMTPConnection& Connection);
  // Whether the envelope sender is verified: its domain's sender
  // authentication passed for it. Absent: False.
  virtual bool IsSenderVerified(TSMTPConnection& Connection);
  // Whether antispam applies to the current recipient (AllRecipients: to
  // any recipient; UseLastRecipient: to the last one). Absent: False.
  virtual bool IsAntispamApplicable(TSMTPConnection& Connection, const TUserSetting& Account, bool AllRecipients,
                                    bool UseLastRecipient);
  // Signs the message file for the sender's domain; may switch FileName.
  // Absent: False, nothing signed.
  virtual bool DKIMSignMessageFile(TSMTPConnection& Connection);
  // The sender-rewriting form of Address under Secret for Domain. Absent:
  // the address unchanged.
  virtual std::string SRSEncodeAddress(const std::string& Secret, const std::string& Address,
                                       const std::string& Domain);
  // The address a sender-rewriting address stands for, reversed through
  // every rewriting; empty when Address is no such address. Absent: empty.
  virtual std::string SRSReverseAddress(const std::string& Address);
  // 2 when Spec is an address, ":" and a folder of an existing account
  // (Spec cut to the folder, Setting filled), 1 for an absolute path, else
  // 0. Absent: 0.
  virtual int32_t ParseFolderSpec(std::string& Spec, TUserSetting& Setting);
  // Reads the children of one "CATALOG" element (its inner text) into
  // Item. Absent: False, nothing read (no catalog is found).
  virtual bool ReadCatalogItem(const std::string& Element, TCatalogItem& Item);
  // Whether Address is a BATV-tagged sender ("prvs=" tag), Original
  // receiving the address it tags. Absent: False.
  virtual bool BATVOriginalAddress(const std::string& Address, std::string& Original);

protected:
  constexpr ISMTPContentSecurity() = default;
  ~ISMTPContentSecurity() = default;
};
ISMTPContentSecurity& SMTPContentSecurity();
ISMTPContentSecurity* SetSMTPContentSecurity(ISMTPContentSecurity* calls);

// ---- IMAP store (subsystem 14) ----------------------------------------------------------

// The message store's own record of a resolved folder (imap/MailboxInfo.h).
struct TMailboxInfo;

// A folder as the message store resolved it.
enum class TSharingType : uint8_t { NoSharing, Shared, Public };
struct TGeneralMailboxInfo {
  std::string Folder;  // the name as asked for
  TSharingType SharingType = TSharingType::NoSharing;
  std::string Path;    // the folder on disk, ending in "/"
  // What the store resolved, for its later calls on the same folder.
  std::shared_ptr<TMailboxInfo> Resolved;
};

class ISMTPIMAPStore {
public:
  // A new unique file in Folder (made when missing unless NoCreateFolder):
  // "-" and the flags as 8 hex digits when Flags is not 0, then ".tmp" for
  // POP3 storage or ".imap". Built in: that, named by UniqueFileName.
  virtual std::string MakeIMAPFileName(const std::string& Folder, bool UseGivenName, int32_t Flags, bool POP3,
                                       bool NoCreateFolder);
  // The client's name of a folder path: Separator read as "/", no trailing
  // one, "~spam" shown as the spam folder's name when ShowSpam. Built in:
  // that.
  virtual std::string NormalizeIMAPFolderName(const std::string& Folder, char Separator, bool ShowSpam);
  // Resolves a folder name of the account (own, shared or public). Built
  // in: False (only the account's inbox and spam folder are known).
  virtual bool ResolveIMAPFolder(const TUserSetting& Setting, const std::string& Address, const std::string& Folder,
                                 TGeneralMailboxInfo& Info);
  // The folder's owner and path (Info.Path filled). Built in: False.
  virtual bool GetIMAPFolderOwner(TGeneralMailboxInfo& Info, TUserSetting& Owner);
  // The address's rights letters on the folder ("i": insert). Built in:
  // False.
  virtual bool GetIMAPFolderRights(const TGeneralMailboxInfo& Info, std::string& Rights, const std::string& Address,
                                   const std::string& Domain);

protected:
  constexpr ISMTPIMAPStore() = default;
  ~ISMTPIMAPStore() = default;
};
ISMTPIMAPStore& SMTPIMAPStore();
ISMTPIMAPStore* SetSMTPIMAPStore(ISMTPIMAPStore* calls);

// ---- groupware records (subsystem 15) -----------------------------------------------------

// The column index of a groupware result text: each column name of its
// first line, lower-cased, with its position from 0.
struct THeaderIndexEntry {
  std::string Header;
  int32_t Index = 0;
};
using THeaderIndexList = std::vector<THeaderIndexEntry>;

// The calendar definition keys of the item and folder class codes, and the
// built-in code of each.
inline constexpr const char* kCalendarClassKeys[][2] = {
    {"EVENTCLASSEVENT", "E"},     {"EVENTCLASSTASK", "T"},      {"EVENTCLASSNOTE", "N"},
    {"EVENTCLASSJOURNAL", "J"},   {"EVENTCLASSFILE", "F"},      {"CONTACTCLASSCONTACT", "C"},
    {"CONTACTCLASSLIST", "L"},    {"MAILFOLDERCLASS", "M"},     {"SHAREDFOLDERCLASS", "S"},
    {"PUBLICFOLDERCLASS", "P"},   {"EVENTPUBLIC", "U"},         {"ATTACHMENTFILE", "F"},
};

class ISMTPGroupware {
public:
  // Sets up the calendar core (calendar folder, settings, database kind)
  // and loads the calendar definitions, once however often called. Built
  // in: nothing to load, the built-in definitions hold.
  virtual void InitCalendarCore();
  virtual void LoadCalendarDefinitions();
  // The text of a calendar definition (a key of "calendar.xml"). Built in:
  // the class codes of kCalendarClassKeys, empty for any other key.
  virtual std::string CalendarDefinition(const std::string& Key);
  // The calendar's date format for dates shown to users (expiry dates);
  // empty when the calendar gives none. Built in: empty.
  virtual std::string CalendarDateFormat();
  // The groupware folder rights mask of a level: 0 to 4 (the low byte of a
  // non-negative value) select fixed masks, other levels 0x80000000; a
  // negative value is a mask already and comes back with bit 0 cleared.
  virtual int32_t RightsValueForLevel(int32_t Level);
  // Indexes the "&"-separated column names of Text's first line and, unless
  // KeepHeader, removes that line (a remaining text gets a closing CR LF);
  // True when there is at least one column.
  virtual bool ParseResultHeader(std::string& Text, THeaderIndexList& Index, bool KeepHeader);
  // The URL-decoded value of the named column (any case) in one
  // "&"-separated row; empty when the header has no such column.
  virtual std::string GetResultField(const std::string& Row, const std::string& Column,
                                     const THeaderIndexList& Index);
  // Appends Name "=" URL-encoded Value "&".
  virtual void AppendEncodedParam(std::string& Params, const std::string& Name, const std::string& Value);
  // A session for Email: the groupware administrator logs in, Email is
  // substituted and its group "*" opened; False when a step fails. Built in:
  // False, no groupware.
  virtual bool OpenGroupwareSession(const std::string& Email, std::string& SessionID, std::string& GroupSessionID);
  // The FDR_ID of the first row of a folder list (a result text: a header
  // line of "&"-separated column names, then one row per folder) whose
  // FdrType is FolderType and whose Fdr_Default is "1"; empty when none.
  // Built in: read from the text.
  virtual std::string FindDefaultFolderID(const std::string& FolderList, const std::string& FolderType);
  // Sends "service;account;action;object;params" to the notification
  // listeners. Built in: False, nobody listens.
  virtual bool SendNotificationMessage(int32_t Service, const std::string& Account, int32_t Action, int32_t Object,
                                       const std::string& Params, int32_t Flags);

protected:
  constexpr ISMTPGroupware() = default;
  ~ISMTPGroupware() = default;
};
ISMTPGroupware& SMTPGroupware();
ISMTPGroupware* SetSMTPGroupware(ISMTPGroupware* calls);

// ---- synchronisation (subsystem 17) -------------------------------------------------------

class ISMTPSynchronisation {
public:
  // Asks Hosts (a ";" list) with the server family's own account lookup
  // whether Address has an account: the host that reported it (empty:
  // none), whether every host answered in time, and the last answer code
  // (3: unknown account). Password is the domain's shared secret. Built in:
  // no host, none answered.
  virtual std::string RovletQueryMultiple(const std::string& Hosts, const std::string& Address,
                                          const std::string& Password, bool& AllAnswered, int32_t& LastCode);

protected:
  constexpr ISMTPSynchronisation() = default;
  ~ISMTPSynchronisation() = default;
};
ISMTPSynchronisation& SMTPSynchronisation();
ISMTPSynchronisation* SetSMTPSynchronisation(ISMTPSynchronisation* calls);

// ---- instant messaging and SMS (subsystem 19) ------------------------------------------------

class ISMTPMessaging {
public:
  // True for an instant-messaging target. Built in: the text holds "xmpp:".
  virtual bool IsXMPPAddress(const std::string& Text);
  // Sends one instant message. Built in: False (no IM service).
  virtual bool IMSendMessage(const std::string& From, const std::string& To, const std::string& Text);
  // The name of the IM service's e-mail gateway (its first service of type
  // "email"). Built in: empty, none.
  virtual std::string IMEmailGatewayService();

protected:
  constexpr ISMTPMessaging() = default;
  ~ISMTPMessaging() = default;
};
ISMTPMessaging& SMTPMessaging();
ISMTPMessaging* SetSMTPMessaging(ISMTPMessaging* calls);

}  // namespace gs
