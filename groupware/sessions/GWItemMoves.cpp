/*
 * Deletes and moves the events and contacts of a folder, singly, by id list or by condition.
 * DeleteEvent and DeleteFolderEvents ask UseTrashRecovery first and may turn into a MoveItems to
 * the trash; otherwise they remove rows and children in a session transaction. MoveItems checks
 * the source, opens the target, gathers ids and attachments, runs its updates in one transaction
 * and only then moves files, queues notices and lets exception events follow. Opening or closing a
 * group can shift session indexes, so entries are copied and MoveItems finds its indexes again.
 * LastError is often set ahead of a check, so that a plain return leaves the reason.
 */
#include "groupware/sessions/GWItemMoves.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <map>
#include <memory>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GWItemLocks.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/sessions/GWEventChildren.h"
#include "groupware/sessions/GWEventInfo.h"
#include "groupware/sessions/GWEventList.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemAttributes.h"
#include "groupware/sessions/GWItemLists.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWOpenFolder.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GWTimeZones.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "groupware/sessions/GWWriteParams.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

// Statement texts are fetched by these keys. The values passed along with a key are positional, so
// their order has to match the text behind it.
constexpr const char* kDeleteEventKey = "DELETEEVENT";
constexpr const char* kDeleteFolderEventsKey = "DELETEEVENTFORFOLDER";
constexpr const char* kMoveEventsKey = "FOLDEREVENTSRENAME";
constexpr const char* kMoveContactsKey = "FOLDERCONTACTSRENAME";
constexpr const char* kDeleteFolderRemindersKey = "DELETEREMINDERSFORFOLDER";
constexpr const char* kDeleteFolderAttendeesKey = "DELETECONTACTSFORFOLDER";
constexpr const char* kDeleteFolderRecurrenceKeys[] = {"DELETEOCCURRENCESEVENTIDFORFOLDER",
                                                       "DELETEEXCEPTIONEVENTIDFORFOLDER",
                                                       "DELETERECURRENCEEVENTIDFORFOLDER"};
constexpr const char* kUnlinkFolderRecurrencesKey = "UPDATEEVENTRECURRENCEIDFORFOLDER";
constexpr const char* kFileClassKey = "EVENTCLASSFILE";
constexpr const char* kFileAttachmentClassKey = "ATTACHMENTFILE";
constexpr const char* kMeetingIDColumn = "EvnMeetingId";
constexpr const char* kLocationColumn = "EvnLocation";
constexpr const char* kExceptionEventColumn = "ExpEvnID";

// Lets MoveItems build the same update for either table: "Evn" or "Itm" goes before
// "OriginalFolder" and "_Deleted", "EVN" or "ITM" before "GRP_ID".
struct TTableNames {
  const char* Mixed;   // "Evn" / "Itm"
  const char* Upper;   // "EVN" / "ITM"
  const char* IDColumn;
  const char* MoveKey;
};
constexpr TTableNames kEventNames{"Evn", "EVN", "EVN_ID", kMoveEventsKey};
constexpr TTableNames kContactNames{"Itm", "ITM", "ITM_ID", kMoveContactsKey};

bool ValidIndex(const TGWSessionObject& Session, int32_t Index) {
  return Index >= 0 && static_cast<size_t>(Index) < Session.GroupSessions.size();
}

// Whether the item is stored in the entry's group and, for a folder
// session, in its folder (a default folder's items may carry none).
bool ItemInFolder(const TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID, bool IsEvent) {
  const TGroupSession& group = Session.GroupSessions[GroupIndex];
  std::string groupID, folder;
  // An item that cannot be looked up counts as outside, and so does one of another group. A
  // session that is no folder session needs only the group to match.
  if (!GetItemGroupAndFolder(ItemID, IsEvent, groupID, folder) || groupID != group.GroupID) return false;
  if (group.GroupType != gtFolder) return true;
  return folder == group.GroupFolder || (folder.empty() && IsDefaultFolderName(group.GroupFolder));
}

// A caller's condition on the item table, checked by the grammar: "And
// ..." or empty. False when refused (LastError 5).
bool CheckedCondition(TGWSessionObject& Session, int32_t GroupIndex, bool IsEvent, std::string& Filter) {
  // Only the rewriting of Filter in place is wanted here; no list options are passed and the
  // attributes are dropped.
  TResultAttributes attributes;
  return PrepareItemFilter(Session, GroupIndex, IsEvent, Filter, std::string(), attributes, true);
}

bool HasEventColumn(const std::string& Column) {
  // The loaded table definition decides, so callers can skip a query on an optional column that
  // the grammar would refuse as unknown.
  for (const std::string& name : TableColumns(kEventItemTableName))
    if (SameTextAscii(name, Column)) return true;
  return false;
}

