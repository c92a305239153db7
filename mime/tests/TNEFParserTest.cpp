// TNEF decoding: records, message attributes, MAPI property blocks,
// compressed RTF and the bounds that keep hostile lengths cheap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "Components/Lib/BaseClassUnit.h"
#include "mime/MailParser.h"
#include "mime/MimeHeaderValues.h"
#include "mime/MimeStreams.h"
#include "mime/MimeStructure.h"
#include "mime/TNEFParserUnit.h"
#include "testsupport/TNEFWriter.h"
#include "platform/DataFields.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::PutU16;
using test::PutU32;
using test::TMapiBlock;
using test::TTNEFWriter;

// A stream that cannot tell its size, like a part's decoding stream (and,
// unlike a string stream, offers no memory to read in place).
class TUnsizedStream : public TStream {
public:
  explicit TUnsizedStream(std::string data) : FInner(std::move(data)) {}
  int32_t Read(void* buffer, int32_t count) override { return FInner.Read(buffer, count); }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return FInner.Seek(offset, origin); }
  // Reporting 0 is what makes the stream unsized. Seek and Read still reach the real data, so code
  // that trusts Size() sees an empty stream while a read still returns bytes.
  int64_t Size() override { return 0; }

private:
  TStringStream FInner;
};

// The parts read the stream: it goes last.
struct TDecoded {
  // Members are destroyed in reverse order of declaration: Msg is released first, then Parser,
  // then Data. With Data declared below Msg, the parts would outlive the stream their windows
  // point into.
  std::unique_ptr<TStream> Data;
  std::unique_ptr<TTNEFParser> Parser = std::make_unique<TTNEFParser>();
  TRetained<TMailStructure> Msg{new TMailStructure(nullptr, false)};
};

std::unique_ptr<TStream> StreamOf(const std::string& bytes, bool sized) {
  if (sized) return std::make_unique<TStringStream>(bytes);
  return std::make_unique<TUnsizedStream>(bytes);
}

// Returns the stream, parser and message together, because a part stays readable only while Data
// lives. An exception from Parse passes through and destroys the half-built result, so tests that
// inspect a message after a failure call Parse themselves.
std::unique_ptr<TDecoded> Decode(const std::string& bytes, bool sized = true) {
  auto d = std::make_unique<TDecoded>();
  d->Data = StreamOf(bytes, sized);
  d->Parser->Parse(d->Data.get(), d->Msg.get(), false);
  return d;
}

// EndPos is the position of the last byte, not one past it, hence the + 1: a body from 100 to 109
// has 10 bytes. The second resize cuts the result to what Read returned, so a short read shows up
// as a shorter string instead of trailing NULs.
std::string PartBody(TMailStructure* part) {
  TMimeStream* window = part->MimeStream();
  const int64_t len = window->EndPos() - window->StartBodyPos() + 1;
  window->SeekBody();
  std::string out(static_cast<size_t>(len), '\0');
  out.resize(static_cast<size_t>(window->Read(out.data(), static_cast<int32_t>(len))));
  return out;
}

std::string Subject(const TDecoded& d) { return d.Msg->Subject(true)->GetFormatted(); }

// Each instantiation is a plain function, so its address can stand in a case table as Kind. The
// dynamic_cast also accepts classes derived from E.
template <class E>
bool Is(const std::exception& e) {
  return dynamic_cast<const E*>(&e) != nullptr;
}

struct TFailCase {
  const char* Name;
  std::string Bytes;
  bool Sized;
  bool (*Kind)(const std::exception&);
  std::string Message;
};

