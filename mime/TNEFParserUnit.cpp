/*
 * Decodes a TNEF stream into a mail message. Parse checks the signature, then walks level-tagged
 * blocks: message blocks go to ParseAttribute, attachment blocks to ParseAttachmentBlock, and both
 * can reach ParseMapiProps, which looks each property up in the tables and reads or skips it. The
 * methods share one forward position, so a handler has to consume exactly its own bytes or
 * everything after it is misread. FCurrentPart ties later blocks to the part they describe, and
 * FMeeting gathers calendar values until Parse ends. SetData must precede any read, also when
 * TTNEFStreamReader decodes a single value.
 */
#include "mime/TNEFParserUnit.h"

#include <algorithm>
#include <cstring>

#include "Components/Lib/BaseClassUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/iconvunit.h"
#include "mime/MimeHeaderValues.h"
#include "mime/MimeStreams.h"
#include "mime/MimeStructure.h"
#include "mime/TNEFParserCalendar.h"
#include "platform/CodePageCharsets.h"
#include "platform/DataFields.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

// Large values arrive in pieces of this size, so a forged length costs
// memory only as far as the stream really holds data.
constexpr size_t kReadChunk = 1 << 20;
// FILETIME zero as a TDateTime, whose day 0 is 1899-12-30; the number is negative because 1601
// lies before that day.
constexpr TDateTime kDate1601 = -109205.0;  // 1601-01-01 00:00
// The word at offset 8 of a 16-byte RTF header, read little-endian: this one marks packed content,
// the next one content that is merely stored.
constexpr uint32_t kCompTypeLZFu = 0x75465A4C;
constexpr uint32_t kCompTypeMELA = 0x414C454D;
// With iconv, the //IGNORE suffix asks for characters that cannot be converted to be dropped
// rather than to fail the whole string.
constexpr const char* kUtf8Ignore = "utf-8//IGNORE";

// MAPI values are padded to multiples of four: 5 rounds up to 8, while 8 stays 8.
uint32_t Round4(uint32_t n) { return (n + 3u) & ~3u; }

// The sum of n bytes, eight at a time in four 16-bit lanes (folded before
// a lane can overflow).
uint32_t ByteSum(const uint8_t* p, size_t n) {
  // Selects every second byte, so each 16-bit lane has room above its byte for carries. The odd
  // bytes are shifted down and added to the same lanes.
  constexpr uint64_t kLanes = 0x00FF00FF00FF00FFull;
  // May wrap at 32 bits on huge data, which does no harm: VerifyChecksum keeps only the low 16
  // bits.
  uint32_t sum = 0;
  while (n >= 8) {
    uint64_t acc = 0;
    // A word adds two bytes, at most 510, to each lane. After 128 words a lane holds at most 65280
    // and still fits 16 bits; a 129th could reach 65790 and spill into its neighbour.
    const size_t words = std::min<size_t>(n / 8, 128);
    for (size_t i = 0; i < words; ++i, p += 8) {
      uint64_t w;
      // Copied rather than dereferenced because p may be unaligned. The machine's byte order does
      // not matter, as all eight bytes end up in one sum.
      std::memcpy(&w, p, 8);
      acc += (w & kLanes) + ((w >> 8) & kLanes);
    }
    n -= words * 8;
    sum += static_cast<uint32_t>((acc & 0xFFFF) + ((acc >> 16) & 0xFFFF) + ((acc >> 32) & 0xFFFF) + (acc >> 48));
  }
  while (n-- > 0) sum += *p++;
  return sum;
}

// Little-endian read at any offset. The caller must make sure that four bytes exist from there;
// the casts to unsigned stop bytes above 127 from being sign-extended.
uint32_t GetU32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

std::string HexByte(uint8_t b, const char* digits) {
  return std::string{digits[b >> 4], digits[b & 15]};
}

// The usual braced, upper-case text of a GUID read as stored (first three
// fields little-endian).
std::string GuidText(const std::string& g) {
  static constexpr const char* kDigits = "0123456789ABCDEF";
  // Maps each output byte to its stored place. Stored bytes 08 20 06 00 come out as 00062008, the
  // start of the first set listed in kNamedSets; from the ninth byte on the order is unchanged.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out = "{";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += HexByte(static_cast<uint8_t>(g[kOrder[i]]), kDigits);
  }
  return out + "}";
}

// Guid is compared as text with what GuidText produces, so a row needs the braces and upper-case
// digits or it never matches.
struct TNamedSetRow {
  const char* Guid;
  TMapiNamedSet Set;
};
constexpr TNamedSetRow kNamedSets[] = {
    {"{00062008-0000-0000-C000-000000000046}", nsCommon},
    {"{6ED8DA90-450B-101B-98DA-00AA003F1305}", nsMeeting},
    {"{00062003-0000-0000-C000-000000000046}", nsTask},
    {"{00062002-0000-0000-C000-000000000046}", nsAppointment},
};

// An id means something only together with its set, which is why both are compared. Name serves
// messages and traces; how the value is handled is looked up separately in ParseCalendarProp.
struct TNamedPropRow {
  TMapiNamedSet Set;
  uint16_t Id;
  const char* Name;
};
// Named properties absent from this list are skipped by ParseMapiProp. A row here is not enough to
// have a value used: FindTNEFNamedProperty must know the same set and id, or the value is skipped
// after all.
constexpr TNamedPropRow kNamedProps[] = {
    {nsCommon, 0x8501, "REMINDER_DELTA"},
    {nsCommon, 0x8502, "REMINDER_TIME"},
    {nsCommon, 0x8516, "COMMON_START"},
    {nsCommon, 0x8517, "COMMON_START"},
    {nsCommon, 0x8518, "TASK_MODE"},
    {nsCommon, 0x8519, "TASK_GLOBAL_ID"},
    {nsMeeting, 0x0001, "ATTENDEE_CRITICAL_CHANGE"},
    {nsMeeting, 0x0002, "WHERE"},
    {nsMeeting, 0x0003, "GLOBAL_OBJECT_ID"},
    {nsMeeting, 0x000A, "IS_EXCEPTION"},
    {nsMeeting, 0x000E, "START_RECURRENCE_TIME"},
    {nsMeeting, 0x001A, "OWNER_CRITICAL_CHANGE"},
    {nsMeeting, 0x0023, "GLOBAL_OBJECT_ID"},
    {nsMeeting, 0x0024, "APPOINTMENT_MESSAGE_CLASS"},
    {nsTask, 0x8116, "TASK_RECURRENCE"},
    {nsAppointment, 0x8201, "APPOINTMENT_SEQUENCE"},
    {nsAppointment, 0x8205, "BUSY_STATUS"},
    {nsAppointment, 0x8208, "LOCATION"},
    {nsAppointment, 0x820D, "APPOINTMENT_START_WHOLE"},
    {nsAppointment, 0x820E, "APPOINTMENT_END_WHOLE"},
    {nsAppointment, 0x8215, "APPOINTMENT_SUBTYPE"},
    {nsAppointment, 0x8216, "APPOINTMENT_RECUR"},
    {nsAppointment, 0x8217, "APPOINTMENT_STATE_FLAGS"},
    {nsAppointment, 0x8218, "RESPONSE_STATUS"},
    {nsAppointment, 0x8224, "INTENDED_BUSY_STATUS"},
    {nsAppointment, 0x8257, "APPOINTMENT_COUNTER_PROPOSAL"},
    {nsAppointment, 0x825E, "APPOINTMENT_TIMEZONE_DEFINITION_START_DISPLAY"},
    {nsAppointment, 0x825F, "APPOINTMENT_TIMEZONE_DEFINITION_END_DISPLAY"},
    {nsAppointment, 0x8260, "APPOINTMENT_TIMEZONE_DEFINITION_RECUR"},
};

