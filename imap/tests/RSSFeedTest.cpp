// RSS folders: feed documents of the three kinds, the message an item
// becomes, the filter of feed HTML, the feed files and their subscriptions,
// the per-mailbox map with its requests to the control service, and whole
// refreshes against nginx serving the fixtures over HTTP and HTTPS.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitSave.h"
#include "crypto/MD5.h"
#include "imap/FeedHTMLFilter.h"
#include "imap/RSSUnit.h"
#include "imap/tests/MailboxTestSupport.h"
#include "net/PipeObjs.h"
#include "net/ServiceCommand.h"
#include "platform/ProcessSpawn.h"
#include "platform/RuntimeFolder.h"
#include "runtime/ServiceUnit.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"
#include "testsupport/WebServers.h"

namespace gs {
namespace {

// Reads a whole file from the feeds folder of the test data. The parser tests and the nginx
// document root both take their documents from here, so they see the same bytes.
std::string Fixture(const std::string& name) {
  return LoadFileToString(std::string(GS_TEST_DATA_DIR) + "/feeds/" + name, false, true, false);
}

// Ids and file names are predicted with this hash: an item with neither guid nor link gets the
// hash of its title as its id, and the .imap file is named after the hash of the id.
std::string Md5(const std::string& s) { return MD5String(s, true); }

std::set<std::string> ImapFiles(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  // With the error_code overload a folder that cannot be opened gives the end iterator, so a
  // missing folder reads as an empty set and does not throw.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().extension() == ".imap") names.insert(e.path().filename().string());
  return names;
}

// The journal lines of a folder once they hold every wanted name (bounded wait).
std::set<std::string> JournalOf(const std::string& folder, const std::set<std::string>& wanted) {
  std::set<std::string> lines;
  // At most 100 rounds with 100 ms between them, about ten seconds. On timeout the last reading is
  // returned as it is, so callers still have to check that the wanted names are in it.
  for (int i = 0; i < 100; ++i) {
    // Each round starts afresh, so the result is one reading of the file and not a mixture of
    // several.
    lines.clear();
    std::ifstream in(folder + "flagsext.dat");
    for (std::string line; std::getline(in, line);) {
      // getline drops only the line feed. The carriage return of a CRLF line would stay and keep
      // the name from matching.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.insert(line);
    }
    // includes() needs both ranges sorted, which std::set provides. It tests for a subset, so
    // further lines in the journal do not hold up the return, and an empty wanted set returns
    // after the first reading.
    if (std::includes(lines.begin(), lines.end(), wanted.begin(), wanted.end())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return lines;
}

// ---- documents ------------------------------------------------------------------------

struct TExpectedItem {
  std::string Title, Link, Id;
  // A fragment that must occur somewhere in the content, not the whole of it.
  std::string ContentHas;
};

// Runs one document of each kind through ReadFeedDocument and compares the channel and every item
// in document order. The rules for a missing guid or link show in the expected ids.
TEST(RSSDocumentTest, TheThreeKindsGiveTitlesLinksIdsAndContent) {
  struct TCase {
    const char* File;
    bool Atom;
    const char* Channel;
    std::vector<TExpectedItem> Items;
  };
  // Titles are expected with entities decoded, as in "Ferry & tug arrive". The first item's
  // content still holds its script element: reading a feed does not filter it, that is the work of
  // FilterFeedHTML.
  const TCase cases[] = {
      {"rss2.xml",
       false,
       "Harbour News",
       {{"Ferry & tug arrive", "https://news.example.org/ferry", "urn:harbour:1", "<script>"},
        // no guid: the link; no guid and no link: the MD5 of the title
        {"Crane repaired", "https://news.example.org/crane", "https://news.example.org/crane",
         "<i>back in service</i>"},
        {"Fog warning", "", Md5("Fog warning"), "no guid, no link"}}},
      {"rdf.xml",
       false,
       "Library Shelf",
       {{"Tides and Times", "https://lib.example.org/b1", "https://lib.example.org/b1", "about tides"},
        {"Knots", "https://lib.example.org/b2", "https://lib.example.org/b2", "Forty knots"}}},
      {"atom.xml",
       true,
       "Weather Desk",
       {{"Clear skies", "https://wx.example.org/clear", "urn:uuid:1225c695-cfb8-4ebb-aaaa-80da344efa6a",
         "Sun all day"},
        // XHTML content: its first child element's XML, not the summary
        {"Gale ahead", "https://wx.example.org/gale", "urn:uuid:1225c695-cfb8-4ebb-aaaa-80da344efa6b",
         "<p>Winds <em>rising</em></p>"}}},
  };
  for (const TCase& c : cases) {
    TRSSDocument doc;
    ASSERT_TRUE(ReadFeedDocument(Fixture(c.File), doc)) << c.File;
    EXPECT_EQ(doc.Atom, c.Atom) << c.File;
    EXPECT_EQ(doc.ChannelTitle, c.Channel) << c.File;
    // Has to be an ASSERT, because the loop below indexes doc.Items by the expected count.
    ASSERT_EQ(doc.Items.size(), c.Items.size()) << c.File;
    for (size_t i = 0; i < c.Items.size(); ++i) {
      EXPECT_EQ(doc.Items[i].Title, c.Items[i].Title) << c.File;
      EXPECT_EQ(doc.Items[i].Link, c.Items[i].Link) << c.File;
      EXPECT_EQ(doc.Items[i].Id, c.Items[i].Id) << c.File;
      EXPECT_NE(doc.Items[i].Content.find(c.Items[i].ContentHas), std::string::npos)
          << c.File << ": " << doc.Items[i].Content;
    }
  }
  TRSSDocument atom;
  ASSERT_TRUE(ReadFeedDocument(Fixture("atom.xml"), atom));
  // Finding the XHTML fragment above does not show that nothing else was taken along, so a word
  // that must not be there is looked for as well.
  EXPECT_EQ(atom.Items[1].Content.find("ignored"), std::string::npos);
}

TEST(RSSDocumentTest, MalformedAndOversizedDocumentsAreRefused) {
  std::string deep;
  // The elements are opened and never closed. With rss and channel around them the nesting goes 7
  // beyond kRSSMaxFeedDepth. Missing end tags alone are no ground for refusal, as the unclosed
  // item below is read, so it is the depth that counts here.
  for (int i = 0; i < kRSSMaxFeedDepth + 5; ++i) deep += "<a>";
  // Read is the expected return value and Items the count afterwards. A refused document must
  // leave no items behind, while a readable one may well have none: a channel without items and
  // entries without titles both return true with 0. The too large text is kRSSMaxFeedBytes blanks
  // plus 11 bytes of tags.
  const struct {
    const char* What;
    std::string Text;
    bool Read;
    size_t Items;
  } cases[] = {
      {"empty", "", false, 0},
      {"no element", "just text", false, 0},
      {"a lone bracket", "<", false, 0},
      {"too deep", "<rss><channel>" + deep + "</channel></rss>", false, 0},
      {"too large", "<rss>" + std::string(kRSSMaxFeedBytes, ' ') + "</rss>", false, 0},
      {"a channel without items", "<rss><channel><title>t</title></channel></rss>", true, 0},
      {"an unclosed item", "<rss><channel><item><title>t</title>", true, 1},
      {"items without titles", "<feed><entry><id>1</id></entry><entry><title></title></entry></feed>", true, 0},
  };
  for (const auto& c : cases) {
    TRSSDocument doc;
    EXPECT_EQ(ReadFeedDocument(c.Text, doc), c.Read) << c.What;
    EXPECT_EQ(doc.Items.size(), c.Items) << c.What;
  }
  // Items beyond the bound are not read.
  std::string many = "<rss><channel>";
  // Three items more than the bound. Unlike too many bytes or too much depth, this does not refuse
  // the document: it is read and the list ends at kRSSMaxFeedItems.
  for (size_t i = 0; i < kRSSMaxFeedItems + 3; ++i) many += "<item><title>t" + std::to_string(i) + "</title></item>";
  TRSSDocument doc;
  ASSERT_TRUE(ReadFeedDocument(many + "</channel></rss>", doc));
  EXPECT_EQ(doc.Items.size(), kRSSMaxFeedItems);
}

// feedparser reads every fixture and finds the titles, links and ids we use.
TEST(RSSDocumentTest, FeedparserAgreesOnTheItems) {
  // Debian's interpreter, which has Debian's feedparser.
  GS_REQUIRE_TOOL("/usr/bin/python3");
  // Prints one line for each entry: title, tab, link, tab, id. Entries without a title are left
  // out because ReadFeedDocument drops them too. Exit code 3 stands for a missing module, which
  // keeps it apart from the 1 Python gives for an uncaught exception.
  const std::string script =
      "import sys\n"
      "try:\n import feedparser\nexcept ImportError:\n sys.exit(3)\n"
      "d = feedparser.parse(sys.argv[1])\n"
      "for e in d.entries:\n"
      " if e.get('title'):\n"
      "  print('%s\\t%s\\t%s' % (e.get('title'), e.get('link', ''), e.get('id', '')))\n";
  for (const char* file : {"rss2.xml", "rdf.xml", "atom.xml"}) {
    std::string out;
    const int rc = RunProgram({"/usr/bin/python3", "-c", script, std::string(GS_TEST_DATA_DIR) + "/feeds/" + file}, &out);
    // A missing module skips the test on a developer's machine but fails it under CI, where a skip
    // could go unnoticed.
    if (rc == 3) {
      if (test::UnderCI()) FAIL() << "python3-feedparser is not installed";
      GTEST_SKIP() << "python3-feedparser is not installed";
    }
    ASSERT_EQ(rc, 0) << out;
    TRSSDocument doc;
    ASSERT_TRUE(ReadFeedDocument(Fixture(file), doc));
    std::istringstream lines(out);
    size_t i = 0;
    // i counts the lines of feedparser and serves as the index into our items. It lives outside
    // the loop so that the total can be compared afterwards.
    for (std::string line; std::getline(lines, line); ++i) {
      ASSERT_LT(i, doc.Items.size()) << file << ": " << line;
      // For "Crane repaired", its link and an empty id, t1 is 14 and t2 is 45: the link is the 30
      // characters from 15, and the id starts at 46, the end of the line, where substr still gives
      // an empty string.
      const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
      EXPECT_EQ(line.substr(0, t1), doc.Items[i].Title) << file;
      EXPECT_EQ(line.substr(t1 + 1, t2 - t1 - 1), doc.Items[i].Link) << file;
      // feedparser has no id where the feed gives none; ours is then made.
      const std::string theirs = line.substr(t2 + 1);
      if (!theirs.empty()) EXPECT_EQ(theirs, doc.Items[i].Id) << file;
    }
    // The ASSERT in the loop catches entries we lack; this catches items that feedparser does not
    // have.
    EXPECT_EQ(i, doc.Items.size()) << file;
  }
}

// ---- the message --------------------------------------------------------------------------

// The filter needs libxml2, which every test machine has.
class FeedHTMLTest : public testing::Test {
protected:
  // A failure or a skip raised in SetUp keeps the test body from running, so the tests of this
  // class can rely on the library being loaded.
  void SetUp() override {
    if (FeedHTMLLibraryLoaded()) return;
    if (test::UnderCI()) FAIL() << "libxml2 does not load";
    GTEST_SKIP() << "libxml2 does not load";
  }
};

TEST_F(FeedHTMLTest, FeedHTMLLosesScriptsHandlersAndOtherSchemes) {
  // Has must occur in the output and HasNot must not. A refused scheme costs the element its
  // attribute only: the link stays as <a>x</a>. In the fifth case the character reference decodes
  // to a tab inside the scheme name and a blank stands before it, yet the href must go all the
  // same. Relative links and https links are kept.
  const struct {
    const char* In;
    const char* Has;
    const char* HasNot;
  } cases[] = {
      {"<p>a<script>evil()</script>b</p>", "<p>ab</p>", "evil"},
      {"ok<style>p{}</style><iframe src=\"https://x\"></iframe><object></object><embed src=\"x\">", "ok", "iframe"},
      {"<p onclick=\"steal()\" OnMouseOver=\"x\" class=\"c\">t</p>", "class=\"c\"", "steal"},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>", "javascript"},
      {"<a href=\" jav&#x09;ascript:alert(1)\">x</a>", "<a>x</a>", "alert"},
      {"<img src=\"data:image/png;base64,AA\">", "<img>", "data:"},
      {"<a href=\"https://ok.example/\">x</a><a href=\"/rel\">y</a>", "href=\"/rel\"", "javascript"},
      {"<a href=\"https://ok.example/\">x</a>", "href=\"https://ok.example/\"", "<script"},
      {"unclosed <b>bold", "<b>bold</b>", "<script"},
  };
  for (const auto& c : cases) {
    const std::string out = FilterFeedHTML(c.In);
    EXPECT_NE(out.find(c.Has), std::string::npos) << c.In << " -> " << out;
    EXPECT_EQ(out.find(c.HasNot), std::string::npos) << c.In << " -> " << out;
  }
}

// Each removed element goes alone: what follows it stays, whether the
// element was closed, written self-closing or is void (embed, which the
// parser gives the following content as children).
TEST_F(FeedHTMLTest, FeedHTMLKeepsWhatFollowsARemovedElement) {
  // The whole output is compared here, so nothing may be lost and nothing left over. In
  // "<p>a<embed src=x>b</p>AFTER" the parser makes b a child of embed; removing embed has to move
  // b up into the paragraph, which gives "<p>ab</p>AFTER".
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"<script>evil()</script>KEEP", "KEEP"},
      {"<script/>KEEP", "KEEP"},
      {"<style>p{}</style>KEEP", "KEEP"},
      {"<style/>KEEP", "KEEP"},
      {"<iframe src=\"https://x\"></iframe>KEEP", "KEEP"},
      {"<iframe src=\"https://x\"/>KEEP", "KEEP"},
      {"<object data=\"x\"><param name=a></object>KEEP", "KEEP"},
      {"<object data=\"x\"/>KEEP", "KEEP"},
      {"<embed src=x><p>KEEP</p>", "<p>KEEP</p>"},
      {"<embed src=\"x\"/>KEEP", "KEEP"},
      {"<EMBED SRC=x>KEEP", "KEEP"},
      {"<p>a<embed src=x>b</p>AFTER", "<p>ab</p>AFTER"},
      {"<embed src=x><embed src=y><b>KEEP</b>", "<b>KEEP</b>"},
      // What moves up is filtered like the rest.
      {"<embed src=x><script>evil()</script><a href=\"javascript:x\" onclick=\"y\">KEEP</a>", "<a>KEEP</a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterFeedHTML(c.In), c.Out) << c.In;
}

// Checks the text BuildFeedMessage returns, header by header and then the HTML body, followed by
// three inputs that need special treatment: a link of another scheme, a date with a line break and
// an Atom date.
TEST(RSSMessageTest, TheMessageCarriesTheItemSafely) {
  const std::string text = BuildFeedMessage("Hafen Nachrichten \xC3\xBC", "urn:x", "https://news.example.org/a?b=1&c=\"2\"",
                                            "Mon, 02 Mar 2026 10:15:00 +0000", "A <b> & \xC3\xA9t\xC3\xA9", "<p>c</p>",
                                            false);
  // The first empty line ends the headers. head keeps the CRLF of its last line, so a search for
  // "\r\nName: value\r\n" works for the last header as well; body starts after all four bytes.
  const size_t bodyAt = text.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  const std::string head = text.substr(0, bodyAt + 2), body = text.substr(bodyAt + 4);
  // rfind with position 0 can match only at the start, so Received has to be the very first
  // header.
  EXPECT_EQ(head.rfind("Received: ", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nDate: Mon, 02 Mar 2026 10:15:00 +0000\r\n"), std::string::npos) << head;
  // The channel title and the item title both hold UTF-8 letters outside ASCII, so From and
  // Subject have to appear as encoded words.
  EXPECT_NE(head.find("\r\nFrom: =?utf-8?"), std::string::npos) << head;
  EXPECT_NE(head.find(std::string("<") + kRSSSenderAddress + ">"), std::string::npos) << head;
  // The To header is present but empty.
  EXPECT_NE(head.find("\r\nTo: \r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nSubject: =?utf-8?"), std::string::npos) << head;
  // The id passed in is hashed, not written out, so whatever characters a feed uses in its ids,
  // the header holds only the digest.
  EXPECT_NE(head.find("\r\nMessage-Id: <" + Md5("urn:x") + ">\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find(std::string("\r\n") + kRSSContentTypeLines + "\r\n"), std::string::npos) << head;
  // The first line feed after "Subject: " has to be the one right before Message-Id. A folded
  // subject would have an earlier one, and another header in between would also make the positions
  // differ.
  EXPECT_EQ(head.find('\n', head.find("Subject: ")), head.find("\r\nMessage-Id") + 1) << "one subject line";
  // Title escaped for HTML, link escaped inside its attribute.
  EXPECT_NE(body.find(">A &lt;b&gt; &amp; \xC3\xA9t\xC3\xA9</a></h1><p>c</p>"), std::string::npos) << body;
  EXPECT_NE(body.find("href=\"https://news.example.org/a?b=1&amp;c=&quot;2&quot;\""), std::string::npos) << body;

  // A link of another scheme never reaches the href.
  const std::string other = BuildFeedMessage("c", "i", "javascript:alert(1)", "", "t", "", false);
  EXPECT_EQ(other.find("javascript"), std::string::npos);
  // The attribute stays, with an empty value; only the link is dropped.
  EXPECT_NE(other.find("href=\"\""), std::string::npos);
  // A date with a line break in it cannot add a header.
  const std::string injected =
      BuildFeedMessage("c", "i", "", "Mon, 02 Mar 2026 10:15:00 +0000\r\nBcc: x@example.org", "t", "", false);
  EXPECT_EQ(injected.find("\r\nBcc:"), std::string::npos) << injected;
  // CR and LF each become a blank, hence the two blanks before Bcc: the rest of the value stays
  // inside the Date line.
  EXPECT_NE(injected.find("\r\nDate: Mon, 02 Mar 2026 10:15:00 +0000  Bcc: x@example.org\r\n"), std::string::npos);
  // Atom dates are rewritten as RFC 822 dates.
  const std::string atom = BuildFeedMessage("c", "i", "", "2026-03-05T06:00:00Z", "t", "", true);
  // The last argument of the call above is true and marks the date as an Atom one; the calls
  // before it passed false and had their dates kept as given.
  const size_t date = atom.find("\r\nDate: ");
  ASSERT_NE(date, std::string::npos);
  // Only month and year are compared. The 40 characters start at the line break: 8 are the break
  // and "Date: ", which leaves 32 for the date.
  EXPECT_NE(atom.substr(date, 40).find("Mar 2026"), std::string::npos) << atom.substr(date, 40);
}

TEST(RSSURLTest, OnlyWebURLsToPublicAddressesAreFetched) {
  test::TScopedIMAPSettings settings(IMAPFolderSettings());
  // Covers other schemes, missing hosts, and loopback, private and link-local addresses. Among
  // them are IPv6 forms, an IPv4 address mapped into IPv6, and a user name before the host, where
  // the check has to look at what follows the @.
  for (const char* url : {"file:///etc/passwd", "ftp://example.org/feed", "gopher://x/", "http://", "https:///x",
                          "http://127.0.0.1/feed", "http://localhost:8080/", "http://10.1.2.3/", "http://[::1]/",
                          "http://169.254.169.254/latest", "https://192.168.0.1/", "http://172.20.0.1/",
                          "http://[fe80::1]/", "http://[::ffff:127.0.0.1]/", "http://user@127.0.0.1:80/"})
    EXPECT_FALSE(FeedURLAllowed(url)) << url;
  EXPECT_TRUE(FeedURLAllowed("http://93.184.216.34/feed"));
  // The scheme is compared without regard to case, and a bracketed IPv6 address may have a port.
  EXPECT_TRUE(FeedURLAllowed("HTTPS://[2001:db8::1]:8443/feed"));
  MailServer().Set(TMailServer::RSSAllowPrivateFeeds, true);
  // The option is set on the mail server, but the check is expected to follow it only after the
  // folder settings have been published from there.
  PublishIMAPFolderSettings(MailServer(), IMAPFolderSettings());
  EXPECT_TRUE(FeedURLAllowed("http://127.0.0.1/feed"));
  // The option lifts the refusal of private addresses only; the scheme is still checked.
  EXPECT_FALSE(FeedURLAllowed("file:///etc/passwd"));
}

// ---- feed files -------------------------------------------------------------------------

TEST(RSSFeedFileTest, SubscriptionsFollowRenamesAndDeletions) {
  // Gives every case a fresh list, as the actions change it in place. The entries have the form
  // mailbox=folder: one mailbox with two folders, a second in the same domain and one in another
  // domain, so an action that reaches too far shows.
  const auto feed = [] {
    TRSSFeed f;
    f.User_Folder = {"a@x.org=News", "b@x.org=News", "a@x.org=Other", "c@y.org=News"};
    return f;
  };
  const struct {
    TRSSAction Action;
    const char* Old;
    const char* New;
    std::vector<std::string> After;
  } cases[] = {
      {rssRenameUser, "A@x.org", "D@x.org", {"d@x.org=News", "b@x.org=News", "d@x.org=Other", "c@y.org=News"}},
      {rssRenameDomain, "x.org", "z.org", {"a@z.org=News", "b@z.org=News", "a@z.org=Other", "c@y.org=News"}},
      {rssDeleteUser, "a@x.org", "", {"b@x.org=News", "c@y.org=News"}},
      {rssDeleteDomain, "X.org", "", {"c@y.org=News"}},
  };
  for (const auto& c : cases) {
    TRSSFeed f = feed();
    EXPECT_TRUE(f.UserDomainAction(c.Old, c.New, c.Action));
    EXPECT_EQ(f.User_Folder, c.After) << c.Old;
  }
  TRSSFeed f = feed();
  f.Add("A@X.org", "News");
  // The list already had this entry at the front. Adding it again in another case leaves it once,
  // in lower case and now at the end.
  EXPECT_EQ(f.User_Folder.back(), "a@x.org=News");
  EXPECT_EQ(std::count(f.User_Folder.begin(), f.User_Folder.end(), "a@x.org=News"), 1);
  EXPECT_TRUE(f.Delete("a@x.org", ""));  // every folder of the mailbox
  EXPECT_EQ(f.User_Folder, (std::vector<std::string>{"b@x.org=News", "c@y.org=News"}));
  // The line above removed both entries of the mailbox, so nothing is left to delete and the
  // result is false.
  EXPECT_FALSE(f.Delete("a@x.org", "News"));
}

// Base of the tests that work with mailboxes and feed files. It gives each test a runtime folder
// of its own and, on request, a listener on the control service's pipe whose thread collects the
// commands for the test to read.
class RSSWorldTest : public test::MailboxTest {
protected:
  void SetUp() override {
    MailboxTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function only, so it has to be
    // asked for here before building on its result.
    if (HasFatalFailure()) return;
    MailServer().Set(TMailServer::RSSAllowPrivateFeeds, true);
    Publish();
    // Remembered before it is replaced, for TearDown to put back.
    FOldRuntime = RuntimeFolder();
    SetRuntimeFolder(FRuntime.Path());
  }
  void TearDown() override {
    // The thread uses members of this object, so it has to end before anything else is taken down.
    StopControl();
    SetRuntimeFolder(FOldRuntime);
    MailboxTest::TearDown();
  }
  // The control service's stand-in on its command pipe, recording the
  // arguments of every command and answering "OK".
  void StartControl() {
    FControl = std::make_unique<TPipeServer>(ServiceTypeName(stControl, false, false), 2000);
    // Leaves this function only, before the thread is started. StopControl allows for that by
    // asking joinable() first.
    ASSERT_TRUE(FControl->Listening());
    FControlThread = std::thread([this] {
      // Serves one command per connection and ends when Connect returns false, which is how
      // StopControl gets the thread to finish.
      while (FControl->Connect()) {
        std::string head, payload;
        if (!FControl->ReadStr(head, 8, true)) continue;
        // Bytes 4 to 6 hold the length, lowest byte first: 0x2C, 0x01, 0x00 make 300. The casts
        // matter, as a plain char may be signed and a byte from 0x80 up would then be extended
        // with ones.
        const uint32_t len = static_cast<unsigned char>(head[4]) | (static_cast<unsigned char>(head[5]) << 8) |
                             (static_cast<unsigned char>(head[6]) << 16);
        // The length counts 4 of the 8 bytes already read, so 300 leaves 296 to read. Below 4 the
        // unsigned subtraction would wrap to a huge number; such a command is dropped and the next
        // connection awaited.
        if (len < 4 || !FControl->ReadStr(payload, len - 4, true)) continue;
        std::vector<std::string> args;
        DecodeServiceCommandPayload(payload, args);
        {
          std::lock_guard<std::mutex> guard(FLock);
          FCommands.push_back(args);
        }
        // Answered only after the command is stored, so a sender that has read its OK can count on
        // finding it in Commands().
        FControl->WriteLenStr("OK");
      }
    });
  }
  void StopControl() {
    // TearDown calls this for every test, also for those that never started the listener or have
    // already stopped it.
    if (!FControl) return;
    // The order matters: Disconnect gets the thread out of its loop, join waits for it, and only
    // then may the pipe it uses be destroyed.
    FControl->Disconnect();
    if (FControlThread.joinable()) FControlThread.join();
    FControl.reset();
  }
  // Returns a copy made under the lock, as the thread may append while the test compares.
  std::vector<std::vector<std::string>> Commands() {
    std::lock_guard<std::mutex> guard(FLock);
    return FCommands;
  }
  TRSSFeed LoadFeed(const std::string& url) {
    TRSSFeed feed;
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. After a failed
    // load the test goes on with whatever the feed then holds.
    EXPECT_TRUE(feed.Load(RSSFeedFileName(url))) << url;
    return feed;
  }

  test::TempDir FRuntime;
  std::string FOldRuntime;
  std::unique_ptr<TPipeServer> FControl;
  std::thread FControlThread;
  // Guards FCommands, which the listener thread writes and the test thread reads.
  std::mutex FLock;
  std::vector<std::vector<std::string>> FCommands;
};

// Follows one map through adding, replacing, saving, renaming and deleting. After each step the
// map, the feed files and the commands sent so far have to agree, so the expected counts build on
// each other and the steps cannot be reordered freely.
TEST_F(RSSWorldTest, TheMapSubscribesAndAsksForARefresh) {
  StartControl();
  const std::string a = "http://feeds.example.org/a", b = "http://feeds.example.org/b",
                    c = "http://feeds.example.org/c";
  TRSSMapping map;
  // The URL "NULL" marks a folder as an RSS folder without any feed: no feed file is written and
  // no refresh requested.
  EXPECT_TRUE(map.Add("alice@example.org", "Plain", "NULL"));
  EXPECT_TRUE(map.IsRSS("Plain"));
  EXPECT_FALSE(map.IsRSS("Other"));
  EXPECT_FALSE(std::filesystem::exists(RSSFeedFileName("NULL")));
  EXPECT_TRUE(Commands().empty());

  ASSERT_TRUE(map.Add("Alice@example.org", "News", b));
  ASSERT_TRUE(map.Add("alice@example.org", "News", c));
  EXPECT_EQ(map.Get("news"), "");  // names keep their case (only INBOX is folded)
  // Every URL is followed by a bar, the last one too, in the order of adding.
  EXPECT_EQ(map.Get("News"), b + "|" + c + "|");
  ASSERT_EQ(Commands().size(), 2u);
  const std::vector<std::string> first = Commands()[0];
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[0], kRSSSyncCommand);
  EXPECT_EQ(first[1], b);
  // The command passes the address on as it was given, while the feed file below has it in lower
  // case.
  EXPECT_EQ(first[2], "Alice@example.org=News");
  EXPECT_EQ(LoadFeed(b).User_Folder, std::vector<std::string>{"alice@example.org=News"});

  // a|b| on a folder holding b and c: a comes, c goes (its file with it), b stays.
  EXPECT_TRUE(map.MultiAdd("alice@example.org", "News", a + "|" + b + "|"));
  // b was never removed, so it keeps its place and a is appended, although the argument named a
  // first.
  EXPECT_EQ(map.Get("News"), b + "|" + a + "|");
  EXPECT_TRUE(std::filesystem::exists(RSSFeedFileName(a)));
  EXPECT_FALSE(std::filesystem::exists(RSSFeedFileName(c)));
  // Two from the adds and one for a. Neither the URL that stayed nor the one that went asks for a
  // refresh.
  EXPECT_EQ(Commands().size(), 3u);

  // Saved and read back; the folder name is percent-encoded.
  ASSERT_TRUE(map.Add("alice@example.org", "My News/Sub_1", a));
  const std::string file = Dir / "rss.map";
  ASSERT_TRUE(map.SaveToFile(file));
  const std::string text = LoadFileToString(file, false, true, false);
  // The blank is written as %20, while the slash and the underscore stay as they are.
  EXPECT_NE(text.find("My%20News/Sub_1=" + a + "\r\n"), std::string::npos) << text;
  TRSSMapping back;
  ASSERT_TRUE(back.LoadFromFile(file));
  EXPECT_EQ(back.ToText(), text);
  EXPECT_TRUE(back.IsRSS("My News/Sub_1"));

  // A rename moves the folder and what lies below it, in the map and in the feed files.
  EXPECT_TRUE(map.Rename("alice@example.org", "My News", "Renamed"));
  EXPECT_FALSE(map.IsRSS("My News/Sub_1"));
  // Only the leading part of the name is replaced: "My News/Sub_1" becomes "Renamed/Sub_1" and
  // keeps its feed.
  EXPECT_EQ(map.Get("Renamed/Sub_1"), a + "|");
  // This feed has more than one subscription, as News holds it too, so the entry is searched for
  // and the list not compared as a whole.
  const std::vector<std::string> subs = LoadFeed(a).User_Folder;
  EXPECT_NE(std::find(subs.begin(), subs.end(), "alice@example.org=Renamed/Sub_1"), subs.end());
  EXPECT_EQ(std::find(subs.begin(), subs.end(), "alice@example.org=My News/Sub_1"), subs.end());
  // Three from before and one from adding a to "My News/Sub_1".
  EXPECT_EQ(Commands().size(), 4u) << "a rename asks for no refresh";

  // Deleting a folder unsubscribes its feeds; b had only that subscriber.
  EXPECT_TRUE(map.Delete("alice@example.org", "News"));
  EXPECT_FALSE(map.IsRSS("News"));
  EXPECT_FALSE(std::filesystem::exists(RSSFeedFileName(b)));
}

// A line break in a URL would add a mapping line of its own (INBOX as an
// RSS folder after a reload); a control byte in a folder or address would
// do the same in the feed file's subscriptions. The readers trim each line,
// so a blank at either end would be lost, and skip a line without a URL.
TEST_F(RSSWorldTest, ControlBytesInNamesAndURLsAreRefused) {
  // The listener has to run so that the empty command list at the end means that none was sent,
  // not that nobody took them.
  StartControl();
  const std::string url = "http://feeds.example.org/a";
  // Each row spoils one of the three values: line breaks, other control bytes up to 0x7f, or a
  // blank at an end. A blank inside a folder name is fine, as "My News" in the test above shows.
  const struct {
    const char* Email;
    const char* Folder;
    std::string URL;
  } cases[] = {
      {"alice@example.org", "News", url + "\r\nINBOX=null"},
      {"alice@example.org", "News", url + "\nINBOX=null"},
      {"alice@example.org", "News", url + "\x01"},
      {"alice@example.org", "News", url + "\x7f"},
      {"alice@example.org", "News\r\nINBOX", url},
      {"alice@example.org", "News\tx", url},
      {"alice@example.org\r\nbob@example.org", "News", url},
      {"alice@example.org", "News", " " + url},
      {"alice@example.org", "News", url + " "},
      {"alice@example.org", "News ", url},
      {" alice@example.org", "News", url},
  };
  TRSSMapping map;
  // One valid entry to start from, so that a refused call that changed or dropped existing entries
  // would show in the text.
  ASSERT_TRUE(map.Add("alice@example.org", "Old", "null"));
  const std::string before = map.ToText();
  for (const auto& c : cases) {
    // PrintToString escapes control bytes, which keeps the trace readable on one line.
    SCOPED_TRACE(testing::PrintToString(std::string(c.Email) + "|" + c.Folder + "|" + c.URL));
    EXPECT_FALSE(map.Add(c.Email, c.Folder, c.URL));
    EXPECT_FALSE(map.MultiAdd(c.Email, c.Folder, c.URL + "|"));
    EXPECT_EQ(map.ToText(), before);
  }
  EXPECT_FALSE(map.Add("alice@example.org", "News", ""));
  EXPECT_EQ(map.ToText(), before);
  // The new name of a rename has to pass the same rules, and a refusal leaves the old folder in
  // place.
  EXPECT_FALSE(map.Rename("alice@example.org", "Old", "New\r\nINBOX"));
  EXPECT_FALSE(map.Rename("alice@example.org", "Old", "New "));
  EXPECT_TRUE(map.IsRSS("Old"));
  EXPECT_EQ(map.ToText(), before);
  EXPECT_TRUE(Commands().empty());
  // A refusal has to come before any side effect: no command sent and no feed file written for the
  // URL.
  EXPECT_FALSE(std::filesystem::exists(RSSFeedFileName(url)));

  const std::string file = Dir / "rss.map";
  ASSERT_TRUE(map.SaveToFile(file));
  TRSSMapping back;
  ASSERT_TRUE(back.LoadFromFile(file));
  // The file is read back to show what a reload makes of it: no INBOX entry has come into being
  // and the text is unchanged.
  EXPECT_FALSE(back.IsRSS("INBOX"));
  EXPECT_EQ(back.ToText(), before);
}

// The subscriptions are made through TRSSManagement, without a map, and the rename comes from the
// account side. The feed file has to follow it, with the other subscriber untouched.
TEST_F(RSSWorldTest, ARenamedAccountKeepsItsFeeds) {
  ASSERT_TRUE(TRSSManagement::Add("http://f.example.org/x", "alice@example.org", "News", true));
  ASSERT_TRUE(TRSSManagement::Add("http://f.example.org/x", "bob@example.org", "News", true));
  AccountSaveCalls().RenameRSSUser("alice@example.org", "alicia@example.org");
  EXPECT_EQ(LoadFeed("http://f.example.org/x").User_Folder,
            (std::vector<std::string>{"alicia@example.org=News", "bob@example.org=News"}));
  // A feed file in the feeds folder keeps its XML form.
  const std::string xml = LoadFileToString(RSSFeedFileName("http://f.example.org/x"), false, true, false);
  // The file starts with the feed element itself, with no XML declaration before it; its lines end
  // in CRLF and the children are indented by two blanks.
  EXPECT_EQ(xml.rfind("<feed>", 0), 0u) << xml;
  EXPECT_NE(xml.find("\r\n  <url>http://f.example.org/x</url>"), std::string::npos) << xml;
}

// ---- refreshes against nginx ---------------------------------------------------------------

class RSSRefreshTest : public RSSWorldTest {
protected:
  // Sets up one nginx with two servers on the same document root, one plain and one with TLS, and
  // gives three mailboxes a News folder. Whole refreshes can then run from subscription to
  // delivered message.
  void SetUp() override {
    RSSWorldTest::SetUp();
    if (HasFatalFailure()) return;
    const test::TTestCertificates& certs = test::TTestCertificates::Get();
    GS_REQUIRE_CERTIFICATES(certs);
    // The plain server uses the port of the test server object; the TLS one needs a second port,
    // picked before the configuration text is made.
    FTLSPort = test::FreeLoopbackPort();
    // A member cannot be captured by value under its own name, so a local copy goes into the
    // lambda.
    const int tlsPort = FTLSPort;
    const auto config = test::NginxServer([&certs, tlsPort](test::TTestServer& s) {
      std::filesystem::create_directories(s / "www");
      std::filesystem::copy_file(certs.Good, s / "good.pem");
      std::ofstream(s / "www/feed.xml", std::ios::binary) << Fixture("rss2.xml");
      std::ofstream(s / "www/atom.xml", std::ios::binary) << Fixture("atom.xml");
      s.GiveToServer(s / "www");
      s.GiveToServer(s / "good.pem");
      const std::string root = "    root " + (s / "www") + ";\n";
      // The plain server also answers /moved with a 302 to the feed, for the redirect test. The
      // one PEM file is named for both certificate and key, so it has to hold both.
      return "  server {\n    listen 127.0.0.1:" + std::to_string(s.Port()) + ";\n" + root +
             "    location = /moved { return 302 /feed.xml; }\n  }\n" + "  server {\n    listen 127.0.0.1:" +
             std::to_string(tlsPort) + " ssl;\n    ssl_certificate " + (s / "good.pem") +
             ";\n    ssl_certificate_key " + (s / "good.pem") + ";\n" + root + "  }\n";
    });
    GS_REQUIRE_SERVER(FWeb, config);
    URL = "http://127.0.0.1:" + std::to_string(FWeb.Port()) + "/feed.xml";
    for (const char* who : {"alice@example.org", "bob@example.org", "carol@other.org"})
      std::filesystem::create_directories(Mailbox(who) + "News");
  }
  // Replaces the document behind the same URL, so the next refresh sees a feed that has changed
  // while its feed file and seen list stay.
  void ServeFeed(const std::string& fixture) {
    std::ofstream(FWeb / "www/feed.xml", std::ios::binary | std::ios::trunc) << Fixture(fixture);
  }
  std::string News(const std::string& who) { return Mailbox(who) + "News/"; }
  // Loads the feed file anew each time, so what one refresh remembers for the next has to have
  // been saved to disk. An empty argument means every subscriber; otherwise only the one named is
  // served.
  bool Refresh(const std::string& email = "") {
    TRSSFeed feed = LoadFeed(URL);
    return feed.Process(email);
  }

  test::TTestServer FWeb;
  int FTLSPort = 0;
  std::string URL;
};

std::set<std::string> FilesOf(std::initializer_list<const char*> ids) {
  std::set<std::string> names;
  // The id is hashed once more for the file name. For an item without guid and link the id is
  // itself a hash, so callers pass Md5(title) and the name is the hash of that hash.
  for (const char* id : ids) names.insert(Md5(id) + ".imap");
  return names;
}

// One feed through four refreshes: first delivery, nothing new, a changed document and a late
// subscriber. The file counts carry over from step to step, including the file removed by hand on
// the way.
TEST_F(RSSRefreshTest, NewItemsReachEverySubscriberOnce) {
  ASSERT_TRUE(TRSSManagement::Add(URL, "alice@example.org", "News", true));
  ASSERT_TRUE(TRSSManagement::Add(URL, "bob@example.org", "News", true));
  ASSERT_TRUE(Refresh());
  // The temporary string behind c_str() lives until the end of the full expression, and FilesOf
  // has copied what it needs by then.
  const std::set<std::string> first =
      FilesOf({"urn:harbour:1", "https://news.example.org/crane", Md5("Fog warning").c_str()});
  for (const char* who : {"alice@example.org", "bob@example.org"}) {
    EXPECT_EQ(ImapFiles(News(who)), first) << who;
    const std::set<std::string> journal = JournalOf(News(who), first);
    EXPECT_TRUE(std::includes(journal.begin(), journal.end(), first.begin(), first.end()))
        << who << ": " << ::testing::PrintToString(journal) << " of " << ::testing::PrintToString(first);
  }
  EXPECT_EQ(LoadFeed(URL).GUID, (std::vector<std::string>{"urn:harbour:1", "https://news.example.org/crane",
                                                           Md5("Fog warning")}));
  // The work folder of a refresh has to be gone once it is done.
  EXPECT_FALSE(std::filesystem::exists(LoadFeed(URL).WorkFolder()));
  // The file time is the item's date.
  const auto written = std::filesystem::last_write_time(News("alice@example.org") + Md5("urn:harbour:1") + ".imap");
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is compared with Unix seconds.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(written).time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(seconds), 1772446500.0, 2.0);  // 2026-03-02 10:15:00 UTC

  // Nothing new: nothing written, the feed file not saved.
  const std::string feedFile = RSSFeedFileName(URL);
  // Setting the file's time back by an hour makes a save visible; a rewrite within the clock's
  // resolution could otherwise go unseen.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(feedFile, old);
  // A gap made on purpose: the seen list decides what is delivered, not the files present, so bob
  // must stay at 2.
  std::filesystem::remove(News("bob@example.org") + Md5("urn:harbour:1") + ".imap");
  ASSERT_TRUE(Refresh());
  EXPECT_EQ(std::filesystem::last_write_time(feedFile), old);
  EXPECT_EQ(ImapFiles(News("bob@example.org")).size(), 2u) << "a seen item does not come back";

  // The changed feed: only its new item arrives; the seen list is the current ids.
  ServeFeed("rss2-changed.xml");
  ASSERT_TRUE(Refresh());
  // alice had 3 files and gets one; bob had 2 after the removal and gets one.
  EXPECT_EQ(ImapFiles(News("alice@example.org")).size(), 4u);
  EXPECT_EQ(ImapFiles(News("bob@example.org")).size(), 3u);
  EXPECT_TRUE(ImapFiles(News("bob@example.org")).count(Md5("urn:harbour:4") + ".imap"));
  // The list is replaced, not added to: the crane and fog items are no longer in the feed, so
  // their ids are gone.
  EXPECT_EQ(LoadFeed(URL).GUID, (std::vector<std::string>{"urn:harbour:4", "urn:harbour:1"}));

  // A new subscriber gets everything the feed holds; the others nothing more.
  ASSERT_TRUE(TRSSManagement::Add(URL, "carol@other.org", "News", true));
  // For a named subscriber the seen list does not hold items back: carol gets urn:harbour:1 too,
  // although it was listed. The name matches in any case.
  ASSERT_TRUE(Refresh("Carol@other.org=News"));
  EXPECT_EQ(ImapFiles(News("carol@other.org")), FilesOf({"urn:harbour:4", "urn:harbour:1"}));
  EXPECT_EQ(ImapFiles(News("bob@example.org")).size(), 3u);
  EXPECT_EQ(LoadFeed(URL).GUID, (std::vector<std::string>{"urn:harbour:4", "urn:harbour:1"}));
}

// One copy fails (a folder stands where the file should go): the copies
// after it are still journalled; only the failed one is not.
TEST_F(RSSRefreshTest, AFailedCopyKeepsOnlyItselfOutOfTheJournal) {
  ASSERT_TRUE(TRSSManagement::Add(URL, "alice@example.org", "News", true));
  std::set<std::string> all =
      FilesOf({"urn:harbour:1", "https://news.example.org/crane", Md5("Fog warning").c_str()});
  // The set is sorted, so this is the item with the lowest hash, whichever that is.
  const std::string blocked = *all.begin();
  // The x inside makes the folder non-empty, so it can be neither replaced by a rename nor removed
  // like an empty one.
  std::filesystem::create_directories(News("alice@example.org") + blocked + "/x");
  ASSERT_TRUE(Refresh());
  all.erase(blocked);
  const std::set<std::string> journal = JournalOf(News("alice@example.org"), all);
  EXPECT_TRUE(std::includes(journal.begin(), journal.end(), all.begin(), all.end()));
  // JournalOf has waited for the other names by now, so the absence is checked on a journal that
  // already holds the rest of the delivery.
  EXPECT_FALSE(journal.count(blocked));
}

TEST_F(RSSRefreshTest, SubscriptionsOutsideTheMailboxGetNothing) {
  const std::string bobs = Mailbox("bob@example.org") + "News";
  // The subscriptions are accepted and stored; the folder is checked on delivery. They try a
  // relative path with "..", the absolute path of another mailbox, and "..' steps written with
  // backslashes. The fourth names a mailbox that does not exist.
  ASSERT_TRUE(TRSSManagement::Add(URL, "alice@example.org", "../bob/News", true));
  ASSERT_TRUE(TRSSManagement::Add(URL, "alice@example.org", bobs, true));
  ASSERT_TRUE(TRSSManagement::Add(URL, "alice@example.org", "News\\..\\..\\bob\\News", true));
  ASSERT_TRUE(TRSSManagement::Add(URL, "nobody@example.org", "News", true));
  // The refresh itself counts as done, even though no subscriber could be given anything.
  ASSERT_TRUE(Refresh());
  EXPECT_TRUE(ImapFiles(bobs).empty());
  EXPECT_TRUE(ImapFiles(News("alice@example.org")).empty());
  // An absolute folder inside the subscriber's own mailbox is taken.
  ASSERT_TRUE(TRSSManagement::Add(URL, "bob@example.org", bobs, true));
  // Named by the mailbox alone, without "=folder". The three items reach bob although the feed has
  // been refreshed before.
  ASSERT_TRUE(Refresh("bob@example.org"));
  EXPECT_EQ(ImapFiles(bobs).size(), 3u);
}

TEST_F(RSSRefreshTest, HTTPSRedirectsAndRefusedAddresses) {
  // Over TLS with the test CA as the trust store.
  const std::string https = "https://localhost:" + std::to_string(FTLSPort) + "/atom.xml";
  // OpenSSL takes its trusted certificates from the file this variable names. It is removed right
  // after the refresh, as the environment is shared by all tests of the process.
  setenv("SSL_CERT_FILE", test::TTestCertificates::Get().CA.c_str(), 1);
  ASSERT_TRUE(TRSSManagement::Add(https, "alice@example.org", "News", true));
  TRSSFeed feed = LoadFeed(https);
  EXPECT_TRUE(feed.Process(""));
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(ImapFiles(News("alice@example.org")).size(), 2u);
  const std::string message = LoadFileToString(
      News("alice@example.org") + Md5("urn:uuid:1225c695-cfb8-4ebb-aaaa-80da344efa6b") + ".imap", false, true, false);
  // The XHTML content has to come through reading, filtering and message building unchanged.
  EXPECT_NE(message.find("<p>Winds <em>rising</em></p>"), std::string::npos) << message;

  // A redirect is followed, each target checked.
  const std::string moved = "http://127.0.0.1:" + std::to_string(FWeb.Port()) + "/moved";
  ASSERT_TRUE(TRSSManagement::Add(moved, "bob@example.org", "News", true));
  // The subscription belongs to the /moved address, which has a feed file of its own apart from
  // that of the target. The last part of the test relies on that.
  EXPECT_TRUE(LoadFeed(moved).Process(""));
  EXPECT_EQ(ImapFiles(News("bob@example.org")).size(), 3u);

  // Without the setting the loopback feed is refused: nothing fetched, nothing saved.
  MailServer().Set(TMailServer::RSSAllowPrivateFeeds, false);
  Publish();
  // Subscribing still works with the setting off; it is Process that refuses the address.
  ASSERT_TRUE(TRSSManagement::Add(URL, "carol@other.org", "News", true));
  EXPECT_FALSE(LoadFeed(URL).Process(""));
  EXPECT_TRUE(ImapFiles(News("carol@other.org")).empty());
  // This URL was not refreshed earlier in the test, so an empty seen list shows that the refused
  // refresh saved nothing.
  EXPECT_TRUE(LoadFeed(URL).GUID.empty());
}

// The refresh of every feed file, with notifications to the listeners.
TEST_F(RSSRefreshTest, AllFeedsAreRefreshedAndAnnounced) {
  // Takes the place of the groupware listener and writes each notification as one line, so the
  // test can compare the number of calls and their arguments at once.
  struct TRecorder final : ISMTPGroupware {
    bool SendNotificationMessage(int32_t Service, const std::string& Account, int32_t Action, int32_t Object,
                                 const std::string& Params, int32_t) override {
      // The lock allows for a notification that comes from another thread than the test's.
      std::lock_guard<std::mutex> guard(Lock);
      Lines.push_back(std::to_string(Service) + ";" + Account + ";" + std::to_string(Action) + ";" +
                      std::to_string(Object) + ";" + Params);
      return true;
    }
    std::mutex Lock;
    std::vector<std::string> Lines;
  } recorder;
  // The recorder lives on the stack of this test, so the former listener is kept and put back
  // below, before the recorder goes out of scope.
  ISMTPGroupware* before = SetSMTPGroupware(&recorder);
  TSMTPEngineSettings smtp = SMTPEngineSettings();
  // Switched on for this refresh only, and set to 0 again once the feeds are processed.
  smtp.NewMessageNotice = 1;
  SetSMTPEngineSettings(smtp);
  ASSERT_TRUE(TRSSManagement::Add(URL, "alice@example.org", "News", true));
  // A feed file that can be read but has no url element; Load has to pass over it and still
  // succeed.
  std::ofstream(RSSFeedsFolder() + "broken.dat") << "<feed><guid>x</guid></feed>";
  TRSSFeeds feeds;
  ASSERT_TRUE(feeds.Load());
  EXPECT_EQ(feeds.List.size(), 1u) << "a feed file without URL is skipped";
  EXPECT_TRUE(feeds.Process());
  smtp.NewMessageNotice = 0;
  SetSMTPEngineSettings(smtp);
  SetSMTPGroupware(before);
  EXPECT_EQ(ImapFiles(News("alice@example.org")).size(), 3u);
  // Three messages arrived but exactly one line is expected: the notice is given once for the
  // subscriber's folder, not for each message. It carries the folder's path and its name.
  EXPECT_EQ(recorder.Lines, std::vector<std::string>{"0;alice@example.org;0;0;" + News("alice@example.org") + ";News"});
}

}  // namespace
}  // namespace gs
