// Unit SMTPUnit: the SMTP delivery engine. Its parts:
//   SMTPUnitConnection   the record of a message in delivery and its stored block
//   SMTPUnitAttributes   per-recipient attributes and spam verdicts
//   SMTPUnitDedupe       deduplication and recipient counters
//   SMTPUnitReceived     message identifiers and the Received header
//   SMTPUnitReplies      no-reply senders, reply headers, timestamp files
//   SMTPUnitRecipients   recipient lists and internal mail
//   SMTPUnitListFiles    administrator list files
//   SMTPUnitDelivery     the delivery steps that call one another, declared below them
//   SMTPUnitFinish       final delivery
//   SMTPUnitLocal        local delivery by account kind, static routes
//   SMTPUnitForward      recipient rules, message copies, account forwarding
//   SMTPUnitUnknown      recipients of served domains without an account
//   SMTPUnitInvitations  calendar invitations answered by resources and group chats
//   SMTPUnitMailbox      mailbox copies, the archive, storage conversion
//   SMTPUnitUser         user accounts and queued pickup
//   SMTPUnitHeaderEdits  header lines changed on a copy of a message file
//   SMTPUnitSMIME        messages stored S/MIME-encrypted
//   SMTPUnitMessageFiles message-file and envelope-address routines
//   SMTPUnitSpool        the spool files delivery writes and reads
//   SMTPUnitSettings     engine settings the settings record lacks
//   SMTPUnitServices     the interfaces to the neighbouring subsystems
//   SMTPUnitEntries      entry points of delivery steps built on their own
//   SMTPUnitTrace        queue-log trace lines and delivery log lines
//   SMTPUnitCatalog      catalogs: files and listings sent by mail
//   SMTPUnitListCommands the list server's commands by mail
//   SMTPUnitNotices      composed message headers, server notices, quota warnings
//   SMTPUnitDSN          delivery status notifications
//   SMTPUnitMimeVersion  the MIME-Version header found and its value replaced
//   SMTPUnitRepair       broken message files found and repaired
#pragma once

#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitCatalog.h"
#include "smtp/SMTPUnitListCommands.h"
#include "smtp/SMTPUnitClientReply.h"
#include "smtp/SMTPUnitComposed.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitDSN.h"
#include "smtp/SMTPUnitDedupe.h"
#include "smtp/SMTPUnitDelivery.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitExecutable.h"
#include "smtp/SMTPUnitFilterPlugin.h"
#include "smtp/SMTPUnitFinish.h"
#include "smtp/SMTPUnitForward.h"
#include "smtp/SMTPUnitInvitations.h"
#include "smtp/SMTPUnitHeaderEdits.h"
#include "smtp/SMTPUnitListFiles.h"
#include "smtp/SMTPUnitListMembers.h"
#include "smtp/SMTPUnitListReplies.h"
#include "smtp/SMTPUnitListServer.h"
#include "smtp/SMTPUnitLocal.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitMailingList.h"
#include "smtp/SMTPUnitMessageFiles.h"
#include "smtp/SMTPUnitMimeVersion.h"
#include "smtp/SMTPUnitNotification.h"
#include "smtp/SMTPUnitNotices.h"
#include "smtp/SMTPUnitReceived.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitRepair.h"
#include "smtp/SMTPUnitReplies.h"
#include "smtp/SMTPUnitSMIME.h"
#include "smtp/SMTPUnitServerMail.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/SMTPUnitSpool.h"
#include "smtp/SMTPUnitTrace.h"
#include "smtp/SMTPUnitUnknown.h"
#include "smtp/SMTPUnitUser.h"
#include "smtp/SMTPUnitVerify.h"
#include "smtp/SMTPUnitHeaderFooter.h"
#include "smtp/SMTPUnitMembersOnly.h"
#include "smtp/SMTPUnitAutorespond.h"

namespace gs {

// Steps of the engine's shut-down that belong to parts built elsewhere in
// the engine, registered by them at start-up (null: nothing to do).
struct TSMTPUnitShutdownHooks {
  // Frees the cache of verified remote recipients.
  void (*FreeDistributedAccountCache)() = nullptr;
};
void SetSMTPUnitShutdownHooks(const TSMTPUnitShutdownHooks& hooks);

// Start-up: the settings, the process-wide recipient counter, the cache of
// prepared list files and the entry points of the delivery steps built here
// (mailbox copies, the archive, user accounts, the spool). Shut-down: the
// verification cache, the counter, the list-file cache, in that order.
void InitializeSMTPUnit();
void FinalizeSMTPUnit();

}  // namespace gs