// One column of an event of the group session; empty when none.
std::string EventColumn(const std::string& GroupSessionID, const std::string& EventID, const char* Column) {
  THeaderIndexList index;
  // The id becomes a quoted literal in a list condition, and only the first row is read. An empty
  // result can mean no such event as well as an empty column.
  const std::vector<std::string> rows = ResultRows(
      GetEventList(GroupSessionID, BuildItemIDCondition(std::string(), EventID, kEventIDColumn), Column,
                   std::string(), 0),
      index);
  return rows.empty() ? std::string() : GetResultField(rows.front(), Column, index);
}

// The event's meeting id, where the event table keeps one.
std::string EventMeetingID(const std::string& GroupSessionID, const std::string& EventID) {
  return HasEventColumn(kMeetingIDColumn) ? EventColumn(GroupSessionID, EventID, kMeetingIDColumn) : std::string();
}

void DeleteMeetingOf(const TGWSessionObject& Session, const std::string& MeetingID) {
  if (MeetingID.empty()) return;
  // DeleteMeeting is an optional hook: when it is not set, the meeting is left alone and the
  // caller goes on.
  if (const auto remove = GWSessionEntries().DeleteMeeting) remove(Session.SessionID, MeetingID);
}

std::string NotificationParams(const std::string& ItemID, const std::string& FolderType, const std::string& Folder,
                               const std::string& Notif) {
  // The parts are positional: id, folder type, folder, and a fourth one only when Notif is given,
  // so no trailing ";" appears without it.
  std::string params = ItemID + ";" + FolderType + ";" + Folder;
  if (!Notif.empty()) params += ";" + Notif;
  return params;
}

// Closes the target folder session a move opened, on every path.
class TOpenedFolder {
public:
  // An empty id is allowed and means that there is nothing to close.
  explicit TOpenedFolder(std::string ID) : FID(std::move(ID)) {}
  ~TOpenedFolder() {
    if (!FID.empty()) CloseGroup(FID);
  }
  // A copy would close the same folder session a second time, so copying is ruled out.
  TOpenedFolder(const TOpenedFolder&) = delete;
  TOpenedFolder& operator=(const TOpenedFolder&) = delete;
  const std::string& ID() const { return FID; }

private:
  std::string FID;
};

}  // namespace

bool UseTrashRecovery(const TGWSessionObject& Session, size_t GroupIndex, const std::string& Options) {
  if (GroupIndex >= Session.GroupSessions.size()) return false;
  if (ReadWriteOptions(Options, std::string(), false).NoRecovery) return false;
  if (!GroupwareRecordsSettings().GroupwareUseTrash) return false;
  const TGroupSession& group = Session.GroupSessions[GroupIndex];
  // Items already in the trash are deleted for good, as moving them there again would never remove
  // them. Folders with FolderFilesPath set bypass the trash too.
  return group.GroupFolder != kTrashFolderID && !group.FolderFilesPath;
}

