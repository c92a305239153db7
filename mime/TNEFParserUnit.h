// Unit TNEFParserUnit: decodes a TNEF stream (the "application/ms-tnef"
// container) into the message model: its attribute records, the MAPI
// property blocks inside them and compressed RTF values.
//
// Every length in the stream is checked against the bytes that can remain
// before anything is allocated or skipped: a stream that cannot report its
// size (the decoding stream of a MIME part) is bounded by its part's encoded
// size, which the decoded bytes can never exceed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/StringUnit.h"
#include "mime/MimeHeaders.h"
#include "platform/Streams.h"
#include "platform/VclBase.h"

namespace gs {

class TMailStructure;
class TTNEFMeeting;
class TTNEFStreamReader;
class TTNEFMailParserHelper;

class ETnefError : public Exception {
public:
  using Exception::Exception;
};
class ETnefInvalidTNEFSignature : public ETnefError {
public:
  using ETnefError::ETnefError;
};
class ETnefRanOutOfBytes : public ETnefError {
public:
  using ETnefError::ETnefError;
};
class ETnefUnknownBlockType : public ETnefError {
public:
  using ETnefError::ETnefError;
};
class ETnefChecksumFailure : public ETnefError {
public:
  using ETnefError::ETnefError;
};
class ETnefAttributeUnexpectedType : public ETnefError {
public:
  using ETnefError::ETnefError;
};
class ETnefUnexpectedType : public ETnefError {
public:
  using ETnefError::ETnefError;
};
class ETnefUnexpectedValue : public ETnefError {
public:
  using ETnefError::ETnefError;
};
class ETnefNotSupported : public ETnefError {
public:
  using ETnefError::ETnefError;
};
class ETnefUnknownMapiType : public ETnefError {
public:
  using ETnefError::ETnefError;
};

inline constexpr uint32_t kTnefSignature = 0x223E9F78;
inline constexpr const char* kTnefInvalidSignatureText = "Invalid TNEF signature";
inline constexpr const char* kTnefRanOutOfBytesText = "Hit end of file prematurely - TNEF is corrupt or truncated";
inline constexpr const char* kTnefUnknownBlockTypeText = "Hit unknown block type in TNEF - corrupt TNEF?";
inline constexpr const char* kTnefChecksumFailureText = "Checksum failure - TNEF is corrupt or truncated";
inline constexpr const char* kTnefBinaryCountText = "Binary/Object not supported with a count > 1";

// Attribute levels, ids and types of the record layer.
enum TTnefLevel : uint8_t { tlMessage = 1, tlAttachment = 2 };
enum TTnefAttrType : uint16_t {
  tatpTriples = 0, tatpString = 1, tatpText = 2, tatpDate = 3, tatpShort = 4,
  tatpLong = 5, tatpByte = 6, tatpWord = 7, tatpDWord = 8, tatpMax = 9
};
inline constexpr uint16_t tidSubject = 0x8004;
inline constexpr uint16_t tidDateSent = 0x8005;
inline constexpr uint16_t tidMessageID = 0x8009;
inline constexpr uint16_t tidPriority = 0x800D;
inline constexpr uint16_t tidAttachData = 0x800F;
inline constexpr uint16_t tidAttachTitle = 0x8010;
inline constexpr uint16_t tidAttachRenddata = 0x9002;
inline constexpr uint16_t tidMAPIProps = 0x9003;
inline constexpr uint16_t tidAttachment = 0x9005;
inline constexpr uint16_t tidTnefVersion = 0x9006;
inline constexpr uint16_t tidOemCodepage = 0x9007;

// MAPI property types of the value encodings.
enum TMapiType : uint16_t {
  mtUnspecified = 0, mtNull = 1, mtShort = 2, mtLong = 3, mtFloat = 4, mtDouble = 5, mtCurrency = 6,
  mtAppTime = 7, mtError = 10, mtBoolean = 11, mtObject = 13, mtInt64 = 20, mtMsgClass = 26,
  mtString8 = 30, mtUnicode = 31, mtSysTime = 64, mtClsId = 72, mtBinary = 258
};

// The flag of multi-valued property types, and the value size of a
// multi-valued type whose values are length-prefixed.
inline constexpr uint16_t kMapiMultiValued = 0x1000;
inline constexpr uint32_t kVariableLength = 0xFFFFFFFF;

// The named-property sets that carry calendar properties (TNEFParserCalendar.h).
enum TMapiNamedSet : uint8_t;

// Trace names, for trace lines and for callers that print what they met.
const char* TnefAttributeName(uint16_t id);
const char* TnefAttributeTypeName(uint16_t type);
const char* MapiTypeName(uint16_t type);

class TTNEFParser : public TObject {
public:
  TTNEFParser();
  ~TTNEFParser() override;
  TTNEFParser(const TTNEFParser&) = delete;
  TTNEFParser& operator=(const TTNEFParser&) = delete;

  // Decodes AIn from its position into AMsg; raises the ETnef* classes (and
  // EConvertError for impossible dates). One call per parser object.
  void Parse(TStream* AIn, TMailStructure* AMsg, bool ALog);

  // Unpacks LZFu content (what follows the 16-byte header) to rawSize bytes;
  // empty when the content is broken or cannot fill rawSize.
  static std::string DecompressRTF(const std::string& content, uint32_t rawSize);
  // A whole compressed-RTF value (header and content), as found in a binary
  // property: LZFu is unpacked, "MELA" content returned as stored; any other
  // value comes back unchanged.
  static std::string UnpackCompressedRTF(const std::string& value);

