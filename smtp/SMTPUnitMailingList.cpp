/*
 * Takes a message sent to a mailing list through limits, moderation, distribution and the copy for
 * its owner. HandleMailingListMail lets the steps of TListDelivery work on a copy whose name
 * stands in the connection's FileName; a step may put another file there, and the original name
 * returns at the end. The steps run in a fixed order and steer one another through the record's
 * flags. A message held for the owner waits as a file in the list's folder, and the subject of the
 * approval request carries what is needed to find it again.
 */
#include "smtp/SMTPUnitMailingList.h"

#include <fstream>
#include <mutex>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnit.h"
#include "crypto/MD5.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitHeaderWords.h"
#include "platform/RandomSource.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitForward.h"
#include "smtp/SMTPUnitHeaderEdits.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {

namespace {

constexpr const char* kTempExtension = ".tmp";
constexpr const char* kSubjectHeader = "Subject: ";
constexpr const char* kThreadTopicHeader = "Thread-Topic: ";
constexpr const char* kReplyToHeader = "Reply-To: ";
constexpr const char* kPriorityHeader = "X-Priority: ";
constexpr size_t kTokenHexDigits = 32;  // 128 bits of the HMAC
constexpr size_t kProcessKeyBytes = 32;

// The key of the moderation tokens when the settings give none: random,
// made once for the life of the process.
unsigned char gProcessKey[kProcessKeyBytes];
std::once_flag gProcessKeyOnce;

// Without a configured secret the key lasts as long as the process, so tokens sent before a
// restart no longer match afterwards.
std::string ModerationKey() {
  const std::string configured = SMTPEngineSettings().ListModerationSecret;
  if (!configured.empty()) return configured;
  std::call_once(gProcessKeyOnce, [] { RandomBytes(gProcessKey, sizeof gProcessKey); });
  // The length is passed because the key may contain NUL bytes.
  return std::string(reinterpret_cast<const char*>(gProcessKey), sizeof gProcessKey);
}

bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the whole length instead of leaving at the first one, so the
  // time taken does not tell how much of the secret matched.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string Header(const std::string& file, const char* name) {
  return GetHeaderValue(file, name, rhFirst, std::string(), std::string());
}

std::string EncodedSubject(const std::string& subject) {
  return EncodeHeaderValueIfNeeded(subject, "utf-8", meQuoted);
}

std::string TempFile() { return ServiceTempFileName(kTempExtension, false); }

void DeleteIfOther(const std::string& file, const std::string& keep) {
  if (!file.empty() && file != keep && FileExistsUtf8(file, true)) DeleteFileUtf8(file, true);
}

// The working copy of the message: with the recipient's header edits, or a
// plain copy. Empty when none could be made.
std::string MakeWorkingCopy(TSMTPConnection& c, const std::string& original) {
  std::string edits;
  if (GetRecipientAttribute(c, c.CurrentRecipient, aiHeader, edits) && !edits.empty()) {
    SMTPContentSecurity().ApplyEditHeaders(c, edits, false);
    // An unchanged name means the edits made no new file; a plain copy follows then, so that later
    // header changes do not reach the original.
    if (c.FileName != original) return c.FileName;
  }
  const std::string copy = TempFile();
  if (copy.empty() || !CopyFileUtf8(original, copy, false, true, false)) return std::string();
  return copy;
}

// Where the text of a held-message reply stands, after "$$msg-id:".
struct THeldReply {
  std::string Id;
  std::string Token;
};

THeldReply ParseHeldReply(const std::string& subject) {
  THeldReply r;
  // Positions count from 1 and 0 means not found, hence the "at - 1" below.
  const int32_t at = PosNoCase(kHeldIdMark, subject);
  if (at == 0) return r;
  const std::string rest = subject.substr(static_cast<size_t>(at - 1) + std::string(kHeldIdMark).size());
  const size_t end = rest.find(kHeldIdEnd);
  // Without an end mark the whole rest is the Id and the Token stays empty.
  r.Id = Trim(rest.substr(0, end));
  if (end != std::string::npos) {
    const std::string after = rest.substr(end + std::string(kHeldIdEnd).size());
    r.Token = Trim(after.substr(0, after.find(kHeldIdEnd)));
  }
  return r;
}

