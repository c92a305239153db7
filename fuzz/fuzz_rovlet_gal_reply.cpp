// GAL replies of the remote address lookup as a server sends them: the
// 4-byte little-endian frame read from a stream (here one end of a socket
// pair holding the input), then the reply's address, code and zlib data
// unpacked under a small output limit.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "net/SocketsUnit.h"
#include "sync/RovletUnit.h"

GS_FUZZ_START_UNITS()

namespace {

// The frame's length may claim far more than the input holds; the reader
// refuses what passes this bound (the client's own bound is 300,000,000
// bytes, too much to allocate per input here).
constexpr int32_t kFrameLimit = 1 << 20;
constexpr int32_t kTextLimit = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  FUZZ_CHECK(write(fds[1], data + 1, size - 1) == static_cast<ssize_t>(size - 1));
  close(fds[1]);
  gs::TCustomWinSocket socket(fds[0]);
  std::string reply;
  if (gs::SocketReadLenStr(reply, socket, 100, kFrameLimit)) {
    FUZZ_CHECK(reply.size() + 4 <= size - 1);
    const std::string address = (data[0] & 1) ? reply.substr(0, reply.find(' ')) : "team@dist.example.com";
    std::string text;
    const gs::TRovletGALReply outcome = gs::ReadRovletGALReply(reply, address, kTextLimit, text);
    FUZZ_CHECK(text.size() <= static_cast<size_t>(kTextLimit));
    FUZZ_CHECK(outcome == gs::TRovletGALReply::Found || text.empty());
  }
  socket.Close();
  return 0;
}
