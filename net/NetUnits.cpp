#include "net/NetUnits.h"

#include "net/DNSQueryUnit.h"
#include "net/FastServiceClient.h"
#include "net/HTTPUnit.h"
#include "net/IPv6Unit.h"
#include "net/ServiceCommand.h"
#include "net/Services.h"
#include "net/SocketsUnit.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    {"IPv6Unit", InitializeIPv6Unit, FinalizeIPv6Unit},
    {"SocketsUnit", InitializeSocketsUnit, FinalizeSocketsUnit},
    // The command pipe's session lists, freed with whatever they hold.
    {"ServiceCommand", InitializeServiceCommand, FinalizeServiceCommand},
    // The process's inter-service client; its threads stop at unload.
    {"FastServiceCommunication", InitializeFastServiceCommunication, FinalizeFastServiceCommunication},
    // Service hosting: the application object and the daemon flag.
    {"Services", InitializeServices, FinalizeServices},
    // The DNS client: its unit lock, and the AAAA lookup behind ResolveIPv6Host.
    {"DNSQueryUnit", InitializeDNSQueryUnit, FinalizeDNSQueryUnit},
    // The HTTP client's settings and its private download folder.
    {"HTTPUnit", InitializeHTTPUnit, FinalizeHTTPUnit},
};

}  // namespace

TUnitList NetUnits() { return kUnits; }

}  // namespace gs
