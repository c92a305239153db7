// Address syntax replies, IP lists and the access files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "Components/Lib/UtilsUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/tests/RuntimeTestSupport.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::TTestDomains;
using test::TTestSettings;

// Each test gets its own temporary folder as the config folder, so a file written under a bare
// name such as relay.dat is the one the access code reads. The config path is global and outlives
// the test, so TearDown clears it.
class AccessTest : public ::testing::Test {
protected:
  void SetUp() override { SetConfigPath(FDir.Path() + "/"); }
  void TearDown() override { SetConfigPath(""); }
  // Binary mode keeps the "\r\n" line ends as given. The temporary stream closes at the end of the
  // statement, so the text is on disk before the next check reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(FDir / name, std::ios::binary) << text; }
  test::TempDir FDir;
  TTestSettings FSettings;
  TTestDomains FDomains;
};

TEST_F(AccessTest, AddressSyntaxReplies) {
  struct TCase {
    const char* Address;
    bool RequireDomain;
    bool Ok;
    const char* Reply;
    const char* After;  // the address after an accepted check
  } cases[] = {
      {"", false, false, "501 5.5.4 Syntax error in parameters scanning", ""},
      {"<joe@example.com", false, false, "501 5.5.2 <joe@example.com... Unbalanced \"<\"", ""},
      {"joe@example.com>", false, false, "501 5.5.2 joe@example.com>... Unbalanced \">\"", ""},
      {"<joe@[10.0.0.1>", false, false, "501 5.5.2 <joe@[10.0.0.1>... Unbalanced \"[\"", ""},
      {"<joe@>", false, false, "501 5.5.4 Syntax error in parameters scanning", ""},
      {"<joe>", true, false, "501 5.5.2 <joe>... Domain name required", ""},
      {"<joe>", false, true, "", "<joe>"},
      {"<joe@exa..mple.com>", false, false, "501 5.5.4 Syntax error in parameters scanning", ""},
      {"<joe@[10.0.0.1]>", false, true, "", "[10.0.0.1]"},
      {"<Joe@Example.COM>", true, true, "", "example.com"},
  };
  for (const TCase& c : cases) {
    // Fresh strings for each case, since the check writes to both.
    std::string address = c.Address, reply;
    EXPECT_EQ(CheckAddressSyntax(address, reply, c.RequireDomain), c.Ok) << c.Address;
    EXPECT_EQ(reply, c.Reply) << c.Address;
    if (c.Ok) {
      EXPECT_EQ(address, c.After) << c.Address;
    }
  }
}

TEST_F(AccessTest, RefusedAddressFallsBackToTheUnknownUserTarget) {
  FSettings->InvalidAddressFallback = true;
  FDomains.Domains = {"example.com"};
  FDomains.UnknownAction = 1;
  FDomains.UnknownTargets = "catchall;other@x.org";
  std::string address = "<joe@>", reply;
  EXPECT_TRUE(CheckAddressSyntax(address, reply, true));
  EXPECT_EQ(address, "catchall@example.com");
  EXPECT_EQ(reply, "");
  FDomains.UnknownAction = 0;
  // The accepted call replaced the address, so the bad one is set again before the fallback is
  // tried with action 0.
  address = "<joe@>";
  EXPECT_FALSE(CheckAddressSyntax(address, reply, true));
}

