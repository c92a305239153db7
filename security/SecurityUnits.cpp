#include "security/SecurityUnits.h"

#include "security/ContentSecuritySettings.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // Content security's settings snapshot (published from the settings record).
    {"ContentSecuritySettings", InitializeContentSecuritySettings, FinalizeContentSecuritySettings},
};

}  // namespace

TUnitList SecurityUnits() { return kUnits; }

}  // namespace gs
