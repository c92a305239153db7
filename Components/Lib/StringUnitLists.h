// Part of unit StringUnit (gathered by StringUnit.h).
// The string list classes (sorted by the locale comparison of
// StringUnitCore.h) and the lists made from and joined into separated text.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitCore.h"
#include "platform/VclBase.h"

namespace gs {

// ---- string lists ----------------------------------------------------------

class EStringListError : public Exception {
public:
  using Exception::Exception;
};

// A new TAnsiStringList starts with dupIgnore. SetDuplicates only stores the value, so changing it
// does not touch items already in the list.
enum TDuplicates : uint8_t { dupIgnore = 0, dupAccept = 1, dupError = 2 };

using TNotifyEvent = std::function<void(TObject* sender)>;

// Declared ahead because the sort callback below names TAnsiStringList before its definition,
// while the enumerator and TStream are needed only as incomplete types in the declarations of
// TAnsiStrings.
class TAnsiStrings;
class TAnsiStringList;
class TAnsiStringsEnumerator;
class TStream;

using TAnsiStringListSortCompare = std::function<int32_t(TAnsiStringList& list, int32_t index1, int32_t index2)>;

// Abstract base for the string lists. A descendant must supply Get, GetCount, Clear, Delete and
// Insert; the other virtual operations have a base version that it may override, as
// TAnsiStringList does for many of them. The non-virtual property names at the end forward to the
// virtual accessors, so overriding an accessor changes both ways of reading.
class TAnsiStrings : public TObject {
public:
  TAnsiStrings() = default;
  // Copying is off, and declaring it so also leaves the class without a move, so a list is passed
  // by reference or pointer.
  TAnsiStrings(const TAnsiStrings&) = delete;
  TAnsiStrings& operator=(const TAnsiStrings&) = delete;
  ~TAnsiStrings() override = default;

  // Overridable operations.
  virtual void AssignTo(TAnsiStrings& dest) const;
  virtual void Assign(const TAnsiStrings& source);
  virtual std::string Get(int32_t index) const = 0;
  virtual int32_t GetCapacity() const;
  virtual int32_t GetCount() const = 0;
  virtual TObject* GetObject(int32_t index) const;
  virtual std::string GetTextStr() const;
  virtual void Put(int32_t index, const std::string& s);
  virtual void PutObject(int32_t index, TObject* object);
  virtual void SetCapacity(int32_t newCapacity);
  virtual void SetTextStr(const std::string& value);
  virtual void SetUpdateState(bool updating);
  virtual int32_t CompareStrings(const std::string& s1, const std::string& s2) const;
  virtual int32_t Add(const std::string& s);
  virtual int32_t AddObject(const std::string& s, TObject* object);
  virtual void AddStrings(const TAnsiStrings& strings);
  virtual void Clear() = 0;
  virtual void Delete(int32_t index) = 0;
  virtual void Exchange(int32_t index1, int32_t index2);
  // The caller owns the returned buffer, which is released with the unique_ptr; keep that alive as
  // long as the raw char pointer is in use.
  virtual std::unique_ptr<char[]> GetText() const;
  virtual int32_t IndexOf(const std::string& s) const;
  virtual int32_t IndexOfName(const std::string& name) const;
  virtual int32_t IndexOfObject(const TObject* object) const;
  virtual void Insert(int32_t index, const std::string& s) = 0;
  virtual void InsertObject(int32_t index, const std::string& s, TObject* object);
  // File errors raise EFOpenError / EFCreateError (Streams.h).
  virtual void LoadFromFile(const std::string& fileName);
  virtual void LoadFromStream(TStream& stream);
  virtual void Move(int32_t curIndex, int32_t newIndex);
  virtual void SaveToFile(const std::string& fileName) const;
  virtual void SaveToStream(TStream& stream) const;
  virtual void SetText(const char* text);

  // Drops the index that Add returns; since Add is virtual, a descendant's own rules for adding
  // apply here too.
  void Append(const std::string& s) { Add(s); }
  void BeginUpdate();
  void EndUpdate();
  bool Equals(const TAnsiStrings& strings) const;
  std::unique_ptr<TAnsiStringsEnumerator> GetEnumerator();

