// Unit MimeWriter: writes a part tree back out as message text, re-encoding
// bodies to their declared transfer encoding, and copies a part's source
// bytes.
#include <algorithm>
#include <memory>

#include "Components/Lib/Base64.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "mime/MimeStructure.h"
#include "mime/MimeUnitHeaderWords.h"
#include "mime/TNEFParserReader.h"

namespace gs {

namespace {

// A multiple of 3, so Base64 lines of raw chunks come out full.
constexpr int32_t kChunk = 3024;
constexpr int32_t kCopyBlock = 16384;
constexpr const char* kSoftBreak = "=\r\n";

// Quoted-printable with hard line breaks. A blank that ends a line is
// written "=20" (RFC 2045, rule 3): gateways strip trailing white space. The
// end of a chunk may be the end of a line, so a blank there is encoded too.
std::string QuotedBodyText(const std::string& chunk) {
  const std::string encoded = QuotedPrintableEncode(chunk, false, true, false);
  std::string out;
  out.reserve(encoded.size() + 8);
  for (size_t i = 0; i < encoded.size(); ++i) {
    const bool lineEnd = i + 1 == encoded.size() || encoded[i + 1] == '\r' || encoded[i + 1] == '\n';
    if (encoded[i] == ' ' && lineEnd)
      out += "=20";
    else
      out += encoded[i];
  }
  return out;
}

}  // namespace

// ---- TMimeStream: the body encoder ---------------------------------------------------

void TMimeStream::Save(TStream& dStream, TMIMEEncoding destEncoding) {
  BHelper.clear();
  std::string carrier;
  char buf[kChunk];
  if (destEncoding == FEncoding) {
    // A copy as it stands: the chunk size does not show in the output, so
    // larger blocks save calls.
    char block[kCopyBlock];
    for (int32_t n; (n = Read(block, kCopyBlock)) > 0;) dStream.WriteBuffer(block, n);
    return;
  }
  const bool raw = FEncoding == me7bit || FEncoding == me8bit;
  bool heldCR = false;
  auto encodeQuoted = [&](std::string chunk) {
    std::string out = carrier;
    out += PadString(QuotedBodyText(chunk), "", kSoftBreak, 70,
                     psQuotedPrintable | psLastBare, false);
    carrier = kSoftBreak;
    return out;
  };
  for (;;) {
    std::string chunk;
    if (raw) {
      const int32_t n = Read(buf, kChunk);
      if (n == 0) break;
      chunk.assign(buf, static_cast<size_t>(n));
    } else {
      // A line that decodes to nothing (a blank or a short Base64 line) does
      // not end the body; only the end of the window does.
      chunk = ReadDecodedLine();
      if (chunk.empty()) {
        if (AtEnd()) break;
        continue;
      }
    }
    switch (destEncoding) {
      case meBase64:
        chunk = PadString(Base64EncodeStr(chunk), "", "\r\n", 72, 0, false);
        break;
      case meQuoted:
        // Never split a CR LF pair between two chunks.
        if (heldCR) chunk.insert(chunk.begin(), '\r');
        heldCR = chunk.back() == '\r';
        if (heldCR) chunk.pop_back();
        chunk = chunk.empty() ? std::string() : encodeQuoted(chunk);
        break;
      default:
        break;
    }
    if (!chunk.empty()) dStream.WriteBuffer(chunk.data(), static_cast<int32_t>(chunk.size()));
  }
  if (heldCR) {
    // A body ending in a bare CR keeps it.
    const std::string tail = encodeQuoted("\r");
    dStream.WriteBuffer(tail.data(), static_cast<int32_t>(tail.size()));
  }
}

void TMimeStream::SaveToFile(const std::string& fileName) {
  TFileStream file(fileName, fmCreate);
  SeekBody();
  Save(file, me8bit);
}

void TMimeStream::SaveToString(std::string& str) {
  TStringStream out;
  SeekBody();
  Save(out, me8bit);
  str = out.DataString();
}

// ---- TMailStructure --------------------------------------------------------------

void TMailStructure::SaveTo(TStreamWriter& writer, bool skipHeader) {
  if (!skipHeader) writer.Writeln(FMimeHeaders->GetAllHeaders());
  // An opaque part's window holds its preamble already.
  if (!FBodyPrefix.empty() && !FOpaqueBody) writer.Write(FBodyPrefix);
  TContentTypeHeader* ct = ContentType(false);
  if (!ct || !ct->IsMultiPart() || FOpaqueBody) {
    if (!FMimeStream) return;
    TContentTransferEncodingHeader* cte = ContentTransferEncoding(false);
    FMimeStream->SeekBody();
    FMimeStream->Save(*writer.Stream(), cte ? cte->Encoding() : me8bit);
    return;
  }
  const std::string delimiter = "--" + ct->Boundary();
  for (auto& part : FParts) {
    writer.Writeln(delimiter);
    if (auto* sub = dynamic_cast<TMailStructure*>(part.get())) sub->SaveTo(writer, false);
    writer.Writeln(std::string());
  }
  writer.Writeln(delimiter + "--");
}

void TMailStructure::Save(TStream& aStream, bool skipHeader) {
  TStreamWriter writer(&aStream, false);
  SaveTo(writer, skipHeader);
}

void TMailStructure::SaveToFile(const std::string& fileName, bool skipHeader) {
  TStreamWriter writer(new TFileStream(fileName, fmCreate), true);
  SaveTo(writer, skipHeader);
}

void TMailStructure::SaveToString(std::string& aStr, bool skipHeader) {
  TStringStream out;
  Save(out, skipHeader);
  aStr = out.DataString();
}

void TMailStructure::CopyToStream(TStream& dStream, int64_t aOffsetStart, int64_t aLength, bool aBodyOnly) {
  if (!FMimeStream || aOffsetStart < 0 || aLength < 0) return;
  // A window without end mark (a part built in memory) runs to the end of
  // its source: its size is not known here (-1).
  const bool unbounded = FMimeStream->EndPos() == 0;
  int64_t start = FMimeStream->StartBodyPos();
  int64_t size = unbounded ? -1 : BodySize();
  if (!aBodyOnly && !HeadersOutsideStream()) {
    start = FMimeStream->StartPos();
    if (!unbounded) size = Size();
  } else if (!aBodyOnly) {
    const std::string head = FMimeHeaders->GetAllHeaders() + "\r\n";
    const auto headSize = static_cast<int64_t>(head.size());
    if (aOffsetStart < headSize) {
      const int64_t take = aLength > 0 ? std::min(aLength, headSize - aOffsetStart) : headSize - aOffsetStart;
      dStream.WriteBuffer(head.data() + aOffsetStart, static_cast<int32_t>(take));
      if (aLength > 0 && (aLength -= take) == 0) return;
      aOffsetStart = 0;
    } else {
      aOffsetStart -= headSize;
    }
  }
  // The parts of a TNEF attachment read their content through the decoder:
  // the bytes under their reader are the TNEF data, not the part's.
  TStream* source = FMimeStream->Stream()->Stream();
  std::unique_ptr<TMimeStreamStream> decoded;
  if (dynamic_cast<TTNEFStreamReader*>(FMimeStream->Stream())) {
    decoded = std::make_unique<TMimeStreamStream>(FMimeStream.get(), 0);
    source = decoded.get();
    start = 0;
  }
  // Callers expect the part's bytes from the offset on, and never a byte of
  // what follows the part.
  int64_t count = aLength;
  if (size >= 0) {
    const int64_t remaining = size - aOffsetStart;
    if (remaining <= 0) return;
    count = aLength > 0 ? std::min(aLength, remaining) : remaining;
  }
  TStreamTools::Copy(*source, dStream, start + aOffsetStart, count);
}

}  // namespace gs
