// Unit JSONUnit: a small JSON object model with a tolerant parser and a
// compact generator. Text outside the tree is 8-bit (UTF-8); string values
// inside the tree are UTF-16.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <span>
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
// string value, so it takes 8 bytes and holds each text in the narrowest form
// that gives the same units back: up to seven units that all fit in a byte
// are held inline, one byte a unit; longer texts outside, behind a header
// of one to eight bytes, one byte a unit when every unit fits in one and
// two otherwise.
// Storage outside comes from the node pool, or, in a parsed tree, from the
// far end of the parse's arena blocks, where texts lie side by side with
// no padding (borrowed: never freed by the text).
class TjxWideText {
public:
  // Texts this short, of units below 256, are held in the text itself.
  static constexpr size_t kInlineUnits = 7;

  TjxWideText() = default;
  TjxWideText(const TjxWideText&) = delete;
  TjxWideText& operator=(const TjxWideText&) = delete;
  // The text moves with its storage; other is left empty.
  TjxWideText(TjxWideText&& other) noexcept { TakeFrom(other); }
  TjxWideText& operator=(TjxWideText&& other) noexcept {
    if (this != &other) {
      Release();
      TakeFrom(other);
    }
    return *this;
  }
  ~TjxWideText() { Release(); }

  size_t size() const { return IsInline() ? FBytes[0] >> 1 : ReadHeader(Outside()).units; }
  // f(std::u16string_view) for texts held two bytes a unit, otherwise
  // f(std::span<const uint8_t>), each byte one unit.
  template <class F>
  decltype(auto) Visit(F&& f) const {
    if (IsInline()) return f(std::span<const uint8_t>(FBytes + 1, size()));
    const uint8_t* h = Outside();
    const THeader header = ReadHeader(h);
    if (header.wide) return f(std::u16string_view(reinterpret_cast<const char16_t*>(h + header.bytes), header.units));
    return f(std::span<const uint8_t>(h + header.bytes, header.units));
  }
  // The units, converted to UTF-16 where they are held one byte each.
  std::u16string str() const {
    return Visit([](auto units) { return std::u16string(units.begin(), units.end()); });
  }
  bool equals(std::u16string_view text) const {
    return Visit([text](auto units) { return std::equal(units.begin(), units.end(), text.begin(), text.end()); });
  }

  // arena: where a text held outside goes (borrowed); the node pool if null.
  void assign(const char16_t* text, size_t n, TNodeArena* arena = nullptr) {
    if (std::all_of(text, text + n, [](char16_t c) { return c < 0x100; })) {
      uint8_t* d = Prepare(n, false, arena);
      for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(text[i]);
    } else {
      std::memcpy(Prepare(n, true, arena), text, n * sizeof(char16_t));
    }
  }
  void assign(std::u16string_view text) { assign(text.data(), text.size()); }
  // Bytes taken as code units one for one (ASCII or Latin-1 text).
  void assignBytes(const char* text, size_t n, TNodeArena* arena = nullptr) {
    if (n) std::memcpy(Prepare(n, false, arena), text, n);
    else Prepare(0, false, arena);
  }
  TjxWideText& operator=(std::u16string_view text) {
    assign(text);
    return *this;
  }

private:
  // In front of a text held outside, at an even address (the lowest bit
  // of the address marks inline texts), the units after it. Byte texts of
  // up to kShortUnits have a one-byte header: the length times eight plus
  // kShort and the flags below. Other texts have a 32-bit word, the length
  // times eight plus the flags; texts longer than kLongUnits have a word of
  // flags only, and the length in a second word. Read and written
  // byte-wise, as arena texts are only two-byte aligned.
  static constexpr uint32_t kOwned = 1;  // from the node pool, else borrowed
  static constexpr uint32_t kWide = 2;   // two bytes a unit
  static constexpr uint32_t kShort = 4;  // a one-byte header
  static constexpr size_t kShortUnits = 31;
  static constexpr size_t kLongUnits = UINT32_MAX >> 3;
  static constexpr size_t kMaxUnits = UINT32_MAX >> 2;
  static uint32_t HeaderWord(const uint8_t* h) {
    uint32_t word;
    std::memcpy(&word, h, sizeof(word));
    return word;
  }
  static void PutWord(uint8_t* h, uint32_t word) { std::memcpy(h, &word, sizeof(word)); }
  static size_t HeaderBytes(size_t n, bool wide) { return !wide && n <= kShortUnits ? 1 : n <= kLongUnits ? 4 : 8; }
  struct THeader {
    size_t units;
    size_t bytes;  // of the header
    bool wide;
  };
  static THeader ReadHeader(const uint8_t* h) {
    if (h[0] & kShort) return {size_t{h[0]} >> 3, 1, false};
    const uint32_t word = HeaderWord(h);
    const bool wide = word & kWide;
    if (word >> 3) return {word >> 3, 4, wide};
    return {HeaderWord(h + 4), 8, wide};
  }

