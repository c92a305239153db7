#include "config/ConfigUnits.h"

#include "config/APISessionLists.h"
#include "config/APIVariables.h"
#include "config/AccountNotification.h"
#include "config/ConfigServices.h"
#include "config/MailTemplate.h"
#include "config/ServerLocalization.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The API variable table (built on first use) and the seams above it,
    // given back to their defaults: nothing to start.
    {"APIVariables", [] {}, FinalizeAPIVariables},
    {"ConfigServices", [] {}, FinalizeConfigServices},
    // Localised server texts (read on first use) and the Content-ID counter
    // of template mail.
    {"ServerLocalization", InitializeServerLocalization, FinalizeServerLocalization},
    {"MailTemplate", InitializeMailTemplate, FinalizeMailTemplate},
    // The account cache journal and the small-files cache it was served,
    // given back; nothing to start.
    {"AccountNotification", [] {}, FinalizeAccountNotification},
    // In the control process: the server side of "invalidatelists".
    {"APISessionLists", InitializeAPISessionLists, FinalizeAPISessionLists},
};

}  // namespace

TUnitList ConfigUnits() { return kUnits; }

}  // namespace gs
