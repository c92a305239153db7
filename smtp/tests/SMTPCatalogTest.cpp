// Catalogs: GET of listed items and of files by name (quoted names,
// passwords, names kept inside the catalog folder), DIR listings, SENDTO
// (off unless switched on, obeyed only for a sender who logged in, limited),
// packages read back by bsdtar, the subject form and where the body's
// commands end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "Components/Lib/Base64.h"
#include "platform/ProcessSpawn.h"
#include "smtp/SMTPUnitCatalog.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

// One reply as its reader sees it: the lines of the text part (trailing
// empty lines dropped) and each attachment's name and bytes.
struct TCatalogMail {
  // The whole message as forwarded, headers included, for checks on header lines and on the
  // doubled leading dots that Lines no longer shows.
  std::string Raw;
  std::vector<std::string> Lines;
  // File name first, bytes second, both already decoded, in the order the parts stand in the
  // message.
  std::vector<std::pair<std::string, std::string>> Files;
};

// Cuts the message at its MIME boundary and tells the parts apart by position: the first is the
// text, the later ones are attachments. A message without a quoted boundary comes back with only
// Raw filled, so checks on Lines or Files then see empty vectors.
TCatalogMail ParseReply(const std::string& raw) {
  TCatalogMail mail;
  mail.Raw = raw;
  const size_t b = raw.find("boundary=\"");
  if (b == std::string::npos) return mail;
  // The 10 skips the characters of boundary=" itself. The CR LF in front belongs to the delimiter,
  // so no part ends with a stray line break, and the mention of the boundary in the header is not
  // taken for a delimiter.
  const std::string boundary = "\r\n--" + raw.substr(b + 10, raw.find('"', b + 10) - b - 10);
  std::vector<std::string> parts;
  for (size_t at = raw.find(boundary); at != std::string::npos;) {
    // A part runs from the end of one delimiter to the start of the next. What follows the closing
    // delimiter is pushed as a part too; it starts with the two closing dashes and, having no
    // header block, is dropped by the blank-line check below.
    const size_t next = raw.find(boundary, at + boundary.size());
    parts.push_back(raw.substr(at + boundary.size(), next == std::string::npos ? std::string::npos
                                                                               : next - at - boundary.size()));
    at = next;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t bodyAt = parts[i].find("\r\n\r\n");
    if (bodyAt == std::string::npos) continue;
    const std::string head = parts[i].substr(0, bodyAt), body = parts[i].substr(bodyAt + 4);
    if (i == 0) {
      EXPECT_NE(head.find("Content-Type: text/plain; charset=\"utf-8\""), std::string::npos) << head;
      // The bound includes body.size() so that a last line without CR LF is still read. For
      // "a\r\nb" start goes 0, 3, 6 and the loop ends; an empty body yields one empty line, which
      // the trimming below removes.
      for (size_t start = 0; start <= body.size();) {
        // When no CR LF is left, find gives npos and min turns it into the end of the body.
        const size_t end = std::min(body.find("\r\n", start), body.size());
        // A reader takes a doubled leading dot back.
        const size_t from = body.compare(start, 2, "..") == 0 ? start + 1 : start;
        mail.Lines.push_back(body.substr(from, end - from));
        start = end + 2;
      }
      while (!mail.Lines.empty() && mail.Lines.back().empty()) mail.Lines.pop_back();
    } else {
      // The search also matches the tail of filename=", so either header form gives the name. The
      // 6 is the length of name=" and skips to the first character of the value.
      const size_t n = head.find("name=\"");
      if (n == std::string::npos) continue;
      mail.Files.emplace_back(DecodeHeaderText(head.substr(n + 6, head.find('"', n + 6) - n - 6)),
                              Base64DecodeStr(body));
    }
  }
  return mail;
}

