// Unit hashtable: a chained hash table over key objects that know their own
// hash code and order, with front ends for 8-bit string keys and for
// pointer-sized integer keys, and iterators that refuse to go on after the
// table changed behind them. No locking: callers that share a table lock it.
//
// Names follow the unit's own lower camel case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

class ECompareException : public Exception {
public:
  using Exception::Exception;
};

// ---- key objects ---------------------------------------------------------------

class tComparable : public TObject {
public:
  // -1 when object2 is null, else doCompare.
  int32_t compareTo(const TObject* object2) const;
  virtual int32_t doCompare(const TObject* object2) const = 0;
  virtual int32_t hashCode() const = 0;
};

class tNumeric : public tComparable {
public:
  int32_t doCompare(const TObject* object2) const override;
  virtual double asDouble() const = 0;
};

class tNativeInt : public tNumeric {
public:
  explicit tNativeInt(intptr_t val) : fValue(val) {}
  // Two integer keys compare exactly: through doubles, keys beyond 2^53 would
  // collide.
  int32_t doCompare(const TObject* object2) const override;
  int32_t hashCode() const override;
  double asDouble() const override { return static_cast<double>(fValue); }
  intptr_t getValue() const { return fValue; }

private:
  intptr_t fValue;
};

class tString : public tComparable {
public:
  explicit tString(std::string val) : fValue(std::move(val)), fHashCode(hashOf(fValue, false)) {}
  int32_t doCompare(const TObject* object2) const override;
  int32_t hashCode() const override { return fHashCode; }
  const std::string& getValue() const { return fValue; }

protected:
  struct NoCaseTag {};
  tString(std::string val, NoCaseTag) : fValue(std::move(val)), fHashCode(hashOf(fValue, true)) {}
  // h := h * 31 + byte over the value, wrapping at 32 bits; with noCase the
  // letters a-z count as A-Z.
  static int32_t hashOf(const std::string& value, bool noCase);

  std::string fValue;
  int32_t fHashCode;
};

class tStringNoCase : public tString {
public:
  explicit tStringNoCase(std::string val) : tString(std::move(val), NoCaseTag{}) {}
  int32_t doCompare(const TObject* object2) const override;
};

// ---- entries and the table -----------------------------------------------------

class tHashEntry : public tComparable {
public:
  tHashEntry(tComparable* akey, TObject* avalue)
      : fkey(akey), fvalue(avalue), fKeyHash(akey ? akey->hashCode() : 0) {}
  int32_t doCompare(const TObject* object2) const override;
  int32_t hashCode() const override { return fKeyHash; }

  tComparable* fkey;
  TObject* fvalue;
  tHashEntry* next = nullptr;
  // The key's hash code, kept so that chain walks and growth need not reach
  // the key object.
  const int32_t fKeyHash;
};

using tHashEntryClass = tHashEntry* (*)(tComparable* akey, TObject* value);

class tHashEntryFactory : public TObject {
public:
  explicit tHashEntryFactory(tHashEntryClass hashClass = nullptr);
  virtual tHashEntry* getEntry(tComparable* akey, TObject* value);

protected:
  tHashEntryClass fHashClass;
};

class _StringObjectFactory : public TObject {
public:
  explicit _StringObjectFactory(bool caseSensitive) : fCaseSensitive(caseSensitive) {}
  tString* createObject(const std::string& value) const;
  bool caseSensitive() const { return fCaseSensitive; }

private:
  bool fCaseSensitive;
};

// Key equality of every lookup: both null, the same object, or key objects of
// exactly the same class that compare as 0.
bool keysEqual(const TObject* a, const TObject* b);

class tHashTableIterator;

class tHashTable : public TObject {
public:
  // Takes ownership of entryfactory (a plain entry factory when null). With
  // ownKeys the table owns every key object handed to it.
  tHashTable(int32_t initialcapacity, double loadfactor, tHashEntryFactory* entryfactory, bool ownKeys);
  ~tHashTable() override;
  tHashTable(const tHashTable&) = delete;
  tHashTable& operator=(const tHashTable&) = delete;

  virtual void rehash();
  virtual void fSetValue(tComparable* key, TObject* value);
  virtual std::unique_ptr<tHashTableIterator> getIterator();
  virtual bool containsKey(const tComparable* key);
  virtual bool containsValue(const TObject* value);
  virtual TObject* getValue(const tComparable* key);
  // True when a new entry was made, False when an existing value was replaced.
  virtual bool setValue(tComparable* key, TObject* value, bool FreeIfAlready = false);
  // The removed entry's value; null when absent or when deleteValue freed it.
  virtual TObject* remove(tComparable* key, bool deleteValue = false);
  virtual int32_t getCount() { return fCount; }
  virtual void clear();
  virtual void deleteAll(bool deleteValues);

