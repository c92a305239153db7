// The rule files: reading a rule set from the shared XML tree, writing it
// back in the same format, and loading the server-wide pair of files.
#include "security/ContentFilterUnitFiles.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLTextWriter.h"
#include "Components/Lib/XMLUnit.h"

namespace gs {

namespace {

// Turns content filter rules into memory and back: XML text is parsed into a tree, each child of
// the root becomes one filter with its conditions and actions, and a writer emits the same element
// names again. Reading is tolerant: a missing element reads as zero, false or empty text, unknown
// elements are skipped, and of repeated elements the first counts, except conditions, which are
// all kept in order. The writer relies on this when it leaves out zeros and empty texts. Loading
// the server-wide pair puts the system file's filters ahead of the user file's and records for
// each file whether it existed, had content and was a rule file.
constexpr std::string_view kRootTag = "CONTENTFILTER";
constexpr std::string_view kFilterTag = "FILTER";
constexpr std::string_view kConditionTag = "CONDITION";
// Stands in for an absent or empty GWPARAMS when a PARCELLINK block is read, so a block saved
// without parameters comes back with this text.
constexpr const char* kDefaultGWParams = "EvnNote=ParcelLink";

// ---- reading ------------------------------------------------------------------

// The tag by which a child counts: its name, or a namespaced one's local name.
std::string_view TagOf(const TXMLObject& node, std::string_view wanted) {
  // The full name is compared first, so a prefixed name that equals the wanted tag as it stands
  // still matches; only then does a namespaced child count by its local name.
  const std::string_view name = node.XMLTagView();
  if (name == wanted || !node.XMLNSTag()) return name;
  return XMLLocalName(name);
}

// The first child of that tag, matched as the tree's own lookup matches.
const TXMLObject* FirstChild(const TXMLObject& parent, std::string_view tag) {
  // A linear search that is good enough for small blocks and the document's top level; filters and
  // conditions go through TFieldIndex instead. Comparison is case-sensitive.
  for (const TXMLObject* child : parent.Children())
    if (TagOf(*child, tag) == tag) return child;
  return nullptr;
}

// A missing element and an empty one both give an empty string, so callers cannot tell them apart.
std::string Text(const TXMLObject* node) { return node ? node->Value(xetXML) : std::string(); }

// Plain decimal digits without a leading zero (what the writer writes), read
// here; other texts go to the general conversion, which reads them alike.
bool PlainDecimal(std::string_view text, int32_t& value) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  // Nine digits at most keep the sum within int32_t: 999999999 fits, while a ten-digit number
  // might not and is left to the general conversion. A lone "-" has no digits and "007" has a
  // leading zero, so both are turned down here too.
  if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits.front() == '0')) return false;
  int32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // Written only on success; on false the caller's value is untouched. "-12" gives n = 12 and then
  // -12.
  value = negative ? -n : n;
  return true;
}

int32_t Int(const TXMLObject* node) {
  if (!node) return 0;
  // ValueView is handed scratch as a buffer its view may point into, so scratch has to live as
  // long as text is used.
  std::string scratch;
  const std::string_view text = node->ValueView(scratch);
  int32_t value = 0;
  return PlainDecimal(text, value) ? value : AnsiToInt(std::string(text));
}

bool Bool(const TXMLObject* node) {
  if (!node) return false;
  std::string scratch;
  const std::string_view text = node->ValueView(scratch);
  int32_t value = 0;
  // Any non-zero number is true, so "2" and "-1" both count as set; only texts that are not plain
  // decimals, such as words, reach TextToBool.
  return PlainDecimal(text, value) ? value != 0 : TextToBool(std::string(text));
}
// Keeps the low eight bits of the number: 300 becomes 44 and -1 becomes 255.
uint8_t Low8(const TXMLObject* node) { return static_cast<uint8_t>(Int(node)); }

std::string ChildText(const TXMLObject& block, std::string_view tag) { return Text(FirstChild(block, tag)); }
bool ChildBool(const TXMLObject& block, std::string_view tag) { return Bool(FirstChild(block, tag)); }