bool DeleteEvent(const std::string& GroupSessionID, const std::string& EventID, bool KeepChildren,
                 const std::string& Options) {
  try {
    TGWSessionRef ref;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, ref, index) || !ref) return false;
    // The call is handed ref and index and may point them at another entry, so session is bound
    // and index checked only afterwards.
    if (!EventID.empty()) ResolveVirtualFolderItem(ref, index, EventID);
    TGWSessionObject& session = *ref.Get();
    if (!ValidIndex(session, index)) return false;
    session.LastError = kItemErrParams;
    if (EventID.empty()) return false;
    // This is a copy on purpose: the calls below can open and close groups, and a reference into
    // GroupSessions could then dangle.
    const TGroupSession group = session.GroupSessions[index];
    session.LastError = kItemErrRights;
    // Without the delete right on the folder, the owner of the item may still delete it.
    if (!group.Rights.Delete && !IsOwnerItem(session, group.GroupSessionID, index, EventID)) return false;
    // Only an event of this group and folder is reached through it.
    if (!ItemInFolder(session, index, EventID, true)) {
      session.LastError = kItemErrParams;
      return false;
    }
    if (!CanChangeLockedItem(session, index, EventID)) {
      session.LastError = kMoveErrLocked;
      return false;
    }
    session.LastError = kItemErrDatabase;
    std::string recurrence, eventClass;
    GetEventRecurrenceID(recurrence, EventID, &eventClass);
    // The meeting id is a column of the event, so it has to be read while the row is still there.
    // This step runs ahead of both the trash move and the direct delete.
    DeleteMeetingOf(session, EventMeetingID(group.GroupSessionID, EventID));
    // An occurrence is never put in the trash, even where recovery is on; it goes on to the direct
    // delete. For other events MoveItems takes over with its own transaction, and passing false at
    // the end lets the exception events follow.
    if (UseTrashRecovery(session, index, Options) && eventClass != CalendarDefinition(kOccurrenceClassKey))
      return MoveItems(group.GroupSessionID, EventID, kTrashFolderRequestID, std::string(), true, {}, std::string(),
                       false);

    const TGWWriteOptions options = ReadWriteOptions(Options, std::string(), session.Super);
    bool result = false;
    BeginSessionTransaction(session);
    try {
      // The children are cleared by the event's id before the event row itself goes. With
      // KeepChildren only the row is deleted, and its attachments, reminders, attendees,
      // attributes and tag links stay.
      if (!KeepChildren) {
        DeleteEventRecurrence(group.GroupSessionID, EventID, false);
        DeleteItemAttachments(session, index, group.GroupID, EventID);
        DeleteEventReminder(group.GroupSessionID, EventID, std::string());
        DeleteEventContact(group.GroupSessionID, EventID, std::string());
        DeleteItemAttribute(session, EventID, std::string());
        DeleteItemTagLinks(session, EventID);
      }
      const std::string statement = FormatGWStatement(kDeleteEventKey, {EventID});
      result = !statement.empty() && ExecSessionSQL(session, statement, false);
      if (result) {
        QueueNotification(session, stCalendar, GetOwnerEmail(&session, group.GroupOwner), naDelete, ntItem,
                          NotificationParams(EventID, group.FolderType, group.GroupFolder, options.Notif));
        QueueReminderRefresh(session, index, EventID, group.GroupFolder, true);
      }
    } catch (const std::exception&) {
      // The exception stops here instead of leaving the method, so that the transaction begun
      // above still reaches its commit call.
      result = false;
    }
    if (!CommitSessionTransaction(session, false)) result = false;
    // This waits for the commit, so a delete that failed does not drop the cached item.
    if (result) ClearItemCache(session, EventID);
    return result;
  } catch (const std::exception&) {
    return false;
  }
}

std::string GetEventLocation(const std::string& GroupSessionID, const std::string& EventID) {
  // MoveItems takes this value as the current name of a files item when no new name is asked for.
  return EventColumn(GroupSessionID, EventID, kLocationColumn);
}

