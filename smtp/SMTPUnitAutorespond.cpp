/*
 * Composes and queues the automatic answer to a delivered message: the account's responder text, a
 * return receipt or a size notice. Autorespond carries the whole flow. It drops spam, bulk and
 * auto-submitted mail, applies the account's own conditions, writes a new message file and hands
 * it to SendInternalMail. Two text files in the mailbox folder steer it: one lists senders who get
 * no answer, the other keeps one "<address>;day" line per answered sender. ClaimAnswer reads and
 * updates the second under a lock file, through pure text functions that touch no disk.
 */
#include "smtp/SMTPUnitAutorespond.h"

#include <cmath>
#include <fstream>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnit.h"
#include "accounts/DomainUnitConfig.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitHeaderWords.h"
#include "platform/DateTimeCore.h"
#include "platform/LockFile.h"
#include "platform/SafeSave.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitServer.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitComposed.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitMembersOnly.h"
#include "smtp/SMTPUnitNotices.h"
#include "smtp/SMTPUnitReceived.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitReplies.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

namespace {

constexpr const char* kCRLF = "\r\n";
constexpr const char* kBulk = "bulk";
// The one value of an Auto-Submitted header that still lets a message be answered.
constexpr const char* kAutoSubmittedNo = "no";
constexpr const char* kReplyPrefix = "Re:";
constexpr const char* kReceiptPrefix = "Return Receipt:";
// These lines are what Autorespond itself looks for in an incoming message, so a reply written
// here gets no automatic answer in turn and two responders cannot keep answering each other.
constexpr const char* kAutoReplyHeaders = "Auto-Submitted: auto-replied\r\nPrecedence: bulk\r\n";

// Server message texts.
constexpr const char* kMsgDeliveryUnsuccessful = "Delivery unsuccessful: ";
constexpr const char* kMsgMailboxLimit = "Mailbox has exceeded the limit";
constexpr const char* kMsgMessageTooLong = "The message is too long";
constexpr const char* kMsgFatalErrors = "  ----- The following addresses had permanent fatal errors -----";
constexpr const char* kMsgMailboxSizeExceeded = "The size of this mailbox has exceeded the mailbox limit";
constexpr const char* kMsgMessageSizeExceeded = "The size of the message exceeded the message size limit";
constexpr const char* kMsgReceiptText =
    "A message which requested delivery confirmation recently arrived at this server.";
constexpr const char* kMsgReceiptNote =
    "Note: This Return Receipt only acknowledges that the message was received by the server. There is no guarantee "
    "that the content has been read or understood.";
constexpr const char* kMsgMessageRecipient = "Message Recipient: %s";
constexpr const char* kLogSizeExceeded = "Mailbox size exceeded ";
constexpr const char* kLogReplyTo = "Reply to ";

// Names are passed with their colon and space, as in "To: "; WriteReply relies on this when it
// prints the same string as the label of the line.
std::string Header(const TSMTPConnection& c, const char* name) {
  return GetHeaderValue(c.FileName, name, rhFirst, std::string(), std::string());
}

std::string BareLower(const std::string& address) { return LowerCaseAscii(ExtractAddress(address, true)); }

// The current local day as a whole number; the time of day is cut off, so periods and validity
// ranges change at local midnight.
int64_t Today() { return static_cast<int64_t>(std::floor(NowLocal())); }

// Splits at LF and drops a CR before it, so files with either line end read alike. The empty piece
// after a final line end is removed, while blank lines inside the text stay.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string line : SplitText(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A missing, unreadable or unnamed file reads as empty text. For the callers that means no
// excluded senders, nobody answered yet, or a reply without body text.
std::string ReadAccountFile(const std::string& path) {
  try {
    return !path.empty() && FileExistsUtf8(path, true) ? LoadFileToString(path, false, true, false) : std::string();
  } catch (...) {
    return std::string();
  }
}

std::string MailboxFolder(const TUserSetting& account, const std::string& recipient) {
  return FolderWithDelimiter(AccountMailboxPath(account, ExtractAddress(recipient, true)));
}

// A file of the account's mailbox folder; empty without a folder, so that
// nothing is read or written relative to the working directory.
std::string AccountFile(const TUserSetting& account, const std::string& recipient, const char* name) {
  const std::string folder = MailboxFolder(account, recipient);
  return folder.empty() ? std::string() : folder + name;
}

// A name that stays in its folder: no delimiter, no "." or "..", no
// control character.
bool IsBareFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The loop uses unsigned bytes, so bytes from 128 up, as in UTF-8 names, are not taken for
  // control characters.
  for (unsigned char ch : name)
    if (ch < 32 || ch == 127 || ch == '/' || ch == '\\') return false;
  return true;
}

