#include "mime/MailParser.h"

#include <exception>

#include "Components/Lib/BaseClassUnit.h"
#include "crypto/Hash.h"

namespace gs {

namespace {

ITNEFPartDecoder* gTNEFDecoder = nullptr;

bool IsFoldByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void SetTNEFPartDecoder(ITNEFPartDecoder* decoder) { gTNEFDecoder = decoder; }
ITNEFPartDecoder* GetTNEFPartDecoder() { return gTNEFDecoder; }

TMailParser::~TMailParser() {
  // Parts and the window point at the reader: let them go first.
  FParts.clear();
  FMimeStream.reset();
  if (FFreeStream) delete FStream;
}

TMailParser* TMailParser::Parse(TStreamReader* stream, bool aFreeStream, bool aOnlyHeaders) {
  auto* root = new TMailParser(nullptr);
  try {
    root->ParsePart(stream, std::string(), aFreeStream, aOnlyHeaders, true);
    root->SetModified(0);
  } catch (...) {
    Release(root);
    throw;
  }
  return root;
}

TMailParser* TMailParser::ParseFile(const std::string& fileName, bool aOnlyHeaders) {
  return Parse(new TStreamReader(new TFileStream(fileName, fmOpenRead | fmShareDenyNone), true), true, aOnlyHeaders);
}

void TMailParser::ParsePart(TStreamReader* stream, const std::string& aBoundary, bool aFreeStream, bool aOnlyHeaders,
                            bool topLevel) {
  // Ownership first, so that nothing leaks when a read raises.
  FStream = stream;
  FFreeStream = aFreeStream;
  FMimeStream.reset(new TMimeStream(stream, me8bit, false));
  FLocalBoundary = aBoundary;
  FIsEnd = false;
  ParseHeaders();
  if (aOnlyHeaders) return;
  ParseBody(aBoundary);
  if (!topLevel) return;
  if (auto* hash = dynamic_cast<THash*>(FStream->Hash())) {
    FStream->SetHash(nullptr);
    hash->Done();
    FBodyHash = hash->DigestString(16);
    delete hash;
  }
  // (assign, not "=": g++ 12 misreads the literal copy as overlapping)
  if (FParts.empty() && FPartId.empty()) FPartId.assign(1, '1');
}

void TMailParser::FinishHeader(const std::string& text) {
  if (text.empty()) return;
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    AddParseHeader(std::string(), text);
    return;
  }
  size_t nameLen = colon + 1;
  if (nameLen < text.size() && IsFoldByte(text[nameLen])) ++nameLen;
  AddParseHeader(text.substr(0, nameLen), text.substr(nameLen));
}

void TMailParser::ParseHeaders() {
  std::string pending;
  while (!FStream->Eof()) {
    const int64_t before = FStream->Position();
    std::string line = FStream->Readline();
    ++FLines;
    if (line.empty()) {
      if (FStream->Position() == before) --FLines;  // the end, not a line
      break;
    }
    // A fold with nothing before it starts a header of its own, so that the
    // block written back never begins with a line break.
    if (IsFoldByte(line[0]) && !pending.empty()) {
      pending += "\r\n";
      pending += line;
    } else {
      FinishHeader(pending);
      pending = std::move(line);
    }
  }
  FinishHeader(pending);
  TakeContentHeaders();
}

void TMailParser::TakeContentHeaders() {
  FContentType = dynamic_cast<TContentTypeHeader*>(GetHeaderFirstValue("Content-Type: "));
  if (FContentType && FContentType->IsMultiPart()) {
    if (FLevel >= kMaxMimeNesting)
      FOpaqueBody = true;
    else
      FLocalBoundary = FContentType->Boundary();
  }
  FContentTransferEncoding =
      dynamic_cast<TContentTransferEncodingHeader*>(GetHeaderFirstValue("Content-Transfer-Encoding: "));
  if (FContentTransferEncoding) FMimeStream->SetEncoding(FContentTransferEncoding->Encoding());
}

bool TMailParser::ReadToBoundary(const std::string& aBoundary, bool skipText, std::string& aText, bool& isEnd) {
  aText.clear();
  isEnd = false;
  const std::string delimiter = "--" + aBoundary;
  while (!FStream->Eof()) {
    const int64_t pos = FStream->Position();
    const std::string line = FStream->Readline();
    if (line.empty() && FStream->Position() == pos) break;  // the end, not a line
    ++FLines;
    if (!aBoundary.empty() && line.size() >= delimiter.size() && line[0] == '-' && line[1] == '-' &&
        line.compare(0, delimiter.size(), delimiter) == 0) {
      const std::string_view rest = std::string_view(line).substr(delimiter.size());
      isEnd = rest == "--";
      if (isEnd || rest.empty()) return true;
    }
    if (!skipText && aText.size() < kMaxBodyPrefix) {
      aText += line;
      aText += "\r\n";
    }
    FMimeStream->SetEndPos(pos + static_cast<int64_t>(line.size()) - 1);
  }
  return false;
}

void TMailParser::ParseBody(const std::string& aBoundary) {
  const int64_t bodyStart = FStream->Position();
  FMimeStream->SetStartBodyPos(bodyStart);
  FMimeStream->SetEndPos(bodyStart - 1);
  const bool leaf = !(FContentType && FContentType->IsMultiPart()) || FOpaqueBody;
  const int32_t linesBefore = FLines;
  if (!FStream->Eof()) {
    FBodyPrefix.clear();
    // A multipart whose boundary never comes is all preamble; kept whole as
    // its body, it is written back without losing what lies past the
    // preamble cap.
    if (!ReadToBoundary(FLocalBoundary, leaf, FBodyPrefix, FIsEnd) && !leaf) FOpaqueBody = true;
  }
  if (leaf || FOpaqueBody) {
    FMimeStream->SetLines(FLines - linesBefore - (FLocalBoundary.empty() ? 0 : 1));
    ParseEmbedded();
    return;
  }
  // Parts until one meets the closing delimiter. A multipart that opens with
  // its closing delimiter has none; its end must not be taken for the end of
  // the enclosing multipart, or the parts after it would be lost.
  if (!FIsEnd) {
    while (!FStream->Eof()) {
      auto* sub = new TMailParser(this);
      TMimePart::AddPart(sub);
      sub->ParsePart(FStream, FLocalBoundary, false, false, false);
      if (sub->FIsEnd) break;
    }
  }
  // The epilogue tells the enclosing multipart whether its own closing
  // delimiter came.
  FIsEnd = false;
  if (!FStream->Eof() && !aBoundary.empty()) {
    std::string epilogue;
    ReadToBoundary(aBoundary, true, epilogue, FIsEnd);
  }
  FMimeStream->SetEndPos(FStream->Position() - 1);
}

void TMailParser::ParseEmbedded() {
  if (!FContentType) return;
  const bool rfc822 = FContentType->MatchMimeType("message/rfc822");
  const bool tnef = !rfc822 && FContentType->MatchMimeType("application/ms-tnef") && gTNEFDecoder;
  if ((!rfc822 && !tnef) || FLevel >= kMaxMimeNesting) return;

  // Nothing read here belongs to the message's own digest, and the parse
  // goes on from where it was.
  const int64_t position = FStream->Position();
  auto* root = dynamic_cast<TMailParser*>(FOwner);
  TStreamReader* rootReader = root ? root->FStream : nullptr;
  IHash* hash = rootReader ? rootReader->Hash() : nullptr;
  if (rootReader) rootReader->SetHash(nullptr);
  auto restore = [&] {
    FStream->SetPosition(position);
    if (rootReader) rootReader->SetHash(hash);
  };
  try {
    if (rfc822) {
      auto* sub = new TMailParser(this);
      TMimePart::AddPart(sub);
      auto* reader = new TRFC822StreamReader(new TMimeStreamStream(FMimeStream.get(), 0), true);
      sub->FStream = reader;
      sub->FFreeStream = true;
      reader->SetPosition(0);
      sub->ParsePart(reader, std::string(), true, false, false);
    } else {
      try {
        gTNEFDecoder->DecodeTNEFPart(*this);
      } catch (const std::exception& e) {
        TLoggerService::Log(e);
      }
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

}  // namespace gs