  bool IsInline() const { return FBytes[0] & 1; }
  void TakeFrom(TjxWideText& other) noexcept {
    std::memcpy(FBytes, other.FBytes, sizeof(FBytes));
    other.FBytes[0] = 1;
  }
  uint8_t* Outside() const {
    uint8_t* h;
    std::memcpy(&h, FBytes, sizeof(h));
    return h;
  }
  static size_t StorageSize(size_t n, bool wide) { return HeaderBytes(n, wide) + n * (wide ? 2 : 1); }
  // Room for n units, the old text released (the new one may not overlap it).
  uint8_t* Prepare(size_t n, bool wide, TNodeArena* arena) {
    if (!wide && n <= kInlineUnits) {
      Release();
      FBytes[0] = static_cast<uint8_t>(n << 1 | 1);
      return FBytes + 1;
    }
    if (n > kMaxUnits) throw std::length_error("JSON text too long");
    const size_t header = HeaderBytes(n, wide);
    const size_t bytes = StorageSize(n, wide);
    auto* h = static_cast<uint8_t*>(arena ? arena->AllocateFromEnd(bytes, 2) : TNodePool::Allocate(bytes));
    const uint32_t flags = (wide ? kWide : 0) | (arena ? 0 : kOwned);
    if (header == 1) {
      h[0] = static_cast<uint8_t>(n << 3 | kShort | flags);
    } else if (header == 4) {
      PutWord(h, static_cast<uint32_t>(n) << 3 | flags);
    } else {
      PutWord(h, flags);
      PutWord(h + 4, static_cast<uint32_t>(n));
    }
    Release();
    std::memcpy(FBytes, &h, sizeof(h));
    return h + header;
  }
  [[gnu::noinline]] static void FreeOwned(uint8_t* h) noexcept {
    const THeader header = ReadHeader(h);
    TNodePool::Free(h, StorageSize(header.units, header.wide));
  }
  void Release() noexcept {
    if (!IsInline()) {
      // (The owned flag is the lowest bit of the first byte in every form.)
      uint8_t* h = Outside();
      if (h[0] & kOwned) FreeOwned(h);
    }
    FBytes[0] = 1;
  }

  friend struct TjxJSONWriterView;

  // Byte 0: the length times two plus one for an inline text, whose units
  // follow; otherwise the bytes are the header's address (little-endian, so
  // its lowest bit, always clear, is in byte 0).
  alignas(8) uint8_t FBytes[8] = {1};
};
static_assert(sizeof(TjxWideText) == 8);
static_assert(std::endian::native == std::endian::little);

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
  TjxVariant GetValue() const override { return FValue.str(); }
  void SetValue(const TjxVariant& v) override;
  TjxJSONtypes SelfType() const override { return jsString; }
  std::u16string AsWide() const { return FValue.str(); }

private:
  friend class TjxJSONParser;
  friend struct TjxJSONWriterView;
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
  friend struct TjxJSONWriterView;
  bool InRange(int32_t idx) const { return idx >= 0 && idx < GetCount(); }
  // In a parsed tree the items live in the parse's arena, and so do the
  // arrays of nested lists (the outermost list's is its own; a parsed
  // object keeps its members apart until it is changed).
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