struct TListDelivery {
  // The caller fills the members from C to Subject by position, so their order must match the
  // initializer in HandleMailingListMail.
  TSMTPConnection& C;
  const TUserSetting& List;
  const std::string& Address;
  std::string Domain;
  std::string Original;
  std::string Subject;
  // Deliver lets Distribute run; Hold leads to RequestApproval, which clears Deliver.
  bool Deliver = true;
  bool Hold = false;
  bool DeleteRequest = false;
  bool IsReply = false;
  bool PasswordApproved = false;

  bool OwnerModerated() const { return List.Get(ListFields::ServerModerated); }

  // Whether the sender of a held-message reply may decide about it.
  bool MayDecide(const THeldReply& reply) const {
    ISMTPAccountServices& accounts = SMTPAccountServices();
    const std::string owner = PrimaryAddressOf(ExtractAddress(List.Get(ListFields::OwnerAddress), true));
    if (PasswordApproved) return true;
    if (C.IsLocalUser && SameTextAscii(accounts.AccountPrimaryAddress(C.LocalUser), owner)) return true;
    if (!SMTPEngineSettings().ListModerationTokens)
      return SameTextAscii(PrimaryAddressOf(ExtractAddress(C.From, true)), owner);
    // The token is computed from the Id, so one sent for a held message does not release another.
    return IsHeldMessageId(reply.Id) && SameSecret(reply.Token, HeldMessageToken(reply.Id));
  }

  // A password in the header or the subject approves the message. Failing that, a list with a
  // password holds everything but a reply that may decide, and a list without one lets new
  // messages pass to the last line, where owner moderation holds them.
  void Moderate() {
    const std::string approved = Header(C.FileName, kApprovedHeader);
    Subject = DecodeHeaderText(Header(C.FileName, kSubjectHeader));
    // The subject is in lower case here, so kHeldIdMark must itself be lower case to be found.
    IsReply = LowerCaseAscii(Subject).find(kHeldIdMark) != std::string::npos;
    const std::string password = List.Get(ListFields::ModeratedPassword);
    // An empty password would be found at position 0 of every subject and approve it, so the
    // search is skipped.
    const size_t inSubject = password.empty() ? std::string::npos : Subject.find(password);
    const THeldReply reply = ParseHeldReply(Subject);
    if (!approved.empty() && approved == password) {
      // Taken out so that the password does not travel on to the members.
      RemoveMessageFileHeader(C.FileName, kApprovedHeader, true, false);
      PasswordApproved = true;
    } else if (inSubject != std::string::npos) {
      Subject.erase(inSubject, password.size());
      PasswordApproved = true;
    } else if (!password.empty()) {
      Hold = !(IsReply && OwnerModerated() && MayDecide(reply));
    } else if (IsReply && OwnerModerated()) {
      // No password: a held message is released by its owner only.
      Hold = !MayDecide(reply);
    }
    if (Hold) return;
    Subject = Trim(Subject);
    if (OwnerModerated() && IsReply) {
      DecideHeld(reply);
      return;
    }
    RemoveMessageFileHeader(C.FileName, kThreadTopicHeader, true, false);
    ReplaceMessageFileHeader(C.FileName, kSubjectHeader, EncodedSubject(Subject), true, true);
    // Held after the header changes, because this file is the one DecideHeld later sends out.
    if (OwnerModerated() && password.empty()) Hold = true;
  }

