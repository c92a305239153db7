/*
 * Delivers a message to one account, either into its mailbox or, for a queue account, as a file
 * with a short envelope in the account's folder. HandleUserMail applies the recipient's changes
 * first, stores the result, and then runs forward, copies and automatic answer. The steps pass the
 * message along through the record's FileName: each change may point it at a new private file, and
 * later steps read whatever it names. TPrivateCopy puts the original name back at the end, so the
 * next recipient starts from the unchanged message.
 */
#include "smtp/SMTPUnitUser.h"

#include <exception>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitPaths.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnit.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitForward.h"
#include "smtp/SMTPUnitHeaderEdits.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitReplies.h"
#include "smtp/SMTPUnitSMIME.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/SMTPUnitTrace.h"

namespace gs {

namespace {

inline constexpr const char* kLineBreak = "\r\n";
inline constexpr const char* kFromLine = "From: ";
inline constexpr const char* kToLine = "To: ";
inline constexpr const char* kHandleETRNMail = "HandleETRNMail";
inline constexpr const char* kLineBreakRefusedFormat = "HandleETRNMail: %s refused, it holds a line break";
inline constexpr uint8_t kCopyFilterIncoming = 1;  // CopiesFlags: filter incoming copies

// The rules' message-flag bits and the stored flags they stand for.
constexpr struct {
  int32_t Rule;
  int32_t Stored;
} kMessageFlagMap[] = {
    {1, 0x8},       {2, 0x2},       {4, 0x400},     {8, 0x200},     {16, 0x2000},
    {32, 0x4000},   {64, 0x8000},   {128, 0x10000}, {256, 0x20000}, {512, 0x40000},
};

// Each name keeps its colon and blank, because EncryptedMessageHeaders uses it both to look the
// header up and to write it out again.
constexpr const char* kReadableHeaders[] = {"Subject: ", "From: ", "To: ", "Reply-To: ",
                                            "Disposition-Notification-To: ", "Message-Id: "};
constexpr const char* kExtensionHeaders = "X-";

// The private copy of the message file for one recipient: made by the first
// change, replaced by each further one, deleted at the end, when the record
// gets the message's own file back. A change that did not happen leaves the
// message's own file in place, and that file is never deleted here.
class TPrivateCopy {
public:
  explicit TPrivateCopy(TSMTPConnection& c) : FConnection(c) {}
  ~TPrivateCopy() {
    // An empty FSaved means that no change was begun, an equal name that none took effect; in both
    // cases the current file is the message's own. Otherwise the copy is deleted before the name
    // is restored, as FileName is the only place that holds the copy's name.
    if (FSaved.empty() || FConnection.FileName == FSaved) return;
    DeleteFileUtf8(FConnection.FileName, true);
    FConnection.FileName = FSaved;
  }
  TPrivateCopy(const TPrivateCopy&) = delete;
  TPrivateCopy& operator=(const TPrivateCopy&) = delete;

