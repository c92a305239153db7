#include "groupware/records/GroupwareRecordsUnits.h"

#include "groupware/records/GroupwareOnBehalf.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/records/NotificationMessagesUnit.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The settings the server's record has no field for (one snapshot).
    {"GroupwareRecordsSettings", InitializeGroupwareRecordsSettings, FinalizeGroupwareRecordsSettings},
    // The notification listeners' sockets (built on the first notice).
    {"NotificationMessagesUnit", InitializeNotificationMessages, FinalizeNotificationMessages},
    // Sessions as a user and notifications, served to the SMTP engine.
    {"GroupwareOnBehalf", InitializeGroupwareOnBehalf, FinalizeGroupwareOnBehalf},
};

}  // namespace

TUnitList GroupwareRecordsUnits() { return kUnits; }

}  // namespace gs
