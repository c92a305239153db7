// Part of unit SMTPUnit; include SMTPUnit.h.
// Entry points of the delivery steps that final and local delivery hand
// messages to and that are built on their own: mailbox copies and the
// archive, the account kinds' deliveries, instant-message and SMS forwards,
// the outgoing spool, recipient tags and delivery reports. Each step's unit
// fills its entries at start-up, before any delivery runs; a null entry
// gives the answer noted beside it, as when that step is absent.
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"
#include "platform/VclBase.h"

namespace gs {

struct TSMTPConnection;

// The per-domain texts of "tags.dat" that final delivery adds to copies of
// a message, and whether the sender's domain is served.
struct TRecipientTags {
  std::string HeaderSpec;
  std::string FooterSpec;
  std::string TopSpec;
  int32_t Flags = 0;
  bool SenderLocal = false;
};

struct TSMTPDeliveryEntries {
  // ---- mailbox copies and the archive ----
  // Copies Source into Folder (under Target, or a new unique name with
  // Extension); False when the copy failed. Null: False.
  bool (*CopyToMailbox)(const std::string& Source, const std::string& Folder, const std::string& Target,
                        const std::string& Extension, bool NotifyIMAP, TDateTime FileTime) = nullptr;
  // Archives SourceFile for Address (Direction 0 incoming, 1 outgoing; Time
  // 0 = now). Address comes from the envelope: the archive turns it into a
  // path only through its own confined archive path. Null: False.
  bool (*ArchiveMessage)(TSMTPConnection* Connection, const std::string& SourceFile, int32_t Direction,
                         const TUserSetting* Account, const std::string& Address, TDateTime Time,
                         bool RemoveDotStuffing) = nullptr;

  // ---- deliveries by account kind (all null: False, not delivered) ----
  bool (*HandleUserMail)(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address,
                         uint16_t SpamAction) = nullptr;
  // Queued pickup: appends the message to the account's queue file.
  bool (*HandleETRNMail)(TSMTPConnection& Connection, const TUserSetting& Account,
                         const std::string& Address) = nullptr;
  bool (*HandleExecutableMail)(TSMTPConnection& Connection, const TUserSetting& Account,
                               const std::string& Address) = nullptr;
  bool (*HandleNotificationMail)(TSMTPConnection& Connection, const TUserSetting& Account,
                                 const std::string& Address) = nullptr;
  bool (*HandleMailingListMail)(TSMTPConnection& Connection, const TUserSetting& Account,
                                const std::string& Address) = nullptr;
  bool (*HandleListServer)(TSMTPConnection& Connection, const TUserSetting& Account,
                           const std::string& Address) = nullptr;
  bool (*HandleCatalog)(TSMTPConnection& Connection, const TUserSetting& Account,
                        const std::string& Address) = nullptr;
  bool (*HandleResource)(TSMTPConnection& Connection, const TUserSetting& Account,
                         const std::string& Address) = nullptr;
  // Sets Handled when the message was a group-chat matter (null: not
  // handled).
  bool (*HandleGroupchatMessage)(TSMTPConnection& Connection, const TUserSetting& Account,
                                 const std::string& Address, bool& Handled) = nullptr;

  // The account's autoresponder in its responder mode (null: no answer).
  void (*Autorespond)(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address) = nullptr;

  // ---- instant messages and SMS (null: False) ----
  bool (*ForwardMessageToIM)(TSMTPConnection& Connection, const std::string& Target, const std::string& Sender,
                             bool DeleteFile) = nullptr;
  bool (*ForwardMessageToSMS)(TSMTPConnection& Connection, const std::string& Target) = nullptr;

  // ---- the outgoing spool ----
  // Writes one spool file per destination of the ";" list; False when a
  // spool file could not be written. Null: False.
  bool (*HandleForwards)(TSMTPConnection& Connection, const std::string& Recipients,
                         const std::string& StatisticsAddress, bool NoSRS, bool NoStatistics,
                         bool LogForwarding) = nullptr;

  // ---- recipient tags (null: no tags) ----
  void (*LoadTags)(TSMTPConnection& Connection, TRecipientTags& Tags) = nullptr;
  bool (*TagsApply)(TSMTPConnection& Connection, int32_t RecipientIndex, const TRecipientTags& Tags) = nullptr;
  // The tagged copy of Source (empty: none made).
  std::string (*TagMessage)(TSMTPConnection& Connection, const TRecipientTags& Tags,
                            const std::string& Source) = nullptr;

  // ---- mailing lists ----
  // The autoresponder in its size-notice mode: the message was too large
  // for the list (null: no answer).
  void (*SizeNotice)(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address) = nullptr;
  // Whether the sender may post to a members-only list (null: False).
  bool (*MayPostToList)(TSMTPConnection& Connection, const TUserSetting& List,
                        const std::string& ListAddress) = nullptr;
  // A copy of FileName with header, footer and top texts added (or, with
  // DeleteSource, FileName itself changed): the file to use from now on.
  // Null: a plain copy, nothing added.
  std::string (*ApplyHeaderFooter)(const std::string& FileName, const std::string& HeaderSpec,
                                   const std::string& FooterSpec, const std::string& TopSpec,
                                   TSMTPConnection* Connection, bool DeleteSource, const std::string& OutFile,
                                   bool Inline, bool DotStuffed) = nullptr;

  // ---- delivery reports (null: none sent) ----
  // Kind 0 delivered, 1 relayed, 2 delayed, 3 failed.
  void (*SendDSN)(TSMTPConnection& Connection, int32_t Kind, const std::string& Lines, const std::string& Reason,
                  const std::string& ExtraText) = nullptr;
};

// The table in force. Filled at start-up; not changed while mail is
// delivered.
const TSMTPDeliveryEntries& SMTPDeliveryEntries();
// Replaces the whole table and gives the one before (tests restore it).
TSMTPDeliveryEntries SetSMTPDeliveryEntries(const TSMTPDeliveryEntries& entries);

}  // namespace gs
