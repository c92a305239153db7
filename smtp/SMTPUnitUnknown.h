// Part of unit SMTPUnit; include SMTPUnit.h.
// Recipients of served domains that no account receives for: postmaster
// addresses, the domain's forward list or the catch-all account, queued
// pickup, and hand-on to the real mail host of backup and distributed
// domains.
#pragma once

#include <string>

namespace gs {

struct TSMTPConnection;

// Mailbox and Domain are the two parts of the recipient address.
// ForwardList (when given) receives the list handed on for a backup or
// distributed domain; it is left alone otherwise. True unless a delivery
// made here failed; at the depth limit nothing is done (logged) and the
// answer is True.
bool HandleLocalUnknown(TSMTPConnection& Connection, const std::string& Mailbox, const std::string& Domain,
                        std::string* ForwardList = nullptr);

}  // namespace gs
