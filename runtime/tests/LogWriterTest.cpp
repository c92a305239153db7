// The central log writer: switches and levels, file names, the line format,
// buffering, rotation, the syslog and database copies and many writers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/RuntimeHooks.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/FastLoggingUnit.h"
#include "runtime/tests/LogTestSupport.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

using test::TLogFolderTest;

// 2026-03-14 10:20:30.045 as a date-time.
TDateTime Stamp(int hour, int minute, int second, int ms) {
  TDateTime day = 0, time = 0;
  TryEncodeDate(2026, 3, 14, day);
  TryEncodeTime(hour, minute, second, ms, time);
  return day + time;
}

using LogStemTest = TLogFolderTest;

TEST_F(LogStemTest, StemsSwitchesAndServerID) {
  const std::string root = FTemp.Path() + "/";
  FSettings->Log[lsSMTPLogMode] = 1;
  FSettings->Log[lsAVLogMode] = 1;
  FSettings->Log[lsControlLogMode] = 1;
  FSettings->Log[lsSQLLogLevel] = 2;
  SetLogServerID("N7");
  struct TCase {
    TLogType Type;
    bool On;
    std::string Stem;
  } cases[] = {
      {ltSMTP, true, root + "sN7"},
      {ltAV, true, root + "antivirus/N7"},
      {ltVoipConf, false, root + "voip/conf/N7"},  // SIP mode 0: off
      {ltError, true, root + "eN7"},
      {ltNone, true, root + "N7"},                 // no stem: the folder itself
      {ltPHPFPM, true, root + "php-fpm/"},         // never carries the id
      {ltIMArchive, false, root + "im/"},  // off, but named when not required on
      {ltIMPresence, false, root + "im-presence/"},
      {ltSQL, true, root + "sql/N7"},
      {ltPerformance, false, root + "performance/N7"},
      {ltMigrator, true, root + "tmp/mig"},
      {ltMailQueue, false, root + "queue/N7"},
  };
  for (const TCase& c : cases) {
    std::string stem;
    EXPECT_EQ(LogFileStem(c.Type, stem, 1, false, false), c.On) << int(c.Type);
    EXPECT_EQ(stem, c.Stem) << int(c.Type);
  }
  // Name only: the table's bare stem, as the syslog tag uses it.
  std::string stem;
  LogFileStem(ltVoipConf, stem, 0, false, true);
  EXPECT_EQ(stem, "voip\\conf\\");
  // Off and required: no folder is put in front.
  LogFileStem(ltIMArchive, stem, 1, true, false);
  EXPECT_EQ(stem, "im\\");
}

TEST_F(LogStemTest, ModesTurnOnTheirLevels) {
  // Bit n: level n written. Mode 6 and up write nothing; level 8 never.
  const unsigned expected[] = {0x00, 0x0E, 0x04, 0x0E, 0x1E, 0x3E, 0x00};
  for (int mode = 0; mode <= 6; ++mode) {
    FSettings->Log[lsPOP3LogMode] = mode;
    for (int level = 0; level <= 8; ++level) {
      std::string stem;
      bool debug = false;
      const bool on = LogFileStem(ltPOP3, stem, static_cast<uint8_t>(level), true, false, &debug);
      EXPECT_EQ(on, ((expected[mode] >> level) & 1) != 0) << "mode " << mode << " level " << level;
      EXPECT_EQ(debug, mode == 4 || mode == 5);
    }
  }
}

TEST(LogFileNameTest, RotationAndDayNames) {
  EXPECT_EQ(RotatedLogFileName("/l/s20260314.log", 0), "/l/s20260314-00.log");
  EXPECT_EQ(RotatedLogFileName("/l/s20260314.log", 7), "/l/s20260314-07.log");
  EXPECT_EQ(RotatedLogFileName("/l/s20260314.log", 123), "/l/s20260314-123.log");
  EXPECT_EQ(RotatedLogFileName("/l.d/x", 1), "/l.d/x-01");
  EXPECT_EQ(DailyLogFileName("/l/s", Stamp(23, 59, 59, 999)), "/l/s20260314.log");
}

// Lines name their process, here an IMAP one.
class LogLineTest : public TLogFolderTest {
protected:
  void SetUp() override {
    TLogFolderTest::SetUp();
    SetCurrentServiceType(stIMAP);
  }
  static std::string Writer() { return WriterTag("IMAP"); }
};

