/*
 * Relays RTP and RTCP datagrams between the two legs of a call. Each leg has a slot in the
 * service's table with its own bound socket; a leg's datagrams arrive on that socket and leave
 * through the socket of its pair slot. The table is cut into equal ranges, each served by one
 * thread that polls a private copy of its range's sockets. RTPLock guards the table: whoever
 * changes a slot has the owning thread's next wait set built under the lock and wakes the threads
 * after letting it go. StartRTPRelay must run before streams can be added, and StopRTPRelay joins
 * the threads before it clears the slots.
 */
#include "voip/RTPRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitCore.h"
#include "crypto/MD5.h"
#include "crypto/SecretBytes.h"
#include "mime/MimeUnitText.h"
#include "net/SocketsUnit.h"
#include "platform/DateTimeCore.h"
#include "platform/RandomSource.h"
#include "runtime/CommandUnitLog.h"
#include "voip/DebugUnit.h"
#include "voip/RTLoggerUnit.h"
#include "voip/RTPUnit.h"
#include "voip/SIPCalls.h"
#include "voip/SIPService.h"
#include "voip/SIPUnitEntries.h"
#include "voip/VoIPSettings.h"

namespace gs {

// What one poll call waits on. The three vectors run in parallel: entry k of each belongs to the
// same slot, so they must be filled together.
struct TRTPSocketSet {
  // The wake-up event first, then one entry per active slot.
  std::vector<pollfd> Fds;
  // Table index for each entry; -1 for the wake-up event.
  std::vector<intptr_t> Slots;
  // These references keep the descriptors open while poll uses them without the lock. A slot
  // cleared meanwhile cannot have its descriptor number closed and given to another socket.
  std::vector<TRTPSocketRef> Sockets;
};

namespace {

// Also bounds how long an idle thread goes between looks at the inactivity scan.
constexpr int32_t kWaitMs = 5000;
constexpr uint64_t kFailureLogMs = 10000;
constexpr int32_t kLockWaitLogMs = 100;
constexpr int32_t kAnalyzerOutliers = 10;
constexpr int32_t kAnalyzerThreshold = 3000;
constexpr int kConferenceKeyBytes = 16;

constexpr const char* kLineAdd = "%s RTP NAT Add (%s:%d -> %s:%d) %s %s %d sock=%d";
// The numbers before the colons pick arguments by position, so the time, printed first, is the
// eighth argument passed. Changing the argument order in ClearSlot changes what is printed here.
constexpr const char* kLineDelete = "%7:s RTP NAT Delete (%0:s:%1:d -> %2:s:%3:d) %4:s %5:s %6:d sock=%8:d";
constexpr const char* kLineClosing = "%s RTP NAT Closing Socket %d";
constexpr const char* kLineReleasing = "%s RTP NAT Releasing Conference from Slot %d";
constexpr const char* kLineClearing = "%s RTP NAT Clearing Slot %d";
// Takes fourteen arguments, numbered 0 to 13 in the order LearnPair passes them.
constexpr const char* kLinePair =
    "%9:s RTP NAT Pair from %6:s:%7:d (%10:d %0:s:%1:d -> %2:s:%3:d) - (%11:d %4:s:%5:d -> %6:s:%7:d) %8:s "
    "first=%13:d, checkip=%12:s";
constexpr const char* kLineSelectFailure = "%s RTP Socket select Failure  %d (LastErr= %d)";
constexpr const char* kLineReadFailure = "%s RTP Socket Read Failure  %d (%s:%d -> %s:%d) - (%s) sock=%d";
constexpr const char* kLineInactive =
    "%s RTP channel will be removed because of inactivity  (%s:%d -> %s:%d) - (%s) lastack=%s  media=%d sock=%d";
constexpr const char* kLineFDSet = "%s RTP Socket FD [%d-%d]:  %s";
constexpr const char* kLineLockWait = "%s too long wait %d";
constexpr const char* kLineCacheConfClearing = "%s CacheConf %s - clearing";
constexpr const char* kLineCacheConfSetting = "%s CacheConf %s - setting IsMergeCall=%d";
constexpr const char* kReadException = "RTP Proxy Read Exception";
constexpr const char* kRemoveException = "Exception in RTP_REMOVE";
constexpr const char* kLogSource = "RTPRelay";

constexpr const char* kConfHash = "hash";
constexpr const char* kConfId = "id";
constexpr const char* kConfAction = "action";
constexpr const char* kConfActionBackground = "background";
constexpr const char* kConfActionMerge = "merge";
constexpr const char* kReferenceCallID = "callid";

// Time base for stream activity. ActiveMs and the inactivity scan must both use it, because a
// service clock need not agree with the monotonic one.
uint64_t RelayMs(const TSIPService& Service) {
  return Service.RTPClock ? Service.RTPClock() : MonotonicMilliseconds();
}

uint8_t LogLevel() { return VoIPSettings().SIPLogLevel; }

std::string LogTime() { return FormatDateTimeAnsi(kSIPLogTimeFormat, NowLocal()); }

// Relay lines go to the real-time logger when there is one.
void RelayLog(const std::string& Line) {
  if (TRTLogger* logger = RTLogger()) logger->Debug(Line + "\r\n");
}

int32_t SocketNumber(const TRTPSocketRef& Socket) { return Socket ? Socket->SocketHandle() : -1; }

// A UDP socket bound to Port on every local IPv4 address. Bound without
// SO_REUSEADDR: with it, Linux lets a second socket bind a port in use.
TRTPSocketRef BindRelaySocket(uint16_t Port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(Port);
  // The bind itself is the test for a free port: one held by another process fails here and the
  // caller moves on to the next.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return nullptr;
  }
  auto socketRef = std::make_shared<TCustomWinSocket>(fd);
  socketRef->SetSocketType(stUDP);
  socketRef->SetPort(Port);
  return socketRef;
}

// A socket on the next free port of the range: even or odd as asked, any
// parity in the retry pass when RTCP is not relayed. The cursor
// (LastRTPPort) follows every try. Null when no port is free.
TRTPSocketRef AllocateRTPPort(TSIPService& Service, uint16_t& Port, bool Even) {
  const TVoIPSettings& settings = VoIPSettings();
  // Also rejects settings that would make the range empty or start outside the 16-bit port
  // numbers.
  if (settings.RTPPortCount <= 0 || settings.RTPPortStart <= 0 || settings.RTPPortStart > 65535) return nullptr;
  const int32_t first = settings.RTPPortStart;
  // Computed in 64 bits so that a huge count cannot overflow, then cut at 65535. A start of 10000
  // with a count of 10 gives 10000 to 10009.
  const int32_t last = static_cast<int32_t>(std::min<int64_t>(int64_t{first} + settings.RTPPortCount - 1, 65535));
  // The first pass runs from behind the cursor to the end, the second over the whole range. With
  // ports 10000 to 10009, the cursor at 10004 and an even port wanted, pass one tries 10006 and
  // 10008, and pass two starts again at 10000.
  for (int pass = 0; pass < 2; ++pass) {
    const bool anyParity = pass == 1 && !Service.RelayRTCP;
    if (Service.LastRTPPort < first || Service.LastRTPPort >= last)
      Service.LastRTPPort = first;
    else
      ++Service.LastRTPPort;
    for (;; ++Service.LastRTPPort) {
      const int32_t port = Service.LastRTPPort;
      if (anyParity || ((port % 2 == 0) == Even)) {
        if (TRTPSocketRef bound = BindRelaySocket(static_cast<uint16_t>(port))) {
          Port = static_cast<uint16_t>(port);
          return bound;
        }
      }
      // Leaving before the increment keeps the cursor at the last port, which makes the next start
      // wrap to the first.
      if (port >= last) break;
    }
  }
  return nullptr;
}

// A zero TimeStamp is what marks a slot as free. The caller must hold RTPLock until it has stamped
// the slot, or two streams could take the same one.
intptr_t FindFreeRTPSlot(const TSIPService& Service) {
  for (size_t i = 0; i < Service.RTPSlots.size(); ++i)
    if (Service.RTPSlots[i].TimeStamp == 0) return static_cast<intptr_t>(i);
  return -1;
}

// What one RTPNATAdd asks for.
struct TAddRequest {
  // The members refer to RTPNATAdd's parameters, so a request must not outlive that call; the
  // slots take copies.
  const std::string& CallID;
  const std::string& OriginalCallID;
  const std::string& ClientID;
  const std::string& Conf;
  bool Caller;
  int32_t MediaNo;
  const std::string& MediaType;
  TRTPStreamMode Mode;
  const std::string& DestIP;
  uint16_t DestPort;
  const std::string& SourceIP;
  const std::string& RemoteIP;
  const std::string& ReferenceID;
  const std::string& SDP;
};

// RTCP goes to the port above the RTP port: 5000 becomes 5001. A port of 0 stays 0, because
// SendRTPTo refuses 0 but would send to 1.
uint16_t SlotDestPort(const TAddRequest& Request, bool RTCP) {
  return RTCP && Request.DestPort != 0 ? static_cast<uint16_t>(Request.DestPort + 1) : Request.DestPort;
}

void LogAdd(const TRTPData& Slot) {
  if (LogLevel() == 0) return;
  RelayLog(FormatAnsi(kLineAdd, {LogTime(), Slot.SourceIP, Slot.SourcePort, Slot.DestIP, Slot.DestPort, Slot.CallID,
                                 Slot.ClientID, Slot.Media_No, SocketNumber(Slot.SourceSock)}));
}

// Handles a repeated request for a stream already relayed, matched by call, client, media number
// and RTP or RTCP. The slot keeps its socket, so Port returns the number announced before. False
// means there is no such slot and the caller should add one. Runs under RTPLock.
bool UpdateRTPSlot(TSIPService& Service, const TAddRequest& Request, bool RTCP, uint16_t& Port) {
  for (size_t i = 0; i < Service.RTPSlots.size(); ++i) {
    TRTPData& slot = Service.RTPSlots[i];
    if (slot.TimeStamp == 0 || slot.CallID != Request.CallID || slot.ClientID != Request.ClientID ||
        slot.Media_No != Request.MediaNo || slot.RTCP != RTCP)
      continue;
    const auto index = static_cast<intptr_t>(i);
    SetSlotConference(Request.Conf, Request.ReferenceID, Request.OriginalCallID, index);
    if (!RTCP) Port = slot.SourcePort;
    const uint16_t destPort = SlotDestPort(Request, RTCP);
    // Nothing changed, so what the pair has learned stays in force. A request with conference data
    // goes on regardless, because the pair slot must receive that data too.
    if (slot.DestPort == destPort && slot.DestIP == Request.DestIP && slot.Mode == Request.Mode &&
        Request.Conf.empty())
      return true;
    slot.DestPort = destPort;
    slot.DestIP = Request.DestIP;
    // Keeps the address the request named, since LearnPair may overwrite DestIP; CheckNATSource
    // compares later sources with both.
    slot.ConnectionIP = Request.DestIP;
    slot.Mode = Request.Mode;
    const intptr_t pair = FindPairSlot(index);
    if (pair >= 0) {
      SetSlotConference(Request.Conf, Request.ReferenceID, Request.OriginalCallID, pair);
      // This slot's destination is learned from datagrams arriving on the pair, so it is the
      // pair's flag that must drop for the new destination to be learned afresh.
      Service.RTPSlots[pair].PairSet = false;
    }
    LogAdd(slot);
    return true;
  }
  return false;
}

// Claims a port and a free slot, fills the slot, then links it with the other leg if that is
// already there. False, with the table unchanged, when either a port or a slot is lacking. Runs
// under RTPLock.
bool AddRTPSlot(TSIPService& Service, const TAddRequest& Request, bool RTCP, uint16_t& Port) {
  uint16_t port = 0;
  // A socket bound while no slot is free closes with its last reference here.
  TRTPSocketRef socketRef = AllocateRTPPort(Service, port, !RTCP);
  const intptr_t index = FindFreeRTPSlot(Service);
  if (!socketRef || index < 0) return false;
  if (!RTCP) Port = port;
  TRTPData& slot = Service.RTPSlots[index];
  slot.Caller = Request.Caller;
  slot.Mode = Request.Mode;
  slot.SourceIP = Request.SourceIP;
  slot.SourcePort = port;
  slot.DestIP = Request.DestIP;
  slot.ConnectionIP = Request.DestIP;
  slot.DestPort = SlotDestPort(Request, RTCP);
  slot.RTCP = RTCP;
  slot.Conf = Request.Conf;
  slot.ReferenceID = Request.ReferenceID;
  slot.CallID = Request.CallID;
  slot.ClientID = Request.ClientID;
  slot.Media_No = Request.MediaNo;
  slot.Media_Type = Request.MediaType;
  slot.TimeStamp = NowLocal();
  // The silence allowance starts now, so a stream that has not yet had a datagram is not closed by
  // the next scan.
  slot.ActiveMs = RelayMs(Service);
  slot.Ticks = static_cast<uint32_t>(MonotonicMilliseconds());
  slot.SourceSock = std::move(socketRef);
  slot.RemoteIP = Request.RemoteIP;
  slot.SDP = Request.SDP;
  slot.DestSock = nullptr;
  slot.Pair = -1;
  slot.PairSet = false;
  CacheConf(slot, Request.OriginalCallID);
  // Only prepares the thread's next wait set; RTPNATAdd wakes the thread once the lock is free.
  if (slot.RTPThread) slot.RTPThread->UpdateTable();
  LogAdd(slot);
  // Only RTP slots are recorded. The receiving direction follows RTPDumpEnabled alone, the sending
  // one needs its flag as well.
  if (!RTCP && Service.RTPDumpEnabled) {
    if (const auto start = SIPEntries().RTPDumpStart) {
      start(slot.RTPDumpInput, true, slot.CallID, slot.ClientID, slot.Media_No, slot.SourceIP, slot.SourcePort);
      if (VoIPSettings().SIPDumpFlags & kSIPDumpSendingDirection)
        start(slot.RTPDumpOutput, false, slot.CallID, slot.ClientID, slot.Media_No, slot.SourceIP,
              slot.SourcePort);
    }
  }
  // The first leg of a call finds no pair here. The second finds the first and links both
  // directions, so the order in which the legs arrive does not matter.
  const intptr_t pairIndex = FindPairSlot(index);
  if (pairIndex >= 0) {
    SetSlotConference(Request.Conf, Request.ReferenceID, Request.OriginalCallID, pairIndex);
    TRTPData& pair = Service.RTPSlots[pairIndex];
    // Each leg sends through the other's socket. A party therefore gets media from the very port
    // it sends its own to, which is what lets replies through its NAT.
    slot.DestSock = pair.SourceSock;
    slot.Pair = pairIndex;
    pair.DestSock = slot.SourceSock;
    pair.Pair = index;
    if (pair.RTPThread) pair.RTPThread->UpdateTable();
  }
  return true;
}

// Frees one slot: recorders to the dump queue, the conference leg
// released, the socket let go (it closes once the relay thread's wait set
// lets go too).
void ClearSlot(TSIPService& Service, intptr_t Index) {
  // The caller holds RTPLock. The log line comes first because the fields it prints are emptied
  // below.
  TRTPData& slot = Service.RTPSlots[Index];
  const bool log = LogLevel() > 0;
  if (log)
    RelayLog(FormatAnsi(kLineDelete, {slot.SourceIP, slot.SourcePort, slot.DestIP, slot.DestPort, slot.CallID,
                                      slot.ClientID, slot.Media_No, LogTime(), SocketNumber(slot.SourceSock)}));
  const auto queue = SIPEntries().RTPDumpQueue;
  // A recorder given to the queue belongs to the queue, so the slot's pointer is nulled before the
  // slot can be used again.
  for (TRTPPacketLogger** recorder : {&slot.RTPDumpInput, &slot.RTPDumpOutput}) {
    if (*recorder && queue) queue(*recorder);
    *recorder = nullptr;
  }
  if (log) RelayLog(FormatAnsi(kLineClosing, {LogTime(), SocketNumber(slot.SourceSock)}));
  slot.SourceSock = nullptr;
  // The pair slot still holds this slot's socket as its DestSock. RTPNATDelete clears both in one
  // go, because pairs share call and media number.
  slot.DestSock = nullptr;
  if (log) RelayLog(FormatAnsi(kLineReleasing, {LogTime(), Index}));
  // Called with RTPLock held, while the slot still counts as taken.
  if (const auto release = SIPEntries().RTPConferenceRelease) release(Index);
  if (log) RelayLog(FormatAnsi(kLineClearing, {LogTime(), Index}));
  slot.SourceIP.clear();
  slot.DestIP.clear();
  slot.ConnectionIP.clear();
  slot.ClientID.clear();
  slot.CallID.clear();
  slot.Conf.clear();
  slot.ReferenceID.clear();
  slot.RemoteIP.clear();
  slot.SDP.clear();
  // From here FindFreeRTPSlot may hand the slot out. Fields not reset here, such as ports and
  // media number, keep old values until AddRTPSlot writes them.
  slot.TimeStamp = 0;
  slot.Pair = -1;
  // Conf is empty by now, so this resets the cached conference flags.
  CacheConf(slot, std::string());
  if (slot.RTPThread) slot.RTPThread->UpdateTable();
}

// Gives the sender's address as text and its port in host order. An address of another family, or
// one too short for its family, gives an empty text and port 0.
std::string SourceText(const sockaddr* Source, socklen_t Length, uint16_t& Port) {
  char text[INET6_ADDRSTRLEN] = {};
  Port = 0;
  if (Source->sa_family == AF_INET && Length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(Source);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    Port = ntohs(a->sin_port);
  } else if (Source->sa_family == AF_INET6 && Length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(Source);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    Port = ntohs(a->sin6_port);
  }
  return text;
}

// A datagram that arrived on Slot came from the party Pair sends to, so its source becomes Pair's
// destination. First is 1 for the initial learning and 0 for a later move, and serves only the
// log.
void LearnPair(TRTPData& Slot, intptr_t Index, TRTPData& Pair, const std::string& IP, uint16_t Port, int First) {
  Pair.DestPort = Port;
  Pair.DestIP = IP;
  if (LogLevel() == 0) return;
  RelayLog(FormatAnsi(kLinePair, {Slot.SourceIP, Slot.SourcePort, Slot.DestIP, Slot.DestPort, Pair.SourceIP,
                                  Pair.SourcePort, Pair.DestIP, Pair.DestPort, Pair.CallID, LogTime(), Index, Slot.Pair,
                                  Pair.RemoteIP, First}));
}

// A telephone event's first packet waits for the dial plan until the relay
// thread has left RTPLock, since the rules take the call table's lock, which
// a call's release holds while it closes the call's slots.
struct TDeferredEvent {
  intptr_t Slot;
  TRTPSocketRef Socket;  // the slot's socket when the packet came
  // A copy, since the thread's receive buffer is overwritten by the next datagram of the same
  // round.
  std::string Data;
};

}  // namespace

