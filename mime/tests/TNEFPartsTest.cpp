// TNEF content as MIME parts, end to end: a message with a TNEF attachment
// parsed by the MIME parser (the unit table installs the decoder).
#include <gtest/gtest.h>

#include "Components/Lib/Base64.h"
#include "mime/MailParser.h"
#include "mime/RTFToolsUnit.h"
#include "mime/TNEFParserCalendar.h"
#include "mime/TNEFParserReader.h"
#include "mime/TNEFParserUnit.h"
#include "mime/tests/MimeTestMessages.h"
#include "mime/tests/TNEFCalendarRecorder.h"
#include "testsupport/TNEFWriter.h"
#include "Components/Lib/BaseClassUnit.h"

namespace gs {
namespace {

using test::TMapiBlock;
using test::TTNEFWriter;

// Wraps TNEF bytes in a message of three parts: text "first" at index 0, the base64 TNEF
// attachment at 1, text "last" at 2. The text parts on both sides let a test see whether decoding
// disturbs its neighbours. The Subject line is appended directly, so headers must end with a line
// break.
std::string WithTNEF(const std::string& tnef, const std::string& headers = "From: Bob <bob@x.test>\r\n") {
  return headers +
         "Subject: outer\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
         "--b\r\nContent-Type: application/ms-tnef\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         Base64EncodeLines(tnef) + "\r\n--b\r\nContent-Type: text/plain\r\n\r\nlast\r\n--b--\r\n";
}

// The TNEF message part under the message's second part.
TMailStructure* TNEFMessage(TMailParser& msg) {
  TMailStructure* tnef = msg.Part(1);
  // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
  // value. The callers test the result for null themselves.
  EXPECT_EQ(tnef->PartCount(), 1);
  return tnef->PartCount() ? tnef->Part(0) : nullptr;
}

// Reads through the part's MIME stream, so the result is the decoded content and not the TNEF
// bytes. Several tests call it twice on one part to show that a read does not use the stream up.
std::string Content(TMailStructure* part) {
  std::string s;
  part->MimeStream()->SaveToString(s);
  return s;
}

// Gives the mode of the TNEF reader behind a part: a MAPI property type, kTNEFRawWindow for an
// attachment, or a value with kTNEFCalendarBit set. A part on another kind of stream fails the
// check and gives 0 instead of crashing.
uint16_t LType(TMailStructure* part) {
  auto* reader = dynamic_cast<TTNEFStreamReader*>(part->MimeStream()->Stream());
  EXPECT_NE(reader, nullptr);
  return reader ? reader->LType() : 0;
}

// The body property must come out as the first part and the attachment as the second, under a
// message part whose subject is the one inside the TNEF data and not "outer".
TEST(TNEFParts, BodyAndAttachmentBecomeParts) {
  TMapiBlock props;
  props.String8(0x1000, {"Hello\nWorld"});
  TTNEFWriter w;
  // The length 5 is needed because the data starts with a NUL: built from the literal alone, the
  // string would be empty.
  w.Version().MessageString(0x8004, "Inner subject").MessageProps(props).Attachment("a.bin", std::string("\0\1bin", 5));
  auto msg = test::ParseText(WithTNEF(w.Bytes()));
  ASSERT_EQ(msg->PartCount(), 3);
  TMailStructure* inner = TNEFMessage(*msg);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->ContentType(false)->MimeType(), "multipart/mixed");
  ASSERT_NE(inner->Subject(false), nullptr);
  EXPECT_EQ(inner->Subject(false)->Formatted(), "Inner subject");
  ASSERT_EQ(inner->PartCount(), 2);

  TMailStructure* body = inner->Part(0);
  EXPECT_EQ(body->ContentType(false)->MimeType(), "text/plain");
  EXPECT_EQ(body->ContentType(false)->Charset(), "utf-8");
  EXPECT_EQ(body->ContentTransferEncoding(false)->Encoding(), me8bit);
  // 30 is 0x1E, the MAPI type of an 8-bit string, which is how String8 wrote the body.
  EXPECT_EQ(LType(body), 30);
  // Decoded on the first read; a second read after a seek gives the same.
  EXPECT_EQ(Content(body), "Hello\nWorld");
  EXPECT_EQ(Content(body), "Hello\nWorld");
  // One line break makes two lines: the last line counts though nothing ends it.
  EXPECT_EQ(body->MimeStream()->Lines(), 2);