TEST_F(AccessTest, SplitMailboxDomainAndLocalAddresses) {
  FDomains.Domains = {"example.com", "local.org"};
  std::string mailbox, domain;
  // The display name is dropped, the split falls on the last "@" because the quoted mailbox holds
  // one itself, and the domain comes back in lower case.
  SplitMailboxDomain("Joe <\"a@b\"@Local.ORG>", mailbox, domain, false);
  EXPECT_EQ(mailbox, "\"a@b\"");
  EXPECT_EQ(domain, "local.org");
  // A bare mailbox belongs to the first local domain unless the last argument is true; then the
  // domain stays empty.
  SplitMailboxDomain("joe", mailbox, domain, false);
  EXPECT_EQ(domain, "example.com");
  SplitMailboxDomain("joe", mailbox, domain, true);
  EXPECT_EQ(domain, "");
  // One list, two verdicts: with 0 the local first address is enough, with 2 the remote one spoils
  // it. In the last list check the final argument true lets a local address count although a
  // remote one comes first.
  EXPECT_TRUE(AddressListIsLocal("a@local.org;b@remote.net", 0, false));
  EXPECT_FALSE(AddressListIsLocal("a@local.org;b@remote.net", 2, false));
  EXPECT_TRUE(AddressListIsLocal("b@remote.net;a@local.org", 2, true));
  // An address without "@" counts as local.
  EXPECT_TRUE(IsAddressOfLocalDomain("nodomain"));
}

