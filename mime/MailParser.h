// Unit MailParser: reads an RFC 822 / MIME message into the part tree in one
// forward pass, recording where each part's headers and body lie in the
// source instead of copying bodies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  // The last delimiter line read was a closing one.
  bool IsEnd() const { return FIsEnd; }
  // The multipart whose delimiter line ended this part; none when the
  // stream ended first.
  TMailParser* EndedBy() const { return FEndedBy; }
  int32_t LinesRead() const { return FLines; }

private:
  // A multipart whose delimiter lines end a read, with its delimiter.
  struct TDelimiter {
    TMailParser* Owner;
    std::string Line;
  };

  void ParsePart(TStreamReader* stream, const std::string& aBoundary, bool aFreeStream, bool aOnlyHeaders,
                 bool topLevel);
  void ParseHeaders();
  void FinishHeader(const std::string& text);
  void TakeContentHeaders();
  // The delimiters that end a read, nearest first: those of from and of the
  // multiparts around it that share this part's reader.
  std::vector<TDelimiter> Delimiters(TMailParser* from) const;
  // Reads up to the first delimiter line of any of them; returns its owner
  // (none at the end of the stream) and whether the line was a closing one.
  TMailParser* ReadToBoundary(const std::vector<TDelimiter>& delimiters, bool skipText, std::string& aText,
                              bool& isEnd);
  void ParseBody();
  void ParseEmbedded();

  TStreamReader* FStream = nullptr;
  bool FFreeStream = false;
  std::string FLocalBoundary;
  TContentTypeHeader* FContentType = nullptr;
  TContentTransferEncodingHeader* FContentTransferEncoding = nullptr;
  bool FIsEnd = false;
  TMailParser* FEndedBy = nullptr;
  int32_t FLines = 0;
};

}  // namespace gs
