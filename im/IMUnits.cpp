#include "im/IMUnits.h"

#include "im/IMCalls.h"
#include "im/IMModules.h"
#include "im/IMRoomUnit.h"
#include "im/IMSettings.h"
#include "im/IMUnit.h"
#include "im/IMUnitRoster.h"
#include "im/IMServerStreams.h"
#include "im/IMUnitSessions.h"
#include "im/SMSMailUnit.h"
#include "im/SMSSettings.h"
#include "im/SMSUserUnit.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The IM switches of the settings record (one snapshot).
    {"IMSettings", InitializeIMSettings, FinalizeIMSettings},
    // The registries of services, streams and pending-file locks.
    {"IMUnit", InitializeIMUnit, FinalizeIMUnit},
    // The registrar's SIP presence in the IM sessions.
    {"IMUnitSessions", InitializeIMUnitSessions, FinalizeIMUnitSessions},
    // The roster file locks.
    {"IMUnitRoster", InitializeIMUnitRoster, FinalizeIMUnitRoster},
    // The module libraries' registries and callback.
    {"IMModules", InitializeIMModules, FinalizeIMModules},
    // The IM services file, its rooms and the e-mail service name.
    {"IMRoomUnit", InitializeIMRoomUnit, FinalizeIMRoomUnit},
    // The IM answers to the SMTP engine and the property query.
    {"IMCalls", InitializeIMCalls, FinalizeIMCalls},
    // The server-to-server streams; fills the forward slots of the units above.
    {"IMServerStreams", InitializeIMServerStreams, FinalizeIMServerStreams},
    // The SMS gateway's settings (one snapshot).
    {"SMSSettings", InitializeSMSSettings, FinalizeSMSSettings},
    // The stand-alone SMS user list; saves it for the gateways.
    {"SMSUserUnit", InitializeSMSUserUnit, FinalizeSMSUserUnit},
    // The mail side of texts: outgoing copies, the phone's outbox, received
    // texts and reply pairs; fills the gateway's and the submissions' slots.
    {"SMSMailUnit", InitializeSMSMailUnit, FinalizeSMSMailUnit},
};

}  // namespace

TUnitList IMUnits() { return kUnits; }

}  // namespace gs
