// Unit JSONUnit: a small JSON object model with a tolerant parser and a
// compact generator. Text outside the tree is 8-bit (UTF-8); string values
// inside the tree are UTF-16.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Components/Lib/NodePool.h"
#include "platform/VclBase.h"

namespace gs {

// Raised by the typed getters when an item is of another kind.
class EInvalidCast : public Exception {
public:
  using Exception::Exception;
};

enum TjxJSONtypes : uint8_t { jsBase, jsNumber, jsString, jsBoolean, jsNull, jsList, jsObject };

// Names and string values inside a tree. A parse makes one per member and
// string value, so it takes 16 bytes: up to seven units are held inline,
// longer texts in storage from the node pool, or, in a parsed tree, in the
// parse's arena (borrowed: never freed by the text).
class TjxWideText {
public:
  // Texts this short are held in the text itself.
  static constexpr size_t kInlineUnits = 7;

  TjxWideText() = default;
  TjxWideText(const TjxWideText&) = delete;
  TjxWideText& operator=(const TjxWideText&) = delete;
  ~TjxWideText() { Release(); }

  size_t size() const { return FInlineSize >= kBorrowed ? HeapSize() : FInlineSize; }
  const char16_t* data() const { return FInlineSize >= kBorrowed ? HeapData() : FInline; }
  std::u16string_view view() const { return {data(), size()}; }
  operator std::u16string_view() const { return view(); }

  void assign(const char16_t* text, size_t n) { std::copy(text, text + n, Prepare(n)); }
  void assign(std::u16string_view text) { assign(text.data(), text.size()); }
  // Bytes taken as code units one for one (ASCII text).
  void assignBytes(const char* text, size_t n) {
    char16_t* d = Prepare(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(text[i]);
  }
  TjxWideText& operator=(std::u16string_view text) {
    assign(text);
    return *this;
  }
  // Points at n units that outlive this text (a parse's arena); a text
  // short enough to be held inline is copied.
  void borrow(const char16_t* text, size_t n) {
    if (n <= kInlineUnits) {
      assign(text, n);
      return;
    }
    if (n > UINT32_MAX) throw std::length_error("JSON text too long");
    Release();
    SetOutside(text, static_cast<uint32_t>(n), kBorrowed);
  }

private:
  static constexpr uint8_t kOnHeap = 0xFF;
  static constexpr uint8_t kBorrowed = 0xFE;

  const char16_t* HeapData() const {
    const char16_t* p;
    std::memcpy(&p, FInline, sizeof(p));
    return p;
  }
  uint32_t HeapSize() const {
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<const char*>(FInline) + sizeof(char16_t*), sizeof(n));
    return n;
  }
  // Room for n units, the old text released (the new one may not overlap it).
  char16_t* Prepare(size_t n) {
    if (n > UINT32_MAX) throw std::length_error("JSON text too long");
    char16_t* heap = n > kInlineUnits ? static_cast<char16_t*>(TNodePool::Allocate(n * sizeof(char16_t))) : nullptr;
    Release();
    if (!heap) {
      FInlineSize = static_cast<uint8_t>(n);
      return FInline;
    }
    SetOutside(heap, static_cast<uint32_t>(n), kOnHeap);
    return heap;
  }
  void SetOutside(const char16_t* text, uint32_t n, uint8_t kind) {
    std::memcpy(FInline, &text, sizeof(text));
    std::memcpy(reinterpret_cast<char*>(FInline) + sizeof(text), &n, sizeof(n));
    FInlineSize = kind;
  }
  void Release() noexcept {
    if (FInlineSize == kOnHeap) TNodePool::Free(const_cast<char16_t*>(HeapData()), HeapSize() * sizeof(char16_t));
    FInlineSize = 0;
  }

  // Inline units, or the heap pointer and the size.
  char16_t FInline[kInlineUnits] = {};
  uint8_t FInlineSize = 0;  // kOnHeap: the text is on the heap; kBorrowed: in an arena
};
static_assert(sizeof(TjxWideText) == 16);

// The value of a node as a variant: null (monostate), a Boolean, an integer
// (only as a field index), a number or a UTF-16 string.
using TjxVariant = std::variant<std::monostate, bool, int32_t, double, std::u16string>;

class TjxJSONbase : public TObject {
public:
  TjxJSONbase() = default;
  TjxJSONbase(const TjxJSONbase&) = delete;
  TjxJSONbase& operator=(const TjxJSONbase&) = delete;

  // Values made one by one come from the node pool. A parse places its
  // values in an arena that the tree's root keeps: deleting such a value
  // ends its life and frees nothing.
  static void* operator new(size_t size) { return TNodePool::Allocate(size); }
  static void operator delete(void* p, size_t size) noexcept { TNodePool::Free(p, size); }

  virtual TjxVariant GetValue() const { return {}; }
  virtual void SetValue(const TjxVariant&) {}
  virtual TjxJSONbase* GetChild(int32_t) const { return nullptr; }
  // Takes ownership of AValue (it is freed when idx is out of range).
  virtual void SetChild(int32_t, std::unique_ptr<TjxJSONbase>) {}
  virtual int32_t GetCount() const { return 0; }
  virtual TjxJSONbase* GetField(const TjxVariant&) { return this; }
  virtual TjxJSONtypes SelfType() const { return jsBase; }
  virtual std::string SelfTypeName() const;

