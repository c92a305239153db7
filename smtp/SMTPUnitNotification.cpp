/*
 * Turns a message received by a notification account into short plain-text notices.
 * HandleNotificationMail asks the account's filter, then SendNotices writes each notice as a
 * complete message file with its own connection record and hands it over as an instant message or
 * as internal mail. The body is loaded once and consumed across the loop, so a part continues
 * where the one before it stopped. The forward copy comes after the notices and does not depend on
 * the filter.
 */
#include "smtp/SMTPUnitNotification.h"

#include <fstream>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitTrim.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnitDates.h"
#include "platform/DateTimeCore.h"
#include "mime/MimeUnitFiles.h"
#include "mime/MimeUnitHeaderWords.h"
#include "Components/Lib/RawHeaders.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitExecutable.h"
#include "smtp/SMTPUnitReceived.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

namespace {

constexpr size_t kMessageIdMax = 31;

// The body handed out in chunks of Size characters.
class TBodyChunks {
public:
  TBodyChunks(const std::string& fileName, int32_t size) : FFileName(fileName), FSize(size) {}
  // Appends the next chunk to Text; True when characters remain after it.
  bool Take(std::string& text) {
    if (!FRead) {
      int32_t lines = 0;
      GetMessageBodyText(FFileName, FBody, kIMBodyLimit, lines, std::string(), nullptr, false, false, false,
                         nullptr, false, false, nullptr, nullptr, false);
      FRead = true;
    }
    const size_t rest = FBody.size() - FPos;
    // With a size of 100 and a body of 250 the calls append 100, 100 and 50 characters and return
    // True, True and False. A body of 200 ends with the second call, and a size of 0 or less hands
    // out the whole body at once.
    const size_t n = FSize <= 0 || static_cast<size_t>(FSize) > rest ? rest : static_cast<size_t>(FSize);
    text += FBody.substr(FPos, n);
    FPos += n;
    return FPos < FBody.size();
  }
  void Rewind() { FPos = 0; }

private:
  std::string FFileName;
  int32_t FSize;
  std::string FBody;
  size_t FPos = 0;
  bool FRead = false;
};

std::string Decoded(const std::string& file, const char* name) {
  return DecodeHeaderText(GetHeaderValue(file, name, rhFirst, std::string(), std::string()));
}

bool ShouldNotify(TSMTPConnection& c, const TUserSetting& a) {
  switch (a.Get(NotifyFields::FilterType)) {
    case ftAll:
      return true;
    case ftNone:
      return false;
    default:
      break;
  }
  bool match = false;
  const std::string filterFile = a.Get(NotifyFields::SMSFilterFile);
  const std::string path = filterFile.empty() ? std::string() : ConfigFilePath(filterFile, std::string(), false);
  // A filter file that exists takes precedence over the header condition. One that does not load
  // counts as no match.
  if (!path.empty() && FileExistsUtf8(path, true)) {
    bool loaded = false;
    match = SMTPContentSecurity().MatchContentFilterFile(c, path, loaded) && loaded;
  } else {
    match = SMTPContentSecurity().MatchHeaderCondition(c, a.Get(NotifyFields::FilterHeaderType),
                                                       a.Get(NotifyFields::FilterContainType),
                                                       a.Get(NotifyFields::FilterContain));
  }
  // FilterSend chooses what a match means: with it set a match sends the notice, without it a
  // match holds the notice back and a message that does not match is announced.
  return match == a.Get(NotifyFields::FilterSend);
}

std::ofstream CreateNoticeFile(const std::string& name) {
  std::ofstream out(name, std::ios::binary);
  if (!out) {
    // The first open fails when the directory is missing, so it is created and the open tried once
    // more; a successful open clears the error state the caller tests.
    ForceDirectory(name.substr(0, name.find_last_of('/') + 1), true);
    out.open(name, std::ios::binary);
  }
  return out;
}

std::string FileLines(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return std::string();
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    text += line + "\r\n";
  }
  return text;
}