// The socket layer's address patterns, as the access lists use them: past 32
// bits a block is its one address, a missing octet matches "*", and a plain
// address is compared as text.
TEST_F(AccessTest, IPPatterns) {
  // The pairs sit on both sides of a limit: last octet 30 lies within 10-40 and 41 is one past it;
  // db8 lies in the /32 block and db9 is outside. "2001:db8:0::1" and "2001:db8::1" are the same
  // address, yet do not match, because plain addresses are compared as text.
  struct TCase {
    const char* IP;
    const char* Pattern;
    bool Match;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3", true},      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "10.1.0.0/16", true},   {"10.2.2.3", "10.1.0.0/16", false},
      {"10.1.2.3", "0.0.0.0/0", true},     {"10.1.2.3", "10.1.2.3/33", true},
      {"10.1.2.3", "10.*.*.*", true},      {"11.1.2.3", "10.*.*.*", false},
      {"10.1.2.30", "10.1.2.10-40", true}, {"10.1.2.41", "10.1.2.10-40", false},
      {"10.1.2", "10.1.2.*", true},       {"2001:db8::1", "2001:db8::/32", true},
      {"2001:db9::1", "2001:db8::/32", false}, {"2001:db8:0::1", "2001:db8::1", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(MatchIPPattern(c.IP, c.Pattern), c.Match) << c.IP << " " << c.Pattern;
  EXPECT_TRUE(IsIPAddressOrMask("10.*.*.*"));
  EXPECT_TRUE(IsIPAddressOrMask("::1"));
  EXPECT_FALSE(IsIPAddressOrMask("1.2.3"));  // too short
  EXPECT_FALSE(IsIPAddressOrMask("mail.example.com"));
  EXPECT_FALSE(IsIPAddressOrMask(".1.2.3.4"));
}

TEST_F(AccessTest, IPListWalk) {
  // A bracketed entry is looked up as a group and its members are tested; a host name entry is
  // resolved and its address compared.
  FDomains.Groups["[trusted]"] = {"192.168.5.5"};
  FDomains.Hosts["mx.example.net"] = "172.16.0.9";
  EXPECT_TRUE(IPInList("192.168.5.5", "10.0.0.0/8;[trusted]", false));
  EXPECT_TRUE(IPInList("172.16.0.9", "10.0.0.0/8;mx.example.net", false));
  EXPECT_FALSE(IPInList("172.16.0.8", "mx.example.net", false));
  // The first match ends the walk: no name is resolved after it.
  FDomains.Resolved.clear();
  EXPECT_TRUE(IPInList("10.0.0.1", "10.0.0.1;other.example.net", false));
  EXPECT_TRUE(FDomains.Resolved.empty());
  // An empty entry ends the list, and the dropped entries are logged.
  test::TRuntimeErrorCapture log;
  EXPECT_FALSE(IPInList("10.0.0.2", "10.0.0.1;;10.0.0.2", false));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("10.0.0.1;;10.0.0.2"), std::string::npos);
  // A trailing semicolon drops no entry, so the log stays at one line.
  EXPECT_TRUE(IPInList("10.0.0.1", "10.0.0.1;", false));
  EXPECT_EQ(log.Lines().size(), 1u);
  // Once per list: a list is walked on every check it serves.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(IPInList("10.0.0.3", "10.0.0.1;;10.0.0.2", false));
  EXPECT_EQ(log.Lines().size(), 1u);
  // Another list with the same flaw gets a line of its own, which makes two: the log is limited
  // per list text, not per unit or per address.
  EXPECT_FALSE(IPInList("10.0.0.3", "10.0.0.4;;10.0.0.3", false));
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST_F(AccessTest, RelayFileAndDomainShield) {
  // The last line holds two addresses, and the checks below look for the second, so a line is
  // split at semicolons like a list.
  Write("relay.dat", "# trusted nets\r\n\r\n10.9.0.0/16 ; comment-free\r\n192.168.1.1;192.168.1.2\r\n");
  // The list is empty, so only the relay file can give the match; the last argument decides
  // whether that file is consulted.
  EXPECT_TRUE(IPInList("192.168.1.2", "", true));
  EXPECT_FALSE(IPInList("192.168.1.2", "", false));
  EXPECT_FALSE(IPInList("192.168.1.3", "", true));

  // The domain is compared without regard to case, so the "EXAMPLE.com" line is the first match
  // for example.com and hides the later line with 10.0.2.2.
  Write("domainshield.dat", "other.org=1.1.1.1\r\nEXAMPLE.com=10.0.0.*;10.0.1.1\r\nexample.com=10.0.2.2\r\n");
  EXPECT_TRUE(DomainShieldMatch("example.com", "10.0.0.7"));
  EXPECT_TRUE(DomainShieldMatch("Example.com", "10.0.1.1"));
  EXPECT_FALSE(DomainShieldMatch("example.com", "10.0.2.2"));  // only the first matching line counts

  FSettings->DomainShieldEnabled = true;
  FDomains.Domains = {"example.com"};
  EXPECT_TRUE(IPInList("10.0.0.7", "postmaster@example.com", false));
  EXPECT_FALSE(IPInList("10.0.0.7", "nobody@", false));
}

TEST_F(AccessTest, PreparedListGivesTheWalksVerdict) {
  FDomains.Groups["[g]"] = {"172.16.1.1"};
  FDomains.Hosts["h.example"] = "172.16.2.2";
  // Mixes the entry forms: blocks, single addresses, wildcards, an octet range, IPv6, a group, a
  // host name and two odd block lengths. A new form in the walk belongs here too, so that both
  // ways are compared on it.
  const std::string list =
      "10.0.0.0/8;192.168.1.5;192.168.1.6;192.168.2.*;192.168.3.10-20;10.*.5.*;2001:db8::/32;[g];h.example;"
      "0.0.0.0/33;1.2.3.4/x";
  TIPList prepared;
  prepared.AddList(list);
  // Finish comes after the last AddList and before the first query; the merged count below is
  // taken after it.
  prepared.Finish();
  EXPECT_EQ(prepared.RangeCount(), 2u);  // the CIDR block and the two neighbouring addresses, merged
  const char* ips[] = {"10.9.9.9",     "11.0.0.1",    "192.168.1.5",  "192.168.1.7", "192.168.2.200",
                       "192.168.3.15", "192.168.3.21", "2001:db8::5", "172.16.1.1",  "172.16.2.2",
                       "172.16.2.3",   "010.1.1.1",   "",             "9.255.255.255"};
  // The expected value is the walk's own verdict, not a constant, so the two must agree even on
  // odd input.
  for (const char* ip : ips) EXPECT_EQ(prepared.Matches(ip), IPInList(ip, list, false)) << ip;
}

TEST_F(AccessTest, RelayFileIsPreparedAgainWhenItChanges) {
  Write("relay.dat", "10.0.0.1\n");
  EXPECT_TRUE(IPInList("10.0.0.1", "", true));
  EXPECT_FALSE(IPInList("10.0.0.2", "", true));
  // The new text differs in length too (18 bytes against 9), so the change can be seen even if
  // both writes get the same time stamp.
  Write("relay.dat", "10.0.0.2;10.0.0.3\n");
  EXPECT_TRUE(IPInList("10.0.0.2", "", true));
  EXPECT_FALSE(IPInList("10.0.0.1", "", true));
  // A removed file must count as a change as well, or the list prepared from it would go on
  // matching.
  std::remove((FDir / "relay.dat").c_str());
  EXPECT_FALSE(IPInList("10.0.0.2", "", true));
}

TEST_F(AccessTest, ServiceAccessLists) {
  FSettings->ServiceAccess[0].List = "10.0.0.0/8";
  // Mode 1 makes the list the allowed addresses, mode 0 the refused ones, so the same two
  // addresses swap verdicts below.
  FSettings->ServiceAccess[0].Mode = 1;
  EXPECT_TRUE(IsIPAccessAllowed("10.1.1.1", 0, ""));
  EXPECT_FALSE(IsIPAccessAllowed("11.1.1.1", 0, ""));
  FSettings->ServiceAccess[0].Mode = 0;
  EXPECT_FALSE(IsIPAccessAllowed("10.1.1.1", 0, ""));
  EXPECT_TRUE(IsIPAccessAllowed("11.1.1.1", 0, ""));
  EXPECT_TRUE(IsIPAccessAllowed("10.1.1.1", 5, "10.1.1.1"));  // no list for this type
  EXPECT_TRUE(IsIPAccessAllowed("10.1.1.1", 26, "10.1.1.1"));
  EXPECT_FALSE(IsIPAccessAllowed("10.1.1.2", 26, "10.1.1.1"));
}

TEST_F(AccessTest, LoginRestriction) {
  EXPECT_TRUE(CheckIPRestriction("10.0.0.1", "joe@example.com"));  // no file: no restriction
  // Left of "=" is an account pattern, right of it the addresses that account may log in from.
  Write("iplogin.dat", "*@example.com=10.0.0.0/8\r\nadmin@*=192.168.0.1\r\n");
  EXPECT_TRUE(CheckIPRestriction("10.2.3.4", "Joe@Example.com"));
  EXPECT_FALSE(CheckIPRestriction("11.2.3.4", "joe@example.com"));
  EXPECT_FALSE(CheckIPRestriction("", "joe@example.com"));  // unknown peer
  EXPECT_TRUE(CheckIPRestriction("127.0.0.1", "joe@example.com"));
  EXPECT_TRUE(CheckIPRestriction("11.2.3.4", "joe@other.org"));  // no line for the account
  // Root can read a file whatever its mode, so the unreadable case can only be staged as another
  // user. It must refuse even an account without a line, unlike a missing file, which restricts
  // nobody.
  if (geteuid() != 0) {
    chmod((FDir / "iplogin.dat").c_str(), 0);
    EXPECT_FALSE(CheckIPRestriction("11.2.3.4", "joe@other.org"));
  }
}

// Builds one 64-byte record: the address length in byte 0, the address from byte 1, and the time
// as a little-endian double in bytes 56 to 63. The address may take at most 55 bytes, or it would
// run into the time.
std::string POPRecord(const std::string& ip, double when) {
  std::string rec(64, '\0');
  rec[0] = static_cast<char>(ip.size());
  rec.replace(1, ip.size(), ip);
  uint64_t bits;
  std::memcpy(&bits, &when, 8);
  // Shifting the bits out byte by byte gives the same layout whatever the byte order of the
  // machine.
  for (int i = 0; i < 8; ++i) rec[56 + i] = static_cast<char>(bits >> (8 * i));
  return rec;
}

TEST_F(AccessTest, POPBeforeSMTPRecords) {
  FSettings->POPBeforeSMTPMinutes = 30;
  EXPECT_FALSE(POPBeforeSMTP("10.0.0.1", false));  // no file
  const double now = NowLocal();
  // Times are in days, so 1.0 / 1440 is one minute: the first record is 1 minute old and valid,
  // the second is 31 minutes old and past the window of 30.
  Write("popsmtp.dat", POPRecord("10.0.0.1", now - 1.0 / 1440) + POPRecord("10.0.0.2", now - 31.0 / 1440));
  EXPECT_TRUE(POPBeforeSMTP("10.0.0.1", false));
  EXPECT_FALSE(POPBeforeSMTP("10.0.0.2", false));
  EXPECT_FALSE(POPBeforeSMTP("10.0.0.3", false));
  // The expired record is reused; the file does not grow.
  EXPECT_TRUE(POPBeforeSMTP("10.0.0.3", true));
  std::string data = LoadFileToString(FDir / "popsmtp.dat", false, false, false);
  ASSERT_EQ(data.size(), 128u);
  // The length byte is a literal of its own, since a hex escape would take the digits of the
  // address as part of itself.
  EXPECT_EQ(data.substr(64, 9), std::string("\x08") + "10.0.0.3");
  EXPECT_TRUE(POPBeforeSMTP("10.0.0.3", false));
  // A new address with no free record is appended.
  EXPECT_TRUE(POPBeforeSMTP("10.0.0.4", true));
  // Both slots now hold valid records, so a third is added: 3 * 64 = 192.
  EXPECT_EQ(LoadFileToString(FDir / "popsmtp.dat", false, false, false).size(), 192u);
  // A longer window setting is cut at 30 minutes.
  FSettings->POPBeforeSMTPMinutes = 24 * 60;
  // One minute to either side of the limit leaves room for the time the test itself takes.
  Write("popsmtp.dat", POPRecord("10.0.0.5", now - 29.0 / 1440) + POPRecord("10.0.0.6", now - 31.0 / 1440));
  EXPECT_TRUE(POPBeforeSMTP("10.0.0.5", false));
  EXPECT_FALSE(POPBeforeSMTP("10.0.0.6", false));
}

TEST_F(AccessTest, ListsIntersectAndReplyLines) {
  FDomains.Groups["[staff]"] = {"joe"};
  EXPECT_TRUE(ListsIntersect("A;B", "c;b", false, false));
  EXPECT_FALSE(ListsIntersect("ab;cd", "b", false, false));
  // The last argument allows a partial match, so "b" is found in "ab"; without it whole entries
  // are compared, ignoring case.
  EXPECT_TRUE(ListsIntersect("ab;cd", "b", false, true));
  // The empty entries behind the semicolons must not match, since an empty text is part of any
  // other.
  EXPECT_FALSE(ListsIntersect("x;", "y;", false, true));
  EXPECT_TRUE(ListsIntersect("joe", "[staff]", true, false));
  EXPECT_FALSE(ListsIntersect("joe", "[staff]", false, false));

  std::string reply = "250-first\r\n250-second\r\n250 last\r\n";
  // Lines with "-" after the code announce more to come; only the closing line, with a space
  // there, is kept.
  StripReplyContinuationLines(reply);
  EXPECT_EQ(reply, "250 last\r\n");
}

TEST_F(AccessTest, LocalAddressCache) {
  // The lock is created before the first lookup because this fixture does not start the command
  // unit itself.
  CreateLocalAddressListLock();
  EXPECT_TRUE(IsLocalAddressCached("127.0.0.1", true));
  EXPECT_TRUE(IsLocalAddressCached("localhost", false));
  EXPECT_FALSE(IsLocalAddressCached("192.0.2.77", false));
  // A cut-off address must not match as a prefix of 127.0.0.1.
  EXPECT_FALSE(IsLocalAddressCached("127.0.0", false));
}

}  // namespace
}  // namespace gs
