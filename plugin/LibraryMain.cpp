// Load and unload hooks of libgatesifter.so: run the unit table forwards when
// the host loads the library and backwards when it unloads it.
#include "plugin/UnitTable.h"

namespace {

__attribute__((constructor)) void LibraryLoad() { gs::InitializeUnits(); }
__attribute__((destructor)) void LibraryUnload() { gs::FinalizeUnits(); }

}  // namespace
