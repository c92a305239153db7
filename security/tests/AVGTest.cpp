// The AVG adapter against a daemon stand-in on a loopback port: a scripted
// line-protocol peer (reply blocks separated by "--", each sent before the
// next client line is read) that writes down the lines it got.
#include <gtest/gtest.h>

#include <chrono>

#include "Components/Lib/StringUnitCore.h"
#include "platform/DateTimeCore.h"
#include "security/AV_AVG.h"
#include "security/tests/AVTestSupport.h"
#include "smtp/tests/SMTPScriptedPeer.h"
#include "testsupport/TestServer.h"

namespace gs {
namespace {

// The first two tests feed strings straight to the reply reader and the parsers; the rest run
// scans and database queries over a real loopback socket. For those, SetUp starts the adapter,
// Daemon() hands it the port and the PARM text, and the call under test then connects and talks to
// the scripted peer. What the adapter sent is read back from the peer's Received(), so both the
// result and the exact command lines are compared. Daemon() has to come before the scan, since the
// port is taken from the settings.
constexpr const char* kGreeting =
    "220-AVG daemon mode scanner\r\n"
    "220-Program version 13.0.3118, engine 3222\r\n"
    "220-Virus Database: Version 3222/8897 2015-04-22\r\n"
    "220 Ready\r\n";

using TDaemon = test::TScriptedSMTPPeer;

class AVGTest : public test::AVEngineTest {
protected:
  void SetUp() override {
    AVEngineTest::SetUp();
    AVGStart();
  }
  void TearDown() override {
    AVGStop();
    // The time-out belongs to the adapter, not to the fixture, so the 300 ms of the silent daemon
    // test would otherwise stay in force for later tests.
    SetAVGReplyTimeout(kAVGReplyTimeoutMs);
    AVEngineTest::TearDown();
  }
  // Points the adapter at the daemon, with the PARM text.
  static void Daemon(const TDaemon& daemon, const std::string& parm = std::string()) {
    TContentSecuritySettings settings;
    settings.AVGPort = daemon.Port;
    settings.AVGParm = parm;
    Engines(settings);
  }
};

// Lines with a dash after the code are dropped from Text but stay in Raw, and where the pieces are
// cut makes no difference. Without its line end a status line leaves the reply open and the status
// 0. A complete line without a number, such as "abc", ends the reply with status 0.
TEST(AVGReplyReaderTest, ContinuationLinesAndPieces) {
  const struct {
    std::vector<std::string> Pieces;
    bool Complete;
    int32_t Status;
    const char* Text;
  } cases[] = {
      {{"220-AVG\r\n220-more\r\n220 Ready\r\n"}, true, 220, "220 Ready\r\n"},
      {{"220-AV", "G\r\n220 Re", "ady\r\n"}, true, 220, "220 Ready\r\n"},
      {{"403 File infected: EICAR\r\n"}, true, 403, "403 File infected: EICAR\r\n"},
      {{"220 Ready"}, false, 0, "220 Ready"},
      // A line after the status line: the reply is not taken as ended.
      {{"200 OK\r\n200 again\r\n"}, false, 0, "200 OK\r\n200 again\r\n"},
      {{"abc\n"}, true, 0, "abc\n"},
      {{"-\n"}, true, 0, "-\n"},
  };
  for (const auto& c : cases) {
    TAVGReplyReader reader(true);
    std::string raw;
    for (const std::string& piece : c.Pieces) {
      reader.Feed(piece);
      raw += piece;
    }
    EXPECT_EQ(reader.Complete(), c.Complete) << raw;
    EXPECT_EQ(reader.Status(), c.Status) << raw;
    EXPECT_EQ(reader.Text(), c.Text) << raw;
    EXPECT_EQ(reader.Raw(), raw);
  }

  // One line is 4 + 1000 + 1 = 1005 bytes, so 100 of them offer 100,500 bytes without a closing
  // line. Just the reader's own size limit can end this, and the status stays 0 so that the
  // cut-off is not mistaken for an answer.
  TAVGReplyReader endless;
  const std::string line = "220-" + std::string(1000, 'x') + "\n";
  bool complete = false;
  for (int i = 0; i < 100 && !complete; ++i) complete = endless.Feed(line);
  EXPECT_TRUE(complete) << "a reply beyond its limit ends";
  EXPECT_EQ(endless.Status(), 0);
}

// The virus name is the text after the colon with blanks trimmed; if there is no colon, or nothing
// behind it, the placeholder name is reported instead of an empty one.
TEST(AVGReplyReaderTest, VirusNameAndDatabaseWords) {
  EXPECT_EQ(AVGVirusName("403 File infected: EICAR_Test \r\n"), "EICAR_Test");
  EXPECT_EQ(AVGVirusName("403 Virus found\r\n"), kAVUnknownVirus);
  EXPECT_EQ(AVGVirusName("403 Virus found:  \r\n"), kAVUnknownVirus);

  TDateTime day = 0;
  ASSERT_TRUE(TryEncodeDate(2015, 4, 22, day));
  // The expected date uses the same format setting as the adapter, since a date in the form
  // 2015-04-22 is rewritten in the short format. A date in another form, such as 22.04.2015, is
  // passed on unchanged.
  const std::string shortDate = FormatDateTimeAnsi(FormatSettings().ShortDateFormat, day);
  const struct {
    const char* Greeting;
    const char* Version;
    std::string Date;
  } cases[] = {
      {kGreeting, "3222/8897", shortDate},
      {"220-a\n220-b\n220-Virus\tDatabase:  Version\t\t3222/8897   2015-04-22\n220 Ready\n", "3222/8897", shortDate},
      // The version is the first word from the fourth on that holds "/".
      {"220-a\n220-b\n220-Virus Database version is 3222/8897 2015-04-22\n", "3222/8897", shortDate},
      {"220-a\n220-b\n220-Virus Database: Version 3222/8897 22.04.2015\n", "3222/8897", "22.04.2015"},
      {"220-a\n220-b\n220-Virus Database: Version 3222 only\n", "", ""},
      {"220-a\n220 Ready\n", "", ""},
  };
  // A word without "/" is no version, and then the date stays empty too; a greeting that lacks the
  // database line gives the same empty record.
  for (const auto& c : cases) {
    TAVDBInfo info;
    AVGDBInfoFromGreeting(c.Greeting, info);
    EXPECT_EQ(info.Version, c.Version) << c.Greeting;
    EXPECT_EQ(info.Date, c.Date) << c.Greeting;
  }
}

TEST_F(AVGTest, ScanWithParmAndAVirus) {
  // Three reply blocks: the greeting, the answer to PARM and the answer to SCAN.
  TDaemon daemon(std::string(kGreeting) + "--\n200 OK\n--\n403 File infected: EICAR_Test");
  ASSERT_TRUE(daemon.Ok());
  Daemon(daemon, "-arc");
  const std::string file = File("eicar.com");
  std::string name;
  int32_t flags = 0;
  int32_t code = 21;
  EXPECT_TRUE(AVGScanFile(file, name, flags, &code));
  EXPECT_EQ(name, "EICAR_Test");
  EXPECT_EQ(flags, kAVFlagVirus);
  // A scan that got its answer leaves the caller's code alone, even when it found a virus.
  EXPECT_EQ(code, 21);
  EXPECT_EQ(daemon.Received(), "PARM -arc\nSCAN \"" + file + "\"\n");
}

// A refused PARM ends the exchange before SCAN, and a greeting other than 220 ends it before
// anything is sent. A connection closed after SCAN counts as no virus found.
TEST_F(AVGTest, RepliesThatEndTheScan) {
  const struct {
    const char* Script;
    const char* Parm;
    bool Result;
    const char* Name;
    const char* Sent;
  } cases[] = {
      {"220 Ready\n--\n403 Virus found", "", true, kAVUnknownVirus, "SCAN \"%s\"\n"},
      {"220 Ready\n--\n200 OK", "", false, "", "SCAN \"%s\"\n"},
      {"220 Ready\n--\n500 Unknown parameter", "-x", false, "", "PARM -x\n"},
      {"421 Busy", "", false, "", ""},
      {"220 Ready\n--\n!close", "", false, "", "SCAN \"%s\"\n"},
  };
  const std::string file = File("f");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Script);
    TDaemon daemon(c.Script);
    Daemon(daemon, c.Parm);
    std::string name;
    int32_t flags = 0;
    EXPECT_EQ(AVGScanFile(file, name, flags, nullptr), c.Result);
    EXPECT_EQ(name, c.Name);
    EXPECT_EQ(daemon.Received(), FormatAnsi(c.Sent, {file}));
  }
}