  // Properties.
  std::string operator[](int32_t index) const { return Get(index); }
  // Returns a copy by value, so changing the result does not change the list; write back with
  // SetStrings.
  std::string Strings(int32_t index) const { return Get(index); }
  void SetStrings(int32_t index, const std::string& s) { Put(index, s); }
  TObject* Objects(int32_t index) const { return GetObject(index); }
  void SetObjects(int32_t index, TObject* object) { PutObject(index, object); }
  int32_t Count() const { return GetCount(); }
  int32_t Capacity() const { return GetCapacity(); }
  std::string Text() const { return GetTextStr(); }
  std::string CommaText() const;
  void SetCommaText(const std::string& value);
  std::string DelimitedText() const;
  void SetDelimitedText(const std::string& value);
  char Delimiter() const;
  void SetDelimiter(char value);
  char QuoteChar() const;
  void SetQuoteChar(char value);
  char GetNameValueSeparator() const;
  char NameValueSeparator() const { return GetNameValueSeparator(); }
  void SetNameValueSeparator(char value);
  std::string GetName(int32_t index) const;
  std::string Names(int32_t index) const { return GetName(index); }
  std::string GetValue(const std::string& name) const;
  std::string Values(const std::string& name) const { return GetValue(name); }
  void SetValue(const std::string& name, const std::string& value);
  std::string GetValueFromIndex(int32_t index) const;
  std::string ValueFromIndex(int32_t index) const { return GetValueFromIndex(index); }
  void SetValueFromIndex(int32_t index, const std::string& value);

  // Range-for over the strings (by value, as Strings reads them).
  class const_iterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string;
    // Holds only a pointer and an index, so the list must outlive the iterator. The strings are
    // fetched one at a time through the virtual Get, each as a new copy.
    const_iterator(const TAnsiStrings* list, int32_t index) : FList(list), FIndex(index) {}
    std::string operator*() const { return FList->Get(FIndex); }
    const_iterator& operator++() {
      ++FIndex;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++FIndex;
      return old;
    }
    // Compares positions only: iterators at index 2 of two different lists count as equal, so
    // compare only iterators of the same list.
    bool operator==(const const_iterator& other) const { return FIndex == other.FIndex; }

  private:
    const TAnsiStrings* FList;
    int32_t FIndex;
  };
  const_iterator begin() const { return {this, 0}; }
  // Takes the count at the moment of the call, and a range-for calls it once. If a loop over 3
  // items deletes one, it still goes on to index 2, which no longer exists; do not add or delete
  // items inside such a loop.
  const_iterator end() const { return {this, GetCount()}; }

protected:
  // Bits of FDefined, one for each settable char, so they can be combined: a list with its
  // delimiter and its name-value separator defined holds 1 + 4 = 5.
  enum : uint8_t { sdDelimiter = 1, sdQuoteChar = 2, sdNameValueSeparator = 4 };
  int32_t UpdateCount() const { return FUpdateCount; }
  // Item text from 1-based position `from` on (the value part of a name=value item).
  static std::string TextFrom(const std::string& item, size_t from);
  // Item index (or a new one at the end) becomes name=value; an empty value deletes it.
  void StoreValue(int32_t index, const std::string& name, const std::string& value);

private:
  // These three give the char in effect without defining it: while the bit is clear they answer
  // with the default and leave FDefined alone. The bit decides, not the stored char, so even a
  // char of value 0 can be a defined setting.
  char DelimiterChar() const { return (FDefined & sdDelimiter) ? FDelimiter : ','; }
  char QuoteCharValue() const { return (FDefined & sdQuoteChar) ? FQuoteChar : '"'; }
  char SeparatorChar() const { return (FDefined & sdNameValueSeparator) ? FNameValueSeparator : '='; }

  // Reading a char that is not yet defined defines it, also on a const list.
  mutable uint8_t FDefined = 0;
  // The zeros here are not defaults: each char has meaning only once its bit in FDefined is set.
  // They are mutable because a const reader may have to fill them in, so even a read can write to
  // the object.
  mutable char FDelimiter = 0;
  mutable char FQuoteChar = 0;
  mutable char FNameValueSeparator = 0;
  int32_t FUpdateCount = 0;
};

// FObject is a plain pointer and the item has no destructor of its own, so erasing or overwriting
// an item does not delete the object it points to.
struct TAnsiStringItem {
  std::string FString;
  TObject* FObject = nullptr;
};

// Keeps string and object together in one vector, so one index addresses both and a reordering of
// the items moves them as a pair.
class TAnsiStringList : public TAnsiStrings {
public:
  TAnsiStringList() = default;
  ~TAnsiStringList() override;

