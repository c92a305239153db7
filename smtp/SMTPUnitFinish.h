// Part of unit SMTPUnit; include SMTPUnit.h.
// Final delivery: a complete message handed to every recipient of its
// record, local ones to their accounts, remote ones to the outgoing spool,
// with the sender's outgoing copy, the per-recipient file variants (spam
// subject tag, recipient tags), success reports, statistics, the delivery
// log and the outgoing archive.
#pragma once

#include <string>

#include "smtp/SMTPUnitDelivery.h"

namespace gs {

struct TSMTPConnection;

// FinishAll is declared with the steps that hand messages back to final
// delivery (SMTPUnitDelivery.h).

inline constexpr const char* kEmailDeliveryLogFormat = "Email Delivery (%s -> %s)";
inline constexpr const char* kExternalBypassFile = "externalbypass.dat";
inline constexpr const char* kNotifySuccess = "SUCCESS";

// True when Address carries a source route whose first hop is one of this
// server's given IP addresses; Target (when given) then receives the address
// without that hop and without brackets, else it is emptied.
bool IsRouteToSelf(const std::string& Address, std::string* Target = nullptr);

}  // namespace gs