// The rows of the plain property table whose value is read.
struct TPlainPropRow {
  uint16_t Id;
  const char* Name;
};
// A row added here also needs a case in ParsePlainProp, unless its value is text: ids without a
// case of their own are read with ReadMapiText, which throws on any other type and so ends the
// decode.
constexpr TPlainPropRow kPlainProps[] = {
    {0x0002, "ALTERNATE_RECIPIENT_ALLOWED"},
    {0x0017, "TAG_IMPORTANCE"},
    {0x001A, "MESSAGE_CLASS"},
    {0x0023, "ORIGINATOR_DELIVERY_REPORT_REQUESTED"},
    {0x0026, "PRIORITY"},
    {0x0029, "READ_RECEIPT_REQUESTED"},
    {0x002E, "ORIGINAL_SENSITIVITY"},
    {0x0036, "SENSITIVITY"},
    {0x0039, "CLIENT_SUBMIT_TIME"},
    {0x003D, "SUBJECT_PREFIX"},
    {0x0042, "SENT_REPRESENTING_NAME"},
    {0x0047, "MESSAGE_SUBMISSION_ID"},
    {0x0049, "ORIGINAL_SUBJECT"},
    {0x004D, "ORIGINAL_AUTHOR_NAME"},
    {0x004E, "ORIGINAL_SUBMIT_TIME"},
    {0x005A, "ORIGINAL_SENDER_NAME"},
    {0x005B, "ORIGINAL_SENDER_ENTRYID"},
    {0x005C, "ORIGINAL_SENDER_SEARCH_KEY"},
    {0x005D, "ORIGINAL_SENT_REPRESENTING_NAME"},
    {0x005E, "ORIGINAL_SENT_REPRESENTING_ENTRYID"},
    {0x005F, "ORIGINAL_SENT_REPRESENTING_SEARCH_KEY"},
    {0x0063, "RESPONSE_REQUESTED"},
    {0x0065, "SENT_REPRESENTING_EMAIL_ADDRESS"},
    {0x0066, "ORIGINAL_SENDER_ADDRTYPE"},
    {0x0067, "ORIGINAL_SENDER_EMAIL_ADDRESS"},
    {0x0068, "ORIGINAL_SENT_REPRESENTING_ADDRTYPE"},
    {0x0069, "ORIGINAL_SENT_REPRESENTING_EMAIL_ADDRESS"},
    {0x0070, "CONVERSATION_TOPIC"},
    {0x0071, "CONVERSATION_INDEX"},
    {0x0073, "ORIGINAL_DISPLAY_CC"},
    {0x0074, "ORIGINAL_DISPLAY_TO"},
    {0x007F, "CORRELATION_KEY"},
    {0x03A0, "NAME_KEYWORDS"},
    {0x0C17, "REPLY_REQUESTED"},
    {0x0C1A, "SENDER_NAME"},
    {0x0E01, "DELETE_AFTER_SUBMIT"},
    {0x0E06, "MESSAGE_DELIVERY_TIME"},
    {0x0E0A, "SENTMAIL_ENTRYID"},
    {0x0E1D, "NORMALIZED_SUBJECT"},
    {0x0E1F, "RTF_IN_SYNC"},
    {0x0FF8, "MAPPING_SIGNATURE"},
    {0x0FFA, "STORE_RECORD_KEY"},
    {0x0FFB, "STORE_ENTRYID"},
    {0x0FFE, "OBJECT_TYPE"},
    {0x1000, "BODY"},
    {0x1006, "RTF_SYNC_BODY_CRC"},
    {0x1007, "RTF_SYNC_BODY_COUNT"},
    {0x1008, "RTF_SYNC_BODY_TAG"},
    {0x1009, "RTF_COMPRESSED"},
    {0x1010, "RTF_SYNC_PREFIX_COUNT"},
    {0x1011, "RTF_SYNC_TRAILING_COUNT"},
    {0x1012, "ORIGINALLY_INTENDED_RECIP_ENTRYID"},
    {0x1013, "BODY_HTML"},
    {0x3007, "TAG_CREATION_TIME"},
    {0x3008, "TAG_LAST_MODIFICATION_TIME"},
    {0x340D, "STORE_SUPPORT_MASK"},
    {0x3701, "ATTACH_DATA"},
    {0x3707, "ATTACHMENT_FILENAME"},
    {0x370E, "ATTACHMENT_FILENAME"},
};

// Null tells ParsePlainProp that the property is to be skipped by its type alone.
const char* PlainPropName(uint16_t id) {
  for (const TPlainPropRow& row : kPlainProps)
    if (row.Id == id) return row.Name;
  return nullptr;
}

// The dictionary every compressed-RTF stream starts from.
constexpr char kRTFPrebuf[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
// Leaves out the terminating zero, which is not part of the dictionary.
constexpr size_t kRTFPrebufLen = sizeof(kRTFPrebuf) - 1;
// The length is also the first write position in DecompressRTF, and references in the data are
// offsets into this text. A changed character or length would garble every stream that refers to
// it.
static_assert(kRTFPrebufLen == 207);

}  // namespace

// The parser uses these texts in traces only; decoding switches on the numeric id, so an id
// reported as Unknown is still consumed by its length.
const char* TnefAttributeName(uint16_t id) {
  switch (id) {
    case 0x0000: return "Null";
    case 0x0001: return "SentFor";
    case 0x0002: return "Delegate";
    case 0x0006: return "OriginalMessageClass";
    case 0x0007: return "DateEnd";
    case 0x0008: return "OwnerAID";
    case 0x0009: return "ResponseRequested";
    case 0x8000: return "From";
    case 0x8004: return "Subject";
    case 0x8005: return "DateSent";
    case 0x8006: return "DateRecd";
    case 0x8007: return "MessageStatus";
    case 0x8008: return "MessageClass";
    case 0x8009: return "MessageID";
    case 0x800A: return "ParentID";
    case 0x800B: return "ConversationID";
    case 0x800D: return "Priority";
    case 0x800F: return "AttachData";
    case 0x8010: return "AttachTitle";
    case 0x8011: return "AttachMetaFile";
    case 0x8012: return "AttachCreateDate";
    case 0x8013: return "AttachModifyDate";
    case 0x8020: return "DateModified";
    case 0x9001: return "AttachTransportFilename";
    case 0x9002: return "AttachRenddata";
    case 0x9003: return "MAPIProps";
    case 0x9004: return "RecipTable";
    case 0x9005: return "Null";
    case 0x9006: return "TnefVersion";
    case 0x9007: return "OemCodepage";
    default: return "Unknown";
  }
}

// The type is the index, so the order of the names matters; 10 and above are outside the table.
const char* TnefAttributeTypeName(uint16_t type) {
  static constexpr const char* kNames[] = {"Triples", "String", "Text", "Date", "Short",
                                           "Long",    "Byte",   "Word", "DWord", "Max"};
  return type < 10 ? kNames[type] : "Unknown";
}

// A type that still carries the multi-value flag comes out as Unknown. SkipMultiValued therefore
// passes the base type.
const char* MapiTypeName(uint16_t type) {
  switch (type) {
    case mtUnspecified: return "Unspecified";
    case mtNull: return "Null";
    case mtShort: return "Short";
    case mtLong: return "Long";
    case mtFloat: return "Float";
    case mtDouble: return "Double";
    case mtCurrency: return "Currency";
    case mtAppTime: return "Application time";
    case mtError: return "Error code";
    case mtBoolean: return "Boolean";
    case mtObject: return "Object";
    case mtInt64: return "64-bit integer";
    case mtMsgClass: return "Message Class";
    case mtString8: return "String8";
    case mtUnicode: return "Unicode";
    case mtSysTime: return "SysTime";
    case mtClsId: return "ClsId";
    case mtBinary: return "Binary";
    default: return "Unknown";
  }
}