TEST(TNEFParser, MalformedStreamsRaiseTheirErrors) {
  // String values carry their terminating NUL inside the counted length, so it is added by hand
  // wherever Attribute is given the raw bytes.
  const std::string sub = std::string("Hi") + '\0';
  // A complete subject attribute comes first, then a level byte of 3. The 12 zero bytes behind it
  // leave enough data that the level is what fails, not the end of the stream.
  std::string unknownLevel = TTNEFWriter().MessageString(tidSubject, "Hi").Bytes();
  unknownLevel += '\3';
  unknownLevel += std::string(12, '\0');
  // The last argument of Attribute shifts the stored checksum. The 100000 bytes of 0xC8 sum to
  // 20,000,000, which wraps to 11520 in the 16-bit checksum, so a stored 11521 must be refused.
  // The truncated case spells out level 1, id 0x8004, type 1 and length 16, then supplies 2 bytes;
  // its explicit size of 11 keeps the embedded NULs.
  const TFailCase cases[] = {
      {"signature", TTNEFWriter(1, 0x12345678).Bytes(), true, Is<ETnefInvalidTNEFSignature>,
       kTnefInvalidSignatureText},
      {"ends after key", TTNEFWriter().Bytes(), true, Is<ETnefRanOutOfBytes>, kTnefRanOutOfBytesText},
      {"level 3", unknownLevel, true, Is<ETnefUnknownBlockType>, kTnefUnknownBlockTypeText},
      {"checksum off by one", TTNEFWriter().Attribute(1, tidSubject, 1, sub, 1).Bytes(), true,
       Is<ETnefChecksumFailure>, kTnefChecksumFailureText},
      {"long value's checksum off by one, unsized",
       TTNEFWriter().Attribute(1, tidSubject, 1, std::string(100000, '\xC8') + '\0', 1).Bytes(), false,
       Is<ETnefChecksumFailure>, kTnefChecksumFailureText},
      {"subject as Text", TTNEFWriter().Attribute(1, tidSubject, 2, sub).Bytes(), true, Is<ETnefUnexpectedType>,
       "Expected String for TnefSubject"},
      {"date as String", TTNEFWriter().Attribute(1, tidDateSent, 1, sub).Bytes(), true, Is<ETnefUnexpectedType>,
       "Expected Date for TnefDateSent"},
      {"priority 4", TTNEFWriter().Priority(4).Bytes(), true, Is<ETnefUnexpectedValue>,
       "Unexpected value for priority."},
      {"version as Long", TTNEFWriter().Attribute(1, tidTnefVersion, 5, std::string(4, '\0')).Bytes(), true,
       Is<ETnefUnexpectedType>, "Expected DWord for TnefVersion"},
      {"attachment data as String", TTNEFWriter().Attribute(2, tidAttachData, 1, "x").Bytes(), true,
       Is<ETnefAttributeUnexpectedType>, "TNEF AttachmentData not a Byte"},
      {"attachment title as Byte", TTNEFWriter().Attribute(2, tidAttachTitle, 6, sub).Bytes(), true,
       Is<ETnefAttributeUnexpectedType>, "IdTNEFattAttachTitle not a String"},
      {"truncated value, unsized", TTNEFWriter().Bytes() + std::string("\1\4\x80\1\0\x10\0\0\0Hi", 11), false,
       Is<ETnefRanOutOfBytes>, kTnefRanOutOfBytesText},
  };
  for (const TFailCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Parse is called here and not through Decode, so that d survives the exception and the
    // message can be checked afterwards.
    TDecoded d;
    d.Data = StreamOf(c.Bytes, c.Sized);
    try {
      d.Parser->Parse(d.Data.get(), d.Msg.get(), false);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.Kind(e)) << ClassNameOf(typeid(e));
      EXPECT_EQ(c.Message, e.what());
    }
    // The message part became the container before anything failed.
    EXPECT_EQ("multipart/mixed", d.Msg->ContentType(true)->MimeType());
    EXPECT_EQ(0, d.Msg->PartCount());
  }
}

// Attributes take effect one by one and are not rolled back: the message id read before the
// failure stays set, while the subject whose checksum is 1 too low leaves no trace.
TEST(TNEFParser, ChecksumFailureStopsBeforeTheValueIsUsed) {
  TDecoded d;
  d.Data = std::make_unique<TStringStream>(
      TTNEFWriter().MessageString(tidMessageID, "<a@b>").Attribute(1, tidSubject, 1, "Bad\0", -1).Bytes());
  EXPECT_THROW(d.Parser->Parse(d.Data.get(), d.Msg.get(), false), ETnefChecksumFailure);
  EXPECT_EQ("<a@b>", d.Msg->MessageId(true)->GetFormatted());
  EXPECT_EQ("", d.Msg->Subject(true)->GetFormatted());
}

// Installs itself as the global logger for its own lifetime. The destructor sets the logger to
// null and does not restore a previous one, so two of these must not overlap.
struct TCapturedLog : TLoggerService {
  TCapturedLog() { InitGlobalLogger(this); }
  ~TCapturedLog() override { InitGlobalLogger(nullptr); }
  void DoLog(TLoggingServiceId, TLoggingSeverity, const std::string& msg) override { Lines.push_back(msg); }
  std::vector<std::string> Lines;
};

// Parse is called directly because Decode passes false for the trace flag. Key 4660 is 0x1234, and
// the 4 entries are the four properties of the block. In the dump a row holds 16 bytes at three
// columns each: the RTF has 9 bytes, so the 7 missing ones leave 7 * 3 = 21 spaces before the
// characters.
TEST(TNEFParser, TraceLinesFollowTheDecode) {
  TMapiBlock props;
  props.String8(0x0070, {"topic"}).Binary(0x1009, test::CompressRTF("{\\rtf1 x}")).SysTime(0x0039, 0).Bool(0x0023, 0);
  const std::string bytes = TTNEFWriter().Version().MessageProps(props).Attachment("a.txt", "abc").Bytes();
  TCapturedLog log;
  TStringStream data(bytes);
  TRetained<TMailStructure> msg(new TMailStructure(nullptr, false));
  TTNEFParser parser;
  parser.Parse(&data, msg.get(), true);
  // Compares whole lines, so the leading spaces that show the nesting depth are part of what is
  // tested.
  auto has = [&](const std::string& line) {
    return std::find(log.Lines.begin(), log.Lines.end(), line) != log.Lines.end();
  };
  EXPECT_TRUE(has("Key: 4660\r\nBytes left plus message:"));
  EXPECT_TRUE(has("   Contains 4 entries."));
  EXPECT_TRUE(has("     Found string value: topic"));
  EXPECT_TRUE(has("     Delivery receipt not requested."));
  EXPECT_TRUE(has("   Adding attachment to decoded message."));
  EXPECT_TRUE(has(" Finished processing TNEF."));
  // The unpacked RTF is dumped: hex bytes, then the characters.
  EXPECT_TRUE(has("      7b 5c 72 74 66 31 20 78 7d " + std::string(21, ' ') + "  {\\rtf1 x}"));
}

// An end between two attributes is a normal end, while an end inside a value raises
// ETnefRanOutOfBytes. With Size() at 0 the size cannot tell the two apart.
TEST(TNEFParser, UnsizedStreamEndsCleanlyAfterACompleteAttribute) {
  auto d = Decode(TTNEFWriter().MessageString(tidSubject, "Quarterly").Bytes(), false);
  EXPECT_EQ("Quarterly", Subject(*d));
  EXPECT_EQ(0x1234, d->Parser->Key());
}

