#include "smtp/SMTPUnits.h"

#include "smtp/SMTPUnit.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The SMTP engine: its settings and the process-wide recipient counter.
    {"SMTPUnit", InitializeSMTPUnit, FinalizeSMTPUnit},
    // Resources and group chats answer calendar invitations (their delivery entries).
    {"SMTPUnitInvitations", InitializeSMTPInvitations, FinalizeSMTPInvitations},
    // Catalogs answer with files (their delivery entry, the SENDTO limit).
    {"SMTPUnitCatalog", InitializeSMTPCatalog, FinalizeSMTPCatalog},
    // List servers carry out commands by mail (their delivery entry).
    {"SMTPUnitListCommands", InitializeSMTPListCommands, FinalizeSMTPListCommands},
    // Delivery status notifications (their delivery entry).
    {"SMTPUnitDSN", InitializeSMTPDSN, FinalizeSMTPDSN},
};

}  // namespace

TUnitList SMTPUnits() { return kUnits; }

}  // namespace gs
