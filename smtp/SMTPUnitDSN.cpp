/*
 * Builds delivery status reports (delivered, relayed, delayed, failed) and mails them to the
 * sender of the message concerned. SendDSN writes the headers and the readable text into a
 * temporary file, then WriteDSNReportParts adds the machine-readable status part, closes the
 * stream and has the returned message or its headers appended by file name. The finished file goes
 * out through SendInternalMail from the null sender. InitializeSMTPDSN puts the queue's entry into
 * the shared table of delivery entries, and FinalizeSMTPDSN takes it out again.
 */
#include "smtp/SMTPUnitDSN.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/StructureUnitTexts.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitDates.h"
#include "mime/MimeUnitHeaderWords.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitServer.h"
#include "smtp/SMTPUnitComposed.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitMessageFiles.h"
#include "smtp/SMTPUnitNotices.h"
#include "smtp/SMTPUnitReceived.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitReplies.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {

namespace {

constexpr const char* kCRLF = "\r\n";
constexpr size_t kRecipientTextMax = 255;

// A value for a header or status field: control characters (a CR LF could
// start a field of its own) become blanks.
std::string FieldValue(const std::string& text) {
  std::string value = text;
  // Each control character is replaced one for one, so the length stays the same: "a\r\nB: c"
  // becomes "a  B: c". The unsigned cast keeps UTF-8 bytes from 0x80 up, which a signed char would
  // show as negative and so below 0x20.
  for (char& c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return value;
}

// A body line; one starting with "." is dot-stuffed as delivery expects.
std::string BodyLine(const std::string& text) {
  // Line breaks are blanked first, so the text stays one line and a single test of its first
  // character is enough for dot-stuffing.
  const std::string line = FieldValue(text);
  return (!line.empty() && line[0] == '.' ? "." : "") + line + kCRLF;
}

// The arrival time: the message file's time, now when it cannot be read.
TDateTime ArrivalTime(const std::string& fileName) {
  const int32_t age = FileAgeUtf8(fileName, true);
  TDateTime time = 0;
  if (age == -1 || !TryFileDateToDateTime(age, time)) return NowLocal();
  return time;
}

// Rounds to the nearest whole number, halves away from zero: 2.5 gives "3".
std::string MinutesText(double minutes) { return std::to_string(static_cast<int64_t>(std::lround(minutes))); }

std::string Subject(int32_t kind, const std::string& reason, const TSMTPEngineSettings& settings) {
  switch (kind) {
    case kDSNDelivered:
      return kMsgDeliverySuccessSubject;
    case kDSNRelayed:
      return kMsgDeliveryRelayedSubject;
    case kDSNDelayed:
      return FormatAnsi(kMsgDelayedSubject, {MinutesText(settings.DelayWarningMinutes)});
    // SendDSN lets no kind outside its range through, so from there this is the failed report, the
    // one kind whose subject carries the reason.
    default:
      return kMsgReturnedMailSubject + FormatAnsi(kMsgCouldNotConnect, {FieldValue(reason)});
  }
}

// The kind's opening sentence or banner (step "kind text" of the layout).
std::string KindText(int32_t kind, const std::string& envid, const std::string& reason,
                     const TSMTPEngineSettings& settings) {
  const std::string idText = envid.empty() ? std::string() : FormatAnsi(kMsgMessageIdPart, {envid});
  switch (kind) {
    case kDSNDelivered:
      return BodyLine(FormatAnsi(kMsgDeliverySuccessText, {idText}));
    case kDSNRelayed:
      return BodyLine(FormatAnsi(kMsgDeliveryRelayedText, {idText, FieldValue(reason)}));
    case kDSNDelayed:
      // The keep-trying time is divided by 60 and so shown in hours, rounded by MinutesText: 2880
      // minutes give "48" and 90 give "2". The delay itself stays in minutes.
      return std::string(kMsgWarningStars) + kCRLF + kMsgWarningOnlyLine + kCRLF + kMsgNoResendLine + kCRLF +
             kMsgWarningStars + kCRLF + kCRLF +
             FormatAnsi(kMsgStillUndeliveredSubject, {MinutesText(settings.DelayWarningMinutes)}) + kCRLF +
             FormatAnsi(kMsgWillKeepTrying, {MinutesText(settings.MaxQueueMinutes / 60.0)}) + kCRLF + kCRLF;
    default:
      return "554 " + FormatAnsi(kMsgCouldNotConnect, {FieldValue(reason)}) + kCRLF + kCRLF;
  }
}

// RFC 3464 action and status of each kind.
const char* ActionField(int32_t kind) {
  switch (kind) {
    case kDSNDelivered:
      return "Action: delivered\r\nStatus: 2.0.0\r\n";
    case kDSNRelayed:
      return "Action: relayed\r\nStatus: 2.0.0\r\n";
    case kDSNDelayed:
      return "Action: delayed\r\nStatus: 4.0.0\r\n";
    default:
      return "Action: failed\r\nStatus: 5.0.0\r\n";
  }
}

// The bare addresses of a ";"-list, in order.
std::vector<std::string> ListAddresses(const std::string& list) {
  std::vector<std::string> addresses;
  for (const std::string& item : SplitText(list, ';')) {
    const std::string address = ExtractAddress(Trim(item), true);
    if (!address.empty()) addresses.push_back(address);
  }
  return addresses;
}

// The recipients a report is for (RFC 3464 wants a block for each): those
// of Reported among the message's recipients, else all of the message's.
std::vector<std::string> ReportedRecipients(const std::string& recipients, const std::string& reported) {
  // SendDSN passes its Lines here as reported, and those may hold text that names no recipient, so
  // only addresses found in the message's own list count. With "<a@x>;<b@x>;" as recipients, "B@x"
  // reports that one, spelled as reported, while "c@x" matches none and reports both.
  const std::vector<std::string> all = ListAddresses(recipients);
  std::vector<std::string> named;
  for (const std::string& address : ListAddresses(reported))
    if (std::any_of(all.begin(), all.end(), [&](const std::string& a) { return SameTextAscii(a, address); }))
      named.push_back(address);
  return named.empty() ? all : named;
}

// One recipient's block: its address (cut as a short string) and the
// kind's action and status.
std::string RecipientBlock(const std::string& address, int32_t kind) {
  const std::string text = FieldValue(address.substr(0, kRecipientTextMax));
  // The leading CR LF makes the blank line that separates this block from the message fields or
  // from the block before it.
  return std::string(kCRLF) + "Original-Recipient: RFC822; " + text + kCRLF + "Final-Recipient: RFC822; " + text +
         kCRLF + ActionField(kind);
}

// The address the report goes to; empty for the null sender.
std::string ReportRecipient(const TSMTPConnection& connection) {
  std::string recipient = connection.From;
  // An empty result means the sender was not a rewritten address, and the envelope sender is used
  // as it stands.
  const std::string decoded = SMTPContentSecurity().SRSReverseAddress(recipient);
  if (!decoded.empty()) recipient = decoded;
  const std::string mailbox = ExtractAddress(recipient, true);
  // An empty result makes SendDSN stop. Reports go out from the null sender themselves, so a
  // report that fails does not bring forth another one.
  if (mailbox.empty()) return std::string();
  return "<" + mailbox + ">";
}

// "--" and the boundary: the file date of now, the message file's name up
// to its first ".", "@" and the host name.
std::string BoundaryText(const std::string& messageFile) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  // "/q/abc.d.tmp" ends up as "abc". The result has no leading dashes: SendDSN quotes it in the
  // Content-Type header and adds "--" for the delimiter lines.
  std::string name = messageFile.substr(messageFile.find_last_of("/\\") + 1);
  name = name.substr(0, name.find('.'));
  return std::to_string(DateTimeToFileDate(NowLocal())) + name + "@" + ServerHostName();
}

}  // namespace

