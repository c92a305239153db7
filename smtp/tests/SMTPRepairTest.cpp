// Broken message files found and repaired: the MIME-Version header parser
// in both modes, the detector's problem flags and the repair writer, also
// across the 20,480-byte block borders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitRepair.h"
#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

// The text after the replace-mode parser saw it in the given blocks.
std::string Replaced(const std::vector<std::string>& blocks) {
  // One parser takes all the blocks, since whether the headers have ended must be remembered from
  // one block to the next.
  TMimeVersionHeaderParser parser(true);
  std::string out;
  for (const std::string& block : blocks) {
    std::vector<char> buffer(block.begin(), block.end());
    // Add takes the length by reference and may also resize the buffer, because a replaced value
    // can be longer or shorter than the old one. Only the first length bytes count afterwards, so
    // the append below uses length and not the buffer's size.
    int32_t length = static_cast<int32_t>(buffer.size());
    parser.Add(buffer, length);
    out.append(buffer.data(), length);
  }
  return out;
}

// Runs the parser in its read-only mode, where the blocks are passed as const data. The answer is
// asked for once, after the last block, so it covers them all.
bool Detected(const std::vector<std::string>& blocks) {
  TMimeVersionHeaderParser parser(false);
  for (const std::string& block : blocks) parser.Add(block.data(), static_cast<int32_t>(block.size()));
  return parser.IncorrectVersionDetected();
}

// A value is rewritten to " 1.0" when it has at most 11 characters, counted from the colon with
// its blanks. " 1.0 (x) 23" has exactly 11 and shrinks to 4; " 1.0 (Produced by X)" has 20 and
// stays. The limit keeps longer values with comments intact.
TEST(MimeVersionParser, ReplaceMode) {
  const std::string rest = "\r\nSubject: s\r\n\r\nbody\r\n";
  struct TCase {
    const char* Name;
    // Where one string ends and the next begins is part of the case: it is the block border the
    // parser sees.
    std::vector<std::string> Blocks;
    std::string Expected;
  } cases[] = {
      {"mixed case, no blank: one byte longer", {"From: a\r\nmime-VERSION:1.0" + rest},
       "From: a\r\nmime-VERSION: 1.0" + rest},
      {"a short value grows", {"MIME-Version: 1" + rest}, "MIME-Version: 1.0" + rest},
      {"a value of 11 characters shrinks", {"MIME-Version: 1.0 (x) 23" + rest}, "MIME-Version: 1.0" + rest},
      {"a longer value (a comment) stays", {"MIME-Version: 1.0 (Produced by X)" + rest},
       "MIME-Version: 1.0 (Produced by X)" + rest},
      {"the X- header is recognised too", {"X-MIME-Version: 2.0" + rest}, "X-MIME-Version: 1.0" + rest},
      {"other headers holding the name are not", {"X-Mailer: MIME-Version: 2.0" + rest},
       "X-Mailer: MIME-Version: 2.0" + rest},
      {"nor its letters spread over a line", {"Comment: My Inbox Mentions E-Version: 7" + rest},
       "Comment: My Inbox Mentions E-Version: 7" + rest},
      {"nor a longer name", {"Resent-MIME-Version: 2" + rest}, "Resent-MIME-Version: 2" + rest},
      {"nor an X without its dash", {"XMIME-Version: 2" + rest}, "XMIME-Version: 2" + rest},
      {"the body is left alone", {"A: b\r\n\r\nMIME-Version: 2\r\n"}, "A: b\r\n\r\nMIME-Version: 2\r\n"},
      // After a shrinking replacement the empty line is still the end of
      // the headers.
      {"shrunk, then the body", {"MIME-Version:   1.000000\r\n\r\nabc MIME-Version: 9\r\n"},
       "MIME-Version: 1.0\r\n\r\nabc MIME-Version: 9\r\n"},
      {"grown, then a second header", {"MIME-Version:1\r\nX-MIME-Version:2\r\n\r\n"},
       "MIME-Version: 1.0\r\nX-MIME-Version: 1.0\r\n\r\n"},
      {"a line split by the block border is not recognised", {"A: b\r\nMIME-Ver", "sion: 2\r\n\r\n"},
       "A: b\r\nMIME-Version: 2\r\n\r\n"},
      {"nor the header inside the rest of a split line", {"X-A: b", "MIME-Version: 2\r\n\r\n"},
       "X-A: bMIME-Version: 2\r\n\r\n"},
      {"a bare LF ends the value", {"MIME-Version: 2\nA: b\r\n\r\n"}, "MIME-Version: 2\nA: b\r\n\r\n"},
      {"and the name", {"X-MIME-Versi\non: 2\r\n\r\n"}, "X-MIME-Versi\non: 2\r\n\r\n"},
      {"later blocks after the headers are ignored", {"A: b\r\n\r", "\nMIME-Version: 2\r\n"},
       "A: b\r\n\r\nMIME-Version: 2\r\n"},
  };
  for (const TCase& t : cases) EXPECT_EQ(Replaced(t.Blocks), t.Expected) << t.Name;
}

