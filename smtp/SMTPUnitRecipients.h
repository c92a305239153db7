// Part of unit SMTPUnit; include SMTPUnit.h.
// Recipient lists (";"-separated entries, each followed by ";" in a record),
// the recipient list of mail the server makes, and the hand-over of such
// mail to final delivery.
#pragma once

#include <cstdint>
#include <string>

#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

struct TSMTPConnection;
class TDomainConfig;

inline constexpr const char* kNullSender = "<>";
inline constexpr const char* kInternalMailLogFormat = "Send Internal Email (%s -> %s)";
inline constexpr const char* kLoopbackAddress = "127.0.0.1";

// Gives the record the recipients of the ";" list Recipients, each as
// "<address>;", and marks the message complete (stDataDone). Left out: the
// null address "<>", no-reply addresses, with HandleIMAndSMS the "xmpp:" and
// "sms:" entries (sent as instant message and SMS at once), and with
// CheckQuota user accounts over quota or over their inbox limit. A remote
// entry makes SenderOverride (when given) the envelope sender. The DSN
// values and the attributes start empty; Forwarded tells that a list was
// given.
void SetMessageRecipients(TSMTPConnection& Connection, const std::string& Recipients, bool HandleIMAndSMS,
                          const std::string& SenderOverride, bool SkipArchiveSent, bool CheckQuota);

// Delivers mail the server made (FileName, From and usually MsgID set) to
// Recipients through final delivery. DeleteFile: the file is consumed.
// Direct: delivered here even when local mail goes through the queue.
// Flag: file changes (spam tag, recipient tags) allowed. True when nobody
// was left to deliver to, else final delivery's result. The caller clears
// the record afterwards.
bool SendInternalMail(TSMTPConnection& Connection, const std::string& Recipients, bool DeleteFile, bool Direct,
                      bool Flag);

// When local mail goes through the queue: drops from List the entries whose
// account is already one of the record's recipients (by primary address).
void DropSameMailboxRecipients(TSMTPConnection& Connection, std::string& List);

// Whether LocalPart is one of the domain's postmaster names (any letter
// case; the domain needs an administrator address). With RequireAccount the
// first administrator address must also be an existing account when it lies
// in a served domain.
bool IsPostmasterAlias(const TDomainConfig& Domain, const std::string& LocalPart, bool RequireAccount);

}  // namespace gs
