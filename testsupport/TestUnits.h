// The unit lists a suite's main starts: those of the suite's own subsystem
// and of the subsystems it links, lowest first. Each suite gets these functions
// from a file that cmake/GsSubsystem.cmake generates.
#pragma once

#include <span>

#include "platform/UnitList.h"

namespace gs::test {

std::span<const TUnitList> TestUnits();

// Starts and stops the units of TestUnits() (the library's whole table in
// the plug-in's suite); the main does both around the tests.
void InitializeTestUnits(TUnitObserver observer = nullptr);
void FinalizeTestUnits(TUnitObserver observer = nullptr);

}  // namespace gs::test
