// The plug-in's suite starts the library as its load hook does: the whole
// unit table through the library's own runner, then the host's settings and
// the settings files.
#include "plugin/LibraryHost.h"
#include "plugin/UnitTable.h"
#include "testsupport/TestUnits.h"

namespace gs::test {

std::span<const TUnitList> TestUnits() { return UnitTable(); }
void InitializeTestUnits(TUnitObserver observer) { StartLibrary(observer); }
void FinalizeTestUnits(TUnitObserver observer) { StopLibrary(observer); }

}  // namespace gs::test
