// The rtpdump recorders: the file against a fixture written from the format
// by hand, the names, the size limits, memory mode, the move into the
// recordings folder (across file systems too), writers on four threads, and
// recordings of the media relay finished by the holder's dump thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "db/StructureUnit.h"
#include "platform/ProcessSpawn.h"
#include "runtime/CommandUnitNames.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/TestSupport.h"
#include "voip/RTPDump.h"
#include "voip/RTPRelay.h"
#include "voip/SIPService.h"
#include "voip/VoIPSettings.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// 2026-12-15 09:30 on the local clock, and the tick counts the fixture's
// records were taken at.
constexpr TDateTime kStart = 46371.0 + 9.5 / 24.0;
constexpr const char* kFixtureName = "202612150930-0ab34a0f-00-alice@example.com.dat";
std::atomic<uint32_t> gDumpTicks{1000};
TDateTime DumpFixedNow() { return kStart; }
uint32_t DumpFixedTicks() { return gDumpTicks.load(); }

std::string DumpBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string DumpDatagram(uint16_t sequence, uint32_t ssrc = 0x5eed0001, size_t payload = 160) {
  std::string d = test::Bytes({0x80, 0, sequence >> 8, sequence & 0xff});
  const uint32_t ts = sequence * 160u;
  d += test::Bytes({static_cast<int>(ts >> 24), static_cast<int>(ts >> 16 & 0xff), static_cast<int>(ts >> 8 & 0xff),
                    static_cast<int>(ts & 0xff)});
  d += test::Bytes({static_cast<int>(ssrc >> 24), static_cast<int>(ssrc >> 16 & 0xff),
                    static_cast<int>(ssrc >> 8 & 0xff), static_cast<int>(ssrc & 0xff)});
  return d + std::string(payload, static_cast<char>(sequence & 0xff));
}

bool DumpWrite(TRTPPacketLogger& logger, const std::string& datagram) {
  return logger.RD_Write(reinterpret_cast<const uint8_t*>(datagram.data()), static_cast<int32_t>(datagram.size()));
}

// One record of a file as a reader sees it.
struct TDumpRecord {
  uint32_t Offset = 0;
  std::string Datagram;
};

// Reads a file the way the rtpplay tools do: the text line, the 16-byte
// header, then records whose two lengths agree, ending exactly at the end.
bool ParseDump(const std::string& file, std::string& line, std::vector<TDumpRecord>& records) {
  const size_t lf = file.find('\n');
  if (lf == std::string::npos || file.compare(0, 13, "#!rtpplay1.0 ") != 0) return false;
  line = file.substr(0, lf + 1);
  size_t at = lf + 1 + 16;
  if (at > file.size()) return false;
  const auto be16 = [&](size_t p) { return static_cast<uint32_t>(static_cast<uint8_t>(file[p]) << 8 | static_cast<uint8_t>(file[p + 1])); };
  while (at < file.size()) {
    if (at + 8 > file.size()) return false;
    const uint32_t length = be16(at), packet = be16(at + 2);
    if (length != packet + 8 || at + length > file.size()) return false;
    records.push_back({be16(at + 4) << 16 | be16(at + 6), file.substr(at + 8, packet)});
    at += length;
  }
  return true;
}

class RTPDump : public ::testing::Test {
protected:
  void SetUp() override {
    SavedClock = SetRTPDumpClock({DumpFixedNow, DumpFixedTicks});
    gDumpTicks = 1000;
    Target = Dir.Path() + "/out/";
    Configure(0, Target);
  }
  void TearDown() override {
    SetRTPDumpClock(SavedClock);
    Configure(0, "");
  }
  static void Configure(int32_t flags, const std::string& path) {
    MailServer().Set(TMailServer::SIPDumpFlags, flags);
    MailServer().Set(TMailServer::RTPDumpPath, path);
    PublishVoIPSettings(MailServer(), TVoIPSettings());
  }
  // Records the fixture's three datagrams with the fixture's tick counts.
  static void RecordFixture(TRTPPacketLogger& logger, const std::string& prefix = "") {
    gDumpTicks = 1000;
    ASSERT_TRUE(logger.RD_Init("call-6@pbx", "Alice <sip:alice@example.com>", 0, "127.0.0.1", 40000, prefix));
    for (const auto& [sequence, ticks] : {std::pair{1, 1000u}, {2, 1020u}, {3, 1045u}}) {
      gDumpTicks = ticks;
      EXPECT_TRUE(DumpWrite(logger, DumpDatagram(static_cast<uint16_t>(sequence))));
    }
  }

  test::TempDir Dir;
  std::string Target;
  TRTPDumpClock SavedClock;
  const std::string Work = ServiceTempPath(26, false);
};

