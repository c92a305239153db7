// Part of unit SMTPUnit; include SMTPUnit.h.
// Delivery status notifications: multipart/report messages to the envelope
// sender telling that a message was delivered, relayed, delayed or failed.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace gs {

struct TSMTPConnection;

// Report kinds.
inline constexpr int32_t kDSNDelivered = 0, kDSNRelayed = 1, kDSNDelayed = 2, kDSNFailed = 3;

// Sends the report of Kind on the message of Connection to its envelope
// sender (the address a rewritten sender stands for; none for "<>"). Lines:
// ";"-separated body lines (up to the first empty one); Reason: the relay
// host (kind 1) or the failure (kinds 2 and 3); ExtraText: one more body
// line. The returned part follows RET: HDRS the header block, FULL the whole
// message up to DSNFullReturnLimit bytes (a larger one: its header block),
// none given the first lines up to about 4096 bytes. KeepTryingMinutes: how
// long a delay warning says delivery goes on (-1: the queue's MaxQueueMinutes;
// the SMS gateway gives its parts' lifetime).
void SendDSN(TSMTPConnection& Connection, int32_t Kind, const std::string& Lines, const std::string& Reason,
             const std::string& ExtraText, int32_t KeepTryingMinutes = -1);

// Writes the delivery-status part and the returned message of Connection
// into File (a report whose text part is written; BoundaryLine "--" and the
// boundary), closes File and appends the message to ReportFile. Each
// recipient the report is for gets a block of its own: those of the
// ";"-list Reported that are among the message's recipients, or all of the
// message's when Reported names none. False when the report could not be
// completed.
bool WriteDSNReportParts(TSMTPConnection& Connection, std::ofstream& File, const std::string& BoundaryLine,
                         const std::string& ReportFile, int32_t Kind, const std::string& Reported = std::string());

// The unit's start-up fills the delivery entry SendDSN; its end empties it.
void InitializeSMTPDSN();
void FinalizeSMTPDSN();

}  // namespace gs
