// Administrator list files: each line form against one message, comments
// and letter case, address details, includes and their loop guard, the
// ".local.dat" companion, missing files, the small-files cache, malformed
// lines, and host names and blocklist zones answered by dnsmasq.
#include <gtest/gtest.h>

#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

class ListFilesTest : public test::TDeliveryTest {
protected:
  void SetUp() override {
    TDeliveryTest::SetUp();
    WriteConfig("groups.dat", "[partners]\r\nremote.net\r\n*.partner.test\r\n\r\n[people]\r\ncarl@*\r\n");
  }
  std::string WriteConfig(const std::string& name, const std::string& text) {
    std::ofstream(ConfigFolder + name, std::ios::binary) << text;
    return ConfigFolder + name;
  }
  // The message the cases test: a sender with an address detail, a
  // recipient with one, a remote recipient, a client address.
  TSMTPConnection Standard() {
    TSMTPConnection c = Message("<Ann+news@Example.ORG>", {"<bob+x@other.org>", "<carl@remote.net>"});
    c.RemoteAddress = "192.0.2.7";
    return c;
  }
  bool Listed(TSMTPConnection& c, const std::string& text) {
    return !CheckListFile(c, WriteConfig("list.dat", text), "", "");
  }
};

TEST_F(ListFilesTest, LineForms) {
  struct TCase {
    const char* Text;
    bool Listed;
  } cases[] = {
      {"", false},
      {"# nothing\r\n// here either\r\n\r\n", false},
      {"@EXAMPLE.org", true},             // "@" dropped: the sender's domain, any case
      {"*@Remote.NET", true},             // a whole address of that domain
      {"s:*@remote.net", false},          // sender only
      {"r:*@remote.net", true},           // recipients only
      {"r:example.org", false},
      {"s:example.org", true},
      {"r:bob@other.org", true},          // a recipient is matched without its detail
      {"r:bob+x@other.org", false},
      {"s:ann+news@example.org", true},   // the sender keeps it
      {"s:ann@example.org", false},
      {"remote.net", true},               // no prefix: sender and recipients
      {"bob", false},
      {"  CARL@remote.net   # a spammer\r", true},
      {"r:[partners]", true},             // group members against the recipients' domains
      {"s:[partners]", false},
      {"r:*@[people]", false},            // a group is a whole pattern, not part of one
      {"192.0.2.*", true},                // client address forms
      {"192.0.2.0/24", true},
      {"192.0.2.8-192.0.2.20", false},
      {"10.0.0.1;192.0.2.7", false},     // not an address form: a domain pattern
      {"x:192.0.2.7", true},              // any other prefix letter: client address
      {"x:10.0.0.1;192.0.2.7", true},
      {"[partners]", false},              // a group on its own line is a client-address group
      {"t:", false},
      {"l:", true},                       // the sender's domain is served
      {"p:25", false},                    // no socket, no port
      {"s:", false},
      {"nothing.example\r\n*", true},     // the second line matches everything
  };
  for (const TCase& t : cases) {
    TSMTPConnection c = Standard();
    EXPECT_EQ(Listed(c, t.Text), t.Listed) << t.Text;
  }
}

TEST_F(ListFilesTest, SessionLines) {
  TSMTPConnection c = Standard();
  c.From = "<ann@remote.net>";
  EXPECT_FALSE(Listed(c, "l:"));
  EXPECT_FALSE(Listed(c, "t:"));
  c.Auth = true;
  EXPECT_TRUE(Listed(c, "t:"));
  c.Auth = false;
  c.IsLocalIP = true;
  EXPECT_TRUE(Listed(c, "t:"));
  // After a prefix that did not match, the rest is a client address.
  c.IsLocalIP = false;
  EXPECT_TRUE(Listed(c, "t:192.0.2.7"));

  test::TLoopbackClient peer;
  ASSERT_TRUE(peer.Connect());
  c.ClientSocket = peer.Socket.get();
  const std::string port = std::to_string(peer.ClientPort);
  EXPECT_TRUE(Listed(c, "p:" + port));
  EXPECT_FALSE(Listed(c, "p:" + port + "0"));
  EXPECT_TRUE(Listed(c, "127.0.0.2"));  // the socket's peer, not RemoteAddress
  EXPECT_FALSE(Listed(c, "192.0.2.7"));
}

TEST_F(ListFilesTest, GivenAddressReplacesSenderAndRecipients) {
  TSMTPConnection c = Standard();
  const std::string file = WriteConfig("list.dat", "r:*@remote.net\r\ns:dora@elsewhere.test\r\n");
  EXPECT_FALSE(CheckListFile(c, file, "", ""));
  EXPECT_TRUE(CheckListFile(c, file, "<nobody@other.org>", ""));
  EXPECT_FALSE(CheckListFile(c, file, "<Dora@Elsewhere.test>", ""));
  EXPECT_FALSE(AddressInListFile("someone@remote.net", file));
  EXPECT_TRUE(AddressInListFile("someone@other.org", file));
}

TEST_F(ListFilesTest, Includes) {
  WriteConfig("Remote.dat", "carl@remote.net\r\n");
  WriteConfig("self.dat", "{self.dat}\r\nnothing.test\r\n");
  WriteConfig("ping.dat", "{pong.dat}\r\n");
  WriteConfig("pong.dat", "{ping.dat}\r\nf:ping.dat\r\n");
  struct TCase {
    std::string Text;
    bool Listed;
  } cases[] = {
      {"{Remote.dat}", true},             // the file name keeps its case
      {"f:Remote.dat", true},
      {"{ " + ConfigFolder + "Remote.dat }", true},
      {"{missing.dat}\r\n{}\r\n{ }", false},
      {"{self.dat}", false},              // includes itself: ends
      {"{ping.dat}", false},              // two files that include each other: end
      {"{ping.dat}\r\n{Remote.dat}", true},
  };
  for (const TCase& t : cases) {
    TSMTPConnection c = Standard();
    EXPECT_EQ(Listed(c, t.Text), t.Listed) << t.Text;
  }
  // A file that names itself ends there too.
  TSMTPConnection c = Standard();
  EXPECT_TRUE(CheckListFile(c, ConfigFolder + "ping.dat", "", ""));
}

