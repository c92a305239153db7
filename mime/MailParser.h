// Unit MailParser: reads an RFC 822 / MIME message into the part tree in one
// forward pass, recording where each part's headers and body lie in the
// source instead of copying bodies.
#pragma once

#include <cstdint>
#include <string>

#include "mime/MimeStructure.h"

namespace gs {

class TMailParser;

// Takes an "application/ms-tnef" part apart into sub-parts. Filled in by the
// TNEF decoder; without one such parts stay leaves.
class ITNEFPartDecoder {
public:
  virtual void DecodeTNEFPart(TMailParser& tnefPart) = 0;

protected:
  ~ITNEFPartDecoder() = default;
};
void SetTNEFPartDecoder(ITNEFPartDecoder* decoder);
ITNEFPartDecoder* GetTNEFPartDecoder();

// Nested multiparts and "message/rfc822" parts deeper than this are kept
// whole, as leaves, so hostile nesting cannot exhaust the stack.
constexpr int32_t kMaxMimeNesting = 32;
// The multipart preamble kept in BodyPrefix stops after the line that
// reaches this many bytes.
constexpr size_t kMaxBodyPrefix = 2048;

class TMailParser : public TMailStructure {
public:
  explicit TMailParser(TMimePart* aParent) : TMailStructure(aParent, nullptr, false) {}
  ~TMailParser() override;

  // The root of the parsed tree; with aFreeStream the reader goes with it.
  // A hash object attached to the reader is finished into BodyHash and freed.
  static TMailParser* Parse(TStreamReader* stream, bool aFreeStream, bool aOnlyHeaders);
  static TMailParser* ParseFile(const std::string& fileName, bool aOnlyHeaders);

  TStreamReader* Stream() const { return FStream; }
  bool IsEnd() const { return FIsEnd; }
  int32_t LinesRead() const { return FLines; }

private:
  void ParsePart(TStreamReader* stream, const std::string& aBoundary, bool aFreeStream, bool aOnlyHeaders,
                 bool topLevel);
  void ParseHeaders();
  void FinishHeader(const std::string& text);
  void TakeContentHeaders();
  // True when a delimiter line of aBoundary ended the read.
  bool ReadToBoundary(const std::string& aBoundary, bool skipText, std::string& aText, bool& isEnd);
  void ParseBody(const std::string& aBoundary);
  void ParseEmbedded();

  TStreamReader* FStream = nullptr;
  bool FFreeStream = false;
  std::string FLocalBoundary;
  TContentTypeHeader* FContentType = nullptr;
  TContentTransferEncodingHeader* FContentTransferEncoding = nullptr;
  bool FIsEnd = false;
  int32_t FLines = 0;
};

}  // namespace gs