// The elements read from a filter and a condition, looked up in one pass over
// the children (a rule file holds thousands of filters) through a hash table
// made at compile time.
enum TFilterField : uint8_t {
  // The order must be that of kFilterFieldNames, because a name's position in that array is used
  // as the enum value. The static_assert below proves that each name finds its own position, not
  // that the enumerators stand in the same order, so a new field goes into both lists at the same
  // place.
  ffAccept, ffActive, ffAppend, ffCopyMessage, ffCopyToArchive, ffCopyToFolder, ffDB, ffDelete, ffEncrypt,
  ffExecute, ffExecuteFilter, ffExternalFilterType, ffExtract, ffFixRFC822, ffFlags, ffForward, ffHeader,
  ffHeaderFooter, ffID, ffMarkGenuine, ffMarkSpam, ffMoveCopyToFolder, ffMoveToArchive, ffMoveToFolder,
  ffParcelLink, ffPriority, ffReadOnly, ffReject, ffRespond, ffScore, ffSendMessage, ffSkipArchive,
  ffSMTPMessage, ffSMTPResponse, ffStop, ffStripAll, ffTarpitSender, ffTitle, kFilterFieldCount
};
// The array is sized by the enum, so a surplus name does not compile, and a forgotten one leaves
// an empty entry at the end that fails the compile-time checks.
constexpr std::array<std::string_view, kFilterFieldCount> kFilterFieldNames = {
    "ACCEPT", "ACTIVE", "APPEND", "COPYMESSAGE", "COPYTOARCHIVE", "COPYTOFOLDER", "DB", "DELETE", "ENCRYPT",
    "EXECUTE", "EXECUTEFILTER", "EXTERNALFILTERTYPE", "EXTRACT", "FIXRFC822", "FLAGS", "FORWARD", "HEADER",
    "HEADERFOOTER", "ID", "MARKGENUINE", "MARKSPAM", "MOVECOPYTOFOLDER", "MOVETOARCHIVE", "MOVETOFOLDER",
    "PARCELLINK", "PRIORITY", "READONLY", "REJECT", "RESPOND", "SCORE", "SENDMESSAGE", "SKIPARCHIVE",
    "SMTPMESSAGE", "SMTPRESPONSE", "STOP", "STRIPALL", "TARPITSENDER", "TITLE",
};

enum TConditionField : uint8_t {
  // Tied by position to kConditionFieldNames in the same way as the filter fields. CONDITION
  // elements hold these; the CONDITION tag itself is recognised in ReadFilter and is no field.
  cfAnd, cfBracketsLeft, cfBracketsRight, cfCase, cfContain, cfContainType, cfDummyString, cfExpression,
  cfHeaderType, cfLogicalNot, cfMessageSize, cfMessageSizeSmaller, kConditionFieldCount
};
constexpr std::array<std::string_view, kConditionFieldCount> kConditionFieldNames = {
    "AND", "BRACKETSLEFT", "BRACKETSRIGHT", "CASE", "CONTAIN", "CONTAINTYPE", "DUMMYSTRING", "EXPRESSION",
    "HEADERTYPE", "LOGICALNOT", "MESSAGESIZE", "MESSAGESIZESMALLER",
};

// Names to their index: open addressing over a table of kSlots, filled when
// compiled; a lookup costs a hash of three bytes and one comparison.
template <size_t N>
class TNameTable {
public:
  static constexpr size_t kSlots = 128;
  // Keeping the table less than half full guarantees empty slots, which is what ends the probing
  // loops in the constructor and in Find. It also keeps index + 1 small enough for the uint8_t
  // slots.
  static_assert(N < kSlots / 2);