TEST_F(RTPDump, FileMatchesFixtureAndMovesToTarget) {
  const std::string fixture = DumpBytes(std::string(GS_TEST_DATA_DIR) + "/rtpdump/three-packets.rtpdump");
  ASSERT_FALSE(fixture.empty());
  TRTPPacketLogger logger(true);
  RecordFixture(logger);
  EXPECT_TRUE(logger.IsInitialized());
  EXPECT_EQ(logger.RTPDumpFileName, Work + kFixtureName);
  EXPECT_EQ(DumpBytes(logger.RTPDumpFileName).size(), fixture.size());  // written as it goes
  EXPECT_TRUE(logger.RD_Done());
  EXPECT_FALSE(logger.IsInitialized());
  EXPECT_FALSE(fs::exists(logger.RTPDumpFileName));
  EXPECT_EQ(DumpBytes(Target + kFixtureName), fixture);
  // Finished: nothing more is recorded, and finishing again is harmless.
  EXPECT_FALSE(DumpWrite(logger, DumpDatagram(4)));
  EXPECT_TRUE(logger.RD_Done());
}

// In memory mode nothing is written until the end: the working file's
// folder is never made, the target folder only when finishing. The bytes
// are those of a file-mode recording.
TEST_F(RTPDump, MemoryModeMakesFoldersOnlyAtTheEnd) {
  const std::string fixture = DumpBytes(std::string(GS_TEST_DATA_DIR) + "/rtpdump/three-packets.rtpdump");
  const std::string prefix = "gstest-" + std::to_string(getpid()) + "/";
  Configure(kSIPDumpInMemory, Dir.Path() + "/rec/\"yyyy\"");
  TRTPPacketLogger logger(true);
  EXPECT_TRUE(logger.InMemory);
  RecordFixture(logger, prefix);
  EXPECT_FALSE(fs::exists(Work + prefix));
  EXPECT_FALSE(fs::exists(Dir.Path() + "/rec"));
  EXPECT_TRUE(logger.RD_Done());
  EXPECT_EQ(DumpBytes(Dir.Path() + "/rec/2026/" + kFixtureName), fixture);
  EXPECT_FALSE(fs::exists(Work + prefix));

  // A file-mode recorder makes the working folder of the same prefix.
  Configure(0, Target);
  TRTPPacketLogger onDisk(true);
  RecordFixture(onDisk, prefix);
  EXPECT_TRUE(fs::exists(Work + prefix + kFixtureName));
  EXPECT_TRUE(onDisk.RD_Done());
  EXPECT_EQ(DumpBytes(Target + kFixtureName), fixture);
  fs::remove_all(Work + prefix);
}