  TMailStructure* file = inner->Part(1);
  EXPECT_EQ(file->ContentType(false)->MimeType(), "application/octet-stream");
  EXPECT_EQ(file->ContentType(false)->Name(), "a.bin");
  EXPECT_EQ(file->ContentDisposition(false)->FileName(), "a.bin");
  // An attachment is read byte for byte from its place in the TNEF data, where a body goes through
  // a conversion by property type.
  EXPECT_EQ(LType(file), kTNEFRawWindow);
  EXPECT_EQ(Content(file), std::string("\0\1bin", 5));

  // The parts after the attachment are parsed as if it were not there.
  EXPECT_EQ(msg->Part(2)->BodyText(false), "last");
}

// A body far larger than one read must come out whole. Since each line carries its own number, a
// block that is lost, repeated or out of order changes the text.
TEST(TNEFParts, LongBodyKeepsItsPlaceAcrossChunkedReads) {
  std::string text;
  for (int i = 0; text.size() < 50000; ++i) text += "line " + std::to_string(i) + "\n";
  TMapiBlock props;
  // Widening char by char is a valid UTF-16 conversion only because the text is pure ASCII.
  props.Unicode(0x1000, std::u16string(text.begin(), text.end()));
  TTNEFWriter w;
  w.MessageProps(props);
  auto msg = test::ParseText(WithTNEF(w.Bytes()));
  TMailStructure* inner = TNEFMessage(*msg);
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->PartCount(), 1);
  EXPECT_EQ(Content(inner->Part(0)), text);
  // A second full read, by another route, after Content has already run to the end.
  EXPECT_EQ(inner->Part(0)->BodyText(false), text);
}

// The RTF says \fromhtml1, so its part is labelled text/html like the real HTML body. Both bodies
// are kept, each as its own part.
TEST(TNEFParts, RtfAndHtmlBodies) {
  const std::string rtf = "{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag <p>}Hi there\\par}";
  TMapiBlock props;
  // The HTML value is stored with a closing NUL, which must not show up in the part's content.
  props.Binary(0x1009, test::CompressRTF(rtf)).Binary(0x1013, std::string("<p>x</p>") + '\0');
  TTNEFWriter w;
  w.MessageProps(props);
  auto msg = test::ParseText(WithTNEF(w.Bytes()));
  TMailStructure* inner = TNEFMessage(*msg);
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->PartCount(), 2);
  EXPECT_EQ(inner->Part(0)->ContentType(false)->MimeType(), "text/html");
  EXPECT_EQ(Content(inner->Part(0)), RTFToText(rtf));
  EXPECT_EQ(inner->Part(1)->ContentType(false)->MimeType(), "text/html");
  EXPECT_EQ(Content(inner->Part(1)), "<p>x</p>");
}

// What the MIME parser's handler logs.
struct TLoggedLines : TLoggerService {
  // Installs itself as the global logger for as long as it lives. The destructor sets null so that
  // no later log call reaches a dead object, which also means that two of these must not overlap.
  TLoggedLines() { InitGlobalLogger(this); }
  ~TLoggedLines() override { InitGlobalLogger(nullptr); }
  void DoLog(TLoggingServiceId, TLoggingSeverity, const std::string& line) override { Lines.push_back(line); }
  std::vector<std::string> Lines;
};

// A wrong signature must cost only the attachment: the error is logged instead of leaving
// ParseText, the TNEF part stays as an empty multipart, and the outer parts are intact.
TEST(TNEFParts, CorruptAttachmentKeepsTheMessage) {
  TLoggedLines log;
  TTNEFWriter bad(0x1234, 0x12345678);
  auto msg = test::ParseText(WithTNEF(bad.Bytes()));
  ASSERT_EQ(msg->PartCount(), 3);
  TMailStructure* inner = TNEFMessage(*msg);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->ContentType(false)->MimeType(), "multipart/mixed");
  EXPECT_EQ(inner->PartCount(), 0);
  bool logged = false;
  for (const auto& line : log.Lines) logged |= line.find("Invalid TNEF signature") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(msg->Part(2)->BodyText(false), "last");
}

TEST(TNEFParts, ValuesThatDoNotDecodeReadAsEmpty) {
  TLoggedLines log;
  TMapiBlock props;
  // 0x101F is the Unicode string type 0x1F with the multi-value flag 0x1000 added. The second
  // argument is the property, the body.
  props.Raw(0x101F, 0x1000, TMapiBlock::UnicodeValue(u"multi"));  // a type BODY cannot have
  TTNEFWriter w;
  w.MessageProps(props);
  auto msg = test::ParseText(WithTNEF(w.Bytes()));
  TMailStructure* inner = TNEFMessage(*msg);
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->PartCount(), 1);  // the body part came before the error
  // Parsing has already logged the bad value. Counting here shows that the later read adds exactly
  // one more line and then gives an empty text.
  const size_t logged = log.Lines.size();
  EXPECT_GE(logged, 1u);
  EXPECT_EQ(inner->Part(0)->BodyText(false), "");
  EXPECT_EQ(log.Lines.size(), logged + 1);
  // The container part has no content of its own.
  EXPECT_EQ(inner->BodyText(false), "");
  EXPECT_EQ(msg->Part(2)->BodyText(false), "last");
}

