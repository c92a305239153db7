/*
 * Stores object pointers under key objects in singly linked bucket chains, and lets iterators walk
 * those chains. The string and integer front ends wrap plain keys in key objects and pass each
 * call to one inner table that owns its keys. Lookups go from the key's hash code to a bucket,
 * then along the chain until class and value both match. Inserting, removing, growing and clearing
 * move a change counter; an iterator copies it in first() and throws once the two differ. Values
 * belong to the caller unless a call asks for them to be freed.
 */
#include "Components/Lib/hashtable.h"

#include <cmath>
#include <cstring>
#include <new>
#include <typeinfo>

#include "Components/Lib/TypesUnit.h"

namespace gs {

namespace {

const char* const kIteratorInvalid = "Iterator no longer valid";
const char* const kEntryInvalid = "The entry is not valid";
const char* const kWrongHashType = "Wrong hash type. Got ";
const char* const kCannotCompare = " cannot be compared with ";

[[noreturn]] void RaiseCannotCompare(const char* expected, const TObject* object2) {
  throw ECompareException(std::string(expected) + kCannotCompare + ClassNameOf(*object2));
}

// Rounds to nearest with halves to even, as the threshold rule asks.
int32_t Threshold(int32_t capacity, double loadfactor) {
  // Capacity 10 with load factor 0.75 gives 7.5, which rounds to 8; after growth to 21 it is
  // 15.75, so 16.
  return static_cast<int32_t>(std::nearbyint(static_cast<double>(capacity) * loadfactor));
}

// Folds only ASCII letters, so the result does not depend on the locale and bytes above 127 stay
// as they are.
inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Negative, zero or positive like memcmp, with bytes taken as unsigned. When one string is a
// prefix of the other the lengths decide: "ab" against "abc" gives 2 - 3 = -1.
int32_t CompareBytes(const std::string& a, const std::string& b, bool noCase) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  if (!noCase) {
    const int diff = std::memcmp(a.data(), b.data(), n);
    if (diff != 0) {
      // memcmp promises only a sign, so the first differing byte is looked up to return the actual
      // difference, as the folding branch does. The scan needs no bound because a difference
      // within n bytes is already certain.
      size_t i = 0;
      while (a[i] == b[i]) ++i;
      return static_cast<int32_t>(static_cast<uint8_t>(a[i])) - static_cast<int32_t>(static_cast<uint8_t>(b[i]));
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t x = static_cast<uint8_t>(UpperAscii(a[i]));
      const uint8_t y = static_cast<uint8_t>(UpperAscii(b[i]));
      if (x != y) return static_cast<int32_t>(x) - static_cast<int32_t>(y);
    }
  }
  return static_cast<int32_t>(a.size()) - static_cast<int32_t>(b.size());
}

// Both string kinds compare with each other; the exact-type test spares the
// full cast on the common path.
const tString* AsString(const TObject* object2) {
  const std::type_info& type = typeid(*object2);
  if (type == typeid(tString) || type == typeid(tStringNoCase)) return static_cast<const tString*>(object2);
  auto* other = dynamic_cast<const tString*>(object2);
  if (!other) RaiseCannotCompare("tString", object2);
  return other;
}

// Default creator for tHashEntryFactory. A pooled table bypasses it and builds its entries in its
// own blocks.
tHashEntry* NewPlainEntry(tComparable* akey, TObject* value) { return new tHashEntry(akey, value); }

}  // namespace

// ---- key objects ---------------------------------------------------------------

int32_t tComparable::compareTo(const TObject* object2) const {
  // Filters null here, so the doCompare overrides for numbers and strings can dereference object2
  // without a test.
  if (!object2) return -1;
  return doCompare(object2);
}

int32_t tNumeric::doCompare(const TObject* object2) const {
  auto* other = dynamic_cast<const tNumeric*>(object2);
  if (!other) RaiseCannotCompare("tNumeric", object2);
  // Mixed numeric classes meet as doubles, which can round large integers; two tNativeInt keys do
  // not take this path.
  const double mine = asDouble(), theirs = other->asDouble();
  if (theirs < mine) return 1;
  if (theirs > mine) return -1;
  return 0;
}