// ---- wake-up event ----

TRTPWakeEvent::TRTPWakeEvent() : FHandle(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TRTPWakeEvent::~TRTPWakeEvent() {
  if (FHandle >= 0) close(FHandle);
}

// A full counter or a closed handle only means the thread is awake already.
void TRTPWakeEvent::SetEvent() {
  // An eventfd takes exactly eight bytes and adds them to its counter, so several calls before the
  // thread wakes merge into one wake-up.
  const uint64_t one = 1;
  if (FHandle >= 0 && write(FHandle, &one, sizeof one) < 0) return;
}

void TRTPWakeEvent::ResetEvent() {
  // One read returns the whole count and sets it to zero. The handle is non-blocking, so a counter
  // already at zero does not hold the thread.
  uint64_t count = 0;
  if (FHandle >= 0 && read(FHandle, &count, sizeof count) < 0) return;
}

// ---- relay thread ----

TRTPThread::TRTPThread(TSIPService& Service, bool CreateSuspended, intptr_t FStart, intptr_t FEnd)
    : TSafeThread(CreateSuspended), RTPDataStart(FStart), RTPDataEnd(FEnd), FService(Service) {}

TRTPThread::~TRTPThread() = default;

// Builds a fresh wait set from the thread's whole range and leaves it in NewRTPFDSet for Execute
// to adopt. The caller holds RTPLock and must wake the thread afterwards. A second call before the
// adoption replaces the pending set, which loses nothing because each set is complete.
void TRTPThread::UpdateTable() {
  auto set = std::make_unique<TRTPSocketSet>();
  // The event takes entry 0 in all three vectors; Execute relies on that when it starts its socket
  // loop at 1.
  set->Fds.push_back({RTPEvent.Handle(), POLLIN, 0});
  set->Slots.push_back(-1);
  set->Sockets.emplace_back();
  std::string list;
  const bool log = LogLevel() >= 4;
  for (intptr_t i = RTPDataStart; i <= RTPDataEnd; ++i) {
    const TRTPData& slot = FService.RTPSlots[i];
    if (slot.TimeStamp <= 0 || !slot.SourceSock) continue;
    set->Fds.push_back({slot.SourceSock->SocketHandle(), POLLIN, 0});
    set->Slots.push_back(i);
    set->Sockets.push_back(slot.SourceSock);
    if (log) list += std::to_string(i) + ":" + std::to_string(slot.SourceSock->SocketHandle()) + ";";
  }
  // Without sockets the set is left null, and Execute polls the wake-up event alone.
  if (set->Fds.size() == 1) set.reset();
  NewRTPFDSet = std::move(set);
  if (log) RelayLog(FormatAnsi(kLineFDSet, {LogTime(), RTPDataStart, RTPDataEnd, list}));
  RTPChanged = true;
}

// Each round polls without the lock, reads and forwards under RTPLock, then does the work that
// needs other locks after releasing it. Telephone events and streams to close are collected in the
// locked part and handled at the end of the same round.
void TRTPThread::Execute() {
  std::vector<uint8_t> buffer(kRTPBufferSize);
  TSIPStatistics& statistics = FService.SIPStatistics;
  uint64_t lastScan = RelayMs(FService);
  uint64_t lastSelectLog = 0, lastReadLog = 0;
  std::unique_ptr<TRTAnalyzer> analyzer;
  // The log level is looked at once here, so raising it later does not give a running thread an
  // analyzer.
  if (LogLevel() >= 4) analyzer = std::make_unique<TRTAnalyzer>(kAnalyzerOutliers, kAnalyzerThreshold);
  std::vector<std::pair<std::string, int32_t>> notes;
  std::vector<TDeferredEvent> events;

  // Relays one datagram already received on the slot at Index.
  const auto forward = [&](intptr_t index, const uint8_t* data, int32_t length) {
    // Needs RTPLock held. Conference legs go to the mixer's queue instead of straight to the pair.
    TRTPData& slot = FService.RTPSlots[index];
    if (slot.IsConference) {
      if (const auto queue = SIPEntries().RTPConferenceQueue) queue(index, data, length);
      if (analyzer) analyzer->Stop();
      return;
    }
    RelayRTPDatagram(FService, index, data, length);
  };

  while (!IsTerminated()) {
    // 1. Wait for the sockets or the wake-up, outside the lock.
    pollfd eventOnly{RTPEvent.Handle(), POLLIN, 0};
    // UpdateTable writes only NewRTPFDSet, so the current set can be used here without the lock.
    TRTPSocketSet* set = CurrentRTPFDSet.get();
    pollfd* fds = set ? set->Fds.data() : &eventOnly;
    const nfds_t count = set ? set->Fds.size() : 1;
    int result = poll(fds, count, kWaitMs);
    // Saved at once, because later calls may overwrite errno.
    const int waitError = result < 0 ? errno : 0;
    if (result > 0 && fds[0].revents != 0) {
      // Reset before RTPChanged is read below. A change made after this point sets the event again
      // and ends the next poll, so no new wait set goes unnoticed.
      RTPEvent.ResetEvent();
      // With the event taken out, a positive result means that at least one socket is ready.
      --result;
    }
    if (IsTerminated()) break;

    // 2. The slot table.
    const uint64_t lockAsked = MonotonicMilliseconds();
    std::unique_lock lock(FService.RTPLock);
    if (analyzer && RTLogger()) {
      const uint64_t waited = MonotonicMilliseconds() - lockAsked;
      if (waited > static_cast<uint64_t>(kLockWaitLogMs))
        RelayLog(FormatAnsi(kLineLockWait, {LogTime(), static_cast<int64_t>(waited)}));
    }

    // 3. A new wait set: take it over; the old one lets its sockets go
    // outside the lock.
    if (RTPChanged) {
      RTPChanged = false;
      std::unique_ptr<TRTPSocketSet> old = std::move(CurrentRTPFDSet);
      CurrentRTPFDSet = std::move(NewRTPFDSet);
      lock.unlock();
      // The poll results belong to the old set and are dropped. No datagram is lost by that:
      // unread ones stay in their sockets and the next poll reports them again.
      continue;
    }

    // 4. Wait failures, logged once per interval.
    const uint64_t nowMs = RelayMs(FService);
    // Log intervals use the monotonic clock, while stream ages use the service's clock in nowMs.
    const uint64_t steady = MonotonicMilliseconds();
    // EINTR only means that a signal cut the wait short.
    if (waitError != 0 && waitError != EINTR && steady - lastSelectLog > kFailureLogMs) {
      if (RTLogger()) RelayLog(FormatAnsi(kLineSelectFailure, {LogTime(), -1, waitError}));
      lastSelectLog = steady;
    }

    // 5. One datagram from every ready socket of a slot still using it.
    if (result > 0 && set) {
      for (size_t k = 1; k < set->Fds.size(); ++k) {
        // An entry with only an error pending is read too. The read collects the error and clears
        // it; left alone it would end every following poll at once.
        if ((set->Fds[k].revents & (POLLIN | POLLERR)) == 0) continue;
        const intptr_t index = set->Slots[k];
        TRTPData& slot = FService.RTPSlots[index];
        // The lock was free during the poll, so the slot may have been cleared or given to another
        // stream. Comparing sockets detects both.
        if (slot.TimeStamp <= 0 || slot.SourceSock != set->Sockets[k]) continue;
        // An exception costs only this datagram; the loop goes on with the next ready socket.
        try {
          sockaddr_storage from{};
          socklen_t fromLength = sizeof from;
          // MSG_TRUNC: a datagram longer than the buffer reads as a failure.
          const ssize_t n = recvfrom(slot.SourceSock->SocketHandle(), buffer.data(), buffer.size(),
                                     MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
          // With MSG_TRUNC the result is the datagram's real length, so a value above the buffer
          // size shows it was cut. Empty datagrams are dropped here as well.
          if (n < 1 || n > kRTPBufferSize) {
            // Nothing was there to read after all, which is not a failure.
            if (n < 0 && errno == EAGAIN) continue;
            if (LogLevel() >= 4 && steady - lastReadLog > kFailureLogMs) {
              RelayLog(FormatAnsi(kLineReadFailure, {LogTime(), n < 0 ? errno : EMSGSIZE, slot.SourceIP,
                                                     slot.SourcePort, slot.DestIP, slot.DestPort, slot.CallID,
                                                     SocketNumber(slot.SourceSock)}));
              lastReadLog = steady;
            }
            continue;
          }
          const auto length = static_cast<int32_t>(n);
          if (analyzer) analyzer->Start();
          // Counting and recording come before the source check, so refused datagrams appear in
          // the statistics and in the input recording.
          statistics.RTPBytesReceived.fetch_add(static_cast<uint64_t>(length), std::memory_order_relaxed);
          statistics.RTPPacketsReceived.fetch_add(1, std::memory_order_relaxed);
          if (slot.RTPDumpInput)
            if (const auto write = SIPEntries().RTPDumpWrite) write(*slot.RTPDumpInput, buffer.data(), length);
          // Skipping the rest also skips the activity stamp, so datagrams from a refused source do
          // not keep a stream open.
          if (!CheckNATSource(index, reinterpret_cast<const sockaddr*>(&from), fromLength)) continue;
          if (slot.DestSock) {
            TRTPTelephoneEvent event;
            // Only an event's packet with the marker bit is put off for the dial plan. Its other
            // packets, and all events when no rules are installed, are forwarded at once.
            if (GetRTPPayloadType(buffer.data(), length) == kTelephoneEventPayload && SIPEntries().RTPDTMFRelay &&
                ParseTelephoneEvent(buffer.data(), length, event) && event.Marker)
              events.push_back({index, slot.SourceSock,
                                std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length))});
            else
              forward(index, buffer.data(), length);
          }
          // Stamped even when there is no other leg to forward to, so a lone leg that receives
          // media stays open.
          slot.TimeStamp = NowLocalCached();
          slot.ActiveMs = nowMs;
        } catch (const std::exception& e) {
          LogExceptionTrace(kReadException, e, kLogSource);
        }
      }
    }

    // 6. Streams silent too long are noted for closing.
    if (nowMs - lastScan > static_cast<uint64_t>(kRTPInactivityScanSeconds) * 1000) {
      for (intptr_t i = RTPDataStart; i <= RTPDataEnd; ++i) {
        const TRTPData& slot = FService.RTPSlots[i];
        // RTCP slots, a conference's caller legs and inactive streams may be silent without being
        // closed. Adding the limit to ActiveMs, rather than subtracting the times, avoids a
        // wrap-around of the unsigned values.
        if (slot.TimeStamp == 0 || slot.RTCP || (slot.IsConference && slot.Caller) || slot.Mode == rsmInactive ||
            nowMs <= slot.ActiveMs + static_cast<uint64_t>(kRTPInactivitySeconds) * 1000)
          continue;
        // RTPNATDelete closes by call and media number, so one silent leg takes the other leg and
        // the RTCP slots with it.
        const std::pair<std::string, int32_t> note{slot.CallID, slot.Media_No};
        // Both legs are usually silent together; the check keeps the stream from being closed
        // twice.
        if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
        if (LogLevel() >= 4)
          RelayLog(FormatAnsi(kLineInactive, {LogTime(), slot.SourceIP, slot.SourcePort, slot.DestIP, slot.DestPort,
                                              slot.CallID, FormatDateTimeAnsi(kSIPLogTimeFormat, slot.TimeStamp),
                                              slot.Media_No, SocketNumber(slot.SourceSock)}));
      }
      lastScan = nowMs;
    }

    // 7. Outside the lock: the dial plan's events, then the closings.
    lock.unlock();
    for (TDeferredEvent& event : events) {
      const auto* data = reinterpret_cast<const uint8_t*>(event.Data.data());
      const auto length = static_cast<int32_t>(event.Data.size());
      // False means the rules held the packet back, so it is not relayed.
      if (!ProcessRTPDTMF(event.Slot, data, length)) continue;
      std::lock_guard again(FService.RTPLock);
      TRTPData& slot = FService.RTPSlots[event.Slot];
      // The slot may have changed hands while the lock was free. The event's own reference keeps
      // the old socket alive, so an equal pointer does mean the same socket.
      if (slot.SourceSock == event.Socket && slot.DestSock) forward(event.Slot, data, length);
    }
    events.clear();
    for (const auto& [callID, mediaNo] : notes) RTPNATDelete(callID, mediaNo);
    notes.clear();
  }
}

