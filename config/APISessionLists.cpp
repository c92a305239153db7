#include "config/APISessionLists.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/ThreadTools.h"
#include "Components/Lib/TypesUnit.h"
#include "net/ServiceCommand.h"
#include "platform/ServiceControl.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServicePipe.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

constexpr const char* kMalformedCommandText = "Malformed control command dropped (%d bytes)";
constexpr const char* kRefusedPeerText = "Control command pipe: peer of another user refused";
constexpr const char* kDoneReply = "1";
constexpr const char* kNoControlText = "No control service answers: the API session lists are not told of changes";
constexpr const char* kListenFailedText = "Control command pipe: cannot listen on %s";
// How long the server waits in one poll before it looks for a stop, and for
// a frame from a connected peer.
constexpr int kAcceptSliceMs = 100;
constexpr uint32_t kServeTimeoutMs = 5000;
constexpr size_t kMaxSessions = 32;
constexpr const char* kTooManyClientsText = "Control command pipe: more than %d clients at once, connection refused";
// With every session taken, a new client takes the place of the oldest one
// that has been connected this long without a command: a real client sends
// its command as soon as it connects, so silent ones cannot keep it out.
constexpr auto kSilentSessionMs = std::chrono::milliseconds(1000);
constexpr const char* kSilentClientDroppedText =
    "Control command pipe: more than %d clients at once, a client silent for 1 s dropped";

constinit std::atomic<TAPISessionRegistry*> gRegistry{nullptr};
// A change notice that found no control service was logged (once per
// outage).
constinit std::atomic<bool> gToldNoControl{false};

// The control process's command socket, each connection served on a thread
// of its own: "invalidatelists" is answered, any other command
// gets an empty reply.
class TInvalidateListsServer final : public TSafeThread {
public:
  TInvalidateListsServer(int listener, std::string name)
      : TSafeThread(false), FListener(listener), FName(std::move(name)) {}
  ~TInvalidateListsServer() override {
    close(FListener);
    unlink(ServiceSocketPath(FName).c_str());
  }

protected:
  // Each client on a thread of its own, so that one that is slow to send
  // its command keeps no other waiting; the number at once is bounded.
  void Execute() override {
    while (!IsTerminated()) {
      Reap(false);
      pollfd p{FListener, POLLIN, 0};
      if (poll(&p, 1, kAcceptSliceMs) <= 0) continue;
      const int fd = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (FSessions.size() >= kMaxSessions && !DropSilentSession()) {
        if (!FToldBusy) WriteLogFmt(ltError, kLogSystemSource, kTooManyClientsText, {int32_t(kMaxSessions)}, 1, 0);
        FToldBusy = true;
        close(fd);
        continue;
      }
      auto session = std::make_unique<TSession>();
      session->Fd = fd;
      session->Start = std::chrono::steady_clock::now();
      TSession* raw = session.get();
      session->Thread = std::thread([raw] {
        ServeInvalidateLists(raw->Fd, kServeTimeoutMs, &raw->Answered);
        raw->Done = true;
      });
      FSessions.push_back(std::move(session));
    }
    Reap(true);
  }

private:
  struct TSession {
    int Fd = -1;
    std::chrono::steady_clock::time_point Start;
    std::atomic<bool> Answered{false};  // a command of it was answered
    std::atomic<bool> Done{false};
    std::thread Thread;
  };
  // Ends the oldest session silent past kSilentSessionMs, if any, and frees
  // its place (its thread returns at once from the broken connection).
  bool DropSilentSession() {
    const auto now = std::chrono::steady_clock::now();
    auto oldest = FSessions.end();
    for (auto it = FSessions.begin(); it != FSessions.end(); ++it) {
      const TSession& session = **it;
      if (session.Answered || session.Done || now - session.Start < kSilentSessionMs) continue;
      if (oldest == FSessions.end() || session.Start < (*oldest)->Start) oldest = it;
    }
    if (oldest == FSessions.end()) return false;
    TSession& session = **oldest;
    shutdown(session.Fd, SHUT_RDWR);
    session.Thread.join();
    close(session.Fd);
    FSessions.erase(oldest);
    if (!FToldDropped) WriteLogFmt(ltError, kLogSystemSource, kSilentClientDroppedText, {int32_t(kMaxSessions)}, 1, 0);
    FToldDropped = true;
    return true;
  }
  // The sessions that ended (all of them, cut short, at the stop).
  void Reap(bool all) {
    for (auto it = FSessions.begin(); it != FSessions.end();) {
      TSession& session = **it;
      if (!all && !session.Done) {
        ++it;
        continue;
      }
      if (all) shutdown(session.Fd, SHUT_RDWR);
      session.Thread.join();
      close(session.Fd);
      it = FSessions.erase(it);
    }
  }

  const int FListener;
  const std::string FName;
  std::list<std::unique_ptr<TSession>> FSessions;  // the server thread's only
  bool FToldBusy = false;                         // a refusal is logged once
  bool FToldDropped = false;                      // and so is a dropped client
};
constinit TThreadPtr<TInvalidateListsServer>* gServer = nullptr;

// The control process's own control commands.
void AnswerControlCommand(const std::string& arguments, std::string& reply) {
  HandleInvalidateListsCommand(arguments, reply);
}

