// Unit SMSMailUnit: where text messages meet mail. A text is turned into a
// small plain-text mail file (its "image") that the SMTP engine's routines
// take: a submitted text passes the outgoing filter "smsout.dat" and is
// archived and logged for its sender, or filed into the sender's "Outbox"
// folder for the sender's phone to send; a received text becomes mail for
// an address written in it, for the mail sender the number answers (reply
// pairs, im/SMSReplyPairs), through the rules of "smsrules.dat", or for the
// first domain's administrator.
#pragma once

#include <string>

#include "im/IMForwardEntries.h"
#include "im/SMSGatewayTypes.h"

namespace gs {

struct TSMTPConnection;
class TUserSetting;

inline constexpr const char* kSMSOutgoingFilterFile = "smsout.dat";
inline constexpr const char* kSMSRulesFile = "smsrules.dat";
inline constexpr const char* kSMSMailMarkHeader = "X-Tarnvek-SMS: 1";
inline constexpr const char* kSMSCollisionHeader = "X-SMS-Collision: ";
inline constexpr const char* kSMSOutboxFolder = "Outbox";
inline constexpr const char* kSMSMailExtension = ".tmp";
inline constexpr const char* kSMSDroppedFormat = "Received text from %s on gateway %s matched no rule of %s, dropped";

// A header value made from a text: control characters (CR and LF among
// them) removed, so that the text cannot start a header of its own.
std::string SMSHeaderText(const std::string& Text);
// The subject of a text's mail: Prefix, a blank and the body's first line,
// trimmed.
std::string SMSMailSubject(const std::string& Prefix, const std::string& Body);

// Clears Connection and makes it the record of a new image in the service's
// temporary folder: From and To as header address lists, the subject, the
// plain UTF-8 body. Date ("" for now) and MessageID ("" for none) as given.
// False when the file could not be written (nothing left behind).
bool CreateSMSMailFile(TSMTPConnection& Connection, const std::string& From, const std::string& To,
                       const std::string& Body, const std::string& MessageID, const std::string& SubjectPrefix,
                       const std::string& Date);

// A submitted text's outgoing filter, archive copy and delivery log line;
// false when the filter stopped it. A filter that rewrote the "To: " header
// to number "@" gateway changes the request's number and gateway.
bool ProcessOutgoingCopies(TSMSRequest& Request);
// Files the text into the sender's "Outbox" folder; true when delivered.
bool StoreInOutbox(const TSMSRequest& Request);

// The From of a received text: Name (or Number) and, in angle brackets,
// the gateway's From rewrite formatted with the number.
std::string FormatSMSFrom(const TSMSGatewayStruct& Gateway, const std::string& Number, const std::string& Name);
// Whether the server's deduplication has Account's primary address already
// served for this message (then it counts as served from now on).
bool AlreadyDelivered(TSMTPConnection& Connection, const TUserSetting& Account);
// Delivers the received text's mail to Address: an account, or an
// "user%domain@" address of the IM e-mail service, sent on as an instant
// message from Number.
bool DeliverToAddress(TSMTPConnection& Connection, const std::string& Number, const std::string& Address);
// One received text from Number on Gateway into mail.
void ProcessReceivedSMS(const TSMSGatewayStruct& Gateway, const std::string& Data, const std::string& Number);

void InitializeSMSMailUnit();
void FinalizeSMSMailUnit();

}  // namespace gs
