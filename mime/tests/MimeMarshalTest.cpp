/*
 * Checks that a parsed message can be turned into a compact binary record with Marshal and rebuilt
 * from it over the original bytes. The record holds the tree and byte positions, while body text
 * is read from the stream or file handed to Unmarshal, so the two must belong together.
 * Comparisons go through SaveText and a second Marshal. Other tests pin the exact bytes of a small
 * record, shift positions for a store without header blocks, and feed in cut or forged records.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "crypto/ASN1Class.h"
#include "mime/tests/MimeTestMessages.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::kMixedMessage;
using test::ParseText;
using test::SaveText;

// Removes the first occurrence, or nothing if there is none. Both sides of the comparison pass
// through it, so the test leaves open whether the preamble survives the round trip.
std::string WithoutPreamble(std::string s) {
  const std::string preamble = "This is a preamble.\r\n";
  const size_t at = s.find(preamble);
  if (at != std::string::npos) s.erase(at, preamble.size());
  return s;
}

TEST(MarshalTest, RoundTripOverTheFileSavesTheSameMessage) {
  test::TempDir dir;
  const std::string file = dir / "m.eml";
  // Binary mode keeps CR LF as it is, which the byte positions in the record depend on. The
  // unnamed stream closes at the end of this statement, so the file is complete before it is
  // opened below.
  std::ofstream(file, std::ios::binary) << kMixedMessage;
  auto parsed = ParseText(kMixedMessage);
  const std::string record = parsed->Marshal();
  TRetained<TMailStructure> back(TMailStructure::UnmarshalFile(record, file, false));
  EXPECT_EQ(WithoutPreamble(SaveText(*back)), WithoutPreamble(SaveText(*parsed)));
  EXPECT_EQ(back->Marshal(), record);
  // The nested message's root is read through the enclosing part's body.
  TMailStructure* nested = back->Part(1)->Part(0);
  EXPECT_EQ(nested->GetHeaderFirstAnsiString("Subject: "), "inner message");
  EXPECT_EQ(nested->BodyText(false), "inner body");
  EXPECT_EQ(back->Part(2)->BodyText(false), std::string("\0\1\2\3\4\5", 6));
  EXPECT_EQ(back->Modified(), 0);
}

// The nested root carries the kind "M"; its own parts and the others the empty kind.
TEST(MarshalTest, NestedMessageRootIsMarked) {
  const std::string record = ParseText(kMixedMessage)->Marshal();
  size_t kinds = 0, nestedKinds = 0;
  // 0x30 is the sequence tag but also the character 0, so a hit need not start a sequence. The
  // bytes after the tag and a one-byte length decide: an empty string there is the empty kind, M
  // the nested one.
  for (size_t at = record.find("\x30"); at != std::string::npos; at = record.find("\x30", at + 1)) {
    if (record.compare(at + 2, 2, std::string("\x04\x00", 2)) == 0) ++kinds;
    if (record.compare(at + 2, 3, "\x04\x01M") == 0) ++nestedKinds;
  }
  EXPECT_EQ(nestedKinds, 1u);
  EXPECT_GE(kinds, 6u);
}

TEST(MarshalTest, SinglePartRecordBytes) {
  auto msg = ParseText("\r\n" + std::string(126, 'x') + "\r\n");
  ASSERT_TRUE(msg->HeadersList().empty());
  // 128 and 200 as single bytes; Lines not counted is -1.
  msg->MimeStream()->SetStartBodyPos(128);
  msg->MimeStream()->SetEndPos(200);
  msg->MimeStream()->SetLines(-1);
  const std::string record = msg->Marshal();
  // The length 0x14 is 20: 2 bytes for the empty kind, four one-byte integers of 3 bytes each
  // (encoding, start, body start, end) and 6 for Lines. Note that 128 is written as the single
  // byte 80 and has to read back as 128, while -1 takes four FF bytes.
  const std::string window = std::string("\x30\x14\x04\x00\x02\x01", 6) + char(msg->MimeStream()->Encoding()) +
                             std::string("\x02\x01\x00\x02\x01\x80\x02\x01\xC8\x02\x04\xFF\xFF\xFF\xFF", 15);
  const std::string expected = std::string("\x30") + char(2 + msg->BodyHash().size() + window.size() + 4) +
                               std::string("\x04") + char(msg->BodyHash().size()) + msg->BodyHash() + window +
                               std::string("\x30\x00\x30\x00", 4);
  EXPECT_EQ(record, expected);
  TRetained<TMailStructure> back(TMailStructure::Unmarshal(record, new TStringStream(""), false, true));
  EXPECT_EQ(back->MimeStream()->StartBodyPos(), 128);
  EXPECT_EQ(back->MimeStream()->EndPos(), 200);
  EXPECT_EQ(back->MimeStream()->Lines(), -1);
  EXPECT_EQ(back->PartCount(), 0);
}

// Multiparts kept whole (their boundary never came) write their body as it
// stands; the record carries that, or they would be written as a closing
// delimiter alone.
TEST(MarshalTest, KeptWholePartsKeepTheirBody) {
  const std::string texts[] = {
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--zz\r\n\r\nall preamble\r\n--zz--",
      "Content-Type: multipart/mixed; boundary=outer\r\n\r\n--outer\r\n"
      "Content-Type: multipart/alternative; boundary=inner\r\n\r\n--wrong\r\n\r\nkept\r\n"
      "--outer\r\nContent-Type: text/plain\r\n\r\nsibling\r\n--outer--\r\n",
  };
  for (const std::string& text : texts) {
    auto parsed = ParseText(text);
    ASSERT_EQ(SaveText(*parsed), text);
    TRetained<TMailStructure> back(TMailStructure::Unmarshal(parsed->Marshal(), new TStringStream(text), false, true));
    EXPECT_EQ(SaveText(*back), text);
    EXPECT_EQ(back->Marshal(), parsed->Marshal());
  }
}

// A store without header blocks: positions move up by the header's length.
TEST(MarshalTest, SkipHeaderShiftsPositions) {
  auto parsed = ParseText(kMixedMessage);
  const int64_t headerLength = parsed->MimeStream()->StartBodyPos() - parsed->MimeStream()->StartPos();
  const std::string body = kMixedMessage.substr(static_cast<size_t>(headerLength));
  TRetained<TMailStructure> back(
      TMailStructure::Unmarshal(parsed->Marshal(), new TStringStream(body), true, true));
  EXPECT_EQ(back->MimeStream()->StartBodyPos(), back->MimeStream()->StartPos());
  EXPECT_TRUE(back->HeadersOutsideStream());
  EXPECT_EQ(back->MimeStream()->EndPos(), parsed->MimeStream()->EndPos() - headerLength);
  // Child positions move by the root's header length as well, since they count from the start of
  // the same stream.
  EXPECT_EQ(back->Part(0)->MimeStream()->StartPos(), parsed->Part(0)->MimeStream()->StartPos() - headerLength);
  EXPECT_EQ(back->Part(0)->Part(0)->BodyText(false), "plain text");
  EXPECT_EQ(back->Part(1)->Part(0)->BodyText(false), "inner body");
  EXPECT_EQ(back->Size(), parsed->Size());
}

TEST(MarshalTest, DamagedRecordsGiveEmptyValuesOrAnError) {
  const std::string record = ParseText(kMixedMessage)->Marshal();
  // Tries prefixes of 0, 7, 14 and so on bytes. Either outcome is accepted, but an exception of
  // another type fails the test. Saving matters, as it makes the rebuilt tree read its bodies.
  for (size_t cut = 0; cut < record.size(); cut += 7) {
    try {
      TRetained<TMailStructure> back(
          TMailStructure::Unmarshal(record.substr(0, cut), new TStringStream(kMixedMessage), false, true));
      SaveText(*back);
    } catch (const Exception&) {
      // a nested window cut off from its parent
    }
  }
  TRetained<TMailStructure> empty(TMailStructure::Unmarshal("", new TStringStream("x"), false, true));
  EXPECT_EQ(empty->MimeStream()->EndPos(), 0);
  // A root marked as nested has no enclosing body to read.
  const std::string nestedRoot = std::string("\x30\x0B\x04\x00\x30\x03\x04\x01M\x30\x00\x30\x00", 14);
  EXPECT_THROW(TMailStructure::Unmarshal(nestedRoot, new TStringStream("x"), false, true), Exception);
  // Forged nesting ends with an error, not an exhausted stack.
  auto seq = [](const std::string& c) { return TASN1Class::WriteASNObject(c, ASN1_SEQ); };
  // Positions whose sums leave the 64-bit range are an error too.
  const std::string huge = std::string("\x02\x08\x80", 3) + std::string(7, '\0');
  // The body start is 80 followed by seven zero bytes, -2^63 as a signed 64-bit number. Skipping
  // the header subtracts body start minus start, and 9 + 2^63 for the end no longer fits.
  const std::string forged = seq(TASN1Class::WriteASNObject("", ASN1_OCTSTR) +
                                 seq(TASN1Class::WriteASNObject("", ASN1_OCTSTR) + TASN1Class::WriteASNInteger(4) +
                                     TASN1Class::WriteASNInteger(0) + huge + TASN1Class::WriteASNInteger(9) +
                                     TASN1Class::WriteASNInteger(1)) +
                                 seq("") + seq(""));
  EXPECT_THROW(TMailStructure::Unmarshal(forged, new TStringStream("x"), true, true), Exception);
  const std::string empty2 = seq("") + seq("");
  std::string part = seq(empty2 + seq(""));
  // Each pass makes the previous part the single child of a new one, some 3000 levels in the end.
  // empty2 stands for the window and headers that precede the child list.
  for (int i = 0; i < 3000; ++i) part = seq(empty2 + seq(part));
  const std::string root = seq(TASN1Class::WriteASNObject("", ASN1_OCTSTR) + empty2 + seq(part));
  EXPECT_THROW(TMailStructure::Unmarshal(root, new TStringStream("x"), false, true), Exception);
}

}  // namespace
}  // namespace gs