// ---- tracing ---------------------------------------------------------------------------------

void TTNEFParser::Trace(const std::string& text) {
  if (FDoLogging) TLoggerService::Log(lsDebug, text);
}

// The caller evaluates the arguments even when logging is off. SkipMapiProp depends on that, since
// one of its arguments is the read that consumes the value.
void TTNEFParser::TraceFmt(const std::string& format, std::initializer_list<TVarRec> args) {
  if (FDoLogging) TLoggerService::Log(lsDebug, FormatAnsi(format, args));
}

// Writes 16 bytes a line, as hex followed by printable characters, with a dot for anything outside
// 32 to 126.
void TTNEFParser::TraceDump(const std::string& bytes) {
  if (!FDoLogging) return;
  static constexpr const char* kDigits = "0123456789abcdef";
  for (size_t at = 0; at < bytes.size(); at += 16) {
    std::string hex = "      ", chars;
    for (size_t i = at; i < std::min(bytes.size(), at + 16); ++i) {
      const auto b = static_cast<uint8_t>(bytes[i]);
      hex += HexByte(b, kDigits) + " ";
      chars += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
    }
    // Six leading spaces and 16 times three characters make 54, so a short last line is padded
    // until its text column lines up with the others.
    hex.resize(std::max<size_t>(hex.size(), 54), ' ');
    TLoggerService::Log(lsDebug, hex + "  " + chars);
  }
}

// ---- reading primitives ----------------------------------------------------------------------

void TTNEFParser::SetData(TStream* AIn, bool useSize) {
  // Decoding starts wherever the stream stands now; nothing is rewound here. Callers that need
  // another place, such as TTNEFStreamReader, seek before they call.
  FData = AIn;
  FPosition = AIn->Position();
  FStreamEnd = false;
  FIsStreamSize = false;
  // -1 stands for no known limit, which differs from a limit of 0.
  FSizeBound = -1;
  if (auto* mimeStream = dynamic_cast<TMimeStreamStream*>(AIn)) {
    // Decoding only shrinks a part's body: its encoded window bounds it.
    const TMimeStream* window = mimeStream->MimeStream;
    const int64_t first = std::min(window->StartPos(), window->StartBodyPos());
    // EndPos is the last byte inside the window, hence the + 1: a window from 100 to 199 bounds
    // the content at 100 bytes.
    FSizeBound = std::max<int64_t>(0, window->EndPos() - first + 1);
    // FIsStreamSize stays false here, because the bound may exceed the decoded size. Parse then
    // runs until a read comes up short instead of stopping at the bound.
    return;
  }
  // A size the stream reports bounds every length even where the decode
  // treats the stream as unsized (reading on to its end).
  const int64_t size = AIn->Size();
  if (size > 0) FSizeBound = size;
  // Only when this is set does Parse treat the bound as the exact end of the data.
  FIsStreamSize = useSize && size > 0;
}

// Keeps unknown (-1) apart from used up (0); a position beyond the bound counts as used up.
int64_t TTNEFParser::Remaining() { return FSizeBound < 0 ? -1 : std::max<int64_t>(0, FSizeBound - FPosition); }

// Refuses a claimed length before anything is read or allocated for it. With no known bound it
// lets every count pass, and ReadBytes or Skip find the end themselves.
void TTNEFParser::CheckAvailable(uint64_t Count) {
  const int64_t remaining = Remaining();
  if (remaining >= 0 && static_cast<uint64_t>(remaining) < Count) throw ETnefRanOutOfBytes(kTnefRanOutOfBytesText);
}

// Returns how much really arrived and leaves the judgement to the caller. A single Read may
// deliver less than asked without being at the end, so only a result of zero or below stops the
// loop.
size_t TTNEFParser::ReadRaw(char* dest, size_t count) {
  size_t got = 0;
  while (got < count) {
    // The piece size also keeps the request within the int32_t that Read takes.
    const auto want = static_cast<int32_t>(std::min(count - got, kReadChunk));
    const int32_t n = FData->Read(dest + got, want);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Advanced by what was read, not by what was asked, so FPosition keeps matching the stream after
  // a short read.
  FPosition += static_cast<int64_t>(got);
  return got;
}

// There is one bookmark, not a stack: setting it again before the restore loses the first place.
// Peeking with ReadBytes inside a bookmarked stretch would do just that.
void TTNEFParser::BookmarkSet() {
  FBookmarkPos = FPosition;
  if (auto* mimeStream = dynamic_cast<TMimeStreamStream*>(FData)) mimeStream->BookmarkSet();
}

// Must go back through the same kind of stream call that BookmarkSet used, and resets FPosition as
// well, since both have to agree for the bounds checks to hold.
void TTNEFParser::BookmarkRestore() {
  if (auto* mimeStream = dynamic_cast<TMimeStreamStream*>(FData))
    mimeStream->BookmarkGoto();
  else
    FData->Seek(FBookmarkPos, soBeginning);
  FPosition = FBookmarkPos;
}

// The reader beneath all the typed reads. With Peek the bytes are returned but the position ends
// where it began. A count of zero gives an empty string.
std::string TTNEFParser::ReadBytes(uint32_t Count, bool Peek) {
  CheckAvailable(Count);
  if (Peek) BookmarkSet();
  std::string result;
  size_t got = 0;
  // Grown as data arrives, never to a claimed size the stream does not hold.
  while (got < Count) {
    const size_t want = std::min<size_t>(Count - got, kReadChunk);
    // Grows by at most one piece beyond what has arrived, so a false length of 4 GB on a 10-byte
    // stream allocates 1 MB at first and then stops.
    result.resize(got + want);
    const size_t n = ReadRaw(result.data() + got, want);
    got += n;
    if (n < want) break;
  }
  // Restored before the short-read check, so the position is back in place even when the throw
  // below follows.
  if (Peek) BookmarkRestore();
  if (got < Count) {
    // Signals the end to the loops in Parse, ParseMapiProps and ReadMapiText. Without it the zeros
    // returned for short primitives would look like real data.
    FStreamEnd = true;
    // A short primitive reads as zeros (the end of an unsized stream); a
    // value that is not there is a truncated stream.
    if (Count > 8) throw ETnefRanOutOfBytes(kTnefRanOutOfBytesText);
    // Gives callers the length they asked for, so ReadWord or GetU32 can index the result without
    // a check of their own.
    result.resize(Count, '\0');
  }
  return result;
}

// Indexing is sound at the end of the stream too: ReadBytes either returns the full count, padded
// with zeros, or throws.
uint8_t TTNEFParser::ReadByte() { return static_cast<uint8_t>(ReadBytes(1)[0]); }

uint16_t TTNEFParser::ReadWord() {
  const std::string b = ReadBytes(2);
  return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8);
}

uint32_t TTNEFParser::ReadDWord() { return GetU32(ReadBytes(4), 0); }

uint64_t TTNEFParser::ReadQWord() {
  const std::string b = ReadBytes(8);
  // The low half is stored first. The high half is widened before the shift, which would otherwise
  // push it out of 32 bits.
  return GetU32(b, 0) | static_cast<uint64_t>(GetU32(b, 4)) << 32;
}

