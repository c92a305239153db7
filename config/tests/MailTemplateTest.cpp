/*
 * Turns mail templates in a temporary folder into messages and checks the MIME tree that comes
 * out. Each test writes its own files, builds a TMailTemplate on mail.html or on a path without a
 * file, calls Materialize with the variables of TVarsInfo, and mostly parses the text back to
 * compare an outline of the parts and their decoded bodies. The last test checks the number source
 * TCIDGenerator on its own.
 */
#include <filesystem>

#include "config/tests/ConfigTestSupport.h"

namespace gs {
namespace {

// Data with every byte value, so the base64 round trip shows a lost byte.
const std::string kPicture = [] {
  // 7 shares no factor with 256, so 256 steps of i * 7 already give every byte value once; 600
  // steps go round more than twice. With the 8 signature bytes the picture is 608 bytes long.
  std::string s = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 600; ++i) s.push_back(static_cast<char>(i * 7));
  return s;
}();

class TVarsInfo : public TCustomMailInfo {
public:
  // The "&" in Name shows whether values are escaped for HTML. Picture holds a file name, so that
  // picture is found only if variables are filled in before the search for pictures.
  std::unique_ptr<TVarMap> CreateVariables() override {
    auto vars = std::make_unique<TVarMap>();
    vars->AddString("Name", "A & B");
    vars->AddString("Picture", "logo.png");
    return vars;
  }
};

class MailTemplateTest : public ::testing::Test {
protected:
  std::string Folder() const { return FDir.Path() + "/"; }
  std::string Write(const std::string& html) {
    test::WriteFile(FDir / "mail.html", html);
    return FDir / "mail.html";
  }
  test::TempDir FDir;
};

// Takes the number out of a bracketed ID: "<123>" has 5 characters, so substr(1, 3) gives "123".
// Anything without digits there makes stoll throw and fails the test.
int64_t Number(const std::string& id) { return std::stoll(id.substr(1, id.size() - 2)); }

TEST_F(MailTemplateTest, AttachesOnlyNamedLowerCasePicturesByContentID) {
  test::WriteFile(FDir / "logo.png", kPicture);
  test::WriteFile(FDir / "photo.JPG", "jpeg");
  // No tag names this file, so it must stay out of the message although its ending would qualify.
  test::WriteFile(FDir / "unused.png", "unused");
  test::WriteFile(FDir / "banner.jpg", "banner");
  std::filesystem::create_directories(FDir / "dir.png");  // a folder is no picture
  TMailTemplate tmpl(Write("<p>{Name}</p><img src=\"{Picture}\"><img src=\"logo.png\">"
                           "<img src=\"photo.JPG\"><img src=\"banner.jpg\">"));
  TVarsInfo info;
  const std::string text = tmpl.Materialize(info, nullptr);
  ASSERT_FALSE(text.empty());
  auto msg = test::ParseMessage(text);

  std::string outline;
  test::OutlineParts(*msg, outline);
  // Two pictures in name order: banner.jpg first, then logo.png.
  ASSERT_EQ(msg->PartCount(), 3) << outline;
  const std::string bannerId = msg->Part(1)->GetHeaderFirstAnsiString("Content-ID: ");
  const std::string logoId = msg->Part(2)->GetHeaderFirstAnsiString("Content-ID: ");
  // Pictures take their numbers in name order, so the banner gets n and the logo n + 1, although
  // the HTML names the logo first.
  EXPECT_EQ(Number(logoId), Number(bannerId) + 1);
  EXPECT_EQ(outline,
            "multipart/related\n"
            "  multipart/alternative\n"
            "    text/plain charset=utf-8 base64\n"
            "    text/html charset=utf-8 base64\n"
            "  image/jpg base64 inline:banner.jpg id=" + bannerId + "\n"
            "  image/png base64 inline:logo.png id=" + logoId + "\n");
  EXPECT_EQ(msg->GetHeaderFirstAnsiString("MIME-Version: "), "1.0");
  EXPECT_EQ(msg->GetHeader("Date: "), nullptr);

  // A link in the HTML carries the ID without its angle brackets, while the header keeps them.
  const std::string logoCid = "cid:" + logoId.substr(1, logoId.size() - 2);
  const std::string html = test::DecodedBody(*msg->Part(0)->Part(1));
  // The logo is named twice, once through the variable and once literally. Both places must share
  // one cid, as it is attached only once.
  EXPECT_EQ(html, "<p>A &amp; B</p><img src=\"" + logoCid + "\"><img src=\"" + logoCid +
                      "\"><img src=\"photo.JPG\"><img src=\"cid:" + bannerId.substr(1, bannerId.size() - 2) +
                      "\">");
  // The plain part is the HTML's text: entities decoded, no markup.
  const std::string plain = test::DecodedBody(*msg->Part(0)->Part(0));
  EXPECT_NE(plain.find("A & B"), std::string::npos) << plain;
  EXPECT_EQ(plain.find('<'), std::string::npos) << plain;
  EXPECT_EQ(test::DecodedBody(*msg->Part(2)), kPicture);
  EXPECT_EQ(test::DecodedBody(*msg->Part(1)), "banner");
}

TEST_F(MailTemplateTest, WithoutPicturesOrTemplateOnlyTheTextParts) {
  struct Case {
    bool writeTemplate;
    const char* html;
    const char* wantHTML;
  } cases[] = {
      {true, "<b>{Name}</b>", "<b>A &amp; B</b>"},
      {false, "", ""},  // a missing template file: empty text and HTML
  };
  for (const auto& c : cases) {
    const std::string path = c.writeTemplate ? Write(c.html) : FDir / "missing.html";
    TMailTemplate tmpl(path);
    TVarsInfo info;
    auto msg = test::ParseMessage(tmpl.Materialize(info, nullptr));
    std::string outline;
    test::OutlineParts(*msg, outline);
    EXPECT_EQ(outline,
              "multipart/related\n"
              "  multipart/alternative\n"
              "    text/plain charset=utf-8 base64\n"
              "    text/html charset=utf-8 base64\n");
    EXPECT_EQ(test::DecodedBody(*msg->Part(0)->Part(1)), c.wantHTML);
  }
}

TEST_F(MailTemplateTest, TemplateIsReadOnceAndAVanishedPictureRaises) {
  test::WriteFile(FDir / "logo.png", kPicture);
  TMailTemplate tmpl(Write("<img src=\"logo.png\">"));
  // Overwritten after the constructor ran but before the first Materialize. Finding the picture
  // below therefore proves that the constructor read the template.
  Write("changed");
  TVarsInfo info;
  const std::string first = tmpl.Materialize(info, nullptr);
  EXPECT_NE(first.find("image/png"), std::string::npos);
  // Pictures, unlike the template text, are read at each Materialize, so the second call fails.
  std::filesystem::remove(FDir / "logo.png");
  EXPECT_ANY_THROW(tmpl.Materialize(info, nullptr));
}

TEST(CIDGeneratorTest, RunsOnFromTheStartTime) {
  const int64_t before = std::time(nullptr);
  TCIDGenerator generator;
  const int64_t first = std::stoll(generator.Generate());
  // The first number comes from the clock in seconds, so it must lie between the two readings
  // around it.
  EXPECT_GE(first, before);
  EXPECT_LE(first, static_cast<int64_t>(std::time(nullptr)));
  EXPECT_EQ(std::stoll(generator.Generate()), first + 1);
}

}  // namespace
}  // namespace gs