TEST_F(LogLineTest, SourceThreadAndTimeFormats) {
  const TDateTime stamp = Stamp(10, 20, 30, 45);
  struct TCase {
    int Format;
    std::string Time;
  } formats[] = {{0, "10:20:30"}, {1, "2026-03-14 10:20:30"}, {3, "10:20:30:045"}, {2, "Sat, 14 Mar 2026 10:20:30"}};
  for (const TCase& c : formats) {
    FSettings->Log[lsLogTimeFormat] = c.Format;
    EXPECT_EQ(FormatLogLine(0x1A2B, "SMTP", "hello", stamp, 0, false), "SMTP            [1A2B] " + c.Time + " " + Writer() + "hello");
  }
  // A thread keeps the text of its last kept format: a line of a format
  // made afresh each time between two of the same kept format must not
  // leave its text behind.
  for (const TCase& kept : formats) {
    for (const TCase& between : formats) {
      FSettings->Log[lsLogTimeFormat] = kept.Format;
      FormatLogLine(1, "S", "x", stamp, 0, false);
      FSettings->Log[lsLogTimeFormat] = between.Format;
      EXPECT_EQ(FormatLogLine(1, "S", "x", stamp, 0, false), "S               [0001] " + between.Time + " " + Writer() + "x");
      FSettings->Log[lsLogTimeFormat] = kept.Format;
      EXPECT_EQ(FormatLogLine(1, "S", "x", stamp, 0, false), "S               [0001] " + kept.Time + " " + Writer() + "x")
          << kept.Format << " after " << between.Format;
    }
  }
  FSettings->Log[lsLogTimeFormat] = 0;
  // A long source is kept whole; a wide thread id takes eight digits.
  EXPECT_EQ(FormatLogLine(0x12345, "AVeryLongSourceName", "x", stamp, 0, false),
            "AVeryLongSourceName [00012345] 10:20:30 " + Writer() + "x");
  // The edges of the padding and of the id's width.
  const struct {
    uint32_t Thread;
    std::string Source, Head;
  } heads[] = {
      {0, "", "                [0000]"},
      {0xFFFF, "FourteenChars!", "FourteenChars!  [FFFF]"},
      {0x10000, "FifteenChars!!!", "FifteenChars!!! [00010000]"},
      {0xFFFFFFFF, "SixteenChars!!!!", "SixteenChars!!!! [FFFFFFFF]"},
  };
  for (const auto& h : heads) EXPECT_EQ(FormatLogLine(h.Thread, h.Source, "x", stamp, 0, false), h.Head + " 10:20:30 " + Writer() + "x");
}

// A thread reuses the time text of its last line while the stamp stays in
// the same second (millisecond for format 3): the text must still change at
// every edge, rounding included, going back as well as forward, and with the
// date.
TEST_F(LogLineTest, TimeTextFollowsEachStampOnOneThread) {
  const TDateTime halfMs = 0.5 / 86400000 + 1e-12;
  const TDateTime nextDay = Stamp(10, 20, 30, 45) + 1;
  struct TCase {
    TDateTime Stamp;
    const char* Clock;  // format 0
    const char* Full;   // format 1
    const char* Ms;     // format 3
  } cases[] = {
      {Stamp(10, 20, 30, 45), "10:20:30", "2026-03-14 10:20:30", "10:20:30:045"},
      {Stamp(10, 20, 30, 999), "10:20:30", "2026-03-14 10:20:30", "10:20:30:999"},
      {Stamp(10, 20, 30, 999) + halfMs, "10:20:31", "2026-03-14 10:20:31", "10:20:31:000"},
      {Stamp(10, 20, 30, 500), "10:20:30", "2026-03-14 10:20:30", "10:20:30:500"},
      {Stamp(23, 59, 59, 999) + halfMs, "00:00:00", "2026-03-15 00:00:00", "00:00:00:000"},
      {nextDay, "10:20:30", "2026-03-15 10:20:30", "10:20:30:045"},
      {Stamp(10, 20, 30, 45), "10:20:30", "2026-03-14 10:20:30", "10:20:30:045"},
  };
  for (int format : {0, 1, 3}) {
    FSettings->Log[lsLogTimeFormat] = format;
    for (const TCase& c : cases) {
      const std::string time = format == 0 ? c.Clock : format == 1 ? c.Full : c.Ms;
      EXPECT_EQ(FormatLogLine(1, "S", "x", c.Stamp, 0, false), "S               [0001] " + time + " " + Writer() + "x")
          << "format " << format;
    }
  }
  FSettings->Log[lsLogTimeFormat] = 0;
}

// The kept text must be the text the stamp makes afresh (a change of
// format makes it afresh) at each side of every half millisecond, a few
// units of the last place apart.
TEST_F(LogLineTest, KeptTimeTextMatchesAFreshOneAtHalfMilliseconds) {
  const TDateTime base = Stamp(10, 20, 30, 0);
  for (int ms = 0; ms < 1200; ms += 7) {
    TDateTime stamp = base + (ms + 0.5) / 86400000;
    for (int i = 0; i < 4; ++i) stamp = std::nextafter(stamp, 0.0);
    for (int step = 0; step < 8; ++step, stamp = std::nextafter(stamp, 1e9)) {
      FSettings->Log[lsLogTimeFormat] = 3;
      const std::string kept = FormatLogLine(1, "S", "x", stamp, 0, false);
      FSettings->Log[lsLogTimeFormat] = 0;
      FormatLogLine(1, "S", "x", stamp, 0, false);
      FSettings->Log[lsLogTimeFormat] = 3;
      ASSERT_EQ(kept, FormatLogLine(1, "S", "x", stamp, 0, false)) << ms << " " << step;
    }
  }
  FSettings->Log[lsLogTimeFormat] = 0;
}

