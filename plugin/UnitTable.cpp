#include "plugin/UnitTable.h"

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "mime/MimeUnit.h"
#include "crypto/PatternUnit.h"
#include "net/Services.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/iconvunit.h"
#include "Components/Lib/ThreadTools.h"
#include "Components/Lib/UtilsUnitProcess.h"

namespace gs {

namespace {

// Keep in dependency order: a unit comes after every unit it uses.
constexpr TUnitEntry kUnits[] = {
    {"ErrorLogUnit", InitializeErrorLogUnit, FinalizeErrorLogUnit},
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
    // Mail-format helpers used by the foundation (URL extraction, zone bias).
    {"MimeUnit", InitializeMimeUnit, FinalizeMimeUnit},
    // Charset conversion: its two log-once holders.
    {"iconvunit", InitializeIconvUnit, FinalizeIconvUnit},
    // Pattern lists: frees the list-file cache at unload.
    {"PatternUnit", InitializePatternUnit, FinalizePatternUnit},
    // Service hosting: the application object and the daemon flag.
    {"Services", InitializeServices, FinalizeServices},
};

size_t gInitialized = 0;

}  // namespace

const TUnitEntry* UnitTable(size_t& count) {
  count = sizeof(kUnits) / sizeof(kUnits[0]);
  return kUnits;
}

void InitializeUnits(TUnitObserver observer) {
  if (gInitialized != 0) return;
  for (const TUnitEntry& unit : kUnits) {
    if (observer) observer(unit.Name, true);
    unit.Initialize();
    ++gInitialized;
  }
}

void FinalizeUnits(TUnitObserver observer) {
  while (gInitialized > 0) {
    const TUnitEntry& unit = kUnits[--gInitialized];
    if (observer) observer(unit.Name, false);
    unit.Finalize();
  }
}

size_t InitializedUnitCount() { return gInitialized; }

}  // namespace gs
