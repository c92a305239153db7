// Header, footer and top texts in the text parts of a message (dot-stuffing
// undone and redone, inline "data:" texts, failures handed on unchanged),
// and the recipient tags of "tags.dat": where the file is looked for, which
// sender and recipient sides they apply to, none for an SMS forward.
#include <gtest/gtest.h>

#include "smtp/SMTPUnitFinish.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "smtp/tests/SMTPMailCheck.h"
#include "smtp/tests/SMTPMailReadBack.h"

namespace gs {
namespace {

using test::TTestContentSecurity;

// A dot-stuffed alternative message: each body holds a line that starts
// with a dot.
const std::string kStuffedAlternative =
    "From: Ann <ann@remote.net>\r\nTo: bob@example.org\r\nSubject: hello\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain body\r\n...dots\r\n"
    "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html body</p>\r\n..x\r\n"
    "--b1--\r\n";

class HeaderFooterTest : public test::TDeliveryTest {
protected:
  std::string Config(const std::string& name, const std::string& text) {
    std::ofstream(ConfigFolder + name, std::ios::binary) << text;
    return name;
  }
  static std::string Text(const std::string& file) { return TTestContentSecurity::LoadFileText(file); }
  // The file without SMTP dot-stuffing, for the parsers.
  std::string Unstuffed(const std::string& file) {
    const std::string plain = ConvertDotStuffing(file, 1, false, Dir / "unstuffed.eml");
    EXPECT_FALSE(plain.empty());
    return plain;
  }
};

TEST_F(HeaderFooterTest, TextsGoIntoPlainAndHtmlPartsOfAStuffedMessage) {
  Config("head.txt", "HEAD for %%from%%");
  Config("head.html", "<b>HEAD</b>");
  Config("foot.txt", ".FOOT starts with a dot");
  Config("foot.html", "<i>FOOT</i>");
  Config("top.txt", "TOP");
  const std::string source = WriteFile("in.eml", kStuffedAlternative);
  TSMTPConnection c = Message("<ann@remote.net>", {"<bob@example.org>"});
  const std::string result =
      ApplyHeaderFooter(source, "head.txt;head.html", "foot.txt; foot.html ", "top.txt", &c, false, "", false, true);
  ASSERT_NE(result, source);
  EXPECT_TRUE(Exists(source));
  const std::string stuffed = Text(result);
  // The footer line that starts with a dot is stuffed like the body's.
  EXPECT_NE(stuffed.find("\r\n..FOOT starts with a dot\r\n"), std::string::npos) << stuffed;
  EXPECT_NE(stuffed.find("\r\n...dots\r\n"), std::string::npos) << stuffed;

  const std::string plain = Unstuffed(result);
  const test::TReadBack ours = test::ReadBackOurs(plain);
  ASSERT_EQ(ours.Parts.size(), 2u);
  EXPECT_EQ(ours.Subject, "hello");
  const auto check = [](const test::TReadBack& r, const char* who) {
    ASSERT_EQ(r.Parts.size(), 2u) << who;
    const std::string& text = r.Parts[0];
    const std::string& html = r.Parts[1];
    // Expanded for the connection; header first, then body, top, footer.
    const size_t head = text.find("HEAD for <ann@remote.net>"), body = text.find("plain body"),
                 dots = text.find("..dots"), top = text.find("TOP"), foot = text.find(".FOOT starts");
    EXPECT_EQ(text.rfind("text/plain: ", 0), 0u) << who << text;
    EXPECT_EQ(text.find("...dots"), std::string::npos) << who;  // unstuffed
    EXPECT_TRUE(head != std::string::npos && head < body && body < dots && dots < top && top < foot) << who << text;
    EXPECT_EQ(html.rfind("text/html: ", 0), 0u) << who << html;
    const size_t hh = html.find("<b>HEAD</b>"), hb = html.find("html body"), hf = html.find("<i>FOOT</i>");
    EXPECT_TRUE(hh != std::string::npos && hh < hb && hb < hf) << who << html;
    EXPECT_EQ(html.find("TOP"), std::string::npos) << who;
  };
  check(ours, "ours");
  std::vector<std::string> python;
  if (test::EmailPackageReport(plain, {"Subject"}, python)) {
    EXPECT_EQ(test::LinesStarting(python, "defect"), std::vector<std::string>{});
    EXPECT_EQ(test::LinesStarting(python, "part"),
              (std::vector<std::string>{"part 0 multipart/alternative", "part 1 text/plain", "part 1 text/html"}));
    EXPECT_EQ(test::LinesStarting(python, "text"),
              (std::vector<std::string>{"text HEAD for <ann@remote.net>", "text plain body", "text ..dots", "text TOP",
                                        "text .FOOT starts with a dot"}));
    EXPECT_TRUE(test::HasLine(python, "Subject: hello"));
  }
}

TEST_F(HeaderFooterTest, SpecPartsInlineTextsAndEmptyParts) {
  Config("h.html", "<u>H</u>");
  struct TCase {
    const char* Name;
    std::string Header;
    bool Inline;
    std::string Plain, Html;  // expected in each body ("" none added)
  } const cases[] = {
      // Nothing before ";": only the HTML body changes.
      {"html only", ";h.html", false, "", "<u>H</u>"},
      {"inline", "data:Caf%C3%A9+%u00e9;data:%3Cs%3EX%3C%2Fs%3E", true, "Caf\xC3\xA9 \xC3\xA9", "<s>X</s>"},
      // Inline parts without "data:" add nothing, and file names are not
      // read in inline mode.
      {"inline without data:", "h.html;data:%3Cs%3EY%3C%2Fs%3E", true, "", "<s>Y</s>"},
      {"missing file", "nothere.txt;h.html", false, "", "<u>H</u>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string source = WriteFile("in.eml",
                                         "Subject: s\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
                                         "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nP\r\n"
                                         "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>T</p>\r\n--b--\r\n");
    const std::string result = ApplyHeaderFooter(source, c.Header, "", "", nullptr, false, "", c.Inline, false);
    const test::TReadBack r = test::ReadBackOurs(result);
    ASSERT_EQ(r.Parts.size(), 2u);
    // A body left alone keeps its form (no line end before the boundary).
    EXPECT_EQ(r.Parts[0], "text/plain: " + (c.Plain.empty() ? std::string("P") : c.Plain + "\r\nP\r\n"));
    EXPECT_EQ(r.Parts[1], "text/html: " + (c.Html.empty() ? std::string("<p>T</p>") : c.Html + "\r\n<p>T</p>\r\n"));
  }
}

TEST_F(HeaderFooterTest, ResultFileByDeleteSourceAndFailures) {
  const std::string text = "Subject: s\r\n\r\n.line\r\n";
  // Nothing to add: a copy of its own, or the source itself.
  std::string source = WriteFile("a.eml", text);
  std::string result = ApplyHeaderFooter(source, "", ";", "none.txt", nullptr, false, "", false, true);
  EXPECT_NE(result, source);
  EXPECT_EQ(Text(result), text);
  EXPECT_EQ(ApplyHeaderFooter(source, "", "", "", nullptr, true, "", false, true), source);
  EXPECT_TRUE(Exists(source));

  // A new file with DeleteSource: the source goes, OutFile is the result.
  Config("h.txt", "H");
  result = ApplyHeaderFooter(source, "h.txt", "", "", nullptr, true, Dir / "out.eml", false, false);
  EXPECT_EQ(result, Dir / "out.eml");
  EXPECT_FALSE(Exists(source));
  EXPECT_NE(Text(result).find("H\r\n.line"), std::string::npos) << Text(result);

  // The result cannot be written: the message goes on unchanged, and no
  // half-written file is left.
  source = WriteFile("b.eml", text);
  // (its folder is a file)
  const std::string unwritable = source + "/out.eml";
  result = ApplyHeaderFooter(source, "h.txt", "", "", nullptr, false, unwritable, false, true);
  EXPECT_NE(result, source);
  EXPECT_EQ(Text(result), text);
  EXPECT_FALSE(Exists(unwritable));
  EXPECT_EQ(ApplyHeaderFooter(source, "h.txt", "", "", nullptr, true, unwritable, false, true), source);
  EXPECT_EQ(Text(source), text);
}

TEST(TagsText, LinesAndFlags) {
  struct TCase {
    std::string Text;
    TRecipientTags Tags;
  } const cases[] = {
      {"h.txt;h.html\nf.txt\nthree\nfour\n 6 \ntop.txt\nseven", {"h.txt;h.html", "f.txt", "top.txt", 6, false}},
      {"h.txt # the header\r\n// nothing\r\n\r\n\r\n12\r\n", {"h.txt", "", "", 12, false}},
      {"a\nb\nc\nd\nnot a number\ne", {"a", "b", "e", 0, false}},
      {"a\nb\nc\nd\n99999999999", {"a", "b", "", 0, false}},
      {"", {}},
  };
  for (const TCase& c : cases) {
    TRecipientTags tags;
    tags.SenderLocal = true;  // not the file's to say
    ParseTagsText(c.Text, tags);
    EXPECT_EQ(tags.HeaderSpec, c.Tags.HeaderSpec) << c.Text;
    EXPECT_EQ(tags.FooterSpec, c.Tags.FooterSpec) << c.Text;
    EXPECT_EQ(tags.TopSpec, c.Tags.TopSpec) << c.Text;
    EXPECT_EQ(tags.Flags, c.Tags.Flags) << c.Text;
    EXPECT_FALSE(tags.SenderLocal);
  }
}

TEST_F(HeaderFooterTest, TagsFileOfAServedSenderDomainOnly) {
  Config("tags.dat", "global.txt\n\n\n\n15\n");
  ForceDirectory(ConfigFolder + "example.org", true);
  Config("example.org/tags.dat", "own.txt\n\n\n\n2\n");
  // A folder named after a remote domain is never looked into.
  ForceDirectory(ConfigFolder + "remote.net", true);
  Config("remote.net/tags.dat", "remote.txt\n\n\n\n8\n");
  struct TCase {
    std::string From;
    bool IsLocal;
    std::string LocalEmail;
    std::string Header;
    bool SenderLocal;
  } const cases[] = {
      {"<ann@example.org>", false, "", "own.txt", true},
      {"<ann@remote.net>", false, "", "global.txt", false},
      {"<a@../config/example.org>", false, "", "global.txt", false},
      // A local session's account address counts, not the envelope.
      {"<ann@remote.net>", true, "ann@example.org", "own.txt", true},
      // Served, without a file of its own.
      {"<ann@other.org>", false, "", "global.txt", true},
      // No domain: the primary one.
      {"<>", false, "", "own.txt", true},
  };
  for (const TCase& c : cases) {
    TSMTPConnection m = Message(c.From, {"<x@remote.net>"});
    m.IsLocal = c.IsLocal;
    m.LocalUserEmail = c.LocalEmail;
    TRecipientTags tags;
    LoadTags(m, tags);
    EXPECT_EQ(tags.HeaderSpec, c.Header) << c.From;
    EXPECT_EQ(tags.SenderLocal, c.SenderLocal) << c.From;
  }
}

TEST_F(HeaderFooterTest, TagsApplyBySenderAndRecipientSide) {
  TSMTPConnection m = Message("<ann@example.org>", {"<bob@example.org>", "<zoe@remote.net>"});
  struct TCase {
    int32_t Flags;
    bool SenderLocal;
    bool ToLocal, ToRemote;
  } const cases[] = {
      {kTagLocalToRemote, true, false, true},
      {kTagLocalToLocal, true, true, false},
      {kTagRemoteToLocal, false, true, false},
      {kTagRemoteToRemote, false, false, true},
      {kTagLocalToRemote, false, false, false},
      {15, true, true, true},
      {0, true, false, false},
  };
  for (const TCase& c : cases) {
    TRecipientTags tags{"h.txt", "", "", c.Flags, c.SenderLocal};
    EXPECT_EQ(TagsApply(m, 0, tags), c.ToLocal) << c.Flags << " " << c.SenderLocal;
    EXPECT_EQ(TagsApply(m, 1, tags), c.ToRemote) << c.Flags << " " << c.SenderLocal;
  }
  // Flags without any text apply to nobody.
  EXPECT_FALSE(TagsApply(m, 1, TRecipientTags{"", "", "", 15, true}));
}

TEST_F(HeaderFooterTest, TaggedCopyButNotForAnSMSForward) {
  Config("h.txt", "TAG");
  TUserSetting pager = test::MakeAccount(aaUser, "pager@example.org");
  pager.Set(UserFields::ForwardTo, "boss@remote.net; SMS:+4312345");
  Accounts.Add(pager);
  Accounts.Add(test::MakeAccount(aaUser, "bob@example.org"));
  const TRecipientTags tags{"h.txt", "", "", 15, true};
  struct TCase {
    std::vector<std::string> To;
    bool Tagged;
  } const cases[] = {
      {{"<bob@example.org>"}, true},
      {{"<pager@example.org>"}, false},
      // Several recipients: the SMS gets its own copy later.
      {{"<pager@example.org>", "<bob@example.org>"}, true},
  };
  for (const TCase& c : cases) {
    TSMTPConnection m = Message("<ann@example.org>", c.To);
    const std::string stuffed = WriteFile("s.eml", "Subject: s\r\n\r\n..dot\r\n");
    const std::string copy = TagMessage(m, tags, stuffed);
    ASSERT_FALSE(copy.empty());
    EXPECT_NE(copy, stuffed);
    EXPECT_EQ(Text(copy), c.Tagged ? "Subject: s\r\n\r\nTAG\r\n..dot\r\n" : "Subject: s\r\n\r\n..dot\r\n") << c.To[0];
    EXPECT_EQ(CheckRecipientSMSForward(m), c.Tagged);
  }
}

// Final delivery with the tag entries served: tags for mail from a served
// domain to remote recipients change the remote copy only.
TEST_F(HeaderFooterTest, RemoteOnlyTagsThroughFinalDelivery) {
  Settings.RecipientTags = true;
  Apply();
  TSMTPDeliveryEntries table = SMTPDeliveryEntries();
  table.LoadTags = LoadTags;
  table.TagsApply = TagsApply;
  table.TagMessage = TagMessage;
  const TSMTPDeliveryEntries recorder = SetSMTPDeliveryEntries(table);
  Config("disclaimer.txt", "-- sent from example.org");
  ForceDirectory(ConfigFolder + "example.org", true);
  Config("example.org/tags.dat", "\ndisclaimer.txt\n\n\n2\n");
  Accounts.Add(test::MakeAccount(aaUser, "bob@example.org"));
  std::string local, remote;
  Entries.OnUser = [&](TSMTPConnection& c) { local = Text(c.FileName); };
  Entries.OnForward = [&](TSMTPConnection& c) { remote = Text(c.FileName); };
  TSMTPConnection c = Message("<ann@example.org>", {"<bob@example.org>", "<zoe@remote.net>"});
  const std::string original = Text(c.FileName);
  EXPECT_TRUE(FinishAll(c, false, false, "", false, true, true));
  SetSMTPDeliveryEntries(recorder);
  EXPECT_EQ(local, original);
  EXPECT_EQ(remote,
            "From: <ann@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: hi\r\n\r\nbody\r\n"
            "-- sent from example.org\r\n");
}

}  // namespace
}  // namespace gs
