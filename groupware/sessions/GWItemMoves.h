// Unit GWItemMoves: deleting events and moving items between folders. A
// deleted event goes into the trash folder where the server keeps deleted
// items (with the time and the folder it came from), else it goes with its
// recurrence, attachments, reminders, attendees, attributes and tag links.
// A move is one update of the items' folder (and group) columns, then the
// attachment files, the exceptions of a series, the change notifications
// and the item caches follow. Every caller's condition is read by the
// item-filter grammar; an id list narrows the statement to the listed
// items (in chunks).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "groupware/records/GWAttachments.h"

namespace gs {

class TGWSessionObject;

// LastError codes of deletes and moves besides the item calls' own.
inline constexpr int32_t kMoveErrNoFolder = 7;
inline constexpr int32_t kMoveErrLocked = 12;
inline constexpr int32_t kMoveErrNameTaken = 13;

// Whether deleted items of the group session go into the trash: no
// ";NORECOVERY", the server keeps deleted items, the folder is not the
// trash itself and not a disk-backed files folder.
bool UseTrashRecovery(const TGWSessionObject& Session, size_t GroupIndex, const std::string& Options);

// Deletes an event of the group session's folder (or moves it into the
// trash; occurrences never go there). KeepChildren leaves its recurrence,
// attachments, reminders, attendees, attributes and tag links. Options:
// ";NORECOVERY", ";NOTIF=". False with LastError 3 (rights), 4 (database),
// 5 (no id, or the event is not in the folder) or 12 (locked).
bool DeleteEvent(const std::string& GroupSessionID, const std::string& EventID, bool KeepChildren,
                 const std::string& Options);

// Moves the item ItemID, else the listed items, else every item matching
// Filter, of the folder session into TargetFolder ("." the root,
// "@@TRASH@@" the trash) of the same account. Options: ";COPYRENAMETO="
// (a files item's new name), ";FORCEREPLACE". NoExceptions leaves a
// series' exception events where they are. False with LastError 3, 4, 5,
// 7 (no target folder) or 13 (a file of that name in the target).
bool MoveItems(const std::string& GroupSessionID, const std::string& ItemID, const std::string& TargetFolder,
               const std::string& Options, bool ToTrash, const std::vector<std::string>& ItemIDs,
               const std::string& Filter, bool NoExceptions);

// Deletes the listed events (all when none are listed) of the folder that
// match Filter, or moves them into the trash unless ForceDelete.
bool DeleteFolderEvents(const std::string& GroupSessionID, const std::string& FolderID,
                        const std::vector<std::string>& ItemIDs, bool KeepChildren, const std::string& Options,
                        const std::string& Filter, bool ForceDelete);

// The meeting ids of the folder's events that match Filter and have one.
std::vector<std::string> GetMeetingEventIDs(const std::string& GroupSessionID, const std::string& Filter);
// The event's location (a files item's name); empty when none.
std::string GetEventLocation(const std::string& GroupSessionID, const std::string& EventID);

// The item's attachment list, a files-path folder's reference mapped.
bool LoadItemAttachmentIndex(TGWSessionObject& Session, size_t GroupIndex, const std::string& GroupID,
                             const std::string& ItemID, TAttachments& List);
// Renames the item's first file attachment to NewName (one path component)
// inside the item's attachment folder, and saves the index.
bool RenameItemFileAttachment(TGWSessionObject& Session, size_t GroupIndex, const std::string& GroupID,
                              const std::string& ItemID, const std::string& NewName, TAttachments& List);
// Moves the exception events of a series with it.
bool MoveEventExceptions(const std::string& GroupSessionID, const std::string& EventID,
                         const std::string& TargetFolder, const std::string& Options, bool ToTrash,
                         const std::string& Filter);

// The children of a folder's events (Filter: a checked "And ..." condition
// on the event table, or empty), in the session's transaction.
bool DeleteFolderEventReminders(TGWSessionObject& Session, const std::string& GroupID, const std::string& FolderID,
                                const std::string& Filter);
bool DeleteFolderEventContacts(TGWSessionObject& Session, const std::string& GroupID, const std::string& FolderID,
                               const std::string& Filter);
// The exception events, exceptions and rules of the folder's series and
// their links, in one transaction; True only when all went.
bool DeleteFolderEventRecurrences(TGWSessionObject& Session, const std::string& GroupID,
                                  const std::string& FolderID, const std::string& Filter);

}  // namespace gs
