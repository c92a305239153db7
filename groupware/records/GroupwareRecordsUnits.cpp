#include "groupware/records/GroupwareRecordsUnits.h"

#include "groupware/records/GroupwareRecordsSettings.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The settings the server's record has no field for (one snapshot).
    {"GroupwareRecordsSettings", InitializeGroupwareRecordsSettings, FinalizeGroupwareRecordsSettings},
};

}  // namespace

TUnitList GroupwareRecordsUnits() { return kUnits; }

}  // namespace gs
