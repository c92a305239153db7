// The plug-in's suite starts the library's whole unit table, through the
// library's own runner, as the load hook does.
#include "plugin/UnitTable.h"
#include "testsupport/TestUnits.h"

namespace gs::test {

std::span<const TUnitList> TestUnits() { return UnitTable(); }
void InitializeTestUnits(TUnitObserver observer) { InitializeUnits(observer); }
void FinalizeTestUnits(TUnitObserver observer) { FinalizeUnits(observer); }

}  // namespace gs::test
