#include "platform/FileVars.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/PathLayer.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::Get;

// Records: a short read counts whole records only and leaves the position at
// the end of the last whole one; the block forms without a count report 100.
TEST(FileVars, RecordsAndShortReads) {
  test::TempDir tmp;
  std::ofstream(tmp / "r") << "0123456789";
  TFileRec f;
  AssignFileVar(f, tmp / "r");
  OpenFileVar(f, 0, 4);
  ASSERT_EQ(IOResult(), 0);
  char buf[12] = {};
  int64_t done = -1;
  BlockReadVar(f, buf, 3, &done);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(FilePosVar(f), 2);
  EXPECT_EQ(IOResult(), 0);
  SeekVar(f, 2);
  BlockReadVar(f, buf, 1, nullptr);
  EXPECT_EQ(IOResult(), kIoReadBeyondEof);
  SeekVar(f, -1);
  EXPECT_EQ(IOResult(), static_cast<int32_t>(kErrInvalidParameter));
  CloseFileVar(f);

  // Mode 3 creates or truncates; TruncateVar cuts at the position.
  OpenFileVar(f, 3, 1);
  ASSERT_EQ(IOResult(), 0);
  BlockWriteVar(f, "abcdef", 6, nullptr);
  SeekVar(f, 2);
  TruncateVar(f);
  EXPECT_EQ(FileSizeVar(f), 2);
  CloseFileVar(f);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(Get(tmp / "r"), "ab");
}

// A pending I/O result stops further transfers until it is read; operations
// on a closed variable report 103; the checks raise the run-time's texts.
TEST(FileVars, PendingResultsAndClosedVariables) {
  test::TempDir tmp;
  TFileRec f;
  AssignFileVar(f, tmp / "missing");
  OpenFileVar(f, 2, 1);
  EXPECT_EQ(f.Mode, fmClosed);
  char c = 0;
  int64_t done = -1;
  BlockReadVar(f, &c, 1, &done);  // skipped: a result is pending
  EXPECT_EQ(done, 0);
  EXPECT_EQ(IOResult(), static_cast<int32_t>(kErrFileNotFound));
  BlockReadVar(f, &c, 1, &done);
  EXPECT_EQ(IOResult(), kIoFileNotOpen);
  CloseFileVar(f);
  EXPECT_EQ(IOResult(), kIoFileNotOpen);

  const struct {
    int32_t code;
    const char* text;
  } checks[] = {{kIoReadBeyondEof, "Read beyond end of file"}, {kIoDiskFull, "Disk full"}, {5, "I/O error 5"}};
  for (const auto& k : checks) {
    InOutRes() = k.code;
    try {
      InOutCheck();
      ADD_FAILURE() << k.code;
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.ErrorCode, k.code);
      EXPECT_STREQ(e.what(), k.text);
    }
    EXPECT_EQ(IOResult(), 0);  // the check cleared it
  }
}

TEST(FileVars, TextDirectionsAndLineBreaks) {
  test::TempDir tmp;
  TTextRec t;
  AssignTextVar(t, tmp / "t");
  RewriteTextVar(t);
  ASSERT_EQ(IOResult(), 0);
  std::string line;
  ReadLnTextVar(t, line);
  EXPECT_EQ(IOResult(), 104);  // not open for input
  t.CRLF = false;
  WriteLnTextVar(t, "lf");
  CloseTextVar(t);
  EXPECT_EQ(Get(tmp / "t"), "lf\n");

  ResetTextVar(t);
  WriteTextVar(t, "x");
  EXPECT_EQ(IOResult(), 105);  // not open for output
  EXPECT_FALSE(WriteTextDirectVar(t, "x"));
  ReadLnTextVar(t, line);
  EXPECT_EQ(line, "lf");
  EXPECT_TRUE(EofTextVar(t));
  CloseTextVar(t);
  WriteTextVar(t, "x");
  EXPECT_EQ(IOResult(), kIoFileNotOpen);

  SetDefaultTextLineBreakCRLF(false);
  AssignTextVar(t, tmp / "u");
  EXPECT_FALSE(t.CRLF);
  SetDefaultTextLineBreakCRLF(true);
  AssignTextVar(t, tmp.Path());  // a folder is no text file
  RewriteTextVar(t);
  EXPECT_NE(IOResult(), 0);
  EXPECT_EQ(t.Mode, fmClosed);
}

}  // namespace
}  // namespace gs
