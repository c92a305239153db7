// Part of unit SMTPUnit; include SMTPUnit.h.
// Recipients of served domains that no account receives for: postmaster
// addresses, the domain's forward list or the catch-all account, queued
// pickup, and hand-on to the real mail host of backup and distributed
// domains.
#pragma once

#include <string>

#include "smtp/SMTPUnitDelivery.h"

namespace gs {

struct TSMTPConnection;

// HandleLocalUnknown is declared with the steps that local delivery and
// forwarding hand messages to (SMTPUnitDelivery.h).

}  // namespace gs
