/*
 * Records datagrams into dump files: a text line, a binary header, then one record per datagram
 * with its lengths and time offset. A recorder is opened by RD_Init, fed by RD_Write and finished
 * by RD_Done, which puts the result into the configured folder. EnqueueLogger passes a recorder to
 * the service's queue, whose thread calls RD_Done, keeping that file work off the caller's thread.
 * FLock guards a recorder's state and CS the queue's list. InitializeRTPDump plugs these steps
 * into the SIP entries.
 */
#include "voip/RTPDump.h"

#include <arpa/inet.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"
#include "voip/SIPService.h"
#include "voip/SIPUnitEntries.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

constexpr const char* kTextLine = "#!rtpplay1.0 %s/%d\n";
constexpr const char* kNameFormat = "%s-%s.dat";
// In this format mm is the month and nn the minutes.
constexpr const char* kStartFormat = "yyyymmddhhnn";
constexpr const char* kSendingSuffix = "-o";
// The running service's own temporary folder.
constexpr uint8_t kOwnServiceType = 26;
// Days from the zero of TDateTime to the Unix epoch. A reading of 25570.5 is 1.5 days past it,
// written as 129600 seconds.
constexpr double kUnixEpochDays = 25569.0;
constexpr size_t kFileHeaderSize = 16;
// Two bytes for the record's whole length, two for the datagram's length and four for the
// milliseconds since the start.
constexpr size_t kRecordHeaderSize = 8;

// Null selects the platform's clock. The pointers are atomic because recorders may read them on
// other threads while SetRTPDumpClock replaces them.
constinit std::atomic<TDateTime (*)()> gNow{nullptr};
constinit std::atomic<uint32_t (*)()> gTicks{nullptr};

TDateTime ClockNow() {
  const auto now = gNow.load();
  return now ? now() : NowLocal();
}

uint32_t ClockTicks() {
  const auto ticks = gTicks.load();
  return ticks ? ticks() : TickCount();
}

void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// PutBE16 keeps only the low 16 bits, so v needs no mask: 0x12345678 is stored as 12 34 56 78.
void PutBE32(uint8_t* p, uint32_t v) {
  PutBE16(p, v >> 16);
  PutBE16(p + 2, v);
}

// Lower-case hexadecimal with an even number of digits.
std::string EvenHex(uint32_t value) {
  char text[12];
  const int n = std::snprintf(text, sizeof text, "%x", value);
  std::string out(text, static_cast<size_t>(n));
  // For example 10 gives "0a" and 256 gives "0100".
  if (out.size() & 1) out.insert(out.begin(), '0');
  return out;
}

}  // namespace

// Returns the previous functions, so a caller can put them back later. The two are exchanged one
// after the other, not as a pair.
TRTPDumpClock SetRTPDumpClock(const TRTPDumpClock& Clock) {
  return TRTPDumpClock{gNow.exchange(Clock.Now), gTicks.exchange(Clock.Ticks)};
}

// Takes what lies between the first colon and the next, or the end: "sip:100@pbx:5060" gives
// "100@pbx". Without a colon the part is empty. The slash and dot escapes are added after
// URLEncode, so their percent signs are not encoded again.
std::string RTPDumpClientPart(const std::string& ClientID) {
  const std::string address = ExtractAddress(ClientID, true);
  const size_t colon = address.find(':');
  if (colon == std::string::npos) return std::string();
  const size_t end = address.find(':', colon + 1);
  std::string part = URLEncode(address.substr(colon + 1, end == std::string::npos ? end : end - colon - 1));
  part = ReplaceFlags(part, "%40", "@", rfReplaceAll);
  // The part is a file name: no folder delimiter and no hidden-file dot.
  part = ReplaceFlags(part, "/", "%2F", rfReplaceAll);
  if (!part.empty() && part[0] == '.') part.replace(0, 1, "%2E");
  return part;
}

std::string RTPDumpName(const std::string& CallID, const std::string& ClientID, int32_t MediaNo, bool Input,
                        const std::string& Prefix, TDateTime Start) {
  std::string tail = EvenHex(StringCRC32(CallID)) + "-" + EvenHex(static_cast<uint32_t>(MediaNo)) + "-" +
                     RTPDumpClientPart(ClientID) + (Input ? "" : kSendingSuffix);
  // The tail goes in as an argument rather than as part of the format, so percent signs from the
  // client part are not read as format directives.
  const std::string name = Prefix + FormatAnsi(kNameFormat, {FormatDateTimeAnsi(kStartFormat, Start), tail});
  // An empty result means that the name could lead outside its folder; RD_Init then refuses to
  // record.
  return IsConfinedName(name) ? name : std::string();
}

std::string RTPDumpTargetFolder(TDateTime Now) {
  const std::string folder = ConfigFilePath(ReplaceDateTags(VoIPSettings().RTPDumpPath, Now, '"'), "", true);
  return FolderWithDelimiter(folder);
}

// ---- recorder ----

