// The versit reader: lines, unfolding, parameters, decoding, nested blocks,
// and the lookups over the parsed property list.
#include "versit/VersitTypes.h"

#include <algorithm>
#include <unordered_map>

#include "Components/Lib/Base64.h"
#include "Components/Lib/ByteScan.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/iconvunit.h"
#include "crypto/MD5.h"
#include "mime/MimeUnitHeaderWords.h"

namespace gs {

namespace {

constexpr size_t kFirstItemRoom = 24;
// The bytes a string holds without a buffer of its own.
const size_t kInlineText = std::string().capacity();
constexpr char kEndName[] = "END";
constexpr char kMethodName[] = "METHOD";
constexpr char kVersionName[] = "VERSION";
constexpr char kProdIDName[] = "PRODID";

// A name as written against one of the format's words (upper-case
// letters), as the name upper-cased would compare: lengths and first bytes
// first, so that most names are told apart without comparing the rest
// (TEL, ORG and ADR have the length of END).
[[gnu::always_inline]] inline bool IsWord(std::string_view name, std::string_view word) {
  return name.size() == word.size() && !name.empty() && VersitUpperChar(name[0]) == word[0] &&
         SameTextAscii(name, word);
}

// Points Cursor.S at the line that starts at Cursor.Index (without its LF
// and a CR right before it) and moves Index past it: the line is not copied. Past the end the line is
// empty; a last line without LF is taken whole, so a text without a final line
// break cannot stall the reader. Past MaxLines the text counts as ended.
void ReadLine(const std::string& obj, TVersitCursor& c, const TVersitLimits& limits) {
  if (c.Index == 0) c.Index = 1;
  c.S = {};
  c.SStart = c.Index;
  if (c.Index > obj.size()) return;
  if (++c.Lines > limits.MaxLines) {
    c.Index = obj.size() + 1;
    return;
  }
  const size_t from = c.Index - 1;
  const size_t lf = obj.find('\n', from);
  size_t end = lf == std::string::npos ? obj.size() : lf;
  c.Index = lf == std::string::npos ? obj.size() + 1 : lf + 2;
  if (end > from && obj[end - 1] == '\r') --end;
  c.S = std::string_view(obj).substr(from, end - from);
}

// A property line cut at its first separator.
struct TSplitLine {
  // The name as written (trimmed) is exactly DESCRIPTION, whose value may
  // go on over unfolded lines.
  bool Description = false;
  // The name as written, trimmed (a view of the text): the item made from
  // the line holds it upper-cased.
  std::string_view Name;
  // Everything after the separator, untrimmed: a view of the line in the
  // text, or of Joined once continuation lines were added to it.
  std::string_view Value;
  std::string Joined;
  bool HasParams = false;
};

std::string_view TrimmedView(std::string_view s);

// Where the name of a property line ends: at the first ":" or ";" (only at
// ":" when parameters are ignored); colonSep tells that it is ":" (or that
// there is no separator), so no parameters follow. One scan of the name,
// which is short, instead of two searches through the whole line.
size_t NameSeparator(std::string_view line, bool ignoreAttributes, bool& colonSep) {
  colonSep = true;
  if (ignoreAttributes) return line.find(':');
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ':') return i;
    if (line[i] == ';') {
      colonSep = false;
      return i;
    }
  }
  return std::string_view::npos;
}

// Nothing is copied out of the line.
TSplitLine SplitPropertyLine(std::string_view s, bool ignoreAttributes) {
  TSplitLine out;
  const std::string_view line = TrimmedView(s);
  bool colonSep = true;
  const size_t at = NameSeparator(line, ignoreAttributes, colonSep);
  std::string_view rawName = line;
  if (at != std::string_view::npos) {
    rawName = TrimmedView(line.substr(0, at));
    out.Value = line.substr(at + 1);
    out.HasParams = !colonSep;
  }
  out.Description = rawName == kVersitDescriptionName;
  out.Name = rawName;
  return out;
}

