// Connections per client address: limits, the bypass file and its ranges.
#include <gtest/gtest.h>

#include "mailflow/IPConnectionCounterUnit.h"
#include "mailflow/tests/MailFlowTestSupport.h"

namespace gs {
namespace {

using IPConnectionCounterTest = test::TMailFlowTest;

// Drives the per-address connection counter and the address parsing behind it. A request raises
// the count of its address and is granted while that count stays within the limit. A release
// lowers the count, and at 0 the entry goes unless the bypass file made it. The tests run requests
// and releases on a counter of their own and read the result back with GetCountInfo or
// GetIPRangeInfo; the last test goes through the shared counter, which Publish fills from the
// configured file. Requests and releases must pair up, refused requests included.
TEST_F(IPConnectionCounterTest, LimitsPerAddress) {
  TIPConnectionCounter counter;
  // Limit 2: two at once; a refused one counts until released.
  EXPECT_TRUE(counter.RequireConnection("192.0.2.1", 2));
  EXPECT_TRUE(counter.RequireConnection("192.0.2.1", 2));
  EXPECT_FALSE(counter.RequireConnection("192.0.2.1", 2));
  int32_t limit = 0, count = 0;
  ASSERT_TRUE(counter.GetCountInfo("192.0.2.1", limit, count));
  EXPECT_EQ(count, 3);
  // Takes the count from 3 to 2, so the next request makes it 3 again and is refused. Two more
  // releases bring it to 1, and the request after them is granted as the second.
  counter.ReleaseConnection("192.0.2.1");
  EXPECT_FALSE(counter.RequireConnection("192.0.2.1", 2)) << "the refused one still counts";
  counter.ReleaseConnection("192.0.2.1");
  counter.ReleaseConnection("192.0.2.1");
  EXPECT_TRUE(counter.RequireConnection("192.0.2.1", 2));
  // Two connections are counted here, so the third release already meets a forgotten address and
  // must not push a count below 0.
  for (int i = 0; i < 3; ++i) counter.ReleaseConnection("192.0.2.1");
  EXPECT_FALSE(counter.GetCountInfo("192.0.2.1", limit, count)) << "forgotten at 0";
  counter.ReleaseConnection("192.0.2.1");  // an extra release does nothing

  for (int i = 0; i < 50; ++i) EXPECT_TRUE(counter.RequireConnection("2001:DB8::1", 0)) << "0: no limit";
  ASSERT_TRUE(counter.GetCountInfo("2001:db8::1", limit, count)) << "addresses ignore case";
  EXPECT_EQ(count, 50);
  // The refused request still makes an entry, with count 1 and limit -1. That entry is why the
  // next request is refused although it asks with 10.
  EXPECT_FALSE(counter.RequireConnection("192.0.2.9", -1)) << "a negative limit refuses all";
  // An entry keeps the limit it was made with.
  EXPECT_FALSE(counter.RequireConnection("192.0.2.9", 10));
}

TEST_F(IPConnectionCounterTest, ManyAddressesComeAndGo) {
  TIPConnectionCounter counter;
  test::WriteAll(ConfigFolder + "bypass.dat", "10.200.0.1;1\n");
  counter.LoadBypassFile(ConfigFolder + "bypass.dat");
  // Never released, so the sweep must leave this entry with its count of 1 and its limit of 2.
  EXPECT_TRUE(counter.RequireConnection("10.100.0.1", 2));  // held throughout
  auto address = [](int i) { return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                    std::to_string(i % 256); };
  // Enough addresses come and go for their forgotten entries to be swept.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(counter.RequireConnection(address(i), 1)) << i;
    counter.ReleaseConnection(address(i));
  }
  int32_t limit = 0, count = 0;
  EXPECT_FALSE(counter.GetCountInfo(address(5), limit, count));
  EXPECT_FALSE(counter.GetCountInfo(address(19999), limit, count));
  ASSERT_TRUE(counter.GetCountInfo("10.100.0.1", limit, count));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(limit, 2);
  // No connection was ever asked for this address. Its entry comes from the file and has to
  // survive the sweep at count 0.
  ASSERT_TRUE(counter.GetCountInfo("10.200.0.1", limit, count)) << "the bypass address stays";
  EXPECT_EQ(limit, 1);
  // A forgotten address starts afresh with the limit it is asked with now.
  EXPECT_TRUE(counter.RequireConnection(address(7), 3));
  // The loop used this address with limit 1, so a limit of 3 shows that nothing of the old entry
  // was kept.
  ASSERT_TRUE(counter.GetCountInfo(address(7), limit, count));
  EXPECT_EQ(limit, 3);
  EXPECT_EQ(count, 1);
}

TEST_F(IPConnectionCounterTest, AddressConversion) {
  struct TCase {
    const char* Text;
    bool Valid;
    uint32_t Value;
  };
  // Parts fill from the left and missing ones are 0, so "10.1" is 10.1.0.0. A part may not be
  // empty, above 255, signed or four digits long.
  const TCase cases[] = {
      {"10.1.200.3", true, 0x0A01C803}, {"10.1", true, 0x0A010000}, {"255.255.255.255", true, 0xFFFFFFFF},
      {"10", true, 0x0A000000},         {"256.1.1.1", false, 0},    {"1.2.3.4.5", false, 0},
      {"1..2", false, 0},               {"a.b.c.d", false, 0},      {"", false, 0},
      {"1.2.3.-4", false, 0},           {"::1", false, 0},          {"0001.2.3.4", false, 0},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Text);
    uint32_t value = 7;
    EXPECT_EQ(IPv4ToNumber(k.Text, value), k.Valid);
    // The number is compared for valid text only; what a failed conversion leaves in it is not
    // laid down here.
    if (k.Valid) EXPECT_EQ(value, k.Value);
  }
}