TEST_F(RTPDump, Names) {
  struct TCase {
    const char* CallID;
    const char* ClientID;
    int32_t Media;
    bool Input;
    const char* Prefix;
    const char* Name;  // "" : refused
  } cases[] = {
      // The CRC 0xab34a0f has seven digits: padded to eight.
      {"call-6@pbx", "<sip:alice@example.com:5060>", 0, true, "", "202612150930-0ab34a0f-00-alice@example.com.dat"},
      {"a84b4c76e66710@pc33.example.com", "sip:bob@h", 10, true, "", "202612150930-4b9549db-0a-bob@h.dat"},
      {"call-6@pbx", "sips:bob@h.", 255, false, "p-", "p-202612150930-0ab34a0f-ff-bob@h-o.dat"},
      // No brackets, no ":": an empty client part between the separators.
      {"call-6@pbx", "bob", 0, true, "", "202612150930-0ab34a0f-00-.dat"},
      {"call-6@pbx", "bob", 0, false, "", "202612150930-0ab34a0f-00--o.dat"},
      // The client part stays one file name.
      {"call-6@pbx", "<sip:../../etc/x@h>", 0, true, "", "202612150930-0ab34a0f-00-%2E.%2F..%2Fetc%2Fx@h.dat"},
      {"call-6@pbx", "<sip:a b\\c@h>", 0, true, "", "202612150930-0ab34a0f-00-a%20b%5Cc@h.dat"},
      // A prefix may name a folder inside the temporary folder, never one
      // outside it.
      {"call-6@pbx", "bob", 0, true, "sub/", "sub/202612150930-0ab34a0f-00-.dat"},
      {"call-6@pbx", "bob", 0, true, "../", ""},
      {"call-6@pbx", "bob", 0, true, "/abs/", ""},
      {"call-6@pbx", "bob", 0, true, "a/../../", ""},
      {"call-6@pbx", "bob", 0, true, "a\nb", ""},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(RTPDumpName(c.CallID, c.ClientID, c.Media, c.Input, c.Prefix, kStart), c.Name) << c.ClientID;
  TRTPPacketLogger refused(true);
  EXPECT_FALSE(refused.RD_Init("c", "bob", 0, "127.0.0.1", 1, "../"));
  EXPECT_FALSE(refused.IsInitialized());
}

TEST_F(RTPDump, DatagramSizeLimits) {
  TRTPPacketLogger logger(true);
  ASSERT_TRUE(logger.RD_Init("sizes", "bob", 0, "127.0.0.1", 40000, ""));
  const std::string largest(kRTPDumpMaxDatagram, 'x');
  EXPECT_TRUE(DumpWrite(logger, largest));
  EXPECT_FALSE(DumpWrite(logger, largest + "x"));
  EXPECT_FALSE(logger.RD_Write(reinterpret_cast<const uint8_t*>("x"), 0));
  ASSERT_TRUE(logger.RD_Done());
  std::string line;
  std::vector<TDumpRecord> records;
  ASSERT_TRUE(ParseDump(DumpBytes(Target + fs::path(logger.RTPDumpFileName).filename().string()), line, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Datagram, largest);
}

TEST_F(RTPDump, MoveAcrossFileSystemsFallsBackToCopy) {
  struct stat work {}, shm {};
  if (stat(Work.c_str(), &work) != 0 || stat("/dev/shm", &shm) != 0 || work.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string other = "/dev/shm/gstest-rtpdump-" + std::to_string(getpid()) + "/";
  Configure(0, other);
  TRTPPacketLogger logger(true);
  RecordFixture(logger);
  const std::string working = logger.RTPDumpFileName;
  const std::string recorded = DumpBytes(working);
  EXPECT_TRUE(logger.RD_Done());
  EXPECT_FALSE(fs::exists(working));
  EXPECT_EQ(DumpBytes(other + kFixtureName), recorded);
  fs::remove_all(other);
}

// The relay, mixing and video threads may write one recorder at once: every
// record stays whole, and each writer's records keep their order.
TEST_F(RTPDump, FourWritersGiveOneReadableFile) {
  SetRTPDumpClock({DumpFixedNow, nullptr});
  TRTPPacketLogger logger(false);
  ASSERT_TRUE(logger.RD_Init("threads", "<sip:conf@h>", 2, "127.0.0.1", 40002, ""));
  constexpr int kWriters = 4, kEach = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&logger, w] {
      for (int i = 0; i < kEach; ++i)
        DumpWrite(logger, DumpDatagram(static_cast<uint16_t>(i), 0x1000u + w, 40 + 37 * w));
    });
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(logger.RD_Done());
  std::string line;
  std::vector<TDumpRecord> records;
  ASSERT_TRUE(ParseDump(DumpBytes(Target + fs::path(logger.RTPDumpFileName).filename().string()), line, records));
  EXPECT_EQ(line, "#!rtpplay1.0 127.0.0.1/40002\n");
  ASSERT_EQ(records.size(), static_cast<size_t>(kWriters * kEach));
  std::map<uint32_t, int> next;
  for (const TDumpRecord& r : records) {
    const uint32_t ssrc = static_cast<uint32_t>(static_cast<uint8_t>(r.Datagram[11])) | 0x1000u;
    const int sequence = static_cast<uint8_t>(r.Datagram[2]) << 8 | static_cast<uint8_t>(r.Datagram[3]);
    EXPECT_EQ(r.Datagram, DumpDatagram(static_cast<uint16_t>(sequence), ssrc, 40 + 37 * (ssrc - 0x1000u)));
    EXPECT_EQ(sequence, next[ssrc]++);
  }
}

// Recorders handed over while the queue stops are finished, not left in
// the temporary folder.
TEST_F(RTPDump, QueueFinishesWhatIsLeft) {
  auto queue = std::make_unique<TRTPDumpQueue>();
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto logger = std::make_unique<TRTPPacketLogger>(true);
    ASSERT_TRUE(logger->RD_Init("q" + std::to_string(i), "bob", i, "127.0.0.1", 40000, ""));
    DumpWrite(*logger, DumpDatagram(1));
    names.push_back(fs::path(logger->RTPDumpFileName).filename().string());
    queue->Enqueue(std::move(logger));
  }
  queue.reset();
  for (const std::string& name : names) {
    EXPECT_TRUE(fs::exists(Target + name)) << name;
    EXPECT_FALSE(fs::exists(Work + name)) << name;
  }
}

// ---- through the media relay ----

class TDumpPeer {
public:
  explicit TDumpPeer(const char* address) {
    FSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &length);
    Port = ntohs(a.sin_port);
  }
  ~TDumpPeer() { close(FSocket); }
  void SendTo(uint16_t port, const std::string& data) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    sendto(FSocket, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  uint16_t Port = 0;

private:
  int FSocket = -1;
};