TEST_F(LogLineTest, MultiLineBodies) {
  const TDateTime stamp = Stamp(1, 2, 3, 0);
  const std::string prefix = "S               [0001] 01:02:03 " + Writer();
  struct TCase {
    std::string Message;
    uint32_t Flags;
    bool Debug;
    int32_t MaxLength;
    std::string Body;
  } cases[] = {
      {"first\r\nsecond", 0, false, 0, "first"},
      {"first\r\nsecond", kLogFlagAllLines, false, 0, "first\r\n second"},
      {"first\r\nsecond", 0, true, 0, "first\r\n second"},
      {"a\r\nb\r\n", kLogFlagAllLines, false, 0, "a\r\n b"},
      {"a\nb\nc", kLogFlagAllLines, false, 0, "a\n b\n c"},
      {"abcdefgh", 0, false, 4, "abcd"},
      {"abc\r\ndef", kLogFlagAllLines, false, 4, "abc"},  // the cut lands on the line end
      {"", 0, false, 0, ""},
      {"\n", 0, false, 0, ""},
  };
  for (const TCase& c : cases) {
    FSettings->Log[lsMaxLogLineLength] = c.MaxLength;
    EXPECT_EQ(FormatLogLine(1, "S", c.Message, stamp, c.Flags, c.Debug), prefix + c.Body) << c.Message;
  }
}

TEST(LogRedactionTest, SecretsAreMasked) {
  struct TCase {
    std::string In, Out;
  } cases[] = {
      {"GET / Authorization: Basic dXNlcjpwYXNz\r\nHost: x", "GET / Authorization: ***\r\nHost: x"},
      {"proxy-authorization:  Digest a=b", "proxy-authorization:  ***"},
      {"PASS hunter2", "PASS ***"},
      {"<<< pass hunter2", "<<< pass ***"},
      {"Server=db;Password=s3cret;User=x", "Server=db;Password=***;User=x"},
      {"url?user=a&pwd=xyz&x=1", "url?user=a&pwd=***&x=1"},
      {"compass is fine", "compass is fine"},
      {"password: ", "password: "},
      // Key/value forms with blanks and JSON.
      {"password = x1 y", "password = *** y"},  // an unquoted value ends at a blank
      {"db pwd = s3cret;x=1", "db pwd = ***;x=1"},
      {R"({"user":"bob","password":"s3 cr\"t","n":1})", R"({"user":"bob","password":"***","n":1})"},
      {R"({"password" : "x"})", R"({"password" : "***"})"},
      // HTTP headers and query strings.
      {"Proxy-Authorization: Basic Ym9iOnB3", "Proxy-Authorization: ***"},
      {"GET /login?user=bob&password=x HTTP/1.1", "GET /login?user=bob&password=*** HTTP/1.1"},
      // POP3, IMAP and SMTP commands.
      {"<<< PASS s3cr3t\r\n", "<<< PASS ***\r\n"},
      {"A001 LOGIN bob s3cr3t", "A001 LOGIN bob ***"},
      {"<<< a1 login \"bob smith\" \"pa ss\"\r\n", "<<< a1 login \"bob smith\" ***\r\n"},
      {"AUTH PLAIN AGJvYgBzM2NyM3Q=", "AUTH PLAIN ***"},
      {"A2 AUTHENTICATE PLAIN AGJvYgBzM2NyM3Q=", "A2 AUTHENTICATE PLAIN ***"},
      {"AUTH LOGIN\r\n334 VXNlcm5hbWU6\r\nYm9i\r\n334 UGFzc3dvcmQ6\r\nczNjcjN0\r\n235 2.7.0 ok\r\nMAIL FROM:<a@b>",
       "AUTH LOGIN\r\n334 VXNlcm5hbWU6\r\n***\r\n334 UGFzc3dvcmQ6\r\n***\r\n235 2.7.0 ok\r\nMAIL FROM:<a@b>"},
      {"A3 AUTHENTICATE PLAIN\n+ \nAGJvYgBzM2NyM3Q=\nA3 OK done", "A3 AUTHENTICATE PLAIN\n+ \n***\nA3 OK done"},
      // Prose and replies that only look alike.
      {"auth failed for bob", "auth failed for bob"},
      {"SMTP AUTH LOGIN failed for bob\nQUIT", "SMTP AUTH LOGIN failed for bob\nQUIT"},
      {"250 AUTH LOGIN PLAIN", "250 AUTH LOGIN PLAIN"},
      {"Failed LOGIN bob", "Failed LOGIN bob"},
      {"Login policy [POP3] - increased failed login count to 3, user=bob",
       "Login policy [POP3] - increased failed login count to 3, user=bob"},
      {"IMAP login failed for bob from 192.0.2.7", "IMAP login failed for bob from 192.0.2.7"},
      {"QUIT", "QUIT"},
  };
  for (const TCase& c : cases) {
    std::string text = c.In;
    RedactLogSecrets(text);
    EXPECT_EQ(text, c.Out);
  }
  // One line per call: the writer carries the exchange from line to line.
  bool exchange = false;
  const std::pair<std::string, std::string> lines[] = {
      {"<<< AUTH LOGIN", "<<< AUTH LOGIN"}, {">>> 334 VXNlcm5hbWU6", ">>> 334 VXNlcm5hbWU6"},
      {"<<< Ym9i", "<<< ***"},              {">>> 334 UGFzc3dvcmQ6", ">>> 334 UGFzc3dvcmQ6"},
      {"<<< czNjcjN0", "<<< ***"},          {">>> 235 2.7.0 ok", ">>> 235 2.7.0 ok"},
      {"<<< QUIT", "<<< QUIT"},
  };
  for (const auto& [in, out] : lines) {
    std::string text = in;
    RedactLogSecrets(text, &exchange);
    EXPECT_EQ(text, out);
  }
  // Keys at every offset: the scan goes in blocks and the last one overlaps.
  for (size_t pad = 0; pad < 40; ++pad) {
    const std::string lead(pad, 'x');
    const struct {
      std::string In, Out;
    } shifted[] = {
        {lead + " PASS hunter2", lead + " PASS ***"},
        {lead + ";pwd=abc&z", lead + ";pwd=***&z"},
        {lead + " Authorization:Basic x", lead + " Authorization:***"},
        {lead + "s passes", lead + "s passes"},
        {lead + "\npass s3", lead + "\npass ***"},
        // Protocol verbs in any case, after a marker word of pad bytes and
        // on a second line that ends the text.
        {std::string(pad, '>') + " A1 LoGiN bob s3cr3t", std::string(pad, '>') + " A1 LoGiN bob ***"},
        {std::string(pad, '>') + " aUtH PLAIN AGJvYgBz", std::string(pad, '>') + " aUtH PLAIN ***"},
        {lead + "\nA1 LOGIN bob pw", lead + "\nA1 LOGIN bob ***"},
        {lead + "\nAUTH LOGIN\n334 x\nYm9i", lead + "\nAUTH LOGIN\n334 x\n***"},
    };
    for (const auto& c : shifted) {
      std::string text = c.In;
      RedactLogSecrets(text);
      EXPECT_EQ(text, c.Out) << pad;
    }
  }
}

