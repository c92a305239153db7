/*
 * Keeps object pointers in an ordered list, in a mutex-guarded wrapper around such a list, and in
 * hashes keyed by text or integer, one of which drops items by age or number. Removing an entry
 * leaves its object alone; freeing goes through ReleaseOrFreeAndNil or the hash's own replace
 * flag. Each hash collection has a single iterator, made or rewound by FindFirst and shared by
 * FindNext, FindKey, FindValue and FindDelete. ClearAndFree, GetAsList and CompactItems move that
 * same iterator, so none of them, nor an Add that compacts, belongs inside a caller's own Find
 * walk.
 */
#include "Components/Lib/ObjectCollection.h"

#include "platform/DateTimeCore.h"
#include "Components/Lib/RbStringBuilder.h"  // ArgumentOutOfRangeException
#include "Components/Lib/UtilsUnit.h"

namespace gs {

namespace {

constexpr int32_t kInitialBuckets = 10;

// The built-in iteration both hash collections share: made on first use,
// rewound afterwards; nil marks the end.
template <class Iterator, class Hash>
TObject* IterateFirst(std::unique_ptr<Iterator>& iterator, Hash& hash) {
  if (iterator) {
    iterator->first();
  } else {
    iterator = hash.getIterator();
  }
  return iterator->getValue();
}

// Before the first IterateFirst there is no iterator, and the answer is nil, just as at the end of
// a walk.
template <class Iterator>
TObject* IterateNext(std::unique_ptr<Iterator>& iterator) {
  if (!iterator) return nullptr;
  iterator->next();
  return iterator->getValue();
}

// Releases or frees every value (nil ones skipped), then empties the hash.
template <class Iterator, class Hash>
void FreeAllValues(std::unique_ptr<Iterator>& iterator, Hash& hash) {
  // The loop asks validEntry rather than testing the pointer, because an entry holding nil must
  // not end the sweep. The slot is set to nil before its object goes, so the hash holds no pointer
  // to a freed object while the walk moves on.
  for (TObject* item = IterateFirst(iterator, hash); iterator->validEntry(); item = IterateNext(iterator)) {
    iterator->setValue(nullptr);
    ReleaseOrFreeAndNil(item);
  }
  hash.clear();
}

}  // namespace

// ---- TObjectCollection ------------------------------------------------------------

void TObjectCollection::Delete(TObject* AObject) { Remove(AObject); }

void TObjectCollection::ClearAndFree() {
  // Entries keep their old pointers until the Clear after the loop, so a destructor run from here
  // must not look into this list.
  for (int32_t i = 0; i < GetCount(); ++i) {
    TObject* item = GetObject(i);
    ReleaseOrFreeAndNil(item);
  }
  Clear();
}

bool TObjectCollection::BinarySearch(void* AItem, int32_t& AFoundIndex, TListSortCompare AComparer, int32_t AIndex,
                                     int32_t ACount) const {
  const int64_t last = GetCount() - 1;
  // The sums are made in 64 bits so that a large AIndex plus ACount cannot wrap and pass. An empty
  // range may start one past the last item: with 4 items, AIndex 4 and ACount 0 is accepted (4 + 0
  // - 1 = 3), while AIndex 5 raises.
  if (AIndex < 0 || (AIndex > last && ACount > 0) || int64_t(AIndex) + ACount - 1 > last || ACount < 0 ||
      int64_t(AIndex) + ACount < 0)
    throw ArgumentOutOfRangeException();
  if (ACount == 0) {
    AFoundIndex = AIndex;
    return false;
  }
  int32_t low = AIndex;
  int32_t high = AIndex + ACount - 1;
  bool found = false;
  // An equal item does not stop the search; high moves below it, so low ends on the first equal
  // one. Looking for 3 in 1, 3, 3, 5: middle 1 is equal and high becomes 0, middle 0 is smaller
  // and low becomes 1, which is the index returned.
  while (low <= high) {
    const int32_t middle = low + static_cast<int32_t>(static_cast<uint32_t>(high - low) >> 1);
    const int32_t c = AComparer(TList::Get(middle), AItem);
    if (c < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
      if (c == 0) found = true;
    }
  }
  AFoundIndex = low;
  return found;
}

bool TObjectCollection::BinarySearch(void* AItem, int32_t& AFoundIndex, TListSortCompare AComparer) const {
  return BinarySearch(AItem, AFoundIndex, AComparer, 0, GetCount());
}

// ---- TLockedObjectCollection --------------------------------------------------------

int32_t TLockedObjectCollection::Count() {
  // The mutex is recursive, so a thread between Lock and Unlock can still call these methods.
  // Without that outer Lock, a count or index may be out of date by the next call, as another
  // thread can change the list in between.
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FList.GetCount();
}

TObject* TLockedObjectCollection::GetObject(int32_t AIndex) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FList.GetObject(AIndex);
}