  constexpr explicit TNameTable(const std::array<std::string_view, N>& names) : FNames(names) {
    for (size_t i = 0; i < N; ++i) {
      // A taken slot sends the name on to the next free one, wrapping from 127 to 0; Find walks
      // the same path, so both must step alike.
      size_t slot = Hash(names[i]);
      while (FSlots[slot] != 0) slot = (slot + 1) % kSlots;
      // Stored as index + 1 because 0 marks an empty slot; the field with index 0 would otherwise
      // look like a free place.
      FSlots[slot] = static_cast<uint8_t>(i + 1);
    }
  }
  // The index of name; N when it is none of the table's.
  constexpr size_t Find(std::string_view name) const {
    // Hash reads the first, middle and last byte, so an empty name must be turned away before it.
    if (name.empty()) return N;
    for (size_t slot = Hash(name); FSlots[slot] != 0; slot = (slot + 1) % kSlots)
      if (FNames[FSlots[slot] - 1] == name) return FSlots[slot] - 1u;
    return N;
  }

private:
  static constexpr size_t Hash(std::string_view s) {
    const auto byte = [&](size_t at) { return static_cast<size_t>(static_cast<uint8_t>(s[at])); };
    // For "ID" this is 2*31 + 73*7 + 68*5 + 68 = 981, and 981 % 128 = slot 85. Names sharing
    // length and these three bytes collide, which the full comparison in Find sorts out.
    return (s.size() * 31 + byte(0) * 7 + byte(s.size() / 2) * 5 + byte(s.size() - 1)) % kSlots;
  }
  std::array<std::string_view, N> FNames;
  std::array<uint8_t, kSlots> FSlots{};
};

constexpr TNameTable<kFilterFieldCount> kFilterFields(kFilterFieldNames);
constexpr TNameTable<kConditionFieldCount> kConditionFields(kConditionFieldNames);
// Run by the compiler over both tables: each name must come back with its own index, so a
// duplicate fails (the second copy finds the first). The two extra lookups check that a longer
// near-match and a lower-case name are reported as unknown.
template <size_t N>
constexpr bool FindsEachName(const TNameTable<N>& table, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i)
    if (table.Find(names[i]) != i) return false;
  return table.Find("FILTERS") == N && table.Find("condition") == N;
}
static_assert(FindsEachName(kFilterFields, kFilterFieldNames));
static_assert(FindsEachName(kConditionFields, kConditionFieldNames));

// The first child of each known name, by field; a child matches by its name
// or, in a namespace, by its local name.
template <size_t N>
class TFieldIndex {
public:
  // nullptr when the element was absent, which Int, Bool and Text accept. The pointers belong to
  // the XML tree and are valid only while it is.
  const TXMLObject* operator[](size_t field) const { return FNodes[field]; }
  // Takes a child; false when its name is none of the table's.
  bool Take(const TXMLObject& child, const TNameTable<N>& names) {
    // The name as written is tried before the local name, the same preference TagOf has.
    const std::string_view name = child.XMLTagView();
    if (Put(name, child, names)) return true;
    return child.XMLNSTag() && Put(XMLLocalName(name), child, names);
  }

private:
  bool Put(std::string_view name, const TXMLObject& child, const TNameTable<N>& names) {
    const size_t field = names.Find(name);
    if (field == N) return false;
    // The first element of a name wins. A repeated one is still reported as taken, since its name
    // is known, but its value is dropped.
    if (!FNodes[field]) FNodes[field] = &child;
    return true;
  }
  std::array<const TXMLObject*, N> FNodes{};
};

// Children are sorted into fields first and converted afterwards, so their order in the file does
// not matter. Elements left out by WriteCondition come back as 0, false or empty text.
TContentFilterCondition ReadCondition(const TXMLObject& node) {
  TFieldIndex<kConditionFieldCount> f;
  for (const TXMLObject* child : node.Children()) f.Take(*child, kConditionFields);
  TContentFilterCondition c;
  c.OperatorAnd = Bool(f[cfAnd]);
  c.LogicalNot = Bool(f[cfLogicalNot]);
  // Cut to sixteen bits: 65536 would become 0.
  c.BracketsLeft = static_cast<uint16_t>(Int(f[cfBracketsLeft]));
  c.BracketsRight = static_cast<uint16_t>(Int(f[cfBracketsRight]));
  c.Expression = static_cast<TContentExpression>(Low8(f[cfExpression]));
  c.HeaderType = static_cast<THeaderType>(Low8(f[cfHeaderType]));
  c.ContainType = static_cast<TContainType>(Low8(f[cfContainType]));
  c.Contain = Text(f[cfContain]);
  // CASE is kept as a number, not reduced to a flag, and WriteCondition writes it back as one.
  c.StringAttrib = Low8(f[cfCase]);
  c.Value = Text(f[cfDummyString]);
  c.MessageSizeSmaller = Bool(f[cfMessageSizeSmaller]);
  c.MessageSize = Int(f[cfMessageSize]);
  return c;
}