// The writer skips both scans for a line its quick check passes over: every
// key end and verb start the scans act on, at every offset of the check's
// blocks and its overlapping last block, in any case, must keep the check
// from passing; and plain lines must pass, or the check saves nothing.
TEST(LogRedactionTest, QuickCheckNeverPassesOverWhatTheScansMask) {
  using detail::LogTextHoldsSecret;
  using detail::LogTextMayHoldSecret;
  size_t masked = 0;
  auto agree = [&masked](const std::string& text) {
    const bool holds = LogTextHoldsSecret(text);
    masked += holds ? 1 : 0;
    for (bool wide : {false, true}) {
      if (holds) {
        EXPECT_TRUE(LogTextMayHoldSecret(text, wide)) << '"' << text << '"' << wide;
      }
    }
  };
  const std::string pieces[] = {"PASS x",
                                "pAsS x",
                                "pwd=x",
                                "PWD = x",
                                "password:x",
                                "PassWord : x",
                                "\"password\":\"x\"",
                                "A1 LOGIN b p",
                                "a1 lOgIn b p",
                                "AUTH PLAIN x",
                                "aUtH plain x",
                                "authenticate plain x",
                                "x AuThEnTiCaTe PLAIN y",
                                "pwd=",
                                "PassWord:"};
  for (size_t pad = 0; pad < 72; ++pad) {
    for (const std::string& piece : pieces) {
      for (size_t tail = 0; tail < 20; ++tail) {
        agree(std::string(pad, 'x') + " " + piece + std::string(tail, 'y'));
        agree(std::string(pad, '>') + " " + piece + std::string(tail, ' '));
        agree(std::string(pad, 'q') + "\n" + piece);
        if (tail == 0) agree(piece + std::string(pad, 'z'));
      }
    }
  }
  // Lines of keys, verbs and other words joined by the bytes that matter,
  // with letters in random case, in every length the blocks and the
  // byte-wise path handle.
  const char* const words[] = {"pass", "pwd", "password", "authorization", "login", "auth", "authenticate",
                               "plain", "AGJvYgBz", "a1", "<<<", "334", "+", "\"", "ss", "x", "lo", "au"};
  const char* const joins[] = {" ", "", ":", "=", " = ", "\r\n", "\n", "\t", ";", "\":"};
  std::mt19937 random(69);
  masked = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    for (size_t n = random() % 8; n > 0; --n) {
      text += words[random() % std::size(words)];
      text += joins[random() % std::size(joins)];
    }
    for (char& c : text) {
      if (random() % 2 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    agree(text);
  }
  EXPECT_GT(masked, 10000u) << masked;  // the generated lines reach the masking paths
  // Lines with none of those bytes in order pass, at every length.
  const std::string plain =
      "<<< 250 2.1.5 Recipient <someone@example.org> OK, message queued as 4F3A2B1C0D for delivery now..";
  for (bool wide : {false, true}) {
    for (size_t n = 0; n <= plain.size(); ++n) EXPECT_FALSE(LogTextMayHoldSecret(plain.substr(0, n), wide)) << n;
    for (const char* stays : {"compass is fine", "catalog", "Lot autumn", "S S:"}) {
      EXPECT_TRUE(LogTextMayHoldSecret(stays, wide)) << stays;  // a candidate, though the scans mask nothing
    }
  }
}

using LogFileTest = TLogFolderTest;

TEST_F(LogFileTest, AtOnceTypesWriteEachLineAndOffTypesNothing) {
  FSettings->Log[lsSMTPLogMode] = 2;
  SetLogServerID("Z");
  WriteLogLine(0x10, ltError, "", "boom\r\ntrace", 1, 0);
  WriteLogLine(0x10, ltError, "Mine", "second", 1, 0);
  const auto lines = ReadLines(DayFile("eZ", Today()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 23), "SYSTEM          [0010] ");
  EXPECT_EQ(lines[0].substr(lines[0].size() - 5), " boom");
  EXPECT_EQ(lines[1].substr(0, 6), "Mine  ");

  // Mode 2: level 1 dropped, level 2 kept (buffer size 0 writes at once).
  WriteLogLine(1, ltSMTP, "S", "one", 1, 0);
  WriteLogLine(1, ltSMTP, "S", "two", 2, 0);
  const auto smtp = ReadLines(DayFile("sZ", Today()));
  ASSERT_EQ(smtp.size(), 1u);
  EXPECT_NE(smtp[0].find(" two"), std::string::npos);

  WriteLogLine(1, ltIMArchive, "S", "never", 1, 0);
  WriteLogLine(1, ltIMPresence, "S", "never", 1, 0);
  EXPECT_FALSE(std::ifstream(DayFile("im/", Today())).good());
  EXPECT_FALSE(std::ifstream(DayFile("im-presence/", Today())).good());

  LoggingEnabled = false;
  WriteLogLine(0x10, ltError, "", "off", 1, 0);
  LoggingEnabled = true;
  EXPECT_EQ(ReadLines(DayFile("eZ", Today())).size(), 2u);
}

// The writer decides from one pass over a line whether it needs masking:
// a secret it misses reaches the file in the clear. Keys and verbs at every
// offset of that pass's blocks, on first and later lines, and an AUTH
// exchange whose answers hold no verb.
TEST_F(LogFileTest, WrittenLinesHoldNoSecretAtAnyOffset) {
  SetLogServerID("Q");
  SetCurrentServiceType(stSMTP);
  std::vector<std::string> expected;
  auto write = [&](const std::string& in, const std::string& out) {
    WriteLogLine(7, ltError, "T", in, 1, kLogFlagAllLines);
    expected.push_back(out);
  };
  for (size_t pad = 0; pad < 40; ++pad) {
    const std::string lead(pad, 'x');
    const std::string marks(pad, '>');
    write(lead + " PASS hunter2", lead + " PASS ***");
    write(lead + ";pwd=hunter2&z", lead + ";pwd=***&z");
    write(lead + ":Password: hunter2", lead + ":Password: ***");
    write(marks + " A1 LoGiN bob hunter2", marks + " A1 LoGiN bob ***");
    write(lead + "\nA1 LOGIN bob hunter2", lead + "\n A1 LOGIN bob ***");
    write(lead + "s passes", lead + "s passes");
    // AUTH with an initial response opens an exchange; a reply ends it.
    write(marks + " aUtH PLAIN aHVudGVyMg==", marks + " aUtH PLAIN ***");
    write(">>> 235 ok", ">>> 235 ok");
  }
  write("<<< AUTH LOGIN", "<<< AUTH LOGIN");
  write(">>> 334 VXNlcm5hbWU6", ">>> 334 VXNlcm5hbWU6");
  write("<<< aHVudGVyMmh1bnRlcjJodW50ZXIy", "<<< ***");
  write(">>> 334 UGFzc3dvcmQ6", ">>> 334 UGFzc3dvcmQ6");
  write("<<< aHVudGVyMg==", "<<< ***");
  write(">>> 235 2.7.0 Authentication successful", ">>> 235 2.7.0 Authentication successful");
  write("<<< aHVudGVyMmh1bnRlcjJodW50ZXIy", "<<< aHVudGVyMmh1bnRlcjJodW50ZXIy");  // the exchange is over
  const auto lines = ReadLines(DayFile("eQ", Today()));
  ASSERT_EQ(lines.size(), expected.size());
  const std::string head = "T               [0007] ";
  const size_t bodyAt = head.size() + 9 + WriterTag("SMTP").size();  // after the time, its blank and the writer
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_GT(lines[i].size(), bodyAt);
    EXPECT_EQ(lines[i].substr(0, head.size()), head);
    EXPECT_EQ(lines[i].substr(bodyAt), expected[i]) << i;
  }
}

