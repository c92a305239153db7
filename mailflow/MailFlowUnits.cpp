#include "mailflow/MailFlowUnits.h"

#include "mailflow/IPConnectionCounterUnit.h"
#include "mailflow/MailFlowSMTPCalls.h"
#include "mailflow/MailFlowSettings.h"
#include "mailflow/MailQueueUnit.h"
#include "mailflow/xpExpr.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The mail flow's settings snapshot (published from the settings record).
    {"MailFlowSettings", InitializeMailFlowSettings, FinalizeMailFlowSettings},
    // The process's connection counter per client address.
    {"IPConnectionCounterUnit", InitializeIPConnectionCounterUnit, FinalizeIPConnectionCounterUnit},
    // The spool folders' listing cache.
    {"MailQueueUnit", InitializeMailQueueUnit, FinalizeMailQueueUnit},
    // The SMTP engine's queue, queue log, delivery log and statistics calls.
    {"MailFlowSMTPCalls", InitializeMailFlowSMTPCalls, FinalizeMailFlowSMTPCalls},
    // The expression engine, served to the configuration's account conditions.
    {"xpExpr", InitializeXpExpr, FinalizeXpExpr},
};

}  // namespace

TUnitList MailFlowUnits() { return kUnits; }

}  // namespace gs
