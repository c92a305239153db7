// The socket layer against socat as a scripted TCP and UDP peer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "net/SocketsUnit.h"
#include "net/tests/LoopbackPeer.h"

namespace gs {
namespace {

constexpr uint32_t kWaitMs = 10000;

using test::TLoopbackPeer;

// Puts a four-byte length, lowest byte first, before the text: "first" becomes 05 00 00 00 and
// five letters, and a length of 70000 (0x11170) becomes 70 11 01 00.
std::string Frame(const std::string& s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + s;
}

TEST(SocketPeers, TcpEchoOfAMegabyteInChunks) {
  TLoopbackPeer peer;
  GS_REQUIRE_PEER(peer, "socat", {"TCP4-LISTEN:" + std::to_string(peer.Port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"},
                   "127.0.0.1");
  TCustomWinSocket s;
  s.Open("", "127.0.0.1", peer.Port);
  std::string sent(1 << 20, '\0');
  // i * 7 repeats every 256 bytes; adding i / 4096 shifts each block by one. A megabyte has 256
  // such blocks, all different, so a lost or swapped block shows.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  bool written = false;
  // Writes on a second thread because the echo comes back meanwhile. With nobody reading, the
  // buffers both ways could fill and stall the transfer.
  std::thread writer([&] { written = s.WriteAll(sent.data(), sent.size(), 4096, kWaitMs); });
  std::string got(sent.size(), '\0');
  const bool read = SocketReadExact(got.data(), static_cast<int32_t>(got.size()), s, kWaitMs);
  writer.join();
  EXPECT_TRUE(written);
  ASSERT_TRUE(read);
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte.
  EXPECT_TRUE(got == sent);
}

TEST(SocketPeers, ScriptedFramesEndingMidFrame) {
  TLoopbackPeer peer;
  // The last frame is cut to six bytes: the prefix promises three letters and two arrive before
  // the end.
  const std::string script = Frame("first") + Frame("") + Frame(std::string(70000, 'm')) + Frame("cut").substr(0, 6);
  const std::string file = peer.File("script.bin", script);
  GS_REQUIRE_PEER(peer, "socat",
                   // Listening first, so every connection opens the script afresh.
                   {"-U", "TCP4-LISTEN:" + std::to_string(peer.Port) + ",bind=127.0.0.1,reuseaddr,fork",
                    "OPEN:" + file + ",rdonly"},
                   "127.0.0.1");
  TCustomWinSocket s;
  s.Open("", "127.0.0.1", peer.Port);
  std::string v;
  EXPECT_TRUE(SocketReadLenStr(v, s, kWaitMs, 1 << 20));
  EXPECT_EQ(v, "first");
  // v still holds "first" here, so an empty frame must clear it.
  EXPECT_TRUE(SocketReadLenStr(v, s, kWaitMs, 1 << 20));
  EXPECT_EQ(v, "");
  EXPECT_TRUE(SocketReadLenStr(v, s, kWaitMs, 1 << 20)) << v.size();
  EXPECT_TRUE(v == std::string(70000, 'm')) << v.size();
  EXPECT_FALSE(SocketReadLenStr(v, s, kWaitMs, 1 << 20));
  EXPECT_FALSE(s.Connected()) << "a frame cut short ends the connection";
}

TEST(SocketPeers, UdpEchoRepliesToTheSender) {
  TLoopbackPeer peer;
  GS_REQUIRE_PEER(peer, "socat", {"-T", "10", "UDP4-LISTEN:" + std::to_string(peer.Port) + ",bind=127.0.0.1", "PIPE"},
                   "");
  TCustomWinSocket s;
  s.SetSocketType(stUDP);
  ASSERT_EQ(s.WinsockOpen("", "127.0.0.1", peer.Port, false), 0);
  std::string data;
  // socat may not be bound yet: ask again a bounded number of times.
  for (int i = 0; i < 50 && data.empty(); ++i) {
    ASSERT_EQ(s.WriteDataTo("datagram", 8, "", "127.0.0.1", peer.Port), 8);
    // 50 tries of 200 ms each give socat about ten seconds to come up.
    s.AcceptData(data, 200);
  }
  EXPECT_EQ(data, "datagram");
  // The remote address and port come from the reply's sender.
  EXPECT_EQ(s.GetRemoteAddress(), "127.0.0.1");
  EXPECT_EQ(s.GetRemotePort(), peer.Port);
  // A name that does not resolve sends nothing and returns 0.
  EXPECT_EQ(s.WriteDataTo("x", 1, "no-such-host.invalid", "", peer.Port), 0);
}

}  // namespace
}  // namespace gs