  // Properties.
  TjxVariant Value() const { return GetValue(); }
  int32_t Count() const { return GetCount(); }
  TjxJSONbase* Field(const TjxVariant& name) { return GetField(name); }
  TjxJSONbase* Field(const char16_t* name) { return GetField(TjxVariant(std::u16string(name))); }
  TjxJSONbase* Child(int32_t idx) const { return GetChild(idx); }
};

class TjxJSONnumber : public TjxJSONbase {
public:
  static std::unique_ptr<TjxJSONnumber> Generate(double AValue);
  TjxVariant GetValue() const override { return FValue; }
  void SetValue(const TjxVariant& v) override;
  TjxJSONtypes SelfType() const override { return jsNumber; }
  double AsDouble() const { return FValue; }

private:
  friend class TjxJSONParser;
  double FValue = 0;
};

class TjxJSONstring : public TjxJSONbase {
public:
  static std::unique_ptr<TjxJSONstring> Generate(const std::u16string& wsValue);
  TjxVariant GetValue() const override { return std::u16string(FValue.data(), FValue.size()); }
  void SetValue(const TjxVariant& v) override;
  TjxJSONtypes SelfType() const override { return jsString; }
  std::u16string_view AsWide() const { return FValue; }

private:
  friend class TjxJSONParser;
  TjxWideText FValue;
};

class TjxJSONboolean : public TjxJSONbase {
public:
  static std::unique_ptr<TjxJSONboolean> Generate(bool AValue);
  TjxVariant GetValue() const override { return FValue; }
  void SetValue(const TjxVariant& v) override;
  TjxJSONtypes SelfType() const override { return jsBoolean; }
  bool AsBool() const { return FValue; }

private:
  friend class TjxJSONParser;
  bool FValue = false;
};

class TjxJSONnull : public TjxJSONbase {
public:
  TjxJSONtypes SelfType() const override { return jsNull; }
};

// Called for each element by ForEach; clearing Continue stops the walk.
using TjxJSONFuncEnum =
    std::function<void(const std::string& ElName, TjxJSONbase* Elem, void* data, bool& Continue)>;

class TjxJSONcustomlist : public TjxJSONbase {
public:
  ~TjxJSONcustomlist() override;

  int32_t GetCount() const override { return static_cast<int32_t>(fList.size()); }
  TjxJSONbase* GetChild(int32_t idx) const override;
  void SetChild(int32_t idx, std::unique_ptr<TjxJSONbase> AValue) override;
  TjxJSONbase* GetField(const TjxVariant& AName) override;

  virtual TjxJSONbase* ElementAt(int32_t idx, std::string& name);
  virtual int32_t AddItem(std::unique_ptr<TjxJSONbase> obj);
  virtual void DeleteItem(int32_t idx);
  virtual int32_t IndexOfItem(const TjxJSONbase* obj) const;
  virtual int32_t getInt(int32_t idx);
  virtual std::string getString(int32_t idx);
  virtual std::u16string getWideString(int32_t idx);
  virtual double getDouble(int32_t idx);
  virtual bool getBoolean(int32_t idx);

  void ForEach(const TjxJSONFuncEnum& fnCallBack, void* pUserData);

protected:
  friend class TjxJSONParser;
  bool InRange(int32_t idx) const { return idx >= 0 && idx < GetCount(); }
  // In a parsed tree, the items and the array live in the parse's arena.
  TNodeArray<std::unique_ptr<TjxJSONbase>> fList;
};

class TjxJSONlist : public TjxJSONcustomlist {
public:
  static std::unique_ptr<TjxJSONlist> Generate();
  TjxJSONtypes SelfType() const override { return jsList; }

  int32_t Add(std::unique_ptr<TjxJSONbase> obj) { return AddItem(std::move(obj)); }
  int32_t Add(double nmb);
  int32_t Add(int32_t inmb);
  int32_t Add(bool b);
  int32_t Add(const std::string& s);
  int32_t Add(const char* s) { return Add(std::string(s)); }
  int32_t Add(const std::u16string& ws);
  void Delete(int32_t idx) { DeleteItem(idx); }
  int32_t IndexOf(const TjxJSONbase* obj) const { return IndexOfItem(obj); }

private:
  friend class TjxJSONParser;
};

// One object member: a name and its (owned) value.
class TjxJSONobjectmethod : public TjxJSONbase {
public:
  static std::unique_ptr<TjxJSONobjectmethod> Generate(const std::u16string& aname,
                                                       std::unique_ptr<TjxJSONbase> aobj);
  TjxJSONbase* ObjValue() const { return FValue.get(); }
  void SetObjValue(std::unique_ptr<TjxJSONbase> v) { FValue = std::move(v); }
  std::u16string_view Name() const { return FName; }
  void SetName(const std::u16string& name) { FName.assign(name.data(), name.size()); }

private:
  friend class TjxJSONParser;
  friend class TjxJSONobject;
  std::unique_ptr<TjxJSONbase> FValue;
  TjxWideText FName;
};

struct TjxBalNode;
using PjxBalNode = TjxBalNode*;
struct TjxBalNode {
  PjxBalNode left = nullptr;
  PjxBalNode right = nullptr;
  uint8_t level = 0;
  int32_t key = 0;  // the member's position in the object
  std::u16string nm;
};

// AA tree mapping member names to the position of their first member.
class TjxBalTree : public TObject {
public:
  TjxBalTree();
  ~TjxBalTree() override;
  TjxBalTree(const TjxBalTree&) = delete;
  TjxBalTree& operator=(const TjxBalTree&) = delete;

