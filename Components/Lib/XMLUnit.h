// Unit XMLUnit: the in-memory XML element tree, its tolerant parser and
// writer, scanning of XML text without a tree, and HTML to text.
//
// Text in a node's value and in attribute values is held in its escaped
// form; reading with xetXML unescapes it.
//
// Storage: a parse places the nodes it makes, their names, texts and arrays
// in one arena, which the node parsed into keeps until its children are
// cleared or it is destroyed. Such nodes are never freed one by one; what is
// changed on them later gets storage of its own. Nodes cannot leave the tree
// they belong to (nothing hands out a child's ownership), so the arena
// outlives every node in it. Every call that can give a parsed node storage
// of its own (or hands out its arrays or texts for writing) marks its arena
// as changed; the nodes of an unchanged arena own nothing and are dropped
// with its memory, without a walk through the tree.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "Components/Lib/NodePool.h"
#include "platform/VclBase.h"

namespace gs {

enum TXMLObjectType : uint8_t { xtNone, xtEndTag, xtPartTag, xtXMLDeclaration };
enum TXMLEncodeType : uint8_t { xetXML, xetNone };
enum TXMLDataType : uint8_t { xdtPCDATA, xdtCDATA };

// A node's name or text. It owns its bytes, or, in a parsed tree, borrows
// them from the parse's arena (which the tree keeps alive). Copies own.
class TXMLText {
public:
  TXMLText() = default;
  TXMLText(const TXMLText& other) { assign(other.view()); }
  TXMLText(TXMLText&& other) noexcept
      : FData(std::exchange(other.FData, nullptr)),
        FSize(std::exchange(other.FSize, 0)),
        FOwned(std::exchange(other.FOwned, false)) {}
  TXMLText& operator=(const TXMLText& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  TXMLText& operator=(TXMLText&& other) noexcept {
    if (this != &other) {
      release();
      FData = std::exchange(other.FData, nullptr);
      FSize = std::exchange(other.FSize, 0);
      FOwned = std::exchange(other.FOwned, false);
    }
    return *this;
  }
  explicit TXMLText(std::string_view text) { assign(text); }
  TXMLText& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  ~TXMLText() { release(); }

  std::string_view view() const { return {FData, FSize}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  bool empty() const { return FSize == 0; }
  size_t size() const { return FSize; }
  const char* data() const { return FData; }

  void assign(std::string_view text) {
    if (text.size() > UINT32_MAX) throw std::length_error("XML text too long");
    char* p = nullptr;
    if (!text.empty()) {
      p = static_cast<char*>(TNodePool::Allocate(text.size()));
      std::memcpy(p, text.data(), text.size());
    }
    release();
    FData = p;
    FSize = static_cast<uint32_t>(text.size());
    FOwned = p != nullptr;
  }
  // Points at bytes that outlive this text (a parse's arena).
  struct TBorrowed {};
  TXMLText(const char* data, size_t size, TBorrowed) : FData(size ? data : nullptr), FSize(static_cast<uint32_t>(size)) {
    if (size > UINT32_MAX) throw std::length_error("XML text too long");
  }
  // The same for a piece of a text whose size is known to fit.
  struct TPieceOfChecked {};
  TXMLText(const char* data, size_t size, TPieceOfChecked) noexcept : FData(data), FSize(static_cast<uint32_t>(size)) {}
  void borrow(const char* data, size_t size) {
    if (size > UINT32_MAX) throw std::length_error("XML text too long");
    release();
    FData = size ? data : nullptr;
    FSize = static_cast<uint32_t>(size);
  }
  void clear() {
    release();
    FData = nullptr;
    FSize = 0;
  }

private:
  void release() noexcept {
    if (FOwned) TNodePool::Free(const_cast<char*>(FData), FSize);
    FOwned = false;
  }
  const char* FData = nullptr;
  uint32_t FSize = 0;
  bool FOwned = false;
};

inline bool operator==(const TXMLText& a, std::string_view b) { return a.view() == b; }
inline std::ostream& operator<<(std::ostream& out, const TXMLText& text) { return out << text.view(); }

// The dynamic arrays of a node (see TNodeArray): a parse hands them storage
// from its arena.
template <class T>
using TXMLArray = TNodeArray<T>;

struct TXMLAttribute {
  TXMLText Item;   // name
  TXMLText Value;  // stored (normally escaped) form
};
using TXMLAttributes = TXMLArray<TXMLAttribute>;

class TXMLObject;
struct TXMLArena;
// References to nodes; a node's own child array owns what it holds.
using TXMLChildren = TXMLArray<TXMLObject*>;
using PXMLObject = TXMLObject**;

class TXMLObject : public TObject {
public:
  // Elements nested deeper than this make a parse fail.
  static constexpr int32_t MaxParseDepth = 1000;

  TXMLObject() = default;
  explicit TXMLObject(const std::string& InXML);
  // Deep copy; BinarySafeCDATA is not copied.
  TXMLObject(const TXMLObject& XML);
  TXMLObject& operator=(const TXMLObject&) = delete;
  ~TXMLObject() override;

  // Nodes made one by one come from the node pool; a parse places its nodes
  // in its arena.
  static void* operator new(size_t size) { return TNodePool::Allocate(size); }
  static void* operator new(size_t, void* where) noexcept { return where; }
  static void operator delete(void* p, size_t size) noexcept { TNodePool::Free(p, size); }
  static void operator delete(void*, void*) noexcept {}

  void Reset();
  void Delete() { Reset(); }
  void ClearChildren();
  void ClearAttributes() { FAttributes.clear(); }

  // ---- children --------------------------------------------------------------
  TXMLObject* AddChild(const std::string& TagName, const std::string& Value, TXMLEncodeType Encode = xetXML,
                       TXMLDataType ValueDataType = xdtPCDATA);
  TXMLObject* AddChild(const std::string& TagName, const char* Value, TXMLEncodeType Encode = xetXML,
                       TXMLDataType ValueDataType = xdtPCDATA) {
    return AddChild(TagName, std::string(Value), Encode, ValueDataType);
  }
  TXMLObject* AddChild(std::unique_ptr<TXMLObject> Value);
  TXMLObject* AddChild(const std::string& TagName, int32_t Value);
  TXMLObject* AddChild(const std::string& TagName, bool Value);
  void AddChilds(const std::string& TagName, const std::string& Value, TXMLEncodeType Encode = xetXML,
                 TXMLDataType ValueDataType = xdtPCDATA);
  TXMLObject* SetChild(const std::string& TagName, const std::string& Value, TXMLEncodeType Encode = xetXML,
                       TXMLDataType ValueDataType = xdtPCDATA);
  TXMLObject* Child(const std::string& TagName, const std::string& XPathCond = std::string()) const;
  TXMLChildren ChildArray(const std::string& TagName, const std::string& XPathCond = std::string()) const;
  static void AddChildIfSet(TXMLObject* Node, const std::string& TagName, const std::string& Value,
                            TXMLEncodeType Encode = xetXML);

  // ---- attributes ------------------------------------------------------------
  void AddAttribute(const std::string& Attribute, const std::string& Value, TXMLEncodeType Encode = xetXML,
                    bool Find = true, bool CaseInsensitive = false);
  std::string Attribute(const std::string& Attribute, TXMLEncodeType Decode = xetXML,
                        bool CaseInsensitive = false) const;
  TXMLText* GetAttribute(const std::string& Attribute, bool CaseInsensitive = false);
  bool DeleteAttribute(const std::string& Attribute, bool CaseInsensitive = false, int32_t AIndex = -1);

  // ---- values ----------------------------------------------------------------
  void SetValue(const std::string& Value, TXMLEncodeType Encode = xetXML, TXMLDataType ValueDataType = xdtPCDATA);
  std::string Value(TXMLEncodeType Decode = xetXML) const;
  // Value(xetXML) without a copy where nothing is to be decoded: a view of
  // the stored text (valid while the node lives unchanged); else the
  // decoded text, held in scratch.
  std::string_view ValueView(std::string& scratch) const;

  // ---- paths -----------------------------------------------------------------
  std::string XPath(const std::string& Path, TXMLEncodeType Decode = xetXML, PXMLObject PXML = nullptr,
                    bool Create_ = false);
  TXMLChildren XPathArray(const std::string& Path) const;
  void SetXPath(const std::string& Path, const std::string& Val);

  bool Sanitize(bool bFix);

  // ---- text and files --------------------------------------------------------
  // Appends the parsed text to this node. False (and the node as it was) when
  // nesting goes deeper than MaxParseDepth.
  bool ParseXML(const std::string& XML, bool ParseXMLDeclaration = false, bool ABinarySafeCDATA = false);
  // False for a missing, unreadable or empty file (a UTF-8 byte-order mark is
  // removed), and when the parse fails.
  bool ParseXMLFile(const std::string& FileName, bool ParseXMLDeclaration = false, bool UTF8 = true);
  // The node parsed from a file (UTF-8 name); empty when it cannot be read.
  static std::unique_ptr<TXMLObject> CreateFromFile(const std::string& InFile);
  std::string XML(bool Format = true, bool ID = true, int32_t Level = 0) const;
  // False, writing nothing, for a tree that writes as nothing.
  bool SaveToFile(const std::string& FileName, bool Format = true, bool ID = true, bool Safe = true,
                  bool UTF8 = true) const;
  // XPath (decoded) of the parsed file; empty when the file cannot be read.
  static std::string ReadAttribut(const std::string& Filename, const std::string& AXPath);

  // ---- properties ------------------------------------------------------------
  int32_t AsInteger() const;
  void SetAsInteger(int32_t v);
  bool AsBoolean() const;
  void SetAsBoolean(bool v);
  std::string AsString() const { return Value(xetXML); }
  void SetAsString(const std::string& v) { SetValue(v, xetXML, xdtPCDATA); }
  std::string AsRawString() const { return StoredValue(); }
  void SetAsRawString(const std::string& v) { SetXMLValue(v); }
  std::string XMLValue() const { return StoredValue(); }
  void SetXMLValue(const std::string& v) {
    Touch();
    FValue.assign(v);
    FValueUnescaped = false;
  }
  std::string AsXML() const { return XML(true, true, 0); }
  void SetAsXML(const std::string& v) { ParseXML(v, false, false); }
  // The children may be reordered in place through the writable array (it
  // owns what it holds); take one out with RemoveChild or DetachChild.
  TXMLChildren& Children() {
    Touch();
    return FChildren;
  }
  const TXMLChildren& Children() const { return FChildren; }
  // Frees the child at Index; False when there is none.
  bool RemoveChild(size_t Index);
  // Takes the child at Index out and hands it over; null when there is none.
  // A parsed node comes back as a copy of its own (its memory belongs to the
  // parse's arena).
  std::unique_ptr<TXMLObject> DetachChild(size_t Index);
  TXMLAttributes& Attributes() {
    Touch();
    return FAttributes;
  }
  const TXMLAttributes& Attributes() const { return FAttributes; }
  std::string XMLTagName() const { return FTagName.str(); }
  // The tag name without a copy; valid while the node and its name live.
  std::string_view XMLTagView() const { return FTagName.view(); }
  void SetXMLTagName(const std::string& v) {
    Touch();
    FTagName.assign(v);
  }
  TXMLObjectType XMLType() const { return FType; }
  void SetXMLType(TXMLObjectType v) { FType = v; }
  TXMLDataType XMLDataType() const { return FDataType; }
  void SetXMLDataType(TXMLDataType v) { FDataType = v; }
  bool XMLNSTag() const { return FNSTag; }
  void SetXMLNSTag(bool v) { FNSTag = v; }
  bool BinarySafeCDATA() const { return FBinarySafeCDATA; }
  void SetBinarySafeCDATA(bool v) { FBinarySafeCDATA = v; }

private:
  friend class TXMLParser;
  // A node a parse places in arena; an element's name lies there too.
  explicit TXMLObject(TXMLArena* arena) noexcept : FArena(arena), FInArena(true) {}
  TXMLObject(TXMLArena* arena, const char* name, size_t nameSize, bool nsTag, bool binarySafeCDATA) noexcept
      : FTagName(name, nameSize, TXMLText::TPieceOfChecked{}),
        FArena(arena),
        FNSTag(nsTag),
        FBinarySafeCDATA(binarySafeCDATA),
        FInArena(true) {}
  bool Matches(const TXMLObject* child, size_t position, std::string_view TagName,
               const struct TXPathCondition* cond) const;
  void AppendXML(std::string& out, bool Format, int32_t Level) const;
  // The value in its stored (escaped) form.
  std::string StoredValue() const;
  void AppendStoredValue(std::string& out) const;
  bool StoredValueIs(std::string_view v) const { return FValueUnescaped ? StoredValue() == v : FValue == v; }
  // Ends a child: a node placed in an arena is destroyed, its memory stays
  // with the arena; any other is deleted.
  static void DestroyChild(TXMLObject* child) noexcept {
    // A parse places plain TXMLObject nodes only: no virtual call needed.
    if (child->FInArena) child->TXMLObject::~TXMLObject();
    else delete child;
  }
  void DestroyChildren() noexcept;
  void ReleaseArenas() noexcept;
  // Marks the arena of a parsed node as changed (see the top of this unit).
  void Touch() {
    if (FInArena) TouchArena();
  }
  void TouchArena() noexcept;

  TXMLChildren FChildren;  // owned
  TXMLAttributes FAttributes;
  TXMLText FValue;
  TXMLText FTagName;
  // For a node placed in an arena (FInArena): that arena, where parses into
  // this node register their arenas. For any other node: the first arena of
  // the parses into it; they hold its descendants (never this node's own
  // fields) and live until its children are cleared.
  TXMLArena* FArena = nullptr;
  bool FNSTag = false;
  TXMLObjectType FType = xtNone;
  TXMLDataType FDataType = xdtPCDATA;
  bool FBinarySafeCDATA = false;
  bool FInArena = false;
  // FValue holds the text itself, not its escaped form (a parsed CDATA
  // section, escaped only when the stored form is asked for).
  bool FValueUnescaped = false;
};

// The declaration line a document written with its ID starts with.
inline constexpr const char* kXMLDeclarationLine = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

std::string XMLEncodeText(const std::string& Text, TXMLEncodeType Encode = xetXML, bool HTML = false);
std::string XMLDecodeText(const std::string& Text, TXMLEncodeType Decode = xetXML);
std::string XMLDecodeEntities(const std::string& Text);
std::string XMLChildValue(const TXMLObject* Parent, const std::string& TagName, TXMLEncodeType Decode,
                          const std::string& Default, bool DefaultIfEmpty, bool* Found = nullptr);
std::string BoolToDigit(bool B);
bool TextToBool(const std::string& S);
std::string IntToStrOrEmpty(int32_t N);
bool IsValidXMLName(std::string_view S);
// The local name by which a namespaced tag also matches (Child and the
// paths): "a:ID" gives "ID", the text after the first colon up to the next
// one, trimmed. A name without a colon is its own local name.
std::string_view XMLLocalName(std::string_view Name);

// Fills Attributes from the first tag of Text; a non-empty Name keeps only
// attributes of that name.
void XMLParseAttributes(std::string_view Text, TXMLAttributes& Attributes, TXMLEncodeType Decode,
                        const std::string& Name = std::string());

// ---- scanning XML text without a tree ---------------------------------------

struct TXMLType {
  std::string Source;
  std::string Item;
  intptr_t Pos = 0;  // 1-based; 0 means from the start
};

bool XMLTypeInit(TXMLType& X, const std::string& Source, const std::string& Item);
bool XMLTypeSetItem(TXMLType& X, const std::string& Item);
void XMLTypeClear(TXMLType& X);
// False when the name is empty or the file does not open; a read error after
// opening raises EInOutError.
bool XMLTypeLoadFromFile(TXMLType& X, const std::string& FileName);
bool XMLTypeFirstTag(TXMLType& X, std::string& Name);
bool XMLTypeNextTag(TXMLType& X, std::string& Name);
bool XMLTypeFindFirst(TXMLType& X, const std::string& Item, std::string& Value, bool Whole = false,
                      TXMLEncodeType Decode = xetXML);
bool XMLTypeFindNext(TXMLType& X, std::string& Value, bool Whole = false, TXMLEncodeType Decode = xetXML);

std::string XMLFirstTagName(const std::string& Text);
std::string XMLGetAttribute(const std::string& Text, const std::string& Name, TXMLEncodeType Decode = xetXML);
std::string XMLGetValue(const std::string& Text, const std::string& Name, bool Whole = false,
                        TXMLEncodeType Decode = xetXML);
std::string XMLGetValues(const std::string& Text, const std::string& Name, bool Whole = false,
                         TXMLEncodeType Decode = xetXML, bool DropLastSeparator = false);

// Flags of HTMLToText.
constexpr int32_t htDecodeEntities = 1;
constexpr int32_t htLayout = 2;
constexpr int32_t htBreakAsSpace = 4;
std::string HTMLToText(const std::string& Text, int32_t Flags);
std::string HTMLToPlainText(const std::string& Text, bool AppendLink, bool BreakAsSpace, bool DecodeEntities);

}  // namespace gs
