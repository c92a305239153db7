// Part of unit SMTPUnit; include SMTPUnit.h.
// Messages the server composes from a sender, recipients, a subject and a
// body (text or file) and sends as mail, as an instant message or both.
#pragma once

#include <fstream>
#include <string>

#include "db/StructureUnit.h"

namespace gs {

struct TSMTPConnection;

// Connection: the message being handled (its "%%" variables), or null.
// NullSender: the envelope sender is "<>". TrimCROnly: body text lines lose
// only trailing CRs. Nothing is reported; a failure sends nothing.
void SendComposedMessage(TSMTPConnection* Connection, const std::string& From, const std::string& To,
                         const std::string& Subject, const std::string& Body, bool BodyIsFile, TSendSendType Kind,
                         bool NullSender, bool TrimCROnly);

// The mailboxes of an address list ("," or ";" separated) as the ";" list
// delivery takes: "<a>;<b>;". A mailbox holding CR, LF or NUL is left out.
std::string ComposedRecipientList(const std::string& To);

// Opens a new temporary file (".tmp") for a message the server composes,
// making its folder when it is missing; False when it cannot be made.
bool CreateServerMailFile(std::string& FileName, std::ofstream& File);

}  // namespace gs
