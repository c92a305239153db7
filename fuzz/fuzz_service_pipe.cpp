// The command pipe between service processes, from both ends. The first byte
// picks the reader: the serving side's command frames (number, 32-bit length,
// payload) read from a client's bytes, or a calling side (the command pipe,
// a service command, a notice waiting for its reply) reading the rest of the
// input as the service's answer. Nothing read may exceed what was sent.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "Components/Lib/RuntimeHooks.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"
#include "platform/ServiceControl.h"
#include "runtime/ServicePipe.h"

namespace {

constexpr const char* kService = "fuzzservice";
constexpr uint32_t kWaitMs = 1000;

int Listener() {
  static const int fd = [] {
    gs::SetRuntimeFolder(gs::fuzz::ScratchFolder());
    gs::RuntimeHooks().ServiceTypeName = [](uint8_t, bool, bool) { return std::string(kService); };
    return gs::ListenServiceSocket(kService);
  }();
  FUZZ_CHECK(fd >= 0);
  return fd;
}

// One connection: takes what the caller sends, answers with `answer`, closes.
void Answer(int listener, const std::string& answer) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(kWaitMs)) <= 0) return;
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  pollfd in{fd, POLLIN, 0};
  char request[4096];
  if (poll(&in, 1, static_cast<int>(kWaitMs)) > 0) (void)recv(fd, request, sizeof request, 0);
  (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  close(fd);
}

void ServingSide(const std::string& bytes) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  (void)send(pair[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
  shutdown(pair[1], SHUT_WR);
  uint32_t command = 0;
  std::string payload;
  size_t total = 0;
  for (int i = 0; i < 64 && gs::ReadServiceCommand(pair[0], command, payload, gs::kMaxServiceCommandLength, kWaitMs);
       ++i) {
    total += 8 + payload.size();
    FUZZ_CHECK(total <= bytes.size());
  }
  close(pair[0]);
  close(pair[1]);
}

void CallingSide(uint8_t mode, const std::string& answer) {
  const int listener = Listener();
  std::thread service([&] { Answer(listener, answer); });
  std::string reply;
  switch (mode % 3) {
    case 0: {
      gs::TServicePipe pipe;
      if (pipe.Call(kService, 4112, "payload", reply, kWaitMs)) FUZZ_CHECK(reply.size() + 4 <= answer.size());
      break;
    }
    case 1: {
      gs::TServiceCommandArgs args;
      args.A[0] = "command";
      bool pipeError = false;
      if (gs::CallServiceCommand(gs::kServiceControl, gs::kControlCommand, reply, args, nullptr, kWaitMs, &pipeError,
                                 mode & 4, nullptr))
        FUZZ_CHECK(reply.size() + 4 <= answer.size());
      break;
    }
    default:
      (void)gs::NotifyServiceOverPipe(gs::kServiceControl, 1, 2, 3, true, kWaitMs);
      break;
  }
  service.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes must fit the socket's buffer: nobody reads while they go in.
  if (size == 0 || size > 65536) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    CallingSide(static_cast<uint8_t>(data[0] >> 1), rest);
  else
    ServingSide(rest);
  return 0;
}