void ReadParcelLink(const TXMLObject& block, TContentFilterParcelLink& p) {
  // The block's presence alone switches the action on; WriteBlocks writes it only when Active is
  // set.
  p.Active = true;
  p.Account = ChildText(block, "ACCOUNT");
  p.Folder = ChildText(block, "FOLDER");
  p.Expiration = Int(FirstChild(block, "EXPIRATION"));
  p.Anonymous = ChildBool(block, "ANONYMOUS");
  p.HeaderFile = ChildText(block, "HEADERFILE");
  p.FooterFile = ChildText(block, "FOOTERFILE");
  p.GWParams = ChildText(block, "GWPARAMS");
  if (p.GWParams.empty()) p.GWParams = kDefaultGWParams;
}

// The action blocks present in a filter.
void ReadBlocks(const TFieldIndex<kFilterFieldCount>& f, TContentFilterActions& a) {
  // For this and the blocks below, being present is what turns the action on, even if the element
  // is empty; there is no separate on/off element. When a block is absent, its fields keep the
  // defaults of TContentFilterActions.
  if (const TXMLObject* b = f[ffDB]) {
    a.DB = true;
    a.DBSQL = ChildText(*b, "SQL");
    a.DBConn = ChildText(*b, "CONN");
  }
  if (const TXMLObject* b = f[ffRespond]) {
    a.RespondWith = true;
    a.RespondFrom = ChildText(*b, "FROM");
    a.RespondSubject = ChildText(*b, "SUBJECT");
    a.RespondType = ChildBool(*b, "TYPE");
    a.RespondMsg = ChildText(*b, "MSG");
  }
  if (const TXMLObject* b = f[ffSendMessage]) {
    a.SendMessage = true;
    a.SendMessageFrom = ChildText(*b, "FROM");
    a.SendMessageTo = ChildText(*b, "TO");
    a.SendMessageSubject = ChildText(*b, "SUBJECT");
    a.SendMessageType = ChildBool(*b, "TYPE");
    a.SendMessageMsg = ChildText(*b, "MSG");
    a.SendSendType = static_cast<TSendSendType>(Low8(FirstChild(*b, "SENDTYPE")));
  }
  if (const TXMLObject* b = f[ffHeader]) {
    a.EditHeader = true;
    a.EditHeaders = ChildText(*b, "VAL");
    // VALUE is accepted as a second spelling when VAL is missing or empty. WriteBlocks knows only
    // VAL, so a file using VALUE changes to VAL once it is saved.
    if (a.EditHeaders.empty()) a.EditHeaders = ChildText(*b, "VALUE");
  }
  if (const TXMLObject* b = f[ffHeaderFooter]) {
    a.HeaderFooter = true;
    a.HeaderFile = ChildText(*b, "HEADERFILE");
    a.FooterFile = ChildText(*b, "FOOTERFILE");
    a.TopTextFile = ChildText(*b, "TOPTEXTFILE");
  }
  if (const TXMLObject* b = f[ffCopyMessage]) {
    a.CopyMessage = true;
    a.CopyMessageTo = ChildText(*b, "COPYMESSAGETO");
  }
  if (const TXMLObject* b = f[ffAppend]) {
    a.Append = true;
    a.AppendText = ChildText(*b, "APPENDTEXT");
    a.AppendFile = ChildText(*b, "APPENDFILE");
    a.AppendRewrite = ChildBool(*b, "APPENDREWRITE");
  }
  if (const TXMLObject* b = f[ffExtract]) {
    a.ExtractAttachments = true;
    a.ExtractTo = ChildText(*b, "EXTRACTTO");
    a.ExtractFlags = Low8(FirstChild(*b, "EXTRACTPACKAGE"));
  }
  if (const TXMLObject* b = f[ffParcelLink]) ReadParcelLink(*b, a.ParcelLink);
}

