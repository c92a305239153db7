// Part of unit SMTPUnit; include SMTPUnit.h.
// Putting message files into mailbox folders: the store routine for an
// account's inbox, spam folder or named folder with its two wrappers for the
// copy-to-folder actions, the plain copy beneath them, the mail archive,
// dot-stuffing conversion, and converting an account's stored messages
// between POP3 and IMAP storage.
//
// Storage: a POP3 account keeps ".tmp" files in its mailbox folder, with
// SMTP dot-stuffing; IMAP accounts keep ".imap" files in "inbox/" and other
// folders below it, without. An IMAP file's name carries its message flags
// as "-" and 8 hex digits before the extension (2 is \Seen). The spam
// folder is "~spam".
//
// Archive: root (ArchivePath) / domain / first alias ("_outgoing" without
// an address) / direction folder / date folder / a \Seen ".imap" file.
// Address parts become folder names only when each is one name (no "..",
// delimiter, NUL or control character), and the whole path stays below the
// root; otherwise nothing is archived.
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"
#include "platform/VclBase.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kInboxFolderDetail = "inbox";
inline constexpr const char* kOutgoingArchiveFolder = "_outgoing";
inline constexpr const char* kSubscribedFile = "subscribed.dat";
inline constexpr const char* kArchiveIMAPFolder = "Archive";
inline constexpr const char* kArchiveDedupeFormat = "%s;%d";
inline constexpr const char* kFolderDetailMark = "%%";
inline constexpr int32_t kSeenFlag = 2;
inline constexpr int32_t kArchiveIncoming = 0;
inline constexpr int32_t kArchiveOutgoing = 1;
inline constexpr const char* kCopyToMailboxFailedFormat = "CopyToMailbox: Could not copy %s to %s";
inline constexpr const char* kMessageFileCopyFormat = "Message File Copy(%s -> %s )";
inline constexpr const char* kDetailFolderRefusedFormat = "Message File Copy: folder %s of %s refused";
inline constexpr const char* kArchivePathRefusedFormat = "Archive: no folder for %s";

// Copies Source into Folder as Target (empty: a new unique name with
// Extension), making Folder when the first copy fails; FileTime above 0
// dates the copy, NotifyIMAP tells the store's update queue. A failed copy
// is logged.
bool CopyToMailbox(const std::string& Source, const std::string& Folder, const std::string& Target,
                   const std::string& Extension, bool NotifyIMAP, TDateTime FileTime);

// Stores the record's message file in a folder of Account: Folder (empty:
// the recipient's Folder attribute, or for an IMAP account a
// "%%folder%%" address detail of Address) when the store resolves it and
// the account may insert there; else the inbox, or "~spam" with
// ToSpamFolder. POP3 accounts keep the file as it is, IMAP ones lose the
// dot-stuffing. Then the new-message notice and the incoming archive copy
// (not for spam when spam is not archived). KeepDate: the stored file keeps
// the message file's date. True when stored.
//
// A folder named by an address detail must be one of the account's own
// folders: no "..", absolute name or control character, and not a shared
// or public one.
bool CopyMessageToMailboxFolder(TSMTPConnection& Connection, const std::string& Address, const TUserSetting& Account,
                                bool ToSpamFolder, const std::string& Folder, int32_t MessageFlags, bool IsSpam,
                                bool KeepDate);
// The account of Address (none: False) gets the message in Folder.
bool CopyMessageToAccountFolder(TSMTPConnection& Connection, const std::string& Address, const std::string& Folder,
                                int32_t MessageFlags);
// The copy-to-folder action: a folder of every recipient, "address:folder"
// of one account, or an absolute folder where mail may be written.
bool CopyMessageToFolderSpec(TSMTPConnection& Connection, const std::string& FolderSpec, int32_t MessageFlags);

// An archive copy of SourceFile for Address (Direction 0 incoming, 1
// outgoing; Time 0: now), once per message, address and direction, when the
// archive service is open to the account (or its domain). RemoveDotStuffing:
// SourceFile is a received file whose stuffing the copy loses. A new folder
// is subscribed for the account when it subscribed the archive. Every copy
// also goes to the archive forward list. True when a copy was written.
bool ArchiveMessage(TSMTPConnection* Connection, const std::string& SourceFile, int32_t Direction,
                    const TUserSetting* Account, const std::string& Address, TDateTime Time, bool RemoveDotStuffing);
// Adds the archive folder FolderPath to the "subscribed.dat" of Address's
// account when a line there covers it and it is not listed yet.
void SubscribeArchiveFolder(const std::string& FolderPath, const std::string& Address);

// Writes Source to Target (empty: a new temporary file) with dot-stuffing
// added (Mode 0: a "." beginning a line of two characters or more is
// doubled) or removed (Mode 1); deletes Source when asked. The written
// file's name; empty when it could not be written.
std::string ConvertDotStuffing(const std::string& Source, int32_t Mode, bool DeleteSource, const std::string& Target);

// Converts the stored messages of a mailbox to POP3 (".imap" to ".tmp",
// dot-stuffing added) or IMAP (".tmp" to ".imap", stuffing removed), and
// moves the inbox files between the mailbox folder and "inbox/". Recursive:
// folders below too (not those beginning with "." or "~", except "~spam").
// CheckOnly: only tells whether there is anything to convert. True when
// files to convert were found.
bool ConvertMailboxStorage(const std::string& MailboxPath, bool ToPOP3, bool CheckOnly, bool Recursive);

// Whether mail may be written to folder (an absolute path): no control
// character, and below a folder the server writes mail to.
bool IsMailFolderAllowed(const std::string& Folder);

}  // namespace gs
