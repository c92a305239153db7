/*
 * Keeps raw pointers in one contiguous vector. The indexed calls check their positions before
 * changing anything, so a raised EListError leaves the list as it was. Remove and Extract build on
 * IndexOf, a linear search by pointer value. Nothing here frees what an item points to; that stays
 * with the caller.
 */
#include "platform/PointerList.h"

#include <algorithm>
#include <string>
#include <utility>

namespace gs {

void TList::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= GetCount()) throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

void* TList::Get(int32_t Index) const {
  CheckIndex(Index);
  return FItems[static_cast<size_t>(Index)];
}

void TList::Put(int32_t Index, void* Item) {
  CheckIndex(Index);
  FItems[static_cast<size_t>(Index)] = Item;
}

void TList::SetCount(int32_t NewCount) {
  if (NewCount < 0) throw EListError("List count out of bounds (" + std::to_string(NewCount) + ")");
  FItems.resize(static_cast<size_t>(NewCount), nullptr);
}

void TList::SetCapacity(int32_t NewCapacity) {
  if (NewCapacity < GetCount()) throw EListError("List capacity out of bounds (" + std::to_string(NewCapacity) + ")");
  if (NewCapacity > GetCapacity()) {
    FItems.reserve(static_cast<size_t>(NewCapacity));
  } else {
    // Reached when the request is no larger than the present capacity: it gives back spare room
    // down to the count, not to NewCapacity.
    FItems.shrink_to_fit();
  }
}

int32_t TList::Add(void* Item) {
  FItems.push_back(Item);
  return GetCount() - 1;
}

void TList::Insert(int32_t Index, void* Item) {
  // An index equal to the count is allowed and appends.
  if (Index != GetCount()) CheckIndex(Index);
  FItems.insert(FItems.begin() + Index, Item);
}

void TList::Delete(int32_t Index) {
  CheckIndex(Index);
  FItems.erase(FItems.begin() + Index);
}

int32_t TList::Remove(void* Item) {
  const int32_t index = IndexOf(Item);
  if (index >= 0) Delete(index);
  return index;
}

void* TList::Extract(void* Item) {
  // For a null Item the result is null whether or not a slot was removed.
  return Remove(Item) >= 0 ? Item : nullptr;
}

void TList::Exchange(int32_t Index1, int32_t Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  std::swap(FItems[static_cast<size_t>(Index1)], FItems[static_cast<size_t>(Index2)]);
}

// NewIndex is the position after removal: Move(0, 2) on A B C D first leaves B C D, then gives B C
// A D. Equal indexes return before any range check.
void TList::Move(int32_t CurIndex, int32_t NewIndex) {
  if (CurIndex == NewIndex) return;
  CheckIndex(NewIndex);
  void* item = Get(CurIndex);
  FItems.erase(FItems.begin() + CurIndex);
  FItems.insert(FItems.begin() + NewIndex, item);
}

TList& TList::Expand() {
  if (FItems.size() == FItems.capacity()) FItems.reserve(std::max<size_t>(16, FItems.capacity() * 2));
  return *this;
}

void TList::Pack() { FItems.erase(std::remove(FItems.begin(), FItems.end(), nullptr), FItems.end()); }

int32_t TList::IndexOf(void* Item) const {
  const auto it = std::find(FItems.begin(), FItems.end(), Item);
  return it == FItems.end() ? -1 : static_cast<int32_t>(it - FItems.begin());
}

// Releases the storage as well, unlike SetCount(0), which keeps the capacity.
void TList::Clear() {
  FItems.clear();
  FItems.shrink_to_fit();
}

void TList::Sort(TListSortCompare Compare) { SortBy(Compare); }

}  // namespace gs
