// Unit GWRevisions: earlier states of the files of items in files folders.
// A revision is a copy of the item folder's files (its "~index.dat" with
// them) in "~rev/" + id + "/", listed in the revision index "~rev/~index.dat",
// newest line first, with the hash of the item's attachment index, the time,
// the author and a comment. Revisions are made on request or, when the
// owner's automatic mode is on, whenever the attachments changed since the
// latest one; a WebDAV client holding the item's lock keeps updating one
// revision named by the lock's hash.
//
// Every change of a revision index runs under numbered thread lock 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "groupware/records/GroupwareAPI.h"

namespace gs {

inline constexpr const char* kRevisionListHeader = "RevID&RevHash&RevTimeStamp&RevOwner&RevComment&";
inline constexpr const char* kRevisionEmailColumn = "RevEmail&";
// Localised comments of automatic revisions.
inline constexpr const char* kWebDAVAutoRevisionKey = "revisions_webdav_auto_revision";
inline constexpr const char* kNormalAutoRevisionKey = "revisions_normal_auto_revision";
inline constexpr int kRevisionsThreadLock = 3;
inline constexpr const char* kRevisionsLockOwner = "GWRevisions_322";
// The application-mask bit of a lock a WebDAV client holds.
inline constexpr int32_t kWebDAVLockAppBit = 2;

struct TRevisionInfo {
  std::string ID;    // a groupware id, or a WebDAV lock's hash
  std::string Hash;  // MD5 (lower-case hex) of the item's "~index.dat" then
  int32_t TimeStamp = 0;  // Unix seconds
  std::string Owner;
  std::string Comment;
};

// Field bits of CopyRevisionFields and UpdateRevisionIndex.
inline constexpr uint32_t rfID = 1, rfHash = 2, rfTimeStamp = 4, rfOwner = 8, rfComment = 16;

// True when a revision was written.
bool CreateItemRevision(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID, bool Force,
                        const std::string& Comment);
// Copies the item folder's files into a revision (a new one when
// RevisionID is empty) and lists it; the revision's id, or "" when the id
// has no revision-id form or the index could not be written (a revision
// folder made for it is then removed again).
std::string SaveItemRevision(const std::string& ItemFolder, const std::string& OwnerID, const std::string& Comment,
                             const std::string& RevisionID);
// With RevisionID: the fields of Mask of that revision's line are replaced
// (the line added in front when missing and AddWhenMissing); without: a new
// line in front. True when the index was written.
bool UpdateRevisionIndex(const std::string& ItemFolder, const std::string& RevisionID, const TRevisionInfo& Info,
                         uint32_t Mask, bool AddWhenMissing);
bool AppendRevision(const std::string& ItemFolder, const TRevisionInfo& Info);
// The index as a listing (header "RevID&...&" and "RevEmail&" when asked),
// or only its newest line; with e-mails each line gets its owner's
// address (looked up in one pass; Session may be null).
std::string ReadRevisionIndex(const std::string& ItemFolder, bool NewestOnly, bool WithHeader, bool WithEmails,
                              TGWSessionObject* Session);
bool GetLatestRevision(const std::string& ItemFolder, TRevisionInfo& Info);
// One index line: five URL-encoded fields, each followed by "&", then CR LF.
std::string FormatRevisionLine(const TRevisionInfo& Info);
TRevisionInfo ParseRevisionLine(const std::string& Line);
void CopyRevisionFields(TRevisionInfo& Target, const TRevisionInfo& Source, uint32_t Mask);
// MD5 of the item's "~index.dat" (of "" when it is missing).
std::string GetAttachmentIndexHash(const std::string& ItemFolder);
bool AttachmentsChangedSinceRevision(const std::string& ItemFolder);
bool IsRevisionFolder(const TGWSessionObject& Session, size_t GroupIndex);
bool IsAutoRevisionOn(TGWSessionObject& Session, size_t GroupIndex);
// The description of the item's first file attachment ("" when none) and,
// when TicketURL is given, a ticket URL of that attachment.
std::string GetFileItemAttachment(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID,
                                  std::string* TicketURL = nullptr);

}  // namespace gs