TRTPPacketLogger::TRTPPacketLogger(bool AInput)
    : Input(AInput), InMemory((VoIPSettings().SIPDumpFlags & kSIPDumpInMemory) != 0) {
  // The mode is read once at construction, so a changed setting does not switch a recorder
  // halfway.
  if (InMemory) DataBuilder = std::make_unique<StringBuilder>();
}

// Only closes the file. Moving it to its folder is RD_Done's work, so that must run first if the
// recording is to be kept there.
TRTPPacketLogger::~TRTPPacketLogger() {
  if (RTPDumpFile.Mode != fmClosed) CloseFileVar(RTPDumpFile);
  IOResult();
}

bool TRTPPacketLogger::IsInitialized() {
  std::lock_guard guard(FLock);
  return RTPDump;
}

// Called with FLock held. The callers catch what a failing write throws.
void TRTPPacketLogger::WriteBytes(const void* Data, size_t Size) {
  if (InMemory) {
    DataBuilder->Append(std::string(static_cast<const char*>(Data), Size));
    return;
  }
  BlockWriteCheck64(RTPDumpFile, Data, static_cast<int64_t>(Size));
}

bool TRTPPacketLogger::RD_Init(const std::string& CallID, const std::string& ClientID, int32_t Media_No,
                               const std::string& SourceIP, uint16_t SourcePort, const std::string& Prefix) {
  std::lock_guard guard(FLock);
  // A repeated call leaves the running recording untouched.
  if (RTPDump) return true;
  const TDateTime start = ClockNow();
  const std::string name = RTPDumpName(CallID, ClientID, Media_No, Input, Prefix, start);
  if (name.empty()) return false;
  RTPDumpFileName = ServiceTempPath(kOwnServiceType, false) + name;
  if (!InMemory) {
    AssignFileUtf8(RTPDumpFile, RTPDumpFileName, false);
    RewriteFileUtf8(RTPDumpFile, 1, false);
    // The folder may not exist yet, so a failed open creates it and tries once more. If that fails
    // too, RTPDump stays false and a later call can start again.
    if (IOResult() != 0) {
      ForceDirectory(ParentDirectory(RTPDumpFileName), false);
      RewriteFileUtf8(RTPDumpFile, 1, false);
      if (IOResult() != 0) return false;
    }
  }
  // Set before the header is written, so that a failed header still leaves a recorder that RD_Done
  // will close.
  RTPDump = true;
  Ticks = ClockTicks();
  try {
    const std::string line = FormatAnsi(kTextLine, {SourceIP, static_cast<int32_t>(SourcePort)});
    WriteBytes(line.data(), line.size());
    uint8_t header[kFileHeaderSize] = {};
    // The local clock reading counted as if it were UTC.
    PutBE32(header, static_cast<uint32_t>(std::llround((start - kUnixEpochDays) * 86400.0)));
    in_addr address{};
    // The address is already in network byte order, hence the plain copy. Text that is not dotted
    // IPv4 leaves these four bytes zero.
    if (inet_pton(AF_INET, SourceIP.c_str(), &address) == 1) std::memcpy(header + 8, &address.s_addr, 4);
    PutBE16(header + 12, SourcePort);
    WriteBytes(header, sizeof header);
  } catch (const std::exception&) {
    // The recording goes on; a later write may succeed.
  }
  return true;
}

