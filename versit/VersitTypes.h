// Unit VersitTypes: the content model of versit text (vCard, vCalendar and
// iCalendar, vNote, and the LDIF of the directory conversions) and its one
// reader and writer, TVersitParser.
//
// A parse turns one BEGIN...END object into a flat, ordered list of properties
// (TVersitItem) with their parameters (TVersitAttribute) and decoded values.
// Nested objects are not parsed into a tree: each nested block is kept as the
// text of one property, which its owner parses again with a fresh parser. The
// parser reports no errors: what it cannot understand ends up as a property,
// a parameter or an unchanged value.
//
// All strings are bytes. A value that came with a CHARSET parameter has been
// converted to UTF-8; other values keep the bytes of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gs {

// Words of the format that several units write or look for.
inline constexpr char kVersitEncodingParam[] = "ENCODING";
inline constexpr char kVersitCharsetParam[] = "CHARSET";
inline constexpr char kVersitValueParam[] = "VALUE";
inline constexpr char kVersitBase64Word[] = "BASE64";
inline constexpr char kVersitQuotedPrintableWord[] = "QUOTED-PRINTABLE";
inline constexpr char kVersitBeginName[] = "BEGIN";
inline constexpr char kVersitUTF8Charset[] = "utf-8";  // the charset values are converted to
inline constexpr char kVersitTypeParam[] = "TYPE";
inline constexpr char kVersitCNParam[] = "CN";
inline constexpr char kVersitFmtTypeParam[] = "FMTTYPE";
inline constexpr char kVersitHTMLType[] = "text/html";
inline constexpr char kVersitMailtoPrefix[] = "mailto:";
inline constexpr char kVersitServerUIDName[] = "X-SERVER-UID";
// Property names the document objects share.
inline constexpr char kVersitUIDName[] = "UID";
inline constexpr char kVersitClassName[] = "CLASS";
inline constexpr char kVersitCategoriesName[] = "CATEGORIES";
inline constexpr char kVersitCreatedName[] = "CREATED";
inline constexpr char kVersitLastModifiedName[] = "LAST-MODIFIED";
inline constexpr char kVersitDTStampName[] = "DTSTAMP";
inline constexpr char kVersitAttachName[] = "ATTACH";
inline constexpr char kVersitDescriptionName[] = "DESCRIPTION";
inline constexpr char kVersitSummaryName[] = "SUMMARY";

// Replaces to with from (which must not be a view of to). For the short
// texts of most properties this copies in place, where libstdc++'s assign
// takes its general replace at several times the instructions.
inline void AssignVersitText(std::string& to, std::string_view from) {
  to.clear();
  to.append(from);
}

// The text with "a".."z" upper-cased and every other byte kept.
std::string VersitUpperCase(std::string Text);

// How a property value is transported.
enum TVersitEncoding : uint8_t {
  veNone = 0,    // escaped text
  veQuoted = 1,  // read from ENCODING=QUOTED-PRINTABLE; written as escaped text
  veBase64 = 2,  // read from ENCODING=B or BASE64; written as Base64 with ENCODING and VALUE parameters
  vePlain = 3,   // never set by the parser; written exactly as stored
};

// vf8bit: vCard 3.0/4.0 and iCalendar 2.0; vf7bit: vCard 2.1 and vCalendar
// 1.0 (quoted-printable for non-ASCII text, the 1.0 rule and alarm forms).
enum TVersitFormat : uint8_t { vf8bit = 0, vf7bit = 1 };

inline char VersitUpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// One parameter of a property.
struct TVersitAttribute {
  // Given, so that one built in place constructs its members only (see
  // EmptyVersitEntry).
  TVersitAttribute() noexcept {}
  TVersitAttribute(std::string AName, std::string AValue, std::string APropName = {}, std::string APropMD5 = {},
                   TVersitEncoding AEncoding = veNone)
      : Name(std::move(AName)),
        Value(std::move(AValue)),
        PropName(std::move(APropName)),
        PropMD5(std::move(APropMD5)),
        Encoding(AEncoding) {}

  std::string Name;      // upper case (ASCII), trimmed
  std::string Value;     // trimmed, double quotes removed; empty for a bare word (HOME, PREF)
  std::string PropName;  // remembered parameters only: the property that carried it
  std::string PropMD5;   // remembered parameters only: lowercase hex MD5 of that property's value
  // veNone/veQuoted let the writer quote the value when needed; veBase64 and
  // vePlain make it write the value as it is.
  TVersitEncoding Encoding = veNone;
};

using TVersitAttributeList = std::vector<TVersitAttribute>;

