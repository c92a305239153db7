// Stream framing over outside bytes: the input is written to one end of a
// socket pair, which is then closed, and the messages are read from the
// other end until the stream is given up. What comes out must be the
// input's own bytes in order, each message a header block ending in an
// empty line and within the size limit.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Components/Lib/ThreadTools.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "net/SocketsUnit.h"
#include "voip/SIPStream.h"
#include "voip/VoIPSettings.h"

GS_FUZZ_START_UNITS("UTC")

namespace {

class TIdleThread final : public gs::TSafeThread {
public:
  TIdleThread() : TSafeThread(true) {}

protected:
  void Execute() override {}
};

constexpr int32_t kLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  static const bool settled = [] {
    gs::TVoIPSettings settings;
    settings.SIPStreamMaxMessage = kLimit;
    settings.SIPStreamReadTimeout = 1000;
    gs::PublishVoIPSettings(gs::MailServer(), settings);
    return true;
  }();
  (void)settled;
  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
  const int buffer = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  FUZZ_CHECK(write(pair[1], data, size) == static_cast<ssize_t>(size));
  close(pair[1]);

  const std::string input(reinterpret_cast<const char*>(data), size);
  gs::TCustomWinSocket socket(pair[0]);
  auto thread = gs::MakeThread<TIdleThread>();
  std::string message, pipeLine, given;
  while (gs::TSIPTCPServerThread::ReadData(message, pipeLine, *thread.get(), socket)) {
    FUZZ_CHECK(message.size() <= static_cast<size_t>(kLimit));
    FUZZ_CHECK(message.find("\r\n\r\n") != std::string::npos);
    given += message;
  }
  FUZZ_CHECK(input.compare(0, given.size(), given) == 0);
  FUZZ_CHECK(!socket.Connected());
  return 0;
}
