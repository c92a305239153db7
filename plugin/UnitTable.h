// The library's unit start-up: every subsystem's unit list, lowest subsystem
// first. The library's load hook runs it forwards, the unload hook backwards.
#pragma once

#include <cstddef>
#include <span>

#include "platform/UnitList.h"

namespace gs {

// The subsystems' lists in start-up order.
std::span<const TUnitList> UnitTable();

// Runs every unit's initialisation once, in order; a second call does nothing.
void InitializeUnits(TUnitObserver observer = nullptr);
// Runs the finalisations of the initialised units in reverse order.
void FinalizeUnits(TUnitObserver observer = nullptr);
// Number of units initialised and not yet finalised.
size_t InitializedUnitCount();

}  // namespace gs