// ---- the relay ----

bool RTPNATAdd(const std::string& CallID, const std::string& OriginalCallID, const std::string& ClientID,
               const std::string& Conf, bool Caller, int32_t MediaNo, const std::string& MediaType,
               TRTPStreamMode Mode, const std::string& DestIP, uint16_t DestPort, const std::string& SourceIP,
               const std::string& RemoteIP, uint16_t& Port, const std::string& ReferenceID, const std::string& SDP) {
  // An existing slot is updated first, so that a repeated offer keeps its port, and a new slot is
  // taken only if there is none. False when there is no service, when the relay is not started, or
  // when no port or slot is free.
  TSIPService* service = SIPService();
  if (!service) return false;
  const TAddRequest request{CallID, OriginalCallID, ClientID, Conf,      Caller,   MediaNo,     MediaType,
                            Mode,   DestIP,         DestPort, SourceIP, RemoteIP, ReferenceID, SDP};
  bool result = false;
  {
    std::lock_guard guard(service->RTPLock);
    // An empty table means the relay has not been started or has been stopped.
    if (service->RTPSlots.empty()) return false;
    if (UpdateRTPSlot(*service, request, false, Port)) {
      // Leaves Port alone: only the RTP slot reports its number.
      if (service->RelayRTCP) UpdateRTPSlot(*service, request, true, Port);
      result = true;
    } else if (AddRTPSlot(*service, request, false, Port)) {
      // Only a relayed RTP stream makes the SDP name a relay port; an RTCP
      // slot alone would relay nothing that the SDP announces.
      if (service->RelayRTCP) AddRTPSlot(*service, request, true, Port);
      result = true;
    }
  }
  if (result) {
    // A stream without a destination port is announced with port 0, although its slot stays in the
    // table.
    if (DestPort == 0) Port = 0;
    WakeRTPThreads();
  }
  return result;
}

