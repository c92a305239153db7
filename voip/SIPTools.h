// Unit SIPTools: the SIP server's helpers, gathered from the unit's parts:
//   SIPToolsHeaders   reading and editing message text, identifiers
//   SIPToolsAddress   the server's own addresses, ports, SRV and ENUM
// No unit of voip includes this header: each includes the parts it uses.
#pragma once

#include "voip/SIPToolsAddress.h"
#include "voip/SIPToolsHeaders.h"
