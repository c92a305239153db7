/*
 * Composes plain-text mail in the server's own name and hands it to internal delivery. The public
 * notice functions choose sender, subject and text, then meet in one routine that writes a spool
 * file and queues it for the recipients. That file is the shared header block, an empty line and
 * the dot-stuffed body, in this order. The header writer leaves its block open, so a caller must
 * write the empty line itself.
 */
#include "smtp/SMTPUnitNotices.h"

#include <algorithm>
#include <fstream>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "db/StructureUnitTexts.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitDates.h"
#include "mime/MimeUnitHeaderWords.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"
#include "runtime/CommandUnitServer.h"
#include "smtp/SMTPUnitComposed.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitReceived.h"
#include "smtp/SMTPUnitRecipients.h"

namespace gs {

namespace {

constexpr const char* kCRLF = "\r\n";

// Whether one of the lines of headers is a "Date:" header (any case).
bool HoldsDateHeader(const std::string& headers) {
  // Looks only at the start of each line, so "X-Date:" or a "date:" inside a value does not count.
  // A final line break leaves start at the size, which ends the loop.
  size_t start = 0;
  while (start < headers.size()) {
    if (headers.size() - start >= 5 && LowerCaseAscii(headers.substr(start, 5)) == "date:") return true;
    const size_t end = headers.find('\n', start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// A header address list: ";" lists become ", " lists, names are encoded,
// mailboxes go in angle brackets.
std::string HeaderAddresses(const std::string& text, const std::string& filter) {
  // A text without ";" that is plain ASCII would be passed through as it
  // stands; the separator makes the list rebuilt with bracketed mailboxes.
  std::string list = EncodeAddressList(text + ";", meQuoted, "utf-8", filter);
  while (!list.empty() && (list.back() == ' ' || list.back() == ',')) list.pop_back();
  return list;
}

// Splits at the last "@", so one inside a quoted local part does no harm; without an "@" the
// result is empty.
std::string DomainOf(const std::string& address) {
  const std::string mailbox = ExtractAddress(address, true);
  const size_t at = mailbox.rfind('@');
  return at == std::string::npos ? std::string() : mailbox.substr(at + 1);
}

void SendNotice(const TSMTPConnection* Previous, const std::string& From, const std::string& To,
                const std::string& Subject, const std::string& Body) {
  TSMTPConnection n;
  // The envelope sender is null while the "From: " header shows From, so that a failed notice does
  // not cause a bounce in turn.
  n.From = kNullSender;
  n.MsgID = NewUniqueID();
  // Carries the nesting depth on, so that a notice caused by another message does not start again
  // from zero.
  if (Previous) n.RecurseCount = Previous->RecurseCount;
  std::ofstream out;
  if (!CreateServerMailFile(n.FileName, out)) return;
  WriteMessageHeaders(out, From, To, Subject, nullptr, false, false, true, std::string(), std::string());
  out << kCRLF << ComposedBodyText(Body);
  out.close();
  // Buffered text may reach the disk only at the close, so the stream is tested after it; a partly
  // written file is deleted, not sent.
  if (!out) {
    DeleteFileUtf8(n.FileName, true);
    return;
  }
  std::string list = To;
  std::replace(list.begin(), list.end(), ';', ',');
  SendInternalMail(n, ComposedRecipientList(list), true, false, false);
  ClearSMTPConnection(n, false, true);
}

}  // namespace

std::string ComposedBodyText(const std::string& Body) {
  std::string text;
  for (const std::string& raw : SplitText(Body, '\n')) {
    std::string line = raw;
    // With the CR dropped, both line endings give the same result: "a\r\n.b" becomes
    // "a\r\n..b\r\n".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '.') text += '.';
    text += line + kCRLF;
  }
  return text;
}

void WriteMessageHeaders(std::ostream& File, const std::string& From, const std::string& To,
                         const std::string& Subject, TCustomWinSocket* Socket, bool OmitSubject, bool OmitMessageId,
                         bool PlainTextUtf8, const std::string& FromFilter, const std::string& ExtraHeaders) {
  File << BuildReceivedHeader(Socket, std::string(), To, nullptr, false);
  const std::string extra = Trim(ExtraHeaders);
  // An empty block is skipped because its lone CR LF would be an empty line and end the headers
  // early.
  if (!extra.empty()) File << extra << kCRLF;
  if (!HoldsDateHeader(extra)) File << "Date: " << RFC822DateNow(false, false) << kCRLF;
  File << "From: " << HeaderAddresses(From, FromFilter) << kCRLF;
  File << "To: " << HeaderAddresses(To, std::string()) << kCRLF;
  // Line breaks are blanked before encoding, since one in Subject would begin a new header line.
  if (!OmitSubject)
    File << "Subject: " << EncodeHeaderValueIfNeeded(BlankLineBreaksAndNul(Subject), "utf-8", meQuoted) << kCRLF;
  if (!OmitMessageId) File << "Message-Id: " << NewMessageID() << kCRLF;
  if (PlainTextUtf8) File << "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n";
}

void SendServerNotice(const std::string& To, const std::string& Subject, const std::string& Body,
                      const std::string& Domain) {
  SendNotice(nullptr, ServerSenderAddress(Domain), To, Subject, Body);
}

void SendQuotaWarningFrom(const TSMTPConnection* Previous, const std::string& Recipient,
                          const std::string& DomainName, const std::string& SenderDomain) {
  const bool domainWarning = !DomainName.empty() && DomainName.find('@') == std::string::npos;
  SendNotice(Previous, ServerSenderAddress(SenderDomain), Recipient,
             domainWarning ? kMsgDomainQuotaSubject : kMsgMailboxQuotaSubject,
             domainWarning ? FormatAnsi(kMsgDomainQuotaText, {DomainName}) : std::string(kMsgMailboxQuotaText));
}

void SendQuotaWarning(const TSMTPConnection* Previous, const std::string& Recipient, const std::string& DomainName) {
  SendQuotaWarningFrom(Previous, Recipient, DomainName, DomainOf(GetListItem(Recipient, 0)));
}

}  // namespace gs
