// Unit GWAttachmentAccess: the one request through which clients reach an
// item's attachment: its path on disk, its path inside a revision, its
// WebDAV URL with or without an access ticket, the cached contact photo of
// an address, a ZIP archive of everything a ticket grants, and the write
// lock that brackets an in-place write (LOCK, then UNLOCK, which brings the
// index, the directory cache and the quota up to date, scans the new file
// for viruses and starts a thumbnail).
#pragma once

#include <cstddef>
#include <string>

#include "groupware/records/GroupwareAPI.h"

namespace gs {

// Request kinds (the name of the first pair, upper-cased).
inline constexpr const char* kAccessLock = "LOCK";
inline constexpr const char* kAccessUnlock = "UNLOCK";
inline constexpr const char* kAccessRevision = "REVID";
inline constexpr const char* kAccessURL = "URL";
inline constexpr const char* kAccessTicket = "TICKET";
inline constexpr const char* kAccessPhotoCache = "PHOTOCACHE";
// Further request parameters.
inline constexpr const char* kAccessAttTypeParam = "AttType";
inline constexpr const char* kAccessSmallCacheParam = "AttSmallCache";
inline constexpr const char* kTicketRightsParam = "rights";
inline constexpr const char* kTicketIDParam = "id";
inline constexpr const char* kTicketExpireParam = "expire";
inline constexpr const char* kTicketShortParam = "short";
// The item id that stands for the ticket's archive.
inline constexpr const char* kTicketItem = "TICKET";
inline constexpr const char* kTicketArchiveSuffix = "-TICKET.zip";
// The longest ticket URL with an attachment name.
inline constexpr size_t kTicketURLMax = 250;
inline constexpr uint32_t kFileLockWaitMs = 1000;
inline constexpr const char* kThumbnailLockInfo = "gener_thumbname";
// LastError codes.
inline constexpr int32_t kGWErrorVirusFound = 9;
inline constexpr int32_t kGWErrorFileLockBusy = 18;

// Serves one attachment request (Params: name=value pairs joined by "&";
// the first pair's name is the kind, its URL-decoded value the kind's
// value). A path, a URL, "1"/"0" for UNLOCK, or empty.
std::string ResolveAttachmentAccess(TGWSessionObject& Session, size_t GroupIndex, const std::string& GroupID,
                                    const std::string& ItemID, const std::string& Name, const std::string& Params);
// Whether an entry of the group session's ticket names the item.
bool TicketGrantsItem(const TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID);
// The path of a ZIP archive of every item the group session's ticket
// grants (files as their stored files, other items as their versit text);
// empty when nothing could be packed.
std::string BuildTicketZip(TGWSessionObject& Session, size_t GroupIndex);
// True when the content may stay: PathOrData is a file's path (IsFile) or
// the bytes. A refusal leaves LastError 9.
bool CheckAttachmentVirus(TGWSessionObject& Session, const std::string& PathOrData, bool IsFile);
// Gives stored files that still carry a generated 12-hex-digit name their
// description's name; the ticket id's trailing name follows.
void RenameHexNamedAttachments(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                               std::string& TicketID);

}  // namespace gs
