// Part of unit TNEFParserUnit: TNEF content as MIME parts.
#include "mime/TNEFParserReader.h"

#include <algorithm>

#include "Components/Lib/BaseClassUnit.h"
#include "crypto/ASN1Class.h"
#include "mime/MimeHeaderValues.h"
#include "mime/MimeStructure.h"
#include "mime/RTFToolsUnit.h"
#include "mime/TNEFParserUnit.h"
#include "platform/Streams.h"

namespace gs {

namespace {

constexpr const char* kReaderKind = "T";
constexpr const char* kNoMessagePartText = "A TNEF calendar part has no message part";
constexpr const char* kNoEnclosingPartText = "A TNEF part has no enclosing part";
// Set while the unit is initialised; owned by the unit.
TTNEFMailParserHelper* gHelper = nullptr;

}  // namespace

TTNEFStreamReader::TTNEFStreamReader(TMimePart* AParent, TStream* AStream, bool AFreeStream)
    : TMarshalStreamReader(AStream, AFreeStream), FOwner(AParent) {}

TTNEFStreamReader::~TTNEFStreamReader() = default;

void TTNEFStreamReader::BuildHelper() {
  std::string text;
  FHelperBase = FPosition;
  if (FLType & kTNEFCalendarBit) {
    // The calendar text is not stored anywhere: decode the whole stream
    // again into the same message part, which gains no parts from it. The
    // mode keeps its bit, so a model marshalled after this read still
    // rebuilds the calendar.
    auto* msg = dynamic_cast<TMailStructure*>(FOwner);
    if (!msg) throw Exception(kNoMessagePartText);
    TTNEFParser parser;
    FStream->Seek(0, soBeginning);
    text = parser.RebuildCalendar(FStream, msg);
  } else {
    // A value decoded from where the window starts, with no size known and
    // no charset: 8-bit text keeps its bytes.
    TTNEFParser parser;
    FStream->Seek(FPosition, soBeginning);
    parser.SetData(FStream, false);
    text = FLType == mtBinary ? parser.ReadMapiBinaryText(FLType, std::string())
                              : parser.ReadMapiText(FLType, std::string());
    if (IsRTF(text)) text = RTFToText(text);
  }
  FStreamHelper = std::make_unique<TStringStream>(std::move(text));
}

int32_t TTNEFStreamReader::ReadFromStream(void* dest, int32_t count) {
  if (FLType == kTNEFRawWindow) return TMarshalStreamReader::ReadFromStream(dest, count);
  if (!FStreamHelper) {
    if (FLType == 0) {
      // The TNEF message part's own reader: a container, no value of its own.
      FStreamHelper = std::make_unique<TStringStream>();
    } else {
      // A value that does not decode (a damaged or changed stream) reads as
      // empty, as the first decode's errors do: the message stays usable.
      try {
        BuildHelper();
      } catch (const Exception& e) {
        TLoggerService::Log(e);
        FStreamHelper = std::make_unique<TStringStream>();
      }
    }
  }
  const int32_t n = std::max(FStreamHelper->Read(dest, count), 0);
  FEof = n == 0;
  return n;
}

int64_t TTNEFStreamReader::Seek(int64_t offset, TSeekOrigin origin) {
  if (FLType == kTNEFRawWindow) return TMarshalStreamReader::Seek(offset, origin);
  // Decoded content has positions of its own: the TNEF stream, which other
  // parts share, is only moved when the text is built. The window reads
  // seek before every chunk, so the text keeps its place relative to where
  // it was built rather than starting over.
  int64_t target = offset;
  if (origin == soCurrent) target = FPosition + offset;
  if (origin == soEnd) target = FHelperBase + (FStreamHelper ? FStreamHelper->Size() : 0) + offset;
  FPosition = std::max<int64_t>(target, 0);
  FBufferStart = 1;
  FBufferEnd = 0;
  FEof = false;
  if (FStreamHelper) FStreamHelper->Seek(std::max<int64_t>(FPosition - FHelperBase, 0), soBeginning);
  return FPosition;
}

std::string TTNEFStreamReader::GetMarshalType(TMimePart*, std::string& extraASN) {
  extraASN = TASN1Class::WriteASNInteger(FLType);
  return kReaderKind;
}

TStreamReader* TTNEFStreamReader::MarshalCreate(TMimePart* AOwner, TASN1Class& ASN) {
  TMimePart* parent = AOwner ? AOwner->Parent() : nullptr;
  if (!parent || !parent->MimeStream()) throw Exception(kNoEnclosingPartText);
  TTNEFStreamReader* reader;
  if (auto* shared = dynamic_cast<TTNEFStreamReader*>(parent->MimeStream()->Stream()))
    reader = new TTNEFStreamReader(parent, shared->Stream(), false);
  else
    reader = new TTNEFStreamReader(parent, new TMimeStreamStream(parent->MimeStream(), 0), true);
  int32_t type = 0;
  reader->FLType = static_cast<uint16_t>(ASN.ReadInteger(type));
  return reader;
}

void TTNEFMailParserHelper::Parser(TMailStructure& Part, bool ALog) {
  TTNEFParser parser;
  parser.Parse(Part.MimeStream()->Stream()->Stream(), &Part, ALog);
}

void TTNEFMailParserHelper::DecodeTNEFPart(TMailParser& tnefPart) {
  auto* message = new TMailParser(&tnefPart);
  tnefPart.AddPart(message);
  message->AddHeaderValue("Content-Type: ", new TContentTypeHeader("multipart/mixed", "", "", ""));
  auto* data = new TMimeStreamStream(tnefPart.MimeStream(), 0);
  data->Seek(0, soBeginning);
  auto* reader = new TTNEFStreamReader(&tnefPart, data, true);
  message->SetMimeStream(new TMimeStream(reader, me8bit, true));
  try {
    Parser(*message, false);
  } catch (const Exception& e) {
    // The parts decoded so far stay; the message is usable without the rest.
    TLoggerService::Log(e);
  }
}

void InitializeTNEFParserUnit() {
  gHelper = new TTNEFMailParserHelper();
  SetTNEFPartDecoder(gHelper);
  TNEFReaderMarshalCreate = TTNEFStreamReader::MarshalCreate;
}

void FinalizeTNEFParserUnit() {
  TNEFReaderMarshalCreate = nullptr;
  SetTNEFPartDecoder(nullptr);
  delete gHelper;
  gHelper = nullptr;
}

}  // namespace gs
