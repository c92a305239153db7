#include "mailflow/MailFlowUnits.h"

#include "mailflow/BWUnit.h"
#include "mailflow/IPConnectionCounterUnit.h"
#include "mailflow/MailFlowSMTPCalls.h"
#include "mailflow/MailFlowSettings.h"
#include "mailflow/MailQueueUnit.h"
#include "mailflow/MailingListUnit.h"
#include "mailflow/SpoolManagerUnit.h"
#include "mailflow/TarpitUnit.h"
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
    // The process's spool manager (its plan, limits and retry pass).
    {"SpoolManagerUnit", InitializeSpoolManagerUnit, FinalizeSpoolManagerUnit},
    // The process's tarpit state, shared with the other processes by file.
    {"TarpitUnit", InitializeTarpitUnit, FinalizeTarpitUnit},
    // The running mailing-list distributions, stopped and joined at the end.
    {"MailingListUnit", InitializeMailingListUnit, FinalizeMailingListUnit},
    // The SMTP engine's queue, queue log, delivery log, statistics, spool
    // name and queue size calls, list distribution and removal files.
    {"MailFlowSMTPCalls", InitializeMailFlowSMTPCalls, FinalizeMailFlowSMTPCalls},
    // The expression engine, served to the configuration's account conditions.
    {"xpExpr", InitializeXpExpr, FinalizeXpExpr},
    // The account rules' conversion into content filters, served to the
    // property query over the expression engine.
    {"BWUnit", InitializeBWUnit, FinalizeBWUnit},
};

}  // namespace

TUnitList MailFlowUnits() { return kUnits; }

}  // namespace gs
