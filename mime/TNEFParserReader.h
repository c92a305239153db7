// Part of unit TNEFParserUnit: how TNEF content appears as MIME parts. The
// MIME parser hands every "application/ms-tnef" part to the decoder through
// TTNEFMailParserHelper; the parts the decoder adds read their content
// through TTNEFStreamReader, straight out of the TNEF data: attachments as
// raw windows, bodies decoded to text on first read, the calendar part by
// decoding the whole stream again. The reader survives marshalling (kind "T").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mime/MailParser.h"
#include "mime/MimeStreams.h"

namespace gs {

class TMimePart;
class TStringStream;

// Content modes of a TNEF part's reader: the window holds the raw bytes, or
// (any other value) a MAPI value of that property type decoded on first
// read; with the calendar bit the text is rebuilt from the whole stream.
inline constexpr uint16_t kTNEFRawWindow = 6;
inline constexpr uint16_t kTNEFCalendarBit = 0x8000;

class TTNEFStreamReader : public TMarshalStreamReader {
public:
  TTNEFStreamReader(TMimePart* AParent, TStream* AStream, bool AFreeStream);
  ~TTNEFStreamReader() override;

  int32_t ReadFromStream(void* dest, int32_t count) override;
  // Raw windows seek the TNEF stream; decoded content seeks its text.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  std::string GetMarshalType(TMimePart* aOwner, std::string& extraASN) override;
  static TStreamReader* MarshalCreate(TMimePart* AOwner, TASN1Class& ASN);

  uint16_t LType() const { return FLType; }
  void SetLType(uint16_t value) { FLType = value; }
  TMimePart* Owner() const { return FOwner; }

private:
  void BuildHelper();

  uint16_t FLType = 0;
  std::unique_ptr<TStringStream> FStreamHelper;
  // The reader position the decoded text starts at.
  int64_t FHelperBase = 0;
  TMimePart* FOwner;
};

// The MIME parser's hook: hangs the decoded TNEF message under the part.
class TTNEFMailParserHelper final : public ITNEFPartDecoder {
public:
  void DecodeTNEFPart(TMailParser& tnefPart) override;
  // Decodes the stream under Part's reader into Part.
  static void Parser(TMailStructure& Part, bool ALog);
};

void InitializeTNEFParserUnit();
void FinalizeTNEFParserUnit();

}  // namespace gs