TEST_F(IPConnectionCounterTest, RangeForms) {
  struct TCase {
    const char* Range;
    const char* Address;
    bool Inside;
  };
  const TCase cases[] = {
      {"10.1/16", "10.1.200.3", true},
      {"10.1/16", "10.2.0.1", false},
      {"192.168.*.*", "192.168.5.5", true},
      {"192.168.*.*", "192.169.0.0", false},
      {"10.0.0.1-10.0.0.99", "10.0.0.50", true},
      {"10.0.0.1-10.0.0.99", "10.0.0.100", false},
      {"10.1.0.0/255.255.0.0", "10.1.9.9", true},
      {"10.1.0.0/255.255.0.0", "10.3.9.9", false},
      {"10.1.0.0/255.*.0.0", "10.77.9.9", true},  // a "*" in the mask is 0
      {"0/0", "203.0.113.9", true},
      {"10.1/x", "10.1.0.1", false},             // a prefix that is no number matches nothing
      {"10.1/33", "10.1.0.1", false},
      {"10.1/-8", "10.1.0.1", false},
      {"10.0.0.5", "10.0.0.5", false},           // a plain address is no range
      {"10.0.0.1-10.0.0.99", "::ffff:10.0.0.5", false},
      {"1.2.3.4-junk", "1.2.3.4", false},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::string(k.Range) + " " + k.Address);
    uint32_t address = 0;
    const bool converted = IPv4ToNumber(k.Address, address);
    // An address that does not convert counts as outside, without asking the range about a number
    // that was never read.
    EXPECT_EQ(converted && ParseIPv4Range(k.Range).Contains(address), k.Inside);
  }
}

TEST_F(IPConnectionCounterTest, BypassFileLimitsAddressesAndRanges) {
  TIPConnectionCounter counter;
  EXPECT_TRUE(counter.RequireConnection("10.9.9.9", 5));  // counted before the file is read
  // Two spellings of the 10.2 range and a repeat of the first compete with limits 3, 9 and 8. The
  // text also mixes line ends and has a line without ";", which must not stop the lines after it
  // from being read.
  test::WriteAll(ConfigFolder + "bypass.dat",
                 "10.0.0.7;1\r\n10.2/16;3\n10.2.0.0/255.255.0.0;9\nno separator line\n10.9.9.9;1\n"
                 "10.3.*.*;-1\n10.4.0.0/x;0\n2001:db8::5;2\n10.2/16;8\n");
  counter.LoadBypassFile(ConfigFolder + "bypass.dat");
  int32_t limit = 0;
  ASSERT_TRUE(counter.GetIPRangeInfo("10.2.3.4", limit));
  EXPECT_EQ(limit, 3) << "the first range in the file, an entry already there kept";
  EXPECT_FALSE(counter.GetIPRangeInfo("10.4.0.1", limit));
  EXPECT_FALSE(counter.GetIPRangeInfo("10.9.9.9", limit)) << "an address already counted became a dead range";

  struct TCase {
    const char* Address;
    int Allowed;  // connections allowed of three asked at once
  };
  const TCase cases[] = {
      {"10.0.0.7", 1}, {"10.2.3.4", 3}, {"10.3.1.1", 0}, {"10.4.0.1", 2}, {"2001:DB8::5", 2}, {"10.9.9.9", 3},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Address);
    int allowed = 0;
    for (int i = 0; i < 3; ++i) allowed += counter.RequireConnection(k.Address, 2) ? 1 : 0;
    EXPECT_EQ(allowed, k.Allowed);
    // Three releases whatever was allowed, since refused requests were counted too.
    for (int i = 0; i < 3; ++i) counter.ReleaseConnection(k.Address);
  }
  // Gives back the connection taken before the file was read.
  counter.ReleaseConnection("10.9.9.9");

  // The file's own addresses keep their limit for every later connection.
  int32_t count = -1;
  ASSERT_TRUE(counter.GetCountInfo("10.0.0.7", limit, count));
  EXPECT_EQ(limit, 1);
  EXPECT_EQ(count, 0);
  // The 100 asked for has no effect: the file's limit of 1 grants this request and refuses the
  // next.
  EXPECT_TRUE(counter.RequireConnection("10.0.0.7", 100));
  EXPECT_FALSE(counter.RequireConnection("10.0.0.7", 100));
  // Range members are forgotten at 0 and take the range's limit again.
  EXPECT_FALSE(counter.GetCountInfo("10.2.3.4", limit, count));
  // Nothing is checked afterwards; a file that does not exist just has to be survived.
  counter.LoadBypassFile(ConfigFolder + "missing.dat");
}

TEST_F(IPConnectionCounterTest, PublishingTheSettingsReadsTheConfiguredFile) {
  ASSERT_NE(IPConnectionCounter(), nullptr);
  // Has to be written before Publish, which is when the file is read. The setting below names it
  // without a folder, and it is found in the configuration folder.
  test::WriteAll(ConfigFolder + "limits.dat", "198.51.100.0/24;1\n");
  Flow.ConnectionBypassFile = "limits.dat";
  Publish();
  int32_t limit = 0;
  ASSERT_TRUE(IPConnectionCounter()->GetIPRangeInfo("198.51.100.77", limit));
  EXPECT_EQ(limit, 1);
}

}  // namespace
}  // namespace gs
