/*
 * Turns a sender, a recipient list, a subject and a body into a message file on disk and hands it
 * to mail delivery, instant messaging or both. SendComposedMessage expands the variables, builds
 * the recipient list, writes headers and dot-stuffed body lines to a file opened by
 * CreateServerMailFile, and removes that file after the sends. The file must be closed before
 * either send, since both get the record that names it.
 */
#include "smtp/SMTPUnitComposed.h"

#include <fstream>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "mime/MimeUnitAddress.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitExecutable.h"
#include "smtp/SMTPUnitReceived.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

std::string ComposedRecipientList(const std::string& to) {
  try {
    TAnsiStringList mailboxes;
    ParseAddressList(to, &mailboxes, nullptr, false, false, true, false, false);
    std::string list;
    // A mailbox holding CR, LF or NUL is no envelope address.
    for (int32_t i = 0; i < mailboxes.GetCount(); ++i)
      if (!HoldsLineBreakOrNul(mailboxes.Get(i))) list += mailboxes.Get(i) + ";";
    return list;
  } catch (...) {
    // When parsing throws, the text goes on unparsed as one piece, unless it holds a line break or
    // NUL; then the list is empty.
    return HoldsLineBreakOrNul(to) ? std::string() : to;
  }
}

namespace {

std::vector<std::string> BodyLines(const std::string& body, bool isFile, bool trimCROnly) {
  std::vector<std::string> lines;
  if (isFile) {
    std::ifstream in(body, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  size_t start = 0;
  // The piece after the last LF counts as a line too: "a\r\nb" gives "a" and "b", "a\n" gives "a"
  // and an empty line, and an empty body gives one empty line. The break ends the loop, as start
  // never passes body.size().
  while (start <= body.size()) {
    const size_t end = std::min(body.find('\n', start), body.size());
    std::string line = body.substr(start, end - start);
    if (trimCROnly) {
      while (!line.empty() && line.back() == '\r') line.pop_back();
    } else {
      line = TrimSpaces(line);
    }
    lines.push_back(line);
    if (end == body.size()) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

void SendComposedMessage(TSMTPConnection* Connection, const std::string& From, const std::string& To,
                         const std::string& Subject, const std::string& Body, bool BodyIsFile, TSendSendType Kind,
                         bool NullSender, bool TrimCROnly) {
  ISMTPContentSecurity& security = SMTPContentSecurity();
  std::string from = From, to = To, subject = Subject;
  if (Connection) {
    subject = security.ExpandVariables(*Connection, subject, true, false);
    from = security.ExpandVariables(*Connection, from, true, false);
    to = security.ExpandVariables(*Connection, to, true, false);
  }
  const std::string recipients = ComposedRecipientList(to);
  // One subject line: a second could start a header of its own.
  subject = subject.substr(0, subject.find('\n'));
  if (!subject.empty() && subject.back() == '\r') subject.pop_back();

  TSMTPConnection n;
  std::ofstream out;
  if (!CreateServerMailFile(n.FileName, out)) return;
  if (Connection) n.RecurseCount = Connection->RecurseCount;
  n.MsgID = Connection ? Connection->MsgID : NewUniqueID();
  n.IsLocalIP = true;
  // NullSender changes only the envelope; the header writer below still gets the expanded from.
  n.From = NullSender ? std::string(kNullSender) : from;

  out << security.WriteComposedHeaders(n, Body, BodyIsFile, Connection, from, to, subject) << "\r\n";
  TSMTPConnection& context = Connection ? *Connection : n;
  for (const std::string& raw : BodyLines(Body, BodyIsFile, TrimCROnly)) {
    // Expansion comes before the dot test because a variable's value may itself begin with a dot;
    // ".x" is written as "..x".
    const std::string line = security.ExpandVariables(context, raw, true, false);
    out << (!line.empty() && line[0] == '.' ? "." : "") << line << "\r\n";
  }
  out << "\r\n";
  out.close();
  if (Kind == sstIM || Kind == sstEmailIM) ForwardMessageToIM(n, recipients, std::string(), false);
  if (Kind == sstEmail || Kind == sstEmailIM) SendInternalMail(n, recipients, true, false, false);
  if (FileExistsUtf8(n.FileName, true)) DeleteFileUtf8(n.FileName, true);
}

bool CreateServerMailFile(std::string& FileName, std::ofstream& File) {
  FileName = ServiceTempFileName(".tmp", false);
  File.open(FileName, std::ios::binary | std::ios::trunc);
  if (!File) {
    // The folder is the name up to and including its last slash: "/t/q/a.tmp" gives "/t/q/".
    ForceDirectory(FileName.substr(0, FileName.find_last_of('/') + 1), true);
    File.clear();
    File.open(FileName, std::ios::binary | std::ios::trunc);
  }
  return static_cast<bool>(File);
}

}  // namespace gs