// Dates count days from 1899-12-30: 2023-07-14 is day 45121, and 09:30:15 adds 34215 / 86400 of a
// day. The tolerance of 1e-8 day is just under a millisecond, which absorbs rounding but not a
// wrong second.
TEST(TNEFParser, MessageAttributesSetTheHeaders) {
  auto d = Decode(TTNEFWriter()
                      .Version()
                      .MessageString(tidSubject, "Status report")
                      .MessageString(tidMessageID, "<c0ffee@example.org>")
                      .Date(tidDateSent, 2023, 7, 14, 9, 30, 15, 5)
                      .Priority(1)
                      .Bytes());
  EXPECT_EQ("Status report", Subject(*d));
  EXPECT_EQ("<c0ffee@example.org>", d->Msg->MessageId(true)->GetFormatted());
  // 2023-07-14 09:30:15 UTC
  EXPECT_NEAR(45121 + (9 * 3600 + 30 * 60 + 15) / 86400.0, d->Msg->Date(true)->DateUTC(), 1e-8);
  EXPECT_EQ(1, d->Msg->Priority(true)->Priority());
  EXPECT_EQ(0, d->Msg->PartCount());
}

// TNEF has three levels and X-Priority five, both with 1 as the most urgent, so the middle level 2
// becomes 3 and the lowest level 3 becomes 5. A value of 4 is refused, as the malformed cases
// show.
TEST(TNEFParser, PriorityMapsToXPriority) {
  const std::pair<uint16_t, int32_t> cases[] = {{1, 1}, {2, 3}, {3, 5}};
  for (const auto& [tnef, header] : cases) {
    auto d = Decode(TTNEFWriter().Priority(tnef).Bytes());
    EXPECT_EQ(header, d->Msg->Priority(true)->Priority()) << tnef;
  }
}

TEST(TNEFParser, StringAttributeEdges) {
  // A lone NUL is the empty subject; a long one is read whole; version 1.1
  // only makes a trace line; an impossible date is a conversion error.
  EXPECT_EQ("", Subject(*Decode(TTNEFWriter().MessageString(tidSubject, "").Bytes())));
  // 70000 is above 65535, so the length does not fit in 16 bits. Both kinds of stream are tried
  // because one offers its memory for reading in place and the other has to be read by copying.
  const std::string big(70000, 'x');
  std::string v11;
  PutU32(v11, 0x00010001);
  for (bool sized : {true, false}) {
    auto d = Decode(TTNEFWriter().Attribute(1, tidTnefVersion, 8, v11).MessageString(tidSubject, big).Bytes(), sized);
    EXPECT_EQ(big, Subject(*d));
  }
  EXPECT_THROW(Decode(TTNEFWriter().Date(tidDateSent, 2023, 13, 40, 0, 0, 0).Bytes()), EConvertError);
}

TEST(TNEFParser, CodePageNamesTheCharsetOfStrings) {
  // The attachment title shows the string as decoded (headers would encode it).
  const std::string e9 = "Caf\xE9";
  struct {
    uint32_t CodePage;
    const char* Charset;
    const char* Title;
  } cases[] = {
      {1252, "Windows-1252", "Caf\xC3\xA9"},
      {28591, "iso-8859-1", "Caf\xC3\xA9"},
      {65001, "utf-8", "Caf"},  // not UTF-8: the stray byte is dropped
      {4242, "", "Caf\xE9"},    // unknown: bytes stay as they are
      {0, "", "Caf\xE9"},       // no code page attribute at all
  };
  for (const auto& c : cases) {
    TTNEFWriter writer;
    // The code page goes in before the attachment, so it is known when the title is decoded. Zero
    // leaves the attribute out, and Charset() then stays empty, as it does for an unknown page.
    if (c.CodePage) writer.CodePage(c.CodePage);
    auto d = Decode(writer.Attachment(e9, "x").Bytes());
    EXPECT_EQ(c.Charset, d->Parser->Charset()) << c.CodePage;
    ASSERT_EQ(1, d->Msg->PartCount());
    EXPECT_EQ(c.Title, d->Msg->Part(0)->ContentDisposition(true)->FileName()) << c.CodePage;
  }
}