// Closes one stream of a call, or with -1 all of them; the call is released once no stream of it
// remains, even if none was closed here. CallID must not refer to a slot's own string, because
// ClearSlot empties that string while the loop still compares with it.
bool RTPNATDelete(const std::string& CallID, int32_t MediaNo) {
  TSIPService* service = SIPService();
  if (!service) return false;
  bool closed = false, remains = false;
  {
    std::lock_guard guard(service->RTPLock);
    try {
      for (size_t i = 0; i < service->RTPSlots.size(); ++i) {
        const TRTPData& slot = service->RTPSlots[i];
        if (slot.TimeStamp == 0 || slot.CallID != CallID) continue;
        if (MediaNo == -1 || MediaNo == slot.Media_No) {
          ClearSlot(*service, static_cast<intptr_t>(i));
          closed = true;
        } else {
          remains = true;
        }
      }
    } catch (const std::exception& e) {
      LogExceptionTrace(kRemoveException, e, kLogSource);
    }
  }
  // No message to send, and the media are gone already.
  if (!remains && service->CallTable) service->CallTable->ReleaseCall(CallID, "", scsNone, 0, false, false, true);
  // Until the threads adopt their new wait sets, the old ones hold the closed streams' sockets and
  // so keep their ports bound.
  if (closed) WakeRTPThreads();
  return closed;
}

