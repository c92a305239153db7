/*
 * Runs one gateway as a thread that alternates between polling its modem for received messages and
 * sending queued parts. A part is claimed by renaming its file, which keeps gateways sharing the
 * folder from sending it twice; it is then deleted when sent or failed for good, or renamed back
 * for another try. SuccessHash remembers messages whose first part went out, and later parts are
 * held until then. Failed sends and timed-out polls share one counter, which eventually forces the
 * modem to be set up again.
 */
#include "im/SMSGatewayUnit.h"

#include <algorithm>
#include <utility>

#include "Components/Lib/FileUnit.h"
#include "im/SMSEntries.h"
#include "im/SMSService.h"
#include "im/SMSSettings.h"
#include "platform/DateTimeCore.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {

namespace {

constexpr const char* kGetLogText = "Get ";
constexpr const char* kSentLogText = "Sent ";
constexpr const char* kReceivedLogText = "Received ";
constexpr const char* kReinitLogText = "Device will be reinitialized";
constexpr const char* kNoPartCountLogText = "Received a part count of 0, taken as a whole message: ";
// 3GPP TS 27.005: invalid PDU mode parameter; sending again cannot help.
constexpr const char* kInvalidPDUError = "\r\n+CMS ERROR: 304";
constexpr int32_t kSuccessExpirySeconds = 600;
constexpr uint64_t kCheckIntervalMs = 5000;
constexpr uint32_t kWaitMs = 5000;
constexpr int32_t kFailuresBeforeReinit = 3;
constexpr int32_t kDeliveryFailed = 1, kDeliverySent = 2;


// A dot counts only after the last slash: "q.d/ab" with ".tm$" gives "q.d/ab.tm$", not "q.tm$".
std::string WithExtension(const std::string& fileName, const char* extension) {
  const size_t dot = fileName.rfind('.');
  const size_t slash = fileName.find_last_of('/');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExtension ? fileName.substr(0, dot) : fileName) + extension;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size test must come first, since the subtraction is unsigned and would wrap for a text
  // shorter than tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void DriverLog(const std::string& text, void* data, int32_t /*level*/) {
  SMSLog(text, static_cast<const TSMSGateway*>(data), 0);
}

// A listed message: its PDU and its storage index.
bool SplitStored(const std::string& entry, std::string& pdu, int32_t& index) {
  const size_t semicolon = entry.rfind(';');
  if (entry.empty() || semicolon == std::string::npos) return false;
  pdu = entry.substr(0, semicolon);
  const std::string digits = entry.substr(semicolon + 1);
  // Nine digits at most keep std::stoi in range, as 999999999 still fits an int32_t. On False, pdu
  // may already have been changed.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  index = std::stoi(digits);
  return true;
}

}  // namespace

TSMSGateway::TSMSGateway(const TSMSGatewayStruct& FSettings, bool Run)
    : TSafeThread(!Run),
      Event(std::make_unique<TSocketEvent>()),
      SuccessHash(std::make_unique<TExpireHashObjectCollection>(kSuccessExpirySeconds, 0)),
      Settings(FSettings) {
  // SMS stays null for an HTTP gateway, so code that uses it must test Type_ first.
  if (Settings.Type_ == smsgtGSM) {
    SMS = std::make_unique<TSMSClass>();
    SMS->LogFunction = DriverLog;
    SMS->LogData = this;
  }
}

TSMSGateway::~TSMSGateway() {
  if (SuccessHash) SuccessHash->ClearAndFree();
}

void TSMSGateway::Stop() {
  // The flag must be set before the event; otherwise the loop could wake, find itself not
  // terminated and sleep for another full wait.
  Terminate();
  Event->SetEvent();
}

std::string TSMSGateway::QueueFolder() const {
  const TSMSService* service = SMSService();
  return service ? service->QueueFolder : std::string();
}

