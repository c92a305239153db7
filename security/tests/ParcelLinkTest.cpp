// Attachment links: the templates with their sections and placeholders,
// "parcellink.dat", the link headers and their hashes, and the whole action
// against a scripted groupware service on the command pipe's socket (each
// step failing in turn), the message read back afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/Numbers.h"
#include "crypto/MD5.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitHooks.h"
#include "security/ContentSecuritySettings.h"
#include "security/ParcelLinkTemplates.h"
#include "security/ParcelLinkUnit.h"
#include "security/tests/ShortenerTestServer.h"
#include "smtp/tests/GroupwareStandIn.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "smtp/tests/SMTPMailReadBack.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestSupport.h"

#ifdef GS_HAVE_GMIME
#include <gmime/gmime.h>
#endif

namespace gs {
namespace {

// Checks the replacement of mail attachments by download links on three levels: rendering the link
// texts, reading and hashing the link headers, and the whole action on a message file. The action
// tests share a fixture with a store folder, published server settings and a scripted groupware
// service that logs its calls. A test builds a message, passes it to Run, then compares the result
// code, the call log, the stored files and the rewritten message. Event and attachment numbers
// start again at E1 and A1 with Restart, so expected paths and URLs depend on it. A planned
// failure is set with Fail before Run.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The leaf parts of a message file as GMime reads them: "type: decoded
// body"; false when GMime is not built in.
#ifdef GS_HAVE_GMIME
void GMimeLeaves(GMimeObject* obj, std::vector<std::string>& out) {
  // Multiparts only pass the walk on to their children, in order, so the list shows leaves from
  // first to last at any nesting depth. The parts fetched here belong to their container and are
  // not released.
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) GMimeLeaves(g_mime_multipart_get_part(mp, i), out);
    return;
  }
  // GMime hands out this string as a new allocation, so it is copied into the leaf and then freed
  // with g_free. The leaf's type is in lower case, whatever the message wrote.
  char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(obj));
  std::string leaf = LowerCaseAscii(type) + ": ";
  g_free(type);
  // A leaf that is no plain part, such as an embedded message, is still listed, but with its type
  // alone and nothing after the colon.
  if (GMIME_IS_PART(obj)) {
    GMimeStream* mem = g_mime_stream_mem_new();
    if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj)))
      g_mime_data_wrapper_write_to_stream(content, mem);
    // The byte array belongs to the memory stream. Its bytes must be copied into the leaf before
    // the stream is released two lines below.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    leaf.append(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(mem);
  }
  out.push_back(leaf);
}
#endif