  // Before a change: whether the change may delete the current file.
  bool Begin() {
    // Only the first call remembers the name. With m as the message's file, that call gives False
    // and the change makes t1; the next gives True, so t1 may go once t2 replaces it. Call this
    // before FileName changes, or the original name is lost.
    if (FSaved.empty()) FSaved = FConnection.FileName;
    return FConnection.FileName != FSaved;
  }

private:
  TSMTPConnection& FConnection;
  std::string FSaved;
};

// ForwardingSource names the account while its forward or copies run.
class TForwardingSource {
public:
  TForwardingSource(TSMTPConnection& c, const TUserSetting& account) : FConnection(c) {
    c.ForwardingSource = SMTPAccountServices().AccountAddress(account);
  }
  // Clears the name when an exception leaves the scope as well, so later mail of this record is
  // not credited to the account.
  ~TForwardingSource() { FConnection.ForwardingSource.clear(); }
  TForwardingSource(const TForwardingSource&) = delete;
  TForwardingSource& operator=(const TForwardingSource&) = delete;

private:
  TSMTPConnection& FConnection;
};

// Without a mailbox path or a certificate file the message stays as it is, with no log line. When
// the encryption itself fails, the half-made file is removed, the failure is logged and FileName
// still names the unencrypted message, which delivery goes on with.
void Encrypt(TSMTPConnection& c, const TUserSetting& account, TPrivateCopy& copy) {
  const std::string mailbox = FullMailboxPath(account.Get(UserFields::MailBoxPath));
  if (mailbox.empty()) return;
  const std::string certificate = mailbox + kCertificateFile;
  if (!FileExistsUtf8(certificate, true)) return;
  const std::string headers = EncryptedMessageHeaders(c.FileName);
  // The encrypted content is what the reader gets: without the SMTP
  // dot-stuffing, which the store could no longer take off inside it.
  const std::string content = ConvertDotStuffing(c.FileName, 1, false, std::string());
  if (content.empty()) return;
  const std::string encrypted = ServiceTempFileName(kEditedFileExtension, false);
  // Taken while FileName still names the old file. The old private copy is deleted only after the
  // encryption succeeded, so a failure leaves a file to deliver.
  const bool deleteOld = copy.Begin();
  const bool done = !encrypted.empty() && EncryptFileSMIME(content, encrypted, {certificate}, headers);
  DeleteFileUtf8(content, true);
  if (done) {
    if (deleteOld) DeleteFileUtf8(c.FileName, true);
    c.FileName = encrypted;
    return;
  }
  if (!encrypted.empty()) DeleteFileUtf8(encrypted, true);
  DeliveryLogLine(c, FormatAnsi(kEncryptFailedFormat, {AccountMailboxPath(account, std::string())}),
                  kDeliveryProblemLevel);
}

// The recipient's rule flags: priority, encryption; the stored message
// flags they ask for.
int32_t ApplyRuleFlags(TSMTPConnection& c, const TUserSetting& account, TPrivateCopy& copy) {
  int32_t flags = 0;
  GetRecipientAttribute(c, c.CurrentRecipient, aiFlags, flags);
  if (flags & kFlagPriority) {
    const bool deleteOld = copy.Begin();
    // Bits 2 to 4 hold the priority: 0x0C shifted right by 2 gives 3. The header is set before the
    // encryption, which then reads the file that already has it.
    ReplaceMessageFileHeader(c.FileName, kPriorityHeader, std::to_string((flags >> 2) & 7), deleteOld, true);
  }
  if (flags & kFlagEncrypt) Encrypt(c, account, copy);
  // Bits 6 to 15 are the ten message flags, one for each row of the map: 0x80 shifted right by 6
  // is 2, stored as 0x2.
  return (flags & kFlagMessageFlags) ? RuleMessageFlags((flags >> 6) & 0x3FF) : 0;
}

}  // namespace

// A tag with non-ASCII characters comes back as an encoded word, the form a header can carry;
// RemoveSubjectTag compares the subject with this same form.
std::string ExpandedSpamSubjectTag(TSMTPConnection& Connection, const std::string& TagText) {
  std::string tag = SMTPContentSecurity().ExpandVariables(Connection, TagText, false, false);
  if (HasNonAsciiChars(tag, 0)) tag = EncodeHeaderWord(tag, "utf-8", meQuoted);
  return tag;
}

namespace {

// Takes the spam subject tag off for a recipient antispam does not apply
// to.
void RemoveSubjectTag(TSMTPConnection& c, TPrivateCopy& copy, const TSMTPEngineSettings& settings) {
  const std::string tag = ExpandedSpamSubjectTag(c, settings.SpamSubjectTagText);
  // An empty tag would match the start of any subject and cause a pointless rewrite.
  if (tag.empty()) return;
  bool found = false;
  const std::string subject = ReadHeaderValue(c.FileName, kSubjectHeader, found, rhFirst, std::string(), std::string());
  // Only a tag at the very start counts, compared exactly. With the tag "[Spam]", "[Spam] Hello"
  // becomes "Hello", while "Re: [Spam] Hello" is left alone.
  if (!found || subject.compare(0, tag.size(), tag) != 0) return;
  const std::string rest = TrimCharSet(subject.substr(tag.size()), TSysCharSet(" \t\r\n"));
  const bool deleteOld = copy.Begin();
  ReplaceMessageFileHeader(c.FileName, kSubjectHeader, rest, deleteOld, false);
}

// The spam folder and subject-tag decision for this recipient.
void SpamStep(TSMTPConnection& c, const TUserSetting& account, uint16_t spamAction, TPrivateCopy& copy,
              bool& toSpamFolder, bool& spamForRecipient) {
  const TSMTPEngineSettings settings = SMTPEngineSettings();
  // On this early return both results keep the caller's values, so the caller must set them to
  // false first.
  if (!settings.Antispam || !(IsMessageSpam(c) || spamAction == saSpam)) return;
  spamForRecipient = SMTPContentSecurity().IsAntispamApplicable(c, account, false, false);
  const TSpamFoldermode mode = account.Get(UserFields::SpamFolder);
  // The account's own folder mode decides; only the default mode asks the server setting. The mark
  // spamForRecipient is independent of the folder and later also stops the automatic answer.
  toSpamFolder = spamForRecipient && (mode == sfmFolder || (mode == sfmDefault && settings.SpamFolderByDefault));
  if (spamForRecipient || !settings.SpamSubjectTag) return;
  toSpamFolder = false;
  RemoveSubjectTag(c, copy, settings);
}

void ForwardAndCopies(TSMTPConnection& c, const TUserSetting& account, const std::string& address,
                      bool spamForRecipient) {
  const std::string forwardTo = Trim(account.Get(UserFields::ForwardTo));
  if (!forwardTo.empty()) {
    // The scope ends with this block, so the name is gone again before the copies set it anew and
    // before the automatic answer runs.
    TForwardingSource source(c, account);
    AccountForward(c, forwardTo, MakeNoReplyAddress(c.From, account.Get(TUserSetting::TrueDomainIndex)), false, true,
                   true, &account, true);
  }
  const std::string copies = account.Get(UserFields::MailIn);
  if (!copies.empty()) {
    TForwardingSource source(c, account);
    EmailCopy(c, c.FileName, SMTPContentSecurity().ExpandAccountVariables(c, account, copies),
              account.Get(UserFields::AccountType), (account.Get(UserFields::CopiesFlags) & kCopyFilterIncoming) != 0,
              MakeNoReplyAddress(address, 1), true);
  }
  const TSMTPDeliveryEntries& entries = SMTPDeliveryEntries();
  // Spam is still forwarded and copied but gets no automatic answer. Either the account's own
  // responder or the server-wide one is enough to ask for an answer.
  if (!spamForRecipient && (account.Get(UserFields::Respond) != rNone || SMTPEngineSettings().ServerResponder) &&
      entries.Autorespond)
    entries.Autorespond(c, account, address);
}

}  // namespace

// Bits without a row are ignored. 5 is 1 and 4, which gives 0x8 and 0x400, together 0x408.
int32_t RuleMessageFlags(int32_t RuleFlags) {
  int32_t stored = 0;
  for (const auto& bit : kMessageFlagMap)
    if (RuleFlags & bit.Rule) stored |= bit.Stored;
  return stored;
}

std::string EncryptedMessageHeaders(const std::string& FileName) {
  std::string headers;
  bool found = false;
  for (const char* name : kReadableHeaders) {
    const std::string value = ReadHeaderValue(FileName, name, found, rhFirst, std::string(), std::string());
    if (found) headers += name + value + kLineBreak;
  }
  // Added without a name or a line end, unlike the headers above, so the raw text has to bring
  // both itself.
  headers += ReadHeaderValue(FileName, kExtensionHeaders, found, rhRaw, std::string(), std::string());
  return headers;
}

bool HandleUserMail(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address,
                    uint16_t SpamAction) {
  TSMTPConnection& c = Connection;
  if (SMTPEngineSettings().UserStatistics)
    SMTPAccountServices().UpdateAccountAccess(Account, ISMTPAccountServices::akLastReceived, std::string());
  bool result = true;
  bool spamForRecipient = false;
  {
    // The block keeps the private copy alive until forward and copies have read it, so they send
    // the changed message, not the original.
    TPrivateCopy copy(c);
    const int32_t messageFlags = ApplyRuleFlags(c, Account, copy);
    std::string edits;
    if (GetRecipientAttribute(c, c.CurrentRecipient, aiHeader, edits) && !edits.empty()) {
      const bool deleteOld = copy.Begin();
      // Comes after the rule flags, so for an encrypted message the edits work on the headers of
      // the encrypted file.
      SMTPContentSecurity().ApplyEditHeaders(c, edits, deleteOld);
    }

    // With a remote address, or with the NULL_ flag, nothing is stored and result stays true, so
    // the forward and copies below still run.
    if (Account.Get(UserFields::UseRemoteAddress)) {
      AccountForward(c, Trim(Account.Get(UserFields::RemoteAddress)), std::string(), false, false, false, nullptr,
                     true);
    } else if (!Account.Get(UserFields::NULL_)) {
      if (Account.Get(UserFields::XEnvelopeTo)) {
        const bool deleteOld = copy.Begin();
        AddMessageFileHeader(c.FileName, kEnvelopeToHeader, GetListItem(c.Recipient, c.CurrentRecipient), deleteOld);
      }
      bool toSpamFolder = false;
      SpamStep(c, Account, SpamAction, copy, toSpamFolder, spamForRecipient);
      result = CopyMessageToMailboxFolder(c, ExtractAddress(Address, true), Account, toSpamFolder, std::string(),
                                          messageFlags, spamForRecipient, false);
    }
    // A failed store skips forward, copies and answer, so a message reported as not delivered has
    // not already been sent on from here.
    if (result) ForwardAndCopies(c, Account, Address, spamForRecipient);
  }
  return result;
}

bool HandleETRNMail(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& /*Address*/) {
  TSMTPConnection& c = Connection;
  std::string list = Trim(Account.Get(UserFields::ForwardTo));
  // The separator is added before it is known whether a second address follows: "a@x" with remote
  // "b@y" gives "a@x;b@y", without one "a@x;".
  if (!list.empty()) list += ";";
  if (Account.Get(UserFields::UseRemoteAddress)) list += Trim(Account.Get(UserFields::RemoteAddress));
  // Mail from the null sender, such as a bounce, is not forwarded; copies and the queue file are
  // still made.
  if (c.From != kNullSender)
    AccountForward(c, list, MakeNoReplyAddress(c.From, Account.Get(TUserSetting::TrueDomainIndex)), false, false, true,
                   nullptr, true);
  const std::string copies = Account.Get(UserFields::MailIn);
  if (!copies.empty())
    EmailCopy(c, c.FileName, SMTPContentSecurity().ExpandAccountVariables(c, Account, copies),
              Account.Get(UserFields::AccountType), (Account.Get(UserFields::CopiesFlags) & kCopyFilterIncoming) != 0,
              std::string(), true);

  const std::string recipient = GetListItem(c.Recipient, c.CurrentRecipient);
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{kFromLine, c.From},
                                    std::pair<const char*, const std::string&>{kToLine, recipient}}) {
    // Both values become envelope lines ended by CR LF. A value such as "a@x", CR LF, "To: c@z"
    // would add a recipient line of its own, so it is refused before a file is made.
    if (value.find_first_of("\r\n") != std::string::npos) {
      DeliveryLogLine(c, FormatAnsi(kLineBreakRefusedFormat, {std::string(name)}), kDeliveryProblemLevel);
      return false;
    }
  }
  const std::string folder = FullMailboxPath(Account.Get(UserFields::MailBoxPath));
  if (folder.empty()) return false;
  const std::string target = UniqueFileName(folder, kPOP3FileExtension, false, std::string());
  if (target.empty()) return false;
  return RunLogged(c, kHandleETRNMail, [&] {
    // The envelope goes in front of the message, for example "From: a@x" and "To: b@y", each with
    // its CR LF. An exception while writing is logged and gives False.
    return AppendToQueueFile(target, c.FileName, kFromLine + c.From + kLineBreak + kToLine + recipient + kLineBreak);
  });
}

}  // namespace gs
