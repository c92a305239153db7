/*
 * Checks a list of untyped pointers by comparing its whole contents after each group of changes.
 * The items are addresses of variables that the tests own, and nil and duplicate entries are
 * ordinary items. The cases cover reordering, the error texts for bad indexes, and a sort that
 * must keep equal items in order.
 */
#include "platform/PointerList.h"

#include <gtest/gtest.h>

#include <vector>

namespace gs {
namespace {

// Copies the items out, so a result stays comparable after the list changes.
std::vector<void*> ItemsOf(const TList& list) { return {list.List(), list.List() + list.GetCount()}; }

int a = 0, b = 0, c = 0;

TEST(PointerList, NilSlotsDuplicatesAndReordering) {
  TList list;
  list.Add(&a);
  list.SetCount(3);  // two nil slots
  list.Add(&a);      // a duplicate
  // The index may equal the count: the list holds four items here, so inserting at 4 appends.
  list.Insert(4, &b);
  EXPECT_EQ(ItemsOf(list), (std::vector<void*>{&a, nullptr, nullptr, &a, &b}));
  list.Pack();
  EXPECT_EQ(ItemsOf(list), (std::vector<void*>{&a, &a, &b}));
  EXPECT_EQ(list.Remove(&a), 0);  // the first occurrence only
  EXPECT_EQ(list.Extract(&c), nullptr);
  EXPECT_EQ(list.Extract(&a), &a);
  EXPECT_EQ(ItemsOf(list), (std::vector<void*>{&b}));
  list.Add(&c);
  list.Add(&a);
  // The target index is the item's final position: moving b from 0 to 2 in {b, c, a} gives {c, a,
  // b}.
  list.Move(0, 2);
  EXPECT_EQ(ItemsOf(list), (std::vector<void*>{&c, &a, &b}));
  list.Exchange(0, 2);
  EXPECT_EQ(list.First(), &b);
  EXPECT_EQ(list.Last(), &c);
}

TEST(PointerList, IndexErrorsNameTheIndexAndChangeNothing) {
  TList list;
  list.Add(&a);
  // The operations are plain function pointers, so their lambdas cannot capture; they can use b
  // because it has static storage. With one item in the list, Get fails from index 1 but Insert
  // only from 2, and a capacity of 0 is below the count.
  const struct {
    const char* text;
    void (*op)(TList&);
  } cases[] = {
      {"List index out of bounds (1)", [](TList& l) { l.Get(1); }},
      {"List index out of bounds (-1)", [](TList& l) { l.Put(-1, &b); }},
      {"List index out of bounds (2)", [](TList& l) { l.Insert(2, &b); }},
      {"List index out of bounds (5)", [](TList& l) { l.Move(0, 5); }},
      {"List index out of bounds (3)", [](TList& l) { l.Exchange(0, 3); }},
      {"List count out of bounds (-2)", [](TList& l) { l.SetCount(-2); }},
      {"List capacity out of bounds (0)", [](TList& l) { l.SetCapacity(0); }},
  };
  for (const auto& c : cases) {
    try {
      c.op(list);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const EListError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // Every case runs on the same list, so a partial change by one would also upset those after
    // it.
    EXPECT_EQ(ItemsOf(list), (std::vector<void*>{&a}));
  }
  TList empty;
  EXPECT_THROW(empty.First(), EListError);
}

// Sorting keeps equal items in their order, even under a comparison that is
// no strict order.
TEST(PointerList, SortIsStable) {
  // seq records the original position. Sorted by key, the items come out as key 0 (seq 4), key 1
  // (1, 3) and key 2 (0, 2).
  struct TItem {
    int key, seq;
  } items[] = {{2, 0}, {1, 1}, {2, 2}, {1, 3}, {0, 4}};
  TList list;
  for (TItem& i : items) list.Add(&i);
  list.Sort([](void* x, void* y) { return static_cast<int32_t>(static_cast<TItem*>(x)->key - static_cast<TItem*>(y)->key); });
  std::vector<int> seqs;
  for (void* p : ItemsOf(list)) seqs.push_back(static_cast<TItem*>(p)->seq);
  EXPECT_EQ(seqs, (std::vector<int>{4, 1, 3, 0, 2}));
  list.SortBy([](void*, void*) { return -1; });  // inconsistent: must not crash or lose items
  EXPECT_EQ(list.GetCount(), 5);
}

}  // namespace
}  // namespace gs