// Parses the file with GMime as a second opinion beside the program's own reader. It returns false
// both when GMime is not built in and when the message cannot be parsed; leaves are appended, so
// callers pass an empty list.
bool GMimeReadBack(const std::string& file, std::vector<std::string>& leaves) {
#ifdef GS_HAVE_GMIME
  const std::string text = test::Get(file);
  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  if (msg) {
    GMimeLeaves(g_mime_message_get_mime_part(msg), leaves);
    g_object_unref(msg);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  g_mime_shutdown();
  // Only whether the pointer is null matters here; the object it named has already been released
  // and is not touched again.
  return msg != nullptr;
#else
  (void)file;
  (void)leaves;
  return false;
#endif
}

// ---- templates --------------------------------------------------------------------------

TEST(ParcelLinkTemplates, ParcelLinkFileGivesTheFirstTwoLinesThatCount) {
  // Comment lines are skipped and do not use up a place, but an empty line does: in the third row
  // it becomes the empty header and f.txt;f.html moves to the footer. A comment at the end of a
  // line is cut together with the blank before it. Missing lines give empty strings.
  const struct {
    const char* Text;
    const char* Header;
    const char* Footer;
  } cases[] = {
      {"h.txt;h.html\r\nf.txt;f.html\r\nignored\r\n", "h.txt;h.html", "f.txt;f.html"},
      {"// the header\r\n# and the footer\r\nh.txt;h.html # header\r\nf.txt\r\n", "h.txt;h.html", "f.txt"},
      {"\r\nf.txt;f.html\r\n", "", "f.txt;f.html"},  // an empty line counts
      {"only.txt", "only.txt", ""},
      {"", "", ""},
      {"// nothing but comments\n#\n", "", ""},
  };
  for (const auto& c : cases) {
    const TParcelLinkTexts texts = ParseParcelLinkFile(c.Text);
    EXPECT_EQ(texts.Header, c.Header) << c.Text;
    EXPECT_EQ(texts.Footer, c.Footer) << c.Text;
  }
}

TEST(ParcelLinkTemplates, SectionsKeptOrRemoved) {
  // With Keep, only the tags go and the content stays; without it, tags and content both go, for
  // every pair in the text. A tag without its partner in the right order leaves the text
  // untouched, so a broken template shows its tags instead of losing text.
  const struct {
    const char* Text;
    bool Keep;
    const char* Expected;
  } cases[] = {
      {"a<s>b</s>c<s>d</s>e", true, "abcde"},
      {"a<s>b</s>c<s>d</s>e", false, "ace"},
      {"a<s>b", false, "a<s>b"},           // no closing tag: left alone
      {"a</s>b<s>c", true, "a</s>b<s>c"},  // closing before opening
      {"<S>x</S>", false, "<S>x</S>"},     // tags match by case
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplyTemplateSection(c.Text, "s", c.Keep), c.Expected) << c.Text;
}

// Feeds the renderer one or two fixed lines and a ZIP callback that counts its calls. The count
// lets a test see not only that a ZIP line is absent but also that no ZIP link was requested for
// it.
class RenderTest : public ::testing::Test {
protected:
  // The argument may be at most 2, the length of the array below. The input holds a callback bound
  // to this fixture, so it must not outlive the test.
  TParcelLinkTextInput Input(size_t lines) {
    TParcelLinkTextInput input;
    const TParcelLinkLine all[] = {{"report.pdf", 2048, "https://files.test/1"},
                                   {"photo.jpg", 3 * 1048576, "https://files.test/2"}};
    for (size_t i = 0; i < lines; ++i) input.Lines.push_back(all[i]);
    // The total is 2048 + 3145728 = 3147776 bytes, which the texts show as 3.00 MB. With an empty
    // ZipURL the callback returns false, which stands for a ZIP link that could not be made.
    input.Zip = [this](std::string& name, std::string& url, int64_t& total) {
      ++ZipCalls;
      name = "2016-01-28_1530.zip";
      url = ZipURL;
      total = 2048 + 3 * 1048576;
      return !url.empty();
    };
    return input;
  }
  int ZipCalls = 0;
  std::string ZipURL = "https://files.test/zip";
};

TEST_F(RenderTest, DefaultHeaderNumbersTheLinesAndOffersOneZip) {
  TParcelLinkTextInput two = Input(2);
  const std::string plain = RenderParcelLinkText(DefaultParcelLinkHeader(false), false, two);
  EXPECT_NE(plain.find("Download Link 1/2: report.pdf (2 kB): https://files.test/1\r\n"
                       "Download Link 2/2: photo.jpg (3.00 MB): https://files.test/2\r\n"),
            std::string::npos)
      << plain;
  EXPECT_EQ(Count(plain, "Download All (ZIP): 2016-01-28_1530.zip (3.00 MB): https://files.test/zip\r\n"), 1u)
      << plain;
  // No section tag may be left over, whether its section was kept or removed.
  EXPECT_EQ(plain.find("parcellink:"), std::string::npos) << plain;
  EXPECT_NE(plain.find(std::string(40, '_') + "\r\n\r\n"), std::string::npos);

  const std::string html = RenderParcelLinkText(DefaultParcelLinkHeader(true), true, two);
  // Comparing rfind(text, 0) with 0 asks whether the string starts with that text. The tests below
  // use the same form wherever the rest of a value may vary.
  EXPECT_EQ(html.rfind("<div class=\"tarnvek_parcellink\">", 0), 0u) << html;
  EXPECT_NE(html.find("Download Link 2/2: <a href=\"https://files.test/2\">photo.jpg</a> (3.00 MB)<br />"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("Download All (ZIP): <a href=\"https://files.test/zip\">2016-01-28_1530.zip</a>"),
            std::string::npos);
  // One call for each of the two renderings: the renderer keeps no ZIP link between calls. Asking
  // the service only once for several texts is therefore up to the caller that supplies the
  // callback.
  EXPECT_EQ(ZipCalls, 2);

  // One attachment: the ZIP line asks for two, and no ZIP link is made.
  const std::string one = RenderParcelLinkText(DefaultParcelLinkHeader(false), false, Input(1));
  EXPECT_NE(one.find("Download Link 1/1: report.pdf"), std::string::npos);
  EXPECT_EQ(one.find("ZIP"), std::string::npos) << one;
  EXPECT_EQ(ZipCalls, 2);
  // No ZIP link could be made: no line.
  ZipURL.clear();
  EXPECT_EQ(RenderParcelLinkText(DefaultParcelLinkHeader(false), false, Input(2)).find("ZIP"), std::string::npos);
}

TEST_F(RenderTest, ExpirySentenceAndDate) {
  TParcelLinkTextInput input = Input(1);
  input.ExpireDate = "2030/01/08";
  // A date alone does not bring up the expiry sentence. The number of days decides, and it has not
  // been set yet.
  const std::string none = RenderParcelLinkText(DefaultParcelLinkHeader(false), false, input);
  EXPECT_EQ(none.find("expire"), std::string::npos) << none;
  EXPECT_EQ(none.find("2030"), std::string::npos);
  input.Expiration = 7;
  const std::string seven = RenderParcelLinkText(DefaultParcelLinkHeader(false), false, input);
  // The date is printed as it was supplied and is not worked out from the 7 days. The HTML text
  // checked below has two blanks before the date, the plain text one.
  EXPECT_NE(seven.find("will expire on 2030/01/08 (7 days) and you"), std::string::npos) << seven;
  const std::string html = RenderParcelLinkText(DefaultParcelLinkHeader(true), true, input);
  EXPECT_NE(html.find("will expire on  2030/01/08 (7 days)"), std::string::npos) << html;

  const std::string tmpl =
      "<parcellink:expire>E %expire% %expiredate%</parcellink:expire><parcellink:noexpire>N %expire% "
      "[%expiredate%]</parcellink:noexpire>";
  // Zero days keeps the noexpire section, and %expiredate% becomes empty although ExpireDate is
  // still set, hence "N 0 []". With 3 days the other section stays and the same date appears.
  input.Expiration = 0;
  EXPECT_EQ(RenderParcelLinkText(tmpl, false, input), "N 0 []");
  input.Expiration = 3;
  EXPECT_EQ(RenderParcelLinkText(tmpl, false, input), "E 3 2030/01/08");
}

TEST_F(RenderTest, ValuesAreEscapedAndNeverReadAsMarkup) {
  TParcelLinkTextInput input = Input(0);
  // The first file name contains a placeholder and a section tag. Both must come out as plain
  // characters, so inserted values may not be scanned again for markup. The second line has a
  // javascript: address, for which %url% must turn out empty.
  input.Lines = {{"<b>&%url%<parcellink:expire>.pdf", 512, "https://files.test/a?x=1&y=\"2\""},
                 {"tiny", 600000, "javascript:alert(1)"}};
  const std::string tmpl =
      "<parcellink:template>[%file%|%FILE%|%size%|%index%/%count%|%url%]\n</parcellink:template>"
      "<parcellink:zip count=\"3\">zip</parcellink:zip><parcellink:zipper>";
  // Sizes change form with their magnitude: 512 stays "512 B", while 600000 / 1048576 = 0.572
  // gives "0.57 MB". %FILE% stays as written because placeholders match by case, and the zipper
  // tag stays because it only begins like the zip tag.
  EXPECT_EQ(RenderParcelLinkText(tmpl, false, input),
            "[<b>&%url%<parcellink:expire>.pdf|%FILE%|512 B|1/2|https://files.test/a?x=1&y=\"2\"]\n"
            "[tiny|%FILE%|0.57 MB|2/2|]\n<parcellink:zipper>");
  // The HTML form escapes the inserted values but not the template's own text: the brackets,
  // ampersand and quotes of the name and URL change, while the unknown tag at the end stays as it
  // is.
  EXPECT_EQ(RenderParcelLinkText(tmpl, true, input),
            "[&lt;b&gt;&amp;%url%&lt;parcellink:expire&gt;.pdf|%FILE%|512 B|1/2|"
            "https://files.test/a?x=1&amp;y=&quot;2&quot;]\n[tiny|%FILE%|0.57 MB|2/2|]\n<parcellink:zipper>");
  EXPECT_EQ(ZipCalls, 0);  // count 3, two attachments
  // An empty count sets no higher demand than two attachments meet. Inside the section %count% is
  // the number of attachments, here 2, while %url% and, in the next check, %file% belong to the
  // ZIP.
  EXPECT_EQ(RenderParcelLinkText("<parcellink:zip count=\"\">%count% %url%</parcellink:zip>", false, input),
            "2 https://files.test/zip");
  EXPECT_EQ(RenderParcelLinkText("<parcellink:zip>%file%</parcellink:zip>", false, input), "2016-01-28_1530.zip");
}

// ---- link headers -------------------------------------------------------------------------

TEST(ParcelLinkHeader, ParametersAndMalformedValues) {
  // The URL arrives as a base64 encoded word and must be decoded to UTF-8, so its last character
  // is the two bytes C3 A4. The path keeps its inner blank because the quotes delimit it.
  const TParcelLinkHeader h = ReadParcelLinkHeader(
      "path=\"/store/a b\"; hash=\"ABC\"; copy=\"1\"; url=\"=?utf-8?B?aHR0cHM6Ly9mLnRlc3Qvw6Q=?=\"; size=\"42\"; "
      "cid=\"c1\"; zipid=\"E1/A1\"");
  EXPECT_EQ(h.Path, "/store/a b");
  EXPECT_EQ(h.Hash, "ABC");
  EXPECT_EQ(h.Copy, "1");
  EXPECT_EQ(h.URL, "https://f.test/\xC3\xA4");
  EXPECT_EQ(h.Size, "42");
  EXPECT_EQ(h.CID, "c1");
  EXPECT_EQ(h.ZipID, "E1/A1");
  // Cut-off or misplaced pieces must neither crash the reader nor yield a hash, a web address or
  // the path "/a". In particular, "xpath" may not be taken for "path", nor may a parameter that
  // sits wholly inside quotes count as one.
  for (const char* bad : {"", ";", "path", "path=", "path=\"unterminated", "=\"x\"", "url=\"=?x?Q?", ";;;;url",
                          "xpath=\"/a\"", "\"path=/a\"", "path=\"\\"}) {
    const TParcelLinkHeader r = ReadParcelLinkHeader(bad);
    EXPECT_TRUE(r.Hash.empty() && r.URL.rfind("http", 0) != 0) << bad;
    EXPECT_NE(r.Path, "/a") << bad;
  }
}

TEST(ParcelLinkHeader, OnlyAHashUnderTheSecretIsTrusted) {
  const std::string secret = "s3cret", value = "https://files.test/E1/A1";
  // The hash is an HMAC-SHA256 written in hexadecimal, so 32 bytes give 64 characters. The second
  // row of the table builds it by hand from HMACSHA256 and StrToHex, which pins the formula
  // independently of ParcelLinkHash.
  const std::string hmac = ParcelLinkHash(secret, value);
  EXPECT_EQ(hmac.size(), 64u);
  // The older form is the MD5 of the secret followed directly by the value. It counts only when
  // the Legacy flag is set. An MD5 has 32 hexadecimal digits too, so one row offers the first 32
  // digits of the HMAC and expects a refusal.
  const std::string md5 = MD5String(secret + value, true);
  const struct {
    std::string Secret, Hash;
    bool Legacy, Valid;
  } cases[] = {
      {secret, hmac, false, true},
      {secret, StrToHex(HMACSHA256(secret, value), true), false, true},
      {secret, md5, true, true},
      {secret, md5, false, false},
      {secret, hmac.substr(0, 63) + (hmac.back() == '0' ? "1" : "0"), true, false},
      {secret, hmac.substr(0, 32), true, false},
      {"other", hmac, true, false},
      {"", ParcelLinkHash("", value), true, false},  // no secret: nothing is trusted
      {secret, "", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParcelLinkHashValid(c.Secret, value, c.Hash, c.Legacy), c.Valid) << c.Hash << " " << c.Legacy;
}

TEST(ParcelLinkHeader, WrittenValueReadsBack) {
  const std::string value = FormatParcelLinkHeader(1234, "Bericht \"Q1\" \xC3\xA4.pdf", "https://f.test/x", false);
  // A name with non-ASCII characters is written as an encoded word, which also keeps its quotes
  // from ending the parameter early. A plain name such as a.zip further down is written as it is.
  EXPECT_EQ(value.rfind("size=\"1234\"; name=\"=?", 0), 0u) << value;
  const TParcelLinkHeader back = ReadParcelLinkHeader(value);
  EXPECT_EQ(back.URL, "https://f.test/x");
  EXPECT_EQ(back.Size, "1234");
  // Quotes and backslashes come back as they were written.
  for (const std::string url : {"https://f.test/a\"b", "https://f.test/a\\b\\\\", "https://f.test/\"\\\""})
    EXPECT_EQ(ReadParcelLinkHeader(FormatParcelLinkHeader(1, "n", url, false)).URL, url);
  // An address that is not a web link is written as an empty url, while the other parameters stay.
  // The last argument adds all="true", the mark by which the ZIP link differs from a single file's
  // link.
  EXPECT_EQ(FormatParcelLinkHeader(5, "a.zip", "ftp://x", true), "size=\"5\"; name=\"a.zip\"; url=\"\"; all=\"true\"");
}

// ---- the action ---------------------------------------------------------------------------

const std::string kPart1 = "PDF-1 first report\r\n";
// The lengths matter: with their line ends kPart1 has 20 bytes and this text 25. Those numbers
// appear in the expected service calls, link texts and headers, so a changed text needs changed
// expectations.
const std::string kPart2 = "PDF-2 second, same name\r\n";

// Writes one base64 part for a message whose boundary is m1. Text in extra lands behind the last
// header line and before the blank line, so it must consist of complete header lines, each with
// its own line end.
std::string Attachment(const std::string& type, const std::string& name, const std::string& body,
                       const std::string& extra = std::string()) {
  return "--m1\r\nContent-Type: " + type + "; name=\"" + name + "\"\r\nContent-Disposition: attachment; filename=\"" +
         name + "\"\r\nContent-Transfer-Encoding: base64\r\n" + extra + "\r\n" + Base64EncodeStr(body) + "\r\n";
}

std::string MixedMessage(const std::string& parts) {
  return "From: Ann <ann@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"m1\"\r\n\r\n"
         "--m1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello Bob\r\n..dotted line\r\n" +
         parts + "--m1--\r\n";
}

// Carries a file name like an attachment, yet must stay in the message: neither this part nor the
// inline image below has a Content-Disposition. Tests add both to show that a name alone does not
// get a part stored.
const std::string kCalendar = "--m1\r\nContent-Type: text/calendar; method=REQUEST; name=\"invite.ics\"\r\n\r\n"
                              "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
const std::string kInlineImage =
    "--m1\r\nContent-Type: image/png; name=\"logo.png\"\r\nContent-ID: <logo1>\r\n\r\nPNG\r\n";

// A backup-services layer that names the groupware's attachment folder.
class TAttachmentStore final : public IBackupServices {
public:
  // Registers itself as the current layer and remembers the one it replaces. Path is declared
  // before FPrevious, so it is already filled when the object becomes reachable through the
  // registration.
  explicit TAttachmentStore(const std::string& Path) : Path(Path), FPrevious(SetBackupServices(this)) {}
  // Puts the earlier layer back. Objects of this type must therefore end in the reverse order of
  // their creation, or a layer that no longer exists would be registered again.
  ~TAttachmentStore() { SetBackupServices(FPrevious); }
  bool InitAccountsDatabase() override { return false; }
  bool DBLibraryAvailable() override { return false; }
  bool CopySchemaDatabase(int, const std::string&, const std::string&, const std::string&) override { return false; }
  bool MigrateDirectoryCache(const std::string&, const std::string&, const std::string&) override { return false; }
  void InitCalendarCore() override {}
  std::string CallGroupWareCommand(const std::string&, const std::vector<std::string>&) override { return ""; }
  std::string PrimaryDomainAdminEmail() override { return ""; }
  // The one answer that carries information. The other methods return false or an empty string or
  // do nothing, since the action's tests need only the folder.
  std::string CalendarAttachmentsPath() override { return Path; }
  bool SendComposedMessage(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  std::string Path;

private:
  IBackupServices* FPrevious;
};

// Runs the real action against the scripted service. Script, Restart and Fail control the service,
// Run executes one message, and Calls, ReadBack and LinkHeaders give the results to compare. The
// service's answers read fixture members, so the service must be gone before those members are.
class ParcelLinkActionTest : public test::TDeliveryTest {
protected:
  void SetUp() override {
    test::TDeliveryTest::SetUp();
    // The slash at the end is needed, because file names such as E1_A1 are appended to Store
    // without a separator.
    Store = Dir / "store/";
    ForceDirectory(Store, true);
    Attachments = std::make_unique<TAttachmentStore>(Store);
    Route = std::make_unique<test::TGroupwarePipeRoute>(Dir / "run");
    Settings.GroupwareServiceToken = "svc-token";
    Settings.GroupwareTimeout = 5000;
    Apply();
    MailServer().Set(TMailServer::GroupwareAdminUser, "gwadmin");
    MailServer().Set(TMailServer::ParcelLinkEnabled, true);
    MailServer().Set(TMailServer::ParcelLinkSecret, "s3cret");
    // Values set on the mail server are published before the action runs; the tests repeat this
    // call after each such change. The account added next must exist as well, since an unknown one
    // makes the action fail.
    PublishContentSecuritySettings(MailServer());
    Accounts.Add(test::MakeAccount(aaUser, "files@example.org"));
    Link.Active = true;
    Link.Account = "files@example.org";
    Link.GWParams = "EvnNote=ParcelLink";
    Restart();
  }
  void TearDown() override {
    // The service goes first because its answers use this fixture, then the pipe route and the
    // store layer, the reverse of SetUp. The settings are published after the base class has
    // cleaned up, so what is published is the state it leaves behind.
    Groupware.reset();
    Route.reset();
    Attachments.reset();
    test::TDeliveryTest::TearDown();
    PublishContentSecuritySettings(MailServer());
  }

  // Every command answers; FailAt names one ("GetAttachmentPath" steps by
  // their mode) and on which of its calls it fails.
  std::map<std::string, test::TGroupwareStandIn::TScript> Script() {
    // Wraps a successful answer so that it can be made to fail under the given step name. The
    // failure reply is an empty string unless another one is passed.
    auto answer = [this](const std::string& step, std::function<std::string(const std::vector<std::string>&)> ok,
                         std::string failure = std::string()) {
      return [this, step, ok, failure](const std::vector<std::string>& a) {
        std::lock_guard<std::mutex> guard(FLock);
        // Calls are counted only for the chosen step, and the count runs on past FailOn, so
        // exactly one call fails. With FailOn = 2 the first call succeeds, the second fails and
        // the third succeeds again. The lock also covers ok(a), which protects the event and
        // attachment counters.
        if (step == FailAt && ++FSeen[step] == FailOn) return failure;
        return ok(a);
      };
    };
    auto fixed = [answer](const std::string& step, const std::string& reply) {
      return answer(step, [reply](const std::vector<std::string>&) { return reply; });
    };
    std::map<std::string, test::TGroupwareStandIn::TScript> s = {
        {"LoginUser", fixed("LoginUser", "S1")},
        {"CreateUser", fixed("CreateUser", "1")},
        {"SubstituteUser", fixed("SubstituteUser", "1")},
        {"OpenGroup", fixed("OpenGroup", "G1")},
        {"OpenFolder", fixed("OpenFolder", "F1")},
        {"AddFolder", fixed("AddFolder", "1")},
        {"ProposeFreeFileName",
         answer("ProposeFreeFileName", [](const std::vector<std::string>& a) { return "free-" + a[2]; })},
        {"AddEventInfo", answer("AddEventInfo", [this](const std::vector<std::string>&) {
           return "E" + std::to_string(++FEvents);
         })},
        {"AddAttachment", answer("AddAttachment", [this](const std::vector<std::string>&) {
           return "A" + std::to_string(++FAttachments);
         })},
        {"GetLastError", fixed("GetLastError", "9")},
        {"DeleteAttachments", fixed("DeleteAttachments", "1")},
        {"DeleteEvent", fixed("DeleteEvent", "1")},
        {"LogoutUser", fixed("LogoutUser", "1")},
    };
    // This command serves several steps, so its step name comes from the arguments of each call
    // and the wrapper above does not fit. A ZIP request is recognised by "TICKET" in the event's
    // place; its last argument is then the list of attachments, not a mode.
    s["GetAttachmentPath"] = [this](const std::vector<std::string>& a) -> std::string {
      // a: name, folder, event (or "TICKET"), attachment (or the ZIP name), mode
      const std::string mode = a[2] == "TICKET" ? "ZIP" : a[4];
      std::lock_guard<std::mutex> guard(FLock);
      // A failed UNLOCK answers "0", the other modes an empty string. GetLastError always replies
      // "9" in this script, and that is where the expected code kParcelLinkGroupwareError9 comes
      // from.
      if (mode == FailAt && ++FSeen[mode] == FailOn) return mode == "UNLOCK" ? "0" : "";
      // The answer to LOCK is the file the action has to write, for example E1_A1 in the store.
      // Tests read that file to see what was stored.
      if (mode == "LOCK") return Store + a[2] + "_" + a[3];
      if (mode == "UNLOCK") return "1";
      if (mode == "URL") return "https://files.test/d/" + a[2] + "/" + a[3];
      if (mode == "TICKET") return "https://files.test/t/" + a[2] + "/" + a[3];
      return "https://files.test/zip/" + a[3] + "?" + a[4];
    };
    return s;
  }

  // A fresh stand-in (the old one leaves the socket first).
  void Restart() {
    Groupware.reset();
    // Numbering starts over, so the next run again stores E1_A1 and writes over the file of an
    // earlier run. The counters need no lock here because no service is running. A failure set by
    // Fail is not cleared, but once it has happened it does not happen again.
    FEvents = FAttachments = 0;
    Groupware = std::make_unique<test::TGroupwareStandIn>(Script());
  }
  void Fail(const std::string& step, int on = 1) {
    std::lock_guard<std::mutex> guard(FLock);
    FailAt = step;
    FailOn = on;
    // Clearing the counts makes "on" refer to calls from now on. Without it, calls of an earlier
    // case would bring the failure too early or let it pass unseen.
    FSeen.clear();
  }

  // Runs the action on a dot-stuffed message file.
  bool Run(const std::string& text, int32_t& code, bool authenticated = true) {
    C = Message("<ann@example.org>", {"<bob@example.org>"});
    // Replaces the content of the message's file with the test's text. The same text is kept in
    // Original, so a test can check that a failed run left every byte as it was.
    test::Put(C.FileName, text);
    // Decides whether link headers found on the message's parts may count at all. Without
    // authentication even a header with a valid hash is ignored.
    C.Auth = authenticated;
    Original = text;
    return ParcelLinkMessage(C, Link, &code, true);
  }
  // Selects log entries by their beginning. A short prefix can therefore cover several commands:
  // "Delete" finds DeleteAttachments and DeleteEvent in the order in which they were called.
  std::vector<std::string> Calls(const std::string& prefix) { return test::Only(Groupware->Calls(), prefix); }
  // The message file without its dot-stuffing, read back.
  test::TReadBack ReadBack() {
    // The unstuffed copy stays in the test's folder as plain.eml, and the GMime comparison reads
    // that file. ReadBack must therefore run before it.
    const std::string plain = ConvertDotStuffing(C.FileName, 1, false, Dir / "plain.eml");
    return test::ReadBackOurs(plain);
  }
  std::vector<std::string> LinkHeaders() {
    TRetained<TMailParser> msg(TMailParser::ParseFile(ConvertDotStuffing(C.FileName, 1, false, Dir / "h.eml"), false));
    std::vector<std::string> values;
    // A message without link headers gives an empty list. Otherwise the values come in header
    // order: one for each attachment and, where a ZIP link was made, that one last with
    // all="true".
    if (THeaderItems* items = msg ? msg->GetHeader(kParcelLinkHeader) : nullptr)
      for (THeaderItem* item : items->Items()) values.push_back(item->Value()->GetValue());
    return values;
  }

  std::string Store, Original;
  TContentFilterParcelLink Link;
  TSMTPConnection C;
  std::unique_ptr<TAttachmentStore> Attachments;
  std::unique_ptr<test::TGroupwarePipeRoute> Route;
  std::unique_ptr<test::TGroupwareStandIn> Groupware;

private:
  std::mutex FLock;
  std::string FailAt;
  int FailOn = 0;
  std::map<std::string, int> FSeen;
  int FEvents = 0, FAttachments = 0;
};

TEST_F(ParcelLinkActionTest, AttachmentsStoredAndReplacedByLinks) {
  int32_t code = -1;
  ASSERT_TRUE(Run(MixedMessage(Attachment("application/pdf", "report.pdf", kPart1) +
                          Attachment("application/octet-stream", "report.pdf", kPart2) + kCalendar + kInlineImage),
                  code));
  EXPECT_EQ(code, kParcelLinkOK);
  // Both files in the store, neither overwriting the other.
  EXPECT_EQ(test::Get(Store + "E1_A1"), kPart1);
  EXPECT_EQ(test::Get(Store + "E2_A2"), kPart2);

  const std::vector<std::string> calls = Groupware->Calls();
  ASSERT_GE(calls.size(), 8u);
  EXPECT_EQ(calls[0], "LoginUser gwadmin|svc-token");
  EXPECT_EQ(calls[1], "CreateUser S1|files@example.org");
  EXPECT_EQ(calls[2], "SubstituteUser S1|files@example.org");
  EXPECT_EQ(calls[3], "OpenGroup S1|*");
  // The second name proposal carries the first attachment's text.
  const std::vector<std::string> proposals = Calls("ProposeFreeFileName");
  ASSERT_EQ(proposals.size(), 2u);
  EXPECT_EQ(proposals[0], "ProposeFreeFileName F1|report.pdf");
  // Only the start is compared, because the time at the end changes with every run. AttSize=20 is
  // the decoded length of the first attachment, not the length of its base64 text.
  EXPECT_EQ(proposals[1].rfind("ProposeFreeFileName F1|report.pdf|AttName=free-report.pdf&AttDesc=free-report.pdf"
                               "&AttType=F&AttSize=20&AttParams=mimetype" +
                                   URLEncode("=") + "application" + URLEncode("/") + "pdf&AttTime=",
                               0),
            0u)
      << proposals[1];
  const std::vector<std::string> events = Calls("AddEventInfo");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].rfind("AddEventInfo F1|EvnClass=F&EvnShareType=U&EvnRID=free-report.pdf&EvnTitle=free-report.pdf"
                            "&EvnLocation=free-report.pdf&EvnComplete=20&EvnStartDate=",
                            0),
            0u)
      << events[0];
  EXPECT_NE(events[0].find("&EvnExpire=0&EvnNote=ParcelLink"), std::string::npos) << events[0];
  // The order is the rule being tested: the file is locked and written, then unlocked, and only
  // after that is its link requested.
  EXPECT_EQ(Calls("GetAttachmentPath F1|E1|A1"),
            (std::vector<std::string>{"GetAttachmentPath F1|E1|A1|LOCK", "GetAttachmentPath F1|E1|A1|UNLOCK",
                                      "GetAttachmentPath F1|E1|A1|URL"}));
  // The ZIP ticket for both, in a session of its own, asked once for all texts.
  const std::vector<std::string> zip = Calls("GetAttachmentPath F1|TICKET|");
  ASSERT_EQ(zip.size(), 1u);
  // Each file is named as event/attachment and followed by an encoded bar, %7C, the last one
  // included.
  EXPECT_NE(zip[0].find("|TICKET=E1/A1%7CE2/A2%7C"), std::string::npos) << zip[0];
  EXPECT_EQ(Calls("LoginUser").size(), Calls("LogoutUser S1").size());
  EXPECT_TRUE(Calls("Delete").empty());

  const test::TReadBack back = ReadBack();
  EXPECT_EQ(back.Subject, "files");
  // Five parts went in: body, two attachments, calendar and image. The two attachments are gone
  // and the link text has joined the body, which leaves three.
  ASSERT_EQ(back.Parts.size(), 3u);
  const std::string& text = back.Parts[0];
  EXPECT_EQ(text.rfind("text/plain: This email contains attachments", 0), 0u) << text;
  EXPECT_NE(text.find("Download Link 1/2: free-report.pdf (20 B): https://files.test/d/E1/A1"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Download Link 2/2: free-report.pdf (25 B): https://files.test/d/E2/A2"), std::string::npos);
  EXPECT_NE(text.find("Download All (ZIP): "), std::string::npos);
  EXPECT_NE(text.find("Hello Bob\r\n.dotted line"), std::string::npos) << text;
  EXPECT_EQ(back.Parts[1].rfind("text/calendar: BEGIN:VCALENDAR", 0), 0u);
  EXPECT_EQ(back.Parts[2].rfind("image/png: ", 0), 0u);
  // GMime finds the same parts: the stored attachments gone, the texts in.
  std::vector<std::string> peer;
  // When GMime is not available the comparison is left out on a developer's machine but counts as
  // a failure under CI, so that it cannot drop out unnoticed there.
  if (GMimeReadBack(Dir / "plain.eml", peer)) {
    ASSERT_EQ(peer.size(), 3u);
    EXPECT_NE(peer[0].find("Download Link 2/2: free-report.pdf (25 B): https://files.test/d/E2/A2"),
              std::string::npos)
        << peer[0];
    EXPECT_EQ(peer[1], "text/calendar: BEGIN:VCALENDAR\r\nEND:VCALENDAR");
    EXPECT_EQ(peer[2], "image/png: PNG");
  } else if (test::UnderCI()) {
    ADD_FAILURE() << "GMime (libgmime-3.0-dev) is required under CI";
  }
  // The file is dot-stuffed again.
  EXPECT_NE(test::Get(C.FileName).find("\r\n..dotted line"), std::string::npos);

  const std::vector<std::string> headers = LinkHeaders();
  // Two attachments and the ZIP link. The values are written without a hash parameter, as the
  // exact comparison of the first one shows.
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], "size=\"20\"; name=\"free-report.pdf\"; url=\"https://files.test/d/E1/A1\"");
  EXPECT_NE(headers[2].find("all=\"true\""), std::string::npos) << headers[2];
}

TEST_F(ParcelLinkActionTest, GroupwareFailureAtEachStepLeavesTheMessageWhole) {
  const std::string message = MixedMessage(Attachment("application/pdf", "a.pdf", kPart1) +
                                      Attachment("application/pdf", "b.pdf", kPart2));
  // Deleted is the expected clean-up, which depends on how far the step got. If AddAttachment
  // fails, only the event exists and only it is removed; from LOCK on the attachment goes first,
  // then its event. With two files the newer one is cleaned up before the older one, E2 before E1.
  const struct {
    const char* Step;
    int On;
    int32_t Code;
    std::vector<std::string> Deleted;
  } cases[] = {
      {"LoginUser", 1, kParcelLinkFailed, {}},
      {"SubstituteUser", 1, kParcelLinkFailed, {}},
      {"OpenGroup", 1, kParcelLinkFailed, {}},
      {"ProposeFreeFileName", 1, kParcelLinkFailed, {}},
      {"AddEventInfo", 1, kParcelLinkFailed, {}},
      {"AddAttachment", 1, kParcelLinkFailed, {"DeleteEvent F1|E1|0|;NORECOVERY"}},
      {"LOCK", 1, kParcelLinkGroupwareError9, {"DeleteAttachments F1|E1|A1", "DeleteEvent F1|E1|0|;NORECOVERY"}},
      {"UNLOCK", 1, kParcelLinkGroupwareError9, {"DeleteAttachments F1|E1|A1", "DeleteEvent F1|E1|0|;NORECOVERY"}},
      {"URL", 1, kParcelLinkFailed, {"DeleteAttachments F1|E1|A1", "DeleteEvent F1|E1|0|;NORECOVERY"}},
      // The second attachment fails: the first goes again too.
      {"AddEventInfo", 2, kParcelLinkFailed, {"DeleteAttachments F1|E1|A1", "DeleteEvent F1|E1|0|;NORECOVERY"}},
      {"UNLOCK",
       2,
       kParcelLinkGroupwareError9,
       {"DeleteAttachments F1|E2|A2", "DeleteEvent F1|E2|0|;NORECOVERY", "DeleteAttachments F1|E1|A1",
        "DeleteEvent F1|E1|0|;NORECOVERY"}},
  };
  for (const auto& c : cases) {
    // The new service comes before the failure is set, so that the case starts with an empty call
    // log and with numbers from E1 and A1.
    Restart();
    Fail(c.Step, c.On);
    int32_t code = -1;
    EXPECT_FALSE(Run(message, code)) << c.Step << c.On;
    EXPECT_EQ(code, c.Code) << c.Step << c.On;
    EXPECT_EQ(test::Get(C.FileName), Original) << c.Step << c.On;
    std::vector<std::string> deleted = Calls("Delete");
    EXPECT_EQ(deleted, c.Deleted) << c.Step << c.On;
    // A session that was opened must be closed exactly once even when a later step fails. If the
    // login itself fails, there is no session to close.
    EXPECT_EQ(Calls("LogoutUser").size(), std::string(c.Step) == "LoginUser" ? 0u : 1u) << c.Step;
  }
  // A folder that does not open is made once, then opened again.
  Restart();
  // Only the first OpenFolder call fails. The one after AddFolder succeeds, and the action goes on
  // to a normal result.
  Fail("OpenFolder", 1);
  int32_t code = -1;
  EXPECT_TRUE(Run(message, code));
  EXPECT_EQ(Calls("AddFolder"), std::vector<std::string>{"AddFolder G1|Files|F"});
}

TEST_F(ParcelLinkActionTest, WhatIsNotStored) {
  // Each case must be settled from the message alone. The check after the loop expects an empty
  // call log, so not even a login may have taken place. The signed message must stay whole because
  // any change to its parts would break the signature.
  const struct {
    std::string Text;
    int32_t Code;
  } cases[] = {
      {"From: a@example.org\r\nSubject: x\r\n\r\nplain\r\n", kParcelLinkNoAttachments},
      {"From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/signed; "
       "protocol=\"application/pkcs7-signature\"; boundary=\"m1\"\r\n\r\n--m1\r\nContent-Type: text/plain\r\n\r\nx\r\n" +
           Attachment("application/pkcs7-signature", "smime.p7s", "SIG") + "--m1--\r\n",
       kParcelLinkSigned},
      // A signature part, a calendar invitation and an inline image stay.
      {MixedMessage(Attachment("Application/PKCS7-Signature", "smime.p7s", "SIG") + kCalendar + kInlineImage),
       kParcelLinkNothingToStore},
      // A message that is itself the file.
      {"From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n\r\nPDF\r\n",
       kParcelLinkNothingToStore},
  };
  for (const auto& c : cases) {
    int32_t code = -1;
    EXPECT_FALSE(Run(c.Text, code)) << c.Text;
    EXPECT_EQ(code, c.Code) << c.Text;
    EXPECT_EQ(test::Get(C.FileName), c.Text);
  }
  EXPECT_TRUE(Groupware->Calls().empty());
  // Switched off in the settings.
  MailServer().Set(TMailServer::ParcelLinkEnabled, false);
  PublishContentSecuritySettings(MailServer());
  int32_t code = -1;
  const std::string message = MixedMessage(Attachment("application/pdf", "a.pdf", kPart1));
  EXPECT_FALSE(Run(message, code));
  EXPECT_EQ(code, kParcelLinkSwitchedOff);
  // An account that the server does not have is not made in the groupware.
  MailServer().Set(TMailServer::ParcelLinkEnabled, true);
  PublishContentSecuritySettings(MailServer());
  // The account is checked against the server's own list before the groupware is asked to create a
  // user. The failure may not leave a new user behind, and the message stays as it was.
  Link.Account = "nobody@example.org";
  EXPECT_FALSE(Run(message, code));
  EXPECT_EQ(code, kParcelLinkFailed);
  EXPECT_TRUE(Calls("CreateUser").empty());
  EXPECT_EQ(test::Get(C.FileName), message);
}

TEST_F(ParcelLinkActionTest, LinkHeadersOnPartsTrustedOnlyWithTheirHash) {
  const std::string oldURL = "https://files.test/d/E7/A7";
  const std::string held = Store + "held/big.bin";
  ForceDirectory(Store + "held", true);
  test::Put(held, "BIG FILE");
  const std::string outside = Dir / "outside.bin";
  test::Put(outside, "NOT IN THE STORE");
  const auto header = [](const std::string& params) { return "X-Tarnvek-ParcelLink: " + params + "\r\n"; };
  // The hash covers the URL only. The size and zipid beside it are what the link text and the ZIP
  // ticket use later, since the file itself is not stored again.
  const std::string urlHeader =
      header("url=\"" + oldURL + "\"; hash=\"" + ParcelLinkHash("s3cret", oldURL) + "\"; size=\"400\"; zipid=\"E7/A7\"");
  // Four parts, four outcomes. kept.pdf has a valid URL hash and keeps its link. forged.pdf is
  // hashed under another secret, so its own body is stored. big.bin has a valid path inside the
  // store, so the held file is stored in place of the stub. out.bin has a valid hash too, but its
  // path lies outside the store, so its own body "stub2" is stored.
  const std::string message =
      MixedMessage(Attachment("application/pdf", "kept.pdf", "X", urlHeader) +
              Attachment("application/pdf", "forged.pdf", kPart1,
                         header("url=\"https://evil.test/\"; hash=\"" + ParcelLinkHash("guess", "https://evil.test/") +
                                "\"")) +
              Attachment("application/octet-stream", "big.bin", "stub",
                         header("path=\"" + held + "\"; hash=\"" + ParcelLinkHash("s3cret", held) + "\"")) +
              Attachment("application/octet-stream", "out.bin", "stub2",
                         header("path=\"" + outside + "\"; hash=\"" + ParcelLinkHash("s3cret", outside) + "\"")));
  int32_t code = -1;
  ASSERT_TRUE(Run(message, code));
  // The valid link is reused as it is; the other three are stored.
  EXPECT_EQ(Calls("AddEventInfo").size(), 3u);
  EXPECT_EQ(Calls("ProposeFreeFileName F1|kept.pdf").size(), 0u);
  EXPECT_EQ(test::Get(Store + "E1_A1"), kPart1);
  EXPECT_EQ(test::Get(Store + "E2_A2"), "BIG FILE");
  EXPECT_EQ(test::Get(held), "BIG FILE");  // copied, not moved
  EXPECT_EQ(test::Get(Store + "E3_A3"), "stub2");
  EXPECT_EQ(test::Get(outside), "NOT IN THE STORE");
  const std::string text = ReadBack().Parts.at(0);
  // The 400 B come from the header; the part's body is the single letter X. The reused link keeps
  // its place as number 1 of 4.
  EXPECT_NE(text.find("Download Link 1/4: kept.pdf (400 B): " + oldURL), std::string::npos) << text;
  EXPECT_EQ(text.find("evil"), std::string::npos);
  const std::vector<std::string> zip = Calls("GetAttachmentPath F1|TICKET|");
  ASSERT_EQ(zip.size(), 1u);
  // The ticket list follows the order of the parts and mixes the old identifier E7/A7 with the new
  // ones.
  EXPECT_NE(zip[0].find("TICKET=E7/A7%7CE1/A1%7CE2/A2%7CE3/A3%7C"), std::string::npos) << zip[0];

  // From outside the same headers count for nothing: all four are stored.
  Restart();
  // The same message without authentication. The valid URL and path are ignored as well, so all
  // four bodies are stored, and no link header on the result may carry a hash.
  ASSERT_TRUE(Run(message, code, false));
  EXPECT_EQ(Calls("AddEventInfo").size(), 4u);
  EXPECT_EQ(test::Get(held), "BIG FILE");
  for (const std::string& value : LinkHeaders()) EXPECT_EQ(value.find("hash="), std::string::npos) << value;
}

TEST_F(ParcelLinkActionTest, TemplatesFromTheSettingsAndParcelLinkDat) {
  test::Put(ConfigFolder + "head.txt", "HEAD <parcellink:template>%index%=%file%;</parcellink:template>");
  test::Put(ConfigFolder + "head.html", "<p>HEAD <parcellink:template>%file%</parcellink:template></p>");
  test::Put(ConfigFolder + "foot.txt", "FOOT %count%<parcellink:template>%count%.</parcellink:template>");
  // The header names a plain and an HTML file, the footer only a plain one. The message below has
  // a body in both forms, so each form can be checked against its own template.
  test::Put(ConfigFolder + kParcelLinkFile, "// default texts\r\nhead.txt;head.html\r\nfoot.txt\r\n");
  const std::string message =
      "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m1\"\r\n\r\n"
      "--m1\r\nContent-Type: multipart/alternative; boundary=\"a1\"\r\n\r\n"
      "--a1\r\nContent-Type: text/plain\r\n\r\nplain body\r\n--a1\r\nContent-Type: text/html\r\n\r\n"
      "<p>html body</p>\r\n--a1--\r\n" +
      Attachment("application/pdf", "a&b.pdf", kPart1) + "--m1--\r\n";
  int32_t code = -1;
  ASSERT_TRUE(Run(message, code));
  test::TReadBack back = ReadBack();
  // The plain and the HTML body remain and the attachment is gone. The file's name keeps its
  // ampersand in the plain text but is escaped in the HTML text.
  ASSERT_EQ(back.Parts.size(), 2u);
  EXPECT_NE(back.Parts[0].find("HEAD 1=free-a&b.pdf;"), std::string::npos) << back.Parts[0];
  // Placeholders count only in the lines.
  EXPECT_NE(back.Parts[0].find("FOOT %count%1."), std::string::npos) << back.Parts[0];
  EXPECT_NE(back.Parts[1].find("<p>HEAD free-a&amp;b.pdf</p>"), std::string::npos) << back.Parts[1];
  // The footer names no HTML file: one blank, no default header there.
  EXPECT_EQ(Count(back.Parts[1], "HEAD"), 1u);

  // The action's own header files comes first; Anonymous links are tickets.
  test::Put(ConfigFolder + "own.txt", "OWN %url%<parcellink:template>[%url%]</parcellink:template>");
  Link.HeaderFile = "own.txt";
  Link.Anonymous = true;
  Restart();
  ASSERT_TRUE(Run(message, code));
  back = ReadBack();
  // The first %url% stands outside the line section and stays as it is; the second one is filled
  // in. The /t/ address shows that an anonymous link was requested with the mode TICKET and not
  // URL.
  EXPECT_NE(back.Parts[0].find("OWN %url%[https://files.test/t/E1/A1]"), std::string::npos) << back.Parts[0];
  EXPECT_EQ(back.Parts[0].find("HEAD"), std::string::npos);

  // An empty template file asks for no text at all.
  test::Put(ConfigFolder + "own.txt", "");
  Restart();
  ASSERT_TRUE(Run(message, code));
  back = ReadBack();
  EXPECT_EQ(back.Parts[0].find("OWN"), std::string::npos);
  EXPECT_EQ(back.Parts[0].find("Download"), std::string::npos) << back.Parts[0];
  // Without any link text the file is still stored and recorded: the one attachment gives one link
  // header.
  EXPECT_EQ(LinkHeaders().size(), 1u);
}

// Ticket links go to the shortening service only behind its switch; named
// links never do.
class ParcelLinkShortenTest : public ParcelLinkActionTest {
protected:
  // The shortening server is started once for all tests of this class and stopped after the last
  // one, while the groupware service is new for each test.
  static void SetUpTestSuite() { test::TShortenerSuite::Start(); }
  static void TearDownTestSuite() { test::TShortenerSuite::Stop(); }
  void SetUp() override {
    test::TShortenerSuite::Require();
    // Require can skip or fail the test. The base fixture is then not set up, and FReady stays
    // false to record that.
    if (IsSkipped() || HasFatalFailure()) return;
    FReady = true;
    ParcelLinkActionTest::SetUp();
    MailServer().Set(TMailServer::ShortenerURL, test::TShortenerSuite::URL());
    MailServer().Set(TMailServer::ShortenerCAFile, test::TTestCertificates::Get().CA);
    PublishContentSecuritySettings(MailServer());
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a skipped SetUp. Without this check the base fixture
    // would be taken down without ever having been set up.
    if (FReady) ParcelLinkActionTest::TearDown();
  }
  std::string Links() {
    std::string all;
    // A blank follows each URL, the last one included. Searching for an address with its blank
    // then matches the whole address and not just the start of a longer one.
    for (const std::string& value : LinkHeaders()) all += ReadParcelLinkHeader(value).URL + " ";
    return all;
  }

private:
  bool FReady = false;
};

TEST_F(ParcelLinkShortenTest, OnlyTicketsBehindTheSwitch) {
  const std::string message = MixedMessage(Attachment("application/pdf", "a.pdf", kPart1) +
                                           Attachment("application/pdf", "b.pdf", kPart2));
  const std::string shortLink = test::kTestShortLink;
  int32_t code = -1;
  Link.Anonymous = true;
  ASSERT_TRUE(Run(message, code));
  // The shortening service is configured at this point, yet the links stay long: its address alone
  // does not turn shortening on.
  EXPECT_EQ(Links().find(shortLink), std::string::npos) << Links();
  EXPECT_NE(Links().find("https://files.test/t/E1/A1 "), std::string::npos) << Links();

  MailServer().Set(TMailServer::ParcelLinkShorten, true);
  PublishContentSecuritySettings(MailServer());
  Restart();
  ASSERT_TRUE(Run(message, code));
  // Both tickets and the ZIP ticket.
  EXPECT_EQ(Links(), shortLink + " " + shortLink + " " + shortLink + " ");
  EXPECT_NE(ReadBack().Parts.at(0).find("Download Link 2/2: free-b.pdf (25 B): " + shortLink), std::string::npos);

  // A ticket the groupware does not give fails the step, short form or not.
  Restart();
  // The second TICKET call belongs to the second attachment. By then both files are stored, so the
  // clean-up takes four calls: an attachment and an event for each file.
  Fail("TICKET", 2);
  EXPECT_FALSE(Run(message, code));
  EXPECT_EQ(Calls("Delete").size(), 4u);
  EXPECT_EQ(test::Get(C.FileName), Original);

  Link.Anonymous = false;
  Restart();
  ASSERT_TRUE(Run(message, code));
  // Named links keep their long form although the switch is still on. The ZIP link is a ticket
  // even here, so it alone is shortened.
  EXPECT_EQ(Links().find("https://files.test/d/E1/A1 https://files.test/d/E2/A2 " + shortLink), 0u) << Links();
}

}  // namespace
}  // namespace gs