// Detection compares the text strictly: "MIME-Version:1.0" counts as incorrect for its missing
// blank alone, although the number is right. Only the case of the name is free, and a message
// without the header is not reported.
TEST(MimeVersionParser, DetectMode) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Blocks;
    bool Incorrect;
  } cases[] = {
      {"correct", {"From: a\r\nMIME-Version: 1.0\r\nSubject: s\r\n\r\n"}, false},
      {"any case", {"mime-version: 1.0\r\n\r\n"}, false},
      {"no header at all", {"From: a\r\nSubject: s\r\n\r\nbody\r\n"}, false},
      {"2.0", {"MIME-Version: 2.0\r\n\r\n"}, true},
      {"no blank", {"MIME-Version:1.0\r\n\r\n"}, true},
      {"value cut short", {"MIME-Version: 1\r\n\r\n"}, true},
      {"no value", {"MIME-Version:\r\n\r\n"}, true},
      {"X- header", {"X-MIME-Version: 2.0\r\n\r\n"}, true},
      {"other header holding the name", {"X-Mailer: MIME-Version: 2.0\r\n\r\n"}, false},
      {"in the body", {"A: b\r\n\r\nMIME-Version: 2.0\r\n"}, false},
      {"in a later block after the headers", {"A: b\r\n\r\n", "MIME-Version: 2.0\r\n"}, false},
  };
  for (const TCase& t : cases) EXPECT_EQ(Detected(t.Blocks), t.Incorrect) << t.Name;
}

