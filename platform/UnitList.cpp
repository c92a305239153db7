/*
 * Treats several unit lists as one flat sequence, run forwards at start-up and backwards at
 * shutdown. The runner keeps only a count, so Finalize must be given the same lists in the same
 * order as Initialize.
 */
#include "platform/UnitList.h"

#include <stdexcept>

namespace gs {

size_t UnitCount(std::span<const TUnitList> lists) {
  size_t count = 0;
  for (const TUnitList& list : lists) count += list.size();
  return count;
}

const TUnitEntry& UnitAt(std::span<const TUnitList> lists, size_t index) {
  for (const TUnitList& list : lists) {
    if (index < list.size()) return list[index];
    // With lists of 2 and 3 units, index 3 becomes 1 in the second.
    index -= list.size();
  }
  throw std::out_of_range("unit index");
}

void TUnitRunner::Initialize(std::span<const TUnitList> lists, TUnitObserver observer) {
  if (FInitialized != 0) return;
  for (const TUnitList& list : lists) {
    for (const TUnitEntry& unit : list) {
      if (observer) observer(unit.Name, true);
      unit.Initialize();
      // Counted only after its initialisation returns, so a unit that throws is not finalised.
      ++FInitialized;
    }
  }
}

void TUnitRunner::Finalize(std::span<const TUnitList> lists, TUnitObserver observer) {
  while (FInitialized > 0) {
    const TUnitEntry& unit = UnitAt(lists, --FInitialized);
    if (observer) observer(unit.Name, false);
    unit.Finalize();
  }
}

}  // namespace gs