bool TRTPPacketLogger::RD_Write(const uint8_t* Buffer, int32_t Size) {
  // Both lengths are stored in 16 bits, and the first also counts the eight header bytes.
  if (Size <= 0 || Size > kRTPDumpMaxDatagram) return false;
  std::lock_guard guard(FLock);
  if (!RTPDump) return false;
  try {
    // One record, one write.
    FRecord.resize(kRecordHeaderSize + static_cast<size_t>(Size));
    // A datagram of 172 bytes is stored as 180, then 172, then its time offset.
    PutBE16(FRecord.data(), static_cast<uint32_t>(Size) + kRecordHeaderSize);
    PutBE16(FRecord.data() + 2, static_cast<uint32_t>(Size));
    // Unsigned subtraction keeps the offset right when the tick counter wraps during a recording.
    PutBE32(FRecord.data() + 4, ClockTicks() - Ticks);
    std::memcpy(FRecord.data() + kRecordHeaderSize, Buffer, static_cast<size_t>(Size));
    WriteBytes(FRecord.data(), FRecord.size());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TRTPPacketLogger::RD_Done() {
  std::lock_guard guard(FLock);
  if (!RTPDump) return true;
  // Cleared first, so later writes are refused and a second RD_Done returns at once, even if the
  // steps below fail.
  RTPDump = false;
  try {
    if (!InMemory) {
      CloseFileVar(RTPDumpFile);
      // Turns a failed close into an exception, so an incomplete file is reported as false and not
      // moved.
      InOutCheck();
    }
    std::string parent, name;
    SplitPathLast(RTPDumpFileName, parent, name);
    // Date tags follow the clock at the end of the recording, while the file name carries its
    // start; a call running past midnight can land in the next day's folder.
    const std::string folder = RTPDumpTargetFolder(ClockNow());
    if (!IsConfinedName(name) || folder.empty()) return false;
    const std::string target = folder + name;
    ForceDirectory(folder, false);
    if (InMemory) {
      const bool saved = SaveStringToFile(DataBuilder->ToString(), target, false, false, false, true);
      DataBuilder->Clear();
      return saved;
    }
    return MoveFileUtf8(RTPDumpFileName, target, false);
  } catch (const std::exception&) {
    return false;
  }
}

// ---- queue and thread ----

TRtpDumpThread::TRtpDumpThread(TRTPDumpQueue& AQueue, bool CreateSuspended)
    : TSafeThread(CreateSuspended), Queue(AQueue) {}

void TRtpDumpThread::Execute() {
  while (!IsTerminated()) {
    if (std::unique_ptr<TRTPPacketLogger> logger = Queue.Dequeue()) {
      logger->RD_Done();
      continue;
    }
    // Reached only when the queue was empty. Recorders still queued at a stop are left to the
    // queue's destructor.
    if (!IsTerminated()) Queue.WaitFor();
  }
}

TRTPDumpQueue::~TRTPDumpQueue() {
  if (DumpThread) {
    // The flag is set before the event, so the woken thread sees it. The thread holds a reference
    // to this queue and must have ended before members go away.
    DumpThread->Terminate();
    Event.SetEvent();
    DumpThread->WaitFor();
    DumpThread.reset();
  }
  // What the thread left is finished here rather than left in the
  // temporary folder.
  while (std::unique_ptr<TRTPPacketLogger> logger = Dequeue()) logger->RD_Done();
}

void TRTPDumpQueue::Enqueue(std::unique_ptr<TRTPPacketLogger> Logger) {
  if (!Logger) return;
  std::lock_guard guard(CS);
  List.push_back(std::move(Logger));
  // The thread is made with the first recorder. It may start at once, but its first Dequeue waits
  // for CS.
  if (!DumpThread) DumpThread = MakeThread<TRtpDumpThread>(*this, false);
  Event.SetEvent();
}

std::unique_ptr<TRTPPacketLogger> TRTPDumpQueue::Dequeue() {
  std::lock_guard guard(CS);
  if (List.empty()) return nullptr;
  std::unique_ptr<TRTPPacketLogger> logger = std::move(List.front());
  List.erase(List.begin());
  // Reset under the same lock that Enqueue signals under, so the signal for a newly added recorder
  // cannot be wiped out.
  if (List.empty()) Event.ResetEvent();
  return logger;
}

void TRTPDumpQueue::WaitFor() { Event.WaitFor(kRTPDumpWaitMs); }

size_t TRTPDumpQueue::Count() {
  std::lock_guard guard(CS);
  return List.size();
}

void TRTPDumpQueueDeleter::operator()(TRTPDumpQueue* Queue) const { delete Queue; }

void EnqueueLogger(TRTPPacketLogger*& Logger) {
  std::unique_ptr<TRTPPacketLogger> owned(Logger);
  // The recorder is owned here from now on, and the caller's pointer is cleared so that it cannot
  // be used again.
  Logger = nullptr;
  if (!owned) return;
  TSIPService* service = SIPService();
  if (service && service->RTPDumpQueue) {
    service->RTPDumpQueue->Enqueue(std::move(owned));
    return;
  }
  // Without a service or queue the recording is finished on the calling thread.
  owned->RD_Done();
}

// ---- unit ----

void InitializeRTPDump() {
  // The current table is read, changed and stored back, so entries set by other units survive.
  TSIPEntries entries = SIPEntries();
  entries.RTPDumpStart = [](TRTPPacketLogger*& Recorder, bool Input, const std::string& CallID,
                            const std::string& ClientID, int32_t MediaNo, const std::string& SourceIP,
                            uint16_t SourcePort) {
    if (!Recorder) Recorder = new TRTPPacketLogger(Input);
    // A recorder that cannot open its file stays idle; the slot works on.
    if (!Recorder->IsInitialized()) Recorder->RD_Init(CallID, ClientID, MediaNo, SourceIP, SourcePort, "");
  };
  entries.RTPDumpWrite = [](TRTPPacketLogger& Recorder, const uint8_t* Data, int32_t Len) {
    // The result is ignored: a lost record must not disturb the media path.
    Recorder.RD_Write(Data, Len);
  };
  // Recorder is passed by value, so EnqueueLogger clears only this copy; the slot has to drop its
  // own pointer.
  entries.RTPDumpQueue = [](TRTPPacketLogger* Recorder) { EnqueueLogger(Recorder); };
  SetSIPEntries(entries);
}

void FinalizeRTPDump() {
  TSIPEntries entries = SIPEntries();
  entries.RTPDumpStart = nullptr;
  entries.RTPDumpWrite = nullptr;
  entries.RTPDumpQueue = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