TEST(TNEFParser, MapiTextValues) {
  // Types 30 and 31 are String8 and Unicode. A value starts with a count and then gives a length
  // per string, so "no values" is four bytes and "length 0" is eight. Several strings are joined
  // with a semicolon. The character beyond the BMP is stored as the pair D83D DE00 and must come
  // out as one four-byte UTF-8 sequence, not as two encoded halves.
  struct {
    const char* Name;
    std::string Value;
    uint16_t Type;
    const char* Expected;
  } cases[] = {
      {"two String8 values", TMapiBlock::String8Value({"a", "b"}), 30, "a;b"},
      {"Unicode", TMapiBlock::UnicodeValue(u"Hi"), 31, "Hi"},
      {"Unicode beyond the BMP", TMapiBlock::UnicodeValue(u"\U0001F600"), 31, "\xF0\x9F\x98\x80"},
      {"String8 of length 0", test::Bytes({1, 0, 0, 0, 0, 0, 0, 0}), 30, ""},
      {"no values", test::Bytes({0, 0, 0, 0}), 30, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // CONVERSATION_TOPIC sets the subject; the trailing one proves the value
    // consumed exactly its bytes.
    TMapiBlock block;
    // Properties follow each other without a marker. If the value took a byte too many or too few,
    // the type and id of the next property would be read from the wrong place and the decode would
    // fail.
    block.Raw(c.Type, 0x0070, c.Value).Long(0x0FFE, 7);
    auto d = Decode(TTNEFWriter().MessageProps(block).MessageString(tidMessageID, "<m@x>").Bytes());
    EXPECT_EQ(c.Expected, Subject(*d));
    EXPECT_EQ("<m@x>", d->Msg->MessageId(true)->GetFormatted());
  }
}

// The message class and the receipt request are kept on the parser; the sender, date and id go to
// the message headers. The trailing NUL of the correlation key must not end up in the message id.
// Because "after" comes last in the stream, a correct subject also shows that the whole block was
// consumed.
TEST(TNEFParser, MapiPropertiesActOnTheMessage) {
  TMapiBlock block;
  block.String8(0x001A, {"IPM.Note"})
      .Bool(0x0029, 1)
      .String8(0x0042, {"Ann Example"})
      .String8(0x0065, {"ann@example.org"})
      .SysTime(0x0039, 132223104000000000ULL)  // 2020-01-01 00:00 UTC
      .Binary(0x007F, std::string("<key@x>") + '\0')
      // Handled elsewhere or read for nothing: they must be consumed exactly.
      .Raw(20, 0x6000, std::string(8, 'q'))
      .Binary(0x0FF8, "abcde")
      .Raw(5, 0x1234, std::string(8, '\0'))
      .Raw(13, 0x3701, TMapiBlock::BinaryValue("xyz"))
      .SysTime(0x0E06, 0)
      .String8(0x6001, {"skip", "me"});
  auto d = Decode(TTNEFWriter().MessageProps(block).MessageString(tidSubject, "after").Bytes());
  EXPECT_EQ("IPM.Note", d->Parser->MessageClass());
  EXPECT_TRUE(d->Parser->ReceiptRequested());
  // The name and the address arrive as two separate properties and have to land in the same
  // recipient item, not in two.
  TRecipientItem* from = d->Msg->From(true)->First(true);
  EXPECT_EQ("Ann Example", from->Name());
  EXPECT_EQ("ann@example.org", from->Email());
  // SysTime counts 100 ns units from 1601-01-01: 132223104000000000 / 864000000000 is 153036 days,
  // and -109205 + 153036 gives 43831.
  EXPECT_NEAR(43831.0, d->Msg->Date(true)->DateUTC(), 1e-9);
  EXPECT_EQ("<key@x>", d->Msg->MessageId(true)->GetFormatted());
  EXPECT_EQ("after", Subject(*d));
}

// Pins the epoch shift by itself: time 0 is 1601-01-01, which lies 109205 days before 1899-12-30.
// One day is 86400 s * 10,000,000 = 864000000000 units and moves the result by exactly 1.
TEST(TNEFParser, SysTimeOriginAndDays) {
  const std::pair<uint64_t, double> cases[] = {{0, -109205.0}, {864000000000ULL, -109204.0}};
  for (const auto& [fileTime, date] : cases) {
    TMapiBlock block;
    block.SysTime(0x0039, fileTime);
    // The temporary returned by Decode lives until the end of the full expression, so the header
    // is read while the message still exists.
    EXPECT_DOUBLE_EQ(date, Decode(TTNEFWriter().MessageProps(block).Bytes())->Msg->Date(true)->DateUTC());
  }
}

// A named property has a set GUID and a name, numeric or text, between its id and its value. Both
// forms must be stepped over to the byte, or the topic behind them would not be found.
TEST(TNEFParser, NamedPropertiesAreReadAndSkipped) {
  TMapiBlock block;
  // A string name of 10 bytes (padded to 12) keeps the raw id: no handler.
  block.Named(3, test::AppointmentSetGuid(), 0, TMapiBlock::LongValue(5), {"0123456789"})
      // A numeric name of an unknown set.
      .Named(30, test::GuidBytes(1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}), 0x8205, TMapiBlock::String8Value({"z"}))
      .String8(0x0070, {"topic"});
  EXPECT_EQ("topic", Subject(*Decode(TTNEFWriter().MessageProps(block).Bytes())));
}

// Multi-valued and class-id values without handler are skipped by their
// length, so the properties after them still take effect.
TEST(TNEFParser, MultiValuedAndClassIdValuesAreSkipped) {
  // Builds a multi-valued property: the number of items, then the items back to back. An empty
  // list gives just the zero count.
  auto values = [](std::initializer_list<std::string> items) {
    std::string s;
    test::PutU32(s, static_cast<uint32_t>(items.size()));
    for (const std::string& v : items) s += v;
    return s;
  };
  // The length field holds the size without padding. For "12345" that is 4 bytes of length, 5 of
  // data and 3 of padding, 12 in all; an empty value is its length field alone.
  auto counted = [](const std::string& v) {  // one length-prefixed value, padded
    std::string s;
    test::PutU32(s, static_cast<uint32_t>(v.size()));
    s += v;
    test::Pad4(s, v.size());
    return s;
  };
  TMapiBlock block;
  // Types from 0x1000 up are the multi-valued forms: 0x101F is many of 0x1F. Strings and binaries
  // are skipped item by item through their lengths, and the other types by count times size: 4
  // bytes for Long and also for a lone Short, 8 for SysTime, 16 for a class id. Type 72 is a
  // single class id and so has no count in front.
  block.Raw(0x101F, 0x6000, values({counted(std::string("a\0\0\0", 4)), counted(std::string("bc\0\0\0\0", 6))}))
      .Raw(0x101E, 0x6001, values({counted(std::string("x\0", 2))}))
      .Raw(0x1102, 0x6002, values({counted("12345"), counted("")}))
      .Raw(0x1003, 0x6003, values({TMapiBlock::LongValue(1), TMapiBlock::LongValue(2), TMapiBlock::LongValue(3)}))
      .Raw(0x1002, 0x6004, values({TMapiBlock::LongValue(7)}))
      .Raw(0x1040, 0x6005, values({std::string(8, '\1')}))
      .Raw(0x1048, 0x6006, values({std::string(16, '\2'), std::string(16, '\3')}))
      .Raw(0x101F, 0x6007, values({}))
      .Raw(72, 0x6008, std::string(16, '\4'))
      .Named(0x101E, test::AppointmentSetGuid(), 0x9999, values({counted(std::string("n\0", 2))}))
      .String8(0x0070, {"topic"});
  EXPECT_EQ("topic", Subject(*Decode(TTNEFWriter().MessageProps(block).Bytes())));
}

