/*
 * Hands messages to the delivery agent as a pair of files in one folder, and writes the delivery
 * log of local senders. QueueMessageForDelivery picks the record to queue, the caller's own or a
 * TQueuedCopy with other recipients. EnqueueMessage then writes its envelope through
 * SerializeQueueEnvelope and puts the message next to it. The same function reads an envelope back
 * into a record, so WriteEnvelope and ReadEnvelope must agree line by line. RecurseCount goes up
 * around a hand-on and is what stops a message that keeps coming back.
 */
#include "mailflow/MailQueueUnit.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "db/AccountRecords.h"
#include "mailflow/MailFlowSettings.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"
#include "runtime/ServiceUnit.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitDedupe.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitReplies.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {

namespace {

constexpr const char* kLineEnd = "\r\n";
// ReadEnvelope pads a short file to this many lines and then indexes them without checks, so the
// number has to grow with WriteEnvelope.
constexpr size_t kEnvelopeLines = 7;
constexpr size_t kRemoteAddressCapacity = 63;

bool HoldsLineBreak(const std::string& value) { return value.find_first_of("\r\n") != std::string::npos; }

std::string Optional(const std::string& value) { return HoldsLineBreak(value) ? std::string() : value; }

// The ";" entries of a recipient list.
std::vector<std::string> RecipientEntries(const std::string& list) {
  TAnsiStringArray entries;
  SplitToArray(list, ';', entries, false);
  return entries;
}

std::string AttributeText(const TSMTPAttribute& a) {
  return URLEncode(a.Notify) + "," + URLEncode(a.Folder) + "," + std::to_string(a.Action) + "," +
         std::to_string(a.Distributivity) + ";";
}

// Lines 3 and 4: the recipients that may be written and their attributes.
// Attributes beyond the recipients are written as they are.
void WritableRecipients(const TSMTPConnection& c, std::string& recipients, std::string& attributes,
                        uint16_t& count) {
  const std::vector<std::string> entries = RecipientEntries(c.Recipient);
  bool skipped = false;
  for (const std::string& entry : entries) skipped = skipped || HoldsLineBreak(entry);
  count = c.Recipients;
  if (!skipped) {
    recipients = c.Recipient;
    for (const TSMTPAttribute& a : c.Attributes) attributes += AttributeText(a);
    return;
  }
  count = 0;
  // Entry i and attribute i belong together and are dropped together. Of three entries with a CR
  // in the second, the first and third go out with attributes 0 and 2, and count ends at 2.
  for (size_t i = 0; i < std::max(entries.size(), c.Attributes.size()); ++i) {
    if (i < entries.size() && HoldsLineBreak(entries[i])) continue;
    if (i < entries.size()) {
      recipients += entries[i] + ";";
      ++count;
    }
    if (i < c.Attributes.size()) attributes += AttributeText(c.Attributes[i]);
  }
}

bool WriteEnvelope(const TSMTPConnection& c, const std::string& fileName) {
  // A sender or forced host holding a line break could smuggle envelope
  // lines into the delivery agent's dialogue.
  if (HoldsLineBreak(c.From) || (c.ForwardToHost && HoldsLineBreak(c.DynamicHost))) return false;
  std::string recipients, attributes;
  uint16_t count = 0;
  WritableRecipients(c, recipients, attributes, count);
  TSMTPPublicBlock block = PackPublicBlock(c);
  block.Set(TSMTPPublicBlock::Recipients, count);
  std::string text = PackBufferToText(block.Data(), TSMTPPublicBlock::kSize) + kLineEnd;
  text += Optional(GetRemoteIP(c)) + kLineEnd;
  text += recipients + kLineEnd;
  text += attributes + kLineEnd;
  text += (c.DedupeObject ? c.DedupeObject->Export() : std::string()) + kLineEnd;
  text += Optional(c.DynamicHost) + kLineEnd;
  text += Optional(c.ForwardingSource) + kLineEnd;
  return SaveStringToFile(text, fileName, false, false, true, false);
}

// Entry i becomes the attribute of recipient i. Notify and Folder are decoded only after the split
// at ",", so an encoded separator inside them does not shift the numbers.
void ReadAttributes(TSMTPConnection& c, const std::string& line) {
  TAnsiStringArray entries;
  SplitToArray(line, ';', entries, false);
  c.Attributes.assign(entries.size(), TSMTPAttribute());
  for (size_t i = 0; i < entries.size(); ++i) {
    TSMTPAttribute& a = c.Attributes[i];
    a.Notify = URLDecode(GetToken(entries[i], 0, ','), true);
    a.Folder = URLDecode(GetToken(entries[i], 1, ','), true);
    a.Action = static_cast<uint16_t>(AnsiToInt(GetToken(entries[i], 2, ',')));
    a.Distributivity = static_cast<uint16_t>(AnsiToInt(GetToken(entries[i], 3, ',')));
  }
}

bool ReadEnvelope(TSMTPConnection& c, const std::string& fileName) {
  // The record is emptied; a dedupe object it held is let go first.
  if (c.DedupeObject) TDedupeObject::Release(c.DedupeObject);
  c = TSMTPConnection();
  const std::string text = LoadFileToString(fileName, false, true, false);
  if (text.empty()) return false;
  TAnsiStringArray lines;
  SplitToArray(text, '\n', lines, false);
  lines.resize(std::max(lines.size(), kEnvelopeLines));
  // Only the line end goes: a value with blanks or control bytes at an end
  // reads back as it was written.
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  LoadPublicBlock(c, lines[0]);
  c.RemoteAddress = lines[1].substr(0, kRemoteAddressCapacity);
  c.Recipient = lines[2];
  ReadAttributes(c, lines[3]);
  // Created for an empty line too, so a loaded record has a dedupe object that must be released
  // later.
  c.DedupeObject = new TDedupeObject(lines[4]);
  // The record was emptied above, so c.Host holds what LoadPublicBlock put there, and this line
  // has to stay after that call.
  c.DynamicHost = lines[5].empty() ? c.Host : lines[5];
  c.ForwardingSource = lines[6];
  return true;
}

// The copy of a record that QueueMessageForDelivery queues: it holds its own
// reference to the dedupe object, let go with the copy.
class TQueuedCopy {
public:
  explicit TQueuedCopy(const TSMTPConnection& original) : FRecord(std::make_unique<TSMTPConnection>(original)) {
    // Copying the record copies only the pointer. Without this extra reference the destructor
    // would let go of the one the original still holds.
    if (FRecord->DedupeObject) FRecord->DedupeObject->Retain();
  }
  ~TQueuedCopy() {
    if (FRecord->DedupeObject) TDedupeObject::Release(FRecord->DedupeObject);
  }
  TQueuedCopy(const TQueuedCopy&) = delete;
  TQueuedCopy& operator=(const TQueuedCopy&) = delete;
  TSMTPConnection& Record() { return *FRecord; }

private:
  std::unique_ptr<TSMTPConnection> FRecord;
};

// Logs first, while the record still names its file, and clears last. The result is false so that
// EnqueueMessage can return it as its own.
bool RefuseRecursion(TSMTPConnection& c, bool ClearAfter, bool Move) {
  WriteLog(ltError, kLogSystemSource, FormatAnsi(kRecurseLimitText, {c.FileName, int32_t{kQueueRecurseLimit}}), 0,
           0);
  if (Move) DeleteFileUtf8(c.FileName, true);
  if (ClearAfter) ClearSMTPConnection(c, false, true);
  return false;
}

std::string WithoutExtension(const std::string& path, const std::string& extension) {
  return path.substr(0, path.size() - extension.size());
}

bool PlaceMessage(const std::string& source, const std::string& target, bool Move) {
  return Move ? MoveFileUtf8(source, target, true) : CopyFileUtf8(source, target, false, true, false);
}

// Extra is written before Text, against the order of the arguments. Status 0 makes seven fields
// instead of five.
std::string DeliveryLogText(const TSMTPConnection& c, const std::string& messageID, int32_t Status,
                            const std::string& Text, const std::string& Extra) {
  std::string line = std::to_string(DateTimeToUnixTime(MailFlowNow())) + ";" + messageID + ";" +
                     std::to_string(Status) + ";" + URLEncode(Extra) + ";" + URLEncode(Text) + ";";
  if (Status == 0) line += URLEncode(c.From) + ";" + URLEncode(c.Recipient) + ";";
  return line + kLineEnd;
}

}  // namespace

