#include "mailflow/MailFlowUnits.h"

#include "mailflow/xpExpr.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The expression engine, served to the configuration's account conditions.
    {"xpExpr", InitializeXpExpr, FinalizeXpExpr},
};

}  // namespace

TUnitList MailFlowUnits() { return kUnits; }

}  // namespace gs
