#include "Components/Lib/LibUnits.h"

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/ThreadLocks.h"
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
    // The numbered locks every subsystem takes (never freed).
    {"ThreadLocks", InitializeThreadLocks, FinalizeThreadLocks},
    {"RegEx", InitializeRegEx, FinalizeRegEx},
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
