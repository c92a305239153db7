// The control service's "invalidatelists" command from any bytes: the input
// is both one payload (eight Base64 fields) handed to the command reader and
// the byte stream of a connection to the command socket (frames of any
// length). Only "invalidatelists" with a kind from 0 to 255 in exact Base64
// is taken and answered "1"; anything else gets no answer and is dropped,
// and the serving side ends at the end of the stream or at a bad frame.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/Base64.h"
#include "config/APISessionLists.h"
#include "fuzz/FuzzHarness.h"

namespace {

gs::TAPISessionRegistry* gRegistry = nullptr;

// The kind of a well-formed command, or -1.
int WellFormedKind(const std::string& payload) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    const size_t end = payload.find(';', from);
    fields.push_back(payload.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  if (fields.size() != 8) return -1;
  for (const std::string& field : fields)
    if (gs::Base64EncodeStr(gs::Base64DecodeStr(field)) != field) return -1;
  if (gs::Base64DecodeStr(fields[0]) != gs::kInvalidateListsCommand) return -1;
  const std::string kind = gs::Base64DecodeStr(fields[1]);
  if (kind.empty() || kind.size() > 3 || kind.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int value = std::stoi(kind);
  return value <= 255 ? value : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gRegistry = new gs::TAPISessionRegistry;
  gRegistry->Sessions.Add("session-1", new gs::TAPISession);
  gs::SetAPISessionRegistry(gRegistry);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string reply = "unset";
  const bool taken = gs::HandleInvalidateListsCommand(input, reply);
  const bool wellFormed = WellFormedKind(input) >= 0;
  FUZZ_CHECK(taken == wellFormed);
  FUZZ_CHECK(reply == (taken ? "1" : ""));

  // The same bytes as a connection's stream, from a peer of our own user.
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  std::thread peer([&] {
    size_t sent = 0;
    while (sent < input.size()) {
      const ssize_t n = send(fds[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    char buffer[512];
    while (read(fds[1], buffer, sizeof buffer) > 0) {
    }
  });
  gs::ServeInvalidateLists(fds[0], 200);
  close(fds[0]);
  peer.join();
  close(fds[1]);
  return 0;
}