TEST(TNEFParts, MarshalledReadersKeepTheirMode) {
  TMapiBlock props;
  props.String8(0x1000, {"Body text"});
  TTNEFWriter w;
  w.MessageProps(props).Attachment("f.txt", "file data");
  const std::string text = WithTNEF(w.Bytes());
  auto msg = test::ParseText(text);
  // Rebuilds the model from its marshalled form over a second stream with the same text. The
  // readers must come back with the modes they had, or a body would be read as raw bytes.
  TRetained<TMailStructure> back(TMailStructure::Unmarshal(msg->Marshal(), new TStringStream(text), false, true));
  TMailStructure* inner = back->Part(1)->Part(0);
  ASSERT_EQ(inner->PartCount(), 2);
  EXPECT_EQ(LType(inner->Part(0)), 30);
  EXPECT_EQ(LType(inner->Part(1)), kTNEFRawWindow);
  EXPECT_EQ(Content(inner->Part(0)), "Body text");
  EXPECT_EQ(Content(inner->Part(1)), "file data");
}

// A copy of a TNEF-derived part holds its content, not the TNEF bytes that
// happen to lie under its window; the same after the model was marshalled.
TEST(TNEFParts, CopyToStreamGivesTheDecodedContent) {
  TMapiBlock props;
  props.String8(0x1000, {"Hey!"});
  TTNEFWriter w;
  w.MessageProps(props).Attachment("f.bin", std::string("\0\1\2data", 7));
  const std::string text = WithTNEF(w.Bytes());
  auto msg = test::ParseText(text);
  TRetained<TMailStructure> back(TMailStructure::Unmarshal(msg->Marshal(), new TStringStream(text), false, true));
  // The same checks run on the parsed and on the restored tree. The cast gives both list elements
  // one type, without which the list's type cannot be deduced.
  for (TMailStructure* root : {static_cast<TMailStructure*>(msg.get()), back.get()}) {
    TMailStructure* inner = root->Part(1)->Part(0);
    ASSERT_EQ(inner->PartCount(), 2);
    const std::pair<TMailStructure*, std::string> parts[] = {{inner->Part(0), "Hey!"},
                                                             {inner->Part(1), std::string("\0\1\2data", 7)}};
    for (const auto& [part, content] : parts) {
      TStringStream body, whole, tail;
      // From offset 0 with count 0 the whole content is copied. The last argument leaves the
      // headers out when true and puts them with a blank line in front when false.
      part->CopyToStream(body, 0, 0, true);
      EXPECT_EQ(body.DataString(), content);
      part->CopyToStream(whole, 0, 0, false);
      EXPECT_EQ(whole.DataString(), part->Headers()->GetAllHeaders() + "\r\n" + content);
      // Offset and count apply to the decoded content: from "Hey!" this takes "ey".
      part->CopyToStream(tail, 1, 2, true);
      EXPECT_EQ(tail.DataString(), content.substr(1, 2));
    }
  }
}

// A meeting request: the first part becomes the calendar part, whose text
// is rebuilt from the TNEF stream when read.
std::string MeetingTNEF(uint32_t stateFlags) {
  TMapiBlock props;
  props.String8(0x001A, {"IPM.Schedule.Meeting.Request"});
  props.String8(0x1000, {"Agenda"});
  const std::string appt = test::AppointmentSetGuid();
  // A long value is four bytes, so the flags are written with PutU32 and passed under type 3. The
  // location below is type 30, an 8-bit string.
  std::string flags;
  test::PutU32(flags, stateFlags);
  props.Named(3, appt, 0x8217, flags);
  props.Named(30, appt, 0x8208, TMapiBlock::String8Value({"Room 4"}));
  TTNEFWriter w;
  w.MessageString(0x8004, "Planning").MessageProps(props).Attachment("a.txt", "att");
  return w.Bytes();
}

