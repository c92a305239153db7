/*
 * Stores the headers of a MIME part and converts their values between raw text, decoded text and
 * attributes. A value keeps its text in FValue; ParseAttributes splits that into a list on demand,
 * changes mark the value as modified, and GetValue then has the virtual BuildValue write the text
 * again. TMimeHeaders enters each item twice, in FAllHeaders, which owns it and keeps the order,
 * and in FHeaders, which finds it by canonical name, so both must change together. Text from
 * callers is cut, folded or encoded so that a line break in it cannot start another header.
 */
#include "mime/MimeHeaders.h"


#include <algorithm>
#include <cstring>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/iconvunit.h"
#include "crypto/MD5.h"
#include "mime/MimeUnitHeaderWords.h"
#include "platform/RandomSource.h"

namespace gs {

namespace {

bool HasHighByte(const std::string& s) {
  // Without the cast, a signed char would never reach 128.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) >= 128; });
}

std::string LowerCopy(std::string s) {
  for (char& c : s) c = LowerAscii(c);
  return s;
}

}  // namespace

// Keeps what comes before the first CR, LF or NUL: "a", CRLF, "b" gives "a". The explicit length 3
// is needed because a plain literal would end at its NUL and that byte would not be searched for.
std::string CutAtLineBreak(const std::string& value) {
  return value.substr(0, value.find_first_of(std::string_view("\r\n\0", 3)));
}

// Keeps the line structure but makes every further line a continuation: "a", LF, "b" becomes "a",
// CRLF, blank, "b". NUL bytes are dropped.
std::string FoldBareLineBreaks(const std::string& text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  size_t at = 0;
  for (bool first = true;; first = false) {
    const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    std::string piece = text.substr(at, end - at);
    std::erase(piece, '\0');
    if (first) {
      out += piece;
    } else if (piece.find_first_not_of(" \t") != std::string::npos) {
      // Reached only for lines with some visible text. Blank lines are left out, because an empty
      // line ends a header block.
      out += "\r\n";
      // A line that already starts with a blank or tab is a continuation as it stands.
      if (piece[0] != ' ' && piece[0] != '\t') out += ' ';
      out += piece;
    }
    if (end == text.size()) break;
    // CRLF counts as one break, so it is stepped over as a pair; a lone CR or LF takes one step.
    at = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return out;
}

// ---- THeaderAttribute ---------------------------------------------------------

void THeaderAttribute::AppendAttribute(std::string& headerLine) const {
  // A quote or a control byte (a line break) would end or break the quoted
  // string; an encoded word carries them safely.
  const bool encode = std::any_of(Value.begin(), Value.end(), [](char c) {
    const auto b = static_cast<uint8_t>(c);
    return b >= 128 || b < 32 || c == '"';
  });
  headerLine += "; ";
  headerLine += Name;
  headerLine += "=\"";
  if (encode) {
    // The Q form leaves quotes as they are; inside a quoted string they must
    // not appear raw.
    std::string word = EncodeHeaderWord(Value, "utf-8", meQuoted);
    // Each quote grows into three characters that hold no quote, so searching on from the same
    // position ends.
    for (size_t p = 0; (p = word.find('"', p)) != std::string::npos;) word.replace(p, 1, "=22");
    headerLine += word;
  } else {
    headerLine += Value;
  }
  headerLine += '"';
}

// ---- THeaderValue -------------------------------------------------------------

THeaderValue::THeaderValue(const std::string& aFormatted, TMimePart* aOwner) : FMimeOwner(aOwner) {
  // The constructor takes readable text and encodes it; Parse is the way in for text already in
  // header form.
  FValue = Format(aFormatted);
}

THeaderValue::~THeaderValue() = default;

// The caller owns the returned object.
THeaderValue* THeaderValue::Parse(const std::string& aValue, TMimePart* aOwner) {
  return ParseAs<THeaderValue>(aValue, aOwner);
}

// Received text is stored untouched, with no folding or encoding, and the cleared flag makes
// GetValue return it exactly so.
void THeaderValue::ParseValue(const std::string& text) {
  FValue = text;
  FModified = false;
}

void THeaderValue::SetValue(const std::string& text) {
  // Unlike parsed text, this comes from the program and may hold bare line breaks.
  FValue = FoldBareLineBreaks(text);
  FModified = false;
}

// Setters only raise the flag, so several changes in a row cost one rebuild.
std::string THeaderValue::GetValue() {
  if (FModified) {
    BuildValue();
    FModified = false;
  }
  return FValue;
}

std::string THeaderValue::GetFormatted() { return Unformat(GetValue()); }

void THeaderValue::SetFormatted(const std::string& text) { SetValue(Format(text)); }

// The part before the first semicolon, trimmed: "text/html; charset=x" gives "text/html".
std::string THeaderValue::PrimaryValue() {
  // Must be a named local, because the views below point into it.
  const std::string v = GetValue();
  const size_t semi = v.find(';');
  return Trim(semi == std::string::npos ? std::string_view(v) : std::string_view(v).substr(0, semi));
}

const std::vector<TRetained<THeaderAttribute>>& THeaderValue::Attributes() {
  EnsureAttributes();
  return FAttributes;
}

// Names compare exactly, and parsed names are in lower case, so ask in lower case. The list keeps
// ownership; a missing attribute gives null.
THeaderAttribute* THeaderValue::AttributeItem(const std::string& name) {
  EnsureAttributes();
  for (auto& a : FAttributes)
    if (a->Name == name) return a.get();
  return nullptr;
}

// A missing attribute and an empty one look the same to the caller.
std::string THeaderValue::AttributeValue(const std::string& name) {
  const THeaderAttribute* a = AttributeItem(name);
  return a ? a->Value : std::string();
}

// An empty value removes the attribute, and an existing one is changed in place so the written
// order holds. The modified flag is left alone, which lets BuildValue use this while it writes.
void THeaderValue::PutAttribute(const std::string& aName, const std::string& aValue) {
  auto it = std::find_if(FAttributes.begin(), FAttributes.end(), [&](auto& a) { return a->Name == aName; });
  if (!aValue.empty()) {
    if (it != FAttributes.end())
      (*it)->Value = aValue;
    else
      FAttributes.emplace_back(new THeaderAttribute(aName, aValue));
  } else if (it != FAttributes.end()) {
    FAttributes.erase(it);
  }
}

void THeaderValue::SetAttribute(const std::string& aName, const std::string& aValue, bool doNotModify) {
  EnsureAttributes();
  // The value is encoded when written; the name has no encoded form.
  PutAttribute(CutAtLineBreak(aName), aValue);
  // With doNotModify the list changes but no rebuild is asked for, so the current text stays.
  if (!doNotModify) FModified = true;
}

// Adds to the end of FValue, so the caller must first reset it to the primary value or the
// attributes would appear twice.
void THeaderValue::AppendAttributes() {
  for (auto& a : FAttributes) a->AppendAttribute(FValue);
}

namespace {

// One piece of an RFC 2231 parameter: name* (section 0, encoded), name*N
// (plain) or name*N* (encoded).
struct TParamPiece {
  int32_t Section;
  bool Encoded;
  std::string Text;
};

// "base*", "base*N" or "base*N*": the base name, section and encoding.
bool SplitParamName(const std::string& name, std::string& base, int32_t& section, bool& encoded) {
  const size_t star = name.find('*');
  // A name that starts with the star has no base to collect pieces under.
  if (star == std::string::npos || star == 0) return false;
  std::string_view rest = std::string_view(name).substr(star + 1);
  if (rest.empty()) {
    encoded = true;
    section = 0;
  } else {
    // For "filename*1*" the rest is "1*": the last star marks it encoded, and "1" is left as the
    // section.
    encoded = rest.back() == '*';
    if (encoded) rest.remove_suffix(1);
    // At most four digits keeps stoi within range. A name that fails here is treated by the caller
    // as an ordinary attribute.
    if (rest.empty() || rest.size() > 4 || rest.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    section = std::stoi(std::string(rest));
  }
  base = name.substr(0, star);
  return true;
}

}  // namespace

// Walks once over the unfolded text after the first semicolon. Text up to "=" is the name, the
// rest is collected as the value, and finish stores the pair at each unquoted semicolon and at the
// end.
void THeaderValue::ParseAttributes() {
  FAttributes.clear();
  // Set before the scan because finish calls AttributeItem, which calls EnsureAttributes; the list
  // must count as parsed by then or parsing would start anew.
  FAttributesParsed = true;
  const std::string text = Unfold(GetValue());
  const size_t semi = text.find(';');
  if (semi == std::string::npos) return;

  size_t attrStart = semi + 1;
  std::string name, attrText;
  // The collected text without the blanks outside quotes around it.
  size_t sigStart = 0, sigEnd = 0;
  bool inQuotes = false, escape = false;
  // RFC 2231 pieces by base name, joined once all are read.
  std::vector<std::pair<std::string, std::vector<TParamPiece>>> continued;

  auto finish = [&] {
    // A piece without "=" has no name and is skipped, which also covers a trailing semicolon.
    if (name.empty()) return;
    std::string base;
    int32_t section = 0;
    bool encoded = false;
    if (SplitParamName(name, base, section, encoded)) {
      auto it = std::find_if(continued.begin(), continued.end(), [&](auto& c) { return c.first == base; });
      if (it == continued.end()) {
        // Its place among the attributes is where it first appears.
        if (!AttributeItem(base)) FAttributes.emplace_back(new THeaderAttribute(base, std::string()));
        it = continued.insert(continued.end(), {base, {}});
      }
      // Blanks at the edges are cut only where they stood outside quotes, since a value may be
      // split right at a blank.
      it->second.push_back({section, encoded, attrText.substr(sigStart, sigEnd - sigStart)});
    } else {
      // When an ordinary name occurs twice, the later value replaces the earlier one, unless it is
      // empty, which removes it.
      PutAttribute(name, Trim(DecodeHeaderText(attrText, dhUTF8, true, std::string())));
    }
    name.clear();
    attrText.clear();
    sigStart = sigEnd = 0;
    inQuotes = false;
  };

  for (size_t i = attrStart; i < text.size(); ++i) {
    const char c = text[i];
    // Escaped and quoted characters count even when blank; outside quotes a blank or tab does not.
    const bool significant = escape || inQuotes || (c != ' ' && c != '\t');
    if (escape) {
      escape = false;
    } else if (c == '"') {
      inQuotes = !inQuotes;
      continue;
    } else if (c == ';' && !inQuotes) {
      finish();
      attrStart = i + 1;
      continue;
    } else if (c == '=' && name.empty()) {
      // Only the first "=" ends the name. Later ones belong to the value, as in boundary="a=b".
      name = LowerCopy(Trim(std::string_view(text).substr(attrStart, i - attrStart)));
      continue;
    } else if (c == '\\' && inQuotes) {
      // The backslash itself is dropped and the next character taken literally, so an escaped
      // quote does not end the string.
      escape = true;
      continue;
    }
    // Characters of the name are not collected, as it is cut from the text once "=" is met.
    if (name.empty()) continue;
    if (significant) {
      // sigEnd is one past the last significant character, so 0 means none was seen yet. For two
      // blanks, "ab" and a blank, sigStart is 2 and sigEnd is 4.
      if (sigEnd == 0) sigStart = attrText.size();
      sigEnd = attrText.size() + 1;
    }
    attrText += c;
  }
  // The last attribute has no semicolon after it to trigger this.
  finish();

  // RFC 2231: the pieces join in section order, blanks at their edges kept;
  // encoded pieces are percent-decoded, plain ones taken as they stand, and
  // the charset of the first piece applies to the joined bytes (a character
  // may be split between pieces). A continued value replaces a plain one of
  // the same name, which senders add for readers that do not know the form.
  for (auto& [base, pieces] : continued) {
    // Sections compare as numbers, so 10 comes after 9, and pieces with equal numbers keep their
    // order of arrival.
    std::stable_sort(pieces.begin(), pieces.end(), [](auto& a, auto& b) { return a.Section < b.Section; });
    std::string charset, joined;
    bool anyEncoded = false;
    for (TParamPiece& piece : pieces) {
      if (!piece.Encoded) {
        joined += piece.Text;
        continue;
      }
      std::string_view bytes = piece.Text;
      // Only the first piece carries the charset'language' prefix. From utf-8'en'a%20b the charset
      // is "utf-8" and "a%20b" is left, which decodes to "a b". An apostrophe in a later piece is
      // plain data.
      if (piece.Section == pieces.front().Section && !anyEncoded) {
        const size_t a1 = bytes.find('\'');
        const size_t a2 = a1 == std::string_view::npos ? a1 : bytes.find('\'', a1 + 1);
        if (a2 != std::string_view::npos) {
          charset = Trim(bytes.substr(0, a1));
          bytes.remove_prefix(a2 + 1);
        }
      }
      anyEncoded = true;
      // Percent escapes have the shape of quoted-printable ones with another lead character, so
      // the same decoder serves.
      joined += QuotedPrintableDecode(std::string(bytes), false, false, '%');
    }
    // Plain pieces may still hold encoded words. If some piece was percent-encoded, the bytes are
    // converted from the named charset, or stay as they are when none was named.
    if (!anyEncoded)
      joined = DecodeHeaderText(joined, dhUTF8, true, std::string());
    else if (!charset.empty())
      joined = IconvConvert(charset, "utf-8//IGNORE", joined);
    PutAttribute(base, Trim(joined));
  }
}

// A line break and all blanks and breaks after it become one space: "a", CRLF, tab, "b" gives "a
// b". Carriage returns are dropped wherever they stand.
std::string THeaderValue::Unfold(const std::string& text) {
  if (text.find_first_of("\r\n") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  bool afterBreak = false;
  for (const char c : text) {
    if (afterBreak && (c == '\t' || c == ' ' || c == '\r' || c == '\n')) {
    } else if (c == '\n') {
      out += ' ';
      afterBreak = true;
    } else if (c == '\r') {
    } else {
      out += c;
      afterBreak = false;
    }
  }
  return out;
}

std::string THeaderValue::Format(const std::string& text) {
  // A raw line break (or NUL) from the caller would start a header of its
  // own, so it is encoded like 8-bit text.
  const bool encode = HasHighByte(text) || text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
  std::string folded = text;
  if (folded.size() > 78) FoldHeaderText(folded, ' ', 78);
  return encode ? EncodeHeaderWord(folded, "utf-8", meBase64) : folded;
}

// Unfolding comes first so that the decoder sees one line; the owner may supply the charset for
// raw 8-bit text.
std::string THeaderValue::Unformat(const std::string& text) {
  return THeaderTools::DecodeHeaderValue(Unfold(text), FMimeOwner);
}

// ---- THeaderItem ----------------------------------------------------------------

std::string THeaderItem::Line() {
  // Name is written as it is, so it must already hold the colon and blank, as in "Content-Type: ".
  std::string line = Name;
  line += FValue->GetValue();
  line += "\r\n";
  return line;
}

// ---- TMimeHeaders -----------------------------------------------------------------

TMimeHeaders::~TMimeHeaders() {
  // FHeaders has plain pointers to items that FAllHeaders owns, so the lookup goes before the
  // items do.
  FHeaders.clear();
  FAllHeaders.clear();
}

// Takes the item over. Headers of the same name share one list, in the order added.
void TMimeHeaders::Add(THeaderItem* item) {
  FAllHeaders.emplace_back(item);
  auto& list = FHeaders[THeaderTools::CanonicalizeHeader(item->Name)];
  if (!list) list = std::make_unique<THeaderItems>();
  list->Items().push_back(item);
}

// Returns null if the name is absent. The colon is part of the key, but case and outer blanks are
// not: "Content-Type: " finds "content-type:".
THeaderItems* TMimeHeaders::Get(const std::string& headerName) const {
  const auto it = FHeaders.find(THeaderTools::CanonicalizeHeader(headerName));
  return it == FHeaders.end() ? nullptr : it->second.get();
}

void TMimeHeaders::Delete(const std::string& headerName, bool doFree) {
  const auto it = FHeaders.find(THeaderTools::CanonicalizeHeader(headerName));
  if (it == FHeaders.end()) return;
  // A copy, because erasing the map entry destroys the list it comes from.
  const std::vector<THeaderItem*> gone = it->second->Items();
  FHeaders.erase(it);
  std::erase_if(FAllHeaders, [&](TRetained<THeaderItem>& h) {
    if (std::find(gone.begin(), gone.end(), h.get()) == gone.end()) return false;
    // Without doFree the items are let go but not freed, so the caller must already hold pointers
    // to them.
    if (!doFree) (void)h.release();
    return true;
  });
}

// Takes out a single item without freeing it, so it can be moved to another header set.
void TMimeHeaders::DeleteObject(THeaderItem* item) {
  const auto pos = std::find_if(FAllHeaders.begin(), FAllHeaders.end(), [&](auto& h) { return h.get() == item; });
  if (pos != FAllHeaders.end()) {
    (void)pos->release();
    FAllHeaders.erase(pos);
  }
  const auto it = FHeaders.find(THeaderTools::CanonicalizeHeader(item->Name));
  if (it == FHeaders.end()) return;
  std::erase(it->second->Items(), item);
  // An empty list must not stay behind: Get would return it and the header would seem to exist.
  if (it->second->Items().empty()) FHeaders.erase(it);
}

// The filter holds names separated by blanks and without colons. "Received Subject" writes only
// those two kinds, or everything else with exclude set; an empty filter writes all headers either
// way.
std::string TMimeHeaders::GetFilteredHeaders(const std::string& filter, bool exclude) {
  std::vector<std::string> names;
  size_t p = 0;
  while (p < filter.size()) {
    const size_t blank = std::min(filter.find(' ', p), filter.size());
    const std::string word = Trim(std::string_view(filter).substr(p, blank - p));
    // Stored names end in a colon, so one is added to make them comparable.
    if (!word.empty()) names.push_back(THeaderTools::CanonicalizeHeader(word) + ":");
    p = blank + 1;
  }
  std::string out;
  for (auto& h : FAllHeaders) {
    if (!names.empty()) {
      const bool found =
          std::find(names.begin(), names.end(), THeaderTools::CanonicalizeHeader(h->Name)) != names.end();
      // Skips listed headers when excluding and unlisted ones when including.
      if (found == exclude) continue;
    }
    out += h->Line();
  }
  return out;
}

THeaderItems* TMimeHeaders::GetIterator() const { return FHeaders.empty() ? nullptr : FHeaders.begin()->second.get(); }

// ---- THeaderTools -------------------------------------------------------------------

std::string THeaderTools::CanonicalizeHeader(const std::string& header) { return LowerCopy(Trim(header)); }

std::string THeaderTools::DecodeHeaderValue(const std::string& aValue, TMimePart* aOwner) {
  std::string charset;
  // The part's charset is asked for only when it can matter: with raw 8-bit bytes and no encoded
  // word, which would name its own charset.
  if (aOwner && aValue.find("=?") == std::string::npos && HasHighByte(aValue)) charset = MimePartCharset(aOwner);
  return DecodeHeaderText(aValue, dhUTF8, true, charset);
}

std::string THeaderTools::GenerateBoundary() {
  uint32_t r[2] = {};
  RandomBytes(r, sizeof r);
  // Two random numbers written as digits form the seed; hashing gives a text of fixed length
  // however many digits they have.
  const std::string seed = std::to_string(r[0] % 2147483647u) + std::to_string(r[1] % 2147483647u);
  return MD5String(seed, true);
}

std::string THeaderTools::GenerateMessageId(const std::string& domain) {
  // The random boundary text serves as the unique part before the "@".
  return "<" + GenerateBoundary() + "@" + domain + ">";
}

}  // namespace gs
