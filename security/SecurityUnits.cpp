#include "security/SecurityUnits.h"

#include "security/AVPluginUnit.h"
#include "security/AV_Avast.h"
#include "security/AV_Kaspersky.h"
#include "security/AV_Symantec.h"
#include "security/ContentSecuritySettings.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // Content security's settings snapshot (published from the settings record).
    {"ContentSecuritySettings", InitializeContentSecuritySettings, FinalizeContentSecuritySettings},
    // The antivirus engines' adapters (AVG's keeps no state), then the
    // dispatcher, whose finalisation takes the engines down.
    {"AV_Avast", InitializeAVAvast, FinalizeAVAvast},
    {"AV_Symantec", InitializeAVSymantec, FinalizeAVSymantec},
    {"AV_Kaspersky", InitializeAVKaspersky, FinalizeAVKaspersky},
    {"AVPluginUnit", InitializeAVPluginUnit, FinalizeAVPluginUnit},
};

}  // namespace

TUnitList SecurityUnits() { return kUnits; }

}  // namespace gs
