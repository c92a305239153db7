// Unit RTPDump: recordings of relayed RTP streams in the rtpdump format of
// the rtpplay/rtpdump tools. A recorder writes one direction of one stream
// to a working file in the service's temporary folder (or keeps it in
// memory); when its slot closes it goes to the holder's dump queue, whose
// thread finishes it and moves it into the RTPDumpPath folder, so that no
// relay thread waits for a file move.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/RbStringBuilder.h"
#include "Components/Lib/SystemSyncObjects.h"
#include "Components/Lib/ThreadTools.h"
#include "platform/FileVars.h"
#include "platform/VclBase.h"

namespace gs {

// SIPDumpFlags: new recorders collect their bytes in memory.
inline constexpr int32_t kSIPDumpInMemory = 0x10;
// The longest datagram a record can hold (its length field is 16 bits and
// counts the 8-byte record header too).
inline constexpr int32_t kRTPDumpMaxDatagram = 65527;
// The dump thread's wait for work.
inline constexpr uint32_t kRTPDumpWaitMs = 5000;

// The clocks the recorders read: the local wall clock and the millisecond
// tick count. Null members: the system's. Only tests set them.
struct TRTPDumpClock {
  TDateTime (*Now)() = nullptr;
  uint32_t (*Ticks)() = nullptr;
};
TRTPDumpClock SetRTPDumpClock(const TRTPDumpClock& Clock);

// The client part of a recording's name: the scheme-less address of
// ClientID, URL-encoded with "@" kept, "/" encoded and no leading ".".
std::string RTPDumpClientPart(const std::string& ClientID);
// The file name of a recording started at Start (prefix included, no
// folder); "" when the prefix would leave the folder.
std::string RTPDumpName(const std::string& CallID, const std::string& ClientID, int32_t MediaNo, bool Input,
                        const std::string& Prefix, TDateTime Start);
// The folder finished recordings go to: RTPDumpPath with its date formats
// filled in, resolved against the configuration folder, ending in "/".
std::string RTPDumpTargetFolder(TDateTime Now);

class TRTPPacketLogger {
public:
  // InMemory follows the SIPDumpFlags in force.
  explicit TRTPPacketLogger(bool Input);
  ~TRTPPacketLogger();
  TRTPPacketLogger(const TRTPPacketLogger&) = delete;
  TRTPPacketLogger& operator=(const TRTPPacketLogger&) = delete;

  // Starts recording: composes the working file's name, opens it (making
  // its folders when needed) and writes the text line and the file header.
  bool RD_Init(const std::string& CallID, const std::string& ClientID, int32_t Media_No, const std::string& SourceIP,
               uint16_t SourcePort, const std::string& Prefix);
  // Records one datagram; False when not recording, out of range or the
  // write failed.
  bool RD_Write(const uint8_t* Buffer, int32_t Size);
  // Finishes the recording into the target folder; True also when nothing
  // was recording.
  bool RD_Done();
  bool IsInitialized();

  // Set by RD_Init; read once recording has stopped.
  std::string RTPDumpFileName;
  const bool Input;
  const bool InMemory;

private:
  // Raises EInOutError on a short write.
  void WriteBytes(const void* Data, size_t Size);

  // The relay, mixing and video threads write one recorder at once.
  std::mutex FLock;
  TFileRec RTPDumpFile;
  bool RTPDump = false;
  std::unique_ptr<StringBuilder> DataBuilder;
  uint32_t Ticks = 0;
  std::vector<uint8_t> FRecord;
};

class TRTPDumpQueue;

class TRtpDumpThread final : public TSafeThread {
public:
  TRtpDumpThread(TRTPDumpQueue& Queue, bool CreateSuspended);

protected:
  void Execute() override;

private:
  TRTPDumpQueue& Queue;
};

class TRTPDumpQueue {
public:
  TRTPDumpQueue() = default;
  // Stops the thread, then finishes every recorder still queued.
  ~TRTPDumpQueue();
  TRTPDumpQueue(const TRTPDumpQueue&) = delete;
  TRTPDumpQueue& operator=(const TRTPDumpQueue&) = delete;

  // Takes the recorder; the first one starts the dump thread.
  void Enqueue(std::unique_ptr<TRTPPacketLogger> Logger);
  // The oldest recorder, or null.
  std::unique_ptr<TRTPPacketLogger> Dequeue();
  // Waits up to kRTPDumpWaitMs for work.
  void WaitFor();
  // Recorders waiting (tests).
  size_t Count();

private:
  std::mutex CS;
  std::vector<std::unique_ptr<TRTPPacketLogger>> List;
  TThreadPtr<TRtpDumpThread> DumpThread;
  TSyncEvent Event;
};

// Hands the recorder to the SIP service's dump queue (finished at once when
// there is no service); Logger is null afterwards.
void EnqueueLogger(TRTPPacketLogger*& Logger);

// The unit: fills the media relay's recorder entries.
void InitializeRTPDump();
void FinalizeRTPDump();

}  // namespace gs