TEST_F(LogFileTest, LowerUnitsAndRuntimeFailuresReachTheWriter) {
  SetLogServerID("H");
  RuntimeErrorLog("settings could not be saved");
  RuntimeHooks().WriteLogLine(0x22, ltError, "LIB", "from below", 1, 0);
  RuntimeHooks().WriteLogLine(0x22, kLogTypeCount, "LIB", "no such type", 1, 0);
  const auto lines = ReadLines(DayFile("eH", Today()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 16), "SYSTEM          ");
  EXPECT_NE(lines[0].find(" settings could not be saved"), std::string::npos);
  EXPECT_EQ(lines[1].substr(0, 22), "LIB             [0022]");
  EXPECT_NE(lines[1].find(" from below"), std::string::npos);
}

// The foundation reports through its own hooks; the writer fills them at
// its start-up, so those lines reach the error, SQL and performance logs,
// and empties them at its finalisation.
TEST_F(LogFileTest, TheFoundationsErrorAndDebugLinesReachTheirLogs) {
  FSettings->Log[lsSQLLogLevel] = 1;
  FSettings->Log[lsPerformanceLogLevel] = 1;
  // The start-up leaves the performance hook empty: filled, it turns timing
  // on in every subsystem, which only the settings' switch may do.
  EXPECT_EQ(PerfLogCallback, nullptr);
  EXPECT_FALSE(IsPerfLogLevel(0));
  EXPECT_TRUE(LogError("a foundation error"));
  EXPECT_TRUE(LogDebug("a database connect"));
  FlushLogBuffers();
  const struct {
    const char* Stem;
    const char* Text;
  } expected[] = {{"e", " a foundation error"}, {"sql/", " a database connect"}};
  for (const auto& e : expected) {
    int found = 0;
    for (const std::string& line : ReadLines(DayFile(e.Stem, Today()))) found += line.find(e.Text) != std::string::npos;
    EXPECT_EQ(found, 1) << e.Stem;
  }

  detail::FinalizeLogWriter();
  EXPECT_FALSE(LogError("after the writer"));
  EXPECT_EQ(DebugLogCallback, nullptr);
  EXPECT_EQ(PerfLogCallback, nullptr);
  detail::InitializeLogWriter();
  EXPECT_EQ(ReadLines(DayFile("e", Today())).size(), 1u);
  EXPECT_TRUE(LogError("and again"));
  EXPECT_EQ(ReadLines(DayFile("e", Today())).size(), 2u);
}

