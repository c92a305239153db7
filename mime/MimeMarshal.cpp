// The record of a parsed tree without its bodies, and the tree rebuilt from
// it over the message file, which is opened only when a body is read.
#include <memory>

#include "crypto/ASN1Class.h"
#include "mime/MailParser.h"
#include "mime/MimeStructure.h"

namespace gs {

TTNEFMarshalCreate TNEFReaderMarshalCreate = nullptr;

namespace {

constexpr const char* kKindNested = "M";
constexpr const char* kKindTNEF = "T";
// -1 is written in four bytes; a position read back as their unsigned value
// is -1 again (an empty window ends one before it starts).
constexpr int64_t kMinusOneIn32 = 0xFFFFFFFF;
// An integer after the line count, written only for a part kept whole (a
// multipart whose boundary never came, or nested too deep): bit 0 says so.
// Records without it read as before, and readers that do not know it skip
// it with the rest of the window sequence.
constexpr int64_t kWindowKeptWhole = 1;

std::string Seq(const std::string& content) { return TASN1Class::WriteASNObject(content, ASN1_SEQ); }
std::string Oct(const std::string& content) { return TASN1Class::WriteASNObject(content, ASN1_OCTSTR); }
std::string Int(int64_t value) { return TASN1Class::WriteASNInteger(value); }

// Enters the next element when it is a sequence; otherwise the level ends
// at once, so a damaged record reads as empty rather than misplaced.
void Enter(TASN1Class& asn) {
  int32_t type = 0;
  asn.ReadObject(type, true, ASN1_FLAG_NO_CONTENT);
  if (type != ASN1_SEQ) asn.Push(0);
}

// Skips what is left of the current level, then leaves it.
void Leave(TASN1Class& asn) {
  int32_t type = 0;
  while (!asn.Eof()) asn.ReadObject(type, false, ASN1_FLAG_NO_CONTENT | ASN1_FLAG_RAW_INT);
  asn.Pop();
}

std::string ReadOctets(TASN1Class& asn) {
  int32_t type = 0;
  std::string value = asn.ReadObject(type, false, ASN1_FLAG_NO_CONTENT | ASN1_FLAG_RAW_INT);
  return type == ASN1_OCTSTR ? value : std::string();
}

int64_t ReadPosition(TASN1Class& asn) {
  int32_t type = 0;
  const int64_t v = asn.ReadInteger(type);
  return v == kMinusOneIn32 ? -1 : v;
}

// Positions of a forged record may be anything the integer holds; sums
// that leave the 64-bit range are a damaged record, not a position.
constexpr const char* kPositionOutOfRange = "Structure record holds a position out of range";

int64_t Sum(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw Exception(kPositionOutOfRange);
  return r;
}

int64_t Difference(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) throw Exception(kPositionOutOfRange);
  return r;
}

int32_t ReadInt32(TASN1Class& asn) {
  int32_t type = 0;
  return static_cast<int32_t>(asn.ReadInteger(type));
}

}  // namespace

TRFC822StreamReader* TRFC822StreamReader::MarshalCreate(TMimePart* aOwner, TASN1Class&) {
  TMimePart* parent = aOwner ? aOwner->Parent() : nullptr;
  if (!parent || !parent->MimeStream()) throw Exception("A nested message has no enclosing part");
  return new TRFC822StreamReader(new TMimeStreamStream(parent->MimeStream(), 0), true);
}

std::string TRFC822StreamReader::GetMarshalType(TMimePart* aOwner, std::string& extraASN) {
  extraASN.clear();
  TMimePart* parent = aOwner ? aOwner->Parent() : nullptr;
  if (parent && !(parent->MimeStream() && parent->MimeStream()->Stream() == this)) return "M";
  return std::string();
}

std::string TMailStructure::MarshalPart(bool withHash) {
  std::string out;
  if (withHash) out += Oct(FBodyHash);
  TMimeStream* window = MimeStream();
  if (!window) throw Exception("A part without body window cannot be marshalled");
  std::string kind, extra;
  if (auto* reader = dynamic_cast<TMarshalStreamReader*>(window->Stream())) kind = reader->GetMarshalType(this, extra);
  out += Seq(Oct(kind) + extra + Int(window->Encoding()) + Int(window->StartPos()) + Int(window->StartBodyPos()) +
             Int(window->EndPos()) + Int(window->Lines()) + (FOpaqueBody ? Int(kWindowKeptWhole) : std::string()));
  std::string headers;
  for (const auto& item : HeadersList()) headers += Seq(Oct(item->Name) + Oct(item->Value()->GetValue()));
  out += Seq(headers);
  std::string parts;
  for (int32_t i = 0; i < PartCount(); ++i)
    if (auto* sub = dynamic_cast<TMailStructure*>(GetPart(i))) parts += sub->MarshalPart(false);
  out += Seq(parts);
  return Seq(out);
}