// Throws both when the known bound is too small and when the stream stops short of the target. A
// stream that seeks past its own end is not noticed here; the next read finds out.
void TTNEFParser::Skip(uint64_t Count) {
  CheckAvailable(Count);
  if (Count == 0) return;
  const int64_t target = FPosition + static_cast<int64_t>(Count);
  // The stream's own answer becomes the position, so a seek that was cut short shows up in the
  // comparison below.
  FPosition = FData->Seek(static_cast<int64_t>(Count), soCurrent);
  if (FPosition < target) {
    FStreamEnd = true;
    throw ETnefRanOutOfBytes(kTnefRanOutOfBytesText);
  }
}

// Compares the low 16 bits of the byte sum with the little-endian word stored behind the data.
// Bytes FF FF 02 sum to 0x200, stored as 00 02. The position is left at the start of the data, so
// the caller still has to read or skip the data and then the two checksum bytes.
void TTNEFParser::VerifyChecksum(uint32_t Length) {
  // Includes the two checksum bytes; the sum is 64-bit so that a length close to 4 GB cannot wrap
  // to a small number.
  CheckAvailable(static_cast<uint64_t>(Length) + 2);
  BookmarkSet();
  uint32_t sum = 0;
  uint8_t stored[2] = {0, 0};
  bool complete = false;
  if (auto* memory = dynamic_cast<TStringStream*>(FData)) {
    // Summed where it lies: no copy of a whole attached file.
    const std::string& bytes = memory->DataString();
    // If the string is too short for data and checksum, control falls through to the piecewise
    // path, which reports the truncation.
    if (FPosition >= 0 && static_cast<uint64_t>(FPosition) + Length + 2 <= bytes.size()) {
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + FPosition;
      if ((ByteSum(p, Length) & 0xFFFF) != static_cast<uint32_t>(p[Length] | p[Length + 1] << 8)) {
        Trace(kTnefChecksumFailureText);
        throw ETnefChecksumFailure(kTnefChecksumFailureText);
      }
      // No restore is needed on this path: the bytes were looked at in place and the stream never
      // moved.
      return;
    }
  }
  try {
    // Summed piecewise: the data may be a whole attached file.
    std::string chunk;
    uint64_t left = Length;
    bool ended = false;
    while (left > 0 && !ended) {
      // One 64 KB buffer is reused for the whole length, since the bytes are needed only for the
      // sum.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, 64 * 1024));
      chunk.resize(want);
      const size_t n = ReadRaw(chunk.data(), want);
      sum += ByteSum(reinterpret_cast<const uint8_t*>(chunk.data()), n);
      left -= n;
      ended = n < want;
    }
    // Reads the stored word only if all the data was there; otherwise whatever came next would be
    // taken for a checksum.
    complete = !ended && ReadRaw(reinterpret_cast<char*>(stored), 2) == 2;
  } catch (...) {
    // Puts the position back before passing the error on, so an exception leaves the stream as a
    // normal return does.
    BookmarkRestore();
    throw;
  }
  BookmarkRestore();
  // Data that is not there cannot be checked: the stream is truncated.
  if (!complete) {
    FStreamEnd = true;
    throw ETnefRanOutOfBytes(kTnefRanOutOfBytesText);
  }
  if ((sum & 0xFFFF) != static_cast<uint32_t>(stored[0] | stored[1] << 8)) {
    Trace(kTnefChecksumFailureText);
    throw ETnefChecksumFailure(kTnefChecksumFailureText);
  }
}

// Length counts the terminating zero: with 6, five bytes are text and one is skipped. The text is
// converted to UTF-8 only once a code page attribute has set FCharset; before that the bytes are
// returned as they are.
std::string TTNEFParser::ReadAttributeString(uint32_t Length) {
  if (Length == 0) return std::string();
  std::string s = ReadBytes(Length - 1);
  if (!FCharset.empty()) s = IconvConvert(FCharset, kUtf8Ignore, s);
  Skip(1);
  return s;
}

// Takes 14 bytes: year, month, day, hour, minute and second as words, plus a seventh word that is
// not used. Numbers that form no valid date or time throw, which ends the decode.
TDateTime TTNEFParser::ReadAttributeDate() {
  int v[6];
  for (int& w : v) w = ReadWord();
  Skip(2);
  TDateTime date = 0, time = 0;
  if (!TryEncodeDate(v[0], v[1], v[2], date) || !TryEncodeTime(v[3], v[4], v[5], 0, time))
    throw EConvertError("Invalid argument to date encode");
  return ComposeDateTime(date, time);
}

// ---- records ---------------------------------------------------------------------------------

void TTNEFParser::Parse(TStream* AIn, TMailStructure* AMsg, bool ALog) {
  // A fresh meeting, so calendar values of an earlier run cannot leak into this one. Results go
  // into AMsg as blocks are met rather than at the end, so a throw halfway leaves what was decoded
  // up to then.
  FMeeting = std::make_unique<TTNEFMeeting>();
  FDoLogging = ALog;
  FMsg = AMsg;
  AMsg->ReplaceHeader("Content-Type: ", new TContentTypeHeader("multipart/mixed", "", "", ""));
  FReceiptRequested = false;
  // No part is current until one is added. The attachment handlers test for this and drop data or
  // titles that arrive first.
  FCurrentPart = nullptr;
  // Must come before the first read: it sets the position and the bounds that every reader below
  // relies on.
  SetData(AIn, true);
  TraceFmt("Position TNEF: %d", {FPosition});
  if (ReadDWord() != kTnefSignature) {
    Trace(kTnefInvalidSignatureText);
    throw ETnefInvalidTNEFSignature(kTnefInvalidSignatureText);
  }
  FKey = ReadWord();
  TraceFmt("Key: %d\r\nBytes left plus message:", {FKey});
  // Each round handles one block, a level byte followed by that block's attribute. Sized streams
  // leave through the break at the bound, others once a read has set FStreamEnd.
  do {
    const uint8_t level = ReadByte();
    if (level == tlMessage) {
      Trace(" Calling ParseMessageBlock:");
      ParseMessageBlock();
    } else if (level == tlAttachment) {
      Trace(" Calling ParseAttachmentBlock:");
      ParseAttachmentBlock();
    } else if (!FStreamEnd) {
      TraceFmt(" Hit unknown block type: %d", {level});
      throw ETnefUnknownBlockType(kTnefUnknownBlockTypeText);
    }
    // Checked between blocks, so a sized stream ends without trying to read a level byte that is
    // not there.
    if (FIsStreamSize && FPosition >= FSizeBound) break;
  } while (FIsStreamSize || !FStreamEnd);
  Trace(" Finished processing TNEF.");
  // Has to wait until all blocks are read, as properties that shape the calendar can come anywhere
  // in the stream. It also needs a current part, so a stream that yielded no parts gets no
  // calendar.
  if (FMeeting->HasCalendarObject() && FCurrentPart) BuildCalendarPart();
}

void TTNEFParser::ParseMessageBlock() {
  const uint16_t id = ReadWord();
  const uint16_t type = ReadWord();
  ParseAttribute(id, type);
}