// The settings' level switches the performance hook: filled while above 0,
// so that timed work reaches the performance log, and emptied at 0; a hook
// that someone else set is left alone.
TEST_F(LogFileTest, ThePerformanceHookFollowsTheSettingsLevel) {
  const std::string perfLog = DayFile("performance/", Today());
  const struct {
    int32_t Level;
    bool Filled;
    const char* Step;
  } steps[] = {{0, false, "step at 0"}, {2, true, "step at 2"}, {0, false, "step back at 0"}};
  for (const auto& step : steps) {
    FSettings->Log[lsPerformanceLogLevel] = step.Level;
    SwitchPerformanceLog();
    EXPECT_EQ(PerfLogCallback.load() != nullptr, step.Filled) << step.Step;
    EXPECT_EQ(IsPerfLogLevel(2), step.Filled) << step.Step;
    LogPerformance(1234, step.Step, true);
    int found = 0;
    for (const std::string& line : ReadLines(perfLog)) found += line.find(std::string("1234 ms.  ") + step.Step) != std::string::npos;
    EXPECT_EQ(found, step.Filled ? 1 : 0) << step.Step;
  }
  {
    test::TPerfCapture capture;
    for (const int32_t level : {1, 0}) {
      FSettings->Log[lsPerformanceLogLevel] = level;
      SwitchPerformanceLog();
      LogPerformance(5, "captured", true);
    }
    EXPECT_EQ(capture.Lines().size(), 2u);
  }
  EXPECT_EQ(PerfLogCallback.load(), nullptr);
}

TEST_F(LogFileTest, BufferedTypesFlushOnSizeThreadZeroFlagAndDayChange) {
  FSettings->Log[lsIMAPLogMode] = 1;
  FSettings->Log[lsLogBufferSize] = 1000;
  static std::atomic<TDateTime> now{0};
  now = Stamp(23, 59, 0, 0);
  SetLogClock([] { return now.load(); });
  const std::string day1 = DayFile("m", Stamp(0, 0, 0, 0));
  SetCurrentServiceType(stIMAP);
  // 134 bytes a line with its prefix, its writer and CR LF.
  const std::string text(100 - WriterTag("IMAP").size(), 'x');

  for (int i = 0; i < 7; ++i) WriteLogLine(5, ltIMAP, "I", text, 1, 0);
  EXPECT_FALSE(std::ifstream(day1).good()) << "938 bytes stay in memory";
  WriteLogLine(5, ltIMAP, "I", text, 1, 0);
  EXPECT_EQ(ReadLines(day1).size(), 8u) << "passing 1000 bytes writes the buffer";

  WriteLogLine(5, ltIMAP, "I", "held", 1, 0);
  WriteLogLine(0, ltIMAP, "I", "thread zero", 1, 0);
  EXPECT_EQ(ReadLines(day1).size(), 10u);

  WriteLogLine(5, ltIMAP, "I", "held", 1, 0);
  WriteLogLine(5, ltIMAP, "I", "", 1, kLogFlagFlush);
  EXPECT_EQ(ReadLines(day1).size(), 11u) << "the flush flag writes what is buffered and nothing of its own";

  WriteLogLine(5, ltIMAP, "I", "before midnight", 1, 0);
  now = Stamp(23, 59, 0, 0) + 1.0 / 1440 + 1.0 / 86400;  // 00:00:01 the next day
  WriteLogLine(5, ltIMAP, "I", "after midnight", 1, 0);
  const auto lines = ReadLines(day1);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_NE(lines.back().find("before midnight"), std::string::npos);
  const std::string day2 = DayFile("m", Stamp(0, 0, 0, 0) + 1);
  EXPECT_FALSE(std::ifstream(day2).good());
  FlushLogBuffers();
  ASSERT_EQ(ReadLines(day2).size(), 1u);
  EXPECT_NE(ReadLines(day2)[0].find("00:00:01 " + WriterTag("IMAP") + "after midnight"), std::string::npos);
}