bool WriteDSNReportParts(TSMTPConnection& Connection, std::ofstream& File, const std::string& BoundaryLine,
                         const std::string& ReportFile, int32_t Kind, const std::string& Reported) {
  const TSMTPEngineSettings settings = SMTPEngineSettings();
  const std::string ret = LowerCaseAscii(Trim(Connection.RET));
  // What the returned part holds.
  bool headersOnly = ret == "hdrs";
  size_t limit = kReturnedMessageLimit;
  // A request for the full message swaps the usual limit for a test of the size, counted from
  // where the message starts: a file of 5000 bytes with DataLen 1200 counts as 3800. Above
  // DSNFullReturnLimit only the headers go back; a size equal to it still returns the whole
  // message.
  if (ret == "full") {
    const int64_t size = FileSizeByNameUtf8(Connection.FileName, true) - Connection.DataLen;
    limit = 0;
    headersOnly = size > settings.DSNFullReturnLimit;
  }
  File << BoundaryLine << kCRLF << "Content-Type: message/delivery-status" << kCRLF << kCRLF;
  File << "Reporting-MTA: DNS; " << ServerHostName() << kCRLF;
  if (!Connection.ENVID.empty()) File << "Original-Envelope-ID: " << FieldValue(Connection.ENVID) << kCRLF;
  File << "Arrival-Date: " << RFC822DateText(ArrivalTime(Connection.FileName), false) << kCRLF;
  for (const std::string& address : ReportedRecipients(Connection.Recipient, Reported))
    File << RecipientBlock(address, Kind);
  File << kCRLF;
  File << BoundaryLine << kCRLF << "Content-Type: " << (headersOnly ? "text/rfc822-headers" : "message/rfc822")
       << kCRLF << kCRLF;
  File << kReturnPathHeader << FieldValue(Connection.From) << kCRLF;
  // AppendReturnedPart works on the file by name, so the buffered text must be on disk first. The
  // stream keeps an earlier write error, so the one test after closing covers all the writes
  // above.
  File.close();
  if (!File) return false;
  AppendReturnedPart(ReportFile, Connection, BoundaryLine, headersOnly ? 0 : limit, headersOnly,
                     Connection.DataLen != 0);
  // A message that cannot be read leaves an empty returned part; the
  // report is still complete when the closing delimiter is in place.
  return FileSizeByNameUtf8(ReportFile, true) > 0;
}