// One property.
struct TVersitItem {
  // Given, so that an item built in place constructs its members only (see
  // EmptyVersitEntry): a reader or writer adds one for every property.
  TVersitItem() noexcept {}

  TVersitAttributeList Attributes;
  // Trimmed and upper-cased, group prefix kept (ITEM1.EMAIL). For a kept
  // nested block: the block type as written after "BEGIN:".
  std::string Name;
  // Decoded (unescaped, quoted-printable or Base64 decoded, converted to
  // UTF-8 when CHARSET was given). For a kept nested block: its text.
  std::string Value;
  // The raw value after unfolding and joining of soft line breaks, before any
  // decoding; filled only when the parse was asked to (SetPlain).
  std::string Plain;
  TVersitEncoding Encoding = veNone;
};

// An empty entry of one of these structs, to copy from. Building one in
// place (emplace_back(), or T{}) zero-fills the whole struct in a block
// fill before constructing its members over it: their members carry
// initializers, so the default constructor is not the user's. A copy of
// an empty one writes only the members.
template <class T>
const T& EmptyVersitEntry() {
  static const T kEmpty{};
  return kEmpty;
}

// Appends an empty entry and returns it.
template <class T>
T& AppendVersitEntry(std::vector<T>& List) {
  List.push_back(EmptyVersitEntry<T>());
  return List.back();
}

// Items and parameters have default constructors of their own: built in
// place.
inline TVersitItem& AppendVersitEntry(std::vector<TVersitItem>& List) { return List.emplace_back(); }
inline TVersitAttribute& AppendVersitEntry(std::vector<TVersitAttribute>& List) { return List.emplace_back(); }

// A property inside a parser's item list. Valid only until the list changes
// (an item added or removed, the parser cleared or parsed again).
using PVersitItem = TVersitItem*;

// The parsed object.
struct TVersitContent {
  std::string Method;   // the METHOD line
  std::string Version;  // the VERSION line
  TVersitFormat Format = vf8bit;
  std::string ProdID;  // the PRODID line
  std::string Other;   // written verbatim after PRODID; never filled by the parser
  std::string ObjectType;  // the type after the first "BEGIN:" (VCARD, VCALENDAR, VEVENT, ...)
  std::vector<TVersitItem> Items;  // in document order
  std::string Content;             // the whole text last given to ParseVersit
  // A VERSION below this one switches Format to vf7bit; empty in a plain
  // parser, set by the document classes.
  std::string DefaultFormatVersion;
};

// Bounds on what one parse takes from outside text. Past MaxItems properties
// are read but not kept; past MaxAttributes a property's further parameters
// are dropped; past MaxLines the text counts as ended; an unfolded value stops
// growing at MaxValueLength bytes; a nested block that holds blocks deeper
// than MaxDepth levels is dropped whole, so owners that parse nested blocks
// again (an agent card inside a card) recurse a bounded number of times.
// A Base64 value (a photo, a logo, a key, an attachment) that would decode to
// more than MaxBinarySize bytes is not decoded: its value stays empty. The
// document objects keep at most MaxEntries entries in each of their lists
// (phones, addresses, e-mail addresses or group members, web and IM
// addresses, attachments); further ones are not read.
struct TVersitLimits {
  int32_t MaxDepth = 32;
  int32_t MaxItems = 100000;
  int32_t MaxAttributes = 256;
  int64_t MaxLines = 16000000;
  size_t MaxValueLength = 32u << 20;
  size_t MaxBinarySize = 16u << 20;
  int32_t MaxEntries = 10000;
};

// The number of bytes Base64 text decodes to (three for every four digits;
// bytes outside the alphabet do not count), without decoding it.
size_t VersitBase64Size(std::string_view Text);
// Text holds a byte below 32 (a line break among them): a value written as
// it is (vePlain) must not, or it would break the line it is written on.
bool HasVersitControlByte(std::string_view Text);

// Where a parse stands in its text. A nested parse shares it with its parent,
// so the parent goes on exactly where the nested block ended.
struct TVersitCursor {
  size_t Index = 0;    // 1-based position of the next unread byte; 0 counts as 1
  bool FRead = true;   // S has been consumed: the next line is read from Index
  std::string_view S;  // the current line (a view of the text); a look-ahead line when FRead is False
  size_t SStart = 0;   // 1-based position where S begins in the text
  int64_t Lines = 0;   // lines read so far, against TVersitLimits::MaxLines
};

class TVersitParser {
public:
  TVersitParser();
  virtual ~TVersitParser();
  TVersitParser(const TVersitParser&) = delete;
  TVersitParser& operator=(const TVersitParser&) = delete;

