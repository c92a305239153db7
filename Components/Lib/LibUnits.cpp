#include "Components/Lib/LibUnits.h"

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/ThreadTools.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "Components/Lib/iconvunit.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    {"ErrorLogUnit", InitializeErrorLogUnit, FinalizeErrorLogUnit},
    // The settings snapshots, freed after every other unit has stopped.
    {"ServerSettings", InitializeServerSettings, FinalizeServerSettings},
    {"RegEx", InitializeRegEx, FinalizeRegEx},
    // Defaults behind the calls up into the server runtime (numbered locks, values).
    {"RuntimeHooks", InitializeRuntimeHooks, FinalizeRuntimeHooks},
    {"StringUnit", InitializeStringUnit, FinalizeStringUnit},
    // Threads: the main thread's queue of synchronised calls.
    {"ThreadTools", InitializeThreadTools, FinalizeThreadTools},
    // Files and time.
    {"FileUnit", InitializeFileUnit, FinalizeFileUnit},
    // Process helpers: platform flags and children left running.
    {"UtilsUnit", InitializeUtilsUnit, FinalizeUtilsUnit},
    // Charset conversion: its two log-once holders.
    {"iconvunit", InitializeIconvUnit, FinalizeIconvUnit},
};

}  // namespace

TUnitList LibUnits() { return kUnits; }

}  // namespace gs