TEST(TNEFParts, MeetingRequestBecomesACalendarPart) {
  test::TRecordedCalendarScope recorder;
  // The TNEF data names neither sender nor guest. ORGANIZER and ATTENDEE further down can only
  // come from these outer headers.
  const std::string text = WithTNEF(MeetingTNEF(0x1), "From: Bob <bob@x.test>\r\nTo: Ann <ann@x.test>\r\n");
  auto msg = test::ParseText(text);
  TMailStructure* inner = TNEFMessage(*msg);
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->PartCount(), 2);
  TMailStructure* cal = inner->Part(0);
  EXPECT_EQ(cal->ContentType(false)->MimeType(), "text/calendar");
  EXPECT_EQ(cal->ContentType(false)->AttributeValue("method"), "REQUEST");
  // A bit test, because the mode may carry other bits beside the calendar one.
  EXPECT_TRUE(LType(cal) & kTNEFCalendarBit);
  const std::string calendar = Content(cal);
  EXPECT_NE(calendar.find("METHOD:REQUEST\n"), std::string::npos) << calendar;
  EXPECT_NE(calendar.find("SUMMARY:Planning\n"), std::string::npos) << calendar;
  EXPECT_NE(calendar.find("DESCRIPTION:Agenda\n"), std::string::npos) << calendar;
  EXPECT_NE(calendar.find("LOCATION:Room 4\n"), std::string::npos) << calendar;
  EXPECT_NE(calendar.find("ORGANIZER:Bob <bob@x.test>\n"), std::string::npos) << calendar;
  EXPECT_NE(calendar.find("ATTENDEE:ann@x.test,Ann,4,REQ-PARTICIPANT,1\n"), std::string::npos) << calendar;
  // EndPos is the position of the last byte, so the size is one more.
  EXPECT_EQ(cal->MimeStream()->EndPos() + 1, static_cast<int64_t>(calendar.size()));
  // Reading rebuilt the text without adding parts, and reads the same again.
  EXPECT_EQ(inner->PartCount(), 2);
  EXPECT_EQ(Content(cal), calendar);
  EXPECT_EQ(Content(inner->Part(1)), "att");

  // The marshalled model reads the same calendar and keeps its tree.
  TRetained<TMailStructure> back(TMailStructure::Unmarshal(msg->Marshal(), new TStringStream(text), false, true));
  TMailStructure* backInner = back->Part(1)->Part(0);
  EXPECT_EQ(Content(backInner->Part(0)), calendar);
  EXPECT_EQ(backInner->PartCount(), 2);
}

// Decodes a stream straight into a fresh message part.
void DecodeInto(TMailStructure& msg, const std::string& tnef) {
  // Calls the decoder directly, so its exceptions reach the test instead of the log. The stream
  // ends with this call, and the callers look only at part counts and headers afterwards, not at
  // content.
  TStringStream stream(tnef);
  TTNEFParser parser;
  parser.Parse(&stream, &msg, false);
}

TEST(TNEFParts, CalendarPropertiesAreTypeChecked) {
  test::TRecordedCalendarScope recorder;
  const std::string appt = test::AppointmentSetGuid();
  TMapiBlock props;
  // The value is a proper long but is declared with type 2 instead of 3, so only the type check
  // can refuse it.
  props.Named(2, appt, 0x8218, TMapiBlock::LongValue(3));
  TRetained<TMailStructure> msg(new TMailStructure());
  try {
    DecodeInto(*msg, TTNEFWriter().MessageProps(props).Bytes());
    // Reached only when decoding did not throw, which would otherwise pass unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const ETnefUnexpectedType& e) {
    EXPECT_STREQ(e.what(), "Expected Long for RESPONSE_STATUS");
  }

  // With its type right, the response status names the class: here a
  // cancellation, whose state flags say it was received.
  TMapiBlock good;
  good.String8(0x001A, {"IPM.Appointment"}).Named(3, appt, 0x8218, TMapiBlock::LongValue(5));
  good.Named(3, appt, 0x8217, TMapiBlock::LongValue(4)).String8(0x1000, {"Off"});
  TRetained<TMailStructure> cancel(new TMailStructure());
  DecodeInto(*cancel, TTNEFWriter().MessageProps(good).Bytes());
  ASSERT_EQ(cancel->PartCount(), 1);
  EXPECT_EQ(cancel->Part(0)->ContentType(false)->AttributeValue("method"), "CANCEL");
}

TEST(TNEFParts, MeetingWithoutCalendarImplementationKeepsItsBody) {
  TTNEFCalendarFactory old = GetTNEFCalendarFactory();
  SetTNEFCalendarFactory(nullptr);
  auto msg = test::ParseText(WithTNEF(MeetingTNEF(0x1)));
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // later tests without a factory. The content is read after this point and is still the plain
  // body, so the choice was made while parsing.
  SetTNEFCalendarFactory(old);
  TMailStructure* inner = TNEFMessage(*msg);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Part(0)->ContentType(false)->MimeType(), "text/plain");
  EXPECT_EQ(Content(inner->Part(0)), "Agenda");
}

}  // namespace
}  // namespace gs
