#include "mime/MailParser.h"

#include <gtest/gtest.h>

#include "crypto/Hash.h"
#include "crypto/MD5.h"
#include "mime/tests/MimeTestMessages.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::ParseText;
using test::SaveText;

TEST(MailParserTest, TreeOfMixedMessage) {
  auto msg = ParseText(test::kMixedMessage);
  EXPECT_EQ(msg->PartId(), "");
  EXPECT_EQ(msg->BodyPrefix(), "This is a preamble.\r\n");
  ASSERT_EQ(msg->PartCount(), 3);
  TMailStructure* alt = msg->Part(0);
  EXPECT_EQ(alt->PartId(), "1");
  ASSERT_EQ(alt->PartCount(), 2);
  EXPECT_EQ(alt->Part(1)->PartId(), "1.2");
  EXPECT_EQ(alt->Part(0)->BodyText(false), "plain text");
  EXPECT_EQ(alt->Part(1)->ContentType(false)->MimeType(), "text/html");

  // The attached message is parsed again as a message of its own.
  TMailStructure* attached = msg->Part(1);
  ASSERT_EQ(attached->PartCount(), 1);
  TMailStructure* nested = attached->Part(0);
  EXPECT_EQ(nested->PartId(), "2.1");
  EXPECT_EQ(nested->GetHeaderFirstAnsiString("subject: "), "inner message");
  EXPECT_EQ(nested->BodyText(false), "inner body");

  EXPECT_EQ(msg->Part(2)->BodyText(false), std::string("\0\1\2\3\4\5", 6));
  EXPECT_EQ(msg->Modified(), 0);

  // Unchanged, the message comes back byte for byte.
  EXPECT_EQ(SaveText(*msg), test::kMixedMessage);
}

TEST(MailParserTest, HeaderLines) {
  auto msg = ParseText(
      "Subject: one\r\n\ttwo\r\n"
      "no colon here\r\n"
      "X-Tight:value\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Type: text/html\r\n"
      "X-Raw: caf\xE9\r\n"
      "\r\n"
      "body");
  const auto& list = msg->HeadersList();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0]->Name, "Subject: ");
  EXPECT_EQ(list[0]->Value()->GetValue(), "one\r\n\ttwo");
  EXPECT_EQ(list[0]->Value()->GetFormatted(), "one two");
  EXPECT_EQ(list[1]->Name, "");
  EXPECT_EQ(list[1]->Value()->GetValue(), "no colon here");
  EXPECT_EQ(list[2]->Name, "X-Tight:");
  EXPECT_EQ(list[2]->Value()->GetValue(), "value");
  // The first Content-Type decides; raw 8-bit header text is read in its charset.
  EXPECT_EQ(msg->ContentType(false)->Charset(), "iso-8859-1");
  EXPECT_EQ(msg->GetHeaderFirstAnsiString("X-Raw: "), "caf\xC3\xA9");
  EXPECT_EQ(msg->PartId(), "1");
  EXPECT_EQ(SaveText(*msg), std::string("Subject: one\r\n\ttwo\r\nno colon here\r\nX-Tight:value\r\n"
                                        "Content-Type: text/plain; charset=iso-8859-1\r\n"
                                        "Content-Type: text/html\r\nX-Raw: caf\xE9\r\n\r\nbody"));
}

TEST(MailParserTest, NoBlankLineMeansNoBody) {
  auto msg = ParseText("Subject: a\r\nFrom: b@c.d\r\n");
  EXPECT_EQ(msg->HeadersList().size(), 2u);
  EXPECT_EQ(msg->MimeStream()->EndPos(), msg->MimeStream()->StartBodyPos() - 1);
  EXPECT_EQ(msg->BodySize(), 0);
}

TEST(MailParserTest, BodyWindowsAndBoundaryLines) {
  const std::string text =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\n\r\na\r\n--bx\r\nb\r\n"  // another boundary sharing the prefix: body text
      "--b \t\r\n"                     // transport padding: still a delimiter
      "\r\nc\r\n"
      "--b-- \r\n"
      "epilogue\r\n";
  auto msg = ParseText(text);
  ASSERT_EQ(msg->PartCount(), 2);
  TMailStructure* part = msg->Part(0);
  EXPECT_EQ(part->BodyText(false), "a\r\n--bx\r\nb");
  EXPECT_EQ(part->BodyLines(), 3);
  EXPECT_FALSE(static_cast<TMailParser*>(part)->IsEnd());
  // A part runs from its first header byte to its last body byte.
  EXPECT_EQ(part->Size(), static_cast<int64_t>(std::string("\r\na\r\n--bx\r\nb").size()));
  EXPECT_EQ(msg->Part(1)->BodyText(false), "c");
  EXPECT_TRUE(static_cast<TMailParser*>(msg->Part(1))->IsEnd());

  auto two = ParseText("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\na\r\nb\r\n--b--\r\n");
  EXPECT_EQ(two->Part(0)->BodySize(), 4);
  EXPECT_EQ(two->Part(0)->BodyLines(), 2);
}

