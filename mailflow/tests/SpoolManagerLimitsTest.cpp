// Outgoing domain limits: per-minute counters and the exception files.
#include <gtest/gtest.h>

#include "crypto/MD5.h"
#include "mailflow/SpoolManagerLimits.h"
#include "mailflow/tests/MailFlowTestSupport.h"

namespace gs {
namespace {

// Checks how a domain is mapped to a limit and a counting key, and how the counts kept under such
// keys age. Limits publishes the server-wide settings and ExceptionFile writes the recipients'
// exceptions, which TDomainOutgoingLimitsSettings loads. DomainIsLimited then yields a selector
// and a limit, and the selector is the key for AddValue and GetValue of TStatisticLimitChecker.
// Time comes from the fixture's clock, which moves when a test calls Advance.
class SpoolManagerLimitsTest : public test::TMailFlowTest {
protected:
  // Both kinds on, 100 a minute server-wide unless told otherwise.
  void Limits(bool on, int32_t perMinute) {
    // Sender and recipient limits get the same values; a test that needs them apart changes Flow
    // afterwards and publishes again.
    Flow.SenderDomainLimit = Flow.RecipientDomainLimit = on;
    Flow.SenderDomainLimitPerMinute = Flow.RecipientDomainLimitPerMinute = perMinute;
    Publish();
  }
  // Writes the recipients' file, so it belongs with settings objects constructed with false; true
  // stands for senders.
  std::string ExceptionFile(const std::string& text) {
    const std::string path = ConfigFolder + kRecipientLimitsExceptionsFile;
    test::WriteAll(path, text);
    return path;
  }
};

TEST_F(SpoolManagerLimitsTest, CountersLiveForTheirMinuteAndTheNext) {
  TStatisticLimitChecker checker;
  const int64_t m = checker.GetCurrentMinute();
  // Now() counts in days, so 1440 turns it into whole minutes: half a day gives 720.
  EXPECT_EQ(m, static_cast<int64_t>(std::floor(Now() * 1440)));
  checker.AddValue("Example.org", m, 3);
  checker.AddValue("example.ORG", m, 2);
  checker.AddValue("other.org", m, 1);
  EXPECT_EQ(checker.GetValue("example.org", m), 5) << "selectors ignore case";
  EXPECT_EQ(checker.GetValue("example.org", m + 1), 0);
  Advance(60);
  EXPECT_EQ(checker.GetValue("example.org", m), 5) << "still there in minute m + 1";
  Advance(60);
  EXPECT_EQ(checker.GetValue("example.org", m), 0) << "gone once m + 2 began";
  EXPECT_EQ(checker.GetValue("other.org", m), 0);
}

TEST_F(SpoolManagerLimitsTest, LookingAheadFreesNothingStillCounted) {
  TStatisticLimitChecker checker;
  const int64_t m = checker.GetCurrentMinute();
  checker.AddValue("s", m, 4);
  checker.AddValue("s", m + 5, 1);  // postponed to a later minute
  // The planner asks about minutes ahead while the clock stands at m.
  EXPECT_EQ(checker.GetValue("s", m + 5), 1);
  // Asking about minute m + 30 must not age the buckets by that minute, or the count for m checked
  // next would be lost.
  EXPECT_EQ(checker.GetValue("s", m + 30), 0);
  EXPECT_EQ(checker.GetValue("s", m), 4);
  // Future buckets stay until they are old.
  Advance(10 * 60);
  // The clock is now at m + 10, so the bucket of m + 5 is old as well and reads 0.
  EXPECT_EQ(checker.GetValue("s", m + 5), 0);
  EXPECT_EQ(checker.GetValue("s", m), 0);
}

TEST_F(SpoolManagerLimitsTest, ExceptionLinesShareASelector) {
  Limits(true, 100);
  TDomainOutgoingLimitsSettings settings(false);
  ASSERT_TRUE(settings.LoadFromFile(ExceptionFile("a.com;b.com:20\r\n\r\n  zero.com:0  \nc.com ; d.com:7\n")));
  std::string selector, other;
  int32_t limit = 0;
  ASSERT_TRUE(settings.DomainIsLimited("B.com", selector, limit));
  EXPECT_EQ(limit, 20);
  // The selector is a hash over the domains of the line, each followed by CRLF. Domains on one
  // line therefore share one counter.
  EXPECT_EQ(selector, MD5String("a.com\r\nb.com\r\n", true));
  ASSERT_TRUE(settings.DomainIsLimited("a.com", other, limit));
  EXPECT_EQ(other, selector);

  // Fifteen of one and five of the other use up the line's twenty.
  TStatisticLimitChecker checker;
  const int64_t m = checker.GetCurrentMinute();
  checker.AddValue(selector, m, 15);
  checker.AddValue(other, m, 5);
  EXPECT_EQ(checker.GetValue(selector, m), 20);

  // The blanks round the semicolon are hashed too: the names are "c.com " and " d.com".
  const std::string cLine = MD5String("c.com \r\n d.com\r\n", true);
  struct TCase {
    std::string Domain;
    int32_t Limit;
    std::string Selector;
  };
  const TCase cases[] = {
      {"elsewhere.com", 100, "elsewhere.com"},  // on no line: the server-wide limit
      {"zero.com", 100, "zero.com"},            // a limit of 0 exempts nothing
      {"c.com ", 7, cLine},                     // blanks around ";" stay part of the names
      {"c.com", 100, "c.com"},
      {"d.com", 100, "d.com"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Domain);
    ASSERT_TRUE(settings.DomainIsLimited(k.Domain, selector, limit));
    EXPECT_EQ(limit, k.Limit);
    EXPECT_EQ(selector, k.Selector);
  }

  // Without a server-wide limit only the exceptions limit.
  Limits(true, 0);
  // The same settings object follows the newly published limit without loading its file again. A
  // server-wide limit of 0 means none.
  EXPECT_FALSE(settings.DomainIsLimited("zero.com", selector, limit));
  EXPECT_TRUE(settings.DomainIsLimited("a.com", selector, limit));
}

TEST_F(SpoolManagerLimitsTest, SwitchOffLimitsNothing) {
  Limits(true, 50);
  Flow.SenderDomainLimit = false;
  Publish();
  TDomainOutgoingLimitsSettings senders(true), recipients(false);
  test::WriteAll(ConfigFolder + kSenderLimitsExceptionsFile, "a.com:5\n");
  ASSERT_TRUE(senders.LoadFromFile(ConfigFolder + kSenderLimitsExceptionsFile));
  // Preset values show that a refusal clears the selector instead of leaving the old one.
  std::string selector = "left";
  int32_t limit = -1;
  EXPECT_FALSE(senders.DomainIsLimited("a.com", selector, limit));
  EXPECT_EQ(selector, "");
  EXPECT_FALSE(senders.DomainIsLimited("b.com", selector, limit));
  // The senders' switch does not touch recipients, who have no file loaded here and fall under the
  // server-wide 50.
  EXPECT_TRUE(recipients.DomainIsLimited("b.com", selector, limit));
  EXPECT_EQ(limit, 50);
}

TEST_F(SpoolManagerLimitsTest, LaterLineWinsAndMissingFilesHoldNothing) {
  Limits(true, 100);
  TDomainOutgoingLimitsSettings settings(false);
  EXPECT_FALSE(settings.LoadFromFile(ConfigFolder + "missing.dat"));
  // An empty file is reported like a missing one.
  EXPECT_FALSE(settings.LoadFromFile(ExceptionFile("")));
  ASSERT_TRUE(settings.LoadFromFile(ExceptionFile("a.com;b.com:10\nb.com:3\nno colon here\n")));
  std::string selector;
  int32_t limit = 0;
  ASSERT_TRUE(settings.DomainIsLimited("b.com", selector, limit));
  EXPECT_EQ(limit, 3);
  // b.com counts under its later line with the limit 3, while a.com keeps the 10 of the first
  // line.
  EXPECT_EQ(selector, MD5String("b.com\r\n", true));
  ASSERT_TRUE(settings.DomainIsLimited("a.com", selector, limit));
  EXPECT_EQ(limit, 10);
  // A line without a colon makes no exception, so this name gets the server-wide 100.
  ASSERT_TRUE(settings.DomainIsLimited("no colon here", selector, limit));
  EXPECT_EQ(limit, 100);
}

}  // namespace
}  // namespace gs