  // ---- state ----------------------------------------------------------------
  // Clears ObjectType, ProdID, Other, Items and Content and drops the lookup
  // hashes. Method, Version, Format, DefaultFormatVersion and Filter survive.
  // DataOnly is for descendants (the X-property layer keeps what it
  // remembered when it is set).
  virtual void ClearVersit(bool DataOnly);
  // Drops the lookup hashes; a caller that changes a value in place calls it,
  // since the MD5 lookups depend on values.
  void InvalidatePropertyHash();

  // ---- reading --------------------------------------------------------------
  // Parses Obj (trimmed, CR LF appended) from its start. True when a BEGIN
  // line was read. Embedded keeps every nested block as a property of its own;
  // SetPlain fills each item's Plain.
  virtual bool SetVersit(const std::string& Obj, bool Embedded = false, bool SetPlain = false);
  // Parses one object of Obj from Cursor on, up to and including its END line
  // (or the end of the text). Obj should end with a line break; a last line
  // without one is still read. True when a BEGIN line was read.
  virtual bool ParseVersit(const std::string& Obj, TVersitCursor& Cursor, bool Embedded, bool SetPlain);

  // ---- building -------------------------------------------------------------
  // Appends a property without parameters; none (and nothing added) for an
  // empty value.
  virtual PVersitItem AddItem(const std::string& Name, const std::string& Value, TVersitEncoding Encoding);
  // The reader's way in: appends a property named Name upper-cased (ASCII),
  // with an empty value, no parameters and no encoding, for the reader to
  // fill. The returned reference is valid until the list changes.
  TVersitItem& AddParsedItem(std::string_view Name);
  // Appends Delimiter and Value to the value of the first property named
  // exactly Name, or adds the property when there is none.
  virtual PVersitItem AppendItem(const std::string& Name, const std::string& Value, const std::string& Delimiter);
  // Appends a parameter (nothing for an empty name). With CheckIfExists the
  // first parameter named exactly Name is rewritten instead (PropName and
  // PropMD5 kept); a non-empty AppendIfExists then joins old value,
  // AppendIfExists and Value.
  void AddAttribute(TVersitItem& Item, const std::string& Name, const std::string& Value,
                    TVersitEncoding Encoding = veNone, bool CheckIfExists = false,
                    const std::string& AppendIfExists = std::string());
  // Deletes the property at Idx (0-based); False outside the list.
  bool RemoveItem(int32_t Idx);
  // Only clears the item's name: it keeps its place but is no longer written.
  void RemoveItem(TVersitItem& Item);

  // ---- looking up -----------------------------------------------------------
  // The property whose key (ItemKeyName) is Name; none when the key is
  // unknown (ASCII case ignored). Then, with StartFrom or LastItem: a scan
  // from index *StartFrom (0 without it) comparing keys exactly, giving the
  // first match, or the last with LastItem; *StartFrom becomes the match's
  // index + 1 (unchanged without a match), so repeated calls walk all
  // properties of one name. Else with MD5Match: the property with that key
  // (exactly) whose value has that lowercase hex MD5. Else the last property
  // with that key, in one hash probe.
  PVersitItem FindItem(const std::string& Name, int32_t* StartFrom = nullptr,
                       const std::string& MD5Match = std::string(), bool LastItem = false);
  // Appends every property whose key is Name (ASCII case ignored), in order.
  void FindItems(const std::string& Name, std::vector<PVersitItem>& List);
  // Value (or Plain) of FindItem(Name); empty when absent. pItem receives the
  // property (none when absent).
  std::string GetItemValue(const std::string& Name, bool Plain = false, PVersitItem* pItem = nullptr);
  // Value of the first parameter named exactly Name; empty when none.
  static std::string GetAttributeValue(const TVersitItem& Item, const std::string& Name);
  // The parameter's value, or its name when the value is empty: reads
  // TYPE=HOME,WORK and the bare 2.1 words HOME and WORK alike.
  static std::string AttributeTypeText(const TVersitAttribute& Attribute);
  // The part of a name between its first and second "." (trimmed) when it
  // holds a ".", else the whole name: ITEM1.EMAIL gives EMAIL, A.B.C gives B.
  static std::string ItemKeyName(const std::string& Name);
  // The same key as a view into Name.
  static std::string_view ItemKeyView(std::string_view Name);