TEST_F(LogFileTest, RotationBySize) {
  FSettings->Log[lsMaxLogSizeKB] = 1;
  const std::string text(700, 'r');
  FSettings->Log[lsAuthLogMode] = 1;  // an "at once" type
  for (int i = 0; i < 4; ++i) WriteLogLine(1, ltAuth, "A", text, 1, 0);
  const std::string name = DayFile("auth/", Today());
  // Files are chosen while their whole kilobytes are at most the limit.
  EXPECT_EQ(ReadLines(RotatedLogFileName(name, 0)).size(), 3u);
  EXPECT_EQ(ReadLines(RotatedLogFileName(name, 1)).size(), 1u);
  EXPECT_FALSE(std::ifstream(name).good()) << "with rotation on every file carries an index";
}

TEST_F(LogFileTest, EightWritersLoseAndInterleaveNothing) {
  FSettings->Log[lsSMTPLogMode] = 1;
  FSettings->Log[lsLogBufferSize] = 4096;
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        WriteLog(ltSMTP, "W" + std::to_string(t), "line " + std::to_string(i) + " " + std::string(40, static_cast<char>('a' + t)), 1, 0);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  FlushLogBuffers();
  const auto lines = ReadLines(DayFile("s", Today()));
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  const std::regex shape(R"(W([0-7]) {14}\[[0-9A-F]{4,8}\] \d\d:\d\d:\d\d \[(\d+) [^\] ]+\] line (\d+) ([a-h]{40}))");
  int next[kThreads] = {};
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), getpid());
    EXPECT_EQ(std::stoi(m[3]), next[t]++) << "each writer's lines in its own order";
    EXPECT_EQ(m[4].str(), std::string(40, static_cast<char>('a' + t)));
  }
}

