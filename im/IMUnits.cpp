#include "im/IMUnits.h"

#include "im/SMSSettings.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The SMS gateway's settings (one snapshot).
    {"SMSSettings", InitializeSMSSettings, FinalizeSMSSettings},
};

}  // namespace

TUnitList IMUnits() { return kUnits; }

}  // namespace gs