std::vector<std::string> GetMeetingEventIDs(const std::string& GroupSessionID, const std::string& Filter) {
  // The result holds EvnMeetingId values, not event ids, and two events of one meeting put it in
  // twice. Without the column the list is empty.
  std::vector<std::string> ids;
  if (!HasEventColumn(kMeetingIDColumn)) return ids;
  // Rows whose meeting id is NULL drop out as well, since a SQL comparison with NULL is not true.
  // The filter is put in parentheses below: "a Or b" becomes "(a Or b) And EvnMeetingId <> ''",
  // where without them the And would bind to b alone.
  const std::string condition = std::string(kMeetingIDColumn) + " <> ''";
  THeaderIndexList index;
  for (const std::string& row :
       ResultRows(GetEventList(GroupSessionID, Filter.empty() ? condition : "(" + Filter + ") And " + condition,
                               kMeetingIDColumn, std::string(), 0),
                  index)) {
    const std::string id = GetResultField(row, kMeetingIDColumn, index);
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

bool LoadItemAttachmentIndex(TGWSessionObject& Session, size_t GroupIndex, const std::string& GroupID,
                             const std::string& ItemID, TAttachments& List) {
  if (GroupIndex >= Session.GroupSessions.size()) return false;
  // The mapping can replace both references, so it works on copies and the mapped pair is what the
  // index is loaded with.
  std::string groupRef = GroupID, itemRef = ItemID;
  MapFileFolderAttachmentRef(Session, GroupIndex, groupRef, itemRef);
  return LoadAttachmentIndex(Session.GroupSessions[GroupIndex], groupRef, itemRef, std::string(), List);
}

bool RenameItemFileAttachment(TGWSessionObject& Session, size_t GroupIndex, const std::string& GroupID,
                              const std::string& ItemID, const std::string& NewName, TAttachments& List) {
  if (GroupIndex >= Session.GroupSessions.size()) return false;
  // The new name is one component of a path inside the item's folder.
  if (!IsSafeAttachmentName(NewName) || NewName.find('\0') != std::string::npos) return false;
  TGroupSession& group = Session.GroupSessions[GroupIndex];
  std::string groupRef = GroupID, itemRef = ItemID;
  MapFileFolderAttachmentRef(Session, GroupIndex, groupRef, itemRef);
  // For an index-only item the caller's List is used as passed in: it is neither reloaded here nor
  // saved at the end, and the new name is taken unchanged as the file name.
  const bool indexOnly = IsIndexOnlyAttachmentItem(group, groupRef, itemRef);
  // The stored index is changed as it stands now, not as the caller read
  // it: entries stored meanwhile stay.
  const TAttachmentIndexLock lock(group, groupRef, itemRef);
  // A list that cannot be loaded is emptied, so the caller's older entries are not taken for the
  // stored ones. The search below then finds nothing and the method returns true.
  if (!indexOnly && !LoadAttachmentIndex(group, groupRef, itemRef, std::string(), List)) List.clear();
  const std::string fileClass = CalendarDefinition(kFileAttachmentClassKey);
  const auto found =
      std::find_if(List.begin(), List.end(), [&](const TAttachment& a) { return a.Type_ == fileClass; });
  // No file entry, or one that already has the wanted name, counts as success with nothing
  // touched.
  if (found == List.end() || found->Desc == NewName) return true;
  const std::string stored = indexOnly ? NewName : GetSafeAttachmentFileName(NewName);
  // The old name comes from the index and is joined to a path just like the new one, so both are
  // checked.
  if (!IsSafeAttachmentName(stored) || !IsSafeAttachmentName(found->Name)) return false;
  const std::string folder = GetAttachmentFilePath(group, groupRef, itemRef, std::string(), std::string(), false);
  if (folder.empty() || !ForceDirectory(folder, true)) return false;
  // The name is appended directly, so the folder path must already end in its separator.
  const std::string from = folder + found->Name;
  const std::string to = folder + stored;
  // Both ends stay inside the item's folder.
  if (!from.starts_with(folder) || !to.starts_with(folder) || to.find("/../") != std::string::npos) return false;
  // The file is moved before the entry is changed, so a failed move leaves the index naming the
  // file that exists. When the stored form of the new name equals the old file name, only Desc
  // really changes and no move is needed.
  if (from != to && !MoveFileUtf8(from, to, true)) return false;
  found->Name = stored;
  found->Desc = NewName;
  return indexOnly || SaveAttachmentIndex(group, groupRef, itemRef, std::string(), List);
}

bool MoveEventExceptions(const std::string& GroupSessionID, const std::string& EventID,
                         const std::string& TargetFolder, const std::string& Options, bool ToTrash,
                         const std::string& Filter) {
  std::string recurrence, eventClass;
  GetEventRecurrenceID(recurrence, EventID, &eventClass);
  // Only the event that heads a series takes exceptions along. A single event has no recurrence
  // id, and an occurrence must not drag the series with it; both count as done.
  if (recurrence.empty() || eventClass == CalendarDefinition(kOccurrenceClassKey)) return true;
  THeaderIndexList index;
  bool ok = true;
  for (const std::string& row : ResultRows(GetEventExceptions(GroupSessionID, recurrence), index)) {
    const std::string exception = GetResultField(row, kExceptionEventColumn, index);
    if (exception.empty()) continue;
    // The call stands left of &&, so one failed exception does not stop the others. The last
    // argument keeps the nested move from looking for exceptions again, which bounds the recursion
    // to one level.
    ok = MoveItems(GroupSessionID, exception, TargetFolder, Options, ToTrash, {}, Filter, true) && ok;
  }
  return ok;
}

bool MoveItems(const std::string& GroupSessionID, const std::string& ItemID, const std::string& TargetFolder,
               const std::string& Options, bool ToTrash, const std::vector<std::string>& ItemIDs,
               const std::string& Filter, bool NoExceptions) {
  try {
    TGWSessionRef ref;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, ref, index) || !ref) return false;
    if (!ItemID.empty()) ResolveVirtualFolderItem(ref, index, ItemID);
    TGWSessionObject& session = *ref.Get();
    if (!ValidIndex(session, index)) return false;
    // The source entry is copied because opening the target below can shift or reallocate
    // GroupSessions.
    const TGroupSession source = session.GroupSessions[index];
    if (source.GroupType != gtFolder) return false;
    session.LastError = kItemErrParams;
    if (source.VirtualFolder || TargetFolder.empty()) return false;
    std::string target = TargetFolder;
    NormalizeTrashFolderID(target);
    // Either the flag or the normalized target makes this a trash move. It waives the write check
    // on the target and adds the "_Deleted" time to the rows.
    const bool intoTrash = ToTrash || target == kTrashFolderID;

    session.LastError = kItemErrRights;
    if (!source.Rights.Delete && !IsOwnerItem(session, source.GroupSessionID, index, ItemID)) return false;
    const std::string unionClass = CalendarDefinition(kUnionClassKey);
    const bool isUnion = source.FolderType == unionClass;
    // Which tables the move reaches: an item's own; a folder's by its type.
    std::vector<bool> tables;
    // The vector gets at least one entry on every path, which the later calls of tables.front()
    // depend on. For a union folder without a named item it holds both tables, so front() is not
    // used there to choose a table.
    if (!ItemID.empty())
      tables.push_back(IsEventItemFolder(source.FolderType, source.GroupID, ItemID));
    else if (isUnion)
      tables = {true, false};
    else
      tables.push_back(IsEventFolderType(source.FolderType));
    if (!ItemID.empty() && !ItemInFolder(session, index, ItemID, tables.front())) {
      session.LastError = kItemErrParams;
      return false;
    }
    // The path is taken before the target is opened, while index still fits. It is stored in the
    // moved rows as the folder they came from.
    const std::string sourcePath = GetGroupFolderPath(session, index, source.GroupFolder);

    std::string openedID = OpenFolder(source.GroupSessionID, target.empty() ? std::string(kTopFolderID) : target,
                                      false);
    // Unknown ids come back as given: nothing was opened then.
    if (openedID == source.GroupSessionID || openedID == kOwnerGroupOnly) openedID.clear();
    // From here on each return closes the target session through the destructor, the failed ones
    // included.
    TOpenedFolder opened(openedID);
    TGWSessionRef targetRef;
    int32_t targetIndex = -1;
    // Both folders must belong to the same session object: the two indexes refer to one
    // GroupSessions list, and a single transaction covers the move.
    if (opened.ID().empty() || !GetGroupSession(opened.ID(), targetRef, targetIndex) || targetRef.Get() != &session ||
        !ValidIndex(session, targetIndex))
      return false;
    const TGroupSession targetGroup = session.GroupSessions[targetIndex];
    // A move to the trash needs no write right on the target, as the right to delete was checked
    // at the source. An owner of the target skips the lookup.
    if (!intoTrash && !targetGroup.Rights.Owner) {
      TGroupRights rights;
      if (!GetFolderRights(&session, targetGroup.GroupID, targetGroup.GroupFolder, rights, nullptr, false) ||
          !rights.Write) {
        session.LastError = kItemErrRights;
        return false;
      }
    }
    session.LastError = kMoveErrNoFolder;
    if (!FolderExists(targetGroup.GroupID, targetGroup.GroupFolder)) return false;
    // Opening the target may have added or removed entries, so the source is found again by its id
    // before index is used further.
    if (!FindGroup(session, source.GroupSessionID, index)) return false;

    const TGWWriteOptions options = ReadWriteOptions(Options, std::string(), session.Super);
    // A files item keeps its name unless renamed; a name taken in the
    // target is replaced only when asked.
    std::string newName;
    TAttachments renameList;
    const std::string fileClass = CalendarDefinition(kFileClassKey);
    // newName is filled only for a named item moved between two files folders. The later tests for
    // a non-empty newName therefore also stand for this case.
    if (!ItemID.empty() && source.FolderType == fileClass && targetGroup.FolderType == fileClass) {
      newName = options.CopyRenameTo;
      if (!newName.empty() && !IsSafeAttachmentName(newName)) {
        session.LastError = kItemErrParams;
        return false;
      }
      // The name to look for in the target is the one the item will have there: the new name, or
      // else its present location.
      const std::string name = newName.empty() ? GetEventLocation(source.GroupSessionID, ItemID) : newName;
      std::string taken;
      if (!name.empty() && FindEventByLocation(session, static_cast<size_t>(targetIndex), name, ItemID, &taken)) {
        if (!options.ForceReplace) {
          session.LastError = kMoveErrNameTaken;
          return false;
        }
        // Empty options leave trash recovery on for the replaced item where the settings allow it.
        // That delete may open and close folders of its own, hence both lookups right after it.
        DeleteEvent(targetGroup.GroupSessionID, taken, false, std::string());
        if (!FindGroup(session, source.GroupSessionID, index) || !FindGroup(session, opened.ID(), targetIndex))
          return false;
      }
      if (!newName.empty()) LoadItemAttachmentIndex(session, index, source.GroupID, ItemID, renameList);
    }

    // The items: the one named, the listed ones still in the folder and
    // matching the filter, or every item matching the filter.
    std::vector<std::string> ids;
    if (!ItemID.empty()) {
      ids.push_back(ItemID);
    } else {
      // An empty kind makes GetItemIDs list by folder type, which gives both tables for a union
      // folder. Events appear there under contact column names, so the id column is ITM_ID for
      // them too.
      const std::string kind = isUnion ? std::string()
                               : tables.front() ? CalendarDefinition(kEventClassKey)
                                                : CalendarDefinition(kContactClassKey);
      const char* idColumn = isUnion ? "ITM_ID" : tables.front() ? kEventNames.IDColumn : kContactNames.IDColumn;
      const std::vector<std::string> conditions =
          ItemIDs.empty() ? std::vector<std::string>{Filter} : BuildItemIDConditions(Filter, ItemIDs, idColumn);
      for (const std::string& condition : conditions) {
        // When ids were passed but are blank and there is no filter, the condition comes out
        // empty. Running it would list the whole folder, so it is skipped.
        if (!ItemIDs.empty() && condition.empty()) continue;
        std::unique_ptr<TAnsiStringList> listed =
            GetItemIDs(source.GroupSessionID, condition, std::string(), std::string(), kind);
        for (int32_t i = 0; i < listed->Count(); ++i) ids.push_back(listed->Get(i));
      }
      if (!FindGroup(session, source.GroupSessionID, index) || !FindGroup(session, opened.ID(), targetIndex))
        return false;
      // This return has to come before the statements are built: with no ids left,
      // BuildItemIDConditions would give the filter alone and the update would reach items that
      // were never listed.
      if (!ItemIDs.empty() && ids.empty()) return true;
    }

    const bool sameFolder =
        SameAttachmentFolder(session, index, targetIndex, source.GroupID, targetGroup.GroupID);
    std::map<std::string, TAttachments> attachments;
    if (!sameFolder) {
      std::vector<std::string> withFolder = ids;
      // For a bulk move, only the items with an existing attachment directory go on, which spares
      // the others the collecting call. A single named item is collected without this test.
      if (ItemID.empty()) {
        TAnsiStringList all;
        for (const std::string& id : ids) all.Add(id);
        std::unique_ptr<TAnsiStringList> kept =
            FilterExistingAttachmentDirs(session, index, source.GroupID, all);
        withFolder.clear();
        for (int32_t i = 0; kept && i < kept->Count(); ++i) withFolder.push_back(kept->Get(i));
      }
      // Collected while the items are still in the source. An id without an entry in the map is
      // skipped by the file move after the commit.
      for (const std::string& id : withFolder)
        GetAttachmentsForMove(session, index, targetIndex, source.GroupID, id, attachments[id]);
    }

    session.LastError = kItemErrDatabase;
    std::vector<std::string> statements;
    const std::string now = std::to_string(static_cast<int64_t>(std::time(nullptr)));
    for (const bool isEvent : tables) {
      const TTableNames& names = isEvent ? kEventNames : kContactNames;
      // An event moved to the trash at 1700000000 within its own group gets EvnOriginalFolder set
      // to the source path and Evn_Deleted = 1700000000. EVNGRP_ID is added only when the group
      // changes.
      std::string set = std::string(names.Mixed) + "OriginalFolder = " + GWSQLLiteral(sourcePath);
      if (intoTrash) set += std::string(", ") + names.Mixed + "_Deleted = " + now;
      if (targetGroup.GroupID != source.GroupID)
        set += std::string(", ") + names.Upper + "GRP_ID = " + GWSQLLiteral(targetGroup.GroupID);
      if (isEvent && !newName.empty())
        set += ", EvnTitle = " + GWSQLLiteral(newName) + ", EvnLocation = " + GWSQLLiteral(newName);
      // The first value is the new folder; the other two tie the update to the source group and
      // folder, so a row that has left the folder meanwhile is not moved.
      const std::string base = FormatGWStatement(names.MoveKey, {targetGroup.GroupFolder, source.GroupID,
                                                                 source.GroupFolder});
      if (base.empty()) return false;
      const std::string update = AddUpdateSetClause(base, set);
      // Listed items go by their ids, so that nothing else of the folder
      // moves with them; a caller's condition is read by the grammar.
      std::vector<std::string> conditions;
      // Conditions from the builders or the caller are bare and must pass the grammar, which also
      // puts "And " in front. The one built directly below already starts with "And " and holds a
      // database literal, so it skips that step.
      bool viaGrammar = true;
      if (!ItemID.empty() && Filter.empty()) {
        conditions.push_back("And " + std::string(names.IDColumn) + " = " + GWSQLLiteral(ItemID));
        viaGrammar = false;
      } else if (!ItemID.empty()) {
        conditions.push_back(BuildItemIDCondition(Filter, ItemID, names.IDColumn));
      } else if (!ItemIDs.empty()) {
        // These are the ids found by the listing above, not the ones passed in, so items outside
        // the folder are already gone.
        conditions = BuildItemIDConditions(Filter, ids, names.IDColumn);
      } else {
        conditions.push_back(Filter);
      }
      for (std::string& condition : conditions) {
        // Each condition is checked while the statements are being gathered, so a refusal in the
        // last chunk returns before anything has been written.
        if (viaGrammar && !CheckedCondition(session, index, isEvent, condition)) return false;
        condition = GroupedCondition(condition);
        statements.push_back(condition.empty() ? update : update + " " + condition);
      }
    }
    bool result = true;
    BeginSessionTransaction(session);
    try {
      for (const std::string& statement : statements) result = ExecSessionSQL(session, statement, false) && result;
    } catch (const std::exception&) {
      result = false;
    }
    if (!CommitSessionTransaction(session, false)) result = false;
    // Files are left in place until the rows are committed; a failed update ends here without
    // touching them.
    if (!result) return false;

    const std::string sourceOwner = GetOwnerEmail(&session, source.GroupOwner);
    const std::string targetOwner = GetOwnerEmail(&session, targetGroup.GroupOwner);
    std::vector<std::string> series;
    for (const std::string& id : ids) {
      // The steps in the loop body can shift the entries, so both indexes are found again for each
      // item. If one session is gone the loop ends, but the rows are already moved and the result
      // stays true.
      if (!FindGroup(session, source.GroupSessionID, index) || !FindGroup(session, opened.ID(), targetIndex)) break;
      const auto moved = attachments.find(id);
      if (moved != attachments.end())
        MoveItemAttachments(session, index, targetIndex, source.GroupID, targetGroup.GroupID, id, id, moved->second);
      // By now the item lies in the target, so its table is looked up with the target's folder
      // type and group. Only a union source needs this, as other sources have a single table.
      const bool isEvent = isUnion ? IsEventItemFolder(targetGroup.FolderType, targetGroup.GroupID, id)
                                   : tables.front();
      // Series are only noted here and moved after the loop, because each nested move opens and
      // closes a target of its own.
      if (isEvent && !NoExceptions) series.push_back(id);
      if (!newName.empty())
        RenameItemFileAttachment(session, targetIndex, targetGroup.GroupID, id, newName, renameList);
      // Listeners of the source owner see a delete and those of the target owner an add. Both
      // carry the source's folder type, and only the folder differs.
      QueueNotification(session, stCalendar, sourceOwner, naDelete, ntItem,
                        NotificationParams(id, source.FolderType, source.GroupFolder, options.Notif));
      QueueNotification(session, stCalendar, targetOwner, naAdd, ntItem,
                        NotificationParams(id, source.FolderType, targetGroup.GroupFolder, options.Notif));
      if (isEvent && intoTrash) QueueReminderRefresh(session, index, id, source.GroupFolder, true);
      ClearItemCache(session, id);
    }
    // A series' exception events follow it (each move opens the target
    // again, so the entries may shift meanwhile).
    for (const std::string& id : series)
      MoveEventExceptions(source.GroupSessionID, id, TargetFolder, std::string(), ToTrash, std::string());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool DeleteFolderEventReminders(TGWSessionObject& Session, const std::string& GroupID, const std::string& FolderID,
                                const std::string& Filter) {
  Session.LastError = kItemErrDatabase;
  // Filter becomes part of the statement, so it is expected in the form CheckedCondition leaves:
  // empty or starting with "And ". DeleteFolderEvents passes it that way.
  const std::string sql = FormatFolderStatement(kDeleteFolderRemindersKey, {GroupID, FolderID}, Filter);
  return !sql.empty() && ExecSessionSQL(Session, sql, false);
}

bool DeleteFolderEventContacts(TGWSessionObject& Session, const std::string& GroupID, const std::string& FolderID,
                               const std::string& Filter) {
  Session.LastError = kItemErrDatabase;
  const std::string sql = FormatFolderStatement(kDeleteFolderAttendeesKey, {GroupID, FolderID}, Filter);
  return !sql.empty() && ExecSessionSQL(Session, sql, false);
}

bool DeleteFolderEventRecurrences(TGWSessionObject& Session, const std::string& GroupID,
                                  const std::string& FolderID, const std::string& Filter) {
  bool ok = true;
  // DeleteFolderEvents calls this inside its own transaction, so begin and commit must stay paired
  // on each path, the exception one included.
  BeginSessionTransaction(Session);
  try {
    for (const char* key : kDeleteFolderRecurrenceKeys) {
      const std::string sql = FormatFolderStatement(key, {GroupID, FolderID}, Filter);
      ok = !sql.empty() && ExecSessionSQL(Session, sql, false) && ok;
    }
    // The unlink comes after the three deletes, which are given only group, folder and filter and
    // so have to find their rows through the events.
    const std::string unlink =
        FormatFolderStatement(kUnlinkFolderRecurrencesKey, {std::string(), GroupID, FolderID}, Filter);
    ok = !unlink.empty() && ExecSessionSQL(Session, unlink, false) && ok;
  } catch (const std::exception&) {
    ok = false;
  }
  // The commit stands left of && so that it is called even when a statement has failed.
  return CommitSessionTransaction(Session, false) && ok;
}

bool DeleteFolderEvents(const std::string& GroupSessionID, const std::string& FolderID,
                        const std::vector<std::string>& ItemIDs, bool KeepChildren, const std::string& Options,
                        const std::string& Filter, bool ForceDelete) {
  try {
    TGWSessionRef ref;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, ref, index) || !ref) return false;
    TGWSessionObject& session = *ref.Get();
    if (!ValidIndex(session, index)) return false;
    const TGroupSession group = session.GroupSessions[index];
    // ForceDelete overrules the trash. Otherwise the whole request, id list and filter included,
    // becomes one move to the trash.
    if (UseTrashRecovery(session, index, Options) && !ForceDelete)
      return MoveItems(GroupSessionID, std::string(), kTrashFolderRequestID, std::string(), true, ItemIDs, Filter,
                       false);

    // Listed events go by their ids, in chunks; the filter narrows each.
    std::vector<std::string> conditions =
        ItemIDs.empty() ? std::vector<std::string>{Filter} : BuildItemIDConditions(Filter, ItemIDs, "EVN_ID");
    // All chunks are checked before the transaction begins, so one refused condition means nothing
    // is deleted. Each condition is rewritten in place to the "And " form that the folder
    // statements take.
    for (std::string& condition : conditions)
      if (!CheckedCondition(session, index, true, condition)) return false;
    const TGWWriteOptions options = ReadWriteOptions(Options, std::string(), session.Super);
    // Attachments and notices only for listed events that lie in the folder.
    std::vector<std::string> inFolder;
    // Group and folder are read from the event rows, so this has to happen before they are
    // deleted.
    for (const std::string& id : ItemIDs) {
      std::string groupID, folder;
      if (GetItemGroupAndFolder(id, true, groupID, folder) && groupID == group.GroupID && folder == FolderID)
        inFolder.push_back(id);
    }
    bool result = true;
    BeginSessionTransaction(session);
    try {
      for (const std::string& condition : conditions) {
        // The child statements are narrowed by a condition on the events, so they must run while
        // the events of this chunk still exist.
        if (!KeepChildren) {
          DeleteFolderEventRecurrences(session, group.GroupID, FolderID, condition);
          DeleteFolderEventReminders(session, group.GroupID, FolderID, condition);
          DeleteFolderEventContacts(session, group.GroupID, FolderID, condition);
          // "And EVN_ID = '7'" becomes "EVN_ID = '7'", the bare form passed to the attribute and
          // tag helpers. The test for empty is needed because substr(4) throws on an empty string.
          const std::string extra = condition.empty() ? condition : condition.substr(4);  // without "And "
          DeleteFolderItemAttributes(session, group.GroupID, FolderID, extra, true);
          DeleteFolderTagLinks(session, group.GroupID, FolderID, extra, true);
        }
        // The child calls set LastError themselves, so it is put back for the delete of the
        // events.
        session.LastError = kItemErrDatabase;
        const std::string sql = FormatFolderStatement(kDeleteFolderEventsKey, {group.GroupID, FolderID}, condition);
        result = !sql.empty() && ExecSessionSQL(session, sql, false) && result;
      }
      if (!KeepChildren && !inFolder.empty()) {
        TAnsiStringList listed;
        for (const std::string& id : inFolder) listed.Add(id);
        DeleteItemsAttachments(session, index, group.GroupID, listed);
      }
      if (result) {
        // The text starts with the folder type and holds no id, unlike that of NotificationParams;
        // the ids go along separately in inFolder.
        QueueNotifications(session, stCalendar, GetOwnerEmail(&session, group.GroupOwner), naDelete, ntItem,
                           group.FolderType + ";" + group.GroupFolder +
                               (options.Notif.empty() ? std::string() : ";" + options.Notif),
                           inFolder);
        // One refresh with an empty event id stands for the folder, where DeleteEvent queues one
        // for its event.
        QueueReminderRefresh(session, index, std::string(), FolderID, true);
      }
    } catch (const std::exception&) {
      result = false;
    }
    if (!CommitSessionTransaction(session, false)) result = false;
    // The cached items are dropped whatever the result, other than in DeleteEvent, which waits for
    // success.
    for (const std::string& id : inFolder) ClearItemCache(session, id);
    return result;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace gs