// A UDP socket of the test's own on loopback.
class TSyslogReceiver {
public:
  explicit TSyslogReceiver(bool v6) {
    FFd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*a);
    }
    FBound = FFd >= 0 && bind(FFd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
             getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    FPort = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~TSyslogReceiver() {
    if (FFd >= 0) close(FFd);
  }
  bool Bound() const { return FBound; }
  uint16_t Port() const { return FPort; }
  // One datagram, or "" after the time-out.
  std::string Receive(int timeoutMs) {
    pollfd p{FFd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return std::string();
    char buffer[2048];
    const ssize_t n = recv(FFd, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

private:
  int FFd = -1;
  bool FBound = false;
  uint16_t FPort = 0;
};

using LogSyslogTest = TLogFolderTest;

TEST_F(LogSyslogTest, DatagramsReachEveryConfiguredServer) {
  TSyslogReceiver v4(false), v6(true);
  ASSERT_TRUE(v4.Bound());
  FSettings->Log[lsSyslogEnabled] = 1;
  FSettings->Log[lsAVLogMode] = 1;
  FSettings->LogTexts[lxSyslogServers] = "127.0.0.1:" + std::to_string(v4.Port());
  if (v6.Bound()) FSettings->LogTexts[lxSyslogServers] += ";[::1]:" + std::to_string(v6.Port());
  static std::atomic<TDateTime> now{0};
  now = Stamp(9, 8, 7, 0);
  SetLogClock([] { return now.load(); });

  WriteLogLine(0xABC, ltAV, "Scanner", "found it\r\nsecond line Authorization: Basic zzz", 1, kLogFlagAllLines);
  const std::string datagram = v4.Receive(2000);
  const std::string self = test::SelfExecutable().substr(test::SelfExecutable().rfind('/') + 1);
  EXPECT_EQ(datagram, "<190>Mar 14 09:08:07 " + self + ".antivirus.[0ABC]: Scanner found it");
  if (v6.Bound()) {
    EXPECT_EQ(v6.Receive(2000), datagram);
  }

  // A flush request is never copied; neither is a line of a type that is off.
  WriteLogLine(0xABC, ltAV, "Scanner", "", 1, kLogFlagFlush);
  WriteLogLine(0xABC, ltSMTP, "S", "off", 1, 0);
  EXPECT_EQ(v4.Receive(200), "");

  WriteLogLine(1, ltAV, "S", "Authorization: Basic dXNlcjpwYXNz", 1, 0);
  const std::string masked = v4.Receive(2000);
  EXPECT_EQ(masked.find("dXNlcjpwYXNz"), std::string::npos) << masked;
  EXPECT_NE(masked.find("Authorization: ***"), std::string::npos) << masked;
}

std::vector<TDBLogRow>& DBRows() {
  static std::vector<TDBLogRow> rows;
  return rows;
}

TEST_F(LogFileTest, DatabaseCopyOnceAndNotFromInsideItself) {
  FSettings->Log[lsDBLogEnabled] = 1;
  FSettings->LogTexts[lxDBLogConnection] = "logs.db";
  SetLogServerID("Q");
  DBRows().clear();
  SetDBLogWriter([](const TDBLogRow& row) {
    DBRows().push_back(row);
    // The database layer logs its own errors through the writer.
    WriteLog(ltError, "DB", "insert failed", 1, 0);
  });
  WriteLogLine(0xA, ltError, "Src", "  first  \r\nsecond", 1, 0);
  SetDBLogWriter(nullptr);
  ASSERT_EQ(DBRows().size(), 1u);
  const TDBLogRow& row = DBRows()[0];
  EXPECT_EQ(row.Connection, "logs.db");
  EXPECT_EQ(row.LogType, ltError);
  EXPECT_EQ(row.ServerID, "Q");
  EXPECT_EQ(row.Source, "Src");
  EXPECT_EQ(row.ThreadId, "0A");
  EXPECT_EQ(row.Message, "first");
  EXPECT_TRUE(std::regex_match(row.Stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // The nested line still reaches the file.
  EXPECT_EQ(ReadLines(DayFile("eQ", Today())).size(), 2u);
}

TEST_F(LogFileTest, WrapperTexts) {
  FSettings->Log[lsMaintenanceLogMode] = 1;
  SetCurrentServiceType(stSMTP);
  LogAPIError("connect", "10.0.0.1", false, 111);
  LogConfigChange("", "", "domain x.org ", true, 1);
  LogConfigChange("admin", "", "user a@x.org", false, 1);
  LogMaintenance("maint");
  WriteLogException(ltError, "X", std::runtime_error("bad"), 1, 0);
  const auto errors = ReadLines(DayFile("e", Today()));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find(" SMTP function connect('10.0.0.1') error 111 : Connection refused"), std::string::npos)
      << errors[0];
  EXPECT_EQ(errors[0].substr(0, 23), "SYSTEM          [0000] ");
  EXPECT_NE(errors[1].find(" Exception: bad"), std::string::npos);
  const auto maintenance = ReadLines(DayFile("maintenance/", Today()));
  ASSERT_EQ(maintenance.size(), 3u);
  EXPECT_NE(maintenance[0].find(" System created domain x.org"), std::string::npos);
  EXPECT_EQ(maintenance[0].back(), 'g');
  EXPECT_NE(maintenance[1].find(" admin updated user a@x.org"), std::string::npos);
  FSettings->Log[lsMaintenanceLogMode] = 0;
  LogMaintenance("not now");
  EXPECT_EQ(ReadLines(DayFile("maintenance/", Today())).size(), 3u);
}

// ---- several processes, one file ------------------------------------------------

constexpr const char* kWriterFolderVar = "GS_LOGWRITER_FOLDER";
constexpr const char* kWriterKindVar = "GS_LOGWRITER_KIND";
constexpr int kWriterLines = 200;

// A service process of the given kind writing error lines into the shared folder.
TEST(LogWriterChild, DISABLED_WriteErrors) {
  const char* folder = std::getenv(kWriterFolderVar);
  const char* kind = std::getenv(kWriterKindVar);
  ASSERT_TRUE(folder && kind);
  TServiceType type = stNone;
  ASSERT_TRUE(ServiceTypeByName(kind, type));
  SetCurrentServiceType(type);
  test::TTestSettings settings;
  settings->LogTexts[lxLogPath] = folder;
  for (int i = 0; i < kWriterLines; ++i) WriteLog(ltError, "W", "line " + std::to_string(i), 1, 0);
}

TEST_F(LogFileTest, LinesOfSeveralProcessesNameTheirWriter) {
  struct TWriter {
    const char* Kind;
    test::TChildProcess Child;
  } writers[] = {{"SMTP", {}}, {"IMAP", {}}};
  for (TWriter& w : writers) {
    TSpawnOptions options;
    options.Environment = {std::string(kWriterFolderVar) + "=" + FTemp.Path() + "/",
                           std::string(kWriterKindVar) + "=" + w.Kind};
    options.OutputFile = FTemp / (std::string(w.Kind) + ".out");
    ASSERT_TRUE(w.Child.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                               "--gtest_filter=LogWriterChild.DISABLED_WriteErrors"},
                              options))
        << w.Child.LastError();
  }
  SetCurrentServiceType(stControl);
  for (int i = 0; i < kWriterLines; ++i) WriteLog(ltError, "W", "line " + std::to_string(i), 1, 0);
  for (TWriter& w : writers) {
    ASSERT_TRUE(w.Child.Wait(60000));
    ASSERT_EQ(w.Child.ExitCode(), 0) << ReadText(FTemp / (std::string(w.Kind) + ".out"));
  }

  std::map<int, std::string> kindOf = {{getpid(), "Control"}};
  for (const TWriter& w : writers) kindOf[w.Child.Pid()] = w.Kind;
  std::map<int, int> nextOf;
  const std::regex shape(R"(W {15}\[[0-9A-F]{4,8}\] \d\d:\d\d:\d\d \[(\d+) ([^\] ]+)\] line (\d+))");
  const auto lines = ReadLines(DayFile("e", Today()));
  ASSERT_EQ(lines.size(), size_t{3 * kWriterLines});
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int pid = std::stoi(m[1]);
    ASSERT_EQ(kindOf.count(pid), 1u) << line;
    EXPECT_EQ(m[2].str(), kindOf[pid]) << line;
    EXPECT_EQ(std::stoi(m[3]), nextOf[pid]++) << line;
  }
  EXPECT_EQ(nextOf.size(), 3u);
}

}  // namespace
}  // namespace gs
