// The collections objects are stored in: an ordered list with binary search,
// its lock-guarded form, hash collections keyed by 8-bit strings (ASCII case
// ignored) or by integers with one built-in iteration each, a string-keyed
// collection whose items expire by age or count, and typed generic forms.
//
// A collection holds references and never frees its objects, except in the
// operations that say so (ClearAndFree, expiry, Add with AFreeIfAlready);
// those release reference-counted objects rather than delete them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/PointerList.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/TypesUnit.h"
#include "Components/Lib/hashtable.h"

namespace gs {

// ---- lists ---------------------------------------------------------------------

class TObjectCollection : public TList {
public:
  int32_t Add(TObject* AObject) { return TList::Add(AObject); }
  // Index of the first occurrence, -1 when absent.
  int32_t Get(TObject* AObject) const { return IndexOf(AObject); }
  TObject* GetObject(int32_t AIndex) const { return static_cast<TObject*>(TList::Get(AIndex)); }
  void PutObject(int32_t AIndex, TObject* AObject) { Put(AIndex, AObject); }
  TObject* Objects(int32_t AIndex) const { return GetObject(AIndex); }
  int32_t Count() const { return GetCount(); }
  // Removes the first occurrence when present (not freed).
  void Delete(TObject* AObject);
  void DeleteIndex(int32_t AIndex) { TList::Delete(AIndex); }
  void ClearAndFree();

  // Over a list sorted by AComparer (called with the list item first): True
  // when an equal item exists; AFoundIndex is the first equal item or the
  // place where AItem would go. A bad range raises ArgumentOutOfRangeException.
  bool BinarySearch(void* AItem, int32_t& AFoundIndex, TListSortCompare AComparer, int32_t AIndex,
                    int32_t ACount) const;
  bool BinarySearch(void* AItem, int32_t& AFoundIndex, TListSortCompare AComparer) const;
};

class TLockedObjectCollection : public TObject {
public:
  // For a caller that walks the list itself.
  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }
  int32_t Count();
  TObject* GetObject(int32_t AIndex);
  int32_t Add(TObject* AObject);
  void DeleteIndex(int32_t AIndex);
  void ClearAndFree();
  // The list itself, for use between Lock and Unlock.
  TObjectCollection& List() { return FList; }

private:
  std::recursive_mutex FLock;
  TObjectCollection FList;
};

// ---- string-keyed collections ------------------------------------------------------

class THashObjectCollection : public TObject {
public:
  THashObjectCollection();
  ~THashObjectCollection() override;
  THashObjectCollection(const THashObjectCollection&) = delete;
  THashObjectCollection& operator=(const THashObjectCollection&) = delete;

  // Stores AObject under AKey, replacing (and with AFreeIfAlready freeing) the old one.
  virtual void Add(const std::string& AKey, TObject* AObject, bool AFreeIfAlready = false);
  TObject* Get(const std::string& AKey);
  void* GetPointer(const std::string& AKey) { return Get(AKey); }
  bool ContainsKey(const std::string& AKey);
  // Removes the entry; the object is not freed.
  virtual void Delete(const std::string& AKey);
  int32_t GetCount();
  int32_t Count() { return GetCount(); }
  void Clear();
  void ClearAndFree();
  // A new independent iterator; the caller owns it.
  std::unique_ptr<tStrHashIterator> GetHashIterator();

  // Built-in iteration: nil marks the end (so a nil object ends it early too).
  TObject* FindFirst();
  TObject* FindNext();
  std::string FindKey();
  TObject* FindValue();
  void FindDelete();

  // One line per entry (key, object) in iteration order; uses the built-in iteration.
  std::unique_ptr<TAnsiStringList> GetAsList();

protected:
  std::unique_ptr<tStringHash> FHash;
  std::unique_ptr<tStrHashIterator> FIterator;
};

class TExpireObject : public TObject {
public:
  TExpireObject() = default;
  explicit TExpireObject(int32_t ATimeStamp) : TimeStamp(ATimeStamp) {}
  static TExpireObject* CreateCustom(int32_t ATimeStamp) { return new TExpireObject(ATimeStamp); }
  // TimeStamp := now (local), as a DOS file date (2-second resolution).
  void Update();

  int32_t TimeStamp = 0;
};

class TExpireHashObjectCollection : public THashObjectCollection {
public:
  // AExpiresIn in seconds, AMaxItems items; 0 switches a limit off.
  TExpireHashObjectCollection(int32_t AExpiresIn, int32_t AMaxItems);

  // Unless ANoCheck, compacts first (when a limit is on), then adds.
  void Add(const std::string& AKey, TObject* AObject, bool AFreeIfAlready = false) override;
  void Add(const std::string& AKey, TObject* AObject, bool AFreeIfAlready, bool ANoCheck);
  // Frees the expired items and, when full, the oldest one.
  virtual void CompactItems();