// True when line continues the value of the property (description: its
// name as written is DESCRIPTION); piece
// receives what it adds. A folded line (leading space or TAB) adds itself
// without that byte. Some vCalendar 1.0 writers leave the lines of a
// DESCRIPTION unfolded: such a line continues it unless it looks like a
// property name (A-Z and "-" only) followed by ":" or ";".
bool IsContinuationLine(std::string_view line, bool description, std::string_view& piece) {
  if (line.empty()) return false;
  if (line[0] == ' ' || line[0] == '\t') {
    piece = line.substr(1);
    return true;
  }
  if (!description) return false;
  for (char ch : line) {
    if (ch == ';' || ch == ':') return false;
    if (!((ch >= 'A' && ch <= 'Z') || ch == '-')) {
      piece = line;
      return true;
    }
  }
  return false;
}

void AppendBounded(std::string& value, std::string_view piece, size_t limit) {
  if (value.size() >= limit) return;
  value.append(piece.substr(0, limit - value.size()));
}

// The blanks at the end of a line, which trimming the property line cuts.
size_t TrailingBlanks(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && static_cast<uint8_t>(line[line.size() - 1 - n]) <= ' ') ++n;
  return n;
}

// Reads the continuation lines of the property on Cursor.S into its value.
// Stops at an empty or non-continuation line, which stays in Cursor.S as a
// look-ahead (FRead False). consumed: the 1-based position of the last byte
// taken so far. Writers that fold after a blank (libical does) leave it at
// the end of the first line: when a continuation follows, the blanks the
// line lost to trimming go back before it. A value without continuation
// lines stays a view of its line; the first one copies it into Joined.
void ReadPropertyValue(const std::string& obj, TVersitCursor& c, const TVersitLimits& limits, TSplitLine& line,
                       size_t& consumed) {
  if (line.Value.size() > limits.MaxValueLength) line.Value = line.Value.substr(0, limits.MaxValueLength);
  const std::string_view tail = c.S.substr(c.S.size() - TrailingBlanks(c.S));  // a view of the text
  bool first = true;
  c.FRead = false;
  c.S = {};  // handled; a look-ahead only once a line is read below
  while (c.Index < obj.size()) {
    ReadLine(obj, c, limits);
    std::string_view piece;
    if (c.S.empty() || !IsContinuationLine(c.S, line.Description, piece)) break;
    if (first) {
      line.Joined.assign(line.Value);
      AppendBounded(line.Joined, tail, limits.MaxValueLength);
    }
    first = false;
    AppendBounded(line.Joined, piece, limits.MaxValueLength);
    line.Value = line.Joined;
    consumed = c.Index - 1;
    c.S = {};  // taken: when the text ends here, no look-ahead is left to read again
  }
}

// Passes over the continuation lines of a property whose value is not
// needed, by the rules of ReadPropertyValue.
void SkipPropertyValue(const std::string& obj, TVersitCursor& c, const TVersitLimits& limits,
                       bool description, size_t& consumed) {
  c.FRead = false;
  c.S = {};
  while (c.Index < obj.size()) {
    ReadLine(obj, c, limits);
    std::string_view piece;
    if (c.S.empty() || !IsContinuationLine(c.S, description, piece)) break;
    consumed = c.Index - 1;
    c.S = {};
  }
}