bool StartsWithText(const std::string& s, const char* prefix) { return StartsWithStr(s, prefix, false); }

// Reads the second item of "name;first-last". Both days are included, and a missing side is open:
// "first-" has no end, "-last" no start, and a single date without a dash is a start only. The
// split is at the first dash, so the dates themselves must be written without one.
bool WithinValidity(const std::string& validity) {
  const std::string dates = Trim(GetListItem(validity, 1));
  if (dates.empty()) return true;
  const size_t dash = dates.find('-');
  const std::string first = Trim(dates.substr(0, dash));
  const std::string last = dash == std::string::npos ? std::string() : Trim(dates.substr(dash + 1));
  const int64_t today = Today();
  if (!first.empty() && static_cast<int64_t>(std::floor(ParseDateText(first))) > today) return false;
  if (!last.empty() && static_cast<int64_t>(std::floor(ParseDateText(last))) < today) return false;
  return true;
}

// Whether the message's To header names the account at the recipient's
// domain.
bool AddressedToAccount(const TSMTPConnection& c, const TUserSetting& account, const std::string& domain) {
  // An unparsable To header counts as not naming the account. Alias may hold several names
  // separated by semicolons, and one match is enough: with "joe;sales", mail to sales at the
  // recipient's domain qualifies.
  TAnsiStringList mailboxes;
  try {
    ParseAddressList(DecodeHeaderText(Header(c, "To: ")), &mailboxes, nullptr, false, false, true, false, false);
  } catch (...) {
    return false;
  }
  const std::string aliases = account.Get(TUserSetting::Alias);
  for (int32_t i = 0; i < mailboxes.GetCount(); ++i) {
    std::string mailbox, mailDomain;
    SplitMailboxDomain(mailboxes.Get(i), mailbox, mailDomain, true);
    if (SameTextAscii(mailDomain, domain) && !mailbox.empty() && ListsIntersect(aliases, mailbox, false, false))
      return true;
  }
  return false;
}

// Under the account's lock: False when the sender was answered recently
// (no answer now), else the answer is recorded and True.
bool ClaimAnswer(const TUserSetting& account, const std::string& recipient, const std::string& target, int32_t mode,
                 int32_t period) {
  const std::string folder = MailboxFolder(account, recipient);
  // Without a folder nothing can be recorded; the answer is still sent.
  if (folder.empty()) return true;
  ForceDirectory(folder, true);
  // The lock spans reading, deciding and saving, so that two deliveries from one sender at the
  // same moment do not both find the list without an entry and both answer.
  TLockFile lock;
  const bool locked = lock.Acquire(folder + kRespondLockFile, true);
  const std::string path = folder + kRespondFile;
  // Existence and the old text are taken before the save, because the directory cache is told the
  // growth in bytes, not the new size: a list going from 40 to 65 bytes reports 25.
  const bool existed = FileExistsUtf8(path, true);
  const std::string text = ReadAccountFile(path);
  const std::string address = "<" + BareLower(target) + ">";
  const int64_t today = Today();
  if (WasRespondedRecently(text, address, mode, period, today)) return false;
  // A failed save keeps the old list whole; the answer is still sent.
  const std::string updated = RespondFileWithAnswer(text, address, today);
  if (SaveFileSafely(path, updated, ".tmp")) {
    if (IDirectoryCache* cache = DirectoryCache())
      cache->AddFile(path, static_cast<int64_t>(updated.size()) - static_cast<int64_t>(text.size()), existed);
  }
  if (locked) lock.Unlock();
  return true;
}

void Log(const std::string& text) { WriteLogLine(CurrentLogThreadId(), ltSMTP, kLogSystemSource, text, 1, 0); }