// A count of fixed-size values is skipped in one step. Read from a stream
// of unknown size, which seeks past its end, a count of four billion took
// that many steps; it now ends at once: out of bytes where the size is
// known, with the error of what is read past the end where it is not.
TEST(TNEFParser, HugeMultiValuedCountEndsAtOnce) {
  // The three types cover item sizes of 4, 8 and 16 bytes. The skip has to be computed in 64 bits:
  // 4 * 0xFFFFFFFF is 17,179,869,180, and cut to 32 bits it would be 0xFFFFFFFC.
  for (const uint16_t type : {0x1003, 0x1014, 0x1048}) {  // Long, Int64, ClsId
    SCOPED_TRACE(type);
    TMapiBlock block;
    block.Raw(type, 0x6000, test::Bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4})).String8(0x0070, {"topic"});
    const std::string bytes = TTNEFWriter().MessageProps(block).Bytes();
    for (const bool sized : {true, false}) {
      try {
        Decode(bytes, sized);
        ADD_FAILURE() << "no exception";
      } catch (const std::exception& e) {
        // With a known size the exact error is fixed. Without one, what is met past the end
        // decides which ETnefError is raised, so just the base class is required.
        EXPECT_TRUE(sized ? Is<ETnefRanOutOfBytes>(e) : Is<ETnefError>(e)) << ClassNameOf(typeid(e)) << ": " << e.what();
      }
    }
  }
}

TEST(TNEFParser, MapiTypeErrors) {
  // The messages print numbers in decimal: 0x1001 is 4097 and 0x6000 is 24576. Several cases pass
  // an empty value on purpose: the type must be refused before its value is read, or the error
  // would be running out of bytes. Type 258 is Binary, which is accepted with a count of 1 but not
  // 2.
  struct {
    const char* Name;
    TMapiBlock Block;
    bool (*Kind)(const std::exception&);
    const char* Message;
  } cases[] = {
      {"binary count 2", TMapiBlock().Raw(258, 0x6000, test::Bytes({2, 0, 0, 0})), Is<ETnefNotSupported>,
       kTnefBinaryCountText},
      {"multi-valued Null", TMapiBlock().Raw(0x1001, 0x6000, test::Bytes({1, 0, 0, 0})), Is<ETnefUnknownMapiType>,
       "Encountered unknown MAPI type: 4097, attribute: 24576"},
      {"multi-valued Unicode body", TMapiBlock().Raw(0x101F, 0x1000, ""), Is<ETnefUnexpectedType>,
       "Expected Unicode or String8 for BODY"},
      {"Null type", TMapiBlock().Raw(1, 0x6000, ""), Is<ETnefUnknownMapiType>,
       "Encountered unknown MAPI type: 1, attribute: 24576"},
      {"importance as Short", TMapiBlock().Raw(2, 0x0017, std::string(4, '\0')), Is<ETnefUnexpectedType>,
       "Expected Long for TAG_IMPORTANCE"},
      {"receipt as Long", TMapiBlock().Long(0x0029, 1), Is<ETnefUnexpectedType>,
       "Expected Boolean for READ_RECEIPT_REQUESTED"},
      {"submit time as Long", TMapiBlock().Long(0x0039, 1), Is<ETnefUnexpectedType>,
       "Expected SysTime for CLIENT_SUBMIT_TIME"},
      {"correlation key as text", TMapiBlock().String8(0x007F, {"k"}), Is<ETnefUnexpectedType>,
       "Expected Binary for CORRELATION_KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      Decode(TTNEFWriter().MessageProps(c.Block).Bytes());
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.Kind(e)) << ClassNameOf(typeid(e));
      EXPECT_EQ(std::string(c.Message), e.what());
    }
  }
}