const TRTPData* RTPSlotAt(const TSIPService& Service, intptr_t Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= Service.RTPSlots.size()) return nullptr;
  return &Service.RTPSlots[Index];
}

// Sends from the pair's socket to the slot's destination, with RTPLock held by the caller. A slot
// without a pair drops the datagram silently.
void RelayRTPDatagram(TSIPService& Service, intptr_t Index, const uint8_t* Data, int32_t Length) {
  const TRTPData* at = RTPSlotAt(Service, Index);
  if (!at || !at->DestSock) return;
  const TRTPData& slot = *at;
  // A failed send is not repeated and not counted.
  if (SendRTPTo(*slot.DestSock, slot.DestIP, slot.DestPort, Data, Length) > 0) {
    Service.SIPStatistics.RTPBytesSent.fetch_add(static_cast<uint64_t>(Length), std::memory_order_relaxed);
    Service.SIPStatistics.RTPPacketsSent.fetch_add(1, std::memory_order_relaxed);
  }
  // The output recording takes the datagram whether or not the send succeeded.
  if (slot.RTPDumpOutput)
    if (const auto write = SIPEntries().RTPDumpWrite) write(*slot.RTPDumpOutput, Data, Length);
}

// Wakes every thread, not just the owner of the changed slot; one with nothing new simply goes
// round its loop.
void WakeRTPThreads() {
  if (TSIPService* service = SIPService())
    for (const auto& thread : service->RTPThreads) thread->RTPEvent.SetEvent();
}