  // The owner's decision: the held message becomes the working copy, or is
  // deleted; the reply itself goes no further.
  void DecideHeld(const THeldReply& reply) {
    DeleteRequest = SameTextAscii(Subject.substr(0, std::string(kDeleteRequest).size()), kDeleteRequest);
    const std::string folder = HeldMessageFolder(Domain, List);
    const std::string held = folder + reply.Id;
    // The Id comes from a mail subject, so its form and place are checked before a file is
    // touched. If the message is gone already, a reply that is no delete request returns to its
    // sender through SendCopy.
    Deliver = IsHeldMessageId(reply.Id) && PathIsBelow(folder, held, true) && FileExistsUtf8(held, true);
    if (Deliver && DeleteRequest) {
      DeleteFileUtf8(held, true);
      Deliver = false;
    }
    if (!Deliver) return;
    const std::string next = TempFile();
    // Moved and not copied, so a second reply finds nothing to release.
    if (next.empty() || !MoveFileUtf8(held, next, true)) {
      Deliver = false;
      return;
    }
    DeleteIfOther(C.FileName, Original);
    C.FileName = next;
  }

  void RequestApproval() {
    Deliver = false;
    const std::string text = TempFile();
    // The stream is a temporary and closes at the end of this statement, so the text is written
    // out before the next step reads it.
    std::ofstream(text, std::ios::binary) << FormatAnsi(kApprovalRequestLine, {Address, C.From}) << "\r\n\r\n";
    const TSMTPDeliveryEntries& e = SMTPDeliveryEntries();
    std::string request;
    if (e.ApplyHeaderFooter) {
      request = e.ApplyHeaderFooter(C.FileName, text, std::string(), std::string(), &C, false, std::string(), false,
                                    true);
    } else {
      request = TempFile();
      if (!CopyFileUtf8(C.FileName, request, false, true, false)) request.clear();
    }
    DeleteFileUtf8(text, true);
    if (request.empty()) return;

    std::string subject = Subject;
    if (OwnerModerated() && !IsReply) {
      const std::string folder = HeldMessageFolder(Domain, List);
      const std::string held = UniqueFileName(folder, kTempExtension, false, std::string());
      if (held.empty() || !MoveFileUtf8(C.FileName, held, true)) {
        DeleteFileUtf8(request, true);
        return;
      }
      // The file name serves as the Id. ParseHeldReply reads this layout back, so both must change
      // together: mark, Id, end mark, then the token and another end mark when tokens are on.
      const std::string id = held.substr(held.find_last_of('/') + 1);
      subject = kHeldIdMark + id + kHeldIdEnd;
      if (SMTPEngineSettings().ListModerationTokens) subject += HeldMessageToken(id) + kHeldIdEnd;
      subject += " " + Subject;
    }
    DeleteIfOther(C.FileName, Original);
    C.FileName = request;
    if (!OwnerModerated()) return;
    RemoveMessageFileHeader(C.FileName, kThreadTopicHeader, true, false);
    // The owner's reply has to come back to the list, where Moderate reads the Id.
    ReplaceMessageFileHeader(C.FileName, kReplyToHeader,
                             GetToken(List.Get(TUserSetting::Alias), 0, ';') + "@" + Domain, true, true);
    if (!IsReply) ReplaceMessageFileHeader(C.FileName, kSubjectHeader, EncodedSubject(subject), true, true);
  }

  void Distribute() {
    int32_t flags = 0;
    // Bit 1 says that a priority is set and bits 2 to 4 hold it: 14 has bit 1 set and gives (14 >>
    // 2) & 7 = 3.
    if (GetRecipientAttribute(C, C.CurrentRecipient, aiFlags, flags) && (flags & 2))
      ReplaceMessageFileHeader(C.FileName, kPriorityHeader, std::to_string((flags >> 2) & 7), true, true);
    SMTPMailFlow().DistributeListMessage(C, List, Domain);
    const TSMTPEngineSettings settings = SMTPEngineSettings();
    if (C.SkipArchive || !ServerSettings().ArchiveEnabled || C.SkipArchiveSent) return;
    if (settings.ArchiveMode != 0 && settings.ArchiveMode != 2) return;
    if (settings.ArchiveNoSpam && IsMessageSpam(C)) return;
    const TSMTPDeliveryEntries& e = SMTPDeliveryEntries();
    if (e.ArchiveMessage)
      e.ArchiveMessage(&C, C.FileName, 1, &List, SMTPAccountServices().AccountAddress(List), 0, true);
  }

