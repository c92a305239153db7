#include "security/SecurityUnits.h"

#include "security/AVPluginUnit.h"
#include "security/AV_Avast.h"
#include "security/AV_Kaspersky.h"
#include "security/AV_Symantec.h"
#include "security/AntiVirusUnit.h"
#include "security/ContentSecuritySettings.h"
#include "security/PackedArchiveList.h"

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
    // The scan driver over the dispatcher, with the archive lister it uses.
    {"PackedArchiveList", InitializePackedArchiveList, FinalizePackedArchiveList},
    {"AntiVirusUnit", InitializeAntiVirusUnit, FinalizeAntiVirusUnit},
};

}  // namespace

TUnitList SecurityUnits() { return kUnits; }

}  // namespace gs