// For an account of type aaUser the texts speak of a full mailbox, for other types of a message
// that is too long. The original Subject and Date are quoted in the body so that the sender can
// tell which message failed.
void WriteSizeNotice(std::ostream& out, TSMTPConnection& c, const TUserSetting& account, const std::string& target,
                     const std::string& address) {
  const bool user = account.Get(TUserSetting::Attribute) == aaUser;
  const std::string subject = std::string(kMsgDeliveryUnsuccessful) + (user ? kMsgMailboxLimit : kMsgMessageTooLong);
  WriteMessageHeaders(out, ServerSenderAddress(DomainByIndex(0)), target, subject, c.ClientSocket, false, false, true,
                      std::string(), std::string());
  // An empty header line is left out, since a blank line here would end the header block early.
  for (const std::string& line : {InReplyToHeader(c), ReferencesHeader(c)})
    if (!line.empty()) out << line << kCRLF;
  out << kCRLF << subject << kCRLF << kCRLF << kMsgFatalErrors << kCRLF << address << kCRLF << kCRLF
      << (user ? kMsgMailboxSizeExceeded : kMsgMessageSizeExceeded) << kCRLF << kCRLF
      << "Subject: " << DecodeHeaderText(Header(c, "Subject: ")) << kCRLF << "Date: " << Header(c, "Date: ") << kCRLF;
  Log(kLogSizeExceeded + address);
}

// Writes either the responder text or, with responder false, a return receipt quoting the
// original's main headers. The composed headers must come without a closing blank line, because
// the automatic-reply headers are added after them and the block is closed here.
void WriteReply(std::ostream& out, TSMTPConnection& n, TSMTPConnection& c, const TUserSetting& account, bool responder,
                const std::string& recipient, const std::string& domain, const std::string& target,
                const std::string& subject) {
  // Only the first alias forms the address: "joe;sales" gives joe at the domain.
  const std::string address = CutAtSemicolon(account.Get(TUserSetting::Alias)) + "@" + domain;
  std::string from = "<" + address + ">";
  const std::string name = account.Get(TUserSetting::Name);
  if (!name.empty()) from = "\"" + name + "\" " + from;
  if (responder) {
    // A filled ReplyFrom replaces the whole From value, display name included.
    const std::string replyFrom = Trim(account.Get(UserFields::ReplyFrom));
    if (!replyFrom.empty()) from = replyFrom;
  }
  const std::string body = responder ? FindResponderFile(account, recipient, domain) : std::string();
  ISMTPContentSecurity& security = SMTPContentSecurity();
  out << security.WriteComposedHeaders(n, body, !body.empty(), &c, from, target, subject) << kAutoReplyHeaders << kCRLF;
  if (responder) {
    for (const std::string& raw : Lines(ReadAccountFile(body))) {
      const std::string line = security.ExpandVariables(c, raw, true, false);
      // A line starting with a dot gets a second one, as SMTP message data requires, since a lone
      // dot would end the message. The test follows the expansion of variables, so a dot that
      // comes from a variable is covered too.
      out << (!line.empty() && line[0] == '.' ? "." : "") << line << kCRLF;
    }
  } else {
    out << kMsgReceiptText << kCRLF << kCRLF << kMsgReceiptNote << kCRLF << kCRLF;
    for (const char* h : {"Message-Id: ", "From: ", "To: ", "Subject: ", "Date: "}) out << h << Header(c, h) << kCRLF;
    out << kCRLF << FormatAnsi(kMsgMessageRecipient, {recipient}) << kCRLF;
  }
  Log(kLogReplyTo + target);
}

}  // namespace

// A line holds patterns separated by semicolons, and one match is enough. A leading "@" is
// dropped; a pattern that still contains "@" is compared with the whole sender, any other with the
// domain alone. So "@example.com" and "example.com" both match every sender of that domain, while
// "joe@*" matches joe at any domain.
bool MatchNoRespondLine(const std::string& Line, const std::string& Sender, const std::string& SenderDomain) {
  const std::string sender = LowerCaseAscii(Sender), domain = LowerCaseAscii(SenderDomain);
  for (std::string pattern : SplitText(Line, ';')) {
    pattern = LowerCaseAscii(Trim(pattern));
    if (!pattern.empty() && pattern[0] == '@') pattern.erase(0, 1);
    if (pattern.empty()) continue;
    const bool whole = pattern.find('@') != std::string::npos;
    if (WildcardMatch(whole ? sender : domain, pattern, false)) return true;
  }
  return false;
}

bool IsNoRespondSender(const std::string& Sender, const TUserSetting& Account, const std::string& Recipient) {
  const std::string sender = BareLower(Sender);
  // Without a sender address there is nobody to answer, so this counts as excluded.
  if (sender.empty()) return true;
  std::string mailbox, domain;
  SplitMailboxDomain(sender, mailbox, domain, false);
  for (std::string line : Lines(ReadAccountFile(AccountFile(Account, Recipient, kNoRespondFile)))) {
    if (line.size() > kResponderLineMax) line.resize(kResponderLineMax);
    line = Trim(StripComments(line, 0));
    if (!line.empty() && MatchNoRespondLine(line, sender, domain)) return true;
  }
  return false;
}

