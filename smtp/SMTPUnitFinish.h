// Part of unit SMTPUnit; include SMTPUnit.h.
// Final delivery: a complete message handed to every recipient of its
// record, local ones to their accounts, remote ones to the outgoing spool,
// with the sender's outgoing copy, the per-recipient file variants (spam
// subject tag, recipient tags), success reports, statistics, the delivery
// log and the outgoing archive.
#pragma once

#include <string>

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kEmailDeliveryLogFormat = "Email Delivery (%s -> %s)";
inline constexpr const char* kExternalBypassFile = "externalbypass.dat";
inline constexpr const char* kNotifySuccess = "SUCCESS";

// Delivers the message of a record in stDataDone (any other state: nothing
// is delivered and the answer is True).
// - MoveFile: the file is the caller's to give away; it is deleted after a
//   successful delivery. Otherwise it stays under its name.
// - ClearAfter: the record is cleared at the end.
// - StatisticsAddress: whose sent counters rise (empty: the local sender).
// - NoAgent: delivered here even when local mail goes through the queue.
// - AllowFileChanges: the spam subject tag and recipient tags may be applied
//   (once per message).
// - LogDelivery: the "Email Delivery" line is written.
// False when a local delivery, an unknown-recipient delivery, the queueing
// of remote recipients or the hand-over to the delivery agent failed, or a
// step raised; the message file is then left in place.
bool FinishAll(TSMTPConnection& Connection, bool MoveFile, bool ClearAfter, const std::string& StatisticsAddress,
               bool NoAgent, bool AllowFileChanges, bool LogDelivery);

// True when Address carries a source route whose first hop is one of this
// server's given IP addresses; Target (when given) then receives the address
// without that hop and without brackets, else it is emptied.
bool IsRouteToSelf(const std::string& Address, std::string* Target = nullptr);

}  // namespace gs