// Conditions are collected in file order while every other child is offered to the field index;
// the values are converted only after the whole filter has been scanned. The index lives only for
// this call.
TContentFilterItem ReadFilter(const TXMLObject& node) {
  TContentFilterItem item;
  TFieldIndex<kFilterFieldCount> f;
  for (const TXMLObject* child : node.Children()) {
    // Only the exact upper-case name makes a condition.
    if (TagOf(*child, kConditionTag) == kConditionTag) item.Conditions.push_back(ReadCondition(*child));
    else f.Take(*child, kFilterFields);
  }
  item.Active = Bool(f[ffActive]);
  item.Title = Text(f[ffTitle]);
  // Converted as an unsigned number, unlike the other numeric fields, so the signed shortcut in
  // Int is bypassed. A missing ID gives 0, which WriteFilter leaves out again.
  item.ContentID = f[ffID] ? AnsiToCardinal(f[ffID]->Value(xetXML)) : 0;
  item.ReadOnly = Bool(f[ffReadOnly]);

  TContentFilterActions& a = item.Action;
  // Two elements feed one flag: either ACCEPT or MARKGENUINE sets it. Saving writes ACCEPT alone,
  // so the distinction does not survive a round trip.
  a.Accept = Bool(f[ffAccept]) || Bool(f[ffMarkGenuine]);
  a.Reject = Bool(f[ffReject]);
  a.Delete = Bool(f[ffDelete]);
  a.Encrypt = Bool(f[ffEncrypt]);
  a.Priority = Int(f[ffPriority]);
  a.MessageFlags = Int(f[ffFlags]);
  a.Score = Int(f[ffScore]);
  a.Spam = Int(f[ffMarkSpam]);
  // The file stores the opposite of the field: STOP = 1 gives NextFilter = false, and a filter
  // without STOP lets the run go on.
  a.NextFilter = !Bool(f[ffStop]);
  a.Execute = Bool(f[ffExecute]);
  a.ExternalFilterFile = Text(f[ffExecuteFilter]);
  a.ExternalFilterType = static_cast<TExternalFilterType>(Low8(f[ffExternalFilterType]));
  a.ForwardMessageTo = Text(f[ffForward]);
  a.TarpitIP = Bool(f[ffTarpitSender]);
  a.FixRFC822 = Bool(f[ffFixRFC822]);
  a.SMTPResponse = Bool(f[ffSMTPResponse]);
  a.SMTPMessage = Text(f[ffSMTPMessage]);
  a.StripAll = Bool(f[ffStripAll]);
  a.SkipArchive = Bool(f[ffSkipArchive]);
  a.MoveToArchive = Bool(f[ffMoveToArchive]);
  a.CopyToArchive = Bool(f[ffCopyToArchive]);
  // Tag and field names cross over here: MOVETOFOLDER fills FolderText, while MOVECOPYTOFOLDER
  // further down fills MoveToFolderText. WriteFilter uses the same pairing, and changing one side
  // alone would turn one action into the other on the next load.
  a.FolderText = Text(f[ffMoveToFolder]);
  // The three folder flags have no element of their own; a non-empty text is what sets them.
  a.Folder = !a.FolderText.empty();
  a.CopyToFolderText = Text(f[ffCopyToFolder]);
  a.CopyToFolder = !a.CopyToFolderText.empty();
  a.MoveToFolderText = Text(f[ffMoveCopyToFolder]);
  a.MoveToFolder = !a.MoveToFolderText.empty();
  ReadBlocks(f, a);
  return item;
}