int32_t tNativeInt::doCompare(const TObject* object2) const {
  if (auto* other = dynamic_cast<const tNativeInt*>(object2)) {
    if (other->fValue < fValue) return 1;
    if (other->fValue > fValue) return -1;
    return 0;
  }
  return tNumeric::doCompare(object2);
}

int32_t tNativeInt::hashCode() const {
  const int64_t value = static_cast<int64_t>(fValue);
  // The remainder lies within ±2147483646, so adding 1 still fits in 32 bits. Key 0 gives 1, key
  // -5 gives -4, and key 2147483647 gives 1 again, a collision that the key comparison resolves.
  return static_cast<int32_t>(value % 2147483647 + 1);
}

int32_t tString::hashOf(const std::string& value, bool noCase) {
  // Unsigned arithmetic makes the wrap well defined. "ab" gives 97 * 31 + 98 = 3105; with noCase
  // it is hashed as "AB", 65 * 31 + 66 = 2081. The folding must agree with CompareBytes, or keys
  // that compare equal would land in different buckets.
  uint32_t h = 0;
  for (char c : value) h = h * 31u + static_cast<uint8_t>(noCase ? UpperAscii(c) : c);
  return static_cast<int32_t>(h);
}

int32_t tString::doCompare(const TObject* object2) const {
  return CompareBytes(fValue, AsString(object2)->fValue, false);
}

int32_t tStringNoCase::doCompare(const TObject* object2) const {
  return CompareBytes(fValue, AsString(object2)->getValue(), true);
}

// Orders entries by key alone; the values play no part. Both entries must be of exactly the same
// class, otherwise ECompareException is raised.
int32_t tHashEntry::doCompare(const TObject* object2) const {
  if (!object2) return -1;
  if (typeid(*object2) != typeid(*this)) RaiseCannotCompare(ClassNameOf(*this).c_str(), object2);
  const tComparable* otherKey = static_cast<const tHashEntry*>(object2)->fkey;
  if (fkey == otherKey) return 0;
  if (!fkey) return -1;
  return fkey->compareTo(otherKey);
}

bool keysEqual(const TObject* a, const TObject* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  auto* ka = dynamic_cast<const tComparable*>(a);
  auto* kb = dynamic_cast<const tComparable*>(b);
  if (!ka || !kb) return false;
  // The class test comes first, so a tString and a tStringNoCase with the same text are not equal,
  // and compareTo is not reached for classes that would raise.
  return typeid(*ka) == typeid(*kb) && ka->compareTo(kb) == 0;
}

tHashEntryFactory::tHashEntryFactory(tHashEntryClass hashClass)
    : fHashClass(hashClass ? hashClass : NewPlainEntry) {}

tHashEntry* tHashEntryFactory::getEntry(tComparable* akey, TObject* value) { return fHashClass(akey, value); }

tString* _StringObjectFactory::createObject(const std::string& value) const {
  if (fCaseSensitive) return new tString(value);
  return new tStringNoCase(value);
}

// ---- tHashTable ----------------------------------------------------------------

tHashTable::tHashTable(int32_t initialcapacity, double loadfactor, tHashEntryFactory* entryfactory, bool ownKeys)
    : fEntryFactory(entryfactory ? entryfactory : new tHashEntryFactory()),
      fPooled(entryfactory == nullptr),
      fCapacity(initialcapacity < 1 ? 1 : initialcapacity),
      fThreshHold(Threshold(fCapacity, loadfactor)),
      fLoadFactor(loadfactor),
      fOwnKeys(ownKeys) {
  fTable.assign(static_cast<size_t>(fCapacity), nullptr);
}

tHashTable::~tHashTable() { removeAll(false); }

size_t tHashTable::bucketOfHash(int32_t h) const {
  // Unsigned magnitude, so the most negative code has a bucket too.
  const uint32_t magnitude = h < 0 ? 0u - static_cast<uint32_t>(h) : static_cast<uint32_t>(h);
  // fCapacity is at least 1, so the modulus is defined. With 10 buckets, hash -4 goes to bucket 4
  // and -2147483648 to bucket 8.
  return magnitude % static_cast<uint32_t>(fCapacity);
}