// Handles a message-level attribute: length, data, checksum. The sum is verified before anything
// is interpreted, so damaged data never reaches the headers.
void TTNEFParser::ParseAttribute(uint16_t Id, uint16_t Type) {
  const uint32_t length = ReadDWord();
  VerifyChecksum(length);
  // A type other than the expected one throws instead of being skipped, which ends the whole
  // decode.
  auto expect = [&](uint16_t want, const char* text) {
    if (Type != want) throw ETnefUnexpectedType(text);
  };
  switch (Id) {
    case tidSubject:
      expect(tatpString, "Expected String for TnefSubject");
      FMsg->Subject(true)->SetFormatted(ReadAttributeString(length));
      break;
    case tidDateSent:
      expect(tatpDate, "Expected Date for TnefDateSent");
      FMsg->Date(true)->SetDateUTC(ReadAttributeDate());
      break;
    case tidMessageID:
      expect(tatpString, "Expected String for TnefMessageID");
      FMsg->MessageId(true)->SetFormatted(ReadAttributeString(length));
      break;
    case tidPriority: {
      expect(tatpShort, "Expected Short for TnefPriority");
      const uint16_t value = ReadWord();
      if (value < 1 || value > 3) throw ETnefUnexpectedValue("Unexpected value for priority.");
      // Maps 1, 2 and 3 to 1, 3 and 5, spreading three levels over a five-step scale.
      FMsg->Priority(true)->SetPriority(value == 1 ? 1 : value == 2 ? 3 : 5);
      break;
    }
    case tidMAPIProps:
      ParseMapiProps(length);
      break;
    case tidTnefVersion: {
      expect(tatpDWord, "Expected DWord for TnefVersion");
      // The low word comes first in a little-endian version number, so 0x00010000 reads as minor
      // 0, then major 1. Another version is only traced and decoding goes on.
      const uint16_t minor = ReadWord();
      const uint16_t major = ReadWord();
      if (major != 1 || minor != 0)
        Trace("     Expected a version with Major = 1, Minor = 0.  Some elements may not parse correctly.");
      break;
    }
    case tidOemCodepage: {
      FPrimaryCodePage = ReadDWord();
      FSecondaryCodePage = ReadDWord();
      const std::string name = CodePageToCharsetName(FPrimaryCodePage);
      // Applies to attribute strings read from here on; those already decoded are not converted
      // again. A code page without a known charset name keeps the earlier setting.
      if (!name.empty()) FCharset = name;
      break;
    }
    default:
      TraceFmt("     ParseAttribute found %s type, %s, length: %d",
               {TnefAttributeTypeName(Type), TnefAttributeName(Id), length});
      Skip(length);
      break;
  }
  // Steps over the checksum for all cases at once. It relies on the case above having stopped
  // exactly at the end of the data.
  Skip(2);
}

// Title and data blocks act on FCurrentPart, so they count on an earlier block having added the
// attachment part. The length is read inside each case, because the default hands over to
// ParseAttribute, which reads it itself.
void TTNEFParser::ParseAttachmentBlock() {
  const uint16_t id = ReadWord();
  const uint16_t type = ReadWord();
  TraceFmt("   ParseAttachmentBlock passed a %s type %s", {TnefAttributeName(id), TnefAttributeTypeName(type)});
  switch (id) {
    case tidAttachData: {
      const uint32_t length = ReadDWord();
      if (type != tatpByte) throw ETnefAttributeUnexpectedType("TNEF AttachmentData not a Byte");
      VerifyChecksum(length);
      // Data before any attachment has nothing to belong to: skipped.
      if (length > 0 && FCurrentPart) SetAttachmentWindow(FPosition, length);
      Skip(length);
      Skip(2);
      break;
    }
    case tidAttachTitle: {
      const uint32_t length = ReadDWord();
      if (type != tatpString)
        throw ETnefAttributeUnexpectedType(std::string("IdTNEFattAttachTitle") + " not a String");
      VerifyChecksum(length);
      const std::string title = ReadAttributeString(length);
      Skip(2);
      // A content disposition marks the current part as an attachment. Without one, as for a body
      // part, the title has been read and is dropped.
      if (auto* disposition = FCurrentPart ? FCurrentPart->ContentDisposition(false) : nullptr) {
        FCurrentPart->ContentType(true)->SetName(title);
        disposition->SetFileName(title);
      }
      break;
    }
    // Its data is of no interest; the block's arrival is what starts a new attachment. The
    // checksum is still verified, so a damaged block adds no part.
    case tidAttachRenddata: {
      const uint32_t length = ReadDWord();
      VerifyChecksum(length);
      Skip(length);
      Skip(2);
      Trace("   Adding attachment to decoded message.");
      AddAttachmentPart();
      break;
    }
    case tidAttachment: {
      const uint32_t length = ReadDWord();
      // Attachment properties pass through the same tables and handlers as those of the message.
      // That is why the file name and MIME type cases in ParsePlainProp check which part is
      // current.
      ParseMapiProps(length);
      Skip(2);
      break;
    }
    default:
      TraceFmt("   ParseAttachmentBlock found unknown attribute: %d, type: %d, passing to ParseAttribute.",
               {id, type});
      ParseAttribute(id, type);
      break;
  }
}

// ---- MAPI property blocks --------------------------------------------------------------------

void TTNEFParser::ParseMapiProps(uint32_t Length) {
  // The entry count, not Length, decides where the block ends; Length is used for the trace alone.
  TraceFmt("   Parsing MAPI block, %d bytes.", {Length});
  const uint32_t count = ReadDWord();
  TraceFmt("   Contains %d entries.", {count});
  // Each property takes at least its 4-byte tag.
  CheckAvailable(static_cast<uint64_t>(count) * 4);
  for (uint32_t i = 0; i < count; ++i) {
    // On a stream without a known bound, short reads return zeros, so a false count could keep
    // this loop going for billions of rounds.
    if (FStreamEnd) throw ETnefRanOutOfBytes(kTnefRanOutOfBytesText);
    TraceFmt("    Entry %d:", {i});
    ParseMapiProp();
  }
}

void TTNEFParser::ParseMapiProp() {
  // The property tag is a little-endian double word with the type in its low half, hence type
  // before id.
  const uint16_t type = ReadWord();
  uint16_t id = ReadWord();
  // Ids from 0x8000 up are named properties: a GUID and a name or number come before the value and
  // must be consumed first.
  if (id < 0x8000) {
    ParsePlainProp(id, type);
    return;
  }
  const std::string guid = GuidText(ReadBytes(16));
  Trace("     MAPI item has a named property, GUID: " + guid);
  const uint32_t kind = ReadDWord();
  if (kind == 0) {
    // Replaces the id from the tag by the number that identifies the property within its set; this
    // is the number kNamedProps lists.
    id = static_cast<uint16_t>(ReadDWord() & 0xFFFF);
  } else {
    CheckAvailable(static_cast<uint64_t>(kind) * 4);
    // A non-zero kind is taken as the count of names that follow. Each is stepped over with its
    // padding: a name of 10 bytes occupies 12 after its length word.
    for (uint32_t i = 0; i < kind; ++i) {
      if (FStreamEnd) throw ETnefRanOutOfBytes(kTnefRanOutOfBytesText);
      Skip(Round4(ReadDWord()));
    }
  }
  // No row of kNamedProps uses nsNone, so a property of an unlisted set falls through to
  // SkipMapiProp.
  TMapiNamedSet set = nsNone;
  for (const TNamedSetRow& row : kNamedSets)
    if (guid == row.Guid) set = row.Set;
  for (const TNamedPropRow& row : kNamedProps) {
    if (row.Set == set && row.Id == id) {
      ParseCalendarProp(set, id, type, row.Name);
      return;
    }
  }
  SkipMapiProp(type, id);
}

