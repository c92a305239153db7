/*
 * Keeps requests awaiting confirmation in a text file beside the list server's list file, and
 * answers whether a list or a sender belongs to a list server. A caller makes a token, stores it
 * with the member, list and command, and later hands in a reply's text to get that request back
 * once. Adding and checking each read and rewrite the file under one shared lock, so neither loses
 * the other's change. The membership tests only read settings, the list file and group data, and
 * take no lock here.
 */
#include "smtp/SMTPUnitListServer.h"

#include <vector>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/DomainUnit.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "platform/RandomSource.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "smtp/SMTPUnitListMembers.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

namespace {

constexpr const char* kCRLF = "\r\n";

// An empty name means the list server has no list file; both the adding and the checking side stop
// on it.
std::string ConfirmFile(const TUserSetting& listServer) {
  const std::string list = ListServerListFile(listServer);
  return list.empty() ? std::string() : list + kListConfirmSuffix;
}

// Hyphen and underscore count as part of a word, so "ab12-x" does not hold "ab12" as a word of its
// own.
bool IsTokenChar(char c) { return IsWordChar(c) || c == '-' || c == '_'; }

// Whether Token stands in Text as a word of its own.
bool HasTokenWord(const std::string& text, const std::string& token) {
  if (token.empty()) return false;
  // The search resumes one character after a rejected hit, so an embedded hit does not hide a
  // later whole one. With "ab1" in "xab1 ab1", the hit at 1 fails on the "x" before it and the hit
  // at 5 is accepted.
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
    const size_t after = at + token.size();
    if ((at == 0 || !IsTokenChar(text[at - 1])) && (after == text.size() || !IsTokenChar(text[after]))) return true;
  }
  return false;
}

// "mailbox@domain" with the domain in lower case; "[group]" references
// stay as they are.
std::string NormalizedList(const std::string& list) {
  std::string out;
  for (const std::string& raw : SplitText(list, ';')) {
    const std::string item = Trim(raw);
    if (item.empty()) continue;
    if (item.front() == '[') {
      out += item + ";";
      continue;
    }
    std::string mailbox, domain;
    SplitMailboxDomain(item, mailbox, domain, false);
    out += mailbox + "@" + domain + ";";
  }
  return out;
}

}  // namespace

std::string DomainOrPrimary(const std::string& address) {
  const std::string domain = GetAddressDomain(address);
  return domain.empty() ? DomainByIndex(0) : domain;
}

std::string ListServerListFile(const TUserSetting& ListServer) {
  return ConfinedConfigFilePath(GetToken(ListServer.Get(ListFields::MailingListFile), 0, ';'));
}

std::string NewListConfirmationToken() {
  std::string bytes(kListConfirmTokenBytes, '\0');
  RandomBytes(bytes.data(), bytes.size());
  return StrToHex(bytes, false);
}

void AddListConfirmation(const TUserSetting& ListServer, const std::string& Member, const std::string& ListName,
                         const std::string& Token, const std::string& Command, TDateTime Now) {
  const std::string file = ConfirmFile(ListServer);
  // An empty token would be found in every reply.
  if (file.empty() || Trim(Token).empty()) return;
  // The command is stored encoded; the other fields as they stand, so none
  // may end the entry early.
  if (HoldsLineBreakOrNul(Member) || HoldsLineBreakOrNul(ListName) || HoldsLineBreakOrNul(Token)) return;
  const std::string line = Member.substr(0, Member.find(';')) + ";" + ListName + ";" +
                           std::to_string(DateTimeToFileDate(Now == 0 ? NowLocal() : Now)) + ";" + Token + ";" +
                           URLEncode(Command, false) + kCRLF;
  // The checking side takes the same lock number, so its rewrite cannot fall between this load and
  // save.
  TThreadLockGuard guard(kListServerThreadLock, kConfirmAddLockTag);
  std::string text = LoadFileToString(file, false, true, false);
  // A last line without its line end would otherwise run together with the new request.
  if (!text.empty() && text.back() != '\n') text += kCRLF;
  SaveStringToFile(text + line, file, false, false, true, true);
}