// Returns the first match in table order, or -1. It takes no lock, so the index holds only as long
// as the caller keeps RTPLock.
intptr_t FindRTPSlot(const std::string& CallID, const std::string& MediaType, bool RTCP) {
  TSIPService* service = SIPService();
  if (!service) return -1;
  for (size_t i = 0; i < service->RTPSlots.size(); ++i) {
    const TRTPData& slot = service->RTPSlots[i];
    if (slot.TimeStamp != 0 && slot.CallID == CallID && slot.Media_Type == MediaType && slot.RTCP == RTCP)
      return static_cast<intptr_t>(i);
  }
  return -1;
}

// The pair is the first other slot in use with the same call, media number and RTP or RTCP kind.
// The client is not compared, since the two legs belong to different ones. Takes no lock itself.
intptr_t FindPairSlot(intptr_t Index) {
  TSIPService* service = SIPService();
  if (!service || Index < 0 || static_cast<size_t>(Index) >= service->RTPSlots.size()) return -1;
  const TRTPData& own = service->RTPSlots[Index];
  for (size_t i = 0; i < service->RTPSlots.size(); ++i) {
    const TRTPData& slot = service->RTPSlots[i];
    if (static_cast<intptr_t>(i) != Index && slot.TimeStamp != 0 && slot.CallID == own.CallID &&
        slot.Media_No == own.Media_No && slot.RTCP == own.RTCP)
      return static_cast<intptr_t>(i);
  }
  return -1;
}

