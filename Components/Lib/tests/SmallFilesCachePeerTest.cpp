// Cross-process invalidation: this test binary runs a second time as the
// receiving service, which holds a cached file and answers one "invalidate"
// command frame on a Unix socket; the sending side reaches it through the
// runtime's command hook, filled here with a plain socket client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "testsupport/ScopedSettings.h"
#include "Components/Lib/Base64.h"
#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/SmallFilesCache.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// The parent test passes both paths to the second process through these environment variables.
constexpr const char* kSocketVariable = "GS_CACHE_PEER_SOCKET";
constexpr const char* kFileVariable = "GS_CACHE_PEER_FILE";

sockaddr_un Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed struct and the copy limit of one byte less than the buffer keep the path
  // terminated; a longer path would be cut.
  strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  return a;
}

// A stream socket may deliver fewer bytes than asked for, so reading goes on until n are in. End
// of stream, an error or a timeout gives false. With n = 0 it succeeds without reading, which
// covers an empty answer.
bool ReadAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A short write counts as failure and is not continued.
bool WriteAll(int fd, const std::string& data) { return write(fd, data.data(), data.size()) == ssize_t(data.size()); }

std::string LE32(uint32_t v) {
  return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
}

// The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 would not
// fit in a signed int.
uint32_t FromLE32(const unsigned char* b) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; }

// The hook's parameters have no place for a socket path, so it is set here before the call.
std::string gPeerSocket;

// One command frame: command and the frame's length less 4, then the
// Base64 fields joined by ";"; the answer comes back length-prefixed.
bool SendCommand(uint8_t, int32_t command, std::string& reply, const std::string& name, const std::string& arg1) {
  reply.clear();
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un a = Address(gPeerSocket);
  // Limits each wait for the answer to ten seconds, so a stuck peer fails the test and doesn't
  // hang it.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
  std::string payload = Base64EncodeStr(name) + ";" + Base64EncodeStr(arg1);
  // Six more separators after the two filled fields make eight fields in all, the last six empty.
  for (int i = 0; i < 6; ++i) payload += ";";
  // The length counts itself and the payload but not the command: a payload of 20 bytes is sent
  // with 24, and the receiver takes the 4 off again.
  ok = ok && WriteAll(fd, LE32(uint32_t(command)) + LE32(uint32_t(payload.size() + 4)) + payload);
  unsigned char length[4];
  ok = ok && ReadAll(fd, length, 4);
  if (ok) {
    reply.resize(FromLE32(length));
    ok = ReadAll(fd, reply.data(), reply.size());
  }
  close(fd);
  return ok;
}

// The receiving service, run only in the second process started below.
TEST(SmallFilesCachePeer, DISABLED_Receiver) {
  const char* socketPath = std::getenv(kSocketVariable);
  const char* file = std::getenv(kFileVariable);
  ASSERT_TRUE(socketPath && file) << "runs only as the peer of CrossProcessInvalidation";
  TSmallFilesCache cache(1 << 16, 1 << 12, true);
  std::string data;
  ASSERT_TRUE(cache.GetFile(file, data));
  ASSERT_EQ(cache.GetCount(), 1);

  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un a = Address(socketPath);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // Must come after listen, because the parent connects as soon as it reads this word; endl
  // flushes it into the pipe.
  std::cout << "ready" << std::endl;
  const int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  unsigned char header[8];
  ASSERT_TRUE(ReadAll(fd, header, 8));
  EXPECT_EQ(FromLE32(header), uint32_t(kInvalidateCommand));
  const uint32_t length = FromLE32(header + 4);
  // Below 4 the subtraction for the payload size would wrap; the upper bound limits the
  // allocation.
  ASSERT_GE(length, 4u);
  ASSERT_LT(length, 1u << 16);
  std::string payload(length - 4, '\0');
  ASSERT_TRUE(ReadAll(fd, payload.data(), payload.size()));
  std::string answer;
  cache.PipeProc(payload, answer);
  EXPECT_TRUE(WriteAll(fd, LE32(uint32_t(answer.size())) + answer));
  close(fd);
  close(listener);
  EXPECT_EQ(cache.GetCount(), 0);
}

TEST(SmallFilesCachePeer, CrossProcessInvalidation) {
  test::TempDir dir;
  const std::string file = dir / "domains.dat", socketPath = dir / "control.sock";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // peer reads it.
  std::ofstream(file) << "example.com\n";

  test::TChildProcess peer;
  TSpawnOptions options;
  options.CaptureOutput = true;
  options.Environment = {std::string(kSocketVariable) + "=" + socketPath, std::string(kFileVariable) + "=" + file};
  ASSERT_TRUE(peer.Start({test::SelfExecutable(), "--gtest_filter=SmallFilesCachePeer.DISABLED_Receiver",
                          "--gtest_also_run_disabled_tests"}, options));
  std::string output;
  for (int i = 0; i < 100 && output.find("ready") == std::string::npos; ++i)
    if (!peer.ReadSome(output, 100)) break;
  ASSERT_NE(output.find("ready"), std::string::npos) << output;

  // The hooks are global, so a copy is kept and put back right after the call, before an assertion
  // can leave the test.
  const TRuntimeHooks saved = RuntimeHooks();
  bool sent = false;
  {
    test::TScopedSettings settings;
    settings->CrossProcessInvalidation = 1;
    settings->CurrentServiceType = 2;  // the control service tells SMTP
    gPeerSocket = socketPath;
    RuntimeHooks().CallServiceCommand = SendCommand;
    sent = TSmallFilesCache::RemoteInvalidate(0, file);
    RuntimeHooks() = saved;
  }

  EXPECT_TRUE(sent);
  ASSERT_TRUE(peer.Wait(10000));
  peer.ReadOutput(output, 2000);
  EXPECT_EQ(peer.ExitCode(), 0) << output;
  // A run whose filter matches no test can also exit with 0, so the summary text proves that the
  // receiver really ran.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace gs