class CatalogTest : public test::TDeliveryTest {
protected:
  // The base set-up runs first because the folder, the definition and the forward hook below build
  // on what the base class provides. The definition is written after Folder is set, since its
  // paths are built from it.
  void SetUp() override {
    TDeliveryTest::SetUp();
    // The reply is read and parsed during the forward call itself, so the tests work on Sent and
    // do not need the message file later.
    Entries.OnForward = [this](TSMTPConnection& n) {
      Sent.push_back(ParseReply(test::TTestContentSecurity::LoadFileText(n.FileName)));
    };
    Folder = Dir / "files";
    Put(Folder + "/readme.txt", "hello");
    Put(Folder + "/my file.txt", "blank in the name");
    Put(Folder + "/.hidden", "not listed");
    Put(Folder + "/sub/deep.txt", "deeper");
    Put(Folder + "/pkg/a.txt", "first");
    Put(Folder + "/pkg/inner/b.txt", "second");
    Put(Dir / "secret.txt", "outside");
    Put(Dir / "outside/other.txt", "outside");
    // Both links sit inside the catalog folder but lead to existing targets outside it. A refusal
    // in the tests therefore comes from where they lead, not from a broken link.
    ASSERT_EQ(symlink((Dir / "secret.txt").c_str(), (Folder + "/link").c_str()), 0);
    ASSERT_EQ(symlink((Dir / "outside").c_str(), (Folder + "/outlink").c_str()), 0);
    WriteDefinition();
    Catalog = test::MakeAccount(aaCatalog, "cat@example.org");
    Catalog.Set(CatalogFields::CatalogFile, "catalog.xml");
    Catalog.Set(CatalogFields::CatalogGet, true);
    Catalog.Set(CatalogFields::CatalogDir, true);
  }

  // Creates the parent folders, then writes the file, replacing an earlier one. The path must
  // contain a slash: without one npos + 1 wraps to 0 and the folder name is empty. Binary mode
  // keeps CR LF and archive bytes as given.
  static void Put(const std::string& path, const std::string& text) {
    ForceDirectory(path.substr(0, path.find_last_of('/') + 1), true);
    std::ofstream(path, std::ios::binary) << text;
  }

  // The catalogs differ in one respect each test relies on: docs has items and a flat folder, deep
  // reaches into subfolders, locked wants its own password, plain has items but no folder, and
  // pkgs hands out packages. Items are written one to a line as name|path.
  void WriteDefinition() {
    // Name and children go in without escaping, so a text containing < or & would change the XML.
    const auto catalog = [](const std::string& name, const std::string& children) {
      return "<CATALOG><NAME>" + name + "</NAME>" + children + "</CATALOG>\r\n";
    };
    const std::string path = "<PATH>" + Folder + "</PATH>";
    Put(ConfigFolder + "catalog.xml",
        "<CATALOGS>\r\n" +
            catalog("docs", "<PATHENABLED>1</PATHENABLED>" + path + "<ITEMS>Readme|" + Folder +
                                "/readme.txt\r\nGone|" + Folder + "/missing.txt\r\n.dotted|" + Folder +
                                "/readme.txt</ITEMS>") +
            catalog("deep", "<PATHENABLED>1</PATHENABLED><RECURSIVE>1</RECURSIVE>" + path) +
            catalog("locked", "<PASS>s3cret</PASS><ITEMS>Readme|" + Folder + "/readme.txt</ITEMS>") +
            catalog("plain", "<ITEMS>Readme|" + Folder + "/readme.txt</ITEMS>") +
            catalog("pkgs", "<PATHENABLED>1</PATHENABLED><PACKAGE>1</PACKAGE><PACKAGENAME> bundle </PACKAGENAME>" +
                                path) +
            "</CATALOGS>\r\n");
  }

  // Sends a message with that body (and subject) to the catalog; the
  // replies land in Sent.
  void Ask(const std::string& body, const std::string& subject = "catalog", bool auth = false,
           const std::string& from = "<ann@remote.net>") {
    // Ask only adds to Sent; a test that counts replies must clear it first.
    TSMTPConnection c;
    c.FileName = WriteFile("request.eml", "From: Ann <ann@remote.net>\r\nTo: cat@example.org\r\nSubject: " + subject +
                                              "\r\n\r\n" + body + "\r\n");
    // The envelope sender is set apart from the From header, which stays ann, so a test can tell
    // which of the two a reply went to.
    c.From = from;
    c.Auth = auth;
    c.RemoteAddress = "192.0.2.7";
    // True is expected even for requests that produce no reply, such as an empty body or one
    // stopped by the SENDTO limit, so the result says nothing about whether a reply was sent.
    EXPECT_TRUE(HandleCatalog(c, Catalog, "<cat@example.org>"));
  }
  // The one reply to a body; fails the test when there is not exactly one.
  TCatalogMail Reply(const std::string& body) {
    // Clearing first makes the count cover this request alone. The check below is an EXPECT
    // because a fatal ASSERT cannot be used in a function that returns a value; an empty mail then
    // stands in for the missing reply.
    Sent.clear();
    Ask(body);
    EXPECT_EQ(Sent.size(), 1u) << body;
    return Sent.empty() ? TCatalogMail() : Sent[0];
  }