  // On a moderated list a copy goes out when the message was neither delivered nor a delete
  // request: a new message goes to the owner for approval, other cases return to the sender.
  // CopyToOwner counts on unmoderated lists alone.
  void SendCopy() {
    const std::string owner = List.Get(ListFields::OwnerAddress);
    std::string target;
    if (List.Get(ListFields::Moderated)) {
      if (!Deliver && !DeleteRequest)
        target = OwnerModerated() && !IsReply ? (owner.empty() ? C.From : owner) : C.From;
    } else if (List.Get(ListFields::CopyToOwner)) {
      target = owner;
    }
    if (!target.empty() && FileExistsUtf8(C.FileName, true))
      AccountForward(C, target, std::string(), false, false, false, nullptr, true);
  }
};

}  // namespace

std::string HeldMessageFolder(const std::string& Domain, const TUserSetting& List) {
  // A mail path of "/mail", the domain "example.com" and the aliases "news;info" give
  // "/mail/example.com/news/".
  return FolderWithDelimiter(ServerSettings().MailPath) + Domain + "/" + GetToken(List.Get(TUserSetting::Alias), 0, ';') +
         "/";
}

bool IsHeldMessageId(const std::string& Id) {
  const std::string ext = kTempExtension;
  if (Id.size() <= ext.size() || Id.compare(Id.size() - ext.size(), ext.size(), ext) != 0) return false;
  // The part before the extension allows no dot or slash, so "a1_b.tmp" passes and "../b.tmp" does
  // not.
  for (size_t i = 0; i + ext.size() < Id.size(); ++i)
    if (!IsWordChar(Id[i]) && Id[i] != '_') return false;
  return true;
}

std::string HeldMessageToken(const std::string& Id) {
  return StrToHex(HMACSHA256(ModerationKey(), Id), false).substr(0, kTokenHexDigits);
}

// Returns true on every normal path, refusals included: a list message counts as handled once it
// gets here.
bool HandleMailingListMail(TSMTPConnection& Connection, const TUserSetting& List, const std::string& Address) {
  TSMTPConnection& c = Connection;
  const TSMTPDeliveryEntries& e = SMTPDeliveryEntries();
  // The limit is in units of 1024 bytes: a message of 204800 bytes counts as 200 and is turned
  // down at a limit of 100.
  if (List.Get(ListFields::MaxList) && c.Size / 1024 > List.Get(ListFields::MaxListSize)) {
    if (e.SizeNotice) e.SizeNotice(c, List, Address);
    return true;
  }
  if (List.Get(ListFields::MembersOnly) && c.RemoteAccount && !(e.MayPostToList && e.MayPostToList(c, List, Address)))
    return true;

  std::string domain = GetAddressDomain(Address);
  if (domain.empty()) domain = DomainByIndex(0);
  TListDelivery d{c, List, Address, domain, c.FileName, std::string()};
  const std::string work = MakeWorkingCopy(c, d.Original);
  if (work.empty()) {
    c.FileName = d.Original;
    return true;
  }
  c.FileName = work;
  try {
    if (List.Get(ListFields::Moderated)) {
      d.Moderate();
      if (d.Hold) d.RequestApproval();
    }
    // Tested after RequestApproval, which clears Deliver. SendCopy comes last because it sends the
    // file the earlier steps left in c.FileName.
    if (d.Deliver) d.Distribute();
    d.SendCopy();
  } catch (const std::exception&) {
    // The message has been taken; what is left of the working files goes.
  }
  // Stands after the try block so that it also runs when a step threw a standard exception.
  DeleteIfOther(c.FileName, d.Original);
  c.FileName = d.Original;
  return true;
}

}  // namespace gs
