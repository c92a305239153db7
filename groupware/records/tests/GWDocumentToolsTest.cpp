// The outside converters: the argument vectors they are started with (a
// recording stand-in program), the time-out, and the real Ghostscript and
// office converter on small documents, checked by poppler and Pillow.
#include "groupware/records/GWDocumentTools.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Components/Lib/StringUnitTrim.h"
#include "db/StructureUnit.h"
#include "groupware/records/tests/ConvertStandin.h"
#include "groupware/records/tests/RecordsTestSupport.h"
#include "groupware/records/tests/ToolRunner.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestServer.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::Exists;
using test::Get;
using test::Put;

// A one-page PDF showing Text in Helvetica, with a correct cross-reference table.
std::string OnePagePDF(const std::string& Text) {
  const std::string stream = "BT /F1 24 Tf 72 700 Td (" + Text + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

class DocumentToolsTest : public ::testing::Test {
protected:
  void SetUp() override { TPDFTools::Reset(); }
  void TearDown() override { TPDFTools::Reset(); }

  // Points the Ghostscript setting at Program and publishes it.
  void UseGhostscript(const std::string& Program) {
    MailServer().Set(TMailServer::GhostscriptPath, Program);
    Scoped.Publish(Settings);
    TPDFTools::Reset();
  }

  // A stand-in program that writes each argument on a line of its own to
  // Dir/args and, when its first argument names a device, an output file.
  std::string Recorder() {
    const std::string path = Dir / "recorder";
    Put(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + Dir.Path() + "/args\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> RecordedArgs() {
    std::vector<std::string> lines;
    std::string text = Get(Dir / "args"), line;
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }

  TGroupwareRecordsSettings Settings;
  test::TScopedRecordsSettings Scoped{Settings};
  test::TempDir Dir;
};

bool Has(const std::vector<std::string>& args, const std::string& arg) {
  for (const std::string& a : args)
    if (a == arg) return true;
  return false;
}

// The argument vector: the safe switches always, page bounds only when set,
// the source as one argument however it is named, and a non-ASCII source
// worked on through a temporary copy that is removed afterwards.
TEST_F(DocumentToolsTest, GhostscriptArgumentVector) {
  UseGhostscript(Recorder());
  ASSERT_TRUE(TPDFTools::GSEngineReady(false));

  const std::string odd = Dir / "-a \"b\"; c.pdf";
  Put(odd, "%PDF");
  std::string image = Dir / "thumb";
  ASSERT_TRUE(TPDFTools::CreatePDFImage(odd, Dir / "tmp", image));
  EXPECT_EQ(Dir / "thumb.png", image);
  std::vector<std::string> args = RecordedArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(odd, args.back());
  for (const char* want : {"-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=png16m", "-dFirstPage=1", "-dLastPage=1"})
    EXPECT_TRUE(Has(args, want)) << want;
  EXPECT_TRUE(Has(args, "-sOutputFile=" + image));

  // Page bounds of 0 and 0: none; a relative name that looks like an option
  // is passed as a path; "%" in the output stands for itself.
  ASSERT_TRUE(TPDFTools::GhostScript("-dangerous.pdf", "tmp", "txtwrite", Dir / "100%.txt", 0, 0));
  args = RecordedArgs();
  EXPECT_EQ("./-dangerous.pdf", args.back());
  EXPECT_TRUE(Has(args, "-sOutputFile=" + Dir / "100%%.txt"));
  for (const std::string& a : args)
    EXPECT_TRUE(a.rfind("-dFirstPage", 0) != 0 && a.rfind("-dLastPage", 0) != 0) << a;

  const std::string accented = Dir / "r\xc3\xa9sum\xc3\xa9.pdf";
  Put(accented, "%PDF");
  ASSERT_TRUE(TPDFTools::GhostScript(accented, Dir / "work", "png16m", Dir / "o.png", 1, 1));
  EXPECT_EQ(Dir / "work.pdf", RecordedArgs().back());
  EXPECT_FALSE(Exists(Dir / "work.pdf"));
  EXPECT_TRUE(Exists(accented));
}

// A missing program is found once: nothing runs until a forced refresh sees
// the new setting.
TEST_F(DocumentToolsTest, GhostscriptLookedUpOnceUnlessRefreshed) {
  UseGhostscript(Dir / "no-such-gs");
  EXPECT_FALSE(TPDFTools::GSEngineReady(false));
  std::string image = Dir / "x";
  EXPECT_FALSE(TPDFTools::CreatePDFImage(Dir / "a.pdf", Dir / "t", image));
  EXPECT_EQ("", TPDFTools::ExtractPDFText(Dir / "a.pdf", Dir / "t"));

  const std::string recorder = Recorder();
  MailServer().Set(TMailServer::GhostscriptPath, recorder);
  Scoped.Publish(Settings);
  EXPECT_FALSE(TPDFTools::GSEngineReady(false));
  EXPECT_TRUE(TPDFTools::GSEngineReady(true));
  EXPECT_EQ(recorder, LocateGhostscript());

  // A file that is not executable is no program.
  const std::string plain = Dir / "plain";
  Put(plain, "x");
  MailServer().Set(TMailServer::GhostscriptPath, plain);
  Scoped.Publish(Settings);
  EXPECT_EQ("", LocateGhostscript());
}

TEST_F(DocumentToolsTest, ConverterKilledAtItsTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunConverter({"sleep", "30"}, "", 200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(RunConverter({Dir / "missing-program"}, "", 200));
}

TEST(DocumentToolsUpload, UploadNameIsBase64WithSlashesTurned) {
  struct Case {
    const char* File;
    const char* Want;
  } cases[] = {
      {"/srv/files/Plan.docx", "UGxhbi5kb2N4.docx"},
      // Base64 of "???.odt" holds a "/".
      {"???.odt", "Pz8_Lm9kdA==.odt"},
      {"noext", "bm9leHQ="},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Want, TLibreOfficeConverter::UploadName(c.File)) << c.File;
}

// ---- the real programs (slow) ---------------------------------------------------------

bool PeerMissing(const std::string& program) {
  if (!TSpawnedProcess::FindProgram(program).empty()) return false;
  if (test::UnderCI()) ADD_FAILURE() << program << " is not installed";
  return true;
}

TEST_F(DocumentToolsTest, SlowGhostscriptRendersAndExtracts) {
  if (PeerMissing("gs")) GTEST_SKIP() << "Ghostscript is not installed";
  UseGhostscript("");
  const std::string pdf = Dir / "page.pdf";
  Put(pdf, OnePagePDF("Quarterly figures"));

  std::string image = Dir / "page";
  ASSERT_TRUE(TPDFTools::CreatePDFImage(pdf, Dir / "tmp", image));
  std::string size;
  bool missing = false;
  const int rc = test::RunPillow("print('%dx%d' % Image.open(sys.argv[1]).size)", {image}, size, missing);
  if (missing) GTEST_SKIP() << "Pillow is not installed";
  ASSERT_EQ(0, rc) << size;
  // US Letter at Ghostscript's default 72 dots per inch.
  EXPECT_EQ("612x792", Trim(size));

  const std::string text = TPDFTools::ExtractPDFText(pdf, Dir / "text");
  EXPECT_NE(std::string::npos, text.find("Quarterly figures")) << text;
  EXPECT_FALSE(Exists(Dir / "text"));
}

// Office documents to PDF, checked by poppler: an HTML page, a .docx made
// from it, and that .docx under a non-ASCII name through the temporary copy.
TEST_F(DocumentToolsTest, SlowOfficeConverterMakesPDFs) {
  if (PeerMissing("soffice") || PeerMissing("pdftotext")) GTEST_SKIP() << "the office converter or poppler is missing";
  const TLibreOfficeConverter office(Dir.Path());
  const std::string html = Dir / "notes.html";
  Put(html, "<html><body><p>Minutes of the meeting</p></body></html>");

  // HTML opens as a web page, which needs the Word filter named to be saved as .docx.
  ASSERT_TRUE(office.ConvertDocument(html, Dir / "t1", Dir / "out.docx", ":MS Word 2007 XML"));
  const std::string docx = Dir / "r\xc3\xa9sum\xc3\xa9.docx";
  ASSERT_EQ(0, std::rename((Dir / "out.docx").c_str(), docx.c_str()));

  ASSERT_TRUE(office.ConvertDocument(docx, Dir / "t2", Dir / "final.pdf", ""));
  EXPECT_FALSE(Exists(Dir / "t2.docx"));
  EXPECT_FALSE(Exists(Dir / "t2.pdf"));
  EXPECT_FALSE(Exists(Dir / "t2.profile"));
  std::string info, text;
  ASSERT_EQ(0, test::RunTool({"pdfinfo", Dir / "final.pdf"}, &info));
  const size_t pages = info.find("Pages:");
  ASSERT_NE(std::string::npos, pages) << info;
  EXPECT_EQ("1", Trim(info.substr(pages + 6, info.find('\n', pages) - pages - 6))) << info;
  ASSERT_EQ(0, test::RunTool({"pdftotext", Dir / "final.pdf", "-"}, &text));
  EXPECT_NE(std::string::npos, text.find("Minutes of the meeting")) << text;

  // A source the converter cannot read gives no result.
  EXPECT_FALSE(office.ConvertDocument(Dir / "missing.odt", Dir / "t3", Dir / "none.pdf", ""));
  EXPECT_FALSE(Exists(Dir / "none.pdf"));
}

// The online converter gets the form the service reads; a refusing service
// leaves no result.
TEST_F(DocumentToolsTest, SlowOnlineConverterUploadsTheForm) {
  for (const char* mode : {"convert", "refuse"}) {
    test::TTestServer service;
    const test::TTestServer::TConfig config = test::ConvertStandinConfig(mode);
    GS_REQUIRE_SERVER(service, config);
    const std::string source = Dir / "Plan.docx";
    Put(source, std::string("PK\x03\x04 office bytes\r\n--\0end", 25));
    const std::string dest = Dir / (std::string(mode) + ".pdf");
    const bool converted = TLibreOfficeConverter::ConvertDocumentOnline(
        "http://127.0.0.1:" + std::to_string(service.Port()), source, dest);
    if (std::string(mode) == "refuse") {
      EXPECT_FALSE(converted);
      EXPECT_FALSE(Exists(dest));
    } else {
      ASSERT_TRUE(converted) << service.Output();
      EXPECT_EQ("converted pdf UGxhbi5kb2N4.docx 25", Get(dest));
    }
  }
}

}  // namespace
}  // namespace gs