// Gives the tests three ways in: the detector on a file, the repair of a file by name, and the
// writer alone on a stream, where the test chooses the size of the pieces.
class RepairTest : public test::TDeliveryTest {
protected:
  bool NeedsRepair(const std::string& text, int32_t flags) {
    TSMTPConnection c;
    c.FileName = WriteFile("check.eml", text);
    return MessageFileNeedsRepair(c, flags);
  }
  // The repaired text; the old file is gone and the name is new.
  std::string Repair(const std::string& text) {
    std::string name = WriteFile("repair.eml", text);
    // RepairMessageFile changes name in place, so the old one is copied first to check that its
    // file is gone.
    const std::string old = name;
    EXPECT_TRUE(RepairMessageFile(name));
    EXPECT_NE(name, old);
    EXPECT_FALSE(Exists(old));
    return test::TTestContentSecurity::LoadFileText(name);
  }
  // The writer's output for input fed in blocks of the given size.
  static std::string Written(const std::string& input, size_t blockSize) {
    // The temporary file vanishes by itself at fclose. blockSize must not be 0, or the loop below
    // would not advance; for an empty input nothing is fed at all.
    std::FILE* out = std::tmpfile();
    TMessageRepairWriter writer(out);
    for (size_t at = 0; at < input.size(); at += blockSize)
      EXPECT_TRUE(writer.Feed(input.data() + at, std::min(blockSize, input.size() - at)));
    // Finish comes before ftell: whether a trailing lone dot is the last line is known only at the
    // end of the input, so bytes may still be waiting to be written.
    EXPECT_TRUE(writer.Finish());
    std::string text(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
    std::fclose(out);
    return text;
  }
};

// As the cases show, bit 1 asks for line ends and the MIME-Version value, 2 for lone dots, 4 for
// Ctrl-Z and 8 for NUL, while 128 switches the MIME-Version check off.
TEST_F(RepairTest, DetectorFlags) {
  // With 20,479 letters in front, a CR is the last byte of the first block and its LF the first of
  // the second. Two letters fewer make "\r\n." end the block exactly, with the dot's own line end
  // in the next one.
  const std::string pad(kRepairBlockSize - 1, 'a');
  const std::string head = "From: a\r\nMIME-Version: 1.0\r\n\r\n";
  struct TCase {
    const char* Name;
    // A std::string, because text with a NUL needs its length given: "a\0b\r\n" is 5 bytes, and
    // without the 5 it would stop after the "a".
    std::string Text;
    int32_t Flags;
    bool Expected;
  } cases[] = {
      {"a sound message", head + "body\r\n.\r\n", 1 | 2 | 4 | 8, false},
      {"flags 0 read nothing", head + "a\nb\r\x1a", 0, false},
      {"mixed line ends", head + "a\nb\r\n", 1, true},
      {"mixed line ends, not asked", head + "a\nb\r\n", 2 | 4 | 8, false},
      {"a CR LF split by the block border", pad + "\r\nb\r\n", 1, false},
      {"a lone dot inside", head + "a\r\n.\r\nb\r\n", 2, true},
      {"a lone dot as the last line", head + "a\r\n.\r\n", 2, false},
      {"a lone dot across the border", pad.substr(0, pad.size() - 2) + "\r\n.\r\nb", 2, true},
      {"a lone dot across the border at the end", pad.substr(0, pad.size() - 2) + "\r\n.\r\n", 2, false},
      {"a lone dot as the first line", ".\r\nb\r\n", 2, true},
      {"a stuffed dot", head + "a\r\n..\r\nb\r\n", 2, false},
      {"Ctrl-Z", head + "a\x1a\r\n", 4, true},
      {"NUL", head + std::string("a\0b\r\n", 5), 8, true},
      {"NUL, not asked", head + std::string("a\0b\r\n", 5), 4, false},
      {"a wrong MIME-Version", "MIME-Version: 2.0\r\n\r\nbody\r\n", 1, true},
      {"a wrong MIME-Version, check off", "MIME-Version: 2.0\r\n\r\nbody\r\n", 1 | 128, false},
      {"no MIME-Version", "From: a\r\n\r\nbody\r\n", 1, false},
  };
  for (const TCase& t : cases) EXPECT_EQ(NeedsRepair(t.Text, t.Flags), t.Expected) << t.Name;
  // A file that cannot be opened is reported as needing no repair, even with all four checks on
  // (15 = 1 + 2 + 4 + 8).
  TSMTPConnection missing;
  missing.FileName = Dir / "missing.eml";
  EXPECT_FALSE(MessageFileNeedsRepair(missing, 15));
}

// Whether a dot line is the last one is judged by the input, not the output: in ".\r\n\r" the
// closing CR is dropped, yet it follows the dot, so the dot is stuffed.
TEST_F(RepairTest, RepairCases) {
  struct TCase {
    const char* Name;
    // The "b" after Ctrl-Z is spelled \x62 because a hex escape takes in all the hex digits that
    // follow: "\x1ab" would be one escape.
    std::string Input, Expected;
  } cases[] = {
      {"bare LF", "A: b\n\nline\nlast\n", "A: b\r\n\r\nline\r\nlast\r\n"},
      {"bare CR inside a line goes", "A: b\r\n\r\nli\rne\r\n", "A: b\r\n\r\nline\r\n"},
      {"CR CR LF", "A: b\r\r\n\r\nx\r\n", "A: b\r\n\r\nx\r\n"},
      {"a CR at the end goes", "A: b\r\n\r\nx\r", "A: b\r\n\r\nx"},
      {"Ctrl-Z becomes a blank", "A: b\r\n\r\na\x1a\x62\r\n", "A: b\r\n\r\na b\r\n"},
      {"NUL stays", std::string("A: b\r\n\r\na\0b\r\n", 13), std::string("A: b\r\n\r\na\0b\r\n", 13)},
      {"a lone dot inside is stuffed", "A: b\r\n\r\nx\r\n.\r\ny\r\n.\r\n", "A: b\r\n\r\nx\r\n..\r\ny\r\n.\r\n"},
      {"also with bare LF", "A: b\n\n.\n.\n", "A: b\r\n\r\n..\r\n.\r\n"},
      {"a lone dot with a CR after it", "A: b\r\n\r\n.\r\n\r", "A: b\r\n\r\n..\r\n"},
      {"a lone dot as the first line", ".\r\nA: b\r\n", "..\r\nA: b\r\n"},
      {"dots that begin longer lines stay", "A: b\r\n\r\n..\r\n.x\r\n. \r\n", "A: b\r\n\r\n..\r\n.x\r\n. \r\n"},
      {"a final dot without line end", "A: b\r\n\r\nx\r\n.", "A: b\r\n\r\nx\r\n."},
      {"the MIME-Version value", "MIME-Version:1.0\nA: b\n\nMIME-Version:1.0\n",
       "MIME-Version: 1.0\r\nA: b\r\n\r\nMIME-Version:1.0\r\n"},
      {"empty", "", ""},
  };
  // Repair also expects a new file name, so the cases whose text stays the same, such as the empty
  // one, still get a new file.
  for (const TCase& t : cases) EXPECT_EQ(Repair(t.Input), t.Expected) << t.Name;
}

TEST_F(RepairTest, BlockBorders) {
  const std::string pad(kRepairBlockSize - 1, 'a');
  // A CR LF split by the border stays one line end.
  EXPECT_EQ(Repair(pad + "\r\nb\r\n"), pad + "\r\nb\r\n");
  // A lone dot whose line ends in the next block is stuffed.
  const std::string near = pad.substr(0, pad.size() - 2);
  EXPECT_EQ(Repair(near + "\r\n.\r\nb\r\n"), near + "\r\n..\r\nb\r\n");
  // Bare LFs grow the output past the border: the output block border
  // splits what the input block held together.
  std::string lines, expected;
  // Four bytes in become six out. The loop runs 15,360 times for 61,440 bytes of input, and the
  // expected text reaches 92,160, less one for the final dot.
  while (lines.size() < 3 * kRepairBlockSize) {
    lines += "x\n.\n";
    expected += "x\r\n..\r\n";
  }
  // The final "." line stays single.
  expected.replace(expected.size() - 4, 4, ".\r\n");
  const std::string repaired = Repair(lines);
  EXPECT_EQ(repaired.size(), expected.size());
  // Compares the position of the first difference, so a failure prints an offset and not two huge
  // texts. A repaired text that was merely cut short would pass here, which is why the sizes are
  // compared first.
  EXPECT_EQ(std::mismatch(repaired.begin(), repaired.end(), expected.begin(), expected.end()).first - repaired.begin(),
            static_cast<std::ptrdiff_t>(repaired.size()));
}

TEST_F(RepairTest, OutputDoesNotDependOnHowTheInputIsCut) {
  std::mt19937 random(60);
  // Mostly bytes the writer reacts to, so that odd sequences are frequent. It is an array of chars
  // and not a string literal, so sizeof is 7 with no closing zero, and pick gives 0 to 6.
  const char alphabet[] = {'a', 'b', '\r', '\n', '.', '\x1a', ' '};
  for (int round = 0; round < 4; ++round) {
    // Odd rounds start with a header to be replaced. The parser misses a header split between
    // blocks, so equal output for one-byte pieces requires the writer to gather its input first.
    std::string input = round % 2 ? "MIME-Version:1\r\nA: b\r\n\r\n" : "";
    std::uniform_int_distribution<int> pick(0, sizeof(alphabet) - 1);
    // The 17 extra bytes leave a partly filled block for Finish.
    for (size_t i = 0; i < 3 * kRepairBlockSize + 17; ++i) input += alphabet[pick(random)];
    const std::string whole = Written(input, input.size());
    for (size_t size : {size_t{1}, size_t{7}, kRepairBlockSize - 1, kRepairBlockSize})
      EXPECT_TRUE(Written(input, size) == whole) << size;
    // The repaired file needs no repair of line ends, dots or Ctrl-Z.
    TSMTPConnection c;
    c.FileName = WriteFile("repaired.eml", whole);
    // Bit 1 covers the replaced MIME-Version value too. Bit 8 is left out, as the repair lets NULs
    // through.
    EXPECT_FALSE(MessageFileNeedsRepair(c, 1 | 2 | 4)) << round;
  }
}

TEST_F(RepairTest, AFailedRepairLeavesTheFileAsItWas) {
  std::string name = Dir / "missing.eml";
  EXPECT_FALSE(RepairMessageFile(name));
  EXPECT_EQ(name, Dir / "missing.eml");
  // A writer whose output fails says so.
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Without buffering the error reaches the writer at once; otherwise the bytes could wait in the
  // stream and fail only at fclose. The call must precede any other operation on the stream.
  std::setvbuf(full, nullptr, _IONBF, 0);
  TMessageRepairWriter writer(full);
  const std::string text(3 * kRepairBlockSize, 'a');
  const bool fed = writer.Feed(text.data(), text.size());
  // Either call may be the one that reports the error, and Finish is reached only if Feed
  // succeeded.
  EXPECT_FALSE(fed && writer.Finish());
  std::fclose(full);
}

}  // namespace
}  // namespace gs