std::string TMailStructure::Marshal() { return MarshalPart(true); }

void TMailStructure::UnmarshalPart(TASN1Class& asn, TStreamReader* reader, bool skipHeader, bool ownReader,
                                   bool readHash) {
  // Parsed trees stop nesting well before this; a forged record must not
  // recurse without end.
  if (Level() > 2 * kMaxMimeNesting) throw Exception("Structure record nested too deep");
  Enter(asn);
  if (readHash) FBodyHash = ReadOctets(asn);

  Enter(asn);
  const std::string kind = ReadOctets(asn);
  TStreamReader* windowReader = reader;
  bool ownWindowReader = ownReader;
  if (kind == kKindNested) {
    windowReader = TRFC822StreamReader::MarshalCreate(this, asn);
    ownWindowReader = true;
  } else if (kind == kKindTNEF) {
    if (!TNEFReaderMarshalCreate) throw Exception("No reader for TNEF windows");
    windowReader = TNEFReaderMarshalCreate(this, asn);
    ownWindowReader = true;
  }
  // The window owns its reader from here on, whatever follows raises.
  auto* window = new TMimeStream(windowReader, me8bit, ownWindowReader);
  SetMimeStream(window);
  const int32_t encoding = ReadInt32(asn);
  window->SetEncoding(encoding >= meBase64 && encoding <= me8bit ? static_cast<TMIMEEncoding>(encoding) : me8bit);
  const int64_t shift = windowReader->ShiftStreamOffset();
  int64_t startPos = Sum(ReadPosition(asn), shift);
  int64_t startBodyPos = Sum(ReadPosition(asn), shift);
  int64_t endPos = Sum(ReadPosition(asn), shift);
  window->SetLines(ReadInt32(asn));
  // Without the mark a kept-whole multipart would be written as its closing
  // delimiter alone, its body lost.
  FOpaqueBody = !asn.Eof() && (ReadInt32(asn) & kWindowKeptWhole) != 0;
  if (skipHeader) {
    // The stream lacks the header block: everything after it moves up.
    const int64_t headerShift = Difference(startPos, startBodyPos);
    windowReader->SetShiftStreamOffset(headerShift);
    endPos = Sum(endPos, headerShift);
    startBodyPos = startPos;
  }
  window->SetStartPos(startPos);
  window->SetStartBodyPos(startBodyPos);
  window->SetEndPos(endPos);
  Leave(asn);

  Enter(asn);
  while (!asn.Eof()) {
    Enter(asn);
    const std::string name = ReadOctets(asn);
    const std::string value = ReadOctets(asn);
    Leave(asn);
    if (!name.empty()) AddHeader(new THeaderItem(name, THeaderItem::CreateHeaderValue(name, value, this)));
  }
  Leave(asn);

  Enter(asn);
  while (!asn.Eof()) {
    auto* child = new TMailStructure(this, nullptr, false);
    TMimePart::AddPart(child);
    child->UnmarshalPart(asn, windowReader, false, false, false);
  }
  Leave(asn);
  Leave(asn);
}

TMailStructure* TMailStructure::Unmarshal(const std::string& data, TStream* stream, bool skipHeader,
                                          bool aFreeStream) {
  auto* reader = new TStreamReader(stream, aFreeStream);
  TRetained<TMailStructure> root;
  try {
    root.reset(new TMailStructure(nullptr, nullptr, false));
  } catch (...) {
    delete reader;
    throw;
  }
  // The root's window owns the reader once made; until then (or when the
  // window has a reader of its own kind) it is freed here.
  auto ownsReader = [&] { return root->MimeStream() && root->MimeStream()->Stream() == reader; };
  try {
    TASN1Class asn(data);
    root->UnmarshalPart(asn, reader, skipHeader, true, true);
  } catch (...) {
    if (!ownsReader()) delete reader;
    throw;
  }
  if (!ownsReader()) delete reader;
  root->SetModified(0);
  if (auto* late = dynamic_cast<TMailParserLateStream*>(stream)) late->SetMimePart(root.get());
  return root.release();
}

TMailStructure* TMailStructure::UnmarshalFile(const std::string& data, const std::string& fileName, bool skipHeader) {
  return Unmarshal(data, new TMailParserFileLateStream(fileName), skipHeader, true);
}

}  // namespace gs