TEST_F(AVGTest, PathThatWouldEndTheLineIsNotScanned) {
  TDaemon daemon(std::string(kGreeting) + "--\n403 File infected: x");
  Daemon(daemon);
  const std::string folder = FRoot / "files/";
  // The length is given for the last name because a plain literal would stop at the zero byte and
  // test just "a".
  for (const std::string& name : {std::string("a\"b"), std::string("a\r\nSCAN \"/etc/passwd"), std::string("a\nb"),
                                   std::string("a\0b", 3)}) {
    std::string virus;
    int32_t flags = 0;
    int32_t code = 21;
    EXPECT_FALSE(AVGScanFile(folder + name, virus, flags, &code));
    EXPECT_EQ(code, kAVCodeNoEngine);
  }
  // The names are refused before a connection is made, so no part of them can reach the daemon as
  // a second command.
  EXPECT_EQ(daemon.Accepted(), 0);
}

TEST_F(AVGTest, SilentDaemonEndsAtTheReadTimeOut) {
  TDaemon daemon("!silent");
  Daemon(daemon);
  SetAVGReplyTimeout(300);
  const auto start = std::chrono::steady_clock::now();
  std::string name;
  int32_t flags = 0;
  EXPECT_FALSE(AVGScanFile(File("f"), name, flags, nullptr));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound sits 10 ms under the time-out to allow for timer rounding.
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // The adapter waits for the greeting first, so a daemon that never greets gets no SCAN line.
  EXPECT_EQ(daemon.Received(), "");
}

TEST_F(AVGTest, DatabaseInformationFromTheGreeting) {
  TDaemon daemon(kGreeting);
  Daemon(daemon);
  TAVDBInfo info;
  ASSERT_TRUE(AVGDBInfo(info));
  EXPECT_EQ(info.Version, "3222/8897");
  EXPECT_EQ(daemon.Received(), "");

  TContentSecuritySettings closed;
  // Nothing listens on this port, so the connection fails; the version of the earlier query must
  // not survive in the record.
  closed.AVGPort = static_cast<uint16_t>(test::FreeLoopbackPort());
  Engines(closed);
  EXPECT_TRUE(AVGDBInfo(info)) << "no daemon: still True";
  EXPECT_EQ(info.Version, "");

  // The result follows whether the adapter is started, not whether the daemon answered. A caller
  // recognises an unreachable daemon by the empty version.
  AVGStop();
  EXPECT_FALSE(AVGDBInfo(info));
}

}  // namespace
}  // namespace gs
