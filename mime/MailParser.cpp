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
  ParseBody();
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

std::vector<TMailParser::TDelimiter> TMailParser::Delimiters(TMailParser* from) const {
  std::vector<TDelimiter> out;
  // A nested message has a reader of its own: the delimiters around its
  // enclosing part do not reach into it.
  for (TMailParser* p = from; p && p->FStream == FStream; p = dynamic_cast<TMailParser*>(p->FParent)) {
    if (p->FContentType && p->FContentType->IsMultiPart() && !p->FOpaqueBody && !p->FLocalBoundary.empty())
      out.push_back({p, "--" + p->FLocalBoundary});
  }
  return out;
}

namespace {

// A delimiter line may carry transport padding (blanks and tabs) after the
// boundary, and after the "--" of a closing one.
bool MatchDelimiter(std::string_view line, const std::string& delimiter, bool& closing) {
  if (line.size() < delimiter.size() || line.compare(0, delimiter.size(), delimiter) != 0) return false;
  std::string_view rest = line.substr(delimiter.size());
  const bool close = rest.starts_with("--");
  if (close) rest.remove_prefix(2);
  if (rest.find_first_not_of(" \t") != std::string_view::npos) return false;
  closing = close;
  return true;
}

}  // namespace

TMailParser* TMailParser::ReadToBoundary(const std::vector<TDelimiter>& delimiters, bool skipText, std::string& aText,
                                         bool& isEnd) {
  aText.clear();
  isEnd = false;
  while (!FStream->Eof()) {
    const int64_t pos = FStream->Position();
    const std::string line = FStream->Readline();
    if (line.empty() && FStream->Position() == pos) break;  // the end, not a line
    ++FLines;
    // Every enclosing delimiter ends the read too: no part may hold one, so
    // a part whose own boundary never comes stops where its parent goes on.
    if (line.size() >= 2 && line[0] == '-' && line[1] == '-')
      for (const TDelimiter& d : delimiters)
        if (MatchDelimiter(line, d.Line, isEnd)) return d.Owner;
    if (!skipText && aText.size() < kMaxBodyPrefix) {
      aText += line;
      aText += "\r\n";
    }
    FMimeStream->SetEndPos(pos + static_cast<int64_t>(line.size()) - 1);
  }
  isEnd = false;
  return nullptr;
}

void TMailParser::ParseBody() {
  const int64_t bodyStart = FStream->Position();
  FMimeStream->SetStartBodyPos(bodyStart);
  FMimeStream->SetEndPos(bodyStart - 1);
  const bool leaf = !(FContentType && FContentType->IsMultiPart()) || FOpaqueBody;
  auto* parent = dynamic_cast<TMailParser*>(FParent);
  const int32_t linesBefore = FLines;
  FEndedBy = nullptr;
  FIsEnd = false;
  if (!FStream->Eof()) {
    FBodyPrefix.clear();
    // A leaf reads to its parent's delimiter, a multipart its preamble to
    // its own first one.
    FEndedBy = ReadToBoundary(Delimiters(leaf ? parent : this), leaf, FBodyPrefix, FIsEnd);
  }
  // A multipart whose boundary never comes (an empty body included) is all
  // preamble; kept whole as its body, it is written back as it came, not
  // with a closing delimiter it never had or without what lies past the
  // preamble cap.
  if (!leaf && FEndedBy != this) FOpaqueBody = true;
  if (leaf || FOpaqueBody) {
    FMimeStream->SetLines(FLines - linesBefore - (FEndedBy ? 1 : 0));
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
      if (sub->FEndedBy != this) {
        // An enclosing delimiter (or the end of the stream) ends this
        // multipart as well, without a closing delimiter of its own.
        FEndedBy = sub->FEndedBy;
        FIsEnd = sub->FIsEnd;
        FMimeStream->SetEndPos(FStream->Position() - 1);
        return;
      }
      if (sub->FIsEnd) break;
    }
  }
  // The epilogue tells the enclosing multipart whether its own closing
  // delimiter came.
  FEndedBy = nullptr;
  FIsEnd = false;
  if (!FStream->Eof() && parent) {
    std::string epilogue;
    FEndedBy = ReadToBoundary(Delimiters(parent), true, epilogue, FIsEnd);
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
  const bool atEnd = FStream->Eof();
  auto* root = dynamic_cast<TMailParser*>(FOwner);
  TStreamReader* rootReader = root ? root->FStream : nullptr;
  IHash* hash = rootReader ? rootReader->Hash() : nullptr;
  if (rootReader) rootReader->SetHash(nullptr);
  auto restore = [&] {
    FStream->SetPosition(position);
    // The seek forgets that the stream had ended; a read at the end takes
    // nothing and marks it again, so the enclosing multipart does not go on
    // to an empty part after this one.
    if (atEnd) FStream->Readline();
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
