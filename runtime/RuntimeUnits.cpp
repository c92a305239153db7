#include "runtime/RuntimeUnits.h"

#include "runtime/CommandUnit.h"
#include "runtime/ControlTools.h"
#include "runtime/ExternalNotificationUnit.h"
#include "runtime/FastCGI.h"
#include "runtime/FastLoggingUnit.h"
#include "runtime/HostProcess.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // What the host says of itself (service kind, configuration and run-time
    // folders), before any unit reads it.
    {"HostProcess", InitializeHostProcess, FinalizeHostProcess},
    // FastCGI worker records, their environment and the keep-alive register.
    {"FastCGI", InitializeFastCGI, FinalizeFastCGI},
    // The outside notification plug-in's process-wide object (nothing loaded yet).
    {"ExternalNotificationUnit", InitializeExternalNotificationUnit, FinalizeExternalNotificationUnit},
    // The fast logger, which the log writer hands lines to: finalised after
    // it, so that the writer's last lines still reach it.
    {"FastLoggingUnit", InitializeFastLoggingUnit, FinalizeFastLoggingUnit},
    // The numbered locks, thread-session pools and the log writer.
    {"CommandUnit", InitializeCommandUnit, FinalizeCommandUnit},
    // The backup scheduler and directory locks: a running backup logs, so it
    // is stopped before the log writer goes.
    {"ControlTools", InitializeControlTools, FinalizeControlTools},
};

}  // namespace

TUnitList RuntimeUnits() { return kUnits; }

}  // namespace gs
