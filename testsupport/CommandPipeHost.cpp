/*
 * Answers commands on a service's local socket from one background thread. Start opens the
 * listener and hands it to that thread, whose loop accepts a connection and lets Serve read frames
 * until reading or replying fails. The handler runs on the serving thread, not on the caller's.
 */
#include "testsupport/CommandPipeHost.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Components/Lib/ErrorLogUnit.h"
#include "net/ServiceCommand.h"
#include "platform/ServiceControl.h"
#include "runtime/ServicePipe.h"

namespace gs::test {

namespace {
constexpr int kAcceptSliceMs = 100;
constexpr uint32_t kFrameTimeoutMs = 5000;
}  // namespace

class TCommandPipeHost::TServeThread final : public TSafeThread {
public:
  TServeThread(TCommandPipeHost& Host, int Listener) : TSafeThread(false), FHost(Host), FListener(Listener) {}
  ~TServeThread() override {
    // The thread object owns the listener from Start on.
    close(FListener);
    unlink(ServiceSocketPath(FHost.FName).c_str());
  }

protected:
  void Execute() override {
    while (!IsTerminated()) {
      pollfd p{FListener, POLLIN, 0};
      // The timeout lets an idle loop see termination within about 100 ms; during Serve the flag
      // is not checked.
      if (poll(&p, 1, kAcceptSliceMs) <= 0) continue;
      const int fd = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      FHost.Serve(fd);
      close(fd);
    }
  }

private:
  TCommandPipeHost& FHost;
  const int FListener;
};

bool TCommandPipeHost::Start(const std::string& Name, THandler Handler) {
  // Must come before FName and FHandler change: the old thread uses both without a lock, and its
  // destructor unlinks the path built from FName.
  Stop();
  FName = Name;
  FHandler = std::move(Handler);
  const int listener = ListenServiceSocket(Name);
  if (listener < 0) {
    FError = "cannot listen on the command pipe " + Name;
    return false;
  }
  // The refused and malformed counts are not reset by a restart.
  FError.clear();
  FThread = TThreadPtr<TSafeThread>(MakeThread<TServeThread>(*this, listener).release());
  return true;
}

void TCommandPipeHost::Stop() { FThread.reset(); }

void TCommandPipeHost::Serve(int Fd) {
  uint32_t uid = 0;
  if (!PeerIsOwnUser(Fd, &uid)) {
    // Stored before the count rises, so a test that sees the new count does not read an older uid.
    FRefusedUid = uid;
    ++FRefused;
    LogError("command pipe " + FName + ": refused a peer of uid " + std::to_string(uid));
    return;
  }
  uint32_t command = 0;
  std::string payload;
  std::vector<std::string> args;
  while (ReadServiceCommand(Fd, command, payload, kMaxServiceCommandLength, kFrameTimeoutMs)) {
    std::string reply;
    if (DecodeServiceCommandPayload(payload, args)) {
      reply = FHandler(static_cast<int32_t>(command), args);
    } else {
      // Dropped and logged; the connection goes on.
      ++FMalformed;
      LogError("command pipe " + FName + ": malformed command of " + std::to_string(payload.size()) + " bytes");
    }
    // A malformed frame gets an empty reply here, keeping one reply per frame.
    if (!WriteServiceReply(Fd, reply, kFrameTimeoutMs)) return;
  }
}

}  // namespace gs::test
