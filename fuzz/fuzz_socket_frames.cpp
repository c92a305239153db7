// Socket reads over a byte stream from the peer: length-prefixed strings,
// integers and exact reads, and line-framed reads through AcceptData. The
// bytes go into one end of a local stream socket, which is then closed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "net/SocketsUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The stream must fit the socket's buffer, since nothing reads while we write.
  if (size == 0 || size > 65536) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  const uint8_t mode = data[0];
  size_t sent = 1;
  while (sent < size) {
    const ssize_t n = write(pair[1], data + sent, size - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(pair[1]);
  gs::TCustomWinSocket socket(pair[0]);
  const int32_t maxLen = 1 << (mode & 15);
  std::string lines;
  for (int i = 0; i < 256 && socket.Connected(); ++i) {
    switch ((mode >> 4) & 3) {
      case 0: {
        std::string s;
        if (!gs::SocketReadLenStr(s, socket, 0, maxLen)) return 0;
        break;
      }
      case 1: {
        int32_t v = 0;
        if (!gs::SocketReadInt32(v, socket, 0)) return 0;
        char buf[64];
        int32_t last = 0;
        if (!gs::SocketReadExact(buf, static_cast<int32_t>(static_cast<uint32_t>(v) % sizeof buf), socket, 0, &last))
          return 0;
        break;
      }
      default: {
        // A line protocol's reader: take what is pending, cut it at CR LF.
        std::string pending;
        if (!socket.AcceptData(pending, 0) || pending.empty()) return 0;
        lines += pending;
        for (size_t eol; (eol = lines.find("\r\n")) != std::string::npos;) lines.erase(0, eol + 2);
        break;
      }
    }
  }
  return 0;
}