TEST_F(ListFilesTest, LocalCompanionListsMailWithinOneServedDomain) {
  const std::string file = WriteConfig("bypass.dat", "nothing.test\r\n");
  TSMTPConnection inside = Message("<ann@example.org>", {"<carl@remote.net>", "<Bob+x@example.org>"});
  TSMTPConnection outside = Message("<ann@example.org>", {"<bob@example.org>", "<carl@remote.net>"});
  TSMTPConnection foreign = Message("<ann@remote.net>", {"<carl@remote.net>"});
  EXPECT_TRUE(CheckListFile(inside, file, "", ""));
  WriteConfig("bypass.dat.local.dat", "");
  EXPECT_FALSE(CheckListFile(inside, file, "", ""));   // the last recipient decides
  EXPECT_TRUE(CheckListFile(outside, file, "", ""));
  EXPECT_TRUE(CheckListFile(foreign, file, "", ""));   // same domain, but not served
  // The recipient being accepted is the last one.
  outside.LastRecipient = "<dora@example.org>";
  EXPECT_FALSE(CheckListFile(outside, file, "", ""));
}

TEST_F(ListFilesTest, MissingFilesAndChangedContent) {
  TSMTPConnection c = Standard();
  EXPECT_TRUE(CheckListFile(c, ConfigFolder + "none.dat", "", ""));
  EXPECT_TRUE(AddressInListFile("carl@remote.net", ConfigFolder + "none.dat"));
  // The prepared lines follow the file's content.
  EXPECT_TRUE(Listed(c, "carl@remote.net"));
  EXPECT_FALSE(Listed(c, "dora@remote.net"));
  EXPECT_TRUE(Listed(c, "192.0.2.7"));
}

class TTextCache final : public ISmallFilesCache {
public:
  bool GetFile(const std::string& fileName, std::string& data) override {
    Asked.push_back(fileName);
    const auto it = Files.find(fileName);
    if (it == Files.end()) return false;
    data = it->second;
    return true;
  }
  void DropFile(const std::string&) override {}
  void DropTree(const std::string&) override {}
  std::map<std::string, std::string> Files;
  std::vector<std::string> Asked;
};

TEST_F(ListFilesTest, ReadThroughTheSmallFilesCache) {
  TTextCache cache;
  cache.Files["/cached/list.dat"] = "carl@remote.net";
  ISmallFilesCache* previous = SetSmallFilesCache(&cache);
  TSMTPConnection c = Standard();
  const bool cached = CheckListFile(c, "/cached/list.dat", "", "");
  // A file the cache does not know counts as missing, even on disk.
  const bool onDisk = CheckListFile(c, WriteConfig("list.dat", "carl@remote.net"), "", "");
  SetSmallFilesCache(previous);
  EXPECT_FALSE(cached);
  EXPECT_TRUE(onDisk);
  EXPECT_EQ(cache.Asked.size(), 2u);
}

TEST_F(ListFilesTest, MalformedLinesListNothing) {
  const std::string cases[] = {
      ":",         "::::",        "a:",         "f:",          "w:",      "{",        "}",
      "}{",        "{{{}}}",      "@",          "@@",          "s:@",     "r:{",      std::string("\0\xff\x01", 3),
      "/* open",   std::string(400, 'x') + "@remote.net", "[",  "[]", "x:",
      "p:",        "1.2.3.4.5.6", "999.1.1.1",  "192.0.2.7/99", "::1/200",
  };
  for (const std::string& text : cases) {
    TSMTPConnection c = Standard();
    c.RemoteAddress.clear();  // no blocklist question leaves the machine
    EXPECT_FALSE(Listed(c, text)) << text;
    TListFileLine line;
    PrepareListFileLine(text, line);
    EXPECT_LE(line.Value.size(), kListLineMax);
  }
}

TEST_F(ListFilesTest, HostAndBlocklistLinesAskDNS) {
  test::TTestServer dnsmasq;
  GS_REQUIRE_SERVER(dnsmasq, test::DnsmasqConfig("local=/test/\n"
                                                 "host-record=relay.lists.test,192.0.2.7\n"
                                                 "host-record=7.2.0.192.bl.lists.test,127.0.0.2\n"));
  test::TResolverAt resolver(dnsmasq.Port());
  struct TCase {
    const char* Client;
    const char* Text;
    bool Listed;
  } cases[] = {
      {"192.0.2.7", "a:relay.lists.test", true},
      {"192.0.2.8", "a:relay.lists.test", false},
      {"192.0.2.7", "a:unknown.lists.test", false},
      {"192.0.2.7", "w:bl.lists.test", true},
      {"192.0.2.8", "w:bl.lists.test", false},
      {"192.0.2.8", "w:bl.lists.test\r\na:relay.lists.test\r\n192.0.2.8", true},
  };
  for (const TCase& t : cases) {
    TSMTPConnection c = Standard();
    c.RemoteAddress = t.Client;
    EXPECT_EQ(Listed(c, t.Text), t.Listed) << t.Client << " " << t.Text;
  }
}

}  // namespace
}  // namespace gs
