#include "smtp/SMTPUnitListCommands.h"

#include <algorithm>
#include <cctype>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitListMembers.h"
#include "smtp/SMTPUnitListServer.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/SMTPUnitTrace.h"

namespace gs {

namespace {

using namespace ListFields;

constexpr char kCRLF[] = "\r\n";
// A stored command that begins with this runs with owner rights once
// answered: its request went to an owner. A received line is trimmed, so
// it can never begin with it.
constexpr char kOwnerMark = '\x01';
constexpr size_t kPasswordMax = 127;
constexpr char kDigestSuffix[] = "-DIGEST";
// The confirmation store of a list server without a list file.
constexpr char kConfirmStorePrefix[] = "listserver-";

std::string FirstItem(const std::string& text) { return GetToken(text, 0, ';'); }

std::string UpperCaseAscii(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

std::string Bare(const std::string& address) { return LowerCaseAscii(ExtractAddress(address, true)); }

// An address without "@" is one of the primary domain.
std::string Complete(const std::string& address) {
  const std::string a = Trim(address);
  if (a.empty() || a.find('@') != std::string::npos) return a;
  return a + "@" + DomainByIndex(0);
}

bool HasControlCharacter(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; });
}

// A display name that cannot break a member line: no ";", quotes or
// control characters.
std::string SafeDisplayName(const std::string& name) {
  std::string out;
  for (const char ch : name)
    if (ch != ';' && ch != '"' && ch != '<' && ch != '>' && static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F)
      out += ch;
  return Trim(out);
}

// The member text of an address as a member line starts: the display name
// (made safe) and the address in angle brackets, or the address alone.
std::string MemberText(const std::string& text) {
  std::string mailbox, name;
  SplitAddress(text, mailbox, name, true);
  const std::string address = ExtractAddress(mailbox.empty() ? text : mailbox, true);
  if (address.empty() || address.find(';') != std::string::npos || HasControlCharacter(address)) return std::string();
  name = SafeDisplayName(name);
  return name.empty() ? address : name + " <" + address + ">";
}

std::string DecodedHeader(const TSMTPConnection& c, const char* name) {
  return Trim(DecodeHeaderText(GetHeaderValue(c.FileName, name, rhFirst, std::string(), std::string())));
}

// Sender, Member, Notify and IsOwner for a new command line.
void ReadListServerSender(TListServerRequest& r) {
  const TSMTPConnection& c = *r.Connection;
  r.Sender = DecodedHeader(c, "Reply-To: ");
  if (r.Sender.empty()) r.Sender = DecodedHeader(c, "From: ");
  if (r.Sender.empty()) r.Sender = c.From;
  r.Member = MemberText(r.Sender);
  r.Notify = ExtractAddress(r.Sender);
  r.IsOwner = c.Auth && !c.LocalUserEmail.empty() && IsListServerOwner(Bare(c.LocalUserEmail), r.ListServer);
}

// The owner address a message's "From: " names, when it names one; empty
// otherwise. It gives no rights: owner-only commands go to it for
// confirmation.
std::string ClaimedOwner(const TListServerRequest& r) {
  TAnsiStringList mailboxes;
  try {
    ParseAddressList(DecodedHeader(*r.Connection, "From: "), &mailboxes, nullptr, false, false, true, false, false);
  } catch (...) {
    return std::string();
  }
  for (int32_t i = 0; i < mailboxes.GetCount(); ++i) {
    const std::string address = Bare(mailboxes.Get(i));
    if (!address.empty() && IsListServerOwner(address, r.ListServer)) return address;
  }
  return std::string();
}

// Where the list server keeps its pending confirmations: beside its list
// file, or, without one, in a file named after its address in the
// configuration folder.
TUserSetting ConfirmationStore(const TListServerRequest& r) {
  TUserSetting store = r.ListServer;
  if (!ListServerListFile(store).empty()) return store;
  std::string name = kConfirmStorePrefix;
  for (const char ch : LowerCaseAscii(FirstItem(r.ListServer.Get(TUserSetting::Alias)) + "@" +
                                      DomainOrPrimary(r.Address)))
    name += (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_' || ch == '@')
                ? ch
                : '_';
  store.Set(MailingListFile, name);
  return store;
}

bool Quiet(const TListServerRequest& r) { return r.ListServer.Get(MaxList); }

void Reply(TListServerRequest& r, uint8_t Kind, const std::string& Text, bool Suppressible) {
  SendListServerReply(r, Kind, Text, Suppressible && Quiet(r));
}

void Refuse(TListServerRequest& r, const std::string& Command) {
  Reply(r, lrRights, kInsufficientRights + Command, true);
}

// Records the whole line for confirmation and asks Recipient (the member,
// or an owner) for it.
void AskConfirmation(TListServerRequest& r, const std::string& ListAddr, const std::string& WholeLine,
                     const std::string& Recipient, bool ByOwner) {
  // A token that gives owner rights goes to an owner or nowhere.
  if (Recipient.empty()) {
    Refuse(r, ParseListCommandLine(WholeLine, r.ListServer.Get(Moderated)).Command);
    return;
  }
  const std::string token = NewListConfirmationToken();
  // The store takes the list server's lock itself.
  AddListConfirmation(ConfirmationStore(r), r.Member, ListAddr, token,
                      ByOwner ? std::string(1, kOwnerMark) + WholeLine : WholeLine);
  r.Notify = Recipient;
  Reply(r, lrConfirmation, FormatAnsi(kMemberForConfirmation, {r.Member, token}) + ListAddr, false);
}

// What a change of membership waits for.
enum TConfirmStep { csNone, csMember, csOwner };

TConfirmStep ConfirmationStep(const TListServerRequest& r, bool Confirmed) {
  const uint8_t mode = r.ListServer.Get(DigestConfirmed);
  if (r.IsOwner) return Confirmed || mode == 0 ? csNone : mode == 1 ? csMember : csOwner;
  if (!Confirmed) {
    if (SMTPEngineSettings().ListServerOptIn || mode == 1) return csMember;
    return mode == 0 ? csNone : csOwner;
  }
  // The member confirmed; the owner still does when the list server says so.
  return mode >= 2 ? csOwner : csNone;
}

// Asks for the step's confirmation: the member's at its address, the
// owner's at the owners' addresses.
void AskStep(TListServerRequest& r, TConfirmStep Step, const std::string& ListAddr, const std::string& WholeLine) {
  const std::string owners = r.ListServer.Get(OwnerAddress);
  const std::string recipient = Step == csMember ? ExtractAddress(r.Member) : owners;
  AskConfirmation(r, ListAddr, WholeLine, recipient, Step == csOwner);
}

// Finds the mailing list ListAddr that the list server serves; False (and
// the report) when there is none.
bool ServedList(TListServerRequest& r, const std::string& ListAddr, bool Suppressible) {
  TUserSetting list;
  if (GetAccountSetting(ListAddr, list) && list.Get(TUserSetting::Attribute) == aaMailingList &&
      IsListServedByListServer(r.ListServer, r.Address, ListAddr)) {
    r.List = list;
    return true;
  }
  Reply(r, lrReport, kNoSuchList + ListAddr, Suppressible);
  return false;
}

// A command for another address than the requester's own, or one that sets
// rights, needs an owner: one who logged in runs it, one named by "From: "
// is asked first, anyone else is refused. True when the command may go on.
bool OwnerOnly(TListServerRequest& r, bool Confirmed, const std::string& Command, const std::string& ListAddr,
               const std::string& WholeLine) {
  if (r.IsOwner) return true;
  const std::string owner = Confirmed ? std::string() : ClaimedOwner(r);
  if (owner.empty()) {
    Refuse(r, Command);
  } else {
    AskConfirmation(r, ListAddr, WholeLine, "<" + owner + ">", true);
  }
  return false;
}

// Member from argument 1 (with argument 2 as display name); False when the
// command needs an owner and may not go on.
bool TakeMember(TListServerRequest& r, const TListCommandLine& l, bool WithName, bool Confirmed,
                const std::string& ListAddr, const std::string& WholeLine) {
  if (l.Arguments.size() < 2 || l.Arguments[1].empty()) {
    // A sender without a usable address (a bounce) has no line to change.
    if (!Bare(r.Member).empty()) return true;
    Reply(r, lrReport, kListCommandError + r.Line, true);
    return false;
  }
  const std::string own = Bare(r.Member);
  const std::string address = Complete(ExtractAddress(l.Arguments[1], true));
  std::string member = MemberText(address);
  if (member.empty()) {
    Reply(r, lrReport, kListCommandError + r.Line, true);
    return false;
  }
  if (WithName && l.Arguments.size() > 2 && !SafeDisplayName(l.Arguments[2]).empty())
    member = SafeDisplayName(l.Arguments[2]) + " <" + address + ">";
  if (Bare(address) != own && !OwnerOnly(r, Confirmed, l.Command, ListAddr, WholeLine)) return false;
  r.Member = member;
  if (Bare(address) != Bare(r.Notify)) r.Notify += ";" + ExtractAddress(address);
  return true;
}

std::string ListMemberFile(const TUserSetting& list) {
  return ConfinedConfigFilePath(FirstItem(list.Get(MailingListFile)));
}

void Join(TListServerRequest& r, const TListCommandLine& l, bool Confirmed, const std::string& WholeLine) {
  const bool digest = l.Command.find(kDigestSuffix) != std::string::npos;
  const std::string listAddr = Complete(l.Arguments.empty() ? std::string() : l.Arguments[0]);
  if (!ServedList(r, listAddr, true)) return;
  if (!TakeMember(r, l, true, Confirmed, listAddr, WholeLine)) return;
  const bool rightsGiven = l.Arguments.size() > 3 && !l.Arguments[3].empty();
  if (rightsGiven && !OwnerOnly(r, Confirmed, l.Command, listAddr, WholeLine)) return;
  const TUserSetting& list = r.List;
  if (list.Get(SendAllLists) == alODBC) {
    Reply(r, lrReport, kNoSubscribing + listAddr, true);
    return;
  }
  const std::string allowed = GetToken(list.Get(MailingListFile), 1, ';');
  if (!Trim(allowed).empty()) {
    const std::string a = Trim(allowed);
    int32_t lines = 0;
    const bool ok = a.size() > 2 && a.front() == '[' && a.back() == ']'
                        ? IsGroupMember(Bare(r.Member), a.substr(1, a.size() - 2), false)
                        : FindInMemberFile(ConfinedConfigFilePath(a), Bare(r.Member), false, lines);
    if (!ok) {
      Reply(r, lrReport, FormatAnsi(kNotAllowedSubscriber, {r.Member}) + listAddr, true);
      return;
    }
  }
  const std::string memberFile = ListMemberFile(list);
  const int32_t maxMembers = list.Get(MaxMembers);
  int32_t lines = 0;
  if (FindInMemberFile(memberFile, Bare(r.Member), maxMembers > 0, lines)) {
    Reply(r, lrReport, FormatAnsi(kMemberAlready, {r.Member}) + listAddr, true);
    return;
  }
  if (maxMembers >= 1 && lines >= maxMembers) {
    Reply(r, lrReport, FormatAnsi(kMembersExceeded, {r.Member, listAddr}), true);
    return;
  }
  std::string rights = digest ? "4" : "";
  if (rightsGiven) rights = std::to_string(AnsiToInt(rights) | AnsiToInt(l.Arguments[3]));
  if (l.Arguments.size() > 4 && !l.Arguments[4].empty()) rights += ";" + l.Arguments[4];
  if (!rights.empty()) rights = ";" + rights;

  const TConfirmStep step = ConfirmationStep(r, Confirmed);
  if (step != csNone) {
    AskStep(r, step, listAddr, WholeLine);
    return;
  }
  bool appended = false;
  {
    TThreadLockGuard lock(kListServerThreadLock, kJoinLockTag);
    appended = AppendListMemberLine(memberFile, r.Member + rights);
  }
  // A line the member file cannot hold (or a file that cannot be written)
  // subscribes no one, so the answer must not say otherwise.
  if (!appended) {
    Reply(r, lrReport, kListCommandError + r.Line, true);
    return;
  }
  Reply(r, lrSubscribed, FormatAnsi(kMemberSubscribed, {r.Member}) + listAddr, true);
}

// Rewrites the member file (a new file renamed over it): the member's line
// dropped, or its rights changed by Change. True when the member's line
// was there.
template <class TChange>
bool RewriteMember(const std::string& MemberFile, const std::string& Bare, uint8_t Defaults, bool Drop,
                   TChange Change) {
  TThreadLockGuard lock(kListServerThreadLock, kLeaveLockTag);
  bool found = false;
  RewriteListMemberFile(MemberFile, [&](std::string& line) {
    std::string rights;
    if (line.empty() || LowerCaseAscii(ParseListMemberLine(line, rights, true)) != Bare) return true;
    found = true;
    if (Drop) return false;
    const size_t first = line.find(';');
    const size_t second = first == std::string::npos ? std::string::npos : line.find(';', first + 1);
    const std::string rest = second == std::string::npos ? std::string() : line.substr(second);
    line = line.substr(0, first) + ";" + FormatListMemberRights(Change(ListMemberRights(rights, Defaults)), Defaults) +
           rest;
    return true;
  });
  return found;
}

void Leave(TListServerRequest& r, const TListCommandLine& l, bool Confirmed, const std::string& WholeLine) {
  const std::string& command = l.Command;
  const bool modeChange = command == "DIGEST" || command == "NORMAL";
  const bool vacationChange = command == "VACATION" || command == "NOVACATION";
  const std::string listAddr = Complete(l.Arguments.empty() ? std::string() : l.Arguments[0]);
  if (!ServedList(r, listAddr, true)) return;
  if (!TakeMember(r, l, false, Confirmed, listAddr, WholeLine)) return;
  if (r.List.Get(SendAllLists) != alListFile) {
    Reply(r, lrReport, kNoSubscribing + listAddr, false);
    return;
  }
  const std::string bare = Bare(r.Member);
  const std::string memberFile = ListMemberFile(r.List);
  int32_t lines = 0;
  bool found = false;
  if (FindInMemberFile(memberFile, bare, false, lines)) {
    const TConfirmStep step = ConfirmationStep(r, Confirmed);
    if (step != csNone) {
      AskStep(r, step, listAddr, WholeLine);
      return;
    }
    const uint8_t defaults = r.List.Get(DefaultRights);
    found = RewriteMember(memberFile, bare, defaults, !modeChange && !vacationChange, [&command](int32_t rights) {
      if (command == "DIGEST") return rights | kMemberRightDigest;
      if (command == "NORMAL") return rights & ~kMemberRightDigest;
      if (command == "VACATION") return rights & ~kMemberRightReceive;
      return rights | kMemberRightReceive;
    });
  }
  if (!found) {
    Reply(r, lrReport, FormatAnsi(kMemberNotFound, {r.Member}) + listAddr, true);
  } else if (!modeChange && !vacationChange) {
    Reply(r, lrUnsubscribed, FormatAnsi(kMemberUnsubscribed, {r.Member}) + listAddr, true);
  } else {
    Reply(r, lrUnsubscribed, FormatAnsi(kMemberChanged, {r.Member, command}) + listAddr, true);
  }
}

// A simple rule line ("0:" or "1:" and an address) whose address is Entry.
bool IsRuleFor(const std::string& Line, const std::string& Entry) {
  const std::string rule = Trim(StripComments(Line, 0));
  return rule.size() > 2 && (rule[0] == '0' || rule[0] == '1') && rule[1] == ':' && rule.substr(2) == Entry;
}

void BlackWhiteList(TListServerRequest& r, const TListCommandLine& l) {
  const TSMTPConnection& c = *r.Connection;
  const bool white = l.Command == "WL" || l.Command == "WHITELIST";
  bool remove = l.Arguments.size() > 2 && UpperCaseAscii(Trim(l.Arguments[2])) == "REMOVE";
  std::string account = l.Arguments.size() > 1 ? Trim(l.Arguments[1]) : std::string();
  if (UpperCaseAscii(account) == "REMOVE") {
    remove = true;
    account.clear();
  }
  // Only the sender who logged in, and only for his own rules.
  const std::string self = c.Auth ? Bare(c.LocalUserEmail) : std::string();
  if (self.empty() || (!account.empty() && Bare(Complete(account)) != self)) {
    Refuse(r, l.Command);
    return;
  }
  const std::string entry = Bare(l.Arguments.empty() ? std::string() : l.Arguments[0]);
  TUserSetting owner;
  const std::string path = GetAccountSetting(self, owner) ? FullMailboxPath(owner.Get(UserFields::MailBoxPath))
                                                          : std::string();
  if (path.empty() || entry.empty() || HasControlCharacter(entry)) {
    Reply(r, lrReport, kListCommandError + r.Line, true);
    return;
  }
  const std::string file = FolderWithDelimiter(path) + kFilterFileName;
  std::string rules = LoadFileToString(file, false, true, false);
  if (rules.empty() || rules.back() != '\n') rules += kCRLF;
  if (rules.size() > 2) {
    std::vector<std::string> lines = SplitText(rules, '\n');
    std::string kept;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i + 1 < lines.size() && IsRuleFor(lines[i], entry)) continue;
      kept += lines[i] + (i + 1 < lines.size() ? "\n" : "");
    }
    rules = kept;
  }
  if (!remove) rules += (white ? "1:" : "0:") + entry + kCRLF;
  SaveStringToFile(Trim(rules).empty() ? std::string() : rules, file, true, false, true, true);
  Reply(r, lrRules, FormatAnsi(kRulesUpdated, {self, entry}), true);
}