void SendDSN(TSMTPConnection& Connection, int32_t Kind, const std::string& Lines, const std::string& Reason,
             const std::string& ExtraText, int32_t KeepTryingMinutes) {
  if (Kind < kDSNDelivered || Kind > kDSNFailed) return;
  // The recipient is settled before the temporary file is made, so a message without a sender to
  // inform leaves no file behind.
  const std::string recipient = ReportRecipient(Connection);
  if (recipient.empty()) return;
  TSMTPEngineSettings settings = SMTPEngineSettings();
  // settings is a local copy, so the override touches this report alone. Zero is a real value
  // here; only a negative one keeps the configured time.
  if (KeepTryingMinutes >= 0) settings.MaxQueueMinutes = KeepTryingMinutes;
  std::string reportFile;
  std::ofstream out;
  if (!CreateServerMailFile(reportFile, out)) return;
  // This identifier comes from a header in the message file, while envid below comes from the
  // record; they are written in different places.
  const std::string envelopeId = FieldValue(GetFileHeader(Connection.FileName, "Original-Envelope-Id: "));
  const std::string boundary = BoundaryText(Connection.FileName);
  const std::string envid = FieldValue(Connection.ENVID);

  WriteMessageHeaders(out, ServerSenderAddress(std::string()), recipient, std::string(), nullptr, true, false,
                      false, std::string(), std::string());
  out << "Subject: " << EncodeHeaderValueIfNeeded(Subject(Kind, Reason, settings), "utf-8", meQuoted) << kCRLF;
  const std::string inReplyTo = InReplyToHeader(Connection), references = ReferencesHeader(Connection);
  if (!inReplyTo.empty()) out << inReplyTo << kCRLF;
  if (!references.empty()) out << references << kCRLF;
  if (!envelopeId.empty()) out << "Original-Envelope-Id: " << envelopeId << kCRLF;
  out << "MIME-Version: 1.0" << kCRLF;
  out << "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" << boundary << "\"" << kCRLF;
  out << kCRLF << "--" << boundary << kCRLF;
  out << "Content-Type: text/plain; charset=\"utf-8\"" << kCRLF << "Content-Transfer-Encoding: 8bit" << kCRLF
      << kCRLF;
  out << BodyLine(FormatAnsi(kMsgOriginalReceivedAt, {RFC822DateText(ArrivalTime(Connection.FileName), false)}))
      << kCRLF;
  if (!ExtraText.empty()) out << BodyLine(ExtraText);
  out << KindText(Kind, envid, Reason, settings);
  // GetListItem gives an empty text past the end, which ends the loop. An empty item inside the
  // list ends it as well: "a;;b" prints only "a".
  for (int32_t i = 0;; ++i) {
    const std::string item = GetListItem(Lines, i);
    if (item.empty()) break;
    out << BodyLine(item);
  }
  out << kCRLF;
  if (Kind == kDSNRelayed) out << kMsgDeliveryNoConfirmationText << kCRLF;
  out << kCRLF;

  // The stream is closed in this call, so nothing can be written through out afterwards. On
  // failure the partial report is deleted and not sent.
  if (!WriteDSNReportParts(Connection, out, "--" + boundary, reportFile, Kind, Lines)) {
    DeleteFileUtf8(reportFile, true);
    return;
  }
  TSMTPConnection report;
  report.From = kNullSender;
  report.FileName = reportFile;
  report.MsgID = NewUniqueID();
  // Carrying the count over lets the nesting of messages that cause further messages go on being
  // counted instead of starting again at 0.
  report.RecurseCount = Connection.RecurseCount;
  SendInternalMail(report, recipient + ";", true, false, false);
  ClearSMTPConnection(report, false, true);
  // ClearSMTPConnection has emptied report.FileName by now, so the local name is the one left to
  // find the file by.
  if (FileExistsUtf8(reportFile, true)) DeleteFileUtf8(reportFile, true);
}

namespace {

// The delivery entry: the queue's own keep-trying time.
void SendQueueDSN(TSMTPConnection& Connection, int32_t Kind, const std::string& Lines, const std::string& Reason,
                  const std::string& ExtraText) {
  // A function pointer carries no default arguments, so this wrapper with five parameters stands
  // in the table and leaves KeepTryingMinutes at its default.
  SendDSN(Connection, Kind, Lines, Reason, ExtraText);
}

}  // namespace

void InitializeSMTPDSN() {
  // The table is read, changed and set as a whole, so the entries other units put there are kept.
  TSMTPDeliveryEntries entries = SMTPDeliveryEntries();
  entries.SendDSN = SendQueueDSN;
  SetSMTPDeliveryEntries(entries);
}

void FinalizeSMTPDSN() {
  TSMTPDeliveryEntries entries = SMTPDeliveryEntries();
  // Only this unit's own function is taken out; one installed by someone else since then stays in
  // place.
  if (entries.SendDSN == SendQueueDSN) entries.SendDSN = nullptr;
  SetSMTPDeliveryEntries(entries);
}

}  // namespace gs