// Reads one property with an id below 0x8000 and passes it on to a header, the meeting or a part.
// Every path has to consume the value, wanted or not, because the next property starts right
// behind it.
void TTNEFParser::ParsePlainProp(uint16_t Id, uint16_t Type) {
  const char* rowName = PlainPropName(Id);
  if (!rowName) {
    SkipMapiProp(Type, Id);
    return;
  }
  const std::string name = rowName;
  switch (Id) {
    case 0x0017: {
      const uint32_t v = ReadMapiLong(Type, name);
      // Turns importance 0, 1, 2 into calendar priority 9, 5, 1, where the lower number is the
      // more urgent. Larger values are ignored.
      if (v <= 2) SetCalendarPriority(v == 2 ? 1 : v == 1 ? 5 : 9);
      break;
    }
    case 0x001A:
      FMessageClass = ReadMapiText(Type, name);
      // True only if the class starts with the prefix. This is where a stream is recognised as a
      // meeting, which lets Parse build a calendar part at its end.
      if (FMessageClass.rfind(kTNEFMeetingClassPrefix, 0) == 0) CreateCalendar();
      break;
    case 0x0023:
    case 0x0029: {
      const bool delivery = Id == 0x0023;
      const uint16_t v = ReadMapiBoolean(Type, name);
      // Set means positive when the word is seen as a signed 16-bit number.
      if (v >= 1 && v <= 32767) {
        FReceiptRequested = true;
        Trace(delivery ? "     Delivery receipt requested." : "     Read receipt requested.");
      } else {
        Trace(delivery ? "     Delivery receipt not requested." : "     Read receipt not requested.");
      }
      break;
    }
    case 0x0036:
      SetCalendarSensitivity(ReadMapiLong(Type, name));
      break;
    case 0x0039:
      FMsg->Date(true)->SetDateUTC(ReadMapiSysTime(Type, name));
      break;
    // Two properties feed the sender's name, and likewise two the address below; where both occur,
    // the later one in the stream stands.
    case 0x0042:
    case 0x005A:
      FMsg->From(true)->First(true)->SetName(ReadMapiText(Type, name));
      break;
    case 0x0063:
      FMeeting->SetReplyWanted(ReadMapiBoolean(Type, name) != 0);
      break;
    case 0x0065:
    case 0x0067:
      FMsg->From(true)->First(true)->SetEmail(ReadMapiText(Type, name));
      break;
    case 0x0070:
      FMsg->Subject(true)->SetFormatted(ReadMapiText(Type, name));
      break;
    case 0x007F:
      FMsg->MessageId(true)->SetFormatted(ReadMapiBinaryText(Type, name));
      break;
    case 0x03A0: {
      std::string v = ReadMapiText(Type, name);
      // ReadMapiText joins several values with semicolons, whereas the keyword list is separated
      // by commas: "a;b" becomes "a,b".
      std::replace(v.begin(), v.end(), ';', ',');
      SetCalendarCategories(v);
      break;
    }
    // Plain text and RTF both appear as text/plain: TTNEFStreamReader turns RTF into text when the
    // part is read. The value has not been read at this point; AddBodyPart is given its type
    // instead.
    case 0x1000:
    case 0x1009:
      AddBodyPart("text/plain", name, Type);
      break;
    case 0x1013:
      AddBodyPart("text/html", name, Type);
      break;
    case 0x3007:
      SetCalendarCreated(ReadMapiSysTime(Type, name));
      break;
    case 0x3008:
      SetCalendarModified(ReadMapiSysTime(Type, name));
      break;
    case 0x3701:
      ParseAttachData(Type, name);
      break;
    case 0x3707:
    case 0x370E: {
      // Read before the test for a part: leaving the case with the text unread would misplace
      // every later property.
      const std::string v = ReadMapiText(Type, name);
      // Only an attachment part has names to set (a body part may be current).
      TContentDispositionHeader* disposition =
          FCurrentPart ? FCurrentPart->ContentDisposition(false) : nullptr;
      if (!disposition) break;
      if (Id == 0x3707) {
        FCurrentPart->ContentType(true)->SetName(v);
        disposition->SetFileName(v);
      } else {
        // Despite its table name, 0x370E carries the MIME type of the attachment, not a file name.
        FCurrentPart->ContentType(true)->SetMimeType(v);
      }
      break;
    }
    default:
      // Rows read for nothing: the reader still checks the type.
      switch (Id) {
        case 0x0002: case 0x0C17: case 0x0E01: case 0x0E1F:
          ReadMapiBoolean(Type, name);
          break;
        case 0x0026: case 0x002E: case 0x0FFE: case 0x1006: case 0x1007:
        case 0x1010: case 0x1011: case 0x340D:
          ReadMapiLong(Type, name);
          break;
        case 0x004E: case 0x0E06:
          ReadMapiSysTime(Type, name);
          break;
        case 0x0047: case 0x005B: case 0x005C: case 0x005E: case 0x005F: case 0x0071:
        case 0x0E0A: case 0x0FF8: case 0x0FFA: case 0x0FFB: case 0x1012:
          ReadMapiBinary(Type, name);
          break;
        default:
          // Listed ids without a case of their own end up here, so they must hold text.
          ReadMapiText(Type, name);
          break;
      }
      break;
  }
}

// The value is a word in a four-byte slot, so two padding bytes are skipped. It is returned as
// stored, since callers differ in what they count as true.
uint16_t TTNEFParser::ReadMapiBoolean(uint16_t Type, const std::string& Name) {
  if (Type != mtBoolean) throw ETnefUnexpectedType(FormatAnsi("Expected Boolean for %s", {Name}));
  const uint16_t v = ReadWord();
  Skip(2);
  TraceFmt("     ParseMapiProp found %s Boolean, value: %d", {Name, v});
  return v;
}

uint32_t TTNEFParser::ReadMapiLong(uint16_t Type, const std::string& Name) {
  if (Type != mtLong) throw ETnefUnexpectedType(FormatAnsi("Expected Long for %s", {Name}));
  const uint32_t v = ReadDWord();
  TraceFmt("     ParseMapiProp found %s Long, value: %d", {Name, v});
  return v;
}

// FILETIME counts 100 ns steps, 864000000000 to the day and 10000 to the millisecond; anything
// finer is dropped. For example 116444736000000000 is 134774 whole days, giving -109205 + 134774 =
// 25569, which is 1970-01-01.
TDateTime TTNEFParser::FileTimeToDateTime(int64_t v) {
  const int64_t days = v / 864000000000LL;
  int64_t rest = v % 864000000000LL;
  const int64_t ms = rest / 10000;
  return kDate1601 + static_cast<double>(days) + static_cast<double>(ms) / 86400000.0;
}

TDateTime TTNEFParser::ReadMapiSysTime(uint16_t Type, const std::string& Name) {
  if (Type != mtSysTime) throw ETnefUnexpectedType(FormatAnsi("Expected SysTime for %s", {Name}));
  const TDateTime value = FileTimeToDateTime(static_cast<int64_t>(ReadQWord()));
  // Guarded here although TraceFmt tests the flag too, because the date text would otherwise be
  // built for every value just to be thrown away.
  if (FDoLogging) TraceFmt("     ParseMapiProp found %s SysTime, value: %s", {Name, DateToSlashText(value, false)});
  return value;
}

