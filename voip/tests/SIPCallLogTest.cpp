// The call log: the line format readers rely on, the server log and the
// accounts' monthly logs, and the redial rule's last number read back
// (which line wins, what is skipped, and the month before on the first
// days of a month).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "platform/DateTimeCore.h"
#include "voip/SIPCallLog.h"
#include "voip/SIPCallService.h"
#include "voip/tests/SIPCallFixture.h"

namespace gs::test {
namespace {

TDateTime LogTime(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  TDateTime date = 0;
  EXPECT_TRUE(TryEncodeDate(year, month, day, date));
  return date + (hour * 3600 + minute * 60 + second) * kCallSecond;
}

TSIPCallLogEntry Entry() {
  TSIPCallLogEntry entry;
  entry.Start = LogTime(2016, 1, 28, 9, 5, 7);
  entry.End_ = entry.Start + 3725 * kCallSecond;
  entry.From = "alice@example.org";
  entry.URI = "bob@example.org";
  entry.StatusCode = 200;
  entry.Status = scsAnswered;
  entry.Type_ = sctDialOut;
  entry.CallerIPPort = "192.0.2.10:5060";
  entry.CallID = "c-1";
  entry.To_ = "bob@example.org";
  entry.FromName = "Alice A_b";
  entry.ToName = "Bob";
  return entry;
}

TEST(SIPCallLogLine, Format) {
  struct TCase {
    const char* Name;
    void (*Change)(TSIPCallLogEntry&);
    const char* Line;
  };
  const TCase cases[] = {
      {"Answered", [](TSIPCallLogEntry&) {},
       "2016-01-28 09:05:07 01:02:05 alice@example.org bob@example.org 200 ANSWERED OUT 192.0.2.10:5060 c-1 "
       "bob@example.org  Alice%20A_b Bob\r\n"},
      {"EmptyNameAndTrunk",
       [](TSIPCallLogEntry& e) {
         e.FromName.clear();
         e.Trunk = "gw.example.net";
         e.Status = scsBusy;
         e.StatusCode = 7;
         e.Type_ = sctDialIn;
       },
       "2016-01-28 09:05:07 01:02:05 alice@example.org bob@example.org 007 BUSY IN 192.0.2.10:5060 c-1 "
       "bob@example.org gw.example.net  Bob\r\n"},
      {"LongCodeAndNoStatus",
       [](TSIPCallLogEntry& e) {
         e.StatusCode = 48612;
         e.Status = scsNone;
       },
       "2016-01-28 09:05:07 01:02:05 alice@example.org bob@example.org 486  OUT 192.0.2.10:5060 c-1 "
       "bob@example.org  Alice%20A_b Bob\r\n"},
      // A field with line breaks stays on its line.
      {"ControlCharacters",
       [](TSIPCallLogEntry& e) {
         e.From = "eve\r\n2016-01-01";
         e.CallID = "x\ty";
         e.FromName = "\r\n";
       },
       "2016-01-28 09:05:07 01:02:05 eve  2016-01-01 bob@example.org 200 ANSWERED OUT 192.0.2.10:5060 x y "
       "bob@example.org  %0D%0A Bob\r\n"},
  };
  for (const TCase& c : cases) {
    TSIPCallLogEntry entry = Entry();
    c.Change(entry);
    EXPECT_EQ(CallLogLine(entry), c.Line) << c.Name;
  }
  EXPECT_EQ(CallLogMonthFile(LogTime(2016, 1, 31)), "201601.log");
}

class SIPCallLogFiles : public SIPCallWorld {};

// The server log gets the line as the call has it; the caller's own log the
// copy that says "OUT", the callee's the one that says "IN", and an address
// that is no account of the server none.
TEST_F(SIPCallLogFiles, ServerAndAccountLogs) {
  MailServer().Set(TMailServer::SIPCallLog, true);
  MailServer().Set(TMailServer::SIPCallLogFile, "sip/\"yyyymmdd\".log");
  MailServer().Set(TMailServer::SIPUserCallLogs, true);
  Publish();
  auto typed = [](TSIPCallLogEntry entry, TSIPCallType type) {
    entry.Type_ = type;
    return entry;
  };
  const TSIPCallLogEntry first = typed(Entry(), sctDialIn);
  TSIPCallLogEntry second = first;
  second.To_ = "nobody@elsewhere.example";
  second.CallID = "c-2";
  WriteCallLogs(first, LogTime(2016, 2, 1));
  WriteCallLogs(second, LogTime(2016, 2, 1));

  EXPECT_EQ(LoadFileToString(ConfigFolder + "sip/20160201.log", false, false, false),
            CallLogLine(first) + CallLogLine(second));
  EXPECT_EQ(LoadFileToString(MailRoot + "example.org/alice/~sip/calls/201602.log", false, false, false),
            CallLogLine(typed(first, sctDialOut)) + CallLogLine(typed(second, sctDialOut)));
  EXPECT_EQ(LoadFileToString(MailRoot + "example.org/bob/~sip/calls/201602.log", false, false, false),
            CallLogLine(first));
}

TEST_F(SIPCallLogFiles, NothingWhenOff) {
  MailServer().Set(TMailServer::SIPCallLogFile, "calls.log");
  Publish();
  WriteCallLogs(Entry(), LogTime(2016, 2, 1));
  EXPECT_FALSE(FileExistsUtf8(ConfigFolder + "calls.log", true));
  EXPECT_FALSE(FileExistsUtf8(MailRoot + "example.org/alice/~sip/calls/201602.log", true));
}

class SIPRedial : public SIPCallWorld {
protected:
  void Log(const std::string& user, const std::string& month, const std::string& text) {
    const std::string folder = MailRoot + "example.org/" + user + "/~sip/calls/";
    ForceDirectory(folder, true);
    Put(folder + month, text);
  }
  // Bob asks for the last number, dialling the redial code *66.
  bool Redial(std::string& number, TDateTime now, const std::string& from = "bob") {
    TCallMessage message(InviteText("redial", from, "*66"), "192.0.2.10", 5060);
    return FindRedialNumber(message.Info(), "*66", siprEquals, false, number, now);
  }
  static std::string Line(const std::string& from, const std::string& uri, const std::string& type) {
    return "2016-05-01 10:00:00 00:00:10 " + from + " " + uri + " 200 ANSWERED " + type +
           " 192.0.2.10:5060 c bob@example.org   \r\n";
  }
};

TEST_F(SIPRedial, LastUsableLineWins) {
  struct TCase {
    const char* Name;
    std::string Text;
    const char* Number;  // null: none
  };
  const TCase cases[] = {
      {"Outgoing", Line("bob@example.org", "555", "OUT"), "555"},
      {"Incoming", Line("carol@example.org", "bob@example.org", "IN"), "carol@example.org"},
      {"LastWins", Line("bob@example.org", "555", "OUT") + Line("carol@example.org", "bob@example.org", "IN"),
       "carol@example.org"},
      {"RedialCodeSkipped", Line("bob@example.org", "555", "OUT") + Line("bob@example.org", "*66", "OUT"), "555"},
      {"ShortLinesSkipped", Line("bob@example.org", "555", "OUT") + "2016-05-01 10:00:00\r\n2016-05-01 10:00:00 x y\r\n",
       "555"},
      {"EmptyCaller", "a b c  e f g IN\r\n", nullptr},
      {"NoLineBreakAtEnd", "a b c carol@example.org 555 f g OUT", "555"},
      {"Empty", "", nullptr},
  };
  for (const TCase& c : cases) {
    Log("bob", "201605.log", c.Text);
    std::string number;
    EXPECT_EQ(Redial(number, LogTime(2016, 5, 20)), c.Number != nullptr) << c.Name;
    if (c.Number) {
      EXPECT_EQ(number, c.Number) << c.Name;
    }
  }
}

// On 3 May without a May file the April file is read (35 days back would
// be 29 March).
TEST_F(SIPRedial, PreviousCalendarMonth) {
  Log("bob", "201603.log", Line("bob@example.org", "111", "OUT"));
  Log("bob", "201604.log", Line("bob@example.org", "222", "OUT"));
  std::string number;
  ASSERT_TRUE(Redial(number, LogTime(2016, 5, 3)));
  EXPECT_EQ(number, "222");
  Log("bob", "201605.log", Line("bob@example.org", "333", "OUT"));
  ASSERT_TRUE(Redial(number, LogTime(2016, 5, 3)));
  EXPECT_EQ(number, "333");
  // January looks back into December of the year before.
  Log("bob", "201512.log", Line("bob@example.org", "444", "OUT"));
  ASSERT_TRUE(Redial(number, LogTime(2016, 1, 2)));
  EXPECT_EQ(number, "444");
  // Two months back is not read.
  EXPECT_FALSE(Redial(number, LogTime(2016, 7, 1)));
  // Not an account of the server: nothing.
  EXPECT_FALSE(Redial(number, LogTime(2016, 5, 3), "mallory"));
}

}  // namespace
}  // namespace gs::test