  int32_t MaxItems() const { return FMaxItems; }
  void SetMaxItems(int32_t value) { FMaxItems = value; }
  int32_t ExpiresIn() const { return FExpiresIn; }
  void SetExpiresIn(int32_t value) { FExpiresIn = value; }

protected:
  // The last-use stamp (DOS file date) of an item; False for an item that
  // does not expire. The default reads TExpireObject::TimeStamp.
  virtual bool ItemTimeStamp(TObject* Item, int32_t& Stamp);

private:
  int32_t FMaxItems;
  int32_t FExpiresIn;
};

// ---- integer-keyed collections ------------------------------------------------------

class TIntHashObjectCollection : public TObject {
public:
  TIntHashObjectCollection();
  ~TIntHashObjectCollection() override;
  TIntHashObjectCollection(const TIntHashObjectCollection&) = delete;
  TIntHashObjectCollection& operator=(const TIntHashObjectCollection&) = delete;

  virtual int32_t GetCount();
  int32_t Count() { return GetCount(); }
  virtual TObject* FindFirst();
  virtual TObject* FindNext();
  virtual void FindDelete();
  virtual intptr_t FindKey();
  virtual TObject* FindValue();
  virtual void Clear();
  virtual void ClearAndFree();
  // Always replaces, never frees.
  virtual void Add(intptr_t AKey, TObject* AObject);
  virtual TObject* Get(intptr_t AKey);
  virtual void Delete(intptr_t AKey);

protected:
  std::unique_ptr<tNativeIntHash> FHash;
  std::unique_ptr<tNativeIntHashIterator> FIterator;
};

// ---- generic forms ---------------------------------------------------------------------

class TGenericListBase : public TRetainableObject {
public:
  virtual int32_t GetCount() const = 0;
  virtual void SetCount(int32_t ACount) = 0;
  virtual void* InternalGet(int32_t AIndex) const = 0;
  int32_t Count() const { return GetCount(); }

protected:
  friend class TGenericListAccess;
  TList* FData = nullptr;
};

template <class T>
class TGenericListEnumerator : public TObject {
public:
  explicit TGenericListEnumerator(const TGenericListBase* AList) : FList(AList) {}
  bool MoveNext() {
    if (FIndex >= FList->GetCount() - 1) return false;
    ++FIndex;
    return true;
  }
  T* GetCurrent() const { return static_cast<T*>(FList->InternalGet(FIndex)); }

private:
  int32_t FIndex = -1;
  const TGenericListBase* FList;  // not owned, not retained
};

// Reference-counted typed list (created with one reference).
template <class T>
class TGenericList : public TGenericListBase {
public:
  TGenericList() : OwnedList(true) { FData = new TList(); }
  // Shares another list's storage; that list must outlive the wrapper.
  static TGenericList* CreateWrapperOf(TGenericListBase* AWrappedList) { return new TGenericList(WrappedData(AWrappedList)); }
  static TGenericList* CreateWrapperOf(TList* AWrappedList) { return new TGenericList(AWrappedList); }
  ~TGenericList() override {
    if (OwnedList) delete FData;
  }

  T* Get(int32_t AIndex) const { return static_cast<T*>(FData->Get(AIndex)); }
  void Put(int32_t AIndex, T* AItem) { FData->Put(AIndex, AItem); }
  int32_t GetCount() const override { return FData->GetCount(); }
  void SetCount(int32_t ACount) override { FData->SetCount(ACount); }
  void* InternalGet(int32_t AIndex) const override { return FData->Get(AIndex); }
  int32_t GetCapacity() const { return FData->GetCapacity(); }
  void SetCapacity(int32_t ACapacity) { FData->SetCapacity(ACapacity); }
  int32_t Add(T* AItem) { return FData->Add(AItem); }
  void Insert(int32_t AIndex, T* AItem) { FData->Insert(AIndex, AItem); }
  void DeleteIndex(int32_t AIndex) { FData->Delete(AIndex); }
  void Delete(T* AItem) { FData->Remove(AItem); }
  int32_t Remove(T* AItem) { return FData->Remove(AItem); }
  T* Extract(T* AItem) { return static_cast<T*>(FData->Extract(AItem)); }
  void Exchange(int32_t AIndex1, int32_t AIndex2) { FData->Exchange(AIndex1, AIndex2); }
  void Move(int32_t ACurIndex, int32_t ANewIndex) { FData->Move(ACurIndex, ANewIndex); }
  void Expand() { FData->Expand(); }
  void Pack() { FData->Pack(); }
  int32_t IndexOf(T* AItem) const { return FData->IndexOf(AItem); }
  T* First() const { return static_cast<T*>(FData->First()); }
  T* Last() const { return static_cast<T*>(FData->Last()); }
  void Clear() { FData->Clear(); }
  void Sort(TListSortCompare ACompare) { FData->Sort(ACompare); }
  // ACompareMethod: any callable taking (void* Item1, void* Item2).
  template <class F>
  void SortByMethod(F ACompareMethod) { FData->SortBy(ACompareMethod); }
  void ClearAndFree() {
    for (int32_t i = 0; i < FData->GetCount(); ++i) {
      T* item = static_cast<T*>(FData->Get(i));
      ReleaseOrFreeAndNil(item);
    }
    FData->Clear();
  }
  std::unique_ptr<TGenericListEnumerator<T>> GetEnumerator() const {
    return std::make_unique<TGenericListEnumerator<T>>(this);
  }

