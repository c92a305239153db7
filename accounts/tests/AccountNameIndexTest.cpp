// The flat name index of the account list cache: lookups after many adds
// and removals (removal shifts entries back, across the end of the array
// too; from the first size and from a reserved one), names past the inline length, the first entry kept on a repeated
// name, removal only for the object given, and taking out every name of
// one object.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "accounts/AccountNameIndex.h"

namespace gs {
namespace {

struct TItem {
  int Number = 0;
};

// Every name of the reference is found with its object, and only those.
template <class TIndex>
void ExpectSame(const TIndex& index, const std::map<std::string, TItem*>& reference,
                const std::vector<std::string>& names) {
  ASSERT_EQ(index.Size(), reference.size());
  for (const std::string& name : names) {
    const auto at = reference.find(name);
    EXPECT_EQ(index.Find(name), at == reference.end() ? nullptr : at->second) << name;
  }
  size_t seen = 0;
  index.ForEach([&](std::string_view name, TItem* item) {
    ++seen;
    const auto at = reference.find(std::string(name));
    ASSERT_NE(at, reference.end()) << name;
    EXPECT_EQ(at->second, item) << name;
  });
  EXPECT_EQ(seen, reference.size());
}

// Names short and long (over 16 bytes, kept apart from a 32-byte slot, and
// over 48, kept apart from a 64-byte one), a small pool so that adds and
// removals meet the same names and their clusters.
// reserve: room made first (none, fewer names than the pool, or all).
template <class TIndex>
void AgreesWithAMap(size_t reserve = 0) {
  std::vector<std::string> names;
  for (int n = 0; n < 300; ++n) {
    const std::string number = std::to_string(n);
    names.push_back(n % 7 == 0   ? "a.much.longer.alias.that.no.slot.keeps.in.itself." + number
                    : n % 3 == 0 ? "a.rather.long.alias.number." + number
                                 : "u" + number);
  }
  std::vector<TItem> items(names.size());
  TIndex index;
  if (reserve) index.Reserve(reserve);
  std::map<std::string, TItem*> reference;
  std::mt19937 random(48);
  for (int step = 0; step < 20000; ++step) {
    const size_t n = random() % names.size();
    if (random() % 3) {
      const bool added = index.Insert(names[n], &items[n]);
      EXPECT_EQ(added, reference.emplace(names[n], &items[n]).second) << names[n];
    } else {
      EXPECT_EQ(index.Erase(names[n]), reference.erase(names[n]) == 1) << names[n];
    }
    if (step % 997 == 0) ExpectSame(index, reference, names);
  }
  ExpectSame(index, reference, names);
  // Emptied one by one, then used again.
  for (const std::string& name : names) index.Erase(name);
  reference.clear();
  ExpectSame(index, reference, names);
  EXPECT_TRUE(index.Insert(names[5], &items[5]));
  EXPECT_EQ(index.Find(names[5]), &items[5]);
}

TEST(AccountNameIndexTest, AgreesWithAMapThroughAddsAndRemovals) {
  AgreesWithAMap<TAccountNameIndex<TItem>>();
  AgreesWithAMap<TAccountNameIndex<TItem, 48>>();
  for (size_t reserve : {1, 40, 300}) {
    AgreesWithAMap<TAccountNameIndex<TItem>>(reserve);
    AgreesWithAMap<TAccountNameIndex<TItem, 48>>(reserve);
  }
}

TEST(AccountNameIndexTest, RemovalAtTheEndOfTheArrayKeepsWrappedNeighbours) {
  // With 16 slots, find names whose home is the last slot: the second and
  // third stand at slots 0 and 1, past the end. Taking out the first must
  // bring them back within reach, and the third must stay findable.
  std::vector<std::string> last;
  for (int n = 0; last.size() < 3 && n < 100000; ++n) {
    const std::string name = "n" + std::to_string(n);
    const uint64_t h = std::hash<std::string_view>()(name);
    if ((static_cast<uint32_t>(h ^ (h >> 32)) & 15) == 15) last.push_back(name);
  }
  ASSERT_EQ(last.size(), 3u);
  TItem a, b, c;
  TAccountNameIndex<TItem> index;  // 16 slots until the ninth name
  ASSERT_TRUE(index.Insert(last[0], &a));
  ASSERT_TRUE(index.Insert(last[1], &b));
  ASSERT_TRUE(index.Insert(last[2], &c));
  EXPECT_TRUE(index.Erase(last[0]));
  EXPECT_EQ(index.Find(last[0]), nullptr);
  EXPECT_EQ(index.Find(last[1]), &b);
  EXPECT_EQ(index.Find(last[2]), &c);
  EXPECT_TRUE(index.Erase(last[1]));
  EXPECT_EQ(index.Find(last[2]), &c);
}

// The slot a lookup starts at, as a thread without the owner's lock
// computes it from the published word: names whose homes are the first and
// the last of 16 slots lie 15 slots apart, and 31 once the index has 32.
TEST(AccountNameIndexTest, StartSlotFollowsTheSizeOfTheIndex) {
  const auto homeOf = [](const std::string& name, uint32_t mask) {
    const uint64_t h = std::hash<std::string_view>()(name);
    return static_cast<uint32_t>(h ^ (h >> 32)) & mask;
  };
  const auto firstWithHome = [&](uint32_t home, uint32_t mask) {
    for (int n = 0;; ++n)
      if (const std::string name = "h" + std::to_string(n); homeOf(name, mask) == home) return name;
  };
  TItem item;
  TAccountNameIndex<TItem> index;
  EXPECT_EQ(index.LocationWord(), 0u);
  EXPECT_EQ(TAccountNameIndex<TItem>::StartOf(0, "anna"), nullptr);
  ASSERT_TRUE(index.Insert("anna", &item));
  const auto distance = [&](const std::string& low, const std::string& high) {
    const uintptr_t word = index.LocationWord();
    return reinterpret_cast<uintptr_t>(TAccountNameIndex<TItem>::StartOf(word, high)) -
           reinterpret_cast<uintptr_t>(TAccountNameIndex<TItem>::StartOf(word, low));
  };
  EXPECT_EQ(distance(firstWithHome(0, 15), firstWithHome(15, 15)), 15u * 32);
  for (int n = 0; n < 8; ++n) ASSERT_TRUE(index.Insert("more" + std::to_string(n), &item));  // 32 slots now
  EXPECT_EQ(distance(firstWithHome(0, 31), firstWithHome(31, 31)), 31u * 32);
  // The 48-byte form has 64-byte slots.
  TAccountNameIndex<TItem, 48> wide;
  ASSERT_TRUE(wide.Insert("anna", &item));
  const uintptr_t word = wide.LocationWord();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(TAccountNameIndex<TItem, 48>::StartOf(word, firstWithHome(15, 15))) -
                reinterpret_cast<uintptr_t>(TAccountNameIndex<TItem, 48>::StartOf(word, firstWithHome(0, 15))),
            15u * 64);
}

TEST(AccountNameIndexTest, RepeatedNamesOwnersAndWholeObjects) {
  TItem first, second;
  TAccountNameIndex<TItem> index;
  const std::string longName(40, 'x');
  EXPECT_TRUE(index.Insert("anna", &first));
  EXPECT_FALSE(index.Insert("anna", &second));  // the first keeps the name
  EXPECT_EQ(index.Find("anna"), &first);
  EXPECT_EQ(index.Find("Anna"), nullptr);  // bytes compared as given
  EXPECT_EQ(index.Find("ann"), nullptr);
  EXPECT_TRUE(index.Insert(longName, &first));
  EXPECT_EQ(index.Find(longName), &first);
  EXPECT_EQ(index.Find(std::string(39, 'x')), nullptr);
  EXPECT_TRUE(index.Insert("desk", &second));

  // Only the holder's own entry goes.
  EXPECT_FALSE(index.Erase("anna", &second));
  EXPECT_EQ(index.Find("anna"), &first);

  index.EraseValue(&first);
  EXPECT_EQ(index.Find("anna"), nullptr);
  EXPECT_EQ(index.Find(longName), nullptr);
  EXPECT_EQ(index.Find("desk"), &second);
  EXPECT_EQ(index.Size(), 1u);

  // A moved index takes the entries along.
  TAccountNameIndex<TItem> moved = std::move(index);
  EXPECT_EQ(moved.Find("desk"), &second);
}

}  // namespace
}  // namespace gs