  std::string Folder;
  // The account handed to HandleCatalog. Tests change its fields between requests, and a change
  // stays in force for the rest of that test.
  TUserSetting Catalog;
  std::vector<TCatalogMail> Sent;
};

TEST_F(CatalogTest, CommandWords) {
  // Quotes join words but do not keep runs of blanks: "my  file.txt" comes out with a single
  // blank. A quote may open in mid-word, so do"cs x" is the one word docs x. An empty pair gives
  // an empty word, and an empty line gives one empty word, not an empty list.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"GET docs readme.txt", {"GET", "docs", "readme.txt"}},
      {"GET   docs  \"my  file.txt\"", {"GET", "docs", "my file.txt"}},
      {"GET \"\" x", {"GET", "", "x"}},
      {"get do\"cs x\" y", {"get", "docs x", "y"}},
      {"", {""}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(SplitCatalogCommand(line), words) << line;
}

TEST_F(CatalogTest, GetAnswers) {
  // A listed item whose file is gone is reported by the path from the definition, while a file
  // asked for by name is reported as it was typed.
  const std::string missing = Folder + "/missing.txt";
  struct TCase {
    // An empty Attached means the reply must carry no file. In the answers the name as typed comes
    // first and the attached file's name stands in brackets, so sub\\deep.txt is attached as
    // deep.txt.
    std::string Line, Answer, Attached, Content;
  } cases[] = {
      {"GET docs Readme", "Enclosed item Readme [readme.txt] from the catalog docs", "readme.txt", "hello"},
      {"GET DOCS readme.txt", "Enclosed item readme.txt [readme.txt] from the catalog docs", "readme.txt", "hello"},
      {"GET docs \"my file.txt\"", "Enclosed item my file.txt [my file.txt] from the catalog docs", "my file.txt",
       "blank in the name"},
      {"GET docs Gone", "File " + missing + " not found", "", ""},
      {"GET docs sub/deep.txt", "File sub/deep.txt not found", "", ""},
      {"GET deep sub\\deep.txt", "Enclosed item sub\\deep.txt [deep.txt] from the catalog deep", "deep.txt",
       "deeper"},
      {"GET deep ../secret.txt", "File ../secret.txt not found", "", ""},
      {"GET deep sub/../../secret.txt", "File sub/../../secret.txt not found", "", ""},
      {"GET deep " + Dir / "secret.txt", "File " + Dir / "secret.txt" + " not found", "", ""},
      {"GET deep link", "File link not found", "", ""},
      {"GET deep sub", "File sub not found", "", ""},
      {"GET deep \"read\tme.txt\"", "File read\tme.txt not found", "", ""},
      {"GET nosuch Readme", "Catalog or item nosuch not found", "", ""},
      {"GET plain other.txt", "Catalog or item other.txt not found", "", ""},
      {"GET locked Readme wrong", "Incorrect password", "", ""},
      {"GET locked Readme", "Incorrect password", "", ""},
      {"GET locked Readme s3cret", "Enclosed item Readme [readme.txt] from the catalog locked", "readme.txt",
       "hello"},
      {"GET pkgs nothere", "File nothere not found", "", ""},
  };
  // The secret.txt rows name a file that SetUp really creates, so "not found" there shows that the
  // path is held inside the folder. The plain row gets the "Catalog or item" wording because that
  // catalog has no folder to search.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    const TCatalogMail mail = Reply(c.Line);
    EXPECT_EQ(mail.Lines, std::vector<std::string>{c.Answer});
    if (c.Attached.empty()) {
      EXPECT_TRUE(mail.Files.empty());
    } else {
      ASSERT_EQ(mail.Files.size(), 1u);
      EXPECT_EQ(mail.Files[0].first, c.Attached);
      EXPECT_EQ(mail.Files[0].second, c.Content);
    }
  }
  // Every command of a message goes into one reply, in order.
  const TCatalogMail mail = Reply("GET docs Readme\r\nGET nosuch x\r\nGET deep sub/deep.txt");
  EXPECT_EQ(mail.Lines, (std::vector<std::string>{"Enclosed item Readme [readme.txt] from the catalog docs",
                                                  "Catalog or item nosuch not found",
                                                  "Enclosed item sub/deep.txt [deep.txt] from the catalog deep"}));
  // Three commands give three lines but two files: the failed one in the middle does not stop the
  // command after it.
  EXPECT_EQ(mail.Files.size(), 2u);
}

