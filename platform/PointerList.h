// The pointer list that object collections store into: an array of untyped
// references with insertion order, duplicates and nil slots allowed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

class EListError : public Exception {
public:
  using Exception::Exception;
};

// Compares two list items: below 0, 0 or above 0.
using TListSortCompare = int32_t (*)(void* Item1, void* Item2);

class TList : public TObject {
public:
  TList() = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;

  // Index errors raise EListError "List index out of bounds (<index>)".
  void* Get(int32_t Index) const;
  void Put(int32_t Index, void* Item);
  int32_t GetCount() const { return static_cast<int32_t>(FItems.size()); }
  // New slots are nil.
  void SetCount(int32_t NewCount);
  int32_t GetCapacity() const { return static_cast<int32_t>(FItems.capacity()); }
  void SetCapacity(int32_t NewCapacity);

  int32_t Add(void* Item);
  void Insert(int32_t Index, void* Item);
  void Delete(int32_t Index);
  // Removes the first occurrence; its former index, or -1.
  int32_t Remove(void* Item);
  // Removes the first occurrence and returns it, or nil.
  void* Extract(void* Item);
  void Exchange(int32_t Index1, int32_t Index2);
  void Move(int32_t CurIndex, int32_t NewIndex);
  TList& Expand();
  // Drops the nil items.
  void Pack();
  int32_t IndexOf(void* Item) const;
  void* First() const { return Get(0); }
  void* Last() const { return Get(GetCount() - 1); }
  virtual void Clear();
  void Sort(TListSortCompare Compare);
  template <class F>
  void SortBy(F compare);  // a bound comparison (method of an object)

  void* const* List() const { return FItems.data(); }

private:
  void CheckIndex(int32_t Index) const;
  std::vector<void*> FItems;
};

template <class F>
void TList::SortBy(F compare) {
  // Stable, and safe even with a comparison that is not a strict order.
  std::stable_sort(FItems.begin(), FItems.end(), [&](void* a, void* b) { return compare(a, b) < 0; });
}

}  // namespace gs