bool ListServerEntry(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address) {
  return HandleListServer(Connection, Account, Address);
}

}  // namespace

TListCommandLine ParseListCommandLine(const std::string& Line, bool Moderated) {
  TListCommandLine l;
  const std::string line = Trim(Line);
  const size_t blank = line.find(' ');
  l.Command = UpperCaseAscii(line.substr(0, blank));
  l.Rest = blank == std::string::npos ? std::string() : TrimLeft(line.substr(blank));
  if (Moderated) {
    const size_t end = l.Rest.find(' ');
    l.Password = l.Rest.substr(0, std::min(end, kPasswordMax));
    l.Rest = end == std::string::npos ? std::string() : TrimLeft(l.Rest.substr(end));
  }
  if (!l.Rest.empty())
    for (const std::string& argument : SplitText(l.Rest, ',')) l.Arguments.push_back(Trim(argument));
  return l;
}

void ProcessListServerCommand(TListServerRequest& Request, bool Confirmed) {
  TListServerRequest& r = Request;
  const std::string whole = r.Line;
  r.Allowed = true;
  const bool moderated = r.ListServer.Get(Moderated);
  // A line break or NUL decoded from a subject or a body line would carry
  // a line of its own into a member file or a pending confirmation.
  if (HoldsLineBreakOrNul(whole)) {
    Reply(r, lrReport, kListCommandError + BlankLineBreaksAndNul(whole), true);
    return;
  }
  const TListCommandLine l = ParseListCommandLine(whole, moderated);
  const std::string& command = l.Command;
  if (moderated && l.Password != r.ListServer.Get(ModeratedPassword)) {
    Reply(r, lrPassword, kIncorrectPassword, true);
    return;
  }
  const bool join = command == "JOIN" || command == "SUBSCRIBE" || command == "JOIN-DIGEST" ||
                    command == "SUBSCRIBE-DIGEST";
  const bool leave = command == "LEAVE" || command == "UNSUBSCRIBE" || command == "LEAVE-DIGEST" ||
                     command == "UNSUBSCRIBE-DIGEST";
  const bool mode = command == "DIGEST" || command == "NORMAL";
  const bool vacation = command == "VACATION" || command == "NOVACATION";
  const bool review = command == "RECIPIENTS" || command == "REVIEW";
  const bool black = command == "BL" || command == "BLACKLIST";
  const bool white = command == "WL" || command == "WHITELIST";
  if (!r.IsOwner) {
    const uint8_t personal = r.ListServer.Get(Personalized);
    if (join || mode) r.Allowed = r.ListServer.Get(JoinR);
    if (leave) r.Allowed = r.ListServer.Get(LeaveR);
    if (command == "LISTS") r.Allowed = r.ListServer.Get(ListsR);
    if (command == "WHICH") r.Allowed = r.ListServer.Get(WhichR);
    if (review) r.Allowed = r.ListServer.Get(ReviewR);
    if (black) r.Allowed = (personal & 2) == 0;
    if (white) r.Allowed = (personal & 4) == 0;
    if (vacation) r.Allowed = (personal & 8) == 0;
  }
  if (!r.Allowed) {
    const std::string listAddr = Complete(l.Arguments.empty() ? std::string() : l.Arguments[0]);
    OwnerOnly(r, Confirmed, command, join || leave || mode || vacation ? listAddr : std::string(), whole);
    return;
  }
  if (join) {
    Join(r, l, Confirmed, whole);
  } else if (leave || mode || vacation) {
    Leave(r, l, Confirmed, whole);
  } else if (command == "LISTS") {
    Reply(r, lrLists, "LISTS", false);
  } else if (command == "WHICH") {
    if (!l.Rest.empty()) {
      const std::string member = Complete(ExtractAddress(l.Rest, true));
      // Another address's lists are an owner's to ask for.
      if (Bare(member) != Bare(r.Member) && !OwnerOnly(r, Confirmed, command, std::string(), whole)) return;
      r.Member = member;
    }
    Reply(r, lrWhich, r.Member, false);
  } else if (review) {
    const std::string listAddr = Complete(l.Rest);
    if (ServedList(r, listAddr, false)) Reply(r, lrMembers, listAddr, false);
  } else if (black || white) {
    BlackWhiteList(r, l);
  } else if (command == "HELP") {
    Reply(r, lrHelp, "HELP", false);
  } else {
    Reply(r, lrReport, kUnknownListCommand + whole, true);
  }
}