TEST(MailParserTest, BrokenMultiparts) {
  // Missing closing delimiter: the last part runs to the end.
  auto open = ParseText("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\nthree");
  ASSERT_EQ(open->PartCount(), 2);
  EXPECT_EQ(open->Part(1)->BodyText(false), "two\r\nthree");
  EXPECT_EQ(open->Part(1)->BodyLines(), 2);  // no delimiter line to leave out
  EXPECT_FALSE(static_cast<TMailParser*>(open->Part(1))->IsEnd());

  // A nested multipart that opens with its closing delimiter does not close
  // the enclosing one: the part after it stays.
  const std::string early =
      "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
      "--outer\r\nContent-Type: multipart/mixed; boundary=inner\r\n\r\n--inner--\r\n"
      "--outer\r\nContent-Type: text/plain\r\n\r\nimportant\r\n--outer--\r\n";
  auto nested = ParseText(early);
  ASSERT_EQ(nested->PartCount(), 2);
  EXPECT_EQ(nested->Part(0)->PartCount(), 0);
  EXPECT_EQ(nested->Part(1)->BodyText(false), "important");
  EXPECT_NE(SaveText(*nested).find("important"), std::string::npos);

  // Wrong boundary or none: everything is preamble, no parts.
  for (const char* type : {"multipart/mixed; boundary=zz", "multipart/mixed"}) {
    auto msg = ParseText(std::string("Content-Type: ") + type + "\r\n\r\n--b\r\n\r\none\r\n--b--\r\n");
    EXPECT_EQ(msg->PartCount(), 0) << type;
    EXPECT_EQ(msg->BodyPrefix(), "--b\r\n\r\none\r\n--b--\r\n") << type;
    // An empty body too is kept as it came, not given a closing delimiter.
    const std::string empty = std::string("Content-Type: ") + type + "\r\n\r\n";
    EXPECT_EQ(SaveText(*ParseText(empty)), empty) << type;
  }
}

// Inner multiparts whose own delimiters fail end at the enclosing one, as
// RFC 2046 keeps every enclosing delimiter out of the parts: the parts after
// them stay parts, and saving the parsed message gives it back unchanged, so
// nothing grows from one parse-and-save to the next.
TEST(MailParserTest, EnclosingDelimitersEndInnerParts) {
  struct TCase {
    const char* Name;
    std::string Inner;  // the first part of an outer multipart
    int32_t InnerParts;
  };
  const TCase cases[] = {
      {"inner boundary never comes",
       "Content-Type: multipart/alternative; boundary=inner\r\n\r\n--wrong\r\n\r\nlost?\r\n--wrong--", 0},
      {"inner closing delimiter missing",
       "Content-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\n\r\none\r\n--inner\r\n\r\ntwo", 2},
      {"inner multipart without boundary", "Content-Type: multipart/mixed\r\n\r\npreamble only", 0},
  };
  for (const TCase& c : cases) {
    const std::string text = "Content-Type: multipart/mixed; boundary=outer\r\n\r\n--outer\r\n" + c.Inner +
                             "\r\n--outer\r\nContent-Type: text/plain\r\n\r\nsibling\r\n--outer--\r\n";
    auto msg = ParseText(text);
    ASSERT_EQ(msg->PartCount(), 2) << c.Name;
    EXPECT_EQ(msg->Part(0)->PartCount(), c.InnerParts) << c.Name;
    EXPECT_EQ(msg->Part(0)->OpaqueBody(), c.InnerParts == 0) << c.Name;
    EXPECT_EQ(msg->Part(1)->BodyText(false), "sibling") << c.Name;
    const std::string saved = SaveText(*msg);
    if (c.InnerParts == 0) {
      EXPECT_EQ(saved, text) << c.Name;
    }
    auto again = ParseText(saved);
    EXPECT_EQ(SaveText(*again), saved) << c.Name;
    EXPECT_EQ(again->BodyStructure(), msg->BodyStructure()) << c.Name;
  }
}