// The first line whose address equals Address exactly decides, so the caller must pass the stored
// form, lower case in angle brackets. Day is set only when True is returned, and is 0 when the
// stored day is missing, not a plain number or not positive.
bool FindRespondLine(const std::string& Text, const std::string& Address, int64_t& Day) {
  for (std::string line : Lines(Text)) {
    if (line.size() > kResponderLineMax) line.resize(kResponderLineMax);
    if (GetListItem(line, 0) != Address) continue;
    const std::string day = Trim(GetListItem(line, 1));
    char* end = nullptr;
    const long long value = std::strtoll(day.c_str(), &end, 10);
    Day = (!day.empty() && end && *end == '\0' && value > 0) ? value : 0;
    return true;
  }
  return false;
}

// Replaces the sender's first line in place, drops further lines for the same address and appends
// a line when there was none, so one entry per address remains. Other lines are kept at full
// length; only the comparison uses the cut line, to agree with FindRespondLine.
std::string RespondFileWithAnswer(const std::string& Text, const std::string& Address, int64_t Day) {
  const std::string answered = Address + ";" + std::to_string(Day);
  std::string out;
  bool written = false;
  for (const std::string& line : Lines(Text)) {
    if (GetListItem(line.substr(0, kResponderLineMax), 0) == Address) {
      if (written) continue;
      out += answered + kCRLF;
      written = true;
    } else {
      out += line + kCRLF;
    }
  }
  if (!written) out += answered + kCRLF;
  return out;
}

// A sender without a line was not answered. One with a line counts as answered for good unless the
// mode is rPeriod and the day is known: with day 45000 and period 7, days up to 45006 give True
// and 45007 gives False.
bool WasRespondedRecently(const std::string& Text, const std::string& Address, int32_t Mode, int32_t Period,
                          int64_t Today) {
  int64_t day = 0;
  if (!FindRespondLine(Text, Address, day)) return false;
  return !(Mode == rPeriod && day > 0 && Today >= day + Period);
}

// Picks the file of the responder text: the one in the mailbox folder unless the account names a
// text of a local domain. The result need not exist; ReadAccountFile then yields an empty body.
std::string FindResponderFile(const TUserSetting& Account, const std::string& Recipient, const std::string& Domain) {
  const std::string own = AccountFile(Account, Recipient, kResponderFile);
  const std::string name = Trim(GetListItem(Account.Get(UserFields::RespondWithValidity), 0));
  // A named text is a file of the domain's own folder, never a path.
  if (name.empty() || !IsBareFileName(name) || !IsLocalDomain(Domain, true)) return own;
  const auto named = [&name](const std::string& domain) {
    return ConfigFilePath(domain + "/" + kAutoRespondFolder + "/" + name, std::string(), false);
  };
  const std::string path = named(Domain);
  if (FileExistsUtf8(path, true)) return path;
  // An alias domain without the named file borrows it from the first domain it points to, provided
  // that one is local.
  TDomainConfig config;
  if (LoadDomainConfig(Domain, config) && config.Get(TDomainConfig::DomainType) == dtAlias) {
    const std::string target = LowerCaseAscii(Trim(GetListItem(GetDomainDomainTo(Domain), 0)));
    if (!target.empty() && IsLocalDomain(target, true)) return named(target);
  }
  return path;
}

