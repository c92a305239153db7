// Unit GWOwnerQueries: lookups between the groupware's owner and group ids
// and the addresses accounts and rights work with (an address's owner and
// preferences, an owner's address through the session's cache, a group's
// owner, an owner's primary group, the rights an address has on a group),
// and the addresses under which the WebDAV and free/busy services publish an
// owner's folders. Every lookup answers empty (or False) when nothing is
// found or the database fails; nothing is reported to LastError.
#pragma once

#include <string>
#include <vector>

#include "groupware/records/CalendarCoreRights.h"
#include "groupware/records/GroupwareAPI.h"

namespace gs {

inline constexpr const char* kGroupwareAnyone = "anyone";
inline constexpr const char* kWebDAVAttachmentFolderURL = "/webdav/attachments/%s/";
inline constexpr const char* kWebDAVAttachmentURL = "/webdav/attachments/%s/%s/%s/%s";
inline constexpr const char* kWebDAVItemURL = "/webdav/%s/%s/%s";
inline constexpr const char* kFreeBusyURL = "/freebusy/?%s";
// The rights value of an owner: every right and the owner bit.
inline constexpr int32_t kOwnerRightsValue = static_cast<int32_t>(0x800001FF);

// The owner id of the address (lower-cased for the lookup) and its
// preferences; with ResolveAlias an address without an owner row is retried
// with its account's primary address. Empty (Params cleared) when none.
std::string GetOwnerParams(const std::string& Email, TOwnerParams& Params, bool ResolveAlias);
std::string GetEmailOwnerID(const std::string& Email, bool ResolveAlias);
// The account's first alias, lower-cased, "@" and the domain it was found
// in; empty when there is no account.
std::string GetAccountPrimaryEmail(const std::string& Email);

// A session's owner addresses: lines OwnerID=Email. Only grows; it lives
// with its session, whose calls alone use it.
class TOwnerEmailCache {
public:
  explicit TOwnerEmailCache(TAnsiStringList& Lines);
  std::string GetEmail(const std::string& OwnerID) const;
  void AddEmail(const std::string& OwnerID, const std::string& Email);
  void AddOwnerID(const std::string& OwnerID);
  // Looks up the ids not cached yet in one query.
  void AddOwnerIDs(const std::vector<std::string>& OwnerIDs);

private:
  TAnsiStringList& FLines;
};

// The owner's address: the session's own, its cache, else the database
// (cached in the session when found).
std::string GetOwnerEmail(TGWSessionObject* Session, const std::string& OwnerID);
// The group owner's address (AsEmail) or owner id.
std::string GetGroupOwner(const std::string& GroupID, bool AsEmail);
std::string GetGroupOwnerID(const std::string& GroupID);
bool IsGroupOwner(const std::string& SessionID, const std::string& GroupID);
// The owner's first group (OwnerID looked up from Email when empty).
std::string GetPrimaryGroupID(const std::string& Email, std::string OwnerID);
// Whether a rights row of the group names Address (lower case), a group it
// belongs to, or "anyone".
bool HasGroupAccess(const std::string& GroupID, const std::string& Address);
// The rights of Address on the group: its own row beats a group's row,
// which beats "anyone"; a session's owner on its own group has every right.
bool GetGroupUserRights(const std::string& GroupOwnerID, const std::string& GroupID, const std::string& Address,
                        TGroupRights& Rights, TGWSessionObject* Session);

// Addresses of the WebDAV service ("\" in FolderPath shown as "/").
std::string GetWebDAVURL(const std::string& Email, const std::string& FolderPath, const std::string& ItemID,
                         const std::string& AttachmentName, bool AttachmentForm);
std::string GetFreeBusyURL(const std::string& Email);

// The event's attendees who accepted (Count) and whether the session's own
// address is among them (SessionAccepted).
void CountAcceptedAttendees(const TGWSessionObject& Session, size_t GroupIndex, const std::string& EventID,
                            bool& SessionAccepted, int32_t& Count);

}  // namespace gs
