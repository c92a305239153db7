// Part of unit SMTPUnit; include SMTPUnit.h.
// Notification accounts: for each message they receive (when their filter
// says so) they send short plain-text notices, split into numbered parts
// when the body needs more than one, by mail or as instant messages.
#pragma once

#include <string>

#include "db/StructureUnit.h"

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kNotificationSentPrefix = "Notification sent to ";

// Decides, sends the notices and the forward copy. Always True.
bool HandleNotificationMail(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address);

}  // namespace gs