// Clears a slot under its own lock. Only the second object of slot 3 may be
// a plain object; anywhere else one raises (and stays) rather than be freed
// under another holder's feet.
void ClearSlot(TAPISession& session, int number) {
  TAPISessionSlot& slot = session.Slot(number);
  std::lock_guard guard(slot.Lock);
  TRetainableObject::ReleaseAndNil(slot.Cached[0]);
  if (number == 3)
    ReleaseOrFreeAndNil(slot.Cached[1]);
  else
    TRetainableObject::ReleaseAndNil(slot.Cached[1]);
  if (number == 6) slot.Key.clear();
}

// A kind as the sender writes it: decimal digits, 0 to 255.
bool ParseKind(const std::string& text, uint8_t& kind) {
  if (text.empty() || text.size() > 3) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 255) return false;
  kind = static_cast<uint8_t>(value);
  return true;
}

void LogMalformed(const std::string& payload) {
  WriteLogFmt(ltError, kLogSystemSource, kMalformedCommandText, {static_cast<int64_t>(payload.size())}, 1, 0);
}

}  // namespace

TAPISessionSlot::~TAPISessionSlot() {
  for (TObject*& cached : Cached) ReleaseOrFreeAndNil(cached);
}

TAPISessionRegistry* SetAPISessionRegistry(TAPISessionRegistry* registry) { return gRegistry.exchange(registry); }
TAPISessionRegistry* APISessionRegistry() { return gRegistry.load(); }

void InvalidateLists(uint8_t kind) {
  if (ServerSettings().CurrentServiceType == stControl) {
    if (TAPISessionRegistry* registry = gRegistry.load()) InvalidateAllSessions(*registry, kind, std::string());
    return;
  }
  // No control service, no sessions to tell: at once, not after the
  // command pipe's wait for a server that may be restarting.
  auto pipe = std::make_unique<TPipeClient>(ServiceTypeName(stControl, false, false), 0, false);
  if (!pipe->Success) {
    if (!gToldNoControl.exchange(true)) WriteLog(ltError, kLogSystemSource, kNoControlText, 1, 0);
    return;
  }
  gToldNoControl.store(false);
  TServiceCommandArgs args;
  args.A[0] = kInvalidateListsCommand;
  args.A[1] = std::to_string(kind);
  std::string reply;
  CallServiceCommand(kServiceControl, kControlCommand, reply, args, &pipe, 0, nullptr, false, nullptr);
}

void InvalidateAllSessions(TAPISessionRegistry& registry, uint8_t kind, const std::string& key) {
  std::lock_guard guard(registry.Lock);
  for (TObject* item = registry.Sessions.FindFirst(); item; item = registry.Sessions.FindNext())
    if (auto* session = dynamic_cast<TAPISession*>(item)) InvalidateSessionList(*session, kind, key);
}

void InvalidateSessionList(TAPISession& session, uint8_t kind, const std::string& key) {
  std::lock_guard guard(session.Lock);
  switch (kind) {
    case kAccountLists: {
      ClearSlot(session, 6);
      bool sameKey = key.empty();
      if (!sameKey) {
        TAPISessionSlot& slot = session.Slot(2);
        std::lock_guard slotGuard(slot.Lock);
        sameKey = slot.Key == key;
      }
      if (sameKey) ClearSlot(session, 2);
      ClearSlot(session, 1);
      break;
    }
    case kDomainLists:
      ClearSlot(session, 7);
      ClearSlot(session, 1);
      break;
    case 2:
    case 3:
    case 4:
      ClearSlot(session, kind + 1);
      break;
    default:
      break;
  }
}

bool HandleInvalidateListsCommand(const std::string& payload, std::string& reply) {
  reply.clear();
  std::vector<std::string> args;
  if (!DecodeServiceCommandPayload(payload, args)) {
    LogMalformed(payload);
    return false;
  }
  if (args[0] != kInvalidateListsCommand) return false;
  uint8_t kind = 0;
  if (!ParseKind(args[1], kind)) {
    LogMalformed(payload);
    return false;
  }
  if (TAPISessionRegistry* registry = gRegistry.load()) InvalidateAllSessions(*registry, kind, std::string());
  reply = kDoneReply;
  return true;
}

void ServeInvalidateLists(int fd, uint32_t timeoutMs, std::atomic<bool>* answered) {
  if (!PeerIsOwnUser(fd)) {
    WriteLog(ltError, kLogSystemSource, kRefusedPeerText, 1, 0);
    return;
  }
  uint32_t command = 0;
  std::string payload, reply;
  while (ReadServiceCommand(fd, command, payload, kMaxServiceCommandLength, timeoutMs)) {
    reply.clear();
    if (command == static_cast<uint32_t>(kControlCommand)) HandleInvalidateListsCommand(payload, reply);
    if (!WriteServiceReply(fd, reply, timeoutMs)) return;
    if (answered) answered->store(true);
  }
}

void InitializeAPISessionLists() {
  if (gServer || CurrentServiceType() != stControl) return;
  SetControlCommandHandler(AnswerControlCommand);
  const std::string name = ServiceTypeName(stControl, false, false);
  const int listener = ListenServiceSocket(name);
  if (listener < 0) {
    WriteLogFmt(ltError, kLogSystemSource, kListenFailedText, {name}, 1, 0);
    return;
  }
  gServer = new TThreadPtr<TInvalidateListsServer>(MakeThread<TInvalidateListsServer>(listener, name));
}

void FinalizeAPISessionLists() {
  delete gServer;  // stops the thread and closes the socket
  gServer = nullptr;
  if (ControlCommandHandler() == AnswerControlCommand) SetControlCommandHandler(nullptr);
  gToldNoControl.store(false);
}

}  // namespace gs
