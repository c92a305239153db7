// Cross-check with Debian's ytnef: from a TNEF file we write, it must save the
// same attachment files and the same RTF body that our decoder finds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mime/MimeHeaderValues.h"
#include "mime/MimeStreams.h"
#include "mime/MimeStructure.h"
#include "mime/RTFToolsUnit.h"
#include "mime/TNEFParserUnit.h"
#include "testsupport/TNEFWriter.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error, so the test checks first that the file exists.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads the body bytes of a part's window. EndPos is the last byte itself, hence the + 1: for the
// 15 bytes of "alpha contents\n" it lies 14 past StartBodyPos. The final resize cuts the buffer to
// what was really read.
std::string WindowBytes(TMailStructure* part) {
  TMimeStream* window = part->MimeStream();
  window->SeekBody();
  std::string out(static_cast<size_t>(window->EndPos() - window->StartBodyPos() + 1), '\0');
  out.resize(static_cast<size_t>(window->Read(out.data(), static_cast<int32_t>(out.size()))));
  return out;
}

TEST(TNEFPeer, YtnefSavesTheSameAttachmentsAndRtf) {
  const std::string ytnef = test::FindTool("ytnef");
  if (ytnef.empty()) {
    // Under CI a missing tool fails the test, so that the comparison cannot silently drop out
    // there. Elsewhere it is skipped.
    if (test::UnderCI()) FAIL() << "ytnef is missing (package ytnef-tools)";
    GTEST_SKIP() << "ytnef is not installed (package ytnef-tools)";
  }
  const std::string rtf = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}\\pard Peer check\\par}";
  std::string binary;
  // As 7 is odd, the low byte runs through all 256 values before it repeats, so NULs and
  // line-break bytes are covered too.
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>((i * 7) & 0xFF);
  test::TMapiBlock body;
  body.Binary(0x1009, test::CompressRTF(rtf));
  const std::string tnef = test::TTNEFWriter()
                               .Version()
                               .CodePage(1252)
                               .MessageClass("IPM.Microsoft Mail.Note")  // ytnef saves RTF only for this class
                               .MessageString(tidSubject, "Peer check")
                               .MessageProps(body)
                               .Attachment("alpha.txt", "alpha contents\n")
                               .Attachment("beta.bin", binary)
                               .Bytes();

  TStringStream data(tnef);
  TRetained<TMailStructure> msg(new TMailStructure(nullptr, false));
  TTNEFParser parser;
  parser.Parse(&data, msg.get(), false);
  // The RTF body comes first, then the two attachments in the order they were written.
  ASSERT_EQ(3, msg->PartCount());

  test::TempDir dir;
  {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // ytnef starts.
    std::ofstream(dir / "winmail.dat", std::ios::binary) << tnef;
  }
  test::TChildProcess child;
  TSpawnOptions options;
  options.CaptureOutput = true;
  options.WorkDir = dir.Path();
  ASSERT_TRUE(child.Start({ytnef, "-F", "-f", dir.Path(), dir / "winmail.dat"}, options));
  std::string output;
  // The output is drained before waiting: a child blocked on a full pipe would not exit.
  child.ReadOutput(output, 20000);
  ASSERT_TRUE(child.Wait(20000));
  EXPECT_EQ(0, child.ExitCode()) << output;

  int attachments = 0;
  // Starts at 1 because part 0 is the RTF body, which has no attachment file.
  for (int i = 1; i < msg->PartCount(); ++i) {
    TMailStructure* part = msg->Part(i);
    const std::string name = part->ContentDisposition(true)->FileName();
    ASSERT_TRUE(std::filesystem::exists(dir / name)) << name << "\n" << output;
    EXPECT_EQ(WindowBytes(part), ReadFile(dir / name)) << name;
    ++attachments;
  }
  EXPECT_EQ(2, attachments);
  // ytnef names the RTF body after the subject.
  bool sawRtf = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    if (entry.path().extension() != ".rtf") continue;
    sawRtf = true;
    const std::string saved = ReadFile(entry.path());
    EXPECT_EQ(rtf, saved);
    // Our body part holds the text of that same RTF.
    TMimeStream* window = msg->Part(0)->MimeStream();
    // Compares only the length of the converted text with the part's window, not the text itself.
    EXPECT_EQ(RTFToText(saved).size(), static_cast<size_t>(window->EndPos() - window->StartBodyPos() + 1));
  }
  // Without a saved RTF file the loop above would have checked nothing.
  EXPECT_TRUE(sawRtf) << output;
}

}  // namespace
}  // namespace gs
