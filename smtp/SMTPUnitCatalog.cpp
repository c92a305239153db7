#include "smtp/SMTPUnitCatalog.h"

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "crypto/SecretBytes.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "crypto/DataUnit.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitReceived.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitReplies.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/SMTPUnitTrace.h"

namespace gs {

namespace {

using namespace CatalogFields;

constexpr char kCRLF[] = "\r\n";
constexpr char kSubjectHeader[] = "Subject: ";
constexpr char kBoundaryPrefix[] = "----=_";
constexpr char kFolderMark[] = "\\";
constexpr size_t kMsgIDLength = 31;

// The replies SENDTO sent to each address within the last hour.
struct TSendToLimiter {
  std::mutex Lock;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> Sent;
};
TSendToLimiter* gSendToLimiter = nullptr;

// Whether one more SENDTO reply may go to Address now (counted when so).
bool SendToAllowed(const std::string& Address) {
  if (!gSendToLimiter) return false;
  const int32_t perHour = SMTPEngineSettings().CatalogSendToPerHour;
  const auto now = std::chrono::steady_clock::now();
  const auto hourAgo = now - std::chrono::hours(1);
  std::lock_guard<std::mutex> guard(gSendToLimiter->Lock);
  for (auto it = gSendToLimiter->Sent.begin(); it != gSendToLimiter->Sent.end();) {
    while (!it->second.empty() && it->second.front() <= hourAgo) it->second.pop_front();
    it = it->second.empty() ? gSendToLimiter->Sent.erase(it) : std::next(it);
  }
  std::deque<std::chrono::steady_clock::time_point>& sent = gSendToLimiter->Sent[LowerCaseAscii(Address)];
  if (static_cast<int64_t>(sent.size()) >= perHour) return false;
  sent.push_back(now);
  return true;
}

std::string UpperAscii(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string NamePart(const std::string& path) {
  std::string p = Slashed(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.substr(p.find_last_of('/') + 1);
}

bool HasControlCharacter(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; });
}

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// Finds the catalog Reply.Name in the definition, in file order; Reply.Item
// holds it when found.
bool FindCatalog(TCatalogReply& Reply) {
  XMLTypeSetItem(Reply.Definition, kCatalogElement);
  std::string element;
  while (XMLTypeFindNext(Reply.Definition, element, false, xetNone)) {
    Reply.Item = TCatalogItem();
    if (SMTPContentSecurity().ReadCatalogItem(element, Reply.Item) && SameTextAscii(Reply.Item.Name, Reply.Name))
      return true;
  }
  Reply.Item = TCatalogItem();
  return false;
}

// The path listed for Name in the catalog's items ("name|path" lines, the
// name in any letter case); False when Name is not listed.
bool ListedItemPath(const std::string& Items, const std::string& Name, std::string& Path) {
  const std::string lowered = "\n" + LowerCaseAscii(Items);
  const size_t at = lowered.find("\n" + LowerCaseAscii(Name) + "|");
  if (at == std::string::npos) return false;
  const size_t start = at + Name.size() + 1;  // in Items, just after the bar
  const size_t end = std::min(Items.find('\n', start), Items.size());
  Path = Slashed(Trim(Items.substr(start, end - start)));
  return true;
}

// GET on the catalog found: the code, with File the file to attach (or the
// name to report) and Package set for a folder to pack.
int32_t GetCatalogFile(TCatalogReply& Reply, const std::string& Item, const std::string& ItemPassword,
                       std::string& File, bool& Package) {
  const TCatalogItem& catalog = Reply.Item;
  // Compared in constant time: the reply's timing tells nothing of the password.
  if (!catalog.Pass.empty() && !ConstantTimeEqual(catalog.Pass, ItemPassword)) return ccBadItemPassword;
  if (ListedItemPath(catalog.Items, Item, File)) return FileExistsUtf8(File, true) ? ccEnclosed : ccNoFile;
  if (!catalog.PathEnabled) return ccNoItem;
  File = Item;
  const std::string name = Slashed(Item);
  if (Item.find("..") != std::string::npos) return ccNoFile;
  if (name.find('/') != std::string::npos && !catalog.Recursive) return ccNoFile;
  const std::string resolved = ConfinedCatalogPath(catalog.Path, name);
  if (catalog.Package) {
    // A folder that is not there is reported, not sent as an empty archive.
    if (resolved.empty() || !DirectoryExistsUtf8(resolved, true)) return ccNoFile;
    File = resolved;
    Package = true;
    Reply.ZipName = NamePart(Trim(catalog.PackageName));
    if (!Reply.ZipName.empty() && Reply.ZipName.find('.') == std::string::npos) Reply.ZipName += ".zip";
    return ccEnclosed;
  }
  if (resolved.empty() || !FileExistsUtf8(resolved, true)) return ccNoFile;
  File = resolved;
  return ccEnclosed;
}

// The listing of DIR: the listed items (without Item), then the folder.
void AppendListing(TCatalogReply& Reply, const std::string& Item) {
  const TCatalogItem& catalog = Reply.Item;
  if (Item.empty()) {
    for (const std::string& raw : SplitText(catalog.Items, '\n')) {
      const size_t bar = raw.find('|');
      if (bar == std::string::npos) continue;
      const std::string path = Slashed(Trim(raw.substr(bar + 1)));
      if (path.empty()) continue;
      const bool folder = DirectoryExistsUtf8(path, true);
      if (folder || FileExistsUtf8(path, true)) AppendCatalogFileEntry(Reply, raw.substr(0, bar), path, folder);
    }
  }
  if (!catalog.PathEnabled || catalog.Path.empty() || Item.find("..") != std::string::npos) return;
  const std::string folder = ConfinedCatalogPath(catalog.Path, Item);
  if (folder.empty() || !DirectoryExistsUtf8(folder, true)) return;
  TSearchRecUTF8 rec;
  const std::string prefix = Item.empty() ? std::string() : Slashed(Item) + "/";
  for (uint32_t r = FindFirstUtf8(folder + "/*", faDirectory, rec); r == 0; r = FindNextUtf8(rec)) {
    if (rec.Name.empty() || rec.Name[0] == '.') continue;
    // A link that leads out of the folder is not shown.
    const std::string entry = ConfinedCatalogPath(catalog.Path, prefix + rec.Name);
    if (!entry.empty()) AppendCatalogFileEntry(Reply, rec.Name, entry, DirectoryExistsUtf8(entry, true));
  }
  FindCloseUtf8(rec);
}

// Where the reply goes when no SENDTO said: the decoded Reply-To, else the
// decoded From, else the envelope sender.
std::string RequesterAddress(const TSMTPConnection& Connection) {
  for (const char* header : {"Reply-To: ", "From: "}) {
    const std::string value = Trim(
        DecodeHeaderText(GetHeaderValue(Connection.FileName, header, rhFirst, std::string(), std::string())));
    if (!value.empty()) return value;
  }
  return Connection.From;
}

void Write(TTextRec& Out, const std::string& Text) { WriteTextStr(Out, Text); }

// Body text lines as a message file keeps them: a line that begins with "."
// gets a second one.
void WriteStuffed(TTextRec& Out, const std::string& Text) {
  size_t start = 0;
  while (start < Text.size()) {
    const size_t end = std::min(Text.find('\n', start), Text.size() - 1);
    if (Text[start] == '.') Write(Out, ".");
    Write(Out, Text.substr(start, end + 1 - start));
    start = end + 1;
  }
}

// One attachment part; a folder is packed into a temporary archive first,
// which goes once written. False when there was nothing to attach.
bool WriteAttachment(TTextRec& Out, const std::string& Boundary, const TCatalogAttachment& Attachment,
                     const TSMTPConnection& Connection) {
  std::string source = Attachment.File, archive;
  if (Attachment.Package) {
    archive = ServiceTempFileName(".tmp", false);
    if (archive.empty() ||
        !PackToArchive(archive, Attachment.File, false, std::string(), std::string(), true, 0, 0, zcDefault,
                       std::string(), false, false, false, nullptr, nullptr, true, std::string(), std::string())) {
      DeliveryLogLine(Connection, kCatalogNotPacked + Attachment.File, kDeliveryProblemLevel);
      if (!archive.empty()) DeleteFileUtf8(archive, true);
      return false;
    }
    source = archive;
  }
  Write(Out, "--" + Boundary + kCRLF);
  Write(Out, "Content-Type: application/octet-stream; name=\"" +
                 EncodeHeaderWord(Attachment.ShownName, "utf-8", meQuoted) + "\"" + kCRLF);
  Write(Out, std::string("Content-Transfer-Encoding: base64") + kCRLF + kCRLF);
  Base64EncodeFile(Out, source);
  Write(Out, kCRLF);
  if (!archive.empty()) DeleteFileUtf8(archive, true);
  return true;
}

// Writes the reply file of the message; False when it could not be made.
bool WriteCatalogReply(TCatalogReply& Reply, TSMTPConnection& New, const std::string& To) {
  TTextRec out;
  AssignTextUtf8(out, New.FileName, true);
  RewriteTextUtf8(out, true);
  if (IOResult() != 0) {
    ForceDirectory(New.FileName.substr(0, New.FileName.find_last_of('/') + 1), true);
    RewriteTextUtf8(out, true);
    if (IOResult() != 0) return false;
  }
  const std::string boundary = kBoundaryPrefix + NamePart(UniqueFileName(std::string(), std::string(), true,
                                                                          std::string()));
  Write(out, BuildReceivedHeader(Reply.Connection->ClientSocket, std::string(), To, nullptr, false));
  Write(out, "Date: " + RFC822DateNow(false, false) + kCRLF);
  Write(out, "From: " + EncodeAddressList(Reply.Address, meQuoted, "utf-8") + kCRLF);
  Write(out, "To: " + EncodeAddressList(To, meQuoted, "utf-8") + kCRLF);
  Write(out, kSubjectHeader + std::string(kCatalogSubject) + kCRLF);
  Write(out, "Message-Id: " + NewMessageID() + kCRLF);
  Write(out, std::string("MIME-Version: 1.0") + kCRLF);
  Write(out, "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"" + kCRLF + kCRLF);
  Write(out, "--" + boundary + kCRLF);
  Write(out, std::string("Content-Type: text/plain; charset=\"utf-8\"") + kCRLF);
  Write(out, std::string("Content-Transfer-Encoding: 8bit") + kCRLF + kCRLF);
  WriteStuffed(out, Reply.Body);
  if (!Reply.Attachments.empty()) Write(out, kCRLF);
  for (const TCatalogAttachment& attachment : Reply.Attachments)
    WriteAttachment(out, boundary, attachment, *Reply.Connection);
  Write(out, kCRLF + std::string("--") + boundary + "--" + kCRLF);
  CloseTextVar(out);
  return IOResult() == 0;
}

void SendCatalogReply(TCatalogReply& Reply) {
  TSMTPConnection& c = *Reply.Connection;
  const std::string to = ExtractAddress(Reply.ReplyTo.empty() ? RequesterAddress(c) : Reply.ReplyTo);
  if (to.empty() || to == kNullSender) return;
  if (Reply.ReplyToFromSendTo && !SendToAllowed(to)) {
    DeliveryLogLine(c, FormatAnsi(kCatalogSendToLimited, {to}), kDeliveryProblemLevel);
    return;
  }
  TSMTPConnection n;
  n.RecurseCount = c.RecurseCount;
  switch (Reply.Account->Get(CatalogSender)) {
    case lsSender:
      n.From = c.From;
      break;
    case lsOwner:
      n.From = ExtractAddress(Reply.Address);
      break;
    default:
      n.From = kNullSender;
  }
  n.FileName = ServiceTempFileName(".tmp", false);
  n.MsgID = NewUniqueID().substr(0, kMsgIDLength);
  if (n.FileName.empty()) return;
  if (WriteCatalogReply(Reply, n, to)) SendInternalMail(n, to, true, false, false);
  if (FileExistsUtf8(n.FileName, true)) DeleteFileUtf8(n.FileName, true);
}

bool CatalogEntry(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address) {
  return HandleCatalog(Connection, Account, Address);
}

}  // namespace

std::vector<std::string> SplitCatalogCommand(const std::string& Line) {
  std::vector<std::string> words(1);
  bool quoted = false;
  char previous = 0;
  for (const char ch : Line) {
    const char was = previous;
    previous = ch;
    if (ch == '"') {
      quoted = !quoted;
    } else if (ch != ' ') {
      words.back() += ch;
    } else if (was == ' ') {
      // A run of blanks is one blank.
    } else if (quoted) {
      words.back() += ch;
    } else {
      words.emplace_back();
    }
  }
  return words;
}

std::string ConfinedCatalogPath(const std::string& Root, const std::string& Name) {
  if (Root.empty() || Name.find('\0') != std::string::npos || HasControlCharacter(Name)) return std::string();
  const std::string name = Slashed(Name);
  if (!name.empty() && name[0] == '/') return std::string();
  for (const std::string& part : SplitText(name, '/'))
    if (part == "..") return std::string();
  const std::string root = RealPath(Slashed(Root));
  if (root.empty()) return std::string();
  const std::string resolved = RealPath(name.empty() ? root : root + "/" + name);
  if (resolved.empty()) return std::string();
  if (resolved == root) return resolved;
  const std::string prefix = root == "/" ? root : root + "/";
  return resolved.compare(0, prefix.size(), prefix) == 0 ? resolved : std::string();
}

bool HandleCatalog(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address) {
  TQueueTraceScope trace("HandleCatalog");
  TCatalogReply reply;
  reply.Connection = &Connection;
  reply.Account = &Account;
  reply.Address = Address;
  try {
    XMLTypeLoadFromFile(reply.Definition, ConfinedConfigFilePath(Account.Get(CatalogFile)));
  } catch (const std::exception&) {
    // An unreadable definition is an empty one.
    XMLTypeClear(reply.Definition);
  }
  RunLogged(Connection, "HandleCatalog", [&] {
    if (Account.Get(CatalogSubject)) {
      reply.Line = Trim(DecodeHeaderText(
          GetHeaderValue(Connection.FileName, kSubjectHeader, rhFirst, std::string(), std::string())));
      ProcessCatalogCommand(reply);
    } else {
      std::string body;
      int32_t lines = 0;
      GetMessageBodyText(Connection.FileName, body, kCatalogBodyLimit, lines, std::string(), nullptr, false, false,
                         false, nullptr, false, false, nullptr, nullptr, false);
      // Only the end is trimmed: a first line that is empty ends the
      // commands before any.
      for (const std::string& raw : SplitText(TrimRight(body), '\n')) {
        reply.Line = Trim(raw);
        if (reply.Line.empty() || reply.Line == ".") break;
        ProcessCatalogCommand(reply);
      }
    }
    AppendCatalogReply(reply, ccNothing, std::string(), std::string(), true);
    return true;
  });
  return true;
}

void ProcessCatalogCommand(TCatalogReply& Reply) {
  const std::vector<std::string> words = SplitCatalogCommand(Reply.Line);
  const auto word = [&words](size_t i) { return i < words.size() ? words[i] : std::string(); };
  const std::string command = UpperAscii(word(0));
  const bool get = command == "GET", dir = command == "DIR", sendTo = command == "SENDTO" || command == "MAILTO";
  if (!get && !dir && !sendTo) return;
  const TUserSetting& account = *Reply.Account;
  int32_t code = ccNothing;
  size_t shift = 0;
  const std::string password = account.Get(CatalogPassword);
  if (!password.empty()) {
    shift = 1;
    if (!ConstantTimeEqual(word(1), password)) code = ccBadPassword;
  }
  Reply.Name = word(1 + shift);
  std::string item = word(2 + shift);
  const std::string itemPassword = word(3 + shift);
  if ((get && !account.Get(CatalogGet)) || (dir && !account.Get(CatalogDir)) ||
      (sendTo && !(account.Get(CatalogSendTo) && SMTPEngineSettings().CatalogSendTo)))
    code = ccNoRights;

  std::string file;
  bool package = false;
  if (code == ccNothing) {
    if (sendTo) {
      // Only a sender who logged in sends the reply elsewhere.
      Reply.ReplyTo = Reply.Connection->Auth ? ExtractAddress(Reply.Name) : ExtractAddress(Reply.Connection->From);
      Reply.ReplyToFromSendTo = true;
    } else {
      code = ccNoCatalog;
      if (FindCatalog(Reply)) {
        if (get) {
          code = GetCatalogFile(Reply, item, itemPassword, file, package);
        } else {
          if (!item.empty() && Reply.Item.PathEnabled) item = Slashed(item);
          file = Reply.Name;
          code = ccDirectory;
        }
      }
    }
  }
  Reply.Package = package;
  AppendCatalogReply(Reply, code, item, file, false);
  Reply.Package = false;
}

void AppendCatalogReply(TCatalogReply& Reply, int32_t Code, const std::string& Item, const std::string& File,
                        bool Final) {
  if (Final) {
    if (Reply.HasResults) SendCatalogReply(Reply);
    return;
  }
  switch (Code) {
    case ccEnclosed: {
      // A folder to pack goes under the catalog's archive name.
      const std::string shown =
          !Reply.Package ? NamePart(File) : Reply.ZipName.empty() ? kCatalogDefaultPackage : Reply.ZipName;
      Reply.Attachments.push_back({File, Reply.Package, shown});
      Reply.Body +=
          FormatAnsi(kCatalogEnclosed, {Reply.Package ? shown : Item, NamePart(File), Reply.Item.Name}) + kCRLF;
      break;
    }
    case ccDirectory:
      Reply.Body += FormatAnsi(kCatalogContains, {File}) + kCRLF;
      AppendListing(Reply, Item);
      Reply.Body += kCRLF;
      break;
    case ccBadPassword:
    case ccBadItemPassword:
      Reply.Body += std::string(kCatalogBadPassword) + kCRLF;
      break;
    case ccNoCatalog:
      Reply.Body += FormatAnsi(kCatalogNotFound, {Reply.Name}) + kCRLF;
      break;
    case ccNoItem:
      Reply.Body += FormatAnsi(kCatalogNotFound, {Item}) + kCRLF;
      break;
    case ccNoRights:
      Reply.Body += std::string(kCatalogNoRights) + kCRLF;
      break;
    case ccNoFile:
      Reply.Body += FormatAnsi(kCatalogFileNotFound, {File}) + kCRLF;
      break;
    default:
      break;
  }
  Reply.HasResults = true;
}

void AppendCatalogFileEntry(TCatalogReply& Reply, const std::string& Name, const std::string& FullPath,
                            bool IsFolder) {
  if (IsFolder) {
    Reply.Body += Name + kFolderMark + kCRLF;
    return;
  }
  std::string when;
  TDateTime time = 0;
  if (TryFileDateToDateTime(FileDateByNameUtf8(FullPath, true), time))
    when = FormatDateTimeAnsi(FormatSettings().LongTimeFormat, time) + " " +
           FormatDateTimeAnsi(FormatSettings().ShortDateFormat, time);
  Reply.Body += FormatAnsi(kCatalogFileEntry,
                           {Name, std::to_string(FileSizeByNameUtf8(FullPath, true)), when}) +
                kCRLF;
}

void InitializeSMTPCatalog() {
  if (!gSendToLimiter) gSendToLimiter = new TSendToLimiter;
  TSMTPDeliveryEntries entries = SMTPDeliveryEntries();
  entries.HandleCatalog = CatalogEntry;
  SetSMTPDeliveryEntries(entries);
}

void FinalizeSMTPCatalog() {
  TSMTPDeliveryEntries entries = SMTPDeliveryEntries();
  if (entries.HandleCatalog == CatalogEntry) entries.HandleCatalog = nullptr;
  SetSMTPDeliveryEntries(entries);
  delete gSendToLimiter;
  gSendToLimiter = nullptr;
}

}  // namespace gs