  const std::string& Charset() const { return FCharset; }
  uint32_t PrimaryCodePage() const { return FPrimaryCodePage; }
  const std::string& MessageClass() const { return FMessageClass; }
  bool ReceiptRequested() const { return FReceiptRequested; }
  uint16_t Key() const { return FKey; }

private:
  friend class TTNEFStreamReader;
  friend class TTNEFMailParserHelper;

  // Reading primitives.
  std::string ReadBytes(uint32_t Count, bool Peek = false);
  uint8_t ReadByte();
  uint16_t ReadWord();
  uint32_t ReadDWord();
  uint64_t ReadQWord();
  void Skip(uint64_t Count);
  void CheckAvailable(uint64_t Count);
  void BookmarkSet();
  void BookmarkRestore();
  void VerifyChecksum(uint32_t Length);
  std::string ReadAttributeString(uint32_t Length);
  TDateTime ReadAttributeDate();
  // Points the reader at AIn from its position. With useSize a stream that
  // reports a size is decoded as sized (the record loop stops there);
  // lengths are bounded by that size, or by what a part's decoding stream
  // can hold at most, either way.
  void SetData(TStream* AIn, bool useSize);
  // Bytes that can remain after the position; -1 when nothing bounds them.
  int64_t Remaining();
  // Fills dest from the stream in chunks; the count that arrived.
  size_t ReadRaw(char* dest, size_t count);

  // Record layer.
  void ParseMessageBlock();
  void ParseAttachmentBlock();
  void ParseAttribute(uint16_t Id, uint16_t Type);

  // MAPI property blocks.
  void ParseMapiProps(uint32_t Length);
  void ParseMapiProp();
  void ParsePlainProp(uint16_t Id, uint16_t Type);
  uint16_t ReadMapiBoolean(uint16_t Type, const std::string& Name);
  uint32_t ReadMapiLong(uint16_t Type, const std::string& Name);
  TDateTime ReadMapiSysTime(uint16_t Type, const std::string& Name);
  std::string ReadMapiText(uint16_t Type, const std::string& Name);
  std::string ReadMapiBinary(uint16_t Type, const std::string& Name);
  std::string ReadMapiBinaryText(uint16_t Type, const std::string& Name);
  // The value of one binary entry of length L (count already read), with
  // the compressed-RTF test when testRTF.
  std::string ReadBinaryValue(uint32_t L, bool testRTF);
  void SkipMapiProp(uint16_t Type, uint16_t Id);
  // The size of one value of a multi-valued property of that base type;
  // kVariableLength for a length-prefixed value, 0 when it has none.
  static uint32_t MultiValueSize(uint16_t BaseType);
  void SkipMultiValued(uint16_t BaseType);
  void SkipBinary(uint32_t L);
  // An attachment's data in a binary or object property (0x3701).
  void ParseAttachData(uint16_t Type, const std::string& Name);
  std::string ReadCompressedRTF(uint32_t L);
  static TDateTime FileTimeToDateTime(int64_t v);

  // Parts side (TNEF content as MIME parts; TNEFParserParts.cpp).
  TMailStructure* AddTnefPart(const std::string& MimeType);
  void AddAttachmentPart();
  void SetAttachmentWindow(int64_t Start, uint32_t Length);
  void AddBodyPart(const std::string& MimeType, const std::string& Name, uint16_t Type);
  void SetPartWindow(TMailStructure* Part, int64_t Start, const std::string& Text);

  // Calendar side (meeting requests and tasks, handed to TTNEFMeeting;
  // BuildCalendarPart is with the other parts, TNEFParserParts.cpp).
  void CreateCalendar();
  void ParseCalendarProp(TMapiNamedSet Set, uint16_t Id, uint16_t Type, const std::string& Name);
  void SetCalendarPriority(int32_t Priority);
  void SetCalendarSensitivity(uint32_t Sensitivity);
  void SetCalendarCreated(TDateTime Value);
  void SetCalendarModified(TDateTime Value);
  void SetCalendarCategories(const std::string& Value);
  void BuildCalendarPart();
  // The calendar text of a decoded stream, decoded again into AMsg without
  // adding parts to it (a calendar part's content, read late).
  std::string RebuildCalendar(TStream* AIn, TMailStructure* AMsg);

  void Trace(const std::string& text);
  void TraceFmt(const std::string& format, std::initializer_list<TVarRec> args);
  void TraceDump(const std::string& bytes);

  TStream* FData = nullptr;
  uint16_t FKey = 0;
  bool FDoLogging = false;
  uint32_t FPrimaryCodePage = 0;
  uint32_t FSecondaryCodePage = 0;
  std::string FCharset;
  bool FStreamEnd = false;
  bool FIsStreamSize = false;
  std::string FMessageClass;
  TMailStructure* FMsg = nullptr;
  bool FReceiptRequested = false;
  TMailStructure* FCurrentPart = nullptr;
  std::string FBodyText;
  std::string FContentType;
  // The meeting state and the calendar it builds; owned.
  std::unique_ptr<TTNEFMeeting> FMeeting;
  // Set for a calendar rebuild: parts go to the scratch root, and the
  // calendar text is only kept in FCalendarText.
  bool FRebuild = false;
  TRetained<TMailStructure> FScratch;
  std::string FCalendarText;
  int64_t FBookmarkPos = 0;

  // The stream's size, or the most it can hold; -1 when unbounded.
  int64_t FSizeBound = -1;
  // Position kept by this reader (the stream is only read forwards and
  // returned to the bookmark).
  int64_t FPosition = 0;
};

}  // namespace gs
