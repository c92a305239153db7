// No-reply senders, the threading headers of answers, timestamp files, and
// the small address and list helpers they lean on.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "Components/Lib/UtilsUnit.h"
#include "accounts/DomainUnit.h"
#include "platform/DateTimeCore.h"
#include "smtp/SMTPUnit.h"
#include "smtp/tests/SMTPTestServices.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// The order of the members matters: served is given the address of accounts, so accounts is built
// before it and destroyed after it.
class NoReplyTest : public ::testing::Test {
protected:
  test::TServedDomains domains{"example.org", "example.net"};
  test::TTestAccounts accounts;
  test::TServed<ISMTPAccountServices> served{SetSMTPAccountServices, &accounts};
};

// In these addresses the number is the mailbox length plus 12: "ann" has 3 characters and gives
// 15, "first.last" has 10 and gives 22. Recognition checks it, so 14 or 16 before "ann" is
// refused. Domain indexes count from 1, and 0 stands for no domain of the account's own.
TEST_F(NoReplyTest, AddressesAndTheirRecognition) {
  struct TCase {
    const char* Sender;
    int32_t DomainIndex;
    const char* Expected;
  } cases[] = {
      {"ann@example.org", 2, "no-reply=15=ann@example.org"},  // a served domain stays
      {"<ann@Example.NET>", 0, "no-reply=15=ann@example.net"},
      {"bob@foreign.test", 2, "no-reply=15=bob@example.net"},  // the account's own domain
      {"bob@foreign.test", 0, "no-reply=15=bob@example.org"},  // else the primary one
      {"first.last@foreign.test", 1, "no-reply=22=first.last@example.org"},
  };
  for (const TCase& t : cases) {
    const std::string address = MakeNoReplyAddress(t.Sender, t.DomainIndex);
    EXPECT_EQ(address, t.Expected) << t.Sender;
    EXPECT_TRUE(IsNoReplyAddress(address)) << address;
    EXPECT_TRUE(IsNoReplyAddress("<" + address + ">")) << address;
  }
  struct TNot {
    const char* Address;
  } nots[] = {
      {"no-reply=16=ann@example.org"},  // N altered
      {"no-reply=14=ann@example.org"},
      {"No-Reply=15=ann@example.org"},  // the name is case-sensitive
      {"no-reply==ann@example.org"},
      {"ann@example.org"},
      {""},
      // A mailbox holding "=": its address is made but not recognised.
      {"no-reply=15=a=b@example.org"},
  };
  for (const TNot& t : nots) EXPECT_FALSE(IsNoReplyAddress(t.Address)) << t.Address;
  EXPECT_EQ(MakeNoReplyAddress("a=b@example.org", 0), "no-reply=15=a=b@example.org");
}

// Both the "sms:" and the "x-sms:" prefix count, with or without angle brackets around the
// address, but only in lower case.
TEST(SMTPReplies, SMSAddresses) {
  EXPECT_TRUE(IsSMSAddress("sms:+420123456789"));
  EXPECT_TRUE(IsSMSAddress("<x-sms:123>"));
  EXPECT_FALSE(IsSMSAddress("SMS:123"));
  EXPECT_FALSE(IsSMSAddress("ann@example.org"));
}

// The answer's References are the message's own References lines, copied with their folds and the
// spelling of their names, then its Message-Id on a new line after a tab. Without such lines a
// fresh header holds just the id, and without a Message-Id both results are empty.
TEST(SMTPReplies, ThreadingHeaders) {
  test::TempDir tmp;
  struct TCase {
    const char* Name;
    std::string Headers;
    std::string InReplyTo, References;
  } cases[] = {
      {"no Message-Id", "Subject: x\r\nReferences: <r1@x>\r\n", "", ""},
      {"no References", "Message-Id:  <m1@example.org> \r\nSubject: x\r\n", "In-Reply-To: <m1@example.org>",
       "References: <m1@example.org>"},
      {"two References headers",
       "References: <r1@x>\r\n <r2@x>\r\nMessage-ID: <m2@example.org>\r\nreferences: <r3@x>\r\n",
       "In-Reply-To: <m2@example.org>",
       "References: <r1@x>\r\n <r2@x>\r\nreferences: <r3@x>\r\n\t<m2@example.org>"},
      // A NUL would end the answer's header line early: it goes, the folds
      // and line ends of the copied lines stay (a lone CR ends the line it
      // is in as the message is read).
      {"NUL and lone CR",
       std::string("Message-Id: <m3@x\0y>\r\nReferences: <r1@x>\0<r2@x>\r\n <r3\r@x>\r\n", 59),
       "In-Reply-To: <m3@x y>", "References: <r1@x> <r2@x>\r\n <r3\r\n\t<m3@x y>"},
  };
  for (const TCase& t : cases) {
    TSMTPConnection c;
    c.FileName = tmp / "m.eml";
    // Headers ends with a line end, so the "\r\n" added here makes the empty line, and the
    // References line after it lies in the body, where it must not be picked up. The temporary
    // stream is closed at the end of the statement, so the file is complete before it is read.
    std::ofstream(c.FileName, std::ios::binary | std::ios::trunc) << t.Headers << "\r\nReferences: <body@x>\r\n";
    EXPECT_EQ(InReplyToHeader(c), t.InReplyTo) << t.Name;
    EXPECT_EQ(ReferencesHeader(c), t.References) << t.Name;
  }
  TSMTPConnection missing;
  missing.FileName = tmp / "none.eml";
  EXPECT_EQ(InReplyToHeader(missing), "");
  EXPECT_EQ(ReferencesHeader(missing), "");
}

