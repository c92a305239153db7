// Part of unit SMTPUnit; include SMTPUnit.h.
// Ways a message leaves the mail system instead of being stored: an
// executable account runs a program, a filter library or a URL for it; a
// message becomes one instant message or one SMS text.
#pragma once

#include <string>
#include <vector>

#include "db/StructureUnit.h"

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kExecutableSuccessFormat = "Executable %s Success [%s]";
inline constexpr const char* kExecutableFailureFormat = "Executable %s Failure";
// A program stopped at the time limit failed: its code is the signal's.
inline constexpr const char* kExecutableTimeoutFormat = "Executable %s Failure [timed out after %s s]";
inline constexpr int32_t kIMBodyLimit = 65536;
inline constexpr size_t kSMSTextLimit = 2048;

// Runs the account's action for the message (when the subject starts with
// its pass phrase, if it has one) and sends the forward copy. Always True.
bool HandleExecutableMail(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address);

// The forward copy of an executable or notification account: sent to the
// ";" List on the account's behalf with a no-reply sender, never for mail
// from "<>".
void ForwardAccountCopy(TSMTPConnection& Connection, const std::string& List, int32_t TrueDomainIndex);

// The program's argument vector: the program's full path, then each
// parameter of the account's text as one argument with its variables
// expanded. False when an expanded value holds a control character.
bool BuildExecutableArguments(TSMTPConnection& Connection, const TUserSetting& Account,
                              std::vector<std::string>& Arguments);

// The message as one instant message to Target ("?from=" honoured only for
// an address of the receiving account). False when IM is disabled or the
// send failed; DeleteFile removes the message file after a send attempt.
bool ForwardMessageToIM(TSMTPConnection& Connection, const std::string& Target, const std::string& Sender,
                        bool DeleteFile);

// The message as one SMS text (subject, body; 2,048 bytes at most) to the
// number of Target ("sms:" local part). False when SMS forwarding is off
// or the request was not handed on.
bool ForwardMessageToSMS(TSMTPConnection& Connection, const std::string& Target);

// A mail sender as a user of the IM service's e-mail gateway Service; with
// no gateway, the server's primary domain (its host name when it serves
// none), a display name before "<" kept.
std::string IMGatewaySender(const std::string& From, const std::string& Service);

}  // namespace gs
