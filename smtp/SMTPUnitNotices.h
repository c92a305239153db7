// Part of unit SMTPUnit; include SMTPUnit.h.
// The header block every message the server composes starts with, and the
// plain-text notices built on it: a server notice and the quota warnings of
// a mailbox or a domain.
#pragma once

#include <ostream>
#include <string>

namespace gs {

class TCustomWinSocket;
struct TSMTPConnection;

// Writes, each line ended by CR LF: the "Received: " header for Socket (may
// be null) and To; ExtraHeaders trimmed (when not empty); "Date: " unless
// ExtraHeaders holds one; "From: " and "To: " as header address lists
// (FromFilter: further characters the From mailboxes may keep); the subject
// (an encoded word when not plain ASCII) unless OmitSubject; a new
// "Message-Id: " unless OmitMessageId; with PlainTextUtf8 the plain UTF-8
// text's Content-Type and Content-Transfer-Encoding. No empty line follows:
// the caller ends the block.
void WriteMessageHeaders(std::ostream& File, const std::string& From, const std::string& To,
                         const std::string& Subject, TCustomWinSocket* Socket, bool OmitSubject, bool OmitMessageId,
                         bool PlainTextUtf8, const std::string& FromFilter, const std::string& ExtraHeaders);

// A composed message's body as the engine takes it: lines end in CR LF
// (Body's may end in CR LF or LF), and a line starting with "." is
// dot-stuffed like any other message the server hands to delivery.
std::string ComposedBodyText(const std::string& Body);

// A plain-text message from the server's sender of Domain to To (an address
// or a ";" list). Body lines may end in CR LF or LF. A file that cannot be
// made sends nothing.
void SendServerNotice(const std::string& To, const std::string& Subject, const std::string& Body,
                      const std::string& Domain);

// The quota warning to Recipient (an address or a ";" list), from the
// server's sender of the first recipient's domain: the domain warning for
// DomainName when it is given and holds no "@", else the mailbox warning.
// Previous (may be null) gives its nesting depth.
void SendQuotaWarning(const TSMTPConnection* Previous, const std::string& Recipient, const std::string& DomainName);

// As SendQuotaWarning, the sender taken from SenderDomain: the accounts
// subsystem names the account's domain, not the recipients'.
void SendQuotaWarningFrom(const TSMTPConnection* Previous, const std::string& Recipient,
                          const std::string& DomainName, const std::string& SenderDomain);

}  // namespace gs