void Autorespond(TSMTPConnection& Connection, const TUserSetting& Account, int32_t Mode, const std::string& Recipient) {
  TSMTPConnection& c = Connection;
  try {
    if (IsMessageSpam(c)) return;
    if (SameTextAscii(Trim(Header(c, "Precedence: ")), kBulk)) return;
    bool found = false;
    const std::string autoSubmitted =
        Trim(ReadHeaderValue(c.FileName, "Auto-Submitted: ", found, rhFirst, std::string(), std::string()));
    // Found tells a missing header from an empty one: without the header the answer goes on, while
    // an empty value stops it just as "auto-replied" does.
    if (found && !SameTextAscii(autoSubmitted, kAutoSubmittedNo)) return;

    std::string mailbox, domain;
    SplitMailboxDomain(ExtractAddress(Recipient, true), mailbox, domain, false);
    const uint8_t respond = Account.Get(UserFields::Respond);
    // One byte holds both settings: the low two bits are the mode, the upper six the period in
    // days, at most 63. A value of 30 gives mode 2 and period 7.
    const int32_t responderMode = respond & 3, period = respond >> 2;
    // Answers go to the envelope return path only (RFC 3834): a
    // "Reply-To: " or "Return-Receipt-To: " naming another address never
    // redirects them.
    const std::string target = ExtractAddress(c.From);
    std::string subject;
    const bool responder = responderMode != rNone;
    // A size notice skips this whole block: the sender must learn of the failed delivery even when
    // excluded, outside the validity dates or already answered.
    if (Mode != kRespondSizeNotice) {
      if (IsNoRespondSender(c.From, Account, Recipient)) return;
      if (!WithinValidity(Account.Get(UserFields::RespondWithValidity))) return;
      subject = DecodeHeaderText(Header(c, "Subject: "));
      if (responder) {
        if (Account.Get(UserFields::RespondOnlyIfToMe) && !AddressedToAccount(c, Account, domain)) return;
        if (!StartsWithText(subject, kReplyPrefix)) subject = "Re: " + subject;
        // The claim follows the other responder conditions because it records the answer; a
        // message they reject leaves no entry. Modes other than these two answer each time and
        // keep no record.
        if ((responderMode == rOnce || responderMode == rPeriod) &&
            !ClaimAnswer(Account, Recipient, target, responderMode, period))
          return;
      } else {
        // A receipt only for a message that asks for one.
        if (Trim(Header(c, "Return-Receipt-To: ")).empty()) return;
        if (!StartsWithText(subject, kReceiptPrefix)) subject = "Return Receipt: " + subject;
      }
      // The check gets a copy, so target stays unchanged whatever is done to the argument.
      std::string checked = target, reply;
      if (!CheckAddressSyntax(checked, reply, true)) return;
    }
    // Mail with a null return path is itself a notice or bounce, so neither replies nor size
    // notices are sent back to it.
    if (target.empty() || target == kNullSender) return;
    if (IsMembersOnlyList(target)) {
      // The answer would be a post by the account: it must be allowed to.
      TSMTPConnection poster;
      // The list's permission is checked for the account's own address, although the reply travels
      // under a no-reply envelope sender. A size notice is checked with the null sender it really
      // uses.
      poster.From = "<" + CutAtSemicolon(Account.Get(TUserSetting::Alias)) + "@" + domain + ">";
      if (Mode == kRespondSizeNotice) poster.From = kNullSender;
      TUserSetting list;
      if (!GetAccountSetting(ExtractAddress(target, true), list) || !MayPostToList(poster, list, target)) return;
    }

    TSMTPConnection n;
    // The count carries over from the answered message, so a chain of generated messages does not
    // start again from zero.
    n.RecurseCount = c.RecurseCount;
    // The null return path of a size notice keeps a failed one from producing a bounce of its own.
    n.From = Mode == kRespondSizeNotice
                 ? std::string(kNullSender)
                 : "<" + MakeNoReplyAddress(SMTPAccountServices().AccountPrimaryAddress(Account), 1) + ">";
    n.MsgID = NewUniqueID();
    std::ofstream out;
    if (!CreateServerMailFile(n.FileName, out)) return;
    if (Mode == kRespondSizeNotice)
      WriteSizeNotice(out, c, Account, target,
                      "<" + CutAtSemicolon(Account.Get(TUserSetting::Alias)) + "@" + domain + ">");
    else
      WriteReply(out, n, c, Account, responder, Recipient, domain, target, subject);
    // Closing flushes the buffered rest, so the stream is tested only afterwards; a full disk may
    // show up just here. The incomplete file is then deleted instead of being sent.
    out.close();
    if (!out) {
      DeleteFileUtf8(n.FileName, true);
      return;
    }
    SendInternalMail(n, target + ";", true, false, false);
    ClearSMTPConnection(n, false, true);
  } catch (...) {
    // A failed answer never stops the delivery it belongs to.
  }
}

// This entry and the next share one signature without a mode, so a caller can use either in the
// same way; each fixes the mode for Autorespond.
void AutorespondEntry(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Recipient) {
  Autorespond(Connection, Account, kRespondReply, Recipient);
}

void SizeNoticeEntry(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Recipient) {
  Autorespond(Connection, Account, kRespondSizeNotice, Recipient);
}

}  // namespace gs
