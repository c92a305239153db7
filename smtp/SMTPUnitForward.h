// Part of unit SMTPUnit; include SMTPUnit.h.
// Between a local recipient and its mailbox: the account's quota and rules
// (ApplyRecipientRules), copies to mailbox folders and addresses
// (EmailCopy), and forwarding to a list of addresses on an account's behalf
// (AccountForward).
#pragma once

#include <string>

#include "db/StructureUnit.h"
#include "smtp/SMTPUnitDelivery.h"

namespace gs {

struct TSMTPConnection;

// ApplyRecipientRules and EmailCopy are declared with the steps that local
// delivery and the recipients without an account hand messages to
// (SMTPUnitDelivery.h).

inline constexpr const char* kEmailCopyLogFormat = "Email Copy (%s -> %s)";
inline constexpr const char* kEmailCopyRefusedFormat = "Email Copy to %s refused: not inside the mail folder";
inline constexpr const char* kAccountForwardLogFormat = "Account Forward (%s -> %s)";
inline constexpr const char* kAccountForwardSpamFormat =
    "Account Forward (%s -> %s) skipped, because message is SPAM";
inline constexpr const char* kContentFiltersBegin = "Content filters begin";
inline constexpr const char* kContentFiltersEnd = "Content filters end";
inline constexpr uint8_t kCopyFilterOutgoing = 2;  // CopiesFlags: filter outgoing copies
inline constexpr uint8_t kCopyNoSpamForward = 4;   // CopiesFlags: do not forward spam

// Passes the message on to each address of List (instant message, SMS,
// local delivery through the recipient rules, or relay with SenderOverride
// as envelope sender). Account: the account forwarding (a user's own
// forward only). An address that cannot receive is used only when it is the
// last one and none before it could: it is then relayed, so the queue
// reports the failure.
void AccountForward(TSMTPConnection& Connection, const std::string& List, const std::string& SenderOverride,
                    bool Individually, bool SkipOverQuota, bool ExpandGroups, const TUserSetting* Account,
                    bool LogForward);

}  // namespace gs