TEST(MailParserTest, PreambleIsCapped) {
  std::string preamble;
  for (int i = 0; i < 30; ++i) preamble += std::string(98, 'p') + "\r\n";
  auto msg = ParseText("Content-Type: multipart/mixed; boundary=b\r\n\r\n" + preamble + "--b\r\n\r\nx\r\n--b--\r\n");
  EXPECT_EQ(msg->BodyPrefix(), preamble.substr(0, 2100));  // 21 lines, the last reaching 2048
  ASSERT_EQ(msg->PartCount(), 1);
  EXPECT_EQ(msg->Part(0)->BodyText(false), "x");
}

TEST(MailParserTest, EncodedAttachedMessage) {
  const std::string inner = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n"
                            "--q\r\nContent-Type: text/plain\r\n\r\nhello\r\n--q--\r\n";
  const std::string b64 = "U3ViamVjdDogZGVlcA0KQ29udGVudC1UeXBlOiBtdWx0aXBhcnQvbWl4ZWQ7IGJvdW5kYXJ5PXENCg0K\r\n"
                          "LS1xDQpDb250ZW50LVR5cGU6IHRleHQvcGxhaW4NCg0KaGVsbG8NCi0tcS0tDQo=\r\n";
  auto msg = ParseText("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64);
  ASSERT_EQ(msg->PartCount(), 1);
  TMailStructure* nested = msg->Part(0);
  EXPECT_EQ(nested->GetHeaderFirstAnsiString("Subject: "), "deep");
  ASSERT_EQ(nested->PartCount(), 1);
  EXPECT_EQ(nested->Part(0)->BodyText(false), "hello");
  EXPECT_EQ(msg->BodyText(false), inner);
}

TEST(MailParserTest, OnlyHeaders) {
  auto msg = ParseText(test::kMixedMessage, true);
  EXPECT_EQ(msg->PartCount(), 0);
  EXPECT_EQ(msg->GetHeaderFirstAnsiString("Subject: "), "mixed");
  EXPECT_EQ(msg->MimeStream()->StartBodyPos(), 0);
}

TEST(MailParserTest, HeadersAcrossReadBoundaries) {
  // Header lines that straddle every 4 KiB read of a file.
  test::TempDir dir;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "X-Fill-" + std::to_string(i) + ": " + std::string(37 + i % 11, 'v') + "\r\n";
  text += "Subject: last\r\n\r\nbody\r\n";
  {
    TFileStream f(dir / "m.eml", fmCreate);
    f.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
  }
  TRetained<TMailParser> msg(TMailParser::ParseFile(dir / "m.eml", false));
  ASSERT_EQ(msg->HeadersList().size(), 201u);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(msg->HeadersList()[static_cast<size_t>(i)]->Value()->GetValue(), std::string(37 + i % 11, 'v'));
  EXPECT_EQ(msg->GetHeaderFirstAnsiString("subject: "), "last");
  std::string out;
  msg->SaveToString(out, false);
  EXPECT_EQ(out, text.substr(0, text.size() - 2));
}

TEST(MailParserTest, DeepNestingStopsAtTheLimit) {
  // 200 nested multiparts and a chain of 100 attached messages.
  std::string head, tail;
  for (int i = 0; i < 200; ++i) {
    head += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
    // Each nested epilogue is one empty line, as the writer puts it back.
    tail = "\r\n--b" + std::to_string(i) + "--\r\n" + tail;
  }
  const std::string text = head + "\r\nleaf" + tail;
  auto msg = ParseText(text);
  TMailStructure* p = msg.get();
  int depth = 0;
  while (p->PartCount() > 0) {
    p = p->Part(0);
    ++depth;
  }
  EXPECT_EQ(depth, kMaxMimeNesting);
  EXPECT_TRUE(p->OpaqueBody());
  EXPECT_EQ(SaveText(*msg), text);

  std::string chain = "body";
  for (int i = 0; i < 100; ++i) chain = "Content-Type: message/rfc822\r\n\r\n" + chain;
  auto chained = ParseText(chain);
  p = chained.get();
  depth = 0;
  while (p->PartCount() > 0) {
    p = p->Part(0);
    ++depth;
  }
  EXPECT_EQ(depth, kMaxMimeNesting);
  EXPECT_EQ(SaveText(*chained), chain);
}

TEST(MailParserTest, BodyHashOfTheSource) {
  const std::string text = "Subject: x\r\n\r\nbody\r\n";
  auto* reader = new TStreamReader(new TStringStream(text), true);
  std::unique_ptr<THash> sha1 = THash_SHA1::Class().Create();
  sha1->Init();
  reader->SetHash(sha1.release());
  TRetained<TMailParser> msg(TMailParser::Parse(reader, true, false));
  EXPECT_EQ(msg->BodyHash(), SHA1String(text, true));
  EXPECT_EQ(reader->Hash(), nullptr);
}

// Stands in for the TNEF decoder behind its interface: hangs one part under
// the attachment, or fails the way a damaged attachment would.
class TTestTNEFDecoder : public ITNEFPartDecoder {
public:
  void DecodeTNEFPart(TMailParser& part) override {
    ++Calls;
    std::string body;
    part.MimeStream()->SaveToString(body);
    if (body == "bad") throw Exception("damaged TNEF stream");
    part.AddBodyPartString("text/plain", body, me8bit, "", me8bit);
  }
  int Calls = 0;
};

TEST(MailParserTest, TNEFPartsGoToTheDecoder) {
  const std::string text =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: application/ms-tnef\r\n\r\ngood\r\n"
      "--b\r\nContent-Type: application/ms-tnef\r\n\r\nbad\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nlast\r\n--b--\r\n";
  ITNEFPartDecoder* installed = GetTNEFPartDecoder();
  SetTNEFPartDecoder(nullptr);
  auto plain = ParseText(text);
  EXPECT_EQ(plain->Part(0)->PartCount(), 0);

  TTestTNEFDecoder decoder;
  SetTNEFPartDecoder(&decoder);
  auto msg = ParseText(text);
  SetTNEFPartDecoder(installed);
  EXPECT_EQ(decoder.Calls, 2);
  ASSERT_EQ(msg->PartCount(), 3);
  ASSERT_EQ(msg->Part(0)->PartCount(), 1);
  EXPECT_EQ(msg->Part(0)->Part(0)->BodyText(false), "good");
  // A failing decoder costs only its own part; the parse goes on after it.
  EXPECT_EQ(msg->Part(1)->PartCount(), 0);
  EXPECT_EQ(msg->Part(2)->BodyText(false), "last");
  // The attachment is written as it came, not its decoded content.
  EXPECT_EQ(SaveText(*msg), text);
}

// An embedded part read last must not leave the parser believing more
// follows: a multipart without closing delimiter gains no empty part.
TEST(MailParserTest, NoEmptyPartAfterAnEmbeddedLastPart) {
  TTestTNEFDecoder decoder;
  ITNEFPartDecoder* installed = GetTNEFPartDecoder();
  SetTNEFPartDecoder(&decoder);
  for (const char* type : {"message/rfc822", "application/ms-tnef"}) {
    for (const char* ending : {"", "\r\n"}) {
      const std::string text = std::string("Content-Type: multipart/mixed; boundary=b\r\n\r\n") +
                               "--b\r\nContent-Type: text/plain\r\n\r\nfirst\r\n" +
                               "--b\r\nContent-Type: " + type + "\r\n\r\nSubject: x\r\n\r\nbody" + ending;
      auto msg = ParseText(text);
      EXPECT_EQ(msg->PartCount(), 2) << type;
      const std::string saved = SaveText(*msg);
      size_t delimiters = 0;
      for (size_t p = 0; (p = saved.find("--b\r\n", p)) != std::string::npos; ++p) ++delimiters;
      EXPECT_EQ(delimiters, 2u) << type;
    }
  }
  SetTNEFPartDecoder(installed);
}

TEST(MailParserTest, MalformedInputsParseAndRoundTrip) {
  const std::string cases[] = {
      "",
      "\r\n",
      "\n\n\n",
      ": \r\n\r\n",
      "\tfold first\r\nSubject: x\r\n\r\nb",
      "Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n----\r\n",
      "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a--\r\n--a\r\n",
      "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\n--a\r\n--a\r\n",
      "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: text/plain\n\nlf only\n--a--\n",
      "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!!\r\n\r\n====\r\n",
      "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nSubject: =\r\n=41\r\n\r\n=ZZ",
      std::string("Subject: \0\xFF\r\n\r\n\0", 16),
  };
  for (const std::string& text : cases) {
    auto msg = ParseText(text);
    const std::string saved = SaveText(*msg);
    auto again = ParseText(saved);
    EXPECT_EQ(again->BodyStructure(), msg->BodyStructure()) << text;
    EXPECT_EQ(again->HeadersList().size(), msg->HeadersList().size()) << text;
  }
}

}  // namespace
}  // namespace gs