void TSMSGateway::Execute() {
  if (IsTerminated()) return;
  // A part a crashed thread held while sending would otherwise wait for ever.
  ReclaimStaleParts(QueueFolder(), this);
  bool checked = false;
  uint64_t lastCheck = 0;
  while (!IsTerminated()) {
    bool wait = true;
    try {
      // The checked flag makes the first pass poll at once, whatever the clock reads. Both values
      // are set before Check, so a poll that throws also waits out the interval.
      if (!checked || MonotonicMilliseconds() - lastCheck > kCheckIntervalMs) {
        checked = true;
        lastCheck = MonotonicMilliseconds();
        Check();
      }
      TSMSStruct data;
      if (!IsTerminated() && Get(data, true)) {
        const bool sent = Send(data);
        ProcessFailed(sent);
        // After a success the loop goes straight on to the next part, draining the queue without
        // pauses; a failed send or an empty queue waits.
        wait = !sent;
      }
    } catch (const std::exception&) {
    }
    if (wait && !IsTerminated()) {
      Event->WaitFor(kWaitMs);
      // A signal arriving just before this reset loses no work, because the next pass looks in the
      // queue folder anyway.
      Event->ResetEvent();
    }
  }
}

bool TSMSGateway::Add(TSMSStruct& Data) {
  const bool written = WriteQueueFile(Data, QueueFolder(), Settings.ID, false);
  Event->SetEvent();
  return written;
}

bool TSMSGateway::IsPartReady(const TSMSStruct& Data) {
  // Single parts (0) and first parts (1) can go at once. Later ones need their UID in this
  // gateway's own SuccessHash, so they follow the first part through the same gateway.
  if (Data.SeqNum <= 1) return true;
  std::lock_guard lock(SuccessHashCS);
  return SuccessHash->Get(Data.UID) != nullptr;
}

void TSMSGateway::RegisterSentPart(const TSMSStruct& Data) {
  if (Data.SeqNum != 1) return;
  std::lock_guard lock(SuccessHashCS);
  SuccessHash->Add(Data.UID, TExpireObject::CreateCustom(DateTimeToFileDate(SMSNow())), true);
}