// Empty arguments leave the stored values as they are, so an update without conference data does
// not end a conference. The cached flags are worked out again only if something was replaced.
void SetSlotConference(const std::string& Conf, const std::string& ReferenceID, const std::string& OriginalCallID,
                       intptr_t Index) {
  TSIPService* service = SIPService();
  if (!service || Index < 0 || static_cast<size_t>(Index) >= service->RTPSlots.size()) return;
  TRTPData& slot = service->RTPSlots[Index];
  bool replaced = false;
  if (!Conf.empty()) {
    slot.Conf = Conf;
    replaced = true;
  }
  if (!ReferenceID.empty()) {
    slot.ReferenceID = ReferenceID;
    replaced = true;
  }
  if (replaced) CacheConf(slot, OriginalCallID);
}

bool IsConferenceHashValid(const std::string& Conf, const std::string& OriginalCallID, const std::string& Key) {
  // Without a key anybody could sign a header.
  if (Key.empty()) return false;
  // The header's hash must equal the MD5 of the original call ID, a colon and the key. A hash
  // copied from another call therefore does not match.
  const std::string hash = URLParamValue(kConfHash, Conf, ',', false, std::string(), true);
  // Compared in constant time, so that the duration does not tell how much of the hash was right.
  return ConstantTimeEqual(hash, MD5String(OriginalCallID + ":" + Key, true));
}

// Parses the conference header once into flags, so that the relay thread need not do it for each
// datagram. Must run after every change of Conf or ReferenceID.
void CacheConf(TRTPData& Slot, const std::string& OriginalCallID) {
  if (Slot.Conf.empty()) {
    Slot.IsConference = Slot.IsMergeCall = Slot.IsBackground = Slot.IsReferenced = false;
    Slot.ConfId.clear();
    if (LogLevel() == 5) RelayLog(FormatAnsi(kLineCacheConfClearing, {LogTime(), OriginalCallID}));
    return;
  }
  TSIPService* service = SIPService();
  // Only this flag depends on the hash. The ID and the action flags below are filled in whatever
  // its result, so they say nothing about whether the header was valid.
  Slot.IsConference = IsConferenceHashValid(Slot.Conf, OriginalCallID, service ? service->ConferenceKey : "");
  Slot.ConfId = URLParamValue(kConfId, Slot.Conf, ',', false, std::string(), true);
  const std::string action = URLParamValue(kConfAction, Slot.Conf, ',', false, std::string(), true);
  Slot.IsBackground = action == kConfActionBackground;
  // Background is a kind of merge: "background" sets both flags, "merge" only this one, and other
  // actions neither.
  Slot.IsMergeCall = action == kConfActionMerge || Slot.IsBackground;
  Slot.IsReferenced = !URLParamValue(kReferenceCallID, Slot.ReferenceID, ',', false, std::string(), true).empty();
  if (LogLevel() == 5) RelayLog(FormatAnsi(kLineCacheConfSetting, {LogTime(), OriginalCallID, Slot.IsMergeCall}));
}