TEST_F(CatalogTest, ServerPasswordAndRights) {
  // This password belongs to the whole account and precedes the catalog name, unlike the PASS of a
  // single catalog, which follows the item.
  Catalog.Set(CatalogFields::CatalogPassword, "open sesame");
  // The password is the first word; the catalog and item follow it either way.
  EXPECT_EQ(Reply("GET \"open sesame\" docs Readme").Files.size(), 1u);
  EXPECT_EQ(Reply("GET wrong docs Readme").Lines, std::vector<std::string>{"Incorrect password"});
  // Without the password, docs is itself read as the password and fails.
  EXPECT_EQ(Reply("GET docs Readme").Lines, std::vector<std::string>{"Incorrect password"});
  Catalog.Set(CatalogFields::CatalogPassword, "");

  Catalog.Set(CatalogFields::CatalogGet, false);
  Catalog.Set(CatalogFields::CatalogDir, false);
  Catalog.Set(CatalogFields::CatalogSendTo, true);
  // The requests above were forwarded too; their calls must go before exactly one forward can be
  // expected.
  Entries.Calls.clear();
  const TCatalogMail mail = Reply("GET docs Readme\r\nDIR docs\r\nSENDTO bob@remote.net");
  EXPECT_EQ(mail.Lines, std::vector<std::string>(3, "Insufficient rights"));
  EXPECT_TRUE(mail.Files.empty());
  ASSERT_EQ(Entries.Only("forward").size(), 1u);
  // The refused SENDTO leaves the recipient alone: the reply goes to ann, not to bob.
  EXPECT_NE(Entries.Only("forward")[0].find("<ann@remote.net>;"), std::string::npos) << Entries.Only("forward")[0];
}

TEST_F(CatalogTest, DirListings) {
  TCatalogMail mail = Reply("DIR docs");
  ASSERT_GE(mail.Lines.size(), 1u);
  EXPECT_EQ(mail.Lines[0], "The docs catalog contains the following files:");
  const std::map<std::string, std::string> sizes = {
      {".dotted", "5"}, {"Readme", "5"}, {"readme.txt", "5"}, {"my file.txt", "17"}};
  std::vector<std::string> names;
  for (size_t i = 1; i < mail.Lines.size(); ++i) {
    const std::string& line = mail.Lines[i];
    // Folder lines have no comma, so find gives npos and the whole line, backslash included,
    // becomes the name.
    names.push_back(line.substr(0, line.find(',')));
    if (line.back() == '\\') continue;
    // Name, size and a time stamp.
    const std::string head = names.back() + ", " + (sizes.count(names.back()) ? sizes.at(names.back()) : "?") +
                             " bytes, ";
    // rfind with position 0 is a prefix test. A name not in sizes gets "?" as its size and so
    // fails here.
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    // The time stamp varies from run to run, so only its presence is checked, as more than eight
    // further characters.
    EXPECT_GT(line.size(), head.size() + 8) << line;
  }
  // Sorted so that the listing's own order does not matter. The comparison is by byte, which puts
  // the dot first and the capital R before the small letters.
  std::sort(names.begin(), names.end());
  // The listed items that exist, then the folder; no dot-files, no missing
  // items, no link that leads out of the folder.
  EXPECT_EQ(names, (std::vector<std::string>{".dotted", "Readme", "my file.txt", "pkg\\", "readme.txt", "sub\\"}));
  EXPECT_EQ(names.size() + 1, mail.Lines.size());
  // The message file keeps a leading dot doubled.
  EXPECT_NE(mail.Raw.find("\r\n..dotted, 5 bytes, "), std::string::npos);

  mail = Reply("DIR deep sub");
  ASSERT_EQ(mail.Lines.size(), 2u);
  EXPECT_EQ(mail.Lines[1].rfind("deep.txt, 6 bytes, ", 0), 0u) << mail.Lines[1];
  // A folder outside the catalog is not reported as an error; the reply holds just the heading, as
  // for an empty folder.
  for (const std::string& outside : std::vector<std::string>{"..", "sub/../..", "/etc", Dir.Path(), "outlink"}) {
    mail = Reply("DIR deep " + outside);
    EXPECT_EQ(mail.Lines, std::vector<std::string>{"The deep catalog contains the following files:"}) << outside;
  }
}