  std::string Get(int32_t index) const override;
  // Reports the list's own FCapacity rather than the vector's capacity, which the library may
  // round up.
  int32_t GetCapacity() const override { return FCapacity; }
  int32_t GetCount() const override { return static_cast<int32_t>(FList.size()); }
  TObject* GetObject(int32_t index) const override;
  void Put(int32_t index, const std::string& s) override;
  void PutObject(int32_t index, TObject* object) override;
  void SetCapacity(int32_t newCapacity) override;
  void SetUpdateState(bool updating) override;
  int32_t CompareStrings(const std::string& s1, const std::string& s2) const override;
  int32_t Add(const std::string& s) override;
  int32_t AddObject(const std::string& s, TObject* object) override;
  void Clear() override;
  void Delete(int32_t index) override;
  void Exchange(int32_t index1, int32_t index2) override;
  int32_t IndexOf(const std::string& s) const override;
  void Insert(int32_t index, const std::string& s) override;
  void InsertObject(int32_t index, const std::string& s, TObject* object) override;

  virtual void Changed();
  virtual void Changing();
  virtual void InsertItem(int32_t index, const std::string& s, TObject* object);
  virtual bool Find(const std::string& s, int32_t& index) const;
  virtual void Sort();
  virtual void CustomSort(const TAnsiStringListSortCompare& compare);

  // Frees every item's object, then clears.
  void ClearAndFree();
  // The items joined with ";" (empty leading items vanish).
  std::string ColumnList() const;
  using TAnsiStrings::SetCommaText;
  // Declaring this overload would hide the one-argument SetCommaText of the base class; the using
  // line above keeps both callable on a TAnsiStringList.
  void SetCommaText(const std::string& s, char separator);

  // The item string without a copy (index checked as Get checks it).
  const std::string& Item(int32_t index) const;

  bool Sorted() const { return FSorted; }
  void SetSorted(bool value);
  TDuplicates Duplicates() const { return FDuplicates; }
  // A plain assignment, unlike SetSorted and SetCaseSensitive, which are defined out of line.
  void SetDuplicates(TDuplicates value) { FDuplicates = value; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value);
  const TNotifyEvent& OnChange() const { return FOnChange; }
  // There is room for one handler: setting a new one replaces the old, and an empty function
  // removes it.
  void SetOnChange(TNotifyEvent handler) { FOnChange = std::move(handler); }
  const TNotifyEvent& OnChanging() const { return FOnChanging; }
  void SetOnChanging(TNotifyEvent handler) { FOnChanging = std::move(handler); }

private:
  void CheckIndex(int32_t index) const;
  void Grow();
  void QuickSort(int32_t low, int32_t high, const TAnsiStringListSortCompare& compare);

  std::vector<TAnsiStringItem> FList;  // its size is the count
  // Kept apart from the vector, so code that changes the storage has to keep this figure in step
  // itself.
  int32_t FCapacity = 0;
  bool FSorted = false;
  TDuplicates FDuplicates = dupIgnore;
  bool FCaseSensitive = false;
  TNotifyEvent FOnChange;
  TNotifyEvent FOnChanging;
};

// A list whose text is its items run together, with no line breaks.
class TStringBufferList : public TAnsiStringList {
public:
  // Text() goes through this override, so items "ab" and "cd" read as "abcd" and the item
  // boundaries can't be recovered from the text.
  std::string GetTextStr() const override;
};

// Walks a list by index through a reference, so the list must outlive the enumerator. Call
// MoveNext before the first GetCurrent and use GetCurrent only while MoveNext returns true.
class TAnsiStringsEnumerator {
public:
  explicit TAnsiStringsEnumerator(TAnsiStrings& strings) : FStrings(strings) {}
  bool MoveNext();
  std::string GetCurrent() const { return FStrings.Get(FIndex); }
  std::string Current() const { return GetCurrent(); }

private:
  // Starts before the first item; reading Current at this point would ask Get for index -1.
  int32_t FIndex = -1;
  TAnsiStrings& FStrings;
};

// A string boxed as an object, to hang on a list item or a hash entry.
class TAnsiStringObject : public TObject {
public:
  explicit TAnsiStringObject(std::string val) : Val(std::move(val)) {}
  // The result owns the object, while a list item holds a plain pointer. To hang it on an item,
  // release it from the unique_ptr, and from then on something else has to delete it.
  static std::unique_ptr<TAnsiStringObject> FullCreate(const std::string& val) {
    return std::make_unique<TAnsiStringObject>(val);
  }
  std::string Val;
};

// ---- lists from and to separated text -------------------------------------------
bool SplitToList(const std::string& s, char separator, TAnsiStrings& list, bool trim);
// A null list is replaced by a new TAnsiStringList.
bool SplitToList(const std::string& s, char separator, std::unique_ptr<TAnsiStringList>& list, bool trim);
std::string JoinStrings(const TAnsiStrings& list, const std::string& separator, bool dropLastSeparator);

}  // namespace gs