  void Clear();
  bool Insert(std::u16string_view ws, int32_t x);
  bool Delete(std::u16string_view ws);
  int32_t IndexOf(std::u16string_view ws) const;
  std::string counters() const;
  // Applies f to the stored position of every node.
  void ForEachKey(const std::function<void(int32_t&)>& f);

private:
  void FreeNodes(PjxBalNode t);
  bool InsertAt(PjxBalNode& t, std::u16string_view ws, int32_t x);
  bool DeleteAt(PjxBalNode& t, std::u16string_view ws);
  void Skew(PjxBalNode& t);
  void Split(PjxBalNode& t);

  // The sentinel lives in the tree itself: every parsed object has a tree,
  // and a separate allocation each was a large part of parsing.
  TjxBalNode fbottomNode;
  PjxBalNode fdeleted = nullptr;
  PjxBalNode flast = nullptr;
  PjxBalNode fbottom = nullptr;
  PjxBalNode froot = nullptr;
};

class TjxJSONobject : public TjxJSONcustomlist {
public:
  explicit TjxJSONobject(bool bUseHash = true) : FUseHash(bUseHash) {}
  static std::unique_ptr<TjxJSONobject> Generate(bool AUseHash = true);
  TjxJSONtypes SelfType() const override { return jsObject; }

  int32_t Add(const std::u16string& aname, std::unique_ptr<TjxJSONbase> aobj);
  int32_t Add(const std::u16string& aname, double nmb);
  int32_t Add(const std::u16string& aname, int32_t inmb);
  int32_t Add(const std::u16string& aname, bool b);
  int32_t Add(const std::u16string& aname, const std::string& s);
  int32_t Add(const std::u16string& aname, const char* s) { return Add(aname, std::string(s)); }
  int32_t Add(const std::u16string& aname, const std::u16string& ws);
  void Delete(int32_t idx) { DeleteItem(idx); }

  int32_t IndexOfName(const std::u16string& aname) const;
  int32_t IndexOfObject(const TjxJSONbase* aobj) const;
  TjxJSONbase* OldGetField(const std::u16string& nm) const;
  void OldSetField(const std::u16string& nm, std::unique_ptr<TjxJSONbase> AValue);
  TjxJSONbase* GetField(const TjxVariant& AName) override;
  std::u16string GetNameOf(int32_t idx) const;
  TjxJSONbase* GetFieldByIndex(int32_t idx) const;
  void SetFieldByIndex(int32_t idx, std::unique_ptr<TjxJSONbase> AValue);

  TjxJSONbase* ElementAt(int32_t idx, std::string& name) override;
  int32_t AddItem(std::unique_ptr<TjxJSONbase> obj) override;
  void DeleteItem(int32_t idx) override;
  void SetChild(int32_t idx, std::unique_ptr<TjxJSONbase> AValue) override;

  int32_t getInt(int32_t idx) override;
  std::string getString(int32_t idx) override;
  std::u16string getWideString(int32_t idx) override;
  double getDouble(int32_t idx) override;
  bool getBoolean(int32_t idx) override;
  int32_t getInt(const std::string& nm);
  std::string getString(const std::string& nm);
  std::u16string getWideString(const std::string& nm);
  double getDouble(const std::string& nm);
  bool getBoolean(const std::string& nm);

  // Properties.
  TjxJSONbase* FieldByIndex(int32_t idx) const { return GetFieldByIndex(idx); }
  std::u16string NameOf(int32_t idx) const { return GetNameOf(idx); }
  bool UseHash() const { return FUseHash; }
  void SetUseHash(bool v);
  TjxBalTree& HashTable();

private:
  friend class TjxJSONParser;
  const TjxJSONobjectmethod* MemberAt(int32_t idx) const;
  // The index is built on the first lookup by name and kept in step from
  // then on, so objects that are only parsed and written never pay for it.
  void EnsureIndex() const;
  void InvalidateIndex();
  // Made with the index: most parsed objects are never looked up by name.
  mutable std::unique_ptr<TjxBalTree> ht;
  mutable bool FIndexBuilt = false;
  bool FUseHash;
};

// Whole-text parse and generate.
class TjxJSON {
public:
  // Nesting deeper than this fails the parse.
  static constexpr int32_t MaxDepth = 1000;
  // The first JSON value of txt; nil for an empty text or a syntax error.
  static std::unique_ptr<TjxJSONbase> ParseText(const std::string& txt);
  static std::string GenerateText(const TjxJSONbase* obj);
};

}  // namespace gs
