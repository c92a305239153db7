// Part of unit SMSGatewayUnit: the queue files, the SMS log, the gateway
// list, the notices and the delivery log.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/DomainUnitCore.h"
#include "im/SMSEntries.h"
#include "im/SMSGatewayUnit.h"
#include "im/SMSService.h"
#include "im/SMSSettings.h"
#include "mailflow/MailQueueUnit.h"
#include "mime/MimeUnitText.h"
#include "platform/SafeSave.h"
#include "runtime/CommandUnitCore.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnit.h"

namespace gs {

namespace {

constexpr const char* kFindGatewayTag = "SMSGateway_289";
constexpr const char* kGatewaySettingsTag = "SMSGateway_305";
constexpr const char* kWakeGatewaysTag = "SMSGateway_270";
constexpr const char* kSMSLogSource = "SYSTEM";
constexpr const char* kAddLogText = "Add ";
constexpr const char* kRequeuedLogText = "Requeued ";
constexpr const char* kNotDeliveredText = "SMS service was not able to deliver your text message %s";
constexpr const char* kCRLF = "\r\n";
// QueueFileText and ParseQueueFileText share this count and the order of the fields. A change to
// one of them needs the same change in the other, and files already waiting in the queue still
// have the old layout.
constexpr int kQueueFileLines = 12;
constexpr int kNameAttempts = 10;
// The process's own temporary folder.
constexpr uint8_t kOwnServiceTemp = 26;

// Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole text is the name.
// FolderOf relies on the same sum: it keeps the closing slash and returns an empty folder for a
// bare name.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('/') + 1); }

// A line of the file never holds a line break of its own: one would move
// every later field.
std::string OneLine(const std::string& text) {
  std::string line = text;
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return line;
}

// Leading digits (with a sign), as far as they go; 0 when there are none.
int64_t LeadingNumber(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    i = 1;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Stops before the next digit could overflow, and keeps the digits read so far.
    if (value > (INT64_MAX - 9) / 10) break;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

int32_t LeadingInt32(const std::string& text) {
  // Clamped rather than cut to 32 bits, so 99999999999 becomes 2147483647 and not some unrelated
  // number.
  return static_cast<int32_t>(std::clamp<int64_t>(LeadingNumber(text), INT32_MIN, INT32_MAX));
}

std::string QueueNameSuffix(const std::string& gatewayID) {
  // The id comes after "_" and is left out with its underscore when empty. WriteQueueFile cuts
  // exactly this suffix off again to get the working name, so both must build it from the same id.
  return (gatewayID.empty() ? std::string() : "_" + URLEncodeStrict(gatewayID)) + kSMSQueueExtension;
}

bool WriteWholeFile(const std::string& fileName, const std::string& text) {
  // There is no O_CREAT, so the file must exist already; UniqueFileName has made it to reserve the
  // name. O_NOFOLLOW makes the open fail if the name has become a symbolic link.
  const int fd = open(fileName.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  if (!WriteWholeFd(fd, text.data(), text.size())) {
    close(fd);
    return false;
  }
  // The data must reach the disk before the caller renames the file, or a crash could leave the
  // final name on an empty part. The result is kept aside so that close runs even when the sync
  // fails.
  const bool synced = fsync(fd) == 0;
  return close(fd) == 0 && synced;
}

// A temporary mail of From to To with Body (none when empty) and MessageID.
std::string TemporaryMail(const std::string& from, const std::string& to, const std::string& body,
                          const std::string& messageID) {
  // The caller owns the returned file and deletes it. An empty result means there is no file left
  // to delete.
  const std::string fileName = UniqueFileName(ServiceTempPath(kOwnServiceTemp, false), kSMSQueueExtension, false, "");
  if (fileName.empty()) return fileName;
  // The mail unit installs this entry while it is running; without it the simpler writer below
  // does the job.
  if (SMSEntries().CreateSMSMailFile) {
    if (SMSEntries().CreateSMSMailFile(fileName, from, to, body, messageID)) return fileName;
  } else {
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    const std::string id = OneLine(messageID);
    WriteMessageHeaders(out, OneLine(from), OneLine(to), std::string(), nullptr, true, !id.empty(), true,
                        std::string(), id.empty() ? std::string() : "Message-Id: " + id);
    out << kCRLF << body;
    if (!body.empty() && body.back() != '\n') out << kCRLF;
    // Closed before the stream is tested, since a write error may show up only when the last
    // buffer is flushed.
    out.close();
    if (out) return fileName;
  }
  DeleteFileUtf8(fileName, true);
  return std::string();
}

}  // namespace

// ---- the queue files --------------------------------------------------------

bool MoveQueueFile(const std::string& From, const std::string& To) {
  // RENAME_NOREPLACE fails when the target exists instead of overwriting it. The move is atomic,
  // so when two callers move the same file, one succeeds and the other finds the source gone.
  return renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0;
}

bool IsQueueGatewayID(const std::string& GatewayID) {
  return !GatewayID.empty() && std::all_of(GatewayID.begin(), GatewayID.end(), [](char c) {
    // No slash, so an id cannot lead into another folder, and no dot, so the last dot of a queue
    // file name always starts the extension.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
  });
}

std::string NewQueueFileName(const std::string& QueueFolder, const std::string& GatewayID) {
  if (!GatewayID.empty() && !IsQueueGatewayID(GatewayID)) return std::string();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // UniqueFileName leaves an empty file under this name. It stays there as the working file that
    // WriteQueueFile fills; the full name returned below does not exist yet.
    std::string base = UniqueFileName(QueueFolder, std::string(), false, std::string());
    if (base.empty()) return base;
    // The first "_" of a name starts its gateway id, so the base has none
    // (a server id or a collision tag may bring one).
    const size_t nameStart = base.find_last_of('/') + 1;
    if (base.find('_', nameStart) != std::string::npos) {
      std::string plain = base;
      std::replace(plain.begin() + static_cast<std::ptrdiff_t>(nameStart), plain.end(), '_', '-');
      // The name with "-" may belong to another part, for instance "a_b" beside an existing "a-b".
      // The move then fails, the reserved file is removed and a new name is tried.
      const bool moved = MoveQueueFile(base, plain);
      if (!moved) {
        unlink(base.c_str());
        continue;
      }
      base = plain;
    }
    return base + QueueNameSuffix(GatewayID);
  }
  return std::string();
}

std::string QueueFileGatewayID(const std::string& FileName) {
  const std::string name = BaseName(FileName);
  // The first underscore and the last dot enclose the id, so an id may hold underscores itself:
  // "17-3_a_b" plus the extension gives "a_b". A name without an underscore belongs to no
  // particular gateway and gives an empty id.
  const size_t underscore = name.find('_');
  const size_t dot = name.rfind('.');
  if (underscore == std::string::npos || dot == std::string::npos || dot <= underscore) return std::string();
  return URLDecode(name.substr(underscore + 1, dot - underscore - 1));
}

std::string QueueFileText(const TSMSStruct& Data) {
  const std::string fields[kQueueFileLines] = {std::to_string(static_cast<int>(Data.Type_)),
                                               Data.Data,
                                               Data.Number,
                                               Data.Sender,
                                               Base64EncodeStr(Data.MultiData),
                                               std::to_string(DateTimeToUnixTimeDef(Data.Time)),
                                               std::to_string(Data.Warning),
                                               Data.MsgID,
                                               Data.AuthID,
                                               Data.Name,
                                               Data.UID,
                                               std::to_string(Data.SeqNum)};
  std::string text;
  for (const std::string& field : fields) text += OneLine(field) + kCRLF;
  return text;
}

void ParseQueueFileText(const std::string& Text, TSMSStruct& Data) {
  std::string lines[kQueueFileLines];
  size_t start = 0;
  // Lines missing at the end stay empty and are read as empty text or 0, so a shorter file still
  // parses. Lines beyond the twelfth are ignored. Trim also removes the carriage return left by
  // the split at the line feed.
  for (int i = 0; i < kQueueFileLines && start <= Text.size(); ++i) {
    const size_t end = std::min(Text.find('\n', start), Text.size());
    lines[i] = Trim(std::string_view(Text).substr(start, end - start));
    start = end + 1;
  }
  Data.Type_ = static_cast<SMSGatewayTypes::TSMSType>(LeadingInt32(lines[0]) & 0xFF);
  Data.Data = lines[1];
  Data.Number = lines[2];
  Data.Sender = lines[3];
  Data.MultiData = Base64DecodeStr(lines[4]);
  const int64_t unixTime = LeadingNumber(lines[5]);
  TDateTime time = 0;
  // A zero or unusable time becomes 0, meaning no time, rather than a date in 1970.
  if (unixTime == 0 || !TryUnixSecondsToLocal(unixTime, time)) time = 0;
  Data.Time = time;
  Data.Warning = LeadingInt32(lines[6]);
  Data.MsgID = lines[7];
  Data.AuthID = lines[8];
  Data.Name = lines[9];
  Data.UID = lines[10];
  Data.SeqNum = LeadingInt32(lines[11]);
}

bool WriteQueueFile(TSMSStruct& Data, const std::string& QueueFolder, const std::string& GatewayID, bool KeepName) {
  std::string work;
  if (KeepName) {
    // The working file is in the same folder as the part, which keeps the rename within one file
    // system and therefore atomic. Data._FileName must already hold the full path here.
    work = UniqueFileName(FolderOf(Data._FileName), std::string(), false, std::string());
  } else {
    const std::string name = NewQueueFileName(QueueFolder, GatewayID);
    if (name.empty()) return false;
    // Set before anything is written, so after a failure Data may name a file that does not exist.
    Data._FileName = name;
    work = name.substr(0, name.size() - QueueNameSuffix(GatewayID).size());
  }
  if (work.empty()) return false;
  // No gateway lists the working name, so none can read the part half
  // written; the rename shows it whole.
  if (!WriteWholeFile(work, QueueFileText(Data)) || rename(work.c_str(), Data._FileName.c_str()) != 0) {
    unlink(work.c_str());
    return false;
  }
  // Only a new part is logged and announced, and only after the rename, so that a woken gateway
  // finds it complete. Rewriting a part under its old name does neither.
  if (!KeepName) {
    SMSLog(kAddLogText + PartLogText(Data), nullptr, 0);
    WakeGateways();
  }
  return true;
}

bool ReadQueueFile(const std::string& FileName, TSMSStruct& Data) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty file is not a part; Data keeps its old contents when this returns false.
  if (text.empty()) return false;
  ParseQueueFileText(text, Data);
  return true;
}

int32_t ReclaimStaleParts(const std::string& QueueFolder, const TSMSGateway* Gateway) {
  // TDateTime counts days, and a day has 1440 minutes: a limit of 30 minutes goes back about
  // 0.0208. Files changed before that moment count as abandoned.
  const TDateTime before = SMSNow() - SMSSettings().StaleClaimMinutes / 1440.0;
  std::vector<std::string> stale;
  TSearchRecUTF8 f;
  for (uint32_t err = FindFirstUtf8(QueueFolder + "*" + kSMSClaimedExtension, 0, f); err == 0;
       err = FindNextUtf8(f)) {
    if (FileDateToDateTimeDef(f.Time) < before) stale.push_back(f.Name);
  }
  FindCloseUtf8(f);
  int32_t count = 0;
  for (const std::string& name : stale) {
    const std::string waiting = name.substr(0, name.size() - std::string(kSMSClaimedExtension).size()) +
                                kSMSQueueExtension;
    // The claim may have ended since the listing, or the waiting name may be taken. Such a part is
    // left alone and not counted.
    if (!MoveQueueFile(QueueFolder + name, QueueFolder + waiting)) continue;
    SMSLog(kRequeuedLogText + waiting, Gateway, 0);
    ++count;
  }
  return count;
}

// ---- the module functions ------------------------------------------------------

std::string PartLogText(const TSMSStruct& Data) {
  return Data.Data + " " + Data.Number + " " + Data.Sender + " " + BaseName(Data._FileName) + " " + Data.MsgID;
}

void SMSLog(const std::string& Text, const TSMSGateway* Gateway, int32_t Flag) {
  if (ServerSettings().Log[lsSMSLogMode] == 0) return;
  const std::string line = Gateway ? Gateway->Settings.ID + ": " + Text : Text;
  WriteLogLine(CurrentLogThreadId(), ltSMS, kSMSLogSource, Trim(line), Flag == 0 ? 2 : 1, 0);
}

int32_t FindGatewayIndex(const std::string& ID) {
  TSMSService* service = SMSService();
  if (!service || !service->Active) return -1;
  // The lock covers just the search. The index can go stale once it is released, so a caller who
  // needs the settings should use GetGatewaySettings, which copies them under the lock.
  TThreadLockGuard lock(kSMSGatewayThreadLock, kFindGatewayTag);
  for (size_t i = 0; i < service->Gateways.size(); ++i)
    if (service->Gateways[i].ID == ID) return static_cast<int32_t>(i);
  return -1;
}

bool GetGatewaySettings(const std::string& ID, TSMSGatewayStruct& Settings) {
  TSMSService* service = SMSService();
  if (!service || !service->Active) return false;
  TThreadLockGuard lock(kSMSGatewayThreadLock, kGatewaySettingsTag);
  for (const TSMSGatewayStruct& gateway : service->Gateways)
    if (gateway.ID == ID) {
      Settings = gateway;
      return true;
    }
  return false;
}

void WakeGateways() {
  TSMSService* service = SMSService();
  if (service && service->Active) {
    // The lock keeps the thread list steady during the walk. It ends with this block, so
    // SaveSMSUsers runs outside it, and runs even when the service is not active.
    TThreadLockGuard lock(kSMSGatewayThreadLock, kWakeGatewaysTag);
    for (TSMSGateway* gateway : service->Threads) gateway->Event->SetEvent();
  }
  if (SMSEntries().SaveSMSUsers) SMSEntries().SaveSMSUsers();
}

void SendSMSNotification(const TSMSStruct& Data, bool Failure, const std::string& GatewayID) {
  TGSMSMSClass sms;
  sms.SetPDU(Data.Data);
  const std::string mail = TemporaryMail(Data.Sender, Data.Number, sms.Data, std::string());
  if (mail.empty()) return;
  TSMSGatewayStruct gateway;
  // Completes the sentence of the notice: a gateway described as "Office" gives "(Office).", and
  // an unknown gateway or one without a description gives just the full stop.
  const std::string where =
      GetGatewaySettings(GatewayID, gateway) && !gateway.Desc.empty() ? "(" + gateway.Desc + ")." : ".";
  TSMTPConnection connection;
  connection.From = Data.Sender;
  connection.Recipient = Data.Number;
  connection.FileName = mail;
  SendDSN(connection, Failure ? kDSNFailed : kDSNDelayed, Data.Number, GatewayID,
          FormatAnsi(kNotDeliveredText, {where}), SMSSettings().ExpireMins);
  DeleteFileUtf8(mail, true);
}

bool LogSMSDelivery(TSMTPConnection* Connection, const TSMSStruct& Data, int32_t Status) {
  if (!SMTPEngineSettings().DeliveryLog || Data.AuthID.find('@') == std::string::npos ||
      !IsLocalDomain(Data.AuthID.substr(Data.AuthID.rfind('@') + 1)))
    return false;
  TSMTPConnection own;
  std::string mail;
  // A caller that has a mail passes its connection, and its recipient and local user fields are
  // then overwritten. Otherwise a mail without a body is made to carry the addresses and the
  // message id.
  if (!Connection) {
    mail = TemporaryMail(Data.AuthID, Data.Number, std::string(), Data.MsgID);
    if (mail.empty()) return false;
    own.FileName = mail;
    own.From = Data.AuthID;
    Connection = &own;
  }
  Connection->IsLocalUser = true;
  Connection->LocalUserEmail = Data.AuthID;
  Connection->Recipient = Data.Number;
  const bool written = WriteDeliveryLog(*Connection, Status, Data.Number, std::string());
  // The name is set only for a mail made here, so the caller's file is never deleted.
  if (!mail.empty()) DeleteFileUtf8(mail, true);
  return written;
}

}  // namespace gs
