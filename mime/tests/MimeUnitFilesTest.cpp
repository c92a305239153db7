/*
 * Checks the functions that work on message files: editing headers into a target file, reading the
 * header block, adding and removing dot stuffing, and extracting body text. Each test that touches
 * files writes its input into its own temporary directory, calls the function and compares the
 * bytes of the result, so line ends and untouched parts count as well. Failures are judged by the
 * return value, by the log and by the absence of a target file. The later tests add size limits
 * and several threads reading one file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testsupport/FileTestHelpers.h"
#include "mime/MimeUnit.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// The stream is a temporary that closes at the end of the statement, so the data is in the file
// before the next call opens it. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The body line starting with a dot shows whether a header edit wrongly treats the body as
// dot-stuffed.
const std::string kSimple = "Subject: s\r\n\r\nbody\r\n.x\r\n";

TEST(FileHeaderTest, AddBeforeEmptyLineOrAtTopIntoExtensionRepeatedName) {
  test::TempDir dir;
  const std::string file = dir / "a.eml";
  WriteFile(file, kSimple);
  // The value is trimmed. Without a target name the result goes to the source name with its
  // extension repeated, here "a.eml.eml".
  EXPECT_EQ(AddFileHeader(file, "X-A: ", "  1 ", "", false), file + ".eml");
  EXPECT_EQ(test::Get(file + ".eml"), "Subject: s\r\nX-A: 1\r\n\r\nbody\r\n.x\r\n");
  EXPECT_EQ(AddFileHeader(file, "X-A: ", "1", dir / "top", true), dir / "top");
  EXPECT_EQ(test::Get(dir / "top"), "X-A: 1\r\n" + kSimple);
  EXPECT_EQ(test::Get(file), kSimple);  // the source is never changed
}

// Values from outside never start a header line of their own; real folds stay.
TEST(FileHeaderTest, ValueLineBreaksCannotInjectHeaders) {
  test::TempDir dir;
  const std::string file = dir / "a.eml";
  WriteFile(file, kSimple);
  // The value holds three breaks: CR LF and a bare LF each turn into a blank, while CR LF followed
  // by a tab is a real fold and stays.
  ASSERT_FALSE(AddFileHeader(file, "X-A: ", "1\r\nBcc: evil\nX: y\r\n\tfolded", dir / "o", false).empty());
  EXPECT_EQ(test::Get(dir / "o"), "Subject: s\r\nX-A: 1 Bcc: evil X: y\r\n\tfolded\r\n\r\nbody\r\n.x\r\n");
  test::TErrorLogCapture log;
  // A line break in the header name can't be folded away, so the call is refused: empty result and
  // no file.
  EXPECT_EQ(AddFileHeader(file, "X\r\nBcc: ", "v", dir / "p", false), "");
  EXPECT_EQ(access((dir / "p").c_str(), F_OK), -1);
}

TEST(FileHeaderTest, ChangeFoldedHeaderAddWhenMissingAndMaskRemove) {
  test::TempDir dir;
  const std::string file = dir / "m.eml";
  // X-One occurs twice, X-Two is folded, and X-Body looks like a header but lies behind the empty
  // line, so an edit that goes too far or stops too early changes the result.
  WriteFile(file,
            "X-One: 1\r\nSubject: old\r\n\tfolded\r\nX-Two: a\r\n b\r\nTo: t\r\nX-One: again\r\n\r\nX-Body: 1\r\n");
  // The folded line goes together with the old value; left behind, it would continue the new one.
  EXPECT_FALSE(ChangeFileHeader(file, "Subject: ", "new", false, dir / "c1", false, false).empty());
  EXPECT_EQ(test::Get(dir / "c1"),
            "X-One: 1\r\nSubject: new\r\nX-Two: a\r\n b\r\nTo: t\r\nX-One: again\r\n\r\nX-Body: 1\r\n");
  // Absent: nothing changes unless adding is asked; "subject" matches in any case.
  EXPECT_FALSE(ChangeFileHeader(file, "Cc: ", "c", false, dir / "c2", false, false).empty());
  EXPECT_EQ(test::Get(dir / "c2"), test::Get(file));
  EXPECT_FALSE(ChangeFileHeader(file, "Cc: ", "c", true, dir / "c3", false, false).empty());
  // An added header goes after the last existing one and before the empty line that ends the
  // block.
  EXPECT_NE(test::Get(dir / "c3").find("X-One: again\r\nCc: c\r\n\r\nX-Body"), std::string::npos);
  // The mask takes both X-One lines and X-Two with its continuation, but must not reach X-Body.
  EXPECT_FALSE(RemoveFileHeader(file, "X-*", dir / "r", true).empty());
  EXPECT_EQ(test::Get(dir / "r"), "Subject: old\r\n\tfolded\r\nTo: t\r\n\r\nX-Body: 1\r\n");
}

TEST(FileHeaderTest, HeaderBlockEnds) {
  test::TempDir dir;
  // The line that ends the block, empty or a lone ".", is part of what is returned. A file without
  // such a line is returned whole.
  struct Case {
    std::string file, block;
  } cases[] = {
      {"A: 1\nB: 2\n\nbody\n", "A: 1\nB: 2\n\n"},
      {"\r\nA: 1\r\n\r\nbody", "\r\nA: 1\r\n\r\n"},  // the first line never ends it
      {"A: 1\r\n.\r\nrest", "A: 1\r\n.\r\n"},
      {"A: 1\n.\nrest", "A: 1\n.\n"},
      {"A: 1\r\nno end", "A: 1\r\nno end"},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "h", c.file);
    std::string block;
    ASSERT_TRUE(ReadFileHeaderBlock(dir / "h", block));
    EXPECT_EQ(block, c.block) << c.file;
  }
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "X: " + std::to_string(i) + "\r\n";
  WriteFile(dir / "h", many + "\r\nbody");
  std::string block;
  ASSERT_TRUE(ReadFileHeaderBlock(dir / "h", block));
  // Reading stops after 2048 lines, numbered 0 to 2047, though no empty line has been met.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 2048);
  EXPECT_TRUE(block.ends_with("X: 2047\r\n"));
  WriteFile(dir / "h", "A: " + std::string(70000, 'a') + "\r\n\r\n");
  ASSERT_TRUE(ReadFileHeaderBlock(dir / "h", block));
  // A second limit counts bytes: a single line of over 70000 is cut at 65535, and the call still
  // succeeds.
  EXPECT_EQ(block.size(), 65535u);
  EXPECT_FALSE(ReadFileHeaderBlock(dir / "missing", block));
}

TEST(FileHeaderTest, FailuresLogAndLeaveNoTarget) {
  test::TempDir dir;
  // Must exist before the failing call, or the line would not be captured.
  test::TErrorLogCapture log;
  EXPECT_EQ(ChangeFileHeader(dir / "none.eml", "A: ", "1", true, "", false, false), "");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("Mime Class: Could not change file header (" + dir / "none.eml" + "->"),
            std::string::npos);
  // This is the name the result would have had, so nothing half-made stays behind.
  EXPECT_EQ(access((dir / "none.eml.eml").c_str(), F_OK), -1);
}

// A target that is the source (no extension, no new name) is replaced whole
// through a rename, never rewritten while it is read; its mode stays.
TEST(FileHeaderTest, SourceWithoutExtensionIsReplacedWhole) {
  test::TempDir dir;
  const std::string file = dir / "msg";
  // A body this long is unlikely to fit one read, so writing over the source while reading it
  // would show as lost or repeated data.
  WriteFile(file, kSimple + std::string(200000, 'b'));
  chmod(file.c_str(), 0640);
  EXPECT_EQ(AddFileHeader(file, "X-A: ", "1", "", true), file);
  EXPECT_EQ(test::Get(file), "X-A: 1\r\n" + kSimple + std::string(200000, 'b'));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // A rename puts a new file in place of the old one, so the mode has to be carried over. The mask
  // leaves out the file type bits that stat also returns.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(DotStuffingTest, BothWays) {
  test::TempDir dir;
  WriteFile(dir / "s", ".\r\n..x\r\na\r\n.");
  // Adding doubles the dot that starts a line: "." becomes ".." and "..x" becomes "...x". The last
  // ".", which has no line end, stays as it is.
  ASSERT_TRUE(CopyFileWithDotStuffing(dir / "s", false, dir / "add"));
  EXPECT_EQ(test::Get(dir / "add"), "..\r\n...x\r\na\r\n.");
  // Removing takes one dot only where two lead the line, so "..x" becomes ".x" and a lone "." is
  // kept.
  ASSERT_TRUE(CopyFileWithDotStuffing(dir / "s", true, dir / "rem"));
  EXPECT_EQ(test::Get(dir / "rem"), ".\r\n.x\r\na\r\n.");
  ASSERT_TRUE(CopyFileWithDotStuffing(dir / "add", true, dir / "back"));
  EXPECT_EQ(test::Get(dir / "back"), test::Get(dir / "s"));
  // Dots at every read boundary.
  std::string big;
  // Each line is three bytes long, which divides no power of two, so line starts drift across the
  // edges of blocks of such sizes. The 120000 bytes also use bare LF line ends.
  for (int i = 0; i < 40000; ++i) big += i % 3 ? ".l\n" : "..\n";
  WriteFile(dir / "big", big);
  ASSERT_TRUE(CopyFileWithDotStuffing(dir / "big", false, dir / "big2"));
  ASSERT_TRUE(CopyFileWithDotStuffing(dir / "big2", true, dir / "big3"));
  EXPECT_EQ(test::Get(dir / "big3"), big);
  EXPECT_FALSE(CopyFileWithDotStuffing("", false, dir / "x"));
  EXPECT_FALSE(CopyFileWithDotStuffing(dir / "missing", false, dir / "x"));
}

TEST(BodyTextTest, MaskToRegex) {
  // With true each ";" separates alternatives and an empty entry becomes an empty group; with
  // false the list stays one expression and ";" is an ordinary character.
  EXPECT_EQ(MaskListToRegex("text/*;image/png", true), "(text/.*)|(image/png)");
  EXPECT_EQ(MaskListToRegex("a;;b", true), "(a)|()|(b)");
  EXPECT_EQ(MaskListToRegex("text/*;x", false), "text/.*;x");
}

// The plain part comes before the HTML one and has a line starting with a dot, which must survive
// when the file is not read as dot-stuffed. The PDF is the one part that is not text.
const std::string kAlternative =
    "Subject: s\r\n"
    "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\n"
    "plain line 1\r\n.dotted\r\n"
    "--inner\r\n"
    "Content-Type: text/html; charset=iso-8859-1\r\n\r\n"
    "<p>html</p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf; name=\"doc.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"doc.pdf\"\r\n\r\n"
    "PDFDATA\r\n"
    "--outer--\r\n";

TEST(BodyTextTest, MasksExcludeAndInfo) {
  test::TempDir dir;
  const std::string file = dir / "m.eml";
  WriteFile(file, kAlternative);
  struct Case {
    const char* mask;
    bool exclude, skipAttachments;
    const char* body;
    const char* charset;
  } cases[] = {
      {"", false, false, "plain line 1\r\n.dotted", "utf-8"},
      {"text/html", false, false, "<p>html</p>", "iso-8859-1"},
      {"text/*", true, false, "PDFDATA", ""},
  };
  for (const Case& c : cases) {
    std::string body, name;
    // Both outputs start at values that would fail the checks below, so a call that never writes
    // them is noticed.
    int32_t lines = -1;
    TMIMEPartInfo info;
    bool truncated = true;
    ASSERT_TRUE(GetMessageBodyText(file, body, 0, lines, c.mask, &info, false, c.skipAttachments, c.exclude, &name,
                                   false, false, nullptr, &truncated, false))
        << c.mask;
    // Trailing line breaks are cut before comparing, so the row doesn't depend on how many of them
    // the part keeps.
    EXPECT_EQ(body.substr(0, body.find_last_not_of("\r\n") + 1), c.body) << c.mask;
    EXPECT_EQ(info.Charset, c.charset);
    EXPECT_TRUE(info.Multipart);
    EXPECT_FALSE(info.Part.empty());
    EXPECT_FALSE(truncated);
    // The count is one more than the number of line feeds, so text after the last one counts as a
    // line, even when empty.
    EXPECT_EQ(lines, static_cast<int32_t>(std::count(body.begin(), body.end(), '\n')) + 1);
  }
  std::string body;
  int32_t lines = 0;
  // Text is excluded by the mask and the attachment is skipped, so no part is left and the call
  // fails.
  EXPECT_FALSE(GetMessageBodyText(file, body, 0, lines, "text/*", nullptr, false, true, true, nullptr, false, false,
                                  nullptr, nullptr, false));
  std::vector<std::string> all;
  ASSERT_TRUE(GetMessageBodyText(file, body, 0, lines, "text/plain;text/html", nullptr, false, false, false,
                                 nullptr, true, false, &all, nullptr, false));
  // The list gets one entry for each matching part, in message order, so the HTML comes second.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[1].find("<p>html</p>"), std::string::npos);
  EXPECT_FALSE(GetMessageBodyText(dir / "missing", body, 0, lines, "", nullptr, false, false, false, nullptr, false,
                                  false, nullptr, nullptr, false));
}

TEST(BodyTextTest, TruncationKeepsWholeUtf8Characters) {
  test::TempDir dir;
  // The two-byte character takes bytes 10 and 11. A limit of 10 would split it, so the text ends
  // at 9; a limit of 11 keeps it whole.
  WriteFile(dir / "m", "Content-Type: text/plain; charset=utf-8\r\n\r\n123456789\xC3\xA9xxxxxxxxxx");
  struct Case {
    int32_t max;
    std::string body;
    bool truncated;
  } cases[] = {{10, "123456789", true}, {11, "123456789\xC3\xA9", true}, {0, "", false}, {100, "", false}};
  for (const Case& c : cases) {
    std::string body;
    int32_t lines = 0;
    bool truncated = false;
    ASSERT_TRUE(GetMessageBodyText(dir / "m", body, c.max, lines, "", nullptr, false, false, false, nullptr, false,
                                   false, nullptr, &truncated, false));
    // An empty expected body marks the rows where nothing is cut: 0 means no limit, and 100
    // exceeds the 21 bytes of the text.
    if (!c.body.empty()) EXPECT_EQ(body, c.body) << c.max;
    else EXPECT_EQ(body.substr(0, 21), "123456789\xC3\xA9xxxxxxxxxx") << c.max;
    EXPECT_EQ(truncated, c.truncated) << c.max;
  }
}

// Concurrent readers of one dot-stuffed file each read their own copy, and
// no copy is left behind.
TEST(BodyTextTest, DotStuffedConcurrentReaders) {
  test::TempDir dir;
  const std::string file = dir / "q.eml";
  WriteFile(file, "Content-Type: text/plain\r\n\r\n..dot\r\nline\r\n");
  // Atomic because all four threads add to it.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::string body;
        int32_t lines = 0;
        // The last argument says that the file is dot-stuffed, so "..dot" must arrive as ".dot".
        if (GetMessageBodyText(file, body, 0, lines, "", nullptr, false, false, false, nullptr, false, false, nullptr,
                               nullptr, true) &&
            body.starts_with(".dot\r\nline"))
          ++good;
      }
    });
  // The threads use locals by reference, so they must end before the counter is read and the
  // directory goes away.
  for (auto& t : threads) t.join();
  // Four threads with 25 reads each.
  EXPECT_EQ(good, 100);
  // Counts the directory's entries; the one left must be the source file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace gs