  // ---- writing ----------------------------------------------------------------
  // The object's text; Recreate is for the document classes, which rebuild
  // their property list from their fields first.
  virtual std::string GetVersit(bool Recreate = false);
  // The whole object: header lines, property lines, END line, all CR LF.
  std::string GetVersitFromDataItems();
  // The lines before the properties (BEGIN, METHOD, VERSION, PRODID, then
  // Other) and the END line, appended to Out; HeaderTextSize is room for
  // the first with the END line.
  void AppendVersitHeader(std::string& Out) const;
  void AppendVersitFooter(std::string& Out) const;
  size_t HeaderTextSize() const;
  // Every property line that passes Filter, each followed by CR LF.
  virtual std::string GetVersitItems();
  // One property line without its line break. May add parameters to Item:
  // ENCODING and VALUE for Base64, CHARSET and ENCODING in the 7-bit format.
  std::string GetVersitItem(TVersitItem& Item);
  // The line GetVersitItem gives, appended to Out: the whole object is
  // written into one string. Formats with other lines override it.
  virtual void AppendVersitItem(std::string& Out, TVersitItem& Item);
  // In the 7-bit format sets CHARSET=UTF-8 and ENCODING=QUOTED-PRINTABLE as
  // the text needs them (Value, or the item's own value when Value is empty).
  void CheckFormatAttributes(TVersitItem& Item, const std::string& Value);
  // Adds Nested, built in a parser of its own, as a nested block of this
  // object: its text, trimmed and without the leading "BEGIN:", becomes a
  // property named BEGIN written as it is, so the block comes out line for
  // line. Nested is given this object's format first.
  PVersitItem AddNestedObject(TVersitParser& Nested);
  // Sets Version (when not empty) and switches to vf7bit when it is below
  // DefaultFormatVersion; never back to vf8bit.
  void SetVersion(const std::string& Version);

  bool FIgnoreItemAttributes = false;  // a ";" never opens parameters (LDIF)
  TVersitContent Data;
  // Output filter: comma-separated property names to leave out, or with a
  // leading "+" the only ones to write.
  std::string Filter;
  TVersitLimits Limits;

private:
  // The lookup hashes, made by the first lookup: most parsers (a card read
  // into its fields, written again) never look up by name, and three
  // empty hash maps cost their making and freeing in every one.
  struct TLookups;
  std::unique_ptr<TLookups> FLookups;
  // The items of the list last cleared, whose buffers AddItem takes over:
  // document objects clear and rebuild their list on every write.
  std::vector<TVersitItem> FSpareItems;
  size_t FSpareUsed = 0;

  // Appends an empty item (a spare's buffers taken over, its value's text
  // left in place) for AddItem and AddParsedItem to fill.
  TVersitItem& NewItem();
  bool ParseObject(const std::string& Obj, TVersitCursor& Cursor, bool Embedded, bool SetPlain, bool KeepContent);
  // The lines GetVersitItems gives, appended to Out.
  void AppendVersitItems(std::string& Out);
  TLookups& Lookups();
  void BuildPropertyHash();
};

// ---- text values -------------------------------------------------------------------

// The value text as written. vf8bit: LF as "\n", CR dropped, "," ";" and "\"
// escaped, other control bytes but TAB as spaces. vf7bit: text with 8-bit
// bytes or LF quoted-printable encoded first, then "\" doubled and ";"
// escaped, control bytes but TAB, CR and LF as spaces; commas stay.
std::string EscapeVersitText(const std::string& Text, TVersitFormat Format);
// EscapeVersitText appending to out.
void AppendEscapedVersitText(std::string& out, std::string_view Text, TVersitFormat Format);
// A text value (veNone, veQuoted) as a property line carries it, appended
// to Out: escaped for Format, and folded when the escaped text is long.
void AppendVersitTextValue(std::string& Out, std::string_view Text, TVersitFormat Format);
// The value as read: "\n" and "\N" give CR LF, a backslash and any other byte
// give that byte; a backslash at the very end stays.
std::string UnescapeVersitText(const std::string& Text);
// The same, replacing what out held (its buffer is reused).
void AssignUnescapedVersitText(std::string& out, std::string_view Text);
// A parameter value as written: double quotes removed, then enclosed in double
// quotes when it holds ":", ";" or ",", or starts or ends with a blank or
// control byte (a reader trims a bare value). A line break (CR, LF or CR LF)
// becomes one space and NUL is dropped, so the value never ends its line.
std::string QuoteVersitParam(const std::string& Value);
// QuoteVersitParam appending to out.
void AppendQuotedVersitParam(std::string& out, std::string_view Value);
// A parameter value written as it stands (a TYPE list keeps its commas bare),
// with line breaks as spaces and NUL dropped as above. A ":" or ";" would end
// the parameter, so a value holding one is quoted, as one with a blank at
// either end is; double quotes, which a reader takes out of every value, are
// left out rather than unbalance the line.
void AppendVerbatimVersitParam(std::string& out, const std::string& Value);

}  // namespace gs