TEST_F(CatalogTest, SendToOnlyWhenSwitchedOnAndLoggedIn) {
  // The account's own switch is not enough: the server setting must be on as well.
  Catalog.Set(CatalogFields::CatalogSendTo, true);
  // The server's switch is off by default.
  EXPECT_EQ(Reply("SENDTO carl@remote.net").Lines, std::vector<std::string>{"Insufficient rights"});

  Settings.CatalogSendTo = true;
  Settings.CatalogSendToPerHour = 2;
  Apply();
  const auto target = [this] {
    const std::vector<std::string> forwards = Entries.Only("forward");
    return forwards.empty() ? std::string() : forwards.back().substr(8, forwards.back().find(' ', 8) - 8);
  };
  // Anyone else's reply goes to the envelope sender, not to the headers.
  Sent.clear();
  Ask("SENDTO carl@remote.net\r\nGET docs Readme", "catalog", false, "<envelope@remote.net>");
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(target(), "<envelope@remote.net>;");
  // Ignoring the SENDTO does not cost the sender the rest of the request: the GET is still
  // answered.
  EXPECT_EQ(Sent[0].Files.size(), 1u);

  // A sender who logged in sends it elsewhere, once per message and within
  // the hourly limit.
  for (int i = 0; i < 3; ++i) {
    Sent.clear();
    Ask("SENDTO <dora@remote.net>\r\nGET docs Readme\r\nGET docs Readme", "catalog", true);
    // With a limit of 2 the first two messages pass, so the SENDTO requests refused or ignored
    // earlier were not counted, and two GETs in one message count once. The third yields no reply
    // at all, not even one to the sender.
    if (i < 2) {
      ASSERT_EQ(Sent.size(), 1u);
      EXPECT_EQ(target(), "<dora@remote.net>;");
      EXPECT_EQ(Sent[0].Files.size(), 2u);
    } else {
      EXPECT_TRUE(Sent.empty());
      EXPECT_TRUE(Logged("Catalog reply to <dora@remote.net> not sent: SENDTO limit reached"));
    }
  }
  // SENDTO alone: a reply whose text is empty.
  Sent.clear();
  // MAILTO works as SENDTO does. This reply goes out although the messages to dora have reached
  // their limit.
  Ask("MAILTO erin@remote.net", "catalog", true);
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(target(), "<erin@remote.net>;");
  EXPECT_TRUE(Sent[0].Lines.empty());
}

TEST_F(CatalogTest, PackagesReadBackByBsdtar) {
  if (test::FindTool("bsdtar").empty()) {
    // Under CI a missing tool is a failure, so the test cannot drop out there unnoticed; elsewhere
    // it is merely skipped.
    if (test::UnderCI()) FAIL() << "bsdtar is not installed";
    GTEST_SKIP() << "bsdtar is not installed";
  }
  const TCatalogMail mail = Reply("GET pkgs pkg");
  // For a package the brackets hold the requested folder, and the archive's name comes first. The
  // blanks around the configured name are trimmed and .zip is added.
  EXPECT_EQ(mail.Lines, std::vector<std::string>{"Enclosed item bundle.zip [pkg] from the catalog pkgs"});
  ASSERT_EQ(mail.Files.size(), 1u);
  EXPECT_EQ(mail.Files[0].first, "bundle.zip");
  Put(Dir / "got.zip", mail.Files[0].second);
  std::string out;
  ASSERT_EQ(RunProgram({"bsdtar", "-tf", Dir / "got.zip"}, &out), 0) << out;
  std::vector<std::string> entries;
  // Folder entries end in a slash and are left out, so the test holds whether or not the archive
  // stores them.
  for (const std::string& line : SplitText(out, '\n'))
    if (!line.empty() && line.back() != '/') entries.push_back(line);
  std::sort(entries.begin(), entries.end());
  // Entry names are relative to the requested folder, with no leading pkg/.
  EXPECT_EQ(entries, (std::vector<std::string>{"a.txt", "inner/b.txt"}));
  // bsdtar changes into the -C folder before unpacking, so it has to exist.
  ForceDirectory(Dir / "unpacked", true);
  ASSERT_EQ(RunProgram({"bsdtar", "-xf", Dir / "got.zip", "-C", Dir / "unpacked"}, &out), 0) << out;
  EXPECT_EQ(test::TTestContentSecurity::LoadFileText(Dir / "unpacked/inner/b.txt"), "second");
  EXPECT_EQ(test::TTestContentSecurity::LoadFileText(Dir / "unpacked/a.txt"), "first");
}

