/*
 * Exercises lists and hashes of object pointers, chiefly who frees an object and when. The helper
 * objects raise a counter as they are destroyed, so a test can tell removal from freeing. Removing
 * or replacing an entry leaves the object alive unless freeing is asked for, while ClearAndFree
 * deletes plain objects and drops one reference of retainable ones. Items on the stack or held by
 * a unique_ptr must therefore be taken out before a freeing call. The later tests cover expiry,
 * typed hashes and list wrappers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "platform/DateTimeCore.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/RbStringBuilder.h"

namespace gs {
namespace {

// An object that counts its own destruction.
class TTracked : public TObject {
public:
  // The counter is borrowed and must outlive the object; null turns counting off.
  explicit TTracked(int* destroyed = nullptr, int value = 0) : Value(value), FDestroyed(destroyed) {}
  ~TTracked() override {
    if (FDestroyed) ++*FDestroyed;
  }
  int Value;

private:
  int* FDestroyed;
};

class TTrackedExpire : public TExpireObject {
public:
  // The destructor writes through this pointer without a check, so it must not be null.
  TTrackedExpire(int* destroyed, int32_t stamp) : TExpireObject(stamp), FDestroyed(destroyed) {}
  ~TTrackedExpire() override { ++*FDestroyed; }

private:
  int* FDestroyed;
};

class TCountedRetainable : public TRetainableObject {};

// Both pointers must refer to TTracked objects. The sign of the difference gives ascending order,
// so the difference has to fit in 32 bits.
int32_t CompareValues(void* item1, void* item2) {
  return static_cast<TTracked*>(item1)->Value - static_cast<TTracked*>(item2)->Value;
}

TEST(ObjectCollection, BinarySearchFindsFirstEqualOrInsertionPoint) {
  std::vector<std::unique_ptr<TTracked>> owned;
  TObjectCollection list;
  int32_t index = -1;
  TTracked probe;
  probe.Value = 3;
  // On a miss the index is still set, to the place where the item would be inserted; for an empty
  // list that is 0.
  EXPECT_FALSE(list.BinarySearch(&probe, index, CompareValues));
  EXPECT_EQ(index, 0);
  for (int v : {1, 3, 3, 5}) {
    owned.push_back(std::make_unique<TTracked>(nullptr, v));
    list.Add(owned.back().get());
  }
  // The list is 1, 3, 3, 5. A hit gives the first of equal items (3 is at 1, not 2), and a miss
  // gives the insertion point: 4 belongs at 3, and 9 at 4, one past the end.
  const struct {
    int Probe;
    bool Found;
    int32_t Index;
  } cases[] = {{3, true, 1}, {4, false, 3}, {0, false, 0}, {9, false, 4}, {1, true, 0}, {5, true, 3}};
  for (const auto& c : cases) {
    probe.Value = c.Probe;
    EXPECT_EQ(list.BinarySearch(&probe, index, CompareValues), c.Found) << c.Probe;
    EXPECT_EQ(index, c.Index) << c.Probe;
  }
  probe.Value = 5;
  EXPECT_FALSE(list.BinarySearch(&probe, index, CompareValues, 1, 2));  // within [3, 3]
  EXPECT_EQ(index, 3);
  // An empty range is valid and finds nothing; the index is then the range's start.
  EXPECT_FALSE(list.BinarySearch(&probe, index, CompareValues, 2, 0));
  EXPECT_EQ(index, 2);
  // With four items, start plus count may not pass 4, so {4, 1} and {2, 3} fail. {5, 0} fails
  // although it is empty, because it starts beyond the end.
  const int32_t badRanges[][2] = {{-1, 1}, {4, 1}, {2, 3}, {0, -1}, {5, 0}};
  for (const auto& r : badRanges)
    EXPECT_THROW(list.BinarySearch(&probe, index, CompareValues, r[0], r[1]), ArgumentOutOfRangeException)
        << r[0] << "," << r[1];
}

TEST(ObjectCollection, DeleteAndClearAndFree) {
  int destroyed = 0;
  TObjectCollection list;
  auto* a = new TTracked(&destroyed);
  auto* b = new TTracked(&destroyed);
  TTracked stranger;
  list.Add(a);
  list.Add(b);
  list.Add(a);
  list.Delete(&stranger);
  EXPECT_EQ(list.GetCount(), 3);
  list.Delete(a);  // only the first occurrence
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Objects(0), b);
  EXPECT_EQ(list.Get(a), 1);
  EXPECT_THROW(list.GetObject(2), EListError);
  // Takes out the second entry for a, so that ClearAndFree below frees b alone; otherwise the
  // later delete of a would free it twice.
  list.DeleteIndex(1);

  auto* shared = new TCountedRetainable();
  shared->Retain();  // two references
  list.Add(shared);
  // A null entry must pass through ClearAndFree without being touched.
  list.Add(nullptr);
  list.ClearAndFree();
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(shared->RefCounter()->RefCount.load(), 1);  // released, not freed
  delete a;
  TRetainableObject* rest = shared;
  TRetainableObject::Release(rest);
}

TEST(ObjectCollection, LockedCollectionSerialisesItsCalls) {
  TLockedObjectCollection locked;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<TTracked>> items(400);
  for (auto& item : items) item = std::make_unique<TTracked>();
  // Each thread adds its own hundred items, t * 100 to t * 100 + 99, so the slices don't overlap.
  // The index is captured by value because the loop goes on changing it.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) locked.Add(items[static_cast<size_t>(t * 100 + i)].get());
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(locked.Count(), 400);
  // The walk makes many calls on the inner list, so the lock is held across all of them. The set
  // then shows that 400 distinct items arrived, which the count alone would not.
  locked.Lock();
  std::set<TObject*> seen;
  for (int32_t i = 0; i < locked.List().GetCount(); ++i) seen.insert(locked.List().GetObject(i));
  locked.Unlock();
  EXPECT_EQ(seen.size(), 400u);
  locked.DeleteIndex(0);
  EXPECT_EQ(locked.Count(), 399);
}

TEST(HashObjectCollection, KeysIgnoreCaseAndReplace) {
  int destroyed = 0;
  THashObjectCollection hash;
  auto* x = new TTracked(&destroyed);
  auto* y = new TTracked(&destroyed);
  hash.Add("Key", x);
  EXPECT_EQ(hash.Get("KEY"), x);
  EXPECT_TRUE(hash.ContainsKey("key"));
  hash.Add("key", y);
  EXPECT_EQ(hash.GetCount(), 1);
  EXPECT_EQ(hash.Get("Key"), y);
  EXPECT_EQ(destroyed, 0);  // x stays alive
  // The third argument frees the object being replaced. Without it, as in the Add before, the old
  // object stays the caller's to free.
  hash.Add("KEY", x, true);  // y is freed now
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(hash.Get("missing"), nullptr);
  hash.Delete("kEy");
  EXPECT_EQ(hash.GetCount(), 0);
  EXPECT_EQ(destroyed, 1);
  // Delete removed the entry but not the object, so x is still owned by the test.
  delete x;
}

TEST(HashObjectCollection, BuiltInIteration) {
  THashObjectCollection hash;
  EXPECT_EQ(hash.FindNext(), nullptr);  // no iteration started
  EXPECT_EQ(hash.FindFirst(), nullptr);
  std::vector<std::unique_ptr<TTracked>> items;
  for (int i = 0; i < 25; ++i) {
    items.push_back(std::make_unique<TTracked>(nullptr, i));
    hash.Add("k" + std::to_string(i), items.back().get());
  }
  std::set<int> visited;
  for (TObject* o = hash.FindFirst(); o; o = hash.FindNext()) {
    // No order is assumed: a set of 25 different values proves that no entry was skipped.
    visited.insert(static_cast<TTracked*>(o)->Value);
    EXPECT_EQ(hash.FindKey(), "k" + std::to_string(static_cast<TTracked*>(o)->Value));
  }
  EXPECT_EQ(visited.size(), 25u);

  auto list = hash.GetAsList();
  ASSERT_EQ(list->Count(), 25);
  // Position 7 is arbitrary; the check is that key and object stay paired in the exported list.
  EXPECT_EQ(hash.Get(list->Strings(7)), list->Objects(7));

  // Adding a new key during the walk invalidates it.
  hash.FindFirst();
  TTracked extra;
  hash.Add("new", &extra);
  EXPECT_THROW(hash.FindNext(), Exception);
  // Brings the hash back to the 25 entries that the deleting walk below counts.
  hash.Delete("new");

  // Deleting every entry while walking visits each once and empties it.
  int deleted = 0;
  for (TObject* o = hash.FindFirst(); o; o = hash.FindNext()) {
    // Removing the current entry this way keeps the walk valid, unlike adding a key. The objects
    // are not freed, as the items vector still owns them.
    hash.FindDelete();
    ++deleted;
  }
  EXPECT_EQ(deleted, 25);
  EXPECT_EQ(hash.GetCount(), 0);
}

TEST(HashObjectCollection, NilObjectEndsTheWalkAndClearAndFreeReleases) {
  int destroyed = 0;
  THashObjectCollection hash;
  hash.Add("only", nullptr);
  // The walk signals its end with null, so a stored null object looks like the end even though the
  // hash holds an entry.
  EXPECT_EQ(hash.FindFirst(), nullptr);
  hash.Clear();
  auto* shared = new TCountedRetainable();
  shared->Retain();
  hash.Add("a", new TTracked(&destroyed));
  hash.Add("b", shared);
  hash.ClearAndFree();
  EXPECT_EQ(hash.GetCount(), 0);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(shared->RefCounter()->RefCount.load(), 1);
  TRetainableObject* rest = shared;
  TRetainableObject::Release(rest);
}

int32_t FileDateSecondsAgo(int seconds) {
  int32_t stamp = 0;
  // Date values count in days, so 120 seconds are 120 / 86400.0 of a day. The floating-point
  // divisor matters: integer division would turn these ages into 0.
  EXPECT_TRUE(TryDateTimeToFileDate(NowLocal() - seconds / 86400.0, stamp));
  return stamp;
}

TEST(ExpireHashObjectCollection, ExpiresByAgeAndByCount) {
  int destroyed = 0;
  {
    // The first argument is the age limit in seconds, the second the largest count; 0 switches a
    // limit off.
    TExpireHashObjectCollection byAge(60, 0);
    byAge.Add("old", new TTrackedExpire(&destroyed, FileDateSecondsAgo(120)));
    EXPECT_EQ(destroyed, 0);
    byAge.Add("young", new TTrackedExpire(&destroyed, FileDateSecondsAgo(20)));  // the next Add frees "old"
    EXPECT_EQ(destroyed, 1);
    byAge.Add("third", new TTrackedExpire(&destroyed, FileDateSecondsAgo(0)));
    EXPECT_EQ(byAge.GetCount(), 2);
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(byAge.ContainsKey("old"));
    EXPECT_TRUE(byAge.ContainsKey("young"));
    byAge.ClearAndFree();
  }
  destroyed = 0;
  {
    TExpireHashObjectCollection byCount(0, 3);
    byCount.Add("a", new TTrackedExpire(&destroyed, FileDateSecondsAgo(300)));
    byCount.Add("b", new TTrackedExpire(&destroyed, FileDateSecondsAgo(100)));
    byCount.Add("c", new TTrackedExpire(&destroyed, FileDateSecondsAgo(200)));
    // The fourth entry passes the limit of 3, so the one with the earliest stamp, 300 seconds old,
    // is freed.
    byCount.Add("d", new TTrackedExpire(&destroyed, FileDateSecondsAgo(0)));
    EXPECT_EQ(byCount.GetCount(), 3);
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(byCount.ContainsKey("a"));  // the oldest went first
    byCount.Add("e", new TTrackedExpire(&destroyed, FileDateSecondsAgo(0)), false, true);  // no check
    EXPECT_EQ(byCount.GetCount(), 4);
    // A value that is no expiring item stops compaction without harm.
    TTracked stranger;
    byCount.Add("f", &stranger, false, true);
    // This Add does run the check, yet the count grows to 6, because compaction stops at the
    // stranger.
    byCount.Add("g", new TTrackedExpire(&destroyed, FileDateSecondsAgo(0)));
    EXPECT_EQ(byCount.GetCount(), 6);
    // The stranger lives on the stack, so it has to leave before ClearAndFree would delete it.
    byCount.Delete("f");
    byCount.ClearAndFree();
  }
  // One was freed by compaction and five by ClearAndFree: b, c, d, e and g.
  EXPECT_EQ(destroyed, 6);

  TExpireObject stamp;
  stamp.Update();
  EXPECT_NEAR(static_cast<double>(stamp.TimeStamp), static_cast<double>(FileDateSecondsAgo(0)), 2.0);
}

TEST(HashGenericCollection, TypedAndUntypedLookups) {
  int destroyed = 0;
  THashGenericCollection<TTracked> hash;
  auto* a = new TTracked(&destroyed, 1);
  hash.Add("Key", a);
  hash.Add("KEY", new TTracked(&destroyed, 2), true);  // replaces and frees a
  EXPECT_EQ(destroyed, 1);
  TTracked* stored = hash.Get("key");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Value, 2);
  EXPECT_EQ(hash.GetPointer("kEy"), static_cast<void*>(stored));
  EXPECT_EQ(hash.GetPointer("other"), nullptr);
  EXPECT_TRUE(hash.ContainsKey("key"));
  hash.ClearAndFree();
  EXPECT_EQ(destroyed, 2);
}

TEST(IntHashObjectCollection, AddReplacesAndIterates) {
  TIntHashGenericCollection<TTracked> hash;
  TTracked a(nullptr, 1), b(nullptr, 2);
  hash.Add(-5, &a);
  // Both objects are on the stack, so replacing must leave the old one unfreed.
  hash.Add(-5, &b);
  hash.Add(INTPTR_MAX, &a);
  EXPECT_EQ(hash.GetCount(), 2);
  EXPECT_EQ(hash.Get(-5), &b);
  std::set<intptr_t> keys;
  for (TTracked* o = hash.FindFirst(); o; o = hash.FindNext()) keys.insert(hash.FindKey());
  EXPECT_EQ(keys, (std::set<intptr_t>{-5, INTPTR_MAX}));
  hash.Delete(-5);
  EXPECT_EQ(hash.Get(-5), nullptr);
}

TEST(GenericList, WrapperEnumeratorAndClearAndFree) {
  int destroyed = 0;
  auto* list = new TGenericList<TTracked>();
  // The wrapper shares the list instead of copying it: items added later through the list are
  // seen, and sorting the wrapper reorders the list.
  auto* wrapper = TGenericList<TTracked>::CreateWrapperOf(list);
  EXPECT_FALSE(wrapper->GetEnumerator()->MoveNext());
  list->Add(new TTracked(&destroyed, 2));
  list->Add(new TTracked(&destroyed, 1));
  EXPECT_EQ(wrapper->GetCount(), 2);
  wrapper->Sort(CompareValues);
  EXPECT_EQ(list->First()->Value, 1);
  std::vector<int> seen;
  // The enumerator starts before the first item, so MoveNext has to come before GetCurrent.
  for (auto e = list->GetEnumerator(); e->MoveNext();) seen.push_back(e->GetCurrent()->Value);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  TRetainableObject* w = wrapper;
  TRetainableObject::Release(w);  // the wrapped list stays intact
  EXPECT_EQ(list->GetCount(), 2);
  EXPECT_EQ(destroyed, 0);

  TList plain;
  TTracked loose(nullptr, 7);
  auto* overPlain = TGenericList<TTracked>::CreateWrapperOf(&plain);
  plain.Add(&loose);
  EXPECT_EQ(overPlain->Get(0), &loose);
  // Extract hands the item back without freeing it, which suits a stack object.
  EXPECT_EQ(overPlain->Extract(&loose), &loose);
  EXPECT_EQ(plain.GetCount(), 0);
  TRetainableObject* o = overPlain;
  TRetainableObject::Release(o);

  list->ClearAndFree();
  EXPECT_EQ(destroyed, 2);
  // ClearAndFree freed the items; the list object itself still needs its own release.
  TRetainableObject* l = list;
  TRetainableObject::Release(l);
}

}  // namespace
}  // namespace gs
