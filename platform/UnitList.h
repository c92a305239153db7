// Unit start-up: each subsystem lists its units' initialisations and
// finalisations in dependency order (<folder>/<Name>Units.cpp); the library
// runs every subsystem's list, lowest subsystem first, and a test suite runs
// the lists of the subsystems it links.
#pragma once

#include <cstddef>
#include <span>

namespace gs {

struct TUnitEntry {
  const char* Name;
  void (*Initialize)();
  void (*Finalize)();
};

// One subsystem's units, in dependency order.
using TUnitList = std::span<const TUnitEntry>;

// Observer called as each unit is initialised (true) or finalised (false).
using TUnitObserver = void (*)(const char* name, bool initialising);

// Runs the units of the lists in order (each list's units, then the next
// list's) and finalises them in reverse. A second start-up before the
// finalisation does nothing.
class TUnitRunner {
public:
  void Initialize(std::span<const TUnitList> lists, TUnitObserver observer = nullptr);
  // Finalises the initialised units in reverse order.
  void Finalize(std::span<const TUnitList> lists, TUnitObserver observer = nullptr);
  size_t InitializedCount() const { return FInitialized; }

private:
  size_t FInitialized = 0;
};

// The number of units in the lists, and the index-th in start-up order
// (index below the count).
size_t UnitCount(std::span<const TUnitList> lists);
const TUnitEntry& UnitAt(std::span<const TUnitList> lists, size_t index);

}  // namespace gs