// Reads a count and then that many strings, each with a length that includes the terminator and
// with padding to four bytes, and joins them with semicolons. Unicode values become UTF-8; 8-bit
// values keep their bytes.
std::string TTNEFParser::ReadMapiText(uint16_t Type, const std::string& Name) {
  if (Type != mtString8 && Type != mtUnicode)
    throw ETnefUnexpectedType(FormatAnsi("Expected Unicode or String8 for %s", {Name}));
  const uint32_t count = ReadDWord();
  TraceFmt("     Found %d %s String(s):", {count, MapiTypeName(Type)});
  // Each string needs at least its four-byte length word, so a count the data cannot hold is
  // refused up front.
  CheckAvailable(static_cast<uint64_t>(count) * 4);
  std::string result;
  for (uint32_t i = 0; i < count; ++i) {
    if (FStreamEnd) throw ETnefRanOutOfBytes(kTnefRanOutOfBytesText);
    const uint32_t L = ReadDWord();
    std::string value;
    if (L > 0) {
      value = ReadBytes(L);
      if (Type == mtString8) {
        value.resize(L - 1);
      } else {
        // Drops the two-byte terminator and any odd byte: L of 10 or 11 both leave 8 bytes, four
        // UTF-16 units. Lengths below 2 would go negative and give an empty string instead.
        value.resize(L >= 2 ? (L / 2 - 1) * 2 : 0);
        value = IconvConvert("utf-16le", kUtf8Ignore, value);
      }
      // Pads by the stored length, not by that of the shortened text: L of 10 is followed by 2
      // bytes.
      if (L % 4 != 0) Skip(4 - L % 4);
    }
    Trace("     Found string value: " + value);
    if (i > 0) result += ';';
    result += value;
  }
  return result;
}

// A count of zero gives an empty value, one is read, more are refused. A value that carries a
// compressed-RTF header is returned already unpacked.
std::string TTNEFParser::ReadMapiBinary(uint16_t Type, const std::string& Name) {
  if (Type != mtBinary) throw ETnefUnexpectedType(FormatAnsi("Expected Binary for %s", {Name}));
  const uint32_t count = ReadDWord();
  TraceFmt("     Found %d %s:", {count, MapiTypeName(Type)});
  if (count == 0) return std::string();
  if (count != 1) throw ETnefNotSupported(kTnefBinaryCountText);
  return ReadBinaryValue(ReadDWord(), true);
}

// For text stored as binary: removes a single trailing zero byte, so the terminator does not
// become part of the text.
std::string TTNEFParser::ReadMapiBinaryText(uint16_t Type, const std::string& Name) {
  std::string v = ReadMapiBinary(Type, Name);
  if (!v.empty() && v.back() == '\0') v.pop_back();
  return v;
}

std::string TTNEFParser::ReadBinaryValue(uint32_t L, bool testRTF) {
  // Both compressed forms carry a 16-byte header; a shorter value is raw.
  if (testRTF && L >= 16) {
    // Peeked, because the type word lies behind two fields that the branches still need to read,
    // and because an ordinary value must be returned from its first byte.
    const std::string head = ReadBytes(12, true);
    const uint32_t t = GetU32(head, 8);
    if (t == kCompTypeMELA) {
      const uint32_t compSize = ReadDWord();
      const uint32_t rawSize = ReadDWord();
      Skip(8);
      TraceFmt("     Is uncompressed, uncompressed size %d, compressed size %d", {rawSize, compSize});
      // The header's 16 bytes are consumed by now. Being a multiple of four they leave the padding
      // unchanged, and false keeps content that resembles another header from being unpacked
      // again.
      return ReadBinaryValue(L - 16, false);
    }
    if (t == kCompTypeLZFu) return ReadCompressedRTF(L);
  }
  TraceFmt("     Item had %d bytes.", {L});
  std::string value = ReadBytes(L);
  // A value of 5 bytes is followed by 3 of padding, which belong to the property but not to the
  // result.
  Skip(Round4(L) - L);
  return value;
}

void TTNEFParser::SkipBinary(uint32_t L) { Skip(static_cast<uint64_t>(Round4(L))); }

// L must be at least 16, as ReadBinaryValue checks; below that L - 16 would wrap to a huge count.
std::string TTNEFParser::ReadCompressedRTF(uint32_t L) {
  const uint32_t compSize = ReadDWord();
  const uint32_t rawSize = ReadDWord();
  // The type word, already tested by the caller, and a fourth header word are read only to get
  // past them.
  ReadDWord();
  ReadDWord();
  TraceFmt("     Is compressed, uncompressed size %d, compressed size %d", {rawSize, compSize});
  // Length comes from L, the size of the enclosing value. The header's own compressed size is only
  // traced.
  std::string content = ReadBytes(L - 16);
  Skip(Round4(L - 16) - (L - 16));
  std::string result = DecompressRTF(content, rawSize);
  if (FDoLogging) {
    Trace("     Uncompressed bytes:");
    TraceDump(result);
  }
  return result;
}

// Steps over a value nobody wants, going by its type alone. Small types still fill a four-byte
// slot, and binary values have a count and a length in front.
void TTNEFParser::SkipMapiProp(uint16_t Type, uint16_t Id) {
  TraceFmt("     Skipping MAPI attribute 0x%x of type %s", {Id, MapiTypeName(Type)});
  switch (Type) {
    case mtShort: case mtLong: case mtFloat: case mtError: case mtBoolean:
      // The read is an argument of the trace call and is what consumes the value. Making this call
      // depend on logging would shift everything that follows.
      TraceFmt("     Value: %d", {ReadDWord()});
      break;
    case mtDouble: case mtCurrency: case mtAppTime: case mtInt64:
      Skip(8);
      break;
    case mtObject: case mtBinary: {
      const uint32_t count = ReadDWord();
      if (count == 0) break;
      if (count != 1) throw ETnefNotSupported(kTnefBinaryCountText);
      SkipBinary(ReadDWord());
      break;
    }
    case mtString8: case mtUnicode:
      ReadMapiText(Type, "ignored data");
      break;
    case mtSysTime:
      ReadMapiSysTime(Type, "ignored data");
      break;
    case mtClsId:
      Skip(16);
      break;
    default:
      // Multi-valued properties have a count and that many values, each of
      // the base type's size: skipped by their length, so what follows them
      // (later attachments among it) is still decoded.
      if ((Type & kMapiMultiValued) && MultiValueSize(Type & ~kMapiMultiValued) != 0) {
        SkipMultiValued(Type & ~kMapiMultiValued);
        break;
      }
      // The size of an unknown type cannot be told, so there is no way to find the next property
      // and the decode stops.
      throw ETnefUnknownMapiType(FormatAnsi("Encountered unknown MAPI type: %d, attribute: %d", {Type, Id}));
  }
}

// Gives the bytes one value of a multi-valued property takes: kVariableLength when each has its
// own length word, 0 for a type that cannot be skipped.
uint32_t TTNEFParser::MultiValueSize(uint16_t BaseType) {
  switch (BaseType) {
    case mtShort: case mtLong: case mtFloat: case mtError: case mtBoolean:
      return 4;
    case mtDouble: case mtCurrency: case mtAppTime: case mtInt64: case mtSysTime:
      return 8;
    case mtClsId:
      return 16;
    case mtString8: case mtUnicode: case mtBinary: case mtObject:
      return kVariableLength;
    default:
      return 0;
  }
}

void TTNEFParser::SkipMultiValued(uint16_t BaseType) {
  const uint32_t size = MultiValueSize(BaseType);
  const uint32_t count = ReadDWord();
  TraceFmt("     Skipping %d values of type %s", {count, MapiTypeName(BaseType)});
  // Every value takes at least 4 bytes.
  CheckAvailable(static_cast<uint64_t>(count) * 4);
  // Values of one size go in one step: a stream of unknown size that seeks
  // past its end would otherwise take billions of steps for a count read
  // from the data.
  if (size != kVariableLength) {
    // Multiplied in 64 bits so a large count cannot wrap: three 64-bit integers are skipped as 24
    // bytes.
    Skip(static_cast<uint64_t>(count) * size);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (FStreamEnd) throw ETnefRanOutOfBytes(kTnefRanOutOfBytesText);
    Skip(Round4(ReadDWord()));
  }
}