void SendNotices(TSMTPConnection& c, const TUserSetting& a) {
  const int32_t max = a.Get(NotifyFields::SMSCount) == 0 ? 1 : a.Get(NotifyFields::SMSCount);
  const bool sendBody = a.Get(NotifyFields::SendBody);
  TBodyChunks chunks(c.FileName, a.Get(NotifyFields::Size));
  int32_t count = 0;
  // A trial run over the chunks finds the total for the "1/2" marks before the first part goes
  // out. It stops at max: 250 characters in chunks of 100 with an SMSCount of 2 make 2 parts, and
  // the last 50 characters are not sent.
  if (max > 1 && sendBody) {
    std::string ignored;
    bool more = true;
    while (more && count < max) {
      more = chunks.Take(ignored);
      ++count;
    }
    chunks.Rewind();
  }
  const std::string target = a.Get(NotifyFields::MailAddress);
  for (int32_t i = 1; i <= max; ++i) {
    TSMTPConnection n;
    n.RecurseCount = c.RecurseCount;
    n.From = kNullSender;
    n.FileName = ServiceTempFileName(".tmp", false);
    n.MsgID = NewMessageID().substr(0, kMessageIdMax);
    std::ofstream out = CreateNoticeFile(n.FileName);
    if (!out) continue;

    std::string fromText = Decoded(c.FileName, "From: ");
    const std::string toText = Decoded(c.FileName, "To: ");
    std::string subjectText = Decoded(c.FileName, "Subject: ");
    std::string notice;
    if (a.Get(NotifyFields::SendFrom)) notice += "F: " + fromText + " ";
    if (a.Get(NotifyFields::SendTo)) notice += "T: " + toText + " ";
    if (a.Get(NotifyFields::SendSubject)) notice += "S: " + subjectText + " ";
    if (a.Get(NotifyFields::SendDateTime))
      notice += "D: " + FormatDateTimeAnsi("yyyy-mm-dd hh:nn:ss", NowLocal()) + " ";
    if (!a.Get(NotifyFields::SMSSubject).empty())
      subjectText = SMTPContentSecurity().ExpandVariables(c, a.Get(NotifyFields::SMSSubject), true, false);
    bool more = false;
    if (sendBody) more = chunks.Take(notice);
    // Texts are put in front from here on, so the final order is the SMSBody text, the lines of
    // SMSFile, the F, T, S and D fields, then the chunk.
    if (!a.Get(NotifyFields::SMSFile).empty()) {
      const std::string lines = FileLines(ConfinedConfigFilePath(a.Get(NotifyFields::SMSFile)));
      if (!lines.empty()) notice = notice.empty() ? lines : lines + "\r\n" + notice;
    }
    if (!a.Get(NotifyFields::SMSBody).empty()) {
      const std::string before = SMTPContentSecurity().ExpandVariables(c, a.Get(NotifyFields::SMSBody), true, false);
      notice = notice.empty() ? before : before + "\r\n" + notice;
    }
    if (!a.Get(NotifyFields::SMSFrom).empty())
      fromText = SMTPContentSecurity().ExpandVariables(c, a.Get(NotifyFields::SMSFrom), true, false);
    const std::string partText = count > 1 ? std::to_string(i) + "/" + std::to_string(count) : std::string();
    if (count > 1) subjectText += " " + partText;

    // No connection is passed: BuildReceivedHeader would overwrite its MsgID, which the Message-Id
    // line below still needs.
    std::string head = BuildReceivedHeader(c.ClientSocket, std::string(), std::string(), nullptr, false);
    head += "Date: " + RFC822DateNow(false, false) + "\r\n";
    head += "From: " + EncodeHeaderValueIfNeeded(fromText, "utf-8", meQuoted) + "\r\n";
    head += "To: " + EncodeHeaderValueIfNeeded(toText, "utf-8", meQuoted) + "\r\n";
    // The notice itself replaces the subject built above. Each CR LF in it turns into one blank,
    // because a line break would end the header.
    if (a.Get(NotifyFields::SMSIntoSubject)) {
      std::string line = partText + notice;
      for (size_t at; (at = line.find("\r\n")) != std::string::npos;) line.replace(at, 2, " ");
      subjectText = TrimSpaces(line);
    }
    head += "Subject: " + EncodeHeaderValueIfNeeded(subjectText, "utf-8", meQuoted) + "\r\n";
    head += "Message-Id: " + n.MsgID + "\r\n";
    head += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n";
    out << head << "\r\n" << notice << "\r\n";
    // Closing flushes the stream, so a write that fails late still shows in the test below, and
    // the file is complete before delivery reads it.
    out.close();
    if (!out) {
      DeleteFileUtf8(n.FileName, true);
      continue;
    }
    // The envelope sender stays "<>" unless the account chooses the original sender or its own
    // SMSFrom text.
    switch (a.Get(NotifyFields::SMSSender)) {
      case lsSender:
        n.From = c.From;
        break;
      case lsOwner:
        n.From = SMTPContentSecurity().ExpandVariables(c, a.Get(NotifyFields::SMSFrom), true, false);
        break;
      default:
        break;
    }
    WriteLogLine(CurrentLogThreadId(), ltSMTP, kLogSystemSource, kNotificationSentPrefix + target, 1, 0);
    if (a.Get(NotifyFields::IMNotify)) {
      const TSMTPDeliveryEntries& e = SMTPDeliveryEntries();
      // The file is removed here when the instant message entry is unset or refuses it;
      // SendInternalMail is told to consume the file itself.
      if (!e.ForwardMessageToIM || !e.ForwardMessageToIM(n, target, std::string(), true))
        DeleteFileUtf8(n.FileName, true);
    } else {
      SendInternalMail(n, target, true, false, false);
    }
    // Ends after the first notice when no body is sent, and otherwise after the chunk that used up
    // the body.
    if (!more) break;
  }
}

}  // namespace

bool HandleNotificationMail(TSMTPConnection& Connection, const TUserSetting& Account, const std::string&) {
  if (ShouldNotify(Connection, Account)) SendNotices(Connection, Account);
  ForwardAccountCopy(Connection, Account.Get(NotifyFields::SMSForwardCopy),
                     Account.Get(TUserSetting::TrueDomainIndex));
  return true;
}

}  // namespace gs