// Turns an exception of either direction into false, on which EnqueueMessage deletes the envelope
// it has claimed. After a failed load the record may be empty or partly filled.
bool SerializeQueueEnvelope(TSMTPConnection& Connection, const std::string& FileName, bool Load) {
  try {
    return Load ? ReadEnvelope(Connection, FileName) : WriteEnvelope(Connection, FileName);
  } catch (const std::exception&) {
    return false;
  }
}

bool EnqueueMessage(TSMTPConnection& Connection, bool ClearAfter, bool Move) {
  TSMTPConnection& c = Connection;
  // Tested before anything is written. QueueMessageForDelivery has already added one: a record
  // that arrives with 30 is tested as 31 and queued, one with 31 is tested as 32 and refused.
  if (c.RecurseCount >= kQueueRecurseLimit) return RefuseRecursion(c, ClearAfter, Move);
  const std::string folder = MailFlowSettings().MDAQueuePath;
  if (folder.empty()) return false;
  // The envelope's name is claimed in the queue folder (made when missing),
  // so that no other process sharing the folder can write the same pair.
  const std::string envelope = UniqueFileName(folder, kQueueEnvelopeExtension, false, std::string());
  if (envelope.empty()) return false;
  if (!SerializeQueueEnvelope(c, envelope, false)) {
    DeleteFileUtf8(envelope, true);
    return false;
  }
  // "ab.dat" gives "ab.tmp". The message appears only after its envelope is complete, so a reader
  // that looks for ".tmp" files finds both.
  const std::string message = WithoutExtension(envelope, kQueueEnvelopeExtension) + kQueueWaitingExtension;
  bool placed = PlaceMessage(c.FileName, message, Move);
  if (!placed && ForceDirectory(folder, true)) placed = PlaceMessage(c.FileName, message, Move);
  if (!placed) {
    DeleteFileUtf8(envelope, true);
    return false;
  }
  c.MDAHandled = true;
  NotifyService(stSMTP, kMDAQueueNotice, 0, 0);
  if (ClearAfter) ClearSMTPConnection(c, false, true);
  return true;
}