TEST(SMTPTimestampFiles, SaveLoadAndReset) {
  test::TempDir tmp;
  const std::string file = tmp / "quota.stamp";
  // A file that does not exist yet reads as 0, the same as one that was reset.
  EXPECT_EQ(LoadTimestampFile(file), 0);

  SaveTimestampFile(file, false);
  const std::string text = LoadFileToString(file, false, true, false);
  ASSERT_FALSE(text.empty());
  // The text is bare digits, without sign, fraction or line end.
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
  // Dates count in days, so 2.0 / 86400 allows two seconds between the saving and the check.
  EXPECT_NEAR(LoadTimestampFile(file), NowLocal(), 2.0 / 86400);

  SaveTimestampFile(file, true);
  EXPECT_EQ(LoadFileToString(file, false, true, false), "0");
  EXPECT_EQ(LoadTimestampFile(file), 0);
  // A name that cannot be written or read (a folder) gives no error and 0.
  SaveTimestampFile(tmp.Path(), false);
  EXPECT_EQ(LoadTimestampFile(tmp.Path()), 0);
}

// The stored text is seconds since the Unix epoch and the result a date in days: 43200 / 86400
// adds 0.5 to the epoch's date. Zero is special and gives 0, not the epoch. Leading blanks and
// trailing letters are tolerated, and text without a number gives 0.
TEST(SMTPTimestampFiles, StoredTexts) {
  struct TCase {
    const char* Text;
    TDateTime Expected;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"junk", 0},
      {"86400", kUnixEpochDate + 1},
      {"-86400", kUnixEpochDate - 1},
      {"43200garbage", kUnixEpochDate + 0.5},
      {" 86400", kUnixEpochDate + 1},
  };
  for (const TCase& t : cases) EXPECT_DOUBLE_EQ(TimestampFromText(t.Text), t.Expected) << t.Text;
  // The largest 64-bit number of seconds is about 1.07e14 days, so the result must stay a large
  // positive value and not wrap around.
  const TDateTime far = TimestampFromText("9223372036854775807");
  EXPECT_TRUE(std::isfinite(far));
  EXPECT_GT(far, 1e13);
}

TEST(SMTPTimestampFiles, ConcurrentWritersLeaveAWholeValue) {
  test::TempDir tmp;
  const std::string file = tmp / "stamp";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; file can be a reference because
    // the threads are joined before it goes out of scope.
    threads.emplace_back([&file, t] {
      for (int i = 0; i < 20; ++i) {
        // Adding t makes neighbouring threads do opposite things in the same round, one writing
        // the time while the other resets.
        SaveTimestampFile(file, (i + t) % 2 == 0);
        const TDateTime value = LoadTimestampFile(file);
        // A number that lost a digit would be a date decades off: 170000000 instead of 1700000000
        // lies in 1975. The five seconds leave room for slow threads.
        EXPECT_TRUE(value == 0 || std::abs(value - NowLocal()) < 5.0 / 86400) << value;
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

// ---- address and list helpers --------------------------------------------------------------

TEST(SMTPSourceRoutes, OneHopPerCall) {
  struct TCase {
    const char* In;
    bool Routed;
    const char* Address;
    const char* Hop;
  } cases[] = {
      {"<bob@example.net>", false, "<bob@example.net>", "-"},
      {"bob@example.net", false, "bob@example.net", "-"},
      {"", false, "", "-"},
      {"<@relay.example:bob@example.net>", true, "<bob@example.net>", "relay.example"},
      {"@relay.example:bob@example.net", true, "<bob@example.net>", "relay.example"},
      {"<@a.example,@b.example:bob@example.net>", true, "<@b.example:bob@example.net>", "a.example"},
      {"<@[192.0.2.1]:bob@example.net>", true, "<bob@example.net>", "192.0.2.1"},
      {"<@ [ 192.0.2.1 ] :bob@example.net>", true, "<bob@example.net>", "192.0.2.1"},
      {"<@host#2525:bob@example.net>", true, "<bob@example.net>", "host:2525"},
      {"<@a b,@c:bob@example.net>", true, "<bob@example.net>", "a b,@c"},  // a blank before ",": ":" splits
      {"<a@b:c>", false, "<a@b:c>", "-"},
      {"<@nohop>", false, "<@nohop>", "-"},
      {"<@hop>:x", false, "<@hop>:x", "-"},
  };
  for (const TCase& t : cases) {
    // Both are passed by reference. The "-" put into hop beforehand shows that it is left
    // untouched when there is no route.
    std::string address = t.In, hop = "-";
    EXPECT_EQ(ParseSourceRoute(address, hop), t.Routed) << t.In;
    EXPECT_EQ(address, t.Address) << t.In;
    EXPECT_EQ(hop, t.Hop) << t.In;
  }
}

// Items count from 0 and lose the blanks around them. An index below 0 or past the end gives an
// empty string, so a caller can step through a list until it gets one; the closing ";" adds no
// further item.
TEST(SMTPRecipientLists, ItemsByIndex) {
  const std::string list = "<a@x.org>;<b@x.org>; <c@x.org> ;";
  EXPECT_EQ(GetListItem(list, 0), "<a@x.org>");
  EXPECT_EQ(GetListItem(list, 2), "<c@x.org>");
  EXPECT_EQ(GetListItem(list, 3), "");
  EXPECT_EQ(GetListItem(list, -1), "");
  EXPECT_EQ(GetListItem("", 0), "");
}

}  // namespace
}  // namespace gs
