// The ordered table of unit initialisations and finalisations. The library's
// load hook runs it forwards, the unload hook backwards; test suites run the
// same table through their shared main.
#pragma once

#include <cstddef>

namespace gs {

struct TUnitEntry {
  const char* Name;
  void (*Initialize)();
  void (*Finalize)();
};

// The table, in dependency order: the foundation's units first, CommandUnit last.
const TUnitEntry* UnitTable(size_t& count);

// Observer called as each unit is initialised (true) or finalised (false).
using TUnitObserver = void (*)(const char* name, bool initialising);

// Runs every unit's initialisation once, in order; a second call does nothing.
void InitializeUnits(TUnitObserver observer = nullptr);
// Runs the finalisations of the initialised units in reverse order.
void FinalizeUnits(TUnitObserver observer = nullptr);
// Number of units initialised and not yet finalised.
size_t InitializedUnitCount();

}  // namespace gs
