/*
 * Turns the text of structured mail headers into typed values and writes them back.
 * CreateHeaderValue picks the class by canonical header name, and that class's ParseValue first
 * stores the raw text through THeaderValue, then fills its own fields from it. Apart from address
 * lists, a setter changes a field and marks the value as modified, and the next GetValue calls
 * BuildValue to write new text, so an unchanged header keeps its received form. Address lists
 * instead hold one item per recipient and join the items' texts on each read.
 */
#include "mime/MimeHeaderValues.h"

#include <algorithm>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitDates.h"
#include "platform/PointerList.h"

namespace gs {

namespace {

std::string LowerCopy(std::string s) {
  for (char& c : s) c = LowerAscii(c);
  return s;
}

}  // namespace

// ---- TContentTypeHeader --------------------------------------------------------

TContentTypeHeader::TContentTypeHeader(const std::string& aMimeType, const std::string& aCharset,
                                       const std::string& aBoundary, const std::string& aName)
    : THeaderValue(nullptr),
      FMimeType(LowerCopy(CutAtLineBreak(aMimeType))),
      FBoundary(CutAtLineBreak(aBoundary)),
      FCharset(CutAtLineBreak(aCharset)),
      FName(aName) {
  // Built here because GetValue rebuilds only modified values, and a fresh object is not marked as
  // such.
  BuildValue();
}

// The base call must come first, since PrimaryValue and ParseAttributes read the text it stores.
// "Text/HTML; charset=utf-8" gives the type "text/html" and the charset "utf-8".
void TContentTypeHeader::ParseValue(const std::string& text) {
  THeaderValue::ParseValue(text);
  std::string primary = PrimaryValue();
  // Anything after a blank in the primary value is not part of the type: "text/plain x" gives
  // "text/plain".
  const size_t blank = primary.find(' ');
  if (blank != std::string::npos) primary.resize(blank);
  FMimeType = LowerCopy(primary);
  FIsMultipart = MimeMainType() == "multipart";
  // Called outright rather than on demand, so attributes from an earlier text are replaced.
  ParseAttributes();
  FBoundary = AttributeValue("boundary");
  FCharset = AttributeValue("charset");
  FName = AttributeValue("name");
}

// Attributes must be loaded before FValue is overwritten, as they are parsed from it. Those
// without a field here stay in the list and are written back too.
void TContentTypeHeader::BuildValue() {
  EnsureAttributes();
  FIsMultipart = MatchMimeMainType("multipart");
  // A multipart body cannot be delimited without a boundary. The generated one is kept in the
  // field, so later builds write the same one.
  if (FIsMultipart && FBoundary.empty()) FBoundary = THeaderTools::GenerateBoundary();
  FValue = FMimeType;
  // An empty field removes its attribute, so no empty charset or name is written.
  PutAttribute("charset", FCharset);
  PutAttribute("boundary", FBoundary);
  PutAttribute("name", FName);
  AppendAttributes();
}

// Without a slash, find returns npos and the whole type is the main type.
std::string TContentTypeHeader::MimeMainType() const { return FMimeType.substr(0, FMimeType.find('/')); }

std::string TContentTypeHeader::MimeSubType() const {
  const size_t slash = FMimeType.find('/');
  return slash == std::string::npos ? std::string() : FMimeType.substr(slash + 1);
}

// One MIME type serves both encrypted and signed data, so the smime-type attribute has to decide.
bool TContentTypeHeader::SMIMEEncrypted() {
  return FMimeType == "application/x-pkcs7-mime" && AttributeValue("smime-type") == "enveloped-data";
}

bool TContentTypeHeader::SMIMESigned() {
  // These types mean a signature by themselves and need no attribute.
  if (FMimeType == "multipart/signed" || FMimeType == "application/x-pkcs7-signature") return true;
  if (FMimeType == "application/x-pkcs7-mime") return AttributeValue("smime-type") == "signed-data";
  return false;
}

// FIsMultipart and a missing boundary are brought up to date only by the next build. The case is
// kept as given, while the match methods compare exactly, so pass lower case.
void TContentTypeHeader::SetMimeType(const std::string& value) {
  FMimeType = CutAtLineBreak(value);
  FModified = true;
}

// The boundary is written raw in every delimiter line, the charset is a
// name: neither has an encoded form.
void TContentTypeHeader::SetBoundary(const std::string& value) {
  FBoundary = CutAtLineBreak(value);
  SetAttribute("boundary", FBoundary);
}

void TContentTypeHeader::SetCharset(const std::string& value) {
  FCharset = CutAtLineBreak(value);
  SetAttribute("charset", FCharset);
}

// The name is not cut at a line break, unlike the charset, because AppendAttribute can encode it.
void TContentTypeHeader::SetName(const std::string& value) {
  FName = value;
  SetAttribute("name", value);
}

// ---- TContentTransferEncodingHeader --------------------------------------------

TContentTransferEncodingHeader::TContentTransferEncodingHeader(TMIMEEncoding aEncoding)
    : THeaderValue(nullptr), FEncoding(aEncoding) {
  BuildValue();
}

// Case and outer blanks do not matter. An empty or unknown encoding counts as 7bit, yet the
// received text stays in FValue and is written back until SetEncoding is called.
void TContentTransferEncodingHeader::ParseValue(const std::string& text) {
  THeaderValue::ParseValue(text);
  const std::string v = Trim(LowerCopy(text));
  if (v == "base64")
    FEncoding = meBase64;
  else if (v == "quoted-printable")
    FEncoding = meQuoted;
  else if (v == "8bit")
    FEncoding = me8bit;
  else
    FEncoding = me7bit;
}

void TContentTransferEncodingHeader::BuildValue() {
  switch (FEncoding) {
    case meBase64: FValue = "base64"; break;
    case me7bit: FValue = "7bit"; break;
    case meQuoted: FValue = "quoted-printable"; break;
    default: FValue = "8bit"; break;  // uuencode is never written
  }
}

// ---- TContentDispositionHeader -----------------------------------------------------

TContentDispositionHeader::TContentDispositionHeader(const std::string& aType, const std::string& aFileName)
    : THeaderValue(nullptr), FFileName(aFileName), FType(CutAtLineBreak(aType)) {
  BuildValue();
}

// The file name comes from the attributes, already decoded there; only the type is lowered, since
// a file name's case carries meaning.
void TContentDispositionHeader::ParseValue(const std::string& text) {
  THeaderValue::ParseValue(text);
  FType = LowerCopy(PrimaryValue());
  FFileName = AttributeValue("filename");
}

// Follows the order of the content type's build: load attributes, replace the text, append them
// again.
void TContentDispositionHeader::BuildValue() {
  EnsureAttributes();
  FValue = FType;
  PutAttribute("filename", FFileName);
  AppendAttributes();
}

void TContentDispositionHeader::SetFileName(const std::string& value) {
  FFileName = value;
  SetAttribute("filename", value);
}

// ---- TPriorityHeader -------------------------------------------------------------------

TPriorityHeader::TPriorityHeader(int32_t aPriority) : THeaderValue(nullptr), FPriority(aPriority) { BuildValue(); }

void TPriorityHeader::ParseValue(const std::string& text) {
  THeaderValue::ParseValue(text);
  FPriority = AnsiToInt(text);
}

// Only the number is written, so any remark after it in a received header is gone once the
// priority has been set.
void TPriorityHeader::BuildValue() { FValue = std::to_string(FPriority); }

// ---- TDateHeader ---------------------------------------------------------------------------

TDateHeader::TDateHeader(TDateTime aDate, int32_t aTZ) : THeaderValue(nullptr), FDateUTC(aDate - aTZ / 1440.0), FTZ(aTZ) {
  // TDateTime counts days, so dividing by 1440 turns minutes into a fraction of a day. Noon with
  // aTZ 120 is stored as 10:00 UTC, and the build adds the two hours back.
  BuildValue();
}

TDateHeader* TDateHeader::CreateUTC(TDateTime aDateUTC) { return new TDateHeader(aDateUTC, 0); }

void TDateHeader::ParseValue(const std::string& text) {
  THeaderValue::ParseValue(text);
  int32_t zone = 0;
  FDateUTC = ParseRFC822Date(text, true, false, &zone);
  // A result of 0 is taken as no date, and a zone without a date would mean nothing.
  FTZ = FDateUTC == 0 ? 0 : zone;
}

void TDateHeader::BuildValue() { FValue = RFC822DateText(GetDate(), false, FormatZoneOffset(FTZ)); }

// Drops the zone, so the header is then written with offset zero; SetDate keeps it.
void TDateHeader::SetDateUTC(TDateTime value) {
  FDateUTC = value;
  FTZ = 0;
  FModified = true;
}

// Takes local time in the zone already held: with FTZ 60, 9:00 is stored as 8:00 UTC.
void TDateHeader::SetDate(TDateTime value) {
  FDateUTC = value - FTZ / 1440.0;
  FModified = true;
}

// ---- TRecipientItem ----------------------------------------------------------------------

TRecipientItem::TRecipientItem(const std::string& aName, const std::string& aEmail, TMimePart* aOwner,
                               const std::string& aDelimiter)
    : FMimeOwner(aOwner) {
  // Leaves a blank item for ParsePiece or the setters to fill. Formatted would turn two empty
  // strings into "<>".
  if (aName.empty() && aEmail.empty()) return;
  FName = aName;
  FEmail = CutAtLineBreak(aEmail);
  FValue = Formatted();
  FDelimiter = aDelimiter.empty() ? ", " : aDelimiter;
}

TRecipientItem* TRecipientItem::Parse(const std::string& aValue, TMimePart* aOwner) {
  auto* item = new TRecipientItem(std::string(), std::string(), aOwner, std::string());
  item->ParsePiece(aValue);
  return item;
}

// Splits off the delimiter with its line folding, then reads name and address from an unfolded
// copy. FValue keeps the raw piece, so an item nobody edits is written back as it came.
void TRecipientItem::ParsePiece(const std::string& piece) {
  FValue = piece;
  FDelimiter.clear();
  if (!piece.empty()) {
    // The search starts at the last ">" so that a comma inside the display name does not count:
    // "Sales, East" <a@b>, is cut after the address.
    const size_t gt = piece.rfind('>');
    const size_t comma = piece.find(',', gt == std::string::npos ? 0 : gt);
    if (comma != std::string::npos) {
      FDelimiter = piece.substr(comma);
      FValue = piece.substr(0, comma);
    }
  }
  // The last piece has no comma of its own but needs a delimiter if another item is added after
  // it.
  if (FDelimiter.empty()) FDelimiter = ", ";

  const std::string text = THeaderValue::Unfold(FValue);
  std::string name, address;
  const size_t lt = text.find('<');
  const size_t gt = lt == std::string::npos ? std::string::npos : text.find('>', lt);
  const size_t open = text.find('(');
  const size_t close = open == std::string::npos ? std::string::npos : text.find(')', open);
  // The forms are tried in this order: Name <a@b>, then a@b (Name), then a bare address, and last
  // a bare name.
  if (gt != std::string::npos) {
    for (size_t i = 0; i < lt; ++i) {
      // A backslash makes the next character literal, which undoes the escaping done by Formatted.
      // The bound keeps the step from running into the "<".
      if (text[i] == '\\' && i + 1 < lt) ++i;
      name += text[i];
    }
    address = text.substr(lt + 1, gt - lt - 1);
  } else if (close != std::string::npos) {
    name = text.substr(open + 1, close - open - 1);
    address = text.substr(0, open);
  } else if (text.find('@') != std::string::npos) {
    address = text;
  } else {
    name = text;
  }
  // Decoding comes before the quotes are removed, as an encoded word may bring quotes of its own.
  FName = Trim(THeaderTools::DecodeHeaderValue(name, FMimeOwner));
  std::erase(FName, '"');
  FEmail = ExtractAddress(Trim(address), true);
}

void TRecipientItem::SetName(const std::string& value) {
  FName = value;
  FValue = Formatted();
}

void TRecipientItem::SetEmail(const std::string& value) {
  // Written raw between "<" and ">": the name is encoded, the address cannot be.
  FEmail = CutAtLineBreak(value);
  FValue = Formatted();
}

std::string TRecipientItem::Alias() const { return Trim(FEmail.substr(0, FEmail.find('@'))); }

// Takes what lies between the first and second "@": "a@b@c" gives "b", and an address without "@"
// gives an empty domain.
std::string TRecipientItem::Domain() const {
  const size_t at = FEmail.find('@');
  if (at == std::string::npos) return std::string();
  const size_t next = FEmail.find('@', at + 1);
  return Trim(FEmail.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
}

// The name is encoded first and quoted after, so the quoting also covers the encoded form. With an
// empty name, Trim removes the leading blank and "<a@b>" remains.
std::string TRecipientItem::Formatted() const {
  std::string name = EncodeHeaderValueIfNeeded(FName, "utf-8", meBase64);
  if (!name.empty()) {
    std::string quoted = "\"";
    for (const char c : name) {
      if (c == '"') quoted += '\\';
      quoted += c;
    }
    name = quoted + "\"";
  }
  return Trim(name + " <" + FEmail + ">");
}

// ---- TRecipientHeader -------------------------------------------------------------------

void TRecipientHeader::ParseValue(const std::string& text) {
  // List is not emptied here; new items go after those already present, which AddValue relies on.
  THeaderValue::ParseValue(text);
  bool inQuotes = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escaped quote does not open or close a quoted name, and commas inside quotes do not
    // split.
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) {
      inQuotes = !inQuotes;
    } else if (c == ',' && !inQuotes) {
      // One blank or line break character after the comma stays with the piece as its delimiter.
      // In "a@b, c@d" the first piece is "a@b, " and the next starts at index 5, so GetValue can
      // join the pieces to the same text.
      size_t last = i;
      if (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t' || text[i + 1] == '\r' || text[i + 1] == '\n'))
        last = i + 1;
      List.emplace_back(TRecipientItem::Parse(text.substr(start, last - start + 1), FMimeOwner));
      start = last + 1;
      i = last;
    }
  }
  // The rest after the last comma is an item even when empty, so empty text gives one blank item.
  List.emplace_back(TRecipientItem::Parse(text.substr(std::min(start, text.size())), FMimeOwner));
}

std::string TRecipientHeader::GetValue() {
  std::string out;
  for (size_t i = 0; i < List.size(); ++i) out += List[i]->Value(i + 1 == List.size());
  return out;
}

void TRecipientHeader::AddPair(const std::string& aName, const std::string& aEmail) {
  std::string delimiter = ", ";
  // The counter sums item lengths since the last fold. After three items of 30 it stands at 90, so
  // the fourth gets the folding delimiter and counting restarts. The break therefore comes after
  // the fourth item, once a fifth follows.
  if (FFoldingCounter >= 78) {
    FFoldingCounter = 0;
    delimiter = ",\r\n ";
  }
  auto* item = new TRecipientItem(aName, aEmail, FMimeOwner, delimiter);
  List.emplace_back(item);
  FFoldingCounter += static_cast<int32_t>(item->Value(true).size());
}

// List owns the new item; the pointer is returned for the caller to fill in.
TRecipientItem* TRecipientHeader::AddNew() {
  auto* item = new TRecipientItem(std::string(), std::string(), FMimeOwner, std::string());
  List.emplace_back(item);
  return item;
}

TRecipientItem* TRecipientHeader::First(bool autoCreate) {
  if (List.empty() && autoCreate) AddNew();
  // An empty list is an error unless the caller asked for an item to be created.
  if (List.empty()) throw EListError("List index out of bounds (0)");
  return List.front().get();
}

// ---- THeaderItem's value factory ----------------------------------------------------------
// Defined here, with the value classes it picks from.

THeaderValue* THeaderItem::CreateHeaderValue(const std::string& name, const std::string& value, TMimePart* aOwner) {
  // The canonical name is trimmed and lowered but keeps its colon, so a name passed without one
  // matches no case below and gets a plain THeaderValue.
  const std::string c = THeaderTools::CanonicalizeHeader(name);
  if (c == "to:" || c == "cc:" || c == "sms:" || c == "from:" || c == "sender:" || c == "bcc:" || c == "reply-to:")
    return TRecipientHeader::Parse(value, aOwner);
  if (c == "content-type:") return TContentTypeHeader::Parse(value, aOwner);
  if (c == "content-disposition:") return TContentDispositionHeader::Parse(value, aOwner);
  if (c == "date:") return TDateHeader::Parse(value, aOwner);
  if (c == "x-priority:") return TPriorityHeader::Parse(value, aOwner);
  if (c == "content-transfer-encoding:") return TContentTransferEncodingHeader::Parse(value, aOwner);
  return THeaderValue::Parse(value, aOwner);
}

}  // namespace gs