// One object member: a name and its (owned) value. A parse places a
// number, string, Boolean or null value inside its member (a parse makes
// one member per value in an object: its own node and a pointer to it
// would take another 16 bytes); any other value is held by its address.
class TjxJSONobjectmethod : public TjxJSONbase {
public:
  TjxJSONobjectmethod() = default;
  ~TjxJSONobjectmethod() override { EndValue(); }
  static std::unique_ptr<TjxJSONobjectmethod> Generate(const std::u16string& aname,
                                                       std::unique_ptr<TjxJSONbase> aobj);
  TjxJSONbase* ObjValue() const {
    if (HoldsInside()) return std::launder(reinterpret_cast<TjxJSONbase*>(const_cast<unsigned char*>(FValue)));
    TjxJSONbase* v;
    std::memcpy(&v, FValue + sizeof(uintptr_t), sizeof(v));
    return v;
  }
  // The value before is freed.
  void SetObjValue(std::unique_ptr<TjxJSONbase> v);
  std::u16string Name() const { return FName.str(); }
  void SetName(const std::u16string& name) { FName.assign(name.data(), name.size()); }

private:
  friend class TjxJSONParser;
  friend class TjxJSONobject;
  friend struct TjxJSONWriterView;
  // A value node built in FValue starts with the address of its class's
  // virtual table (the place the Itanium C++ ABI gives it), never zero; a
  // value held by address is a zero word followed by that address.
  bool HoldsInside() const {
    uintptr_t first;
    std::memcpy(&first, FValue, sizeof(first));
    return first != 0;
  }
  // A value built here ends its life; one held by address is freed.
  void EndValue() {
    if (HoldsInside()) ObjValue()->~TjxJSONbase();
    else delete ObjValue();
  }
  TjxWideText FName;
  alignas(8) unsigned char FValue[16] = {};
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
// (Aligned to 8 on 32-bit targets too: an object keeps three flags in the
// low bits of its tree's address.)
class alignas(8) TjxBalTree : public TObject {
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
  explicit TjxJSONobject(bool bUseHash = true) : ht(bUseHash) {}
  ~TjxJSONobject() override;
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

  int32_t GetCount() const override;
  TjxJSONbase* GetChild(int32_t idx) const override;
  TjxJSONbase* ElementAt(int32_t idx, std::string& name) override;
  int32_t AddItem(std::unique_ptr<TjxJSONbase> obj) override;
  void DeleteItem(int32_t idx) override;
  int32_t IndexOfItem(const TjxJSONbase* obj) const override;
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
  bool UseHash() const { return ht.UseHash(); }
  void SetUseHash(bool v);
  TjxBalTree& HashTable();

private:
  friend class TjxJSONParser;
  friend struct TjxJSONWriterView;
  TjxJSONobjectmethod* MemberAt(int32_t idx) const;
  // A parsed object's members lie side by side in the parse's arena, with
  // no array of pointers to them, until the first change that adds,
  // removes or replaces one, or the first lookup by name, moves them into
  // fList. Until then fList keeps their address and count, lent to the
  // object: it is never read as items of its own.
  void Unpack();
  bool Packed() const { return ht.Packed(); }
  TjxJSONobjectmethod* PackedMember(size_t idx) const;
  // The index is built on the first lookup by name and kept in step from
  // then on, so objects that are only parsed and written never pay for it.
  void EnsureIndex() const;
  void InvalidateIndex();
  // The name index (made with the index: most parsed objects are never
  // looked up by name), whether lookups use it, whether it is built, and
  // whether the members are packed (never with a tree: they are unpacked
  // first). The flags live in the low bits of the tree's address, so that
  // an object node, of which a parse makes one per object, takes 32 bytes.
  class TIndex {
  public:
    explicit TIndex(bool useHash) : FBits(useHash ? kUseHash : 0) {}
    TIndex(const TIndex&) = delete;
    TIndex& operator=(const TIndex&) = delete;
    ~TIndex() { delete Tree(); }

    TjxBalTree* Tree() const { return reinterpret_cast<TjxBalTree*>(FBits & ~kFlags); }
    TjxBalTree& MakeTree() {
      if (!Tree()) FBits |= reinterpret_cast<uintptr_t>(new TjxBalTree);
      return *Tree();
    }
    bool Packed() const { return FBits & kPacked; }
    void SetPacked(bool v) { FBits = v ? FBits | kPacked : FBits & ~kPacked; }
    bool UseHash() const { return FBits & kUseHash; }
    void SetUseHash(bool v) { FBits = v ? FBits | kUseHash : FBits & ~kUseHash; }
    bool Built() const { return FBits & kBuilt; }
    void SetBuilt(bool v) { FBits = v ? FBits | kBuilt : FBits & ~kBuilt; }

  private:
    static constexpr uintptr_t kUseHash = 1;
    static constexpr uintptr_t kBuilt = 2;
    static constexpr uintptr_t kPacked = 4;
    static constexpr uintptr_t kFlags = kUseHash | kBuilt | kPacked;
    static_assert(alignof(TjxBalTree) > kFlags);
    uintptr_t FBits;
  };
  mutable TIndex ht;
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
