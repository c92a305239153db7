// Part of unit SMTPUnit; include SMTPUnit.h.
// The outgoing spool as delivery writes and reads it. A spool file is a
// short envelope of "Key: value" lines, each ended by CR LF, followed at
// once by the whole message file:
//
//   ListFile: <removal list file>       when the message is a list's
//   EnvID: / Ret: / MsgID: / OrigMsgID: when set
//   Host: <host>                        forced host or source-route hop
//   DontBounce: 1 / Flags: <n>          when set
//   LocalSender: <address>              a local user sent it
//   SenderMailbox: / SenderMailboxForwardTo:   when set
//   From: <sender>                      always
//   To: <recipient>[ NOTIFY=...]        one per recipient of the file
//
// The reader also takes "LocalIP" and "DisableTLS", which this system never
// writes. The first line whose key is not "To" after the recipients is the
// message's first line. Keys compare exactly; a line without ":" has an
// empty key. A file is born as ".tm$", written in one go and renamed to
// ".tmp" for the spool manager.
//
// The recipient checkpoint of an interrupted transfer is the message file's
// name + ".dat": the recipient count and the recipient list, one CR LF line
// each.
#pragma once

#include <cstdint>
#include <string>

#include "smtp/SMTPUnitConnection.h"

namespace gs {

struct TSMTPConnection;
class TMessageFileReader;

inline constexpr const char* kSpoolWritingSuffix = ".tm$";
inline constexpr const char* kSpoolReadySuffix = ".tmp";
inline constexpr const char* kGivenHostPrefix = "ip_given_";
inline constexpr const char* kSRSBypassFile = "srsbypass.dat";

inline constexpr const char* kEnvelopeListFile = "ListFile";
inline constexpr const char* kEnvelopeEnvID = "EnvID";
inline constexpr const char* kEnvelopeRet = "Ret";
inline constexpr const char* kEnvelopeMsgID = "MsgID";
inline constexpr const char* kEnvelopeOrigMsgID = "OrigMsgID";
inline constexpr const char* kEnvelopeHost = "Host";
inline constexpr const char* kEnvelopeDontBounce = "DontBounce";
inline constexpr const char* kEnvelopeFlags = "Flags";
inline constexpr const char* kEnvelopeLocalSender = "LocalSender";
inline constexpr const char* kEnvelopeLocalIP = "LocalIP";
inline constexpr const char* kEnvelopeSenderMailbox = "SenderMailbox";
inline constexpr const char* kEnvelopeSenderMailboxForwardTo = "SenderMailboxForwardTo";
inline constexpr const char* kEnvelopeDisableTLS = "DisableTLS";
inline constexpr const char* kEnvelopeFrom = "From";
inline constexpr const char* kEnvelopeTo = "To";
inline constexpr const char* kEnvelopeNotify = "NOTIFY=";

inline constexpr const char* kForwardingLogFormat = "Forwarding (%s -> %s)";
inline constexpr const char* kSpamRejectedTrace = "HandleForwards - Spam Rejected (";
inline constexpr const char* kEnvelopeLineBreakFormat = "HandleForwards: %s refused, it holds a line break";
inline constexpr const char* kSpoolRenameFailedFormat = "HandleForwards: could not hand %s to the spool";
// Posted to the SMTP service when new spool files wait.
inline constexpr uint32_t kSpoolReadyMessage = 1536;
inline constexpr int kSMTPServiceType = 0;
// Envelope lines are read as short strings.
inline constexpr size_t kEnvelopeLineMax = 255;

// Writes one spool file per destination for the ";" list Recipients (up to
// the domain's recipient limit per file) and tells the SMTP service. Spam
// is dropped instead when the spam mode says so (True). StatisticsAddress
// (else the local sender) gets the forwarded counters unless NoStatistics
// or the record was itself loaded from the spool. NoSRS: the sender is not
// rewritten. LogForwarding: a "Forwarding" line on the SMTP log.
//
// A source route is honoured only for a trusted session (Auth or a local
// IP); otherwise it is dropped and the mail goes to its final mailbox. An
// envelope value holding CR or LF is never written: an optional line is
// left out, a recipient skipped, and a sender or forced host holding one
// fails the file. False when a spool file could not be written (the
// recipients after it are not queued).
bool HandleForwards(TSMTPConnection& Connection, const std::string& Recipients, const std::string& StatisticsAddress,
                    bool NoSRS, bool NoStatistics, bool LogForwarding);

// Turns the spool file FileName back into a record (the record is cleared
// first, its file kept). True when the file could be read; a file without
// envelope lines gives the sender "<>" and no recipients. DataLen is where
// the message begins in the file, Size the message's length, Hops the
// "Received: " lines of its header.
bool LoadQueuedMessage(TSMTPConnection& Connection, const std::string& FileName);

// Reads one envelope line from File: Line (cut to 255 characters), its key
// and value (the text before and after the first ":", trimmed; both empty
// without ":"). Consumed grows by the bytes the line took in the file, its
// end included. True at the end of the file, nothing read.
bool ReadEnvelopeLine(std::string& Key, std::string& Value, std::string& Line, int64_t& Consumed,
                      TMessageFileReader& File);

// Sends an archive copy to Recipients: queued for them when Remote, else
// delivered here; the copy comes from the null sender and is not archived
// again. The file stays where it is.
bool ForwardArchivedMessage(const std::string& File, const std::string& Recipients, bool Remote);

}  // namespace gs
