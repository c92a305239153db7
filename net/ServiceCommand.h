// A command to another service process over its command pipe: eight text
// arguments out, one text reply back. A command for the caller's own service
// goes to an in-process handler instead. Also the 36-byte notices to a
// service, the wrappers for the services that take commands, and the table of
// session lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/PipeObjs.h"

namespace gs {

// Arguments (the normal-mode payload) in, reply out.
using TServiceCommandHandler = std::function<void(const std::string& Arguments, std::string& Reply)>;

struct TServiceCommandArgs {
  std::string A[8];
};

// Normal mode: the eight arguments in Base64, joined by ";".
std::string ServiceCommandPayload(const TServiceCommandArgs& Args);
// The arguments of a normal-mode payload; False unless it is eight exact
// Base64 fields.
bool DecodeServiceCommandPayload(const std::string& Payload, std::vector<std::string>& Args);
// Command number, length (payload + 4), payload; raw mode sends A1 as it is.
std::string ServiceCommandFrame(int32_t Command, const TServiceCommandArgs& Args, bool Raw);

// True when a reply came. PipeHolder (may be null) keeps a connection for
// later calls: used when it holds one, else given the new one; a failed
// exchange empties it. PipeError (may be null) starts True and then tells
// whether the pipe failed.
bool CallServiceCommand(uint8_t Service, int32_t Command, std::string& Reply, const TServiceCommandArgs& Args,
                        std::unique_ptr<TPipeClient>* PipeHolder, uint32_t Timeout, bool* PipeError, bool Raw,
                        const TServiceCommandHandler& Handler);

// The service types addressed here (the runtime's service-type ordinals).
inline constexpr uint8_t kServiceControl = 2;
inline constexpr uint8_t kServiceIM = 3;
inline constexpr uint8_t kServiceCalendar = 4;

inline constexpr int32_t kGroupWareCommand = 4105;
inline constexpr int32_t kIMCommand = 4111;
inline constexpr int32_t kControlCommand = 4112;

// Runs before every pipe exchange of the command pipe and of the
// inter-service sending thread; it does nothing.
void PipeCallHook();

inline constexpr int32_t kNotice = 4096;
inline constexpr int32_t kNoticeWithReply = 4099;
inline constexpr uint32_t kNoticeReplyMax = 2048;
// The 36-byte notice: kind, message, 0, WParam, LParam, 0 (little-endian).
std::string NoticeFrame(bool WaitReply, uint32_t Msg, uint64_t WParam, uint64_t LParam);
// 1 when the notice was written (no reply wanted); with WaitReply the first
// four bytes of the reply, 0 when fewer came; 0 when the pipe did not open.
int32_t NotifyServiceOverPipe(uint8_t Service, uint32_t Msg, uint64_t WParam, uint64_t LParam, bool WaitReply,
                              uint32_t Timeout);

// Answers control commands inside the control service's own process.
using TControlCommandHandler = void (*)(const std::string& Arguments, std::string& Reply);
void SetControlCommandHandler(TControlCommandHandler Handler);
TControlCommandHandler ControlCommandHandler();

// The groupware service: the call's name, then up to five arguments.
bool CallGroupWareCommand(std::string& Reply, const std::string& Name, const std::string& A1, const std::string& A2,
                          const std::string& A3, const std::string& A4, const std::string& A5, uint32_t Timeout,
                          bool* PipeError);
// The same over a caller-held connection, kept for the next call.
bool CallGroupWareCommandOnPipe(std::unique_ptr<TPipeClient>& Pipe, std::string& Reply, const std::string& Name,
                                const std::string& A1, const std::string& A2, const std::string& A3,
                                const std::string& A4, const std::string& A5, uint32_t Timeout, bool* PipeError);
// Instant-messaging and SIP queries; the login queries take the same road.
bool CallIMCommand(std::string& Reply, const std::string& A1, const std::string& A2, const std::string& A3,
                   const std::string& A4, const std::string& A5, uint32_t Timeout, bool* PipeError);
bool CallIMLoginCommand(std::string& Reply, const std::string& A1, const std::string& A2, const std::string& A3,
                        const std::string& A4, const std::string& A5, uint32_t Timeout, bool* PipeError);
// InProcess: inside the control service the installed handler answers.
bool CallControlCommand(std::string& Reply, const TServiceCommandArgs& Args, uint32_t Timeout, bool* PipeError,
                        bool InProcess);

// The session unit's lists, one per session kind, empty at start-up; every
// entry left is freed at unload.
inline constexpr size_t kSessionListCount = 33;
struct TSessionListEntry {
  virtual ~TSessionListEntry() = default;
};
using TSessionList = std::vector<std::unique_ptr<TSessionListEntry>>;
// Null outside the unit's lifetime or for a kind beyond the table.
TSessionList* SessionLists(size_t Kind);

void InitializeServiceCommand();
void FinalizeServiceCommand();

}  // namespace gs