// ---- writing ------------------------------------------------------------------

class TRuleWriter {
public:
  explicit TRuleWriter(size_t reserve) : FOut(reserve) {}

  void Bool(std::string_view tag, bool value) { FOut.Leaf(tag, value ? "1" : "0"); }
  void Number(std::string_view tag, int64_t value) { FOut.Leaf(tag, Digits(value)); }
  // Zero may be left out because Int reads a missing element as 0.
  void NumberIfSet(std::string_view tag, int64_t value) {
    if (value != 0) Number(tag, value);
  }
  // Empty texts are left out (the writer writes no element for them).
  void Text(std::string_view tag, const std::string& value) {
    if (!value.empty()) FOut.Leaf(tag, value);
  }
  // Each Open needs its Close in nested order; Close takes no tag and so cannot tell which element
  // the caller meant.
  void Open(std::string_view tag) { FOut.Open(tag); }
  void Close() { FOut.Close(); }
  std::string Take() { return FOut.Take(); }

private:
  std::string_view Digits(int64_t value) {
    // The digits are kept in a member because the returned view points at them. The next call
    // overwrites them, so a view must be used up before another number is formatted.
    FDigits = Int64ToStrA(value);
    return FDigits;
  }
  TXMLTextWriter FOut;
  std::string FDigits;
};

// Mirrors ReadCondition tag by tag; a field added to one needs the same tag in the other, or it is
// lost on saving.
void WriteCondition(TRuleWriter& w, const TContentFilterCondition& c) {
  w.Open(kConditionTag);
  w.Bool("AND", c.OperatorAnd);
  w.Bool("LOGICALNOT", c.LogicalNot);
  w.NumberIfSet("BRACKETSLEFT", c.BracketsLeft);
  w.NumberIfSet("BRACKETSRIGHT", c.BracketsRight);
  w.NumberIfSet("EXPRESSION", c.Expression);
  w.NumberIfSet("HEADERTYPE", c.HeaderType);
  w.NumberIfSet("CONTAINTYPE", c.ContainType);
  w.Text("CONTAIN", c.Contain);
  w.NumberIfSet("CASE", c.StringAttrib);
  w.Text("DUMMYSTRING", c.Value);
  w.Bool("MESSAGESIZESMALLER", c.MessageSizeSmaller);
  w.NumberIfSet("MESSAGESIZE", c.MessageSize);
  w.Close();
}

void WriteBlocks(TRuleWriter& w, const TContentFilterActions& a) {
  // The switch decides, not the contents: with the flag off, texts still held in the fields are
  // not saved. Element names here must match those in ReadBlocks.
  if (a.DB) {
    w.Open("DB");
    w.Text("SQL", a.DBSQL);
    w.Text("CONN", a.DBConn);
    w.Close();
  }
  if (a.RespondWith) {
    w.Open("RESPOND");
    w.Text("FROM", a.RespondFrom);
    w.Text("SUBJECT", a.RespondSubject);
    w.Bool("TYPE", a.RespondType);
    w.Text("MSG", a.RespondMsg);
    w.Close();
  }
  if (a.SendMessage) {
    w.Open("SENDMESSAGE");
    w.Text("FROM", a.SendMessageFrom);
    w.Text("TO", a.SendMessageTo);
    w.Text("SUBJECT", a.SendMessageSubject);
    w.Bool("TYPE", a.SendMessageType);
    w.Text("MSG", a.SendMessageMsg);
    w.NumberIfSet("SENDTYPE", a.SendSendType);
    w.Close();
  }
  if (a.EditHeader) {
    w.Open("HEADER");
    w.Text("VAL", a.EditHeaders);
    w.Close();
  }
  if (a.HeaderFooter) {
    w.Open("HEADERFOOTER");
    w.Text("HEADERFILE", a.HeaderFile);
    w.Text("FOOTERFILE", a.FooterFile);
    w.Text("TOPTEXTFILE", a.TopTextFile);
    w.Close();
  }
  if (a.CopyMessage) {
    w.Open("COPYMESSAGE");
    w.Text("COPYMESSAGETO", a.CopyMessageTo);
    w.Close();
  }
  if (a.Append) {
    w.Open("APPEND");
    w.Text("APPENDTEXT", a.AppendText);
    w.Text("APPENDFILE", a.AppendFile);
    w.Bool("APPENDREWRITE", a.AppendRewrite);
    w.Close();
  }
  if (a.ExtractAttachments) {
    w.Open("EXTRACT");
    w.Text("EXTRACTTO", a.ExtractTo);
    w.NumberIfSet("EXTRACTPACKAGE", a.ExtractFlags);
    w.Close();
  }
  if (const TContentFilterParcelLink& p = a.ParcelLink; p.Active) {
    w.Open("PARCELLINK");
    w.Text("ACCOUNT", p.Account);
    w.Text("FOLDER", p.Folder);
    w.NumberIfSet("EXPIRATION", p.Expiration);
    w.Bool("ANONYMOUS", p.Anonymous);
    w.Text("HEADERFILE", p.HeaderFile);
    w.Text("FOOTERFILE", p.FooterFile);
    // An empty text is omitted here, and ReadParcelLink then fills in the default, so empty
    // parameters cannot be stored as such.
    w.Text("GWPARAMS", p.GWParams);
    w.Close();
  }
}

