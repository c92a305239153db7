// Unit RTPRelay: the media relay. Every relayed stream direction is a slot
// of the SIP service's slot table (TSIPService::RTPSlots) with a UDP socket
// of its own on the RTP port range; the two directions of one stream are
// paired, and a datagram received on a slot leaves through its pair's
// socket. Relay threads (TRTPThread) each serve a fixed index range of
// slots: they wait on the slots' sockets, learn where endpoints behind NAT
// really send from, hand DTMF events to the dial plan and conference legs to
// the conference registry, feed the recorders, and close streams that stay
// silent. The SIP service builds the table and the threads (StartRTPRelay)
// and joins them (StopRTPRelay); the SDP rewriting opens slots
// (RTPNATAdd) and the call table closes them (RTPNATDelete).
//
// Sockets are shared: a slot, its pair (sending through it), a relay
// thread's wait set and the conference threads each hold a reference, and a
// socket is closed when the last of them lets go, so that a descriptor
// number that a new stream reuses never carries an old stream's datagrams.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "platform/VclBase.h"

namespace gs {

class TCustomWinSocket;
class TRTPPacketLogger;
class TRTPThread;
struct TSIPService;

// Direction attribute of the media description that created or last
// refreshed a slot.
enum TRTPStreamMode : uint8_t { rsmSendRecv, rsmSendOnly, rsmRecvOnly, rsmInactive };

// A relay socket: closed when its last holder lets go.
using TRTPSocketRef = std::shared_ptr<TCustomWinSocket>;

// The slots one relay thread serves, at most as many as the wait set of
// the platform this relay was laid out for held.
inline constexpr intptr_t kRTPSlotsPerThread = 64;
// Longest datagram read; a longer one fails the read.
inline constexpr int32_t kRTPBufferSize = 4096;
// A stream silent this long is closed; the check runs this often.
inline constexpr int32_t kRTPInactivitySeconds = 120;
inline constexpr int32_t kRTPInactivityScanSeconds = 10;
// SIPDumpFlags: the sending direction is recorded as well.
inline constexpr int32_t kSIPDumpSendingDirection = 0x08;

// One direction of one relayed stream.
struct TRTPData {
  TRTPStreamMode Mode = rsmSendRecv;
  // The SDP came in a request: this slot sends to the caller and receives
  // from the called side.
  bool Caller = false;
  std::string SourceIP;  // local address announced in the rewritten SDP
  std::string DestIP;    // where datagrams received here go: the SDP's, later the learned one
  uint16_t SourcePort = 0;
  uint16_t DestPort = 0;
  TRTPSocketRef SourceSock;  // this slot's socket; null when free
  TRTPSocketRef DestSock;    // the pair's socket; null while unpaired
  std::string Conf;          // conference header value
  std::string ClientID;      // From address of the message with the SDP
  std::string ReferenceID;   // reference header value
  std::string CallID;
  std::string RemoteIP;  // source address of the message with the SDP
  // The connection address of the SDP that set DestIP (a first datagram
  // from there may latch, as one from RemoteIP may).
  std::string ConnectionIP;
  TDateTime TimeStamp = 0;  // last activity; 0: free
  uint32_t Ticks = 0;
  // Last activity on the relay clock (milliseconds), for the inactivity check.
  uint64_t ActiveMs = 0;
  int32_t Media_No = 0;
  std::string Media_Type;
  bool PairSet = false;  // the pair's destination has been learned here
  intptr_t Pair = -1;
  bool RTCP = false;
  std::string SDP;
  // Recorders of the received and the sent datagrams; owned by the slot
  // until handed to the dump queue.
  TRTPPacketLogger* RTPDumpInput = nullptr;
  TRTPPacketLogger* RTPDumpOutput = nullptr;
  TRTPThread* RTPThread = nullptr;
  bool IsMergeCall = false;
  bool IsBackground = false;
  bool IsConference = false;
  bool IsReferenced = false;
  std::string ConfId;
};

// A relay thread's wait set: its slots' sockets, held while it waits on
// them, and the wake-up event first.
struct TRTPSocketSet;

// Wake-up of a relay thread, an eventfd it waits on beside its sockets.
class TRTPWakeEvent {
public:
  TRTPWakeEvent();
  ~TRTPWakeEvent();
  TRTPWakeEvent(const TRTPWakeEvent&) = delete;
  TRTPWakeEvent& operator=(const TRTPWakeEvent&) = delete;
  void SetEvent();
  void ResetEvent();
  int Handle() const { return FHandle; }

private:
  int FHandle = -1;
};

class TRTPThread final : public TSafeThread {
public:
  TRTPThread(TSIPService& Service, bool CreateSuspended, intptr_t FStart, intptr_t FEnd);
  ~TRTPThread() override;