// Equal keys hash alike, so the entry's kept hash code settles most misses
// without reaching the key object.
bool tHashTable::matches(const tHashEntry* e, const tComparable* key, int32_t h) {
  const tComparable* k = e->fkey;
  if (k == key) return true;
  if (!k || !key || e->fKeyHash != h) return false;
  return typeid(*k) == typeid(*key) && key->compareTo(k) == 0;
}

tHashEntry* tHashTable::find(const tComparable* key) const {
  // The null key counts as hash 0, the same value tHashEntry keeps for it, so it lives in bucket
  // 0, possibly among ordinary keys.
  const int32_t h = key ? key->hashCode() : 0;
  tHashEntry* e = fTable[bucketOfHash(h)];
  if (!key) {
    while (e && e->fkey) e = e->next;
    return e;
  }
  while (e && !matches(e, key, h)) e = e->next;
  return e;
}

// Takes a slot from the free list first, then from the unused tail of the newest block. Only when
// both are exhausted is a block added, of 16 entries, then 32, 64 and so on up to 4096. Entries
// never move, so pointers to them survive growth of the table.
tHashEntry* tHashTable::newEntry(tComparable* key, TObject* value) {
  // Entries from a supplied factory are later released with delete in freeEntry, so the factory
  // has to create them with new.
  if (!fPooled) return fEntryFactory->getEntry(key, value);
  void* slot = fFreeEntries;
  if (slot) {
    // A free slot holds the address of the next free slot in its first bytes; this pops the head
    // of that list.
    std::memcpy(&fFreeEntries, slot, sizeof(void*));
  } else {
    if (fBlocks.empty() || fBlockUsed == fBlockSize) {
      fBlockSize = fBlocks.empty() ? 16 : (fBlockSize < 4096 ? fBlockSize * 2 : 4096);
      fBlocks.emplace_back(new unsigned char[fBlockSize * sizeof(tHashEntry)]);
      fBlockUsed = 0;
    }
    slot = fBlocks.back().get() + fBlockUsed++ * sizeof(tHashEntry);
  }
  return new (slot) tHashEntry(key, value);
}

void tHashTable::freeEntry(tHashEntry* e) {
  if (!fPooled) {
    delete e;
    return;
  }
  // The destructor must run before the link is written, because the link overwrites the object's
  // own bytes. The memory stays with the table for reuse until the table is destroyed.
  e->~tHashEntry();
  std::memcpy(static_cast<void*>(e), &fFreeEntries, sizeof(void*));
  fFreeEntries = e;
}

void tHashTable::rehash() {
  // Computed in 64 bits, since doubling could overflow. Capacities run 10, 21, 43, and at
  // INT32_MAX the table stops growing and its chains just get longer.
  const int64_t wanted = 2 * static_cast<int64_t>(fCapacity) + 1;
  const int32_t newCapacity = wanted > INT32_MAX ? INT32_MAX : static_cast<int32_t>(wanted);
  if (newCapacity == fCapacity) return;
  // Allocated before any member changes, so a failed allocation leaves the buckets, capacity and
  // threshold as they were.
  std::vector<tHashEntry*> newTable(static_cast<size_t>(newCapacity), nullptr);
  ++fModCount;
  // Has to be set before the loop, because bucketOfHash divides by fCapacity. Entries are relinked
  // rather than copied, which can change their order within a chain.
  fCapacity = newCapacity;
  fThreshHold = Threshold(newCapacity, fLoadFactor);
  for (tHashEntry* head : fTable) {
    while (head) {
      tHashEntry* next = head->next;
      tHashEntry*& slot = newTable[bucketOfHash(head->fKeyHash)];
      head->next = slot;
      slot = head;
      head = next;
    }
  }
  fTable.swap(newTable);
}

void tHashTable::fSetValue(tComparable* key, TObject* value) { setValue(key, value, false); }