std::string_view TrimmedView(std::string_view s) {
  while (!s.empty() && static_cast<uint8_t>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<uint8_t>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// The raw name of a property line and whether parameters follow it, by the
// rules of SplitPropertyLine, without copying the line.
std::string_view PropertyNameView(std::string_view s, bool ignoreAttributes, bool& hasParams) {
  const std::string_view line = TrimmedView(s);
  bool colonSep = true;
  const size_t at = NameSeparator(line, ignoreAttributes, colonSep);
  hasParams = at != std::string_view::npos && !colonSep;
  return at == std::string_view::npos ? line : TrimmedView(line.substr(0, at));
}

// Joins quoted-printable soft line breaks: while the value ends with "=", the
// next line replaces that "=". An empty line ends the joining.
void JoinSoftLineBreaks(const std::string& obj, TVersitCursor& c, const TVersitLimits& limits, std::string& value,
                        size_t& consumed) {
  while (!value.empty() && value.back() == '=') {
    if (c.FRead) {
      if (c.Index >= obj.size()) break;
      ReadLine(obj, c, limits);
      c.FRead = false;
    }
    if (c.S.empty()) break;
    value.pop_back();
    const bool more = c.S.back() == '=';
    AppendBounded(value, c.S, limits.MaxValueLength);
    c.FRead = true;
    consumed = c.Index - 1;
    if (!more) break;
  }
}

// A parameter's value as the item keeps it: trimmed, without its double
// quotes.
void AssignParamValue(std::string& out, std::string_view value) {
  if (value.find('"') == std::string_view::npos) {
    out.assign(value);
    return;
  }
  out.clear();
  for (char v : value)
    if (v != '"') out += v;
}

TVersitEncoding EncodingOf(std::string_view value) {
  std::string v;
  AssignParamValue(v, value);
  if (SameTextAscii(v, "B") || SameTextAscii(v, kVersitBase64Word)) return veBase64;
  if (SameTextAscii(v, kVersitQuotedPrintableWord)) return veQuoted;
  return veNone;
}

// Scans the parameters of a line that had them (text: everything after the
// first ";") and calls onParam(name, value) for each, both trimmed views of
// text: the name as written, the value with its quotes (AssignParamValue
// drops them), empty without "=". Returns the value text: what follows the
// first unescaped ":" outside quotes, or the whole text when there is none
// (a view of text). Runs without a quote or separator are passed over a
// block at a time.
template <typename F>
std::string_view ScanParameters(std::string_view text, F&& onParam) {
  size_t start = 0;
  bool inQuotes = false;
  for (size_t i = 0; i < text.size(); ++i) {
    i += PlainPrefixLength<false, '"', ';', ':'>(text.substr(i));
    if (i == text.size()) break;
    if (i > 0 && text[i - 1] == '\\') continue;  // escaped
    const char ch = text[i];
    if (ch == '"') {
      inQuotes = !inQuotes;
    } else if ((ch == ';' || ch == ':') && !inQuotes) {
      if (i > start) {
        const std::string_view seg(text.data() + start, i - start);
        const size_t eq = seg.find('=');
        // Everything after the name's "=": a value may hold "=" itself
        // (a DIR or ALTREP URL with a query, a name such as "a=b").
        onParam(TrimmedView(seg.substr(0, eq)),
                eq == std::string_view::npos ? std::string_view() : TrimmedView(seg.substr(eq + 1)));
      }
      if (ch == ':') return text.substr(i + 1);
      start = i + 1;
    }
  }
  return text;
}


// A line read ahead and not yet handled. It is handled even when the text
// ends with it: a last property after the final line break would otherwise be
// lost.
bool HasLookAhead(const TVersitCursor& c) { return !c.FRead && !c.S.empty(); }

bool IsHeaderName(std::string_view name) {
  return IsWord(name, kMethodName) || IsWord(name, kVersionName) || IsWord(name, kProdIDName);
}

// Reads from the nested BEGIN line at Cursor up to and including its END line
// (or the end of the text), by the same line rules as a parse but keeping
// nothing: the nested block's own parse would be thrown away, and counting
// levels instead of recursing costs no stack however deep the text nests.
// The cursor is left as a parse of the block leaves it (the line after END as
// the look-ahead); blockEnd receives the 1-based position of the block's last
// byte. False when the block nests deeper than MaxDepth.
bool SkipNestedBlock(const TVersitParser& parser, const std::string& obj, TVersitCursor& c, size_t& blockEnd) {
  const TVersitLimits& limits = parser.Limits;
  int32_t depth = 0;
  bool tooDeep = false;
  blockEnd = c.Index - 1;
  while (c.Index < obj.size() || HasLookAhead(c)) {
    if (c.FRead) ReadLine(obj, c, limits);
    c.FRead = true;
    if (c.S.empty()) continue;
    size_t consumed = c.Index - 1;
    // Only a line with parameters may need its value (quoted-printable soft
    // line breaks); the others are passed over without copying them.
    bool hasParams = false;
    const std::string_view rawName = PropertyNameView(c.S, parser.FIgnoreItemAttributes, hasParams);
    if (!hasParams) {
      const bool begin = SameTextAscii(rawName, kVersitBeginName), end = SameTextAscii(rawName, kEndName);
      SkipPropertyValue(obj, c, limits, rawName == kVersitDescriptionName, consumed);
      blockEnd = consumed;
      if (begin && ++depth > limits.MaxDepth) tooDeep = true;
      if (end && --depth <= 0) break;
      continue;
    }
    TSplitLine line = SplitPropertyLine(c.S, parser.FIgnoreItemAttributes);
    ReadPropertyValue(obj, c, limits, line, consumed);
    blockEnd = consumed;
    if (IsWord(line.Name, kVersitBeginName)) {
      if (++depth > limits.MaxDepth) tooDeep = true;
    } else if (IsWord(line.Name, kEndName)) {
      if (--depth <= 0) break;
    } else if (line.HasParams && !IsHeaderName(line.Name)) {
      TVersitEncoding encoding = veNone;
      std::string_view rest = ScanParameters(line.Value, [&](std::string_view name, std::string_view paramValue) {
        if (IsWord(name, kVersitEncodingParam)) encoding = EncodingOf(paramValue);
      });
      if (encoding == veQuoted) {
        std::string value(rest);
        JoinSoftLineBreaks(obj, c, limits, value, consumed);
        blockEnd = consumed;
      }
    }
  }
  return !tooDeep;
}

// One property line: its parameters, its value decoded by its encoding and
// converted from its CHARSET. Past MaxItems the line is still read (soft line
// breaks joined) but not kept.
void ParseProperty(TVersitParser& parser, const std::string& obj, TVersitCursor& c, TSplitLine& line,
                   bool setPlain) {
  const TVersitLimits& limits = parser.Limits;
  TVersitEncoding encoding = veNone;
  std::string charset;
  // Past MaxItems the line is read into a list of its own, not kept; else
  // the parameters go straight into the new item's list.
  PVersitItem item = nullptr;
  if (static_cast<int64_t>(parser.Data.Items.size()) < limits.MaxItems) item = &parser.AddParsedItem(line.Name);
  TVersitAttributeList dropped;
  TVersitAttributeList& params = item ? item->Attributes : dropped;
  std::string_view raw = line.Value;
  if (line.HasParams) {
    raw = ScanParameters(line.Value, [&](std::string_view name, std::string_view value) {
      if (IsWord(name, kVersitEncodingParam)) {
        encoding = EncodingOf(value);
        return;
      }
      if (IsWord(name, kVersitCharsetParam)) AssignParamValue(charset, value);
      if (static_cast<int64_t>(params.size()) < limits.MaxAttributes) {
        // Filled in place: the name upper-cased, the value unquoted.
        TVersitAttribute& a = AppendVersitEntry(params);
        a.Name.assign(name);
        for (char& n : a.Name)
          if (n >= 'a' && n <= 'z') n = static_cast<char>(n - 32);
        AssignParamValue(a.Value, value);
      }
    });
  }
  std::string joined;  // the value with its soft line breaks joined
  size_t consumed = 0;
  if (encoding == veQuoted) {
    joined.assign(raw);
    JoinSoftLineBreaks(obj, c, limits, joined, consumed);
    raw = joined;
  }
  if (!item) return;
  // An empty parameter name is never kept.
  params.erase(std::remove_if(params.begin(), params.end(), [](const TVersitAttribute& a) { return a.Name.empty(); }),
               params.end());
  std::string& value = item->Value;
  switch (encoding) {
    case veQuoted: {
      // No line break is appended before decoding: it would stay at the end
      // of the value and grow it by one on every write and read.
      std::string unescaped;
      AssignUnescapedVersitText(unescaped, raw);
      value = QuotedPrintableDecode(unescaped, false, false, '=');
      break;
    }
    case veBase64:
      value.clear();
      if (VersitBase64Size(raw) <= limits.MaxBinarySize) value = Base64DecodeStr(std::string(raw));
      break;
    default:
      AssignUnescapedVersitText(value, raw);
      break;
  }
  if (!charset.empty()) value = IconvConvert(charset, kVersitUTF8Charset, value);
  item->Encoding = encoding;
  if (setPlain) {
    if (encoding == veQuoted) item->Plain = std::move(joined);
    else AssignVersitText(item->Plain, raw);
  }
}

}  // namespace

bool HasVersitControlByte(std::string_view Text) {
  return std::any_of(Text.begin(), Text.end(), [](char c) { return static_cast<uint8_t>(c) < 32; });
}

size_t VersitBase64Size(std::string_view Text) {
  size_t digits = 0;
  for (char c : Text) digits += IsWordChar(c) || c == '+' || c == '/';
  return digits / 4 * 3 + (digits % 4 > 1 ? digits % 4 - 1 : 0);
}

std::string VersitUpperCase(std::string Text) {
  for (char& c : Text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return Text;
}

// ---- state ------------------------------------------------------------------

struct TVersitParser::TLookups {
  // Key (upper case) to the last item with that key.
  std::unordered_map<std::string, PVersitItem> Property;
  bool PropertyHashed = false;
  // Key (upper case) to its items in document order.
  std::unordered_map<std::string, std::vector<PVersitItem>> Properties;
  bool PropertiesHashed = false;
  // Name (as asked) to a map from a value's lowercase hex MD5 to the item.
  std::unordered_map<std::string, std::unordered_map<std::string, PVersitItem>> MD5;

  bool Filled() const { return PropertyHashed || PropertiesHashed || !MD5.empty(); }
};

// The members start as ClearVersit(false) leaves them: nothing to clear.
TVersitParser::TVersitParser() = default;

namespace {

// Property buffers outlive their parser: a card read or written after another
// takes over the item list the last one left behind, with its value strings
// and parameter lists, as spare items (as it does with its own list when it
// is cleared) instead of allocating its own. Per thread, and bounded, so
// that no large value stays behind and little memory is held.
constexpr size_t kPoolLists = 4;
constexpr size_t kPoolListItems = 64;
constexpr size_t kPoolValueBytes = 512;
constexpr size_t kPoolAttributes = 8;

struct TItemPool {
  std::vector<std::vector<TVersitItem>> Lists;  // items with their buffers
  std::vector<std::vector<TVersitItem>> Empty;  // room for an item list
  ~TItemPool();
};

// Set once the thread's pool is gone: parsers destroyed after it (static
// ones at exit) free their buffers as usual.
thread_local bool tItemPoolGone = false;

TItemPool::~TItemPool() { tItemPoolGone = true; }

TItemPool* ItemPool() {
  if (tItemPoolGone) return nullptr;
  thread_local TItemPool pool;
  return &pool;
}

bool Small(const std::string& s) { return s.capacity() <= kPoolValueBytes; }

// A list worth keeping: a few items, none holding a large buffer.
bool Poolable(const std::vector<TVersitItem>& list) {
  if (list.empty() || list.size() > kPoolListItems) return false;
  for (const TVersitItem& item : list) {
    if (!Small(item.Name) || !Small(item.Value) || !Small(item.Plain) || item.Attributes.capacity() > kPoolAttributes)
      return false;
    for (const TVersitAttribute& a : item.Attributes)
      if (!Small(a.Name) || !Small(a.Value) || !Small(a.PropName) || !Small(a.PropMD5)) return false;
  }
  return true;
}

}  // namespace

TVersitParser::~TVersitParser() {
  TItemPool* pool = ItemPool();
  if (!pool) return;
  if (pool->Lists.size() < kPoolLists && Poolable(Data.Items)) pool->Lists.push_back(std::move(Data.Items));
  // The spare list, its items taken or dropped, is room for a later list.
  if (pool->Empty.size() < kPoolLists && FSpareItems.capacity() != 0 && FSpareItems.capacity() <= kPoolListItems) {
    FSpareItems.clear();
    pool->Empty.push_back(std::move(FSpareItems));
  }
}

void TVersitParser::ClearVersit(bool) {
  Data.ObjectType.clear();
  Data.ProdID.clear();
  Data.Other.clear();
  FSpareItems.swap(Data.Items);
  Data.Items.clear();
  Data.Items.reserve(FSpareItems.size());
  FSpareUsed = 0;
  Data.Content.clear();
  InvalidatePropertyHash();
}

void TVersitParser::InvalidatePropertyHash() {
  if (!FLookups) return;
  TLookups& l = *FLookups;
  if (l.PropertyHashed) l.Property.clear();
  if (l.PropertiesHashed) l.Properties.clear();
  if (!l.MD5.empty()) l.MD5.clear();
  l.PropertyHashed = false;
  l.PropertiesHashed = false;
}

// ---- reading ----------------------------------------------------------------

bool TVersitParser::SetVersit(const std::string& Obj, bool Embedded, bool SetPlain) {
  TVersitCursor cursor;
  const std::string_view trimmed = TrimmedView(Obj);
  std::string text;
  text.reserve(trimmed.size() + 2);
  text.append(trimmed).append("\r\n");
  // The text is kept as it was parsed: handed over, not copied again.
  const bool result = ParseObject(text, cursor, Embedded, SetPlain, false);
  Data.Content = std::move(text);
  return result;
}

bool TVersitParser::ParseVersit(const std::string& Obj, TVersitCursor& Cursor, bool Embedded, bool SetPlain) {
  return ParseObject(Obj, Cursor, Embedded, SetPlain, true);
}

bool TVersitParser::ParseObject(const std::string& Obj, TVersitCursor& Cursor, bool Embedded, bool SetPlain,
                                bool KeepContent) {
  ClearVersit(true);
  if (KeepContent) Data.Content = Obj;
  TVersitCursor& c = Cursor;
  if (c.Index == 0) c.Index = 1;
  bool result = false;
  while (c.Index < Obj.size() || HasLookAhead(c)) {
    if (c.FRead) ReadLine(Obj, c, Limits);
    c.FRead = true;
    if (c.S.empty()) continue;
    const size_t lineStart = c.SStart;
    size_t consumed = c.Index - 1;
    TSplitLine line = SplitPropertyLine(c.S, FIgnoreItemAttributes);
    ReadPropertyValue(Obj, c, Limits, line, consumed);

    if (IsWord(line.Name, kVersitBeginName)) {
      if (!result) {
        AssignVersitText(Data.ObjectType, line.Value);
        result = true;
        continue;
      }
      // A nested block: read past it from its BEGIN line on and keep its text.
      c.Index = lineStart;
      c.FRead = true;
      size_t blockEnd = 0;
      if (!SkipNestedBlock(*this, Obj, c, blockEnd) || blockEnd < lineStart) continue;
      std::string text = Obj.substr(lineStart - 1, blockEnd - lineStart + 1);
      if (Embedded) {
        if (static_cast<int64_t>(Data.Items.size()) >= Limits.MaxItems) continue;
        if (PVersitItem item = AddItem(std::string(line.Value), " ", veNone)) item->Value = std::move(text);
      } else if (!Data.Items.empty() && Data.Items.back().Value.empty()) {
        Data.Items.back().Value = std::move(text);  // a vCard 2.1 AGENT followed by its card
      }
      continue;
    }
    if (IsWord(line.Name, kEndName)) break;
    if (IsWord(line.Name, kMethodName)) {
      Data.Method.assign(line.Value);
    } else if (IsWord(line.Name, kVersionName)) {
      AssignVersitText(Data.Version, line.Value);
      if (!Data.DefaultFormatVersion.empty() && !VersionAtLeast(Data.Version, Data.DefaultFormatVersion, false, false))
        Data.Format = vf7bit;
    } else if (IsWord(line.Name, kProdIDName)) {
      Data.ProdID.assign(line.Value);
    } else {
      ParseProperty(*this, Obj, c, line, SetPlain);
    }
  }
  return result;
}

// ---- building -----------------------------------------------------------------

PVersitItem TVersitParser::AddItem(const std::string& Name, const std::string& Value, TVersitEncoding Encoding) {
  if (Value.empty()) return nullptr;
  TVersitItem& item = NewItem();
  item.Name.assign(Name);
  item.Value.assign(Value);
  item.Encoding = Encoding;
  return &item;
}

TVersitItem& TVersitParser::AddParsedItem(std::string_view Name) {
  TVersitItem& item = NewItem();
  item.Value.clear();  // a spare buffer keeps its old text
  AssignVersitText(item.Name, Name);
  for (char& ch : item.Name) ch = VersitUpperChar(ch);
  return item;
}

TVersitItem& TVersitParser::NewItem() {
  if (FLookups && FLookups->Filled()) InvalidatePropertyHash();
  // A parser that has no spare items of its own takes a list left behind,
  // and room for its own list.
  if (FSpareItems.empty() || Data.Items.capacity() == 0) {
    if (TItemPool* pool = ItemPool()) {
      if (FSpareItems.empty() && !pool->Lists.empty()) {
        FSpareItems.swap(pool->Lists.back());
        pool->Lists.pop_back();
        FSpareUsed = 0;
      }
      if (Data.Items.capacity() == 0 && !pool->Empty.empty()) {
        Data.Items.swap(pool->Empty.back());
        pool->Empty.pop_back();
      }
    }
    // A card or an event has a dozen or two properties: room for them at
    // once, not the moves of doubling from one.
    const size_t room = std::max(kFirstItemRoom, FSpareItems.size());
    if (Data.Items.capacity() < room) Data.Items.reserve(room);
  }
  TVersitItem& item = AppendVersitEntry(Data.Items);
  if (FSpareUsed < FSpareItems.size()) {
    // Only buffers on the heap are worth taking over: a short text lives
    // inside its string (moving it would copy it), and the new item's own
    // are empty.
    TVersitItem& spare = FSpareItems[FSpareUsed++];
    if (spare.Value.capacity() > kInlineText) item.Value = std::move(spare.Value);
    if (spare.Plain.capacity() > kInlineText) {
      item.Plain = std::move(spare.Plain);
      item.Plain.clear();
    }
    if (spare.Attributes.capacity() != 0) {
      item.Attributes = std::move(spare.Attributes);
      item.Attributes.clear();
    }
  }
  return item;
}

PVersitItem TVersitParser::AppendItem(const std::string& Name, const std::string& Value,
                                      const std::string& Delimiter) {
  for (TVersitItem& item : Data.Items) {
    if (item.Name != Name) continue;
    InvalidatePropertyHash();
    item.Value += Delimiter;
    item.Value += Value;
    return &item;
  }
  return AddItem(Name, Value, veNone);
}

void TVersitParser::AddAttribute(TVersitItem& Item, const std::string& Name, const std::string& Value,
                                 TVersitEncoding Encoding, bool CheckIfExists, const std::string& AppendIfExists) {
  if (Name.empty()) return;
  if (CheckIfExists) {
    for (TVersitAttribute& a : Item.Attributes) {
      if (a.Name != Name) continue;
      a.Value = AppendIfExists.empty() ? Value : a.Value + AppendIfExists + Value;
      a.Encoding = Encoding;
      return;
    }
  }
  // Appended empty and filled: no whole parameter built and moved in.
  TVersitAttribute& a = AppendVersitEntry(Item.Attributes);
  a.Name = Name;
  a.Value = Value;
  a.Encoding = Encoding;
}

bool TVersitParser::RemoveItem(int32_t Idx) {
  if (Idx < 0 || static_cast<size_t>(Idx) >= Data.Items.size()) return false;
  InvalidatePropertyHash();
  Data.Items.erase(Data.Items.begin() + Idx);
  return true;
}

void TVersitParser::RemoveItem(TVersitItem& Item) { Item.Name.clear(); }

// ---- looking up ---------------------------------------------------------------

std::string TVersitParser::ItemKeyName(const std::string& Name) {
  if (Name.find('.') == std::string::npos) return Name;
  return std::string(ItemKeyView(Name));
}

std::string_view TVersitParser::ItemKeyView(std::string_view Name) {
  // Names are short: a loop costs less than a search call.
  size_t dot = 0;
  while (dot < Name.size() && Name[dot] != '.') ++dot;
  if (dot == Name.size()) return Name;
  std::string_view key = Name.substr(dot + 1);
  key = key.substr(0, key.find('.'));
  while (!key.empty() && static_cast<uint8_t>(key.front()) <= ' ') key.remove_prefix(1);
  while (!key.empty() && static_cast<uint8_t>(key.back()) <= ' ') key.remove_suffix(1);
  return key;
}

TVersitParser::TLookups& TVersitParser::Lookups() {
  if (!FLookups) FLookups = std::make_unique<TLookups>();
  return *FLookups;
}

void TVersitParser::BuildPropertyHash() {
  TLookups& l = Lookups();
  l.Property.clear();
  l.Property.reserve(Data.Items.size());
  for (TVersitItem& item : Data.Items) l.Property[VersitUpperCase(ItemKeyName(item.Name))] = &item;
  l.PropertyHashed = true;
}

// Without StartFrom, LastItem or MD5Match the hash answers in one probe. The
// scans compare keys exactly; the hash ignores ASCII case, and a name it does
// not know is not scanned for at all.
PVersitItem TVersitParser::FindItem(const std::string& Name, int32_t* StartFrom, const std::string& MD5Match,
                                    bool LastItem) {
  if (!FLookups || !FLookups->PropertyHashed) BuildPropertyHash();
  TLookups& l = *FLookups;
  const auto hit = l.Property.find(VersitUpperCase(Name));
  if (hit == l.Property.end()) return nullptr;

  if (StartFrom || LastItem) {
    PVersitItem found = nullptr;
    int32_t foundIndex = -1;
    const int32_t count = static_cast<int32_t>(Data.Items.size());
    for (int32_t i = StartFrom ? std::max(*StartFrom, 0) : 0; i < count; ++i) {
      if (ItemKeyName(Data.Items[static_cast<size_t>(i)].Name) != Name) continue;
      found = &Data.Items[static_cast<size_t>(i)];
      foundIndex = i;
      if (!LastItem) break;
    }
    if (found && StartFrom) *StartFrom = foundIndex + 1;
    return found;
  }

  if (!MD5Match.empty()) {
    auto map = l.MD5.find(Name);
    if (map == l.MD5.end()) {
      map = l.MD5.emplace(Name, std::unordered_map<std::string, PVersitItem>()).first;
      for (TVersitItem& item : Data.Items)
        if (ItemKeyName(item.Name) == Name) map->second[MD5String(item.Value, true)] = &item;
    }
    const auto item = map->second.find(MD5Match);
    return item == map->second.end() ? nullptr : item->second;
  }
  return hit->second;
}

void TVersitParser::FindItems(const std::string& Name, std::vector<PVersitItem>& List) {
  TLookups& l = Lookups();
  if (!l.PropertiesHashed) {
    l.Properties.clear();
    for (TVersitItem& item : Data.Items) l.Properties[VersitUpperCase(ItemKeyName(item.Name))].push_back(&item);
    l.PropertiesHashed = true;
  }
  const auto hit = l.Properties.find(VersitUpperCase(Name));
  if (hit != l.Properties.end()) List.insert(List.end(), hit->second.begin(), hit->second.end());
}

std::string TVersitParser::GetItemValue(const std::string& Name, bool Plain, PVersitItem* pItem) {
  const PVersitItem item = FindItem(Name);
  if (pItem) *pItem = item;
  if (!item) return std::string();
  return Plain ? item->Plain : item->Value;
}

std::string TVersitParser::GetAttributeValue(const TVersitItem& Item, const std::string& Name) {
  for (const TVersitAttribute& a : Item.Attributes)
    if (a.Name == Name) return a.Value;
  return std::string();
}

std::string TVersitParser::AttributeTypeText(const TVersitAttribute& Attribute) {
  return Attribute.Value.empty() ? Attribute.Name : Attribute.Value;
}

}  // namespace gs