bool CheckListConfirmation(const TUserSetting& ListServer, std::string& Member, const std::string& Text,
                           std::string& ListName, std::string& Command, bool AnyMember, TDateTime Now) {
  const std::string file = ConfirmFile(ListServer);
  if (file.empty()) return false;
  if (Now == 0) Now = NowLocal();
  // The whole read-change-write under the list server's lock: a request
  // added meanwhile must not be lost by the rewrite.
  TThreadLockGuard guard(kListServerThreadLock, kConfirmCheckLockTag);
  const std::string text = LoadFileToString(file, false, true, false);
  if (text.empty()) return false;
  std::vector<std::string> lines = SplitFileLines(text);
  const std::string member = ExtractAddress(Member);
  bool matched = false, changed = false;
  // Walking from the end meets the newest request first and keeps the lower indexes valid after an
  // erase. The walk stops at the first match, so expired lines above it stay until a later search.
  for (size_t i = lines.size(); i-- > 0;) {
    const std::string& line = lines[i];
    TDateTime when = 0;
    // A line whose time cannot be read is passed over: it neither matches nor expires.
    if (!TryFileDateToDateTime(AnsiToInt(GetToken(line, 2, ';')), when)) continue;
    // Times count in days, so 1/6 is four hours: a request of 10:00 still holds at 14:00 exactly
    // and is dropped after that.
    if (Now > when + kListConfirmValidity) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      changed = true;
      continue;
    }
    const std::string entryMember = GetToken(line, 0, ';');
    if (!AnyMember && !SameTextAscii(ExtractAddress(entryMember), member)) continue;
    if (!HasTokenWord(Text, GetToken(line, 3, ';'))) continue;
    // The three results are written only on a match; otherwise the caller's strings keep their
    // values.
    Member = entryMember;
    ListName = GetToken(line, 1, ';');
    Command = URLDecode(GetToken(line, 4, ';'), false);
    // The fields had to be copied out first, because line refers to the very element erased here.
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    matched = changed = true;
    break;
  }
  // Expired lines are written out of the file even when no request matched; an untouched file is
  // not saved again.
  if (changed) {
    std::string rest;
    for (const std::string& line : lines)
      if (!Trim(line).empty()) rest += line + kCRLF;
    SaveStringToFile(rest, file, true, false, true, true);
  }
  return matched;
}

bool IsListServedByListServer(const TUserSetting& ListServer, const std::string& ListServerAddress,
                              const std::string& ListAddress) {
  const std::string listFile = ListServerListFile(ListServer);
  if (listFile.empty() || ListServer.Get(ListFields::SendAllLists) != alListFile)
    return SameTextAscii(DomainOrPrimary(ListAddress), DomainOrPrimary(ListServerAddress));
  // With a list file as the source, the domain alone does not count: the list's address must equal
  // that of a line.
  const std::string wanted = ExtractAddress(ListAddress, true);
  if (wanted.empty()) return false;
  for (const std::string& line : SplitFileLines(LoadFileToString(listFile, false, true, true)))
    if (SameTextAscii(ExtractAddress(Trim(line.substr(0, kMemberLineMax)), true), wanted)) return true;
  return false;
}

bool IsListServerOwner(const std::string& SenderAddresses, const TUserSetting& ListServer) {
  const std::string senders = NormalizedList(SenderAddresses);
  const std::string owners = NormalizedList(ListServer.Get(ListFields::OwnerAddress));
  // Pattern groups ("groups.dat") through the intersection; a reference to a
  // group account through that group's members.
  if (ListsIntersect(senders, owners, true, false)) return true;
  // Only bracketed owners get here, and each is tried against each sender until one is found to be
  // a member.
  ISMTPAccountServices& accounts = SMTPAccountServices();
  for (const std::string& owner : SplitText(owners, ';')) {
    if (owner.empty() || owner.front() != '[') continue;
    for (const std::string& sender : SplitText(senders, ';'))
      if (!sender.empty() && accounts.ExpandGroupMembers(owner, sender, false)) return true;
  }
  return false;
}

}  // namespace gs
