/*
 * Gives the SMTP engine its answers from neighbouring subsystems until one of them serves an
 * object of its own. Each interface has one slot, and its getter returns the served object or else
 * the built-in one, so callers need no null check, but two calls may reach different objects when
 * an owner changes in between. The account answers forward to the accounts subsystem, the folder
 * name, result text and rights helpers do real work, and much of the rest reports that nothing was
 * done. The built-in objects hold no data of their own.
 */
#include "smtp/SMTPUnitServices.h"

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitAccess.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitQuotas.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/UserAccess.h"
#include "accounts/DomainUnit.h"
#include "mime/MimeUnit.h"
#include "mime/MimeUnitText.h"
#include "db/AccountRecords.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {

// Each interface: its built-in answers and the slot that serves it.
#define GS_SMTP_SERVED_INTERFACE(Interface, Getter, Setter)                                   \
  namespace {                                                                                 \
  class T##Interface##Defaults final : public Interface {};                                   \
  constinit T##Interface##Defaults g##Interface##Defaults;                                    \
  constinit TServedInterface<Interface> g##Interface##Served(g##Interface##Defaults);         \
  }                                                                                           \
  Interface& Getter() { return g##Interface##Served.Get(); }                                  \
  Interface* Setter(Interface* calls) { return g##Interface##Served.Set(calls, #Setter); }

// Each use makes a defaults object, its slot, the getter and the setter. Both objects are
// constant-initialised, so a getter already works while other units run their static initialisers.
// The setter's own name is the text under which NoteSeam records the change.
GS_SMTP_SERVED_INTERFACE(ISMTPAccountServices, SMTPAccountServices, SetSMTPAccountServices)
GS_SMTP_SERVED_INTERFACE(ISMTPMailFlow, SMTPMailFlow, SetSMTPMailFlow)
GS_SMTP_SERVED_INTERFACE(ISMTPContentSecurity, SMTPContentSecurity, SetSMTPContentSecurity)
GS_SMTP_SERVED_INTERFACE(ISMTPIMAPStore, SMTPIMAPStore, SetSMTPIMAPStore)
GS_SMTP_SERVED_INTERFACE(ISMTPGroupware, SMTPGroupware, SetSMTPGroupware)
GS_SMTP_SERVED_INTERFACE(ISMTPSynchronisation, SMTPSynchronisation, SetSMTPSynchronisation)
GS_SMTP_SERVED_INTERFACE(ISMTPMessaging, SMTPMessaging, SetSMTPMessaging)

#undef GS_SMTP_SERVED_INTERFACE

std::string ISMTPAccountServices::AccountAddress(const TUserSetting& Setting) {
  // The stored domain index counts from 1 and DomainByIndex from 0: 3 asks for entry 2. An index
  // of 0 asks for -1, which is unknown, and the address then ends in "@".
  return CutAtSemicolon(Setting.Get(TUserSetting::Alias)) + "@" +
         DomainByIndex(Setting.Get(TUserSetting::TrueDomainIndex) - 1);
}

std::string ISMTPAccountServices::AccountPrimaryAddress(const TUserSetting& Account) {
  // The gs:: prefix is needed here and in the like-named calls below: without it the name finds
  // this member, which would call itself without end.
  return gs::AccountPrimaryAddress(Account);
}

// A foreign domain passes without a lookup, as its accounts cannot be known here. A served address
// needs an existing account, and the disabled state counts only for accounts of kind aaUser; other
// kinds pass once found.
bool ISMTPAccountServices::AccountCanReceive(const std::string& Address) {
  if (!IsLocalDomain(GetAddressDomain(Address))) return true;
  TUserSetting account;
  return GetAccountSetting(Address, account) &&
         !(account.Get(TUserSetting::Attribute) == aaUser && account.Get(UserFields::AccountDisabled) >= usDisabledReceive);
}

bool ISMTPAccountServices::CheckMailboxQuota(const TUserSetting& Account, int32_t Size, const std::string& Address,
                                             const std::string& Domain, bool NoWarning, bool NoOverride) {
  return gs::CheckMailboxQuota(Account, Size, Address, Domain, NoWarning, NoOverride);
}

bool ISMTPAccountServices::CheckInboxCountLimit(const TUserSetting& Account) {
  return gs::CheckInboxCountLimit(Account);
}

// The store gives the record number or database id, which may be 0 for a
// found account; the engine's answer is 0 only for none.
int32_t ISMTPAccountServices::GetDomainAccountByIndex(const std::string& Domain, TUserSetting& Setting,
                                                      int32_t Index) {
  return AccountByPosition(Domain, Setting, Index) < 0 ? 0 : 1;
}

void ISMTPAccountServices::UpdateAccountAccess(const TUserSetting& Account, TAccessKind Kind, const std::string& IP) {
  // Login is the starting value, so akLogin needs no assignment and a value outside the enum is
  // recorded as a login too.
  TUserAccessKind kind = uakLogin;
  switch (Kind) {
    case akLastSent:
      kind = uakSent;
      break;
    case akLastReceived:
      kind = uakReceived;
      break;
    case akLogin:
      break;
  }
  AccountCalls().UpdateAccountAccess(Account, kind, IP, false);
}

bool ISMTPAccountServices::CheckServiceAccess(const TUserSetting* Setting, const std::string& Domain,
                                              TCheckAccountType Service) {
  return gs::CheckServiceAccess(Setting, Domain, Service, nullptr);
}

void ISMTPAccountServices::UpdateAccountSendCounters(const TUserSetting& Setting, const std::string& Domain,
                                                     int32_t Count, int32_t Size) {
  RecordSentTraffic(Setting, Domain, Count, Size);
}

void ISMTPMailFlow::QueueLog(const std::string&) {}

// The record is not touched, neither cleared nor its file moved, whatever ClearAfter and MoveFile
// ask; after False the message is still the caller's.
bool ISMTPMailFlow::QueueMessageForDelivery(TSMTPConnection&, bool, const std::string*, bool, bool,
                                            const std::string&, bool, bool) {
  return false;
}

void ISMTPMailFlow::UpdateUserStatistics(const std::string&, const TUserSetting&, const TUserStatisticsDelta&) {}

bool ISMTPMailFlow::WriteDeliveryLog(TSMTPConnection&, int32_t, const std::string&, const std::string&) {
  return false;
}

// 0 is the answer for an account without rules, so delivery is not held up; a rejection would be
// 2.
int32_t ISMTPMailFlow::RunAccountRules(TSMTPConnection&, const TUserSetting&, const std::string&, const std::string&,
                                       bool, int32_t) {
  return 0;
}

void ISMTPMailFlow::AddToListRemoveFile(TSMTPConnection&, const std::string&) {}

// The empty name must be checked before it is used as a path. A deferred time is not registered
// anywhere.
std::string ISMTPMailFlow::ConstructMailFilename(TSMTPConnection&, TDateTime, const std::string&) {
  return std::string();
}

int32_t ISMTPMailFlow::ItemsToSend() { return 0; }

bool ISMTPMailFlow::DistributeListMessage(TSMTPConnection&, const TUserSetting&, const std::string&) { return false; }

bool ISMTPContentSecurity::RecipientAntispamEnabled(const std::string&) { return false; }
bool ISMTPContentSecurity::IsAntispamForRecipient(const std::string&) { return false; }
std::string ISMTPContentSecurity::ChallengeResponseAddress(const std::string&) { return std::string(); }

std::string ISMTPContentSecurity::ExpandVariables(TSMTPConnection&, const std::string& Text, bool, bool) {
  return Text;
}

std::string ISMTPContentSecurity::ExpandAccountVariables(TSMTPConnection&, const TUserSetting&,
                                                         const std::string& Text) {
  return Text;
}

std::string ISMTPContentSecurity::ExpandURLVariable(TSMTPConnection& Connection, const std::string& Token,
                                                    int32_t Flag) {
  // Goes through the virtual ExpandVariables, so a served object that replaces only that method is
  // used here as well. Encoding stays off because the caller percent-encodes the result; doing
  // both would turn a space into "%2520".
  return ExpandVariables(Connection, Token, Flag != 0, false);
}

void ISMTPContentSecurity::RecheckRecipientSpam(TSMTPConnection&, bool) {}

std::string ISMTPContentSecurity::WriteComposedHeaders(TSMTPConnection& New, const std::string&, bool,
                                                       TSMTPConnection*, const std::string& From,
                                                       const std::string& To, const std::string& Subject) {
  // New.MsgID must be filled before this call, as it goes in unchanged, while addresses and
  // subject are encoded when needed. The body is declared as 8bit UTF-8, so the caller must write
  // it unencoded. BodySource is ignored, and its directives have no effect on the lines.
  return "Date: " + RFC822DateNow(false, false) + "\r\nFrom: " + EncodeHeaderValueIfNeeded(From, "utf-8", meQuoted) +
         "\r\nTo: " + EncodeHeaderValueIfNeeded(To, "utf-8", meQuoted) +
         "\r\nSubject: " + EncodeHeaderValueIfNeeded(Subject, "utf-8", meQuoted) + "\r\nMessage-Id: " + New.MsgID +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n";
}

bool ISMTPContentSecurity::MatchHeaderCondition(TSMTPConnection&, THeaderType, TContainType, const std::string&) {
  return false;
}

std::string ISMTPContentSecurity::ProcessSubjectChange(TSMTPConnection&) { return std::string(); }

// 0 means neither deleted nor rejected, so without a content filter the message goes on.
int32_t ISMTPContentSecurity::RunContentFilters(TSMTPConnection&) { return 0; }

bool ISMTPContentSecurity::MatchContentFilterFile(TSMTPConnection&, const std::string&, bool& Loaded) {
  // Set even though nothing is read, so that the caller can tell "no filter loaded" from
  // "conditions not met", both of which return False.
  Loaded = false;
  return false;
}

bool ISMTPContentSecurity::RunExternalFilter(TSMTPConnection&, TExternalFilterType, const std::string&) {
  return false;
}

void ISMTPContentSecurity::ApplyEditHeaders(TSMTPConnection&, const std::string&, bool) {}

void ISMTPContentSecurity::TriggerActiveUpdate(TSMTPConnection&) {}

bool ISMTPContentSecurity::IsAntispamApplicable(TSMTPConnection&, const TUserSetting&, bool, bool) { return false; }

bool ISMTPContentSecurity::DKIMSignMessageFile(TSMTPConnection&) { return false; }

std::string ISMTPContentSecurity::SRSEncodeAddress(const std::string&, const std::string& Address,
                                                   const std::string&) {
  return Address;
}

// Empty, not the address itself, because empty is the sign for "not a rewritten address";
// encoding, by contrast, hands its input back.
std::string ISMTPContentSecurity::SRSReverseAddress(const std::string&) { return std::string(); }

int32_t ISMTPContentSecurity::ParseFolderSpec(std::string&, TUserSetting&) { return 0; }

bool ISMTPContentSecurity::ReadCatalogItem(const std::string&, TCatalogItem&) { return false; }

std::string ISMTPIMAPStore::MakeIMAPFileName(const std::string& Folder, bool, int32_t Flags, bool POP3,
                                             bool NoCreateFolder) {
  std::string extension = POP3 ? kPOP3FileExtension : kIMAPFileExtension;
  // The flags become part of the extension, which puts them behind the unique name: 0x21 gives
  // "-00000021.imap". The unsigned cast makes a negative value print as its 32-bit pattern.
  if (Flags != 0) extension = "-" + IntToHexA(static_cast<uint32_t>(Flags), 8) + extension;
  return UniqueFileName(Folder, extension, NoCreateFolder, std::string());
}

// With "." as Separator, "Work.Old\" becomes "Work/Old"; a name of separators only becomes empty.
std::string ISMTPIMAPStore::NormalizeIMAPFolderName(const std::string& Folder, char Separator, bool ShowSpam) {
  std::string name = Folder;
  for (char& ch : name)
    if (ch == Separator || ch == '\\') ch = '/';
  while (!name.empty() && name.back() == '/') name.pop_back();
  // Compared after the trailing separators are gone, so "~spam/" matches too. Only the whole name
  // is replaced: "~spam/Old" stays as it is.
  if (ShowSpam && name == kSpamFolder) name = SMTPEngineSettings().SpamFolderName;
  return name;
}

bool ISMTPIMAPStore::ResolveIMAPFolder(const TUserSetting&, const std::string&, const std::string&,
                                       TGeneralMailboxInfo&) {
  return false;
}

bool ISMTPIMAPStore::GetIMAPFolderOwner(TGeneralMailboxInfo&, TUserSetting&) { return false; }

bool ISMTPIMAPStore::GetIMAPFolderRights(const TGeneralMailboxInfo&, std::string& Rights, const std::string&,
                                         const std::string&) {
  // Cleared so that a caller who looks at the letters without the result finds no rights left from
  // an earlier folder.
  Rights.clear();
  return false;
}

void ISMTPGroupware::InitCalendarCore() {}
void ISMTPGroupware::LoadCalendarDefinitions() {}

std::string ISMTPGroupware::CalendarDefinition(const std::string& Key) {
  // Keys are compared exactly, case included: "EVENTCLASSTASK" gives "T", "EventClassTask" gives
  // nothing.
  for (const auto& entry : kCalendarClassKeys)
    if (Key == entry[0]) return entry[1];
  return std::string();
}

std::string ISMTPGroupware::CalendarDateFormat() { return std::string(); }

// Every result has the top bit set, so it is negative as int32_t. A mask passed in again therefore
// takes the negative branch and comes back unchanged, as the fixed masks have bit 0 clear.
int32_t ISMTPGroupware::RightsValueForLevel(int32_t Level) {
  static constexpr uint32_t kLevelMasks[] = {0x80000060u, 0x8000007Au, 0x800001FEu, 0x80000062u, 0x80000072u};
  uint32_t mask = 0x80000000u;
  if (Level < 0) {
    mask = (static_cast<uint32_t>(Level) & ~1u) | 0x80000000u;
  } else if (const uint32_t selector = static_cast<uint32_t>(Level) & 0xFFu; selector < std::size(kLevelMasks)) {
    mask = kLevelMasks[selector];
  }
  return static_cast<int32_t>(mask);
}

// "ID&Name\r\n1&Bob" gives id at 0 and name at 1 and leaves "1&Bob\r\n" in Text. The index is
// rebuilt from nothing on each call and is what GetResultField needs to read the rows.
bool ISMTPGroupware::ParseResultHeader(std::string& Text, THeaderIndexList& Index, bool KeepHeader) {
  Index.clear();
  const size_t lineEnd = Text.find('\n');
  // The added "&" closes the last name, so the loop needs no special case for it. Trim takes off
  // the CR before the line feed.
  const std::string header = Trim(std::string_view(Text).substr(0, lineEnd)) + "&";
  size_t start = 0;
  for (size_t amp = header.find('&'); amp != std::string::npos; amp = header.find('&', start)) {
    const std::string name = LowerCaseAscii(Trim(std::string_view(header).substr(start, amp - start)));
    // Stops at the first empty name, be it from a trailing "&" or a gap: "A&&B" indexes only a.
    // Skipping the gap instead would give b position 1, although its values stand at 2.
    if (name.empty()) break;
    Index.push_back({name, static_cast<int32_t>(Index.size())});
    start = amp + 1;
  }
  if (!KeepHeader) {
    // Without a line feed the whole text was the header, and nothing remains.
    Text.erase(0, lineEnd == std::string::npos ? Text.size() : lineEnd + 1);
    if (!Text.empty() && Text.back() != '\n') Text += "\r\n";
  }
  return !Index.empty();
}

std::string ISMTPGroupware::GetResultField(const std::string& Row, const std::string& Column,
                                           const THeaderIndexList& Index) {
  // Lower-cased to match the names ParseResultHeader stored. When a name occurs twice, the first
  // column wins.
  const std::string name = LowerCaseAscii(Column);
  for (const THeaderIndexEntry& entry : Index) {
    if (entry.Header != name) continue;
    const std::string row = Trim(Row);
    size_t start = 0;
    // Steps over one "&" for each column before the wanted one. In "5&a%20b&c" index 1 starts at 2
    // and ends at 7, giving "a b". A row with too few fields gives an empty value, the same answer
    // as an unknown column.
    for (int32_t k = 0; k < entry.Index && start != std::string::npos; ++k) {
      start = row.find('&', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos || start >= row.size()) return std::string();
    const size_t end = row.find('&', start);
    // Cut and trimmed before decoding, so an encoded "&" does not split the field and encoded
    // spaces at its ends survive.
    return URLDecode(Trim(std::string_view(row).substr(start, end == std::string::npos ? end : end - start)));
  }
  return std::string();
}

// Each call leaves a closing "&", so calls can follow one another on the same text. Only the value
// is encoded; Name goes in as given and must not hold "&" or "=".
void ISMTPGroupware::AppendEncodedParam(std::string& Params, const std::string& Name, const std::string& Value) {
  Params += Name;
  Params += '=';
  Params += URLEncode(Value);
  Params += '&';
}

bool ISMTPGroupware::OpenGroupwareSession(const std::string&, std::string& SessionID, std::string& GroupSessionID) {
  // Both ids are emptied so that a session from an earlier call cannot be taken for a new one.
  SessionID.clear();
  GroupSessionID.clear();
  return false;
}

bool ISMTPGroupware::SendNotificationMessage(int32_t, const std::string&, int32_t, int32_t, const std::string&,
                                             int32_t) {
  return false;
}

std::string ISMTPSynchronisation::RovletQueryMultiple(const std::string&, const std::string&, const std::string&,
                                                      bool& AllAnswered, int32_t& LastCode) {
  // Not answered with code 0 differs from code 3, the report that the account is unknown; silence
  // says nothing about the address.
  AllAnswered = false;
  LastCode = 0;
  return std::string();
}

// The mark may stand anywhere in the text, but in lower case only: "XMPP:" is not recognised. An
// address can pass here while IMSendMessage still returns False.
bool ISMTPMessaging::IsXMPPAddress(const std::string& Text) { return Text.find(kXMPPAddressMark) != std::string::npos; }
bool ISMTPMessaging::IMSendMessage(const std::string&, const std::string&, const std::string&) { return false; }
std::string ISMTPMessaging::IMEmailGatewayService() { return std::string(); }

}  // namespace gs
