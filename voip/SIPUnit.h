// Unit SIPUnit: the SIP server's message record and its processing,
// gathered from the unit's parts:
//   SIPUnitInfo      the message record TSIPInfo and the call target record
//   SIPUnitMessage   the record's owner TSIPServer and its parse
//   SIPUnitEntries   entry points of the SIP units built on their own
// No unit of voip includes this header: each includes the parts it uses.
#pragma once

#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitInfo.h"
#include "voip/SIPUnitMessage.h"