// Replacing a value leaves the change counter alone, so running iterators stay valid. The stored
// key object also stays: in a case-insensitive table, setting "NAME" after "Name" keeps the
// spelling "Name". With fOwnKeys the passed key belongs to the table, and the caller must not use
// it after a replacement.
bool tHashTable::setValue(tComparable* key, TObject* value, bool FreeIfAlready) {
  if (tHashEntry* e = find(key)) {
    // The very object already stored stays: the table keeps it.
    if (FreeIfAlready && e->fvalue && e->fvalue != value) ReleaseOrFreeAndNil(e->fvalue);
    e->fvalue = value;
    if (fOwnKeys && key != e->fkey) delete key;
    return false;
  }
  ++fModCount;
  // Tests the count before the insertion: with capacity 10 and threshold 8, the tenth new key
  // finds 9 entries and triggers growth.
  if (fCount > fThreshHold) rehash();
  // The bucket is worked out only now, since rehash may have changed the capacity.
  tHashEntry*& slot = fTable[bucketOfHash(key ? key->hashCode() : 0)];
  tHashEntry* entry = newEntry(key, value);
  entry->next = slot;
  slot = entry;
  ++fCount;
  return true;
}

// With fOwnKeys the passed key is consumed whether or not an entry is found, so callers hand over
// a heap object and forget it.
TObject* tHashTable::remove(tComparable* key, bool deleteValue) {
  const int32_t h = key ? key->hashCode() : 0;
  // Holding the address of the link rather than the entry lets the head of a bucket and a later
  // entry be unlinked the same way.
  tHashEntry** link = &fTable[bucketOfHash(h)];
  while (*link && !matches(*link, key, h)) link = &(*link)->next;
  TObject* result = nullptr;
  if (tHashEntry* e = *link) {
    ++fModCount;
    result = e->fvalue;
    if (fOwnKeys) {
      // The iterator passes the stored key itself, which must not be deleted twice.
      if (key != e->fkey) delete key;
      delete e->fkey;
    }
    *link = e->next;
    freeEntry(e);
    --fCount;
  } else if (fOwnKeys) {
    delete key;
  }
  // Runs after the entry is unlinked, so the table no longer refers to the value being freed. The
  // helper also clears result, so null is returned.
  if (deleteValue && result) ReleaseOrFreeAndNil(result);
  return result;
}

TObject* tHashTable::getValue(const tComparable* key) {
  tHashEntry* e = find(key);
  return e ? e->fvalue : nullptr;
}

bool tHashTable::containsKey(const tComparable* key) { return find(key) != nullptr; }

bool tHashTable::containsValue(const TObject* value) {
  // Visits every bucket and chain, so the cost grows with capacity plus count. Values that are not
  // tComparable match only by identity, and null finds a stored null.
  for (tHashEntry* head : fTable)
    for (tHashEntry* e = head; e; e = e->next)
      if (keysEqual(e->fvalue, value)) return true;
  return false;
}

// Empties the chains but keeps the grown capacity. It does not move the change counter; clear and
// deleteAll do that before calling it.
void tHashTable::removeAll(bool deleteValues) {
  for (tHashEntry*& head : fTable) {
    while (tHashEntry* e = head) {
      // The bucket head moves on before the entry is freed, since freeEntry destroys the next
      // pointer.
      head = e->next;
      if (fOwnKeys) delete e->fkey;
      if (deleteValues) ReleaseOrFreeAndNil(e->fvalue);
      freeEntry(e);
    }
  }
  fCount = 0;
}

// Clearing moves the change counter too, so an old iterator cannot reach the
// freed entries.
void tHashTable::clear() {
  ++fModCount;
  removeAll(false);
}

void tHashTable::deleteAll(bool deleteValues) {
  ++fModCount;
  removeAll(deleteValues);
}

std::unique_ptr<tHashTableIterator> tHashTable::getIterator() {
  // The iterator keeps a plain pointer to the table, so the table must outlive it.
  return std::make_unique<tHashTableIterator>(this);
}

// ---- iterators -----------------------------------------------------------------