  // Rebuilds the wait set from the range's slots; run under RTPLock by
  // whoever changed them. The thread takes it over at its next turn.
  void UpdateTable();

  TRTPWakeEvent RTPEvent;
  const intptr_t RTPDataStart;
  const intptr_t RTPDataEnd;  // inclusive
  std::unique_ptr<TRTPSocketSet> NewRTPFDSet;
  std::unique_ptr<TRTPSocketSet> CurrentRTPFDSet;
  bool RTPChanged = false;

protected:
  void Execute() override;

private:
  TSIPService& FService;
};

// ---- the service's side ----

// Sizes the holder's slot table to SlotCount (rounded up to whole thread
// ranges) and starts one relay thread per kRTPSlotsPerThread slots; False
// when a table exists or SlotCount is not above 0.
bool StartRTPRelay(TSIPService& Service, int32_t SlotCount);
// Stops and joins the relay threads, then closes every slot (recorders go
// to the dump queue); the calls are not told.
void StopRTPRelay(TSIPService& Service);
// The conference key a service starts with: the setting, else 32 random
// hexadecimal digits.
std::string RTPConferenceKey();

// ---- the relay ----

// Opens (or refreshes) the slots of one media description of an SDP; Port
// gets the local port to write into the SDP (0 when DestPort is 0). False
// when no slot for the stream exists afterwards.
bool RTPNATAdd(const std::string& CallID, const std::string& OriginalCallID, const std::string& ClientID,
               const std::string& Conf, bool Caller, int32_t MediaNo, const std::string& MediaType,
               TRTPStreamMode Mode, const std::string& DestIP, uint16_t DestPort, const std::string& SourceIP,
               const std::string& RemoteIP, uint16_t& Port, const std::string& ReferenceID, const std::string& SDP);
// Closes the call's slots of one media index (-1: all); True when one was
// closed. Unless another stream of the call stays, the call table is told
// that the call has ended.
bool RTPNATDelete(const std::string& CallID, int32_t MediaNo);
void WakeRTPThreads();

// Slot lookups and edits; the caller holds RTPLock.
intptr_t FindRTPSlot(const std::string& CallID, const std::string& MediaType, bool RTCP);
intptr_t FindPairSlot(intptr_t Index);
void SetSlotConference(const std::string& Conf, const std::string& ReferenceID, const std::string& OriginalCallID,
                       intptr_t Index);
void CacheConf(TRTPData& Slot, const std::string& OriginalCallID);
// Whether a conference header's "hash" signs OriginalCallID with Key
// (compared in constant time).
bool IsConferenceHashValid(const std::string& Conf, const std::string& OriginalCallID, const std::string& Key);
// Whether a datagram from Source received on Slot is relayed; learns the
// pair's destination from it. The caller holds RTPLock.
bool CheckNATSource(intptr_t Slot, const sockaddr* Source, socklen_t SourceLength);
// Whether a telephone-event datagram received on slot Index is forwarded:
// the first packet of an event (marker bit) goes to the dial plan's DTMF
// relay rules. Takes the call table's lock, so it runs without RTPLock.
bool ProcessRTPDTMF(intptr_t Index, const uint8_t* Data, int32_t Len);
// The slot at Index; null for an index outside the table. The caller holds
// RTPLock.
const TRTPData* RTPSlotAt(const TSIPService& Service, intptr_t Index);
// Relays one datagram received on slot Index to its pair's destination, as
// for any stream: recorded and counted. The caller holds RTPLock.
void RelayRTPDatagram(TSIPService& Service, intptr_t Index, const uint8_t* Data, int32_t Length);
// One datagram to an IPv4 address text and port; the send's result.
intptr_t SendRTPTo(const TCustomWinSocket& Socket, const std::string& IP, uint16_t Port, const void* Buffer,
                   int32_t Len);

// The unit: serves the call table's RTPNATDelete entry.
void InitializeRTPRelay();
void FinalizeRTPRelay();

}  // namespace gs
