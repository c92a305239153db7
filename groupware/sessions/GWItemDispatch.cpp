/*
 * Routes calls on items to the event or the contact side, after looking at the folder type, the
 * item or, for a super-user session, the item's row. Most calls work on a copy of the group
 * session's entry and pass the session id on, so the called units look the session up themselves.
 * Versit export first collects rows, from an id list or an interval, and then converts them in one
 * go. The whole-folder delete checks type and rights, takes locked items of a files folder singly,
 * and hands the rest over as lists.
 */
#include "groupware/sessions/GWItemDispatch.h"

#include <exception>
#include <memory>
#include <vector>

#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWEventListVersit.h"
#include "groupware/records/GWEventVersit.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWContactWrites.h"
#include "groupware/sessions/GWContacts.h"
#include "groupware/sessions/GWEventInfo.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWIntervals.h"
#include "groupware/sessions/GWItemLists.h"
#include "groupware/sessions/GWItemMoves.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GWTimeZones.h"
#include "groupware/sessions/GWWriteParams.h"

namespace gs {

namespace {

// Asked for by both row sources of GetEventsVersit, so the export gets this column whichever one
// was used.
constexpr const char* kVersitRowFields = "EvnClass";
constexpr const char* kLockOwnerSuffix = "LockOWN_ID";
constexpr const char* kDispatchLineEnd = "\r\n";

// The entry of a group session id (copied); False when there is none.
bool GroupEntry(const std::string& GroupSessionID, TGroupSession& Group, bool* Super = nullptr) {
  // The entry is copied, so it stays usable after the session reference is gone, but later changes
  // to the session's entry do not show in it.
  TGWSessionRef ref;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, ref, index) || !ref) return false;
  if (index < 0 || static_cast<size_t>(index) >= ref->GroupSessions.size()) return false;
  Group = ref->GroupSessions[index];
  if (Super) *Super = ref->Super;
  return true;
}

// Does nothing when the session cannot be found.
void SetLastError(const std::string& GroupSessionID, int32_t Code) {
  if (TGWSessionRef ref = GetSessionObject(GroupSessionID, true, false)) ref->LastError = Code;
}

// Copies the ids into a vector, so the deleting loops run over a fixed list while the items
// disappear.
std::vector<std::string> ListedIDs(const std::string& GroupSessionID, const std::string& Filter,
                                   const std::string& Kind) {
  std::vector<std::string> ids;
  const std::unique_ptr<TAnsiStringList> list = GetItemIDs(GroupSessionID, Filter, std::string(), std::string(), Kind);
  for (int32_t i = 0; i < list->Count(); ++i) ids.push_back(list->Get(i));
  return ids;
}

// The parentheses keep an Or inside Filter together: "a Or b" with "c" gives "(a Or b) And c",
// where without them the And would bind to b alone.
std::string AndCondition(const std::string& Filter, const std::string& Condition) {
  return Filter.empty() ? Condition : "(" + Filter + ") And " + Condition;
}

// The events of the folder: physically, or the occurrences physically and
// the rest into the trash (both must succeed).
bool DeleteFolderEventItems(const std::string& GroupSessionID, const TGroupSession& Group, bool Trash,
                            const std::string& Filter, bool KeepChildren, const std::string& Options) {
  const std::string eventKind = CalendarDefinition(kEventClassKey);
  if (!Trash) {
    // The DeleteMeeting entry is optional and is used only for a physical delete. The meetings are
    // looked up with the same Filter before their events go. It takes the part of the group
    // session id before the "-": "S1-G2" gives "S1", and an id without "-" is passed whole.
    if (const auto remove = GWSessionEntries().DeleteMeeting)
      for (const std::string& meeting : GetMeetingEventIDs(GroupSessionID, Filter))
        remove(GroupSessionID.substr(0, GroupSessionID.find('-')), meeting);
    return DeleteFolderEvents(GroupSessionID, Group.GroupFolder, ListedIDs(GroupSessionID, Filter, eventKind),
                              KeepChildren, Options, Filter, false);
  }
  const std::string occurrence = GWSQLLiteral(CalendarDefinition(kOccurrenceClassKey));
  const std::vector<std::string> occurrences =
      ListedIDs(GroupSessionID, AndCondition(Filter, "(EvnClass = " + occurrence + ")"), eventKind);
  // No occurrences counts as success and skips the call. The final True sets this call apart from
  // the one for the other events, which go into the trash.
  const bool first = occurrences.empty() ||
                     DeleteFolderEvents(GroupSessionID, Group.GroupFolder, occurrences, KeepChildren, Options,
                                        std::string(), true);
  // This pass runs even when the first one failed, so one bad occurrence does not keep the other
  // events from the trash.
  const std::vector<std::string> others =
      ListedIDs(GroupSessionID, AndCondition(Filter, "(EvnClass <> " + occurrence + ")"), eventKind);
  const bool second = others.empty() || DeleteFolderEvents(GroupSessionID, Group.GroupFolder, others, KeepChildren,
                                                           Options, std::string(), false);
  return first && second;
}

}  // namespace