// Lists "ssrc seq" of every RTP packet of the records, as tshark decodes
// them (the records' datagrams given to it as UDP payloads through
// text2pcap); "" when the tools are missing.
std::string DumpTsharkRTP(const std::vector<TDumpRecord>& records, const std::string& folder) {
  std::ostringstream hex;
  for (const TDumpRecord& r : records) {
    hex << "0000";
    for (unsigned char c : r.Datagram) hex << ' ' << std::hex << (c >> 4) << (c & 15);
    hex << "\n";
  }
  const std::string text = folder + "/records.txt", pcap = folder + "/records.pcap";
  std::ofstream(text) << hex.str();
  if (RunProgram({test::FindTool("text2pcap"), "-q", "-u", "40000,40000", text, pcap}) != 0) return std::string();
  std::string out;
  RunProgram({test::FindTool("tshark"), "-r", pcap, "-d", "udp.port==40000,rtp", "-T", "fields", "-e", "rtp.ssrc",
              "-e", "rtp.seq"},
             &out);
  // Only the field lines: tshark also warns on stderr when run as root.
  std::istringstream lines(out);
  std::string listed;
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("0x", 0) == 0) listed += l + "\n";
  return listed;
}

TEST(RTPDumpRelay, RelayRecordingsReachTheFolderAndTshark) {
  GS_REQUIRE_TOOL("tshark");
  GS_REQUIRE_TOOL("text2pcap");
  const test::TempDir dir;
  MailServer().Set(TMailServer::RTPPortStart, 30000 + static_cast<int32_t>(getpid() % 100) * 16);
  MailServer().Set(TMailServer::RTPPortCount, 16);
  MailServer().Set(TMailServer::SIPDumpFlags, kSIPDumpSendingDirection);
  MailServer().Set(TMailServer::RTPDumpPath, dir.Path() + "/rec");
  PublishVoIPSettings(MailServer(), TVoIPSettings());
  {
    test::TSIPTestHost host;
    test::TSIPHostOptions options;
    options.UDP = options.TCP = false;
    options.RTPSlots = 64;
    options.RTPDumpEnabled = true;
    ASSERT_TRUE(host.Start(options)) << host.Error();
    TDumpPeer alice("127.0.0.2"), bob("127.0.0.3");
    uint16_t toAlice = 0, toBob = 0;
    ASSERT_TRUE(RTPNATAdd("rec-1", "rec-1", "<sip:alice@example.com>", "", true, 0, "audio", rsmSendRecv, "127.0.0.2",
                          alice.Port, "127.0.0.1", "127.0.0.2", toAlice, "", "v=0"));
    ASSERT_TRUE(RTPNATAdd("rec-1", "rec-1", "<sip:bob@example.com>", "", false, 0, "audio", rsmSendRecv, "127.0.0.3",
                          bob.Port, "127.0.0.1", "127.0.0.3", toBob, "", "v=0"));
    for (uint16_t seq = 1; seq <= 20; ++seq) {
      alice.SendTo(toBob, DumpDatagram(seq, 0xa11ce));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Every datagram counted through before the call goes.
    for (int i = 0; i < 500 && host.Service().SIPStatistics.RTPPacketsReceived.load() < 20; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RTPNATDelete("rec-1", -1);
    host.Stop();  // joins the dump thread
  }
  MailServer().Set(TMailServer::RTPPortCount, 0);
  MailServer().Set(TMailServer::SIPDumpFlags, 0);
  MailServer().Set(TMailServer::RTPDumpPath, "");
  PublishVoIPSettings(MailServer(), TVoIPSettings());

  // Bob's slot received Alice's stream and sent it on to Bob: both its
  // recorders hold it. Alice's slot heard nothing.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.Path() + "/rec"))
    files[entry.path().filename().string()] = DumpBytes(entry.path().string());
  ASSERT_EQ(files.size(), 4u);
  std::string line;
  std::vector<TDumpRecord> records, sent;
  for (const auto& [name, data] : files) {
    std::vector<TDumpRecord>* into = name.ends_with("-bob@example.com.dat")     ? &records
                                 : name.ends_with("-bob@example.com-o.dat") ? &sent
                                                                              : nullptr;
    std::vector<TDumpRecord> none;
    ASSERT_TRUE(ParseDump(data, line, into ? *into : none)) << name;
    if (!into) EXPECT_TRUE(none.empty()) << name;
  }
  EXPECT_EQ(sent.size(), 20u);
  ASSERT_EQ(records.size(), 20u);
  std::string expected;
  for (uint16_t seq = 1; seq <= 20; ++seq) {
    EXPECT_EQ(records[seq - 1].Datagram, DumpDatagram(seq, 0xa11ce));
    expected += "0x000a11ce\t" + std::to_string(seq) + "\n";
  }
  EXPECT_EQ(DumpTsharkRTP(records, dir.Path()), expected);
}

}  // namespace
}  // namespace gs