bool HandleListServer(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address) {
  TQueueTraceScope trace("HandleListServer");
  TListServerRequest r;
  r.Connection = &Connection;
  r.ListServer = Account;
  r.Address = Address;
  RunLogged(Connection, "HandleListServer", [&] {
    ReadListServerSender(r);
    // An answer to a confirmation request runs the stored line.
    std::string member, listName, command;
    if (CheckListConfirmation(ConfirmationStore(r), member, DecodedHeader(Connection, "Subject: "), listName,
                              command, true)) {
      r.Member = member;
      r.Notify = ExtractAddress(member);
      if (!command.empty() && command[0] == kOwnerMark) {
        r.IsOwner = true;
        command.erase(0, 1);
      }
      r.Line = command;
      ProcessListServerCommand(r, true);
      return true;
    }
    if (Account.Get(ListSubject)) {
      r.Line = DecodedHeader(Connection, "Subject: ");
      ProcessListServerCommand(r, false);
      return true;
    }
    std::string body;
    int32_t lineCount = 0;
    GetMessageBodyText(Connection.FileName, body, kListServerBodyLimit, lineCount, std::string(), nullptr,
                       false, false, false, nullptr, false, false, nullptr, nullptr, false);
    int carried = 0;
    for (const std::string& raw : SplitText(body, '\n')) {
      const std::string line = Trim(raw);
      // Blank lines (between commands, after a signature) are no commands.
      if (line.empty()) continue;
      if (++carried > kListServerMaxLines) break;
      RunLogged(Connection, "ProcessListServerCommand", [&] {
        ReadListServerSender(r);
        r.List = TUserSetting();
        r.Line = line;
        ProcessListServerCommand(r, false);
        return true;
      });
    }
    return true;
  });
  return true;
}

void InitializeSMTPListCommands() {
  TSMTPDeliveryEntries entries = SMTPDeliveryEntries();
  entries.HandleListServer = ListServerEntry;
  SetSMTPDeliveryEntries(entries);
}

void FinalizeSMTPListCommands() {
  TSMTPDeliveryEntries entries = SMTPDeliveryEntries();
  if (entries.HandleListServer == ListServerEntry) entries.HandleListServer = nullptr;
  SetSMTPDeliveryEntries(entries);
}

}  // namespace gs