TEST(TNEFParser, AttachmentsBecomePartsReadInPlace) {
  TMapiBlock props;
  // Property 0x3707 is the long file name and replaces the 8.3 title REPORT~1.PDF; 0x370E replaces
  // the default type application/octet-stream. The first attachment has no properties and so shows
  // both fallbacks.
  props.String8(0x3707, {"report-final.pdf"}).String8(0x370E, {"application/pdf"});
  const std::string pdf = "%PDF-1.4\n" + std::string(3000, '\x01') + "%%EOF";
  auto d = Decode(TTNEFWriter()
                      .MessageString(tidSubject, "files")
                      .Attachment("notes.txt", "first file\r\n")
                      .Attachment("REPORT~1.PDF", pdf, &props)
                      .Bytes());
  ASSERT_EQ(2, d->Msg->PartCount());
  TMailStructure* notes = d->Msg->Part(0);
  EXPECT_EQ("application/octet-stream", notes->ContentType(true)->MimeType());
  EXPECT_EQ("notes.txt", notes->ContentType(true)->Name());
  EXPECT_EQ("attachment", notes->ContentDisposition(true)->Type_());
  EXPECT_EQ("notes.txt", notes->ContentDisposition(true)->FileName());
  // The body is a window onto the TNEF stream held by d, not a copy, so d has to stay alive while
  // it is read.
  EXPECT_EQ("first file\r\n", PartBody(notes));
  TMailStructure* report = d->Msg->Part(1);
  EXPECT_EQ("application/pdf", report->ContentType(true)->MimeType());
  EXPECT_EQ("report-final.pdf", report->ContentDisposition(true)->FileName());
  EXPECT_EQ(pdf, PartBody(report));
}

// Attachments kept as embedded messages or OLE objects carry their data in
// the ATTACH_DATA property (after the object's 16-byte interface id) and in
// no data attribute; data from a data attribute is not replaced.
TEST(TNEFParser, AttachmentDataFromTheObjectProperty) {
  // These 16 bytes are the interface id of MAPI's IMessage. They precede the object's data inside
  // the property and must not appear in the part's body.
  const std::string iid = test::GuidBytes(0x00020307, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46});
  TMapiBlock object;
  object.Raw(13, 0x3701, TMapiBlock::BinaryValue(iid + "embedded message")).String8(0x3707, {"fwd.msg"});
  TMapiBlock binary;
  binary.Binary(0x3701, "not this");
  // Attribute 0x9002 is what opens a new attachment; title, data and properties that follow belong
  // to it. Its value here is 2 + 12 = 14 bytes.
  std::string rend;
  test::PutU16(rend, 5);
  rend += std::string(12, '\0');
  TTNEFWriter w;
  // The first attachment has no data attribute, so its body must come from property 0x3701. The
  // second has both, and the data attribute wins.
  w.Attribute(2, 0x9002, 6, rend).Attribute(2, 0x8010, 1, std::string("fwd\0", 4)).Attribute(2, 0x9005, 6, object.Bytes());
  w.Attachment("b.txt", "data attribute", &binary);
  auto d = Decode(w.Bytes());
  ASSERT_EQ(2, d->Msg->PartCount());
  EXPECT_EQ("fwd.msg", d->Msg->Part(0)->ContentDisposition(true)->FileName());
  EXPECT_EQ("embedded message", PartBody(d->Msg->Part(0)));
  EXPECT_EQ("data attribute", PartBody(d->Msg->Part(1)));

  // A length past the end of a stream that cannot tell its size gives no
  // window past the data.
  std::string cut = TTNEFWriter().Attribute(2, 0x9002, 6, rend).Bytes();
  // Written by hand: level 2, id 0x9005, type 6 and length 0x3000 = 12288, then one property of
  // type 13 with id 0x3701 and one value. The value claims 5000 bytes, which fits the claimed
  // 12288, but only 16 + 5 = 21 follow. Neither length contradicts the other; just the real end of
  // the data does.
  cut += std::string("\x02\x05\x90\x06\x00\x30\x00\x00\x00", 9) + test::Bytes({1, 0, 0, 0, 13, 0, 1, 0x37, 1, 0, 0, 0});
  test::PutU32(cut, 5000);
  cut += iid + "short";
  auto u = Decode(cut, false);
  ASSERT_EQ(1, u->Msg->PartCount());
  // EndPos is inclusive, so the last valid position is size - 1 and the comparison must be strict.
  EXPECT_LT(u->Msg->Part(0)->MimeStream()->EndPos(), static_cast<int64_t>(cut.size()));
}

// Without a preceding 0x9002 attribute no attachment is open, so the data and the title have
// nothing to belong to. They are passed over without an error and without creating a part.
TEST(TNEFParser, AttachmentAttributesWithoutAnAttachmentAreIgnored) {
  auto d = Decode(
      TTNEFWriter().Attribute(2, tidAttachData, 6, "orphan").Attribute(2, tidAttachTitle, 1, "t.txt\0").Bytes());
  EXPECT_EQ(0, d->Msg->PartCount());
}

TEST(TNEFParser, MessageAttributesAtAttachmentLevelActAsAtMessageLevel) {
  const std::string sub = std::string("Moved") + '\0';
  EXPECT_EQ("Moved", Subject(*Decode(TTNEFWriter().Attribute(2, tidSubject, 1, sub).Bytes())));
}