int32_t TLockedObjectCollection::Add(TObject* AObject) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FList.Add(AObject);
}

void TLockedObjectCollection::DeleteIndex(int32_t AIndex) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FList.DeleteIndex(AIndex);
}

void TLockedObjectCollection::ClearAndFree() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FList.ClearAndFree();
}

// ---- THashObjectCollection -----------------------------------------------------------

THashObjectCollection::THashObjectCollection() : FHash(std::make_unique<tStringHash>(false, kInitialBuckets)) {}

// FIterator is declared after FHash, so it is destroyed first and does not outlive the table it
// walks.
THashObjectCollection::~THashObjectCollection() = default;

void THashObjectCollection::Add(const std::string& AKey, TObject* AObject, bool AFreeIfAlready) {
  FHash->setValue(AKey, AObject, AFreeIfAlready);
}

TObject* THashObjectCollection::Get(const std::string& AKey) { return FHash->getValue(AKey); }

bool THashObjectCollection::ContainsKey(const std::string& AKey) { return FHash->containsKey(AKey); }

void THashObjectCollection::Delete(const std::string& AKey) { FHash->remove(AKey, false); }

int32_t THashObjectCollection::GetCount() { return FHash->getCount(); }

void THashObjectCollection::Clear() { FHash->clear(); }

void THashObjectCollection::ClearAndFree() {
  FreeAllValues(FIterator, *FHash);
}

std::unique_ptr<tStrHashIterator> THashObjectCollection::GetHashIterator() { return FHash->getIterator(); }

TObject* THashObjectCollection::FindFirst() { return IterateFirst(FIterator, *FHash); }

TObject* THashObjectCollection::FindNext() { return IterateNext(FIterator); }

std::string THashObjectCollection::FindKey() { return FIterator ? FIterator->getKey() : std::string(); }

TObject* THashObjectCollection::FindValue() { return FIterator ? FIterator->getValue() : nullptr; }

void THashObjectCollection::FindDelete() {
  if (FIterator) FIterator->remove();
}

std::unique_ptr<TAnsiStringList> THashObjectCollection::GetAsList() {
  auto list = std::make_unique<TAnsiStringList>();
  // Testing validEntry keeps entries with a nil object in the list. FindFirst has to come first,
  // as it makes the iterator that the condition reads.
  for (FindFirst(); FIterator->validEntry(); FindNext()) list->AddObject(FindKey(), FindValue());
  return list;
}

// ---- expiring collection --------------------------------------------------------------

void TExpireObject::Update() {
  int32_t stamp = 0;
  // The old stamp stays when the current time cannot be expressed as a DOS date.
  if (TryDateTimeToFileDate(NowLocal(), stamp)) TimeStamp = stamp;
}

TExpireHashObjectCollection::TExpireHashObjectCollection(int32_t AExpiresIn, int32_t AMaxItems)
    : FMaxItems(AMaxItems), FExpiresIn(AExpiresIn) {}

void TExpireHashObjectCollection::Add(const std::string& AKey, TObject* AObject, bool AFreeIfAlready) {
  Add(AKey, AObject, AFreeIfAlready, false);
}