// Decides whether a datagram may be relayed, and learns from it where the other direction should
// be sent. The caller holds RTPLock.
bool CheckNATSource(intptr_t Slot, const sockaddr* Source, socklen_t SourceLength) {
  TSIPService* service = SIPService();
  if (!service || Slot < 0 || static_cast<size_t>(Slot) >= service->RTPSlots.size()) return false;
  TRTPData& slot = service->RTPSlots[Slot];
  // Without a pair there is no destination to learn. AddRTPSlot sets DestSock together with Pair,
  // so the datagram is not forwarded either.
  if (slot.Pair < 0 || static_cast<size_t>(slot.Pair) >= service->RTPSlots.size()) return true;
  TRTPData& pair = service->RTPSlots[slot.Pair];
  uint16_t port = 0;
  const std::string ip = SourceText(Source, SourceLength, port);
  if (!slot.PairSet) {
    // The first datagram re-targets the pair only when it comes from the
    // party the pair sends to: from its signalling address or its SDP's.
    if (!VoIPSettings().RTPLooseLatching && ip != pair.RemoteIP && ip != pair.ConnectionIP) {
      service->SIPStatistics.RTPLatchRefused.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    slot.PairSet = true;
    LearnPair(slot, Slot, pair, ip, port, 1);
    return true;
  }
  // After the first datagram only the address counts. One from the same address but another port
  // passes, and the learned port stays.
  if (ip == pair.DestIP) return true;
  // Later moves are accepted only from the signalling address. The request's address, enough for
  // the first datagram, no longer is, and loose latching has no effect here.
  if (ip != pair.RemoteIP) return false;
  LearnPair(slot, Slot, pair, ip, port, 0);
  return true;
}

// Asks the dial plan about a telephone event; true means forward the packet. Must be called
// without RTPLock, because the call table's lock is taken first wherever both are held.
bool ProcessRTPDTMF(intptr_t Index, const uint8_t* Data, int32_t Len) {
  TSIPService* service = SIPService();
  const auto rules = SIPEntries().RTPDTMFRelay;
  if (!service || !service->CallTable || !rules) return true;
  TRTPTelephoneEvent event;
  if (!ParseTelephoneEvent(Data, Len, event) || !event.Marker) return true;
  std::string callID;
  bool caller = false;
  {
    // The call ID and direction are copied under the lock, which is released before the call table
    // is asked.
    std::lock_guard guard(service->RTPLock);
    if (Index < 0 || static_cast<size_t>(Index) >= service->RTPSlots.size()) return true;
    callID = service->RTPSlots[Index].CallID;
    caller = service->RTPSlots[Index].Caller;
  }
  // Stays true unless the rules run and refuse, so an event of a call no longer known is still
  // relayed.
  bool forward = true;
  service->CallTable->WithCall(callID, [&](TSIPCall& call) { forward = rules(call, caller, event.Key); });
  return forward;
}

intptr_t SendRTPTo(const TCustomWinSocket& Socket, const std::string& IP, uint16_t Port, const void* Buffer,
                   int32_t Len) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(Port);
  // Takes only numeric IPv4 addresses; a host name or an empty text gives -1, as port 0 does.
  if (Port == 0 || inet_pton(AF_INET, IP.c_str(), &target.sin_addr) != 1) return -1;
  // Never blocks: the relay thread calls this holding RTPLock, and a full send buffer would
  // otherwise stall the whole table.
  return sendto(Socket.SocketHandle(), Buffer, static_cast<size_t>(Len), MSG_DONTWAIT | MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&target), sizeof target);
}

// ---- the service's side ----

bool StartRTPRelay(TSIPService& Service, int32_t SlotCount) {
  // Refuses a second start while a table exists.
  if (SlotCount <= 0 || !Service.RTPSlots.empty()) return false;
  // Rounds up to whole threads. If a thread served 64 slots, 65 would give two threads and a table
  // of 128.
  const intptr_t threads = (SlotCount + kRTPSlotsPerThread - 1) / kRTPSlotsPerThread;
  {
    std::lock_guard guard(Service.RTPLock);
    // The table grows only here, before any thread runs, so references to slots and the ranges
    // held by the threads stay valid.
    Service.RTPSlots.resize(static_cast<size_t>(threads * kRTPSlotsPerThread));
    for (intptr_t t = 0; t < threads; ++t) {
      const intptr_t first = t * kRTPSlotsPerThread, last = first + kRTPSlotsPerThread - 1;
      // Created suspended and resumed after the loop, so that no thread runs before the table and
      // the thread list are complete.
      Service.RTPThreads.push_back(MakeThread<TRTPThread>(Service, true, first, last));
      for (intptr_t i = first; i <= last; ++i) Service.RTPSlots[i].RTPThread = Service.RTPThreads.back().get();
    }
  }
  for (const auto& thread : Service.RTPThreads) thread->Resume();
  return true;
}

void StopRTPRelay(TSIPService& Service) {
  for (const auto& thread : Service.RTPThreads) {
    // The flag is set before the wake-up; the other way round, a thread could see no flag and
    // sleep through another full wait.
    thread->Terminate();
    thread->RTPEvent.SetEvent();
  }
  {
    std::lock_guard guard(Service.RTPLock);
    // From now on ClearSlot no longer calls UpdateTable on threads that are about to be destroyed.
    for (TRTPData& slot : Service.RTPSlots) slot.RTPThread = nullptr;
  }
  // All end before the list goes: a thread closing idle streams still
  // wakes the others through it.
  for (const auto& thread : Service.RTPThreads) thread->WaitFor();
  Service.RTPThreads.clear();
  // The threads have ended, so clearing a slot here drops the last wait on its socket.
  std::lock_guard guard(Service.RTPLock);
  for (size_t i = 0; i < Service.RTPSlots.size(); ++i)
    if (Service.RTPSlots[i].TimeStamp != 0) ClearSlot(Service, static_cast<intptr_t>(i));
  // An empty table makes RTPNATAdd refuse new streams and lets StartRTPRelay run again.
  Service.RTPSlots.clear();
}

// The configured key, or 16 random bytes written as 32 hex digits. Each call without a configured
// key gives a different one, so the result must be kept for as long as hashes made with it should
// match.
std::string RTPConferenceKey() {
  const std::string& configured = VoIPSettings().ConferenceKey;
  if (!configured.empty()) return configured;
  std::string raw(kConferenceKeyBytes, '\0');
  RandomBytes(raw.data(), raw.size());
  return StrToHex(raw, false);
}

// ---- unit ----

void InitializeRTPRelay() {
  // Works on a copy of the whole entry table, so that the entries set by other units survive the
  // write back.
  TSIPEntries entries = SIPEntries();
  // The second argument is passed on as the media number, not as a slot index, so -1 closes all
  // streams of the call.
  entries.RTPNATDelete = [](const std::string& CallID, int32_t Index) { RTPNATDelete(CallID, Index); };
  SetSIPEntries(entries);
}

void FinalizeRTPRelay() {
  TSIPEntries entries = SIPEntries();
  entries.RTPNATDelete = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