void WriteFilter(TRuleWriter& w, const TContentFilterItem& item) {
  w.Open(kFilterTag);
  w.Bool("ACTIVE", item.Active);
  w.Text("TITLE", item.Title);
  w.NumberIfSet("ID", item.ContentID);
  w.Bool("READONLY", item.ReadOnly);
  // The relative order of the conditions has to be kept, since the reader rebuilds the list from
  // it; their place among the other elements is free.
  for (const TContentFilterCondition& c : item.Conditions) WriteCondition(w, c);
  const TContentFilterActions& a = item.Action;
  w.Bool("ACCEPT", a.Accept);
  w.Bool("REJECT", a.Reject);
  w.Bool("DELETE", a.Delete);
  w.Number("ENCRYPT", a.Encrypt ? 1 : 0);
  w.Number("PRIORITY", a.Priority);
  w.Number("FLAGS", a.MessageFlags);
  w.Number("SCORE", a.Score);
  w.Number("MARKSPAM", a.Spam);
  // Inverted to match ReadFilter, which negates it again.
  w.Bool("STOP", !a.NextFilter);
  w.Bool("EXECUTE", a.Execute);
  w.Text("EXECUTEFILTER", a.ExternalFilterFile);
  w.NumberIfSet("EXTERNALFILTERTYPE", a.ExternalFilterType);
  w.Text("FORWARD", a.ForwardMessageTo);
  w.Bool("TARPITSENDER", a.TarpitIP);
  w.Bool("FIXRFC822", a.FixRFC822);
  w.Bool("SMTPRESPONSE", a.SMTPResponse);
  w.Text("SMTPMESSAGE", a.SMTPMessage);
  w.Bool("STRIPALL", a.StripAll);
  w.Bool("SKIPARCHIVE", a.SkipArchive);
  w.Bool("MOVETOARCHIVE", a.MoveToArchive);
  w.Bool("COPYTOARCHIVE", a.CopyToArchive);
  // Text is written only if the flag is set, and a set flag with an empty text writes nothing; in
  // both cases the action is off after reloading.
  if (a.Folder) w.Text("MOVETOFOLDER", a.FolderText);
  if (a.CopyToFolder) w.Text("COPYTOFOLDER", a.CopyToFolderText);
  if (a.MoveToFolder) w.Text("MOVECOPYTOFOLDER", a.MoveToFolderText);
  WriteBlocks(w, a);
  w.Close();
}

// ---- loading --------------------------------------------------------------------