bool QueueMessageForDelivery(TSMTPConnection& Connection, bool ClearAfter, const std::string* Recipients, bool Move,
                             bool HandleIMAndSMS, const std::string& SenderOverride, bool SkipArchiveSent,
                             bool CheckQuota) {
  try {
    std::unique_ptr<TQueuedCopy> copy;
    TSMTPConnection* c = &Connection;
    if (Recipients && !Recipients->empty()) {
      // New recipients, the count and ClearAfter then touch the copy and not the caller's record.
      // The message file is not duplicated here: with Move it is still the caller's file that
      // goes.
      copy = std::make_unique<TQueuedCopy>(Connection);
      c = &copy->Record();
      try {
        SetMessageRecipients(*c, *Recipients, HandleIMAndSMS, SenderOverride, SkipArchiveSent, CheckQuota);
      } catch (const std::exception&) {
        // The copy goes as far as it got.
      }
    }
    if (c->Recipient.empty()) return false;
    ++c->RecurseCount;
    const bool queued = EnqueueMessage(*c, ClearAfter, Move);
    // Undoes the step above for a record that is used further. The test keeps a count that
    // ClearAfter may have reset to 0 from going below zero.
    if (c->RecurseCount > 0) --c->RecurseCount;
    return queued;
  } catch (const std::exception&) {
    return false;
  }
}

void QueueLog(const std::string& Text) { WriteLog(ltMailQueue, kLogSystemSource, Text, kQueueLogLevel, 0); }

bool WriteDeliveryLog(TSMTPConnection& Connection, int32_t Status, const std::string& Text, const std::string& Extra) {
  TSMTPConnection& c = Connection;
  if (!SMTPEngineSettings().DeliveryLog || !c.IsLocalUser) return false;
  try {
    if (c.LocalUser.Get(TUserSetting::Alias).empty() && !GetAccountSetting(c.LocalUserEmail, c.LocalUser))
      return false;
    if (c.LocalUser.Get(TUserSetting::Attribute) != aaUser) return false;
    // Read from the message file, so this has to run before that file is moved away or cleared.
    const std::string messageID = GetHeaderValue(c.FileName, kMessageIdHeader, rhFirst, std::string(), std::string());
    if (messageID.empty()) return false;
    const std::string mailbox = FullMailboxPath(c.LocalUser.Get(UserFields::MailBoxPath));
    if (mailbox.empty()) return false;
    const TDateTime now = MailFlowNow();
    // One file a month: a line written in March 2024 goes to "202403.log" in the mailbox's
    // delivery folder.
    const std::string file = FolderWithDelimiter(mailbox) + kDeliveryLogFolder + FormatDateTimeAnsi("yyyymm", now) +
                             kDeliveryLogExtension;
    const std::string line = DeliveryLogText(c, messageID, Status, Text, Extra);
    TThreadLockGuard lock(kDeliveryLogThreadLock, kDeliveryLogLockTag);
    return SaveStringToFile(line, file, false, true, true, false);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace gs