  const bool OwnedList;

private:
  explicit TGenericList(TList* AData) : OwnedList(false) { FData = AData; }
  static TList* WrappedData(TGenericListBase* AList);
};

class TGenericListAccess {
public:
  static TList* Data(TGenericListBase* AList) { return AList->FData; }
};

template <class T>
TList* TGenericList<T>::WrappedData(TGenericListBase* AList) {
  return TGenericListAccess::Data(AList);
}

// A string-hash iterator typed to T (owns the wrapped iterator).
template <class T>
class TStrGenericIterator : public TObject {
public:
  explicit TStrGenericIterator(std::unique_ptr<tStrHashIterator> AIterator) : FIterator(std::move(AIterator)) {}
  void first() { FIterator->first(); }
  void next() { FIterator->next(); }
  void remove() { FIterator->remove(); }
  bool hasNext() { return FIterator->hasNext(); }
  std::string getKey() { return FIterator->getKey(); }
  T* getValue() { return static_cast<T*>(FIterator->getValue()); }
  void setValue(T* AValue) { FIterator->setValue(AValue); }
  bool validEntry() { return FIterator->validEntry(); }
  bool isValid() { return FIterator->isValid(); }

private:
  std::unique_ptr<tStrHashIterator> FIterator;
};

// The typed twins of the hash collections: the same operations, values of type T.
template <class T>
class THashGenericCollection : public TObject {
public:
  virtual void Add(const std::string& AKey, T* AObject, bool AFreeIfAlready = false) {
    FItems.Add(AKey, AObject, AFreeIfAlready);
  }
  T* Get(const std::string& AKey) { return static_cast<T*>(FItems.Get(AKey)); }
  void* GetPointer(const std::string& AKey) { return FItems.GetPointer(AKey); }
  bool ContainsKey(const std::string& AKey) { return FItems.ContainsKey(AKey); }
  virtual void Delete(const std::string& AKey) { FItems.Delete(AKey); }
  int32_t GetCount() { return FItems.GetCount(); }
  int32_t Count() { return FItems.GetCount(); }
  void Clear() { FItems.Clear(); }
  void ClearAndFree() { FItems.ClearAndFree(); }
  std::unique_ptr<TStrGenericIterator<T>> GetHashIterator() {
    return std::make_unique<TStrGenericIterator<T>>(FItems.GetHashIterator());
  }
  T* FindFirst() { return static_cast<T*>(FItems.FindFirst()); }
  T* FindNext() { return static_cast<T*>(FItems.FindNext()); }
  std::string FindKey() { return FItems.FindKey(); }
  T* FindValue() { return static_cast<T*>(FItems.FindValue()); }
  void FindDelete() { FItems.FindDelete(); }
  std::unique_ptr<TAnsiStringList> GetAsList() { return FItems.GetAsList(); }

private:
  THashObjectCollection FItems;
};

template <class T>
class TIntHashGenericCollection : public TObject {
public:
  virtual int32_t GetCount() { return FItems.GetCount(); }
  int32_t Count() { return FItems.GetCount(); }
  virtual void Clear() { FItems.Clear(); }
  virtual void ClearAndFree() { FItems.ClearAndFree(); }
  virtual void Add(intptr_t AKey, T* AObject) { FItems.Add(AKey, AObject); }
  virtual T* Get(intptr_t AKey) { return static_cast<T*>(FItems.Get(AKey)); }
  virtual void Delete(intptr_t AKey) { FItems.Delete(AKey); }
  virtual T* FindFirst() { return static_cast<T*>(FItems.FindFirst()); }
  virtual T* FindNext() { return static_cast<T*>(FItems.FindNext()); }
  virtual void FindDelete() { FItems.FindDelete(); }
  virtual intptr_t FindKey() { return FItems.FindKey(); }
  virtual T* FindValue() { return static_cast<T*>(FItems.FindValue()); }

private:
  TIntHashObjectCollection FItems;
};

}  // namespace gs
