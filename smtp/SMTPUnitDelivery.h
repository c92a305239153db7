// Part of unit SMTPUnit; include SMTPUnit.h.
// The delivery steps that call one another, declared below all of them:
// local delivery (SMTPUnitLocal) hands copies to forwarding
// (SMTPUnitForward), to the recipients without an account
// (SMTPUnitUnknown) and back to final delivery (SMTPUnitFinish), which in
// turn hands every recipient to local delivery, and the recipient lists
// (SMTPUnitRecipients) hand the server's own mail to final delivery. Each
// step is defined in its own part, which includes the parts below it and
// reaches the ones above through this header.
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"

namespace gs {

struct TSMTPConnection;

// ---- final delivery (SMTPUnitFinish.cpp) ----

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

// ---- recipients of served domains without an account (SMTPUnitUnknown.cpp) ----

// Mailbox and Domain are the two parts of the recipient address.
// ForwardList (when given) receives the list handed on for a backup or
// distributed domain; it is left alone otherwise. True unless a delivery
// made here failed; at the depth limit nothing is done (logged) and the
// answer is True.
bool HandleLocalUnknown(TSMTPConnection& Connection, const std::string& Mailbox, const std::string& Domain,
                        std::string* ForwardList = nullptr);

// ---- recipient rules and copies (SMTPUnitForward.cpp) ----

// Whether Account may receive the message for Address: a user account needs
// room (quota and inbox limit); then the account's rules run for the
// current recipient and must not reject it.
bool ApplyRecipientRules(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address);

// Carries out a ";" list of copy targets: items holding "\" are mailbox
// folders (below the mail folder only; the file is copied there), the rest
// addresses the message is forwarded to, through the content filters first
// with FilterCopies (and the server's setting), else with Sender as the
// envelope sender of relayed copies. "%%" variables are expanded and, with
// ExpandGroups, group references.
void EmailCopy(TSMTPConnection& Connection, const std::string& SourceFile, const std::string& Targets,
               TAccountType AccountType, bool FilterCopies, const std::string& Sender, bool ExpandGroups);

}  // namespace gs