void TExpireHashObjectCollection::Add(const std::string& AKey, TObject* AObject, bool AFreeIfAlready,
                                      bool ANoCheck) {
  // Room is made before the new entry is stored, so that entry is not among those considered for
  // removal.
  if (!ANoCheck && (FMaxItems > 0 || FExpiresIn > 0)) CompactItems();
  THashObjectCollection::Add(AKey, AObject, AFreeIfAlready);
}

bool TExpireHashObjectCollection::ItemTimeStamp(TObject* Item, int32_t& Stamp) {
  auto* item = dynamic_cast<TExpireObject*>(Item);
  if (!item) return false;
  Stamp = item->TimeStamp;
  return true;
}

void TExpireHashObjectCollection::CompactItems() {
  try {
    // Local time is used because TExpireObject::Update stamps in local time too. With FExpiresIn
    // 60 and a current time of 1000 the limit is 940: stamp 939 has expired, 940 stays.
    const int64_t limit = DateTimeToUnixTime(NowLocal()) - FExpiresIn;
    int64_t oldestStamp = 0;
    std::string oldestKey;
    // Lets the first survivor in whatever its stamp; oldestStamp starts at 0, and comparing
    // against that alone would pick nothing.
    bool remembered = false;
    for (FindFirst(); FIterator->validEntry();) {
      TObject* item = FindValue();
      int32_t timeStamp = 0;
      if (!item || !ItemTimeStamp(item, timeStamp)) return;  // not an expiring item: give up quietly
      const int64_t stamp = FileDateToUnixTimeDef(timeStamp);
      if (FExpiresIn > 0 && stamp < limit) {
        // The object was fetched above, since FindDelete drops the entry and the object must still
        // be released afterwards.
        FindDelete();
        ReleaseOrFreeAndNil(item);
      } else if (FMaxItems > 0 && (!remembered || stamp < oldestStamp)) {
        oldestStamp = stamp;
        oldestKey = FindKey();
        remembered = true;
      }
      FindNext();
    }
    // Counted after the expired items have gone. With FMaxItems 3 and three live items, one is
    // freed, and the Add that follows brings the count back to three.
    if (FMaxItems > 0 && GetCount() >= FMaxItems && remembered) {
      TObject* oldest = Get(oldestKey);
      Delete(oldestKey);
      ReleaseOrFreeAndNil(oldest);
    }
  } catch (...) {
    // A broken item must not stop the caller's Add.
  }
}

// ---- TIntHashObjectCollection -----------------------------------------------------------

TIntHashObjectCollection::TIntHashObjectCollection() : FHash(std::make_unique<tNativeIntHash>(kInitialBuckets)) {}

TIntHashObjectCollection::~TIntHashObjectCollection() = default;

int32_t TIntHashObjectCollection::GetCount() { return FHash->getCount(); }

TObject* TIntHashObjectCollection::FindFirst() { return IterateFirst(FIterator, *FHash); }

TObject* TIntHashObjectCollection::FindNext() { return IterateNext(FIterator); }

void TIntHashObjectCollection::FindDelete() {
  if (FIterator) FIterator->remove();
}

// A result of 0 can mean a stored key 0 or that no walk has begun.
intptr_t TIntHashObjectCollection::FindKey() { return FIterator ? FIterator->getKey() : 0; }

TObject* TIntHashObjectCollection::FindValue() { return FIterator ? FIterator->getValue() : nullptr; }

void TIntHashObjectCollection::Clear() { FHash->clear(); }

void TIntHashObjectCollection::ClearAndFree() {
  FreeAllValues(FIterator, *FHash);
}

// There is no flag to free a replaced object, so a caller that owns the old one has to fetch it
// with Get beforehand.
void TIntHashObjectCollection::Add(intptr_t AKey, TObject* AObject) { FHash->setValue(AKey, AObject); }

TObject* TIntHashObjectCollection::Get(intptr_t AKey) { return FHash->getValue(AKey); }

void TIntHashObjectCollection::Delete(intptr_t AKey) { FHash->remove(AKey, false); }

}  // namespace gs
