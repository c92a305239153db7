// Part of unit SMTPUnit; include SMTPUnit.h.
// No-reply envelope senders for mail forwarded on an account's behalf, the
// threading headers of generated answers, and timestamp files.
#pragma once

#include <cstdint>
#include <string>

#include "platform/VclBase.h"

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kNoReplyLocalPart = "no-reply";
inline constexpr const char* kSMSAddressMark = "sms:";
inline constexpr const char* kInReplyToHeader = "In-Reply-To: ";
inline constexpr const char* kReferencesHeader = "References: ";
inline constexpr const char* kMessageIdHeader = "Message-Id: ";
inline constexpr int kTimestampThreadLock = 3;
inline constexpr const char* kTimestampSaveLockTag = "SMTPUnit_3066";
inline constexpr const char* kTimestampLoadLockTag = "SMTPUnit_3092";

// "no-reply=" N "=" mailbox "@" domain, N the length of mailbox "@" domain.
// A sender outside the served domains gets the served domain at
// DomainIndex - 1 (the primary one when DomainIndex is not above 0).
std::string MakeNoReplyAddress(const std::string& Sender, int32_t DomainIndex);
// True for an address of that form whose N matches.
bool IsNoReplyAddress(const std::string& Address);
// True when Text holds "sms:".
bool IsSMSAddress(const std::string& Text);

// "In-Reply-To: " and the message's Message-Id; empty without one.
std::string InReplyToHeader(const TSMTPConnection& Connection);
// The References header of an answer: the message's own References lines
// continued by a TAB line with its Message-Id, or "References: " and the id;
// empty without a Message-Id. No final line end.
std::string ReferencesHeader(const TSMTPConnection& Connection);

// Stores now (or 0 with Reset) as Unix seconds; a failed write is ignored.
void SaveTimestampFile(const std::string& FileName, bool Reset);
// The stored time (local date-time to the second); 0 when missing, empty,
// unreadable or 0.
TDateTime LoadTimestampFile(const std::string& FileName);
// The stored text as the reader takes it.
TDateTime TimestampFromText(const std::string& Text);

}  // namespace gs