bool TSMSGateway::Get(TSMSStruct& Data, bool Acquire) {
  try {
    const std::string folder = QueueFolder();
    if (folder.empty()) return false;
    std::vector<std::pair<int32_t, std::string>> files;
    TSearchRecUTF8 f;
    // The extension is tested again because only names that truly end in it are queue files. Pairs
    // sort by file time, then by name, which gives the oldest first.
    for (uint32_t err = FindFirstUtf8(folder + "*" + kSMSQueueExtension, 0, f); err == 0; err = FindNextUtf8(f))
      if (EndsWith(f.Name, kSMSQueueExtension)) files.emplace_back(f.Time, f.Name);
    FindCloseUtf8(f);
    std::sort(files.begin(), files.end());
    const TDateTime now = SMSNow();
    // TDateTime counts days, so minutes are divided by 1440: 2880 minutes become 2.0.
    const TDateTime lifetime = SMSSettings().ExpireMins / 1440.0;
    for (const auto& [date, name] : files) {
      const std::string gateway = QueueFileGatewayID(name);
      if (!gateway.empty() && gateway != Settings.ID) continue;
      TSMSStruct part;
      if (!ReadQueueFile(folder + name, part)) continue;
      if (!IsPartReady(part)) {
        // Its first part never went out, and now it is too late for it.
        if (part.Time + lifetime < now) DeleteFileUtf8(folder + name, true);
        continue;
      }
      part._FileName = folder + name;
      // Without Acquire the part is only looked at and its file keeps its queue name, so another
      // gateway may still take it.
      if (Acquire) {
        const std::string claimed = WithExtension(part._FileName, kSMSClaimedExtension);
        // Whoever renames it first sends it.
        if (!MoveQueueFile(part._FileName, claimed)) continue;
        part._FileName = claimed;
        // Read again: another thread may have rewritten it since.
        if (!ReadQueueFile(claimed, part)) {
          // An unreadable claim goes back under its queue name, as it would otherwise stay hidden
          // from the listing above.
          MoveQueueFile(claimed, folder + name);
          continue;
        }
        part._FileName = claimed;
      }
      Data = part;
      SMSLog(kGetLogText + PartLogText(Data), this, 0);
      return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

bool TSMSGateway::PrepareDevice() {
  if (Settings.Type_ != smsgtGSM) return true;
  // A matching Device marks the modem as already set up. It is assigned before the set-up runs, so
  // later calls return True here even if SMSReady answered False; ProcessFailed clears it to force
  // a new set-up.
  if (SMS->Device == Settings.COMURL) return true;
  SMS->Finalize();
  SMS->Device = Settings.COMURL;
  SMS->PIN = Settings.PIN;
  SMS->SMSCenter = Settings.SMSCenter;
  SMS->ATInit = Settings.ATInit;
  SMS->Initialize();
  SMS->InitDevice();
  return SMS->SMSReady();
}

bool TSMSGateway::Send(TSMSStruct& Data) {
  const bool prepared = PrepareDevice();
  bool sent = false;
  // Cleared first, so that the retry decision below cannot read the status of an earlier request.
  LastResponseCode = -1;
  if (prepared) {
    if (Settings.Type_ == smsgtGSM) {
      TGSMSMSClass message;
      sent = SMS->SendSMS(message, Data.Data);
    } else {
      sent = SendHTTPRequest(this, Settings, Data, LastResponseCode);
    }
  }
  if (sent) {
    // From here on Get lets the later parts of this message through.
    RegisterSentPart(Data);
    if (SMSSettings().ReplyMessage && !Data.Sender.empty() && SMSEntries().RecordReplyPair)
      SMSEntries().RecordReplyPair(Settings.ID, Data.Number, Data.Name, Data.Sender);
    DeleteFileUtf8(Data._FileName, true);
    SMSLog(kSentLogText + PartLogText(Data), this, 0);
    LogSMSDelivery(nullptr, Data, kDeliverySent);
    return true;
  }

  // A device that could not be prepared says nothing about the part itself, so the part stays
  // eligible for a retry.
  bool retry = true;
  if (prepared && Settings.Type_ == smsgtGSM) {
    retry = SMS->Response.find(kInvalidPDUError) == std::string::npos;
  } else if (prepared) {
    // Integer division gives the status class: 404 gives 4 and 503 gives 5, both final, while -1
    // gives 0 and is retried.
    const int32_t kind = LastResponseCode / 100;
    retry = kind != 4 && kind != 5;
  }
  const TDateTime now = SMSNow();
  // The lifetime counts from submission, not from the last try. With Time 100.0 and 2880 minutes,
  // retries end once now reaches 102.0.
  if (retry && !(Data.Time + SMSSettings().ExpireMins / 1440.0 > now)) retry = false;
  if (retry) {
    // Warning limits the delay notice to one per part. The count is written back to the file, so
    // it survives the next Get, which reads the part afresh.
    if (Data.Warning == 0 && !Data.Sender.empty() &&
        now >= Data.Time + SMTPEngineSettings().DelayWarningMinutes / 1440.0) {
      SendSMSNotification(Data, false, Settings.ID);
      ++Data.Warning;
      WriteQueueFile(Data, QueueFolder(), Settings.ID, true);
    }
    // Back in the queue behind everything queued meanwhile.
    std::string waiting = Data._FileName;
    // A part fetched without Acquire still has its queue name and needs no rename. If the rename
    // fails, the part stays claimed until ReclaimStaleParts returns it.
    if (EndsWith(waiting, kSMSClaimedExtension)) {
      waiting = WithExtension(waiting, kSMSQueueExtension);
      if (!MoveQueueFile(Data._FileName, waiting)) return false;
    }
    FileSetDateUtf8(waiting, DateTimeToFileDate(now), true);
    Data._FileName = waiting;
  } else {
    LogSMSDelivery(nullptr, Data, kDeliveryFailed);
    if (!Data.Sender.empty()) SendSMSNotification(Data, true, Settings.ID);
    DeleteFileUtf8(Data._FileName, true);
  }
  return false;
}

void TSMSGateway::ProcessFailed(bool Reset) {
  if (Reset) {
    FailedChecks = 0;
    return;
  }
  if (Settings.Type_ != smsgtGSM) return;
  // Failures must be consecutive, since a success resets the count: the first two only count, and
  // the third clears Device so that PrepareDevice runs the whole set-up again.
  if (++FailedChecks < kFailuresBeforeReinit) return;
  SMS->Device.clear();
  FailedChecks = 0;
  SMSLog(kReinitLogText, this, 0);
}

bool TSMSGateway::Check() {
  if (Settings.Type_ != smsgtGSM) return false;
  if (!PrepareDevice()) return false;
  std::vector<std::string> list;
  if (!SMS->ReadSMS(list, false)) {
    // Only a time-out counts towards a new set-up; another kind of failed listing leaves the
    // counter alone.
    if (SMS->TimeOut) ProcessFailed(false);
    return false;
  }
  for (const std::string& entry : list) {
    std::string pdu;
    int32_t index = 0;
    // The whole list goes along so that a first part can find its others. Entries of parts deleted
    // on the way remain in it, but ProcessReceived skips them because their index is not 1.
    if (SplitStored(entry, pdu, index)) ProcessReceived(pdu, index, list);
  }
  ProcessFailed(true);
  return true;
}

namespace {

bool FindStoredPart(const std::vector<std::string>& List, uint8_t Ref, uint8_t Index, const std::string& Number,
                    std::string& Text, int32_t& StorageIndex) {
  for (const std::string& entry : List) {
    std::string pdu;
    int32_t storage = 0;
    if (!SplitStored(entry, pdu, storage)) continue;
    TGSMSMSClass sms;
    TSMSSAR sar;
    // Messages without a concatenation element cannot be a wanted part and are passed over.
    if (!sms.SetPDU(pdu) || !sms.ParseUDHSAR(sar)) continue;
    // The reference is only one byte: two senders may well share one.
    if (sar.Ref == Ref && sar.Index == Index && sms.Number == Number) {
      Text = sms.Data;
      StorageIndex = storage;
      return true;
    }
  }
  return false;
}

}  // namespace

bool CollectReceivedParts(const TSMSSAR& First, const std::string& Number, const std::vector<std::string>& List,
                          std::string& Text, std::vector<int32_t>& Indices) {
  std::string joined;
  std::vector<int32_t> indices;
  // With DataLen 3 this looks for parts 2 and 3. The counter is an int because a uint8_t could
  // never exceed a DataLen of 255, and the loop would not end. Results are gathered in locals,
  // which leaves the caller's values alone when a part is missing.
  for (int index = 2; index <= First.DataLen; ++index) {
    std::string text;
    int32_t storage = 0;
    if (!FindStoredPart(List, First.Ref, static_cast<uint8_t>(index), Number, text, storage)) return false;
    joined += text;
    indices.push_back(storage);
  }
  Text = joined;
  Indices = std::move(indices);
  return true;
}

void TSMSGateway::ProcessReceived(const std::string& PDU, int32_t Index, const std::vector<std::string>& List) {
  TGSMSMSClass sms;
  sms.SetPDU(PDU);
  std::string text = sms.Data;
  TSMSSAR sar;
  if (sms.ParseUDHSAR(sar)) {
    // Later parts are taken with their first one.
    if (sar.Index != 1) return;
    if (sar.DataLen == 0) {
      SMSLog(kNoPartCountLogText + PDU, this, 0);
    } else if (sar.DataLen > 1) {
      std::string rest;
      std::vector<int32_t> others;
      // An incomplete message stays on the modem, and a later poll tries to join it again.
      if (!CollectReceivedParts(sar, sms.Number, List, rest, others)) return;
      text += rest;
      for (int32_t storage : others) SMS->DeleteSMS(storage);
    }
  }
  SMSLog(kReceivedLogText + PDU + " " + sms.Number + " " + text, this, 0);
  if (!text.empty()) ProcessMessage(text, sms.Number);
  // Deleted only after the hand-over, so if ProcessMessage throws, this entry stays on the modem
  // for a later poll. A message with empty text is not handed over but is still deleted.
  SMS->DeleteSMS(Index);
}

void TSMSGateway::ProcessMessage(const std::string& Data, const std::string& Number) {
  if (SMSEntries().ProcessMessage) SMSEntries().ProcessMessage(Settings, Data, Number);
}

}  // namespace gs
