// Unit XMLUnit: the in-memory XML element tree, its tolerant parser and
// writer, scanning of XML text without a tree, and HTML to text.
//
// Text in a node's value and in attribute values is held in its escaped
// form; reading with xetXML unescapes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "NodePool.h"
#include "VclBase.h"

namespace gs {

enum TXMLObjectType : uint8_t { xtNone, xtEndTag, xtPartTag, xtXMLDeclaration };
enum TXMLEncodeType : uint8_t { xetXML, xetNone };
enum TXMLDataType : uint8_t { xdtPCDATA, xdtCDATA };

struct TXMLAttribute {
  std::string Item;   // name
  std::string Value;  // stored (normally escaped) form
};
using TXMLAttributes = std::vector<TXMLAttribute>;

class TXMLObject;
// References to nodes; a node's own child array owns what it holds.
using TXMLChildren = std::vector<TXMLObject*>;
using PXMLObject = TXMLObject**;

class TXMLObject : public TObject {
public:
  // Elements nested deeper than this make a parse fail.
  static constexpr int32_t MaxParseDepth = 1000;

  explicit TXMLObject(const std::string& InXML = std::string());
  // Deep copy; BinarySafeCDATA is not copied.
  TXMLObject(const TXMLObject& XML);
  TXMLObject& operator=(const TXMLObject&) = delete;
  ~TXMLObject() override;

  // Nodes come from the node pool: a parse makes one per element.
  static void* operator new(size_t size) { return TNodePool::Allocate(size); }
  static void operator delete(void* p, size_t size) noexcept { TNodePool::Free(p, size); }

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
  std::string* GetAttribute(const std::string& Attribute, bool CaseInsensitive = false);
  bool DeleteAttribute(const std::string& Attribute, bool CaseInsensitive = false, int32_t AIndex = -1);

  // ---- values ----------------------------------------------------------------
  void SetValue(const std::string& Value, TXMLEncodeType Encode = xetXML, TXMLDataType ValueDataType = xdtPCDATA);
  std::string Value(TXMLEncodeType Decode = xetXML) const;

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
  const std::string& AsRawString() const { return FValue; }
  void SetAsRawString(const std::string& v) { FValue = v; }
  const std::string& XMLValue() const { return FValue; }
  void SetXMLValue(const std::string& v) { FValue = v; }
  std::string AsXML() const { return XML(true, true, 0); }
  void SetAsXML(const std::string& v) { ParseXML(v, false, false); }
  const TXMLChildren& Children() const { return FChildren; }
  TXMLAttributes& Attributes() { return FAttributes; }
  const TXMLAttributes& Attributes() const { return FAttributes; }
  const std::string& XMLTagName() const { return FTagName; }
  void SetXMLTagName(const std::string& v) { FTagName = v; }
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
  bool Matches(const TXMLObject* child, size_t position, const std::string& TagName,
               const struct TXPathCondition* cond) const;
  void AppendXML(std::string& out, bool Format, int32_t Level) const;

  TXMLChildren FChildren;  // owned
  TXMLAttributes FAttributes;
  std::string FValue;
  std::string FTagName;
  bool FNSTag = false;
  TXMLObjectType FType = xtNone;
  TXMLDataType FDataType = xdtPCDATA;
  bool FBinarySafeCDATA = false;
};

std::string XMLEncodeText(const std::string& Text, TXMLEncodeType Encode = xetXML, bool HTML = false);
std::string XMLDecodeText(const std::string& Text, TXMLEncodeType Decode = xetXML);
std::string XMLDecodeEntities(const std::string& Text);
std::string XMLChildValue(const TXMLObject* Parent, const std::string& TagName, TXMLEncodeType Decode,
                          const std::string& Default, bool DefaultIfEmpty, bool* Found = nullptr);
std::string BoolToDigit(bool B);
bool TextToBool(const std::string& S);
std::string IntToStrOrEmpty(int32_t N);
bool IsValidXMLName(const std::string& S);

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
// The link search of the mail-format helpers, which sit above this unit;
// they register it at start-up. Without it no link is appended.
using TExtractURLFunc = std::string (*)(const std::string& Text, const std::string& Prefix, intptr_t StartPos,
                                        int32_t StopMode, intptr_t* EndPos);
void SetExtractURLFunc(TExtractURLFunc func);
std::string HTMLToPlainText(const std::string& Text, bool AppendLink, bool BreakAsSpace, bool DecodeEntities);

}  // namespace gs