TEST(TNEFParser, BodiesBecomeTextParts) {
  TMapiBlock block;
  block.String8(0x1000, {"Plain caf\xE9"});
  auto d = Decode(TTNEFWriter().CodePage(1252).MessageProps(block).Bytes());
  ASSERT_EQ(1, d->Msg->PartCount());
  TContentTypeHeader* ct = d->Msg->Part(0)->ContentType(true);
  EXPECT_EQ("text/plain", ct->MimeType());
  // 8-bit text keeps its bytes and says which charset they are in.
  EXPECT_EQ("Windows-1252", ct->Charset());
  TMimeStream* window = d->Msg->Part(0)->MimeStream();
  // "Plain caf" is 9 bytes and 0xE9 one more. Converted to UTF-8 the text would have 11 bytes, so
  // 10 shows that it was stored unconverted.
  EXPECT_EQ(10, window->EndPos() - window->StartBodyPos() + 1);

  TMapiBlock rtf;
  rtf.Binary(0x1009, test::CompressRTF("{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\pard <b>Hi</b>\\par}"));
  // Assigning d destroys the first message and leaves window dangling, which is why window is
  // fetched again before its next use.
  d = Decode(TTNEFWriter().MessageProps(rtf).Bytes());
  ASSERT_EQ(1, d->Msg->PartCount());
  EXPECT_EQ("text/html", d->Msg->Part(0)->ContentType(true)->MimeType());
  EXPECT_EQ("utf-8", d->Msg->Part(0)->ContentType(true)->Charset());
  window = d->Msg->Part(0)->MimeStream();
  // The \fromhtml1 mark makes the RTF a wrapper around HTML: the tags come through as they are and
  // \par becomes a line break, which gives 9 + 2 = 11 bytes.
  EXPECT_EQ(std::string("<b>Hi</b>\r\n").size(), static_cast<size_t>(window->EndPos() - window->StartBodyPos() + 1));
}

// ---- compressed RTF --------------------------------------------------------------------------

// The two examples published with the compression format.
const std::string kPublishedSimple = test::Bytes(
    {0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1, 0xc5, 0xc7, 0xa7, 0x03,
     0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65,
     0x6c, 0x09, 0x00, 0x20, 0x62, 0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0});
// The dictionary is preloaded with 207 bytes, so output starts at 207. Control 0x41, lowest bit
// first, gives a reference 0x0004 (offset 0, length 4 + 2 = 6), five literals, a reference 0x0D6E
// and a literal. That second reference starts at 214 and copies 16 bytes while writing at 218:
// just 4 exist yet, so it must go byte by byte and reread its own output. The end reference 0x0EB0
// then names position 235, where writing stands.
const std::string kPublishedCrossing =
    test::Bytes({0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xe2, 0xd4, 0x4b,
                 0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0});

TEST(CompressedRTF, PublishedExamplesDecodeAndCarryTheirCrc) {
  const std::pair<std::string, std::string> cases[] = {
      {kPublishedSimple, "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n"},
      {kPublishedCrossing, "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}"},
  };
  for (const auto& [value, rtf] : cases) {
    EXPECT_EQ(rtf, TTNEFParser::UnpackCompressedRTF(value));
    // The CRC is stored lowest byte first at offsets 12 to 15. The casts to uint8_t keep bytes
    // such as 0xF1 from being sign-extended, and the top byte is widened before its shift so that
    // it cannot run into the sign bit of an int.
    const uint32_t crc = static_cast<uint8_t>(value[12]) | static_cast<uint8_t>(value[13]) << 8 |
                         static_cast<uint8_t>(value[14]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(value[15])) << 24;
    // The CRC covers the compressed content after the 16-byte header, not the unpacked text.
    EXPECT_EQ(crc, test::CompressedRTFCrc(value.substr(16)));
    // Inside a TNEF body the same value arrives unpacked and converted.
    TMapiBlock block;
    block.Binary(0x1009, value);
    auto d = Decode(TTNEFWriter().MessageProps(block).Bytes());
    ASSERT_EQ(1, d->Msg->PartCount());
  }
  // The CRC is not checked: a wrong one decodes the same.
  std::string wrongCrc = kPublishedSimple;
  wrongCrc[12] ^= 0x55;
  EXPECT_EQ(TTNEFParser::UnpackCompressedRTF(kPublishedSimple), TTNEFParser::UnpackCompressedRTF(wrongCrc));
}

TEST(CompressedRTF, ContentRules) {
  // Eight literals move the write position from 207 to 215. A reference keeps its offset in the
  // upper 12 bits, so 0x0D70 means 0xD7 = 215 with length bits 0; an offset equal to the write
  // position marks the end.
  const std::string eight = "ABCDEFGH";
  // Control 0x00, eight literals, control 0x01 and the end reference at 215.
  const std::string endAt215 = std::string(1, '\0') + eight + "\x01" + test::Bytes({0x0d, 0x70});
  EXPECT_EQ(eight, TTNEFParser::DecompressRTF(endAt215, 8));
  // Fewer written than claimed: the rest stays zero.
  EXPECT_EQ(eight + std::string(4, '\0'), TTNEFParser::DecompressRTF(endAt215, 12));
  EXPECT_EQ("", TTNEFParser::DecompressRTF(endAt215, 7));  // the literals would pass RawSize
  const std::string rtf = "{\\rtf1\\ansi " + std::string(100, 'z') + "}";
  EXPECT_EQ(rtf, TTNEFParser::UnpackCompressedRTF(test::CompressRTF(rtf)));
  EXPECT_EQ(rtf, TTNEFParser::UnpackCompressedRTF(test::CompressRTF(rtf, true)));

  // Installed at this point so that only the three failing calls below are counted; the earlier
  // calls leave nothing in Lines.
  TCapturedLog log;
  // Runs out without an end reference.
  EXPECT_EQ("", TTNEFParser::DecompressRTF(std::string(1, '\0') + eight, 8));
  // A reference past RawSize copies nothing; the input then runs out.
  EXPECT_EQ("", TTNEFParser::DecompressRTF(test::Bytes({0x01, 0x00, 0x0f}), 4));
  // A claimed size far beyond what the content can produce: refused, not allocated.
  EXPECT_EQ("", TTNEFParser::DecompressRTF(endAt215, 0xFFFFFFF0u));
  // Failures in the content do not throw: the result is empty and one line is logged for each
  // call. The reference 0x000F asks for 15 + 2 = 17 bytes where 4 are allowed.
  EXPECT_EQ(3u, log.Lines.size());
  for (const std::string& line : log.Lines) EXPECT_EQ(" Buffer overrun", line);
}