  int32_t capacity() const { return fCapacity; }
  int32_t modCount() const { return fModCount; }

private:
  friend class tHashTableIterator;
  size_t bucketOfHash(int32_t h) const;
  tHashEntry* newEntry(tComparable* key, TObject* value);
  void freeEntry(tHashEntry* e);
  static bool matches(const tHashEntry* e, const tComparable* key, int32_t h);
  tHashEntry* find(const tComparable* key) const;
  void removeAll(bool deleteValues);

  std::vector<tHashEntry*> fTable;
  std::unique_ptr<tHashEntryFactory> fEntryFactory;
  // Plain entries made by the table's own factory come from blocks that the
  // table keeps: one allocation less per insert, and entries sit together.
  bool fPooled;
  std::vector<std::unique_ptr<unsigned char[]>> fBlocks;
  size_t fBlockUsed = 0, fBlockSize = 0;
  void* fFreeEntries = nullptr;
  int32_t fModCount = 0;
  int32_t fCapacity;
  int32_t fThreshHold;
  double fLoadFactor;
  int32_t fCount = 0;
  bool fOwnKeys;
};

// ---- iterators -----------------------------------------------------------------

class tMapIterator : public TObject {
public:
  virtual void first() = 0;
  virtual void next() = 0;
  virtual void remove() = 0;
  virtual bool hasNext() = 0;
  // The key object (the plain-key iterators add getKey for the plain key).
  virtual tComparable* getKeyObject() = 0;
  virtual TObject* getValue() = 0;
  virtual bool validEntry() = 0;
  virtual void setValue(TObject* value) = 0;
  virtual bool isValid() = 0;
};

class tHashTableIterator : public tMapIterator {
public:
  explicit tHashTableIterator(tHashTable* table);
  void first() override;
  void next() override;
  void remove() override;
  bool hasNext() override;
  tComparable* getKeyObject() override;
  TObject* getValue() override;
  bool validEntry() override;
  void setValue(TObject* value) override;
  bool isValid() override;

protected:
  void checkInStep() const;
  // The entry after fEntry in iteration order, or null.
  tHashEntry* following(int32_t& index) const;

  int32_t fIndex = 0;
  tHashEntry* fEntry = nullptr;
  int32_t fModCount = 0;
  bool fIsRemoved = false;
  int32_t fCurrent = 0;
  tHashTable* fHashTable;
};

class tStrHashIterator : public tHashTableIterator {
public:
  using tHashTableIterator::tHashTableIterator;
  // The plain key; empty without a current entry.
  std::string getKey();
};

class tNativeIntHashIterator : public tHashTableIterator {
public:
  using tHashTableIterator::tHashTableIterator;
  // The plain key; 0 without a current entry.
  intptr_t getKey();
};

// ---- front ends ----------------------------------------------------------------

class tStringHash : public TObject {
public:
  explicit tStringHash(bool caseSensitive = false, int32_t initialcapacity = 10);

  virtual void fSetValue(const std::string& key, TObject* value);
  virtual std::unique_ptr<tStrHashIterator> getIterator();
  virtual bool containsKey(const std::string& key);
  virtual bool containsValue(const TObject* value);
  virtual TObject* getValue(const std::string& key);
  virtual bool setValue(const std::string& key, TObject* value, bool FreeIfAlready = false);
  virtual TObject* remove(const std::string& key, bool deleteValue = false);
  virtual int32_t getCount();
  virtual void clear();
  virtual void deleteAll(bool deleteValues);

  tHashTable& table() { return *fHashTable; }

private:
  std::unique_ptr<tHashTable> fHashTable;
  std::unique_ptr<_StringObjectFactory> fObjectFactory;
};

class tNativeIntHash : public TObject {
public:
  // Always 10 buckets to start with, whatever initialcapacity says.
  explicit tNativeIntHash(int32_t initialcapacity = 10);

  virtual void fSetValue(intptr_t key, TObject* value);
  virtual std::unique_ptr<tNativeIntHashIterator> getIterator();
  virtual bool containsKey(intptr_t key);
  virtual bool containsValue(const TObject* value);
  virtual TObject* getValue(intptr_t key);
  virtual bool setValue(intptr_t key, TObject* value);
  virtual TObject* remove(intptr_t key, bool deleteValue = false);
  virtual int32_t getCount();
  virtual void clear();
  virtual void deleteAll(bool deleteValues);

  tHashTable& table() { return *fHashTable; }

private:
  std::unique_ptr<tHashTable> fHashTable;
};

}  // namespace gs