std::string GetItemInfo(const std::string& GroupSessionID, const std::string& ItemID, const std::string& Options) {
  TGroupSession group;
  bool super = false;
  if (ItemID.empty() || !GroupEntry(GroupSessionID, group, &super)) return std::string();
  // Of the sessions that are not on a folder, only a super user's may go on.
  if (group.GroupType != gtFolder && !super) return std::string();
  bool isEvent = IsEventItemFolder(group.FolderType, group.GroupID, ItemID);
  // A super-user session's group entry has no folder type: the row decides.
  if (group.GroupType != gtFolder) {
    std::string groupID, folder;
    // Only the returned answer is used here; the group and folder it fills in are not needed.
    isEvent = GetItemGroupAndFolder(ItemID, true, groupID, folder);
  }
  return isEvent ? GetEventInfo(GroupSessionID, ItemID, Options, false)
                 : GetContactInfo(GroupSessionID, ItemID, Options);
}

std::string GetEventVersit(const std::string& GroupSessionID, const std::string& EventID, const std::string& Options) {
  try {
    TGWSessionRef ref;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, ref, index) || !ref) return std::string();
    ResolveVirtualFolderItem(ref, index, EventID);
    // Checked after the redirect, which may have changed both ref and index.
    if (index < 0 || static_cast<size_t>(index) >= ref->GroupSessions.size()) return std::string();
    ref->LastError = kItemErrDatabase;
    std::string result;
    // The id is taken from the redirected entry and not from the parameter, so an event seen
    // through a virtual folder is exported from its member folder.
    ExportEventVersit(result, ref->GroupSessions[index].GroupSessionID, EventID, Options);
    return result;
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string GetEventsVersit(const std::string& GroupSessionID, const std::string& IntervalOrIDs,
                            const std::string& Filter, const std::string& Options) {
  try {
    TGroupSession group;
    if (!GroupEntry(GroupSessionID, group)) return std::string();
    SetLastError(GroupSessionID, kItemErrDatabase);
    // ItemList in the parsed options decides whether IntervalOrIDs is read as an id list or as
    // interval text.
    const TGWWriteOptions options = ReadWriteOptions(Options, std::string(), false);
    std::string rows;
    if (options.ItemList) {
      // Long lists go in chunks; the rows follow one header.
      for (const std::string& condition :
           BuildItemIDConditions(Filter, SplitItemIDs(IntervalOrIDs), kEventIDColumn)) {
        const std::string text = GetEventList(GroupSessionID, condition, kVersitRowFields, std::string(), 0);
        // The first line of each chunk is its header. Chunks "H\r\nA\r\n" and "H\r\nB\r\n" become
        // "H\r\nA\r\nB\r\n": the first is kept whole, later ones from two characters after the
        // header's end. A text without a line end has no rows and is passed over.
        const size_t header = text.find(kDispatchLineEnd);
        if (header == std::string::npos) continue;
        rows += rows.empty() ? text : text.substr(header + 2);
      }
    } else {
      rows = GetEventOccurrences(GroupSessionID, IntervalOrIDs, Filter, kVersitRowFields);
    }
    // Without rows the result stays empty instead of becoming a calendar with nothing in it.
    if (rows.empty()) return std::string();
    return ExportEventsVersit(GroupSessionID, rows, Options, options.Expand);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string GetItemsVersit(const std::string& GroupSessionID, const std::string& ItemID, const std::string& Options) {
  TGroupSession group;
  if (!GroupEntry(GroupSessionID, group) || group.GroupType != gtFolder) return std::string();
  const std::vector<std::string> ids = SplitItemIDs(ItemID);
  // The first listed id decides the side for the whole call.
  const bool isEvent = IsEventItemFolder(group.FolderType, group.GroupID, ids.empty() ? std::string() : ids.front());
  if (isEvent) {
    // A single id takes the path that redirects an item of a virtual folder; several go through
    // the list path of GetEventsVersit.
    if (ids.size() == 1) return GetEventVersit(GroupSessionID, ids.front(), Options);
    return GetEventsVersit(GroupSessionID, ItemID, std::string(), Options + kItemListOption);
  }
  if (ids.empty()) return GetContactsvCards(GroupSessionID, std::string(), Options + kItemListOption);
  std::string text;
  // The cards are simply joined in the order of the ids; a contact that yields no text adds
  // nothing.
  for (const std::string& id : ids) text += GetContactvCard(GroupSessionID, id, Options);
  return text;
}

bool DeleteFolderItems(const std::string& GroupSessionID, const std::string& ItemID, bool KeepChildren,
                       const std::string& Options) {
  try {
    TGroupSession group;
    if (!GroupEntry(GroupSessionID, group)) return false;
    if (!ItemID.empty()) {
      // A single item leaves here; the tests of session type, virtual folder and Delete right
      // below concern only the delete of a whole folder.
      return IsEventItemFolder(group.FolderType, group.GroupID, ItemID)
                 ? DeleteEvent(GroupSessionID, ItemID, KeepChildren, Options)
                 : DeleteContact(GroupSessionID, ItemID, KeepChildren, Options);
    }
    if (group.GroupType != gtFolder) return false;
    // The items of a virtual folder lie in its member folders, so emptying it is refused as a
    // parameter error.
    if (group.VirtualFolder) {
      SetLastError(GroupSessionID, kItemErrParams);
      return false;
    }
    if (!group.Rights.Delete) {
      SetLastError(GroupSessionID, kItemErrRights);
      return false;
    }
    // A union folder sets both flags, an event folder only events, and every other type only
    // contacts.
    const bool isUnion = group.FolderType == CalendarDefinition(kUnionClassKey);
    const bool events = isUnion || IsEventFolderType(group.FolderType);
    const bool contacts = isUnion || !events;
    bool trash = false;
    bool filesFolder = false;
    {
      // The inner block drops the session reference before the deletes start; they get the session
      // by its id.
      TGWSessionRef ref;
      int32_t index = -1;
      if (!GetGroupSession(GroupSessionID, ref, index) || !ref) return false;
      trash = UseTrashRecovery(*ref.Get(), static_cast<size_t>(index), Options);
      filesFolder = IsFilesFolder(*ref.Get(), static_cast<size_t>(index));
    }
    // Each delete below stands to the left of "&& ok", so it runs even after an earlier failure,
    // and a single failure still makes the result False.
    bool ok = true;
    std::string filter;
    // Locked items of a files folder go one by one, each through the lock
    // test; the rest in one go.
    if (filesFolder) {
      const std::string column = std::string(kItemPrefixes[events ? 1 : 0].Mixed) + kLockOwnerSuffix;
      for (const std::string& id : ListedIDs(GroupSessionID, column + " <> ''",
                                             CalendarDefinition(events ? kEventClassKey : kContactClassKey)))
        ok = (events ? DeleteEvent(GroupSessionID, id, KeepChildren, Options)
                     : DeleteContact(GroupSessionID, id, KeepChildren, Options)) &&
             ok;
      // Unlocked may be stored as an empty text or as Null. Null does not satisfy the "<> ''" used
      // above, so the two conditions share no row. The outer parentheses keep the Or together when
      // more conditions are joined.
      filter = "((" + column + " = '') Or (" + column + " Is Null))";
    }
    if (events) ok = DeleteFolderEventItems(GroupSessionID, group, trash, filter, KeepChildren, Options) && ok;
    if (contacts)
      ok = DeleteFolderContacts(GroupSessionID, group.GroupFolder,
                                ListedIDs(GroupSessionID, filter, CalendarDefinition(kContactClassKey)), KeepChildren,
                                Options, filter) &&
           ok;
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace gs