TEST(CompressedRTF, ValuesTooShortOrUnmarkedAreRaw) {
  // The type mark occupies offsets 8 to 11, so a value needs 12 bytes before it can be tested.
  // MELA means stored uncompressed: the 16-byte header is dropped and the 4 bytes present are the
  // body, whatever the 0x63 = 99 in the header claims. An unknown mark keeps the value whole,
  // header bytes included.
  struct {
    const char* Name;
    std::string Value;
    std::string Body;
  } cases[] = {
      // 11 bytes: too short for the test even if "LZF" stands at 8.
      {"11 bytes", std::string("12345678LZF"), "12345678LZF"},
      {"MELA, 20 bytes", std::string("\x14\0\0\0\x63\0\0\0MELA\0\0\0\0tail", 20), "tail"},
      {"unknown type", std::string(16, 'u') + "raw", std::string(16, 'u') + "raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TMapiBlock block;
    block.Binary(0x1013, c.Value);
    auto d = Decode(TTNEFWriter().MessageProps(block).Bytes());
    ASSERT_EQ(1, d->Msg->PartCount());
    TMimeStream* window = d->Msg->Part(0)->MimeStream();
    EXPECT_EQ(c.Body.size(), static_cast<size_t>(window->EndPos() - window->StartBodyPos() + 1));
  }
}

// ---- hostile lengths -------------------------------------------------------------------------

std::string Claiming(uint32_t length, uint16_t id = 0x8020, uint16_t type = 6) {
  // Builds an attribute header that claims length bytes, followed by 1000 real ones and no
  // checksum. The tests pass 0xFFFFFFF0, which is -16 as a signed 32-bit number and wraps to 0
  // when 16 is added, so a bounds check done in 32 bits would let it through.
  std::string s = TTNEFWriter().Bytes();
  s += '\1';
  PutU16(s, id);
  PutU16(s, type);
  PutU32(s, length);
  return s + std::string(1000, 'x');
}

TEST(TNEFParser, ForgedLengthsFailFastOnEveryStream) {
  std::string mapiCount = TTNEFWriter().Bytes() + '\1';
  PutU16(mapiCount, tidMAPIProps);
  PutU16(mapiCount, 6);
  PutU32(mapiCount, 4);
  PutU32(mapiCount, 0xFFFFFFFF);
  // 0x3FC is the correct checksum of the four 0xFF bytes (4 * 255 = 1020). With a wrong one the
  // decode would stop there and the forged count would not be what is tested.
  PutU16(mapiCount, 0x3FC);
  std::string textCount = TTNEFWriter().MessageProps(TMapiBlock().Raw(30, 0x0070, test::Bytes({0xff, 0xff, 0xff, 0x7f}))).Bytes();
  std::string valueLength =
      TTNEFWriter().MessageProps(TMapiBlock().Raw(258, 0x1013, test::Bytes({1, 0, 0, 0, 0xf0, 0xff, 0xff, 0xff}))).Bytes();
  // A 4 GB value claimed by 1 KB runs out of bytes; forged counts end in an
  // error of the record they run into. Neither reads or allocates what is
  // not there.
  const std::pair<std::string, bool> cases[] = {
      {Claiming(0xFFFFFFF0u), true},        {Claiming(0xFFFFFFF0u, tidSubject, 1), true},
      {Claiming(0xFFFFFFF0u, tidAttachData, 6), true}, {valueLength, true},
      {mapiCount, false},                   {textCount, false}};
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [bytes, runsOut] : cases) {
    for (bool sized : {true, false}) {
      SCOPED_TRACE(testing::Message() << bytes.size() << (sized ? " sized" : " unsized"));
      try {
        Decode(bytes, sized);
        ADD_FAILURE() << "no exception";
      } catch (const ETnefError& e) {
        // Forged counts on an unsized stream may end in another ETnefError, so just those are
        // exempt from the exact check. Exceptions of other kinds, such as a failed allocation, are
        // not caught here and fail the test.
        if (runsOut || sized) {
          EXPECT_TRUE(Is<ETnefRanOutOfBytes>(e)) << e.what();
        }
      }
    }
  }
  // The limit is generous for a slow machine, yet a loop over billions of claimed items would
  // still exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(TNEFParser, APartsDecodingStreamIsBoundedByItsEncodedSize) {
  // The stream a MIME part hands over cannot say its size; its encoded
  // window bounds it, so a 4 GB claim in a 1 KB attachment fails at once.
  const std::string tnef = Claiming(0xFFFFFFF0u, tidSubject, 1);
  const std::string message =
      "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: application/ms-tnef\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\n" +
      tnef;
  TRetained<TMailParser> msg(TMailParser::Parse(new TStreamReader(new TStringStream(message), true), true, false));
  // Presents the part's decoded body as an ordinary stream. With 8bit encoding the decoded bytes
  // equal the encoded ones, so the bound from the encoded window is about 1 KB here.
  TMimeStreamStream body(msg->MimeStream(), 0);
  body.Seek(0, soBeginning);  // positions the part's reader at the body
  TRetained<TMailStructure> target(new TMailStructure(nullptr, false));
  TTNEFParser parser;
  EXPECT_THROW(parser.Parse(&body, target.get(), false), ETnefRanOutOfBytes);
}

}  // namespace
}  // namespace gs