tHashTableIterator::tHashTableIterator(tHashTable* table) : fHashTable(table) { first(); }

void tHashTableIterator::checkInStep() const {
  if (fModCount != fHashTable->fModCount) throw Exception(kIteratorInvalid);
}

// Follows the current chain first, then looks for the next non-empty bucket after index. index
// changes only when such a bucket is found.
tHashEntry* tHashTableIterator::following(int32_t& index) const {
  if (fEntry && fEntry->next) return fEntry->next;
  for (int32_t i = index + 1; i < fHashTable->fCapacity; ++i) {
    if (tHashEntry* head = fHashTable->fTable[static_cast<size_t>(i)]) {
      index = i;
      return head;
    }
  }
  return nullptr;
}

void tHashTableIterator::first() {
  // Copies the counter without checking it, so first() also brings an out-of-step iterator back
  // into use.
  fModCount = fHashTable->fModCount;
  fIsRemoved = false;
  fCurrent = 0;
  fEntry = nullptr;
  // Starting at -1 with a null fEntry makes following begin its search at bucket 0.
  fIndex = -1;
  if (fHashTable->fCount > 0) fEntry = following(fIndex);
}

void tHashTableIterator::next() {
  checkInStep();
  // After remove, fEntry already points at the successor, so this step only uncovers it; advancing
  // again would skip an entry.
  if (fIsRemoved) {
    fIsRemoved = false;
    return;
  }
  if (!fEntry || fCurrent >= fHashTable->fCount) return;
  fEntry = following(fIndex);
  if (fEntry) ++fCurrent;
}

bool tHashTableIterator::hasNext() {
  checkInStep();
  // With three entries, removing the first leaves fCurrent 0 and fCount 2, so 0 < 2 says more
  // follow. After next clears the flag, the usual test 0 < 2 - 1 applies.
  if (fIsRemoved) return fCurrent < fHashTable->fCount;
  return fCurrent < fHashTable->fCount - 1;
}

tComparable* tHashTableIterator::getKeyObject() {
  checkInStep();
  return (fEntry && !fIsRemoved) ? fEntry->fkey : nullptr;
}

TObject* tHashTableIterator::getValue() {
  checkInStep();
  return (fEntry && !fIsRemoved) ? fEntry->fvalue : nullptr;
}

bool tHashTableIterator::validEntry() {
  checkInStep();
  return fEntry && fCurrent < fHashTable->fCount && !fIsRemoved;
}

void tHashTableIterator::setValue(TObject* value) {
  checkInStep();
  if (!validEntry()) throw Exception(kEntryInvalid);
  // The replaced value is not freed, and the change counter stays put, so other iterators remain
  // valid.
  fEntry->fvalue = value;
}

void tHashTableIterator::remove() {
  checkInStep();
  if (fIsRemoved || !fEntry) return;
  tHashEntry* old = fEntry;
  // The successor must be found before the table frees the entry, because its next pointer is lost
  // then.
  fEntry = following(fIndex);
  // The value is neither freed nor returned here, so a caller that owns it should fetch it with
  // getValue first.
  fHashTable->remove(old->fkey, false);
  fIsRemoved = true;
  // Adopts the counter that the table's remove has just moved, keeping this iterator usable while
  // others on the same table become invalid.
  fModCount = fHashTable->fModCount;
}

bool tHashTableIterator::isValid() { return fModCount == fHashTable->fModCount; }

std::string tStrHashIterator::getKey() {
  tComparable* key = getKeyObject();
  if (!key) return std::string();
  // The cast accepts tStringNoCase too, as it derives from tString.
  auto* s = dynamic_cast<tString*>(key);
  if (!s) throw Exception(kWrongHashType + ClassNameOf(*key));
  return s->getValue();
}

intptr_t tNativeIntHashIterator::getKey() {
  tComparable* key = getKeyObject();
  // 0 can also be a real key; validEntry tells the two cases apart.
  if (!key) return 0;
  auto* n = dynamic_cast<tNativeInt*>(key);
  if (!n) throw Exception(kWrongHashType + ClassNameOf(*key));
  return n->getValue();
}