// ---- compressed RTF --------------------------------------------------------------------------

std::string TTNEFParser::DecompressRTF(const std::string& content, uint32_t rawSize) {
  // A reference (2 bytes) yields at most 17 bytes: a claimed size beyond
  // what the content can produce is refused before anything is allocated.
  const uint64_t producible = static_cast<uint64_t>(content.size()) * 17 / 2 + 17;
  // For 3 bytes of content the limit is 3 * 17 / 2 + 17 = 42. Returning an empty string, as every
  // failure here does, lets the caller carry on with the message.
  if (rawSize > producible) {
    TLoggerService::Log(" Buffer overrun");
    return std::string();
  }
  // A ring of 4096 bytes holding the latest output. It starts with the preset text and zeros, so
  // even the first reference has defined bytes to copy.
  uint8_t dict[4096];
  std::memcpy(dict, kRTFPrebuf, kRTFPrebufLen);
  std::memset(dict + kRTFPrebufLen, 0, sizeof dict - kRTFPrebufLen);
  uint32_t writePos = kRTFPrebufLen;
  std::string out(rawSize, '\0');
  char* dst = out.data();
  uint32_t outPos = 0;
  const auto* in = reinterpret_cast<const uint8_t*>(content.data());
  const size_t inLen = content.size();
  size_t inPos = 0;
  // 0 means decoding goes on, 1 that the end mark was found, -1 that the current control byte
  // could not be finished.
  int status = 0;
  while (status != 1) {
    if (inPos >= inLen) {
      status = -1;
      break;
    }
    const uint8_t control = in[inPos++];
    // A control byte describes eight items, lowest bit first: a set bit is a two-byte reference, a
    // clear one a literal byte.
    for (int bit = 0; bit < 8 && status != 1; ++bit) {
      if (control & (1 << bit)) {
        if (inLen - inPos < 2) {
          status = -1;
          break;
        }
        const uint32_t h = in[inPos], l = in[inPos + 1];
        inPos += 2;
        // Twelve bits of offset, four of length. Bytes 00 63 mean offset 6 and length 3 + 2 = 5,
        // which copies "\ansi" from the preset text.
        uint32_t offset = (h << 4) | (l >> 4);
        const uint32_t length = (l & 15) + 2;
        // A reference to the place about to be written can copy nothing useful and serves as the
        // end mark. In a stream with no output yet that is offset 207, bytes 0C F0.
        if (offset == writePos) {
          status = 1;
          break;
        }
        if (outPos + length > rawSize) {
          status = -1;
          break;
        }
        // Copied byte by byte on purpose: source and target may overlap. An offset one behind the
        // write position repeats the last byte, which a block copy would not do.
        for (uint32_t k = 0; k < length; ++k) {
          const uint8_t c = dict[offset];
          dst[outPos++] = static_cast<char>(c);
          dict[writePos] = c;
          // 4095 masks the position back to 0 after the last slot; the write position and the
          // offset both wrap this way.
          writePos = (writePos + 1) & 4095;
          offset = (offset + 1) & 4095;
        }
      } else {
        if (inPos >= inLen || outPos >= rawSize) {
          status = -1;
          break;
        }
        const uint8_t c = in[inPos++];
        dst[outPos++] = static_cast<char>(c);
        dict[writePos] = c;
        writePos = (writePos + 1) & 4095;
      }
    }
    if (status == -1 && inPos < inLen) status = 0;  // a control byte left early: the next byte starts anew
  }
  // Without an end mark the text counts as damaged, and none of it is returned.
  if (status != 1) {
    TLoggerService::Log(" Buffer overrun");
    return std::string();
  }
  return out;
}

// Does for a value already in memory what ReadBinaryValue does for one in the stream, using the
// raw size at offset 4 and the type at 8. Values shorter than a header or of another type come
// back unchanged.
std::string TTNEFParser::UnpackCompressedRTF(const std::string& value) {
  if (value.size() < 16) return value;
  const uint32_t type = GetU32(value, 8);
  if (type == kCompTypeMELA) return value.substr(16);
  if (type == kCompTypeLZFu) return DecompressRTF(value.substr(16), GetU32(value, 4));
  return value;
}

// ---- the decoder's calendar side (TNEFParserCalendar.h) -------------------------------------------

TTNEFParser::TTNEFParser() : FMeeting(std::make_unique<TTNEFMeeting>()) {}
TTNEFParser::~TTNEFParser() = default;

// Parse looks for this object at its end to decide whether a calendar part is built.
void TTNEFParser::CreateCalendar() { FMeeting->EnsureCalendarObject(false); }

// Reads one named property with the reader its Kind calls for and hands it to the meeting. The
// readers throw if the stored type does not fit that kind.
void TTNEFParser::ParseCalendarProp(TMapiNamedSet Set, uint16_t Id, uint16_t Type, const std::string& Name) {
  const TTNEFNamedProperty* prop = FindTNEFNamedProperty(Set, Id);
  if (!prop) {
    // The value must be consumed even when no handler exists, or the next property would start in
    // the middle of it.
    SkipMapiProp(Type, Id);
    return;
  }
  // The message class is the decoder's; the meeting handlers may change it.
  FMeeting->MessageClass = FMessageClass;
  switch (prop->Kind) {
    case TTNEFPropKind::Long:
      FMeeting->ApplyLong(*prop, ReadMapiLong(Type, Name));
      break;
    case TTNEFPropKind::Boolean:
      FMeeting->ApplyBoolean(*prop, ReadMapiBoolean(Type, Name));
      break;
    case TTNEFPropKind::SysTime:
      FMeeting->ApplySysTime(*prop, ReadMapiSysTime(Type, Name));
      break;
    case TTNEFPropKind::Text:
      FMeeting->ApplyText(*prop, ReadMapiText(Type, Name));
      break;
    case TTNEFPropKind::Binary:
      FMeeting->ApplyBinary(*prop, ReadMapiBinary(Type, Name));
      if (Id == 0x0003 || Id == 0x0023 || Id == 0x8519) Trace("     UID: " + FMeeting->GlobalObject.UID);
      break;
  }
  // Copied back so that later properties see a class changed by a handler; the two copies agree
  // again after each property.
  FMessageClass = FMeeting->MessageClass;
}

// Like the setters below, needs no null check: the constructor creates the meeting and Parse only
// replaces it.
void TTNEFParser::SetCalendarPriority(int32_t Priority) { FMeeting->SetPriority(Priority); }
void TTNEFParser::SetCalendarSensitivity(uint32_t Sensitivity) { FMeeting->SetSensitivity(Sensitivity); }
void TTNEFParser::SetCalendarCreated(TDateTime Value) { FMeeting->SetCreated(Value); }
void TTNEFParser::SetCalendarModified(TDateTime Value) { FMeeting->SetModified(Value); }
void TTNEFParser::SetCalendarCategories(const std::string& Value) { FMeeting->SetKeywords(Value); }

std::string TTNEFParser::RebuildCalendar(TStream* AIn, TMailStructure* AMsg) {
  // Parts the second decode makes go to a scratch root, so the message's
  // own tree stays as the first decode built it.
  FRebuild = true;
  // Has to be in place before Parse runs, since that is when parts are added.
  FScratch = TRetained<TMailStructure>(new TMailStructure());
  // Reads from the stream's current position, so the caller rewinds first, as TTNEFStreamReader
  // does. AMsg gets its header values set again from the same data.
  Parse(AIn, AMsg, false);
  return FCalendarText;
}

}  // namespace gs