// Reads one rule file into Filters. Without content (missing, empty or
// unreadable, or refused by the XML reader) it reads nothing and gives False.
TRuleFileRead ReadRuleFile(const std::string& fileName, TContentFilters& filters, bool append) {
  TRuleFileRead r;
  if (fileName.empty() || !FileExistsUtf8(fileName, true)) return r;
  // Set before reading, so a file that is there but gives nothing differs from a missing one. The
  // holder's ReLoad uses that: Exists without IsRuleFile can keep the current rule set in force,
  // whereas a missing file is simply no rules.
  r.Exists = true;
  TXMLObject document;
  try {
    // Starts as true, so a read that never reports completeness counts as cut short.
    bool shortRead = true;
    const std::string text = LoadFileToString(fileName, false, true, true, &shortRead);
    // A partial read is refused before parsing, and Filters has not been touched at this point, so
    // a failure here leaves it as the caller had it.
    if (shortRead || text.empty() || !document.ParseXML(text)) return r;
  } catch (const std::exception&) {
    // The reader's limits refuse the file as a whole.
    return r;
  }
  r.HasContent = true;
  // Separate from Result: a CONTENTFILTER root with no children is a proper, empty rule file
  // (IsRuleFile true, Result false), while XML with another root is not a rule file at all.
  r.IsRuleFile = FirstChild(document, kRootTag) != nullptr;
  r.Result = ParseContentFiltersXML(document, filters, append);
  return r;
}

}  // namespace

// Returns true only if at least one filter was read. On false, Filters is empty without Append and
// unchanged with it.
bool ParseContentFiltersXML(const TXMLObject& Document, TContentFilters& Filters, bool Append) {
  if (!Append) ClearContentFilters(Filters);
  const TXMLObject* root = FirstChild(Document, kRootTag);
  if (!root || root->Children().empty()) return false;
  Filters.reserve(Filters.size() + root->Children().size());
  // Every child is a filter, whatever its tag.
  for (const TXMLObject* node : root->Children()) Filters.push_back(ReadFilter(*node));
  return true;
}

std::string ContentFiltersXML(const TContentFilters& Filters) {
  // About 400 bytes a filter.
  TRuleWriter w(Filters.size() * 512 + 64);
  // An empty list gives no filter elements, and reading that text back makes
  // ParseContentFiltersXML return false.
  w.Open(kRootTag);
  for (const TContentFilterItem& item : Filters) WriteFilter(w, item);
  w.Close();
  std::string text = kXMLDeclarationLine;
  text += w.Take();
  return text;
}

bool SaveContentFiltersFile(const std::string& FileName, const TContentFilters& Filters) {
  // The whole text is built in memory before the file is touched.
  return SaveStringToFile(ContentFiltersXML(Filters), FileName, false, false, true, true);
}

void ClearContentFilters(TContentFilters& Filters) { Filters.clear(); }

std::string ContentFiltersConfigFile(const std::string& name) { return ServerSettings().ConfigPath + name; }

// Filters is replaced, not extended, whatever the outcome. The returned record keeps the state of
// both files; with WithSystem false, its System part stays at its defaults.
TRuleSetLoad LoadContentFilterFiles(const std::string& FileName, TContentFilters& Filters, bool WithSystem) {
  ClearContentFilters(Filters);
  TRuleSetLoad load;
  if (WithSystem) {
    // Read first because filters are tried in list order, which puts the system rules ahead of the
    // user's.
    load.System = ReadRuleFile(ContentFiltersConfigFile(kContentSystemFileName), Filters, false);
    if (load.System.HasContent) load.Result = load.System.Result;
  }
  // WithSystem doubles as the append flag: with 2 system filters and 3 user filters the list ends
  // up with 5, system ones first.
  load.User = ReadRuleFile(FileName, Filters, WithSystem);
  // A user file with content decides the result, replacing the system file's; one that is missing
  // or unreadable leaves the system's result standing.
  if (load.User.HasContent) load.Result = load.User.Result;
  return load;
}

bool LoadContentFiltersFile(const std::string& FileName, TContentFilters& Filters, bool WithSystem) {
  return LoadContentFilterFiles(FileName, Filters, WithSystem).Result;
}

}  // namespace gs