// ---- tStringHash ---------------------------------------------------------------

tStringHash::tStringHash(bool caseSensitive, int32_t initialcapacity)
    : fHashTable(std::make_unique<tHashTable>(initialcapacity, 0.75, nullptr, true)),
      fObjectFactory(std::make_unique<_StringObjectFactory>(caseSensitive)) {}

void tStringHash::fSetValue(const std::string& key, TObject* value) { setValue(key, value, false); }

std::unique_ptr<tStrHashIterator> tStringHash::getIterator() {
  return std::make_unique<tStrHashIterator>(fHashTable.get());
}

// Lookups use a key object on the stack: no allocation for short keys.
bool tStringHash::containsKey(const std::string& key) {
  try {
    // The probe must have the same class as the stored keys, because matches demands the exact
    // type and the two classes hash differently.
    if (fObjectFactory->caseSensitive()) {
      const tString probe(key);
      return fHashTable->containsKey(&probe);
    }
    const tStringNoCase probe(key);
    return fHashTable->containsKey(&probe);
  } catch (...) {
    return false;
  }
}

// Null can mean an absent key, a stored null or an exception during the lookup; it does not tell
// them apart.
TObject* tStringHash::getValue(const std::string& key) {
  try {
    if (fObjectFactory->caseSensitive()) {
      const tString probe(key);
      return fHashTable->getValue(&probe);
    }
    const tStringNoCase probe(key);
    return fHashTable->getValue(&probe);
  } catch (...) {
    return nullptr;
  }
}

bool tStringHash::setValue(const std::string& key, TObject* value, bool FreeIfAlready) {
  // The new key object passes to the table, which either stores it or deletes it when the key is
  // already present.
  return fHashTable->setValue(fObjectFactory->createObject(key), value, FreeIfAlready);
}

TObject* tStringHash::remove(const std::string& key, bool deleteValue) {
  try {
    return fHashTable->remove(fObjectFactory->createObject(key), deleteValue);
  } catch (...) {
    return nullptr;
  }
}

bool tStringHash::containsValue(const TObject* value) { return fHashTable->containsValue(value); }
int32_t tStringHash::getCount() { return fHashTable->getCount(); }
void tStringHash::clear() { fHashTable->clear(); }
void tStringHash::deleteAll(bool deleteValues) { fHashTable->deleteAll(deleteValues); }

// ---- tNativeIntHash ------------------------------------------------------------

tNativeIntHash::tNativeIntHash(int32_t /*initialcapacity*/)
    : fHashTable(std::make_unique<tHashTable>(10, 0.75, nullptr, true)) {}

void tNativeIntHash::fSetValue(intptr_t key, TObject* value) { setValue(key, value); }

std::unique_ptr<tNativeIntHashIterator> tNativeIntHash::getIterator() {
  return std::make_unique<tNativeIntHashIterator>(fHashTable.get());
}

bool tNativeIntHash::containsKey(intptr_t key) {
  const tNativeInt probe(key);
  // The table only reads the probe, so a stack object is fine here, unlike in setValue and remove,
  // where the table takes the key over.
  return fHashTable->containsKey(&probe);
}

TObject* tNativeIntHash::getValue(intptr_t key) {
  const tNativeInt probe(key);
  return fHashTable->getValue(&probe);
}

bool tNativeIntHash::setValue(intptr_t key, TObject* value) {
  // An existing value is overwritten without being freed; a caller that owns it must fetch it
  // beforehand.
  return fHashTable->setValue(new tNativeInt(key), value, false);
}

TObject* tNativeIntHash::remove(intptr_t key, bool deleteValue) {
  return fHashTable->remove(new tNativeInt(key), deleteValue);
}

bool tNativeIntHash::containsValue(const TObject* value) { return fHashTable->containsValue(value); }
int32_t tNativeIntHash::getCount() { return fHashTable->getCount(); }
void tNativeIntHash::clear() { fHashTable->clear(); }
void tNativeIntHash::deleteAll(bool deleteValues) { fHashTable->deleteAll(deleteValues); }

}  // namespace gs