TEST_F(CatalogTest, WhereCommandsComeFromAndEnd) {
  // No command, an unknown one, or a first line that is empty: no reply.
  for (const char* body : {"", "FETCH docs Readme", "\r\nGET docs Readme"}) {
    Sent.clear();
    Ask(body);
    EXPECT_TRUE(Sent.empty()) << body;
  }
  // An empty line or a lone "." ends the commands.
  EXPECT_EQ(Reply("GET nosuch a\r\n\r\nGET nosuch b").Lines.size(), 1u);
  // Had the second command been obeyed, there would be two "not found" lines.
  EXPECT_EQ(Reply("GET nosuch a\r\n.\r\nGET nosuch b").Lines.size(), 1u);
  // The subject form reads the subject only.
  Catalog.Set(CatalogFields::CatalogSubject, true);
  Sent.clear();
  // The body holds a command that would add its own "not found" line, so a single answer line
  // proves it was not read.
  Ask("GET nosuch body", "GET docs Readme");
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Lines, std::vector<std::string>{"Enclosed item Readme [readme.txt] from the catalog docs"});
  EXPECT_NE(Sent[0].Raw.find("\r\nSubject: Catalog server response\r\n"), std::string::npos);
  EXPECT_NE(Sent[0].Raw.find("\r\nTo: <ann@remote.net>\r\n"), std::string::npos) << Sent[0].Raw;
  // A definition that cannot be read has no catalogs.
  Catalog.Set(CatalogFields::CatalogFile, "missing.xml");
  Sent.clear();
  Ask("", "GET docs Readme");
  ASSERT_EQ(Sent.size(), 1u);
  // An unreadable definition still gets a reply, with the same words as an unknown catalog name.
  EXPECT_EQ(Sent[0].Lines, std::vector<std::string>{"Catalog or item docs not found"});
}

TEST_F(CatalogTest, ReplySenderAndRecipient) {
  // The setting picks the envelope sender of the reply: the empty one, the person who asked, or
  // the catalog's own address.
  const std::pair<TListSender, std::string> cases[] = {
      {lsEmpty, "from=<>"}, {lsSender, "from=<ann@remote.net>"}, {lsOwner, "from=<cat@example.org>"}};
  for (const auto& [kind, from] : cases) {
    Catalog.Set(CatalogFields::CatalogSender, kind);
    Entries.Calls.clear();
    Reply("GET nosuch x");
    ASSERT_EQ(Entries.Only("forward").size(), 1u);
    EXPECT_NE(Entries.Only("forward")[0].find(from), std::string::npos) << Entries.Only("forward")[0];
  }
  // Reply-To comes before From.
  Sent.clear();
  // Built by hand because Ask writes a fixed set of headers without Reply-To.
  TSMTPConnection c;
  c.FileName = WriteFile("replyto.eml",
                         "From: ann@remote.net\r\nReply-To: Desk <desk@remote.net>\r\nSubject: x\r\n\r\nDIR nosuch\r\n");
  c.From = "<ann@remote.net>";
  Entries.Calls.clear();
  HandleCatalog(c, Catalog, "<cat@example.org>");
  ASSERT_EQ(Entries.Only("forward").size(), 1u);
  // Envelope sender and From both name ann, so desk can only have come from Reply-To. The prefix
  // test also fixes desk as the first recipient.
  EXPECT_EQ(Entries.Only("forward")[0].rfind("forward <desk@remote.net>;", 0), 0u) << Entries.Only("forward")[0];
}

}  // namespace
}  // namespace gs
