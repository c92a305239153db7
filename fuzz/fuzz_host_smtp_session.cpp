// The sample host's SMTP session over whatever a client sends: command lines
// of any length and bytes, greetings handed to the real plug-in, messages
// after DATA. The client's bytes go into one end of a local stream socket
// whose sending side is then shut; every answer must be a whole reply line.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "tools/HostSession.h"

namespace {

// Each line "ddd text" or "ddd-text", ended by CR LF.
void CheckReplies(const std::string& replies) {
  size_t start = 0;
  while (start < replies.size()) {
    const size_t end = replies.find("\r\n", start);
    FUZZ_CHECK(end != std::string::npos);
    const std::string line = replies.substr(start, end - start);
    FUZZ_CHECK(line.size() >= 4);
    for (int i = 0; i < 3; ++i) FUZZ_CHECK(line[i] >= '0' && line[i] <= '9');
    FUZZ_CHECK(line[3] == ' ' || line[3] == '-');
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    start = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gs::host::LogEnabled = false;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input must fit the socket's buffer, since the session reads only later.
  if (size > 65536) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = write(pair[1], data + sent, size - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);
  std::string replies;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(pair[1], buf, sizeof buf)) > 0;) replies.append(buf, static_cast<size_t>(n));
  });
  static const std::atomic<bool> stopping{false};
  const std::string why = gs::host::TSession(pair[0], 1, &MilterProc, 5, stopping).Run();
  shutdown(pair[0], SHUT_RDWR);
  reader.join();
  close(pair[0]);
  close(pair[1]);
  FUZZ_CHECK(why == "client closed" || why == "quit" || why == "rejected" || why == "send failed");
  CheckReplies(replies);
  return 0;
}
