/*
 * Looks up, creates and deletes the folder rows of groupware groups, works out a user's rights on
 * a folder, and tells open sessions about changes. Writes go through the session's ExecSessionSQL,
 * with statements built from definitions or by BuildItemSQL. Folder parameters from a caller are
 * filtered first, and directories in them pass ConfinedFilesPath before they are stored. Deletion
 * runs in one transaction and walks the folder tree from the leaves up, so a folder's row goes
 * after those of its children. Database errors raised as exceptions are caught here and turned
 * into a false or partial result.
 */
#include "groupware/records/GWFolders.h"

#include <ctime>
#include <filesystem>
#include <vector>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/UserGroupsIndex.h"
#include "db/DBTypes.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitCore.h"

namespace gs {

namespace {

constexpr const char* kFolderExistsKey = "FOLDEREXISTS";
constexpr const char* kFolderParentListKey = "FOLDERPARENTLIST";
constexpr const char* kFolderRightsDeleteKey = "FOLDERRIGHTSDELETE";
constexpr const char* kFolderDeleteKey = "FOLDERDELETE";
constexpr const char* kDeleteSubscribedFolderKey = "DELETESUBSCRIBEDGROUPFOLDER";
constexpr const char* kFolderEventsDeleteKey = "FOLDEREVENTSDELETE";
constexpr const char* kFolderContactsDeleteKey = "FOLDERCONTACTSDELETE";
constexpr const char* kFolderRightAccessKey = "FOLDERRIGHTACCESS";
constexpr const char* kGroupColumnCondition = " And FDRGRP_ID = '";
constexpr const char* kNearestFolderFirst = " ORDER BY FRTFDR_ID DESC";
constexpr const char* kSelectWord = "SELECT ";
// Folder trees deeper than this are not followed (a row naming itself or an
// ancestor as its parent would otherwise recurse without end).
constexpr int kMaxFolderDepth = 256;


// One decoded folder parameter list with the files-path parameters kept
// only for a privileged session, their directory made canonical; False
// when a privileged session names a directory that is not acceptable.
bool SanitiseFolderParam(const TGWSessionObject& Session, std::string& List) {
  // Both values are read before the loop below strips them from the list, since they may have to
  // be put back afterwards.
  const std::string path = URLParamValue(kFilesPathParam, List, '&', false, "", false);
  const std::string sync = URLParamValue(kFilesSyncParam, List, '&', false, "", false);
  for (const char* name : {kFilesPathParam, kFilesSyncParam}) {
    bool found = true;
    // A name can occur more than once in the list, so removal repeats until it is no longer found.
    // The guard ends the loop after 1024 passes even if the name still turns up.
    for (int guard = 0; found && guard < 1024; ++guard) {
      URLParamValue(name, List, '&', false, "", true, &found);
      if (found) List = URLParamValue(name, List, '&', true, "", true);
    }
  }
  while (!List.empty() && List.front() == '&') List.erase(0, 1);
  // A session without Admin or Super loses both parameters without an error, and the rest of its
  // list is stored as usual.
  if (!Session.Admin && !Session.Super) return true;
  if (!path.empty()) {
    // The list gets the canonical directory and not the text the caller sent, so later readers see
    // the same path that was checked.
    const std::string confined = ConfinedFilesPath(path);
    if (confined.empty()) return false;
    List = URLParamValue(kFilesPathParam, List, '&', true, confined, false);
  }
  if (!sync.empty()) List = URLParamValue(kFilesSyncParam, List, '&', true, sync, false);
  return true;
}

// The caller's parameter string with every FdrParam list sanitised.
bool SanitiseParams(const TGWSessionObject& Session, std::string& Params) {
  std::string out;
  size_t start = 0;
  while (start < Params.size()) {
    size_t end = Params.find('&', start);
    if (end == std::string::npos) end = Params.size();
    std::string pair = Params.substr(start, end - start);
    start = end + 1;
    const size_t mark = pair.find('=');
    // The name is compared without regard to case or surrounding blanks and is then written back
    // in its standard spelling, so another spelling of the column does not bypass the filter.
    if (mark != std::string::npos && SameTextAscii(Trim(pair.substr(0, mark)), kFolderParamColumn)) {
      std::string list = URLDecode(pair.substr(mark + 1));
      // Params is assigned only at the end, so a refused list leaves the caller's string as it
      // was.
      if (!SanitiseFolderParam(Session, list)) return false;
      pair = std::string(kFolderParamColumn) + "=" + URLEncode(list);
    }
    // The output ends each pair with "&", including the last: "a=1&b=2" becomes "a=1&b=2&".
    out += pair;
    out += '&';
  }
  Params = out;
  return true;
}

bool ExecFolderStatement(TGWSessionObject* Session, const char* Key, const std::string& GroupID,
                         const std::string& FolderID) {
  // The definition must have exactly two slots, the group first and the folder second; with any
  // other number nothing is run and the result is false.
  const std::string statement = FormatGWStatement(Key, {GroupID, FolderID});
  return !statement.empty() && GroupwareAPI().ExecSessionSQL(Session, statement, false);
}

std::vector<std::string> ChildFolders(const std::string& GroupID, const std::string& FolderID) {
  // The children are collected in full and the query is released before the caller recurses, so no
  // query stays open for each level of the tree.
  std::vector<std::string> children;
  const std::string statement = FormatGWStatement(kFolderParentListKey, {GroupID, FolderID});
  if (statement.empty()) return children;
  TCDBQuery* query = OpenGWQuery(statement, nullptr, false);
  if (!query) return children;
  try {
    for (; !query->Eof(); query->Next()) {
      const std::string child = Trim(query->GetStringByName(kFolderIDColumn));
      // A row that names itself as its parent is dropped here. Longer cycles are ended by the
      // depth limit in DeleteFolderTree.
      if (!child.empty() && child != FolderID) children.push_back(child);
    }
  } catch (const std::exception&) {
  }
  // Reached after a read error too; the children found up to then are still returned.
  ReleaseGWQuery(query);
  return children;
}

bool DeleteFolderTree(TGWSessionObject* Session, size_t GroupIndex, const std::string& GroupID,
                      const std::string& FolderID, uint32_t Flags, int Depth) {
  bool result = false;
  // The root has depth 0, so depths 0 to 256 are handled and a call at 257 returns without
  // touching anything.
  if (FolderID.empty() || Depth > kMaxFolderDepth) return result;
  // Children go first, because ChildFolders finds them through the parent's id and each needs its
  // own items, rights and row removed.
  for (const std::string& child : ChildFolders(GroupID, FolderID))
    result = DeleteFolderTree(Session, GroupIndex, GroupID, child, Flags, Depth + 1);

  IGroupwareAPI& api = GroupwareAPI();
  const std::string master = Session->GroupSessions.front().GroupSessionID;
  const std::string opened = api.OpenFolder(master, GetGroupFolderPath(*Session, GroupIndex, FolderID), 0);
  // An empty answer or the master's own id means that no separate folder session was opened. Then
  // there is nothing to move from, and nothing that may be closed below.
  const bool haveFolder = !opened.empty() && opened != master;
  // Items are moved to the trash only if the caller allows it, the setting is on and the group
  // session is not itself showing the trash, where a move would lead back to the same place.
  const bool toTrash = (Flags & kDeleteNoTrash) == 0 && GroupwareRecordsSettings().GroupwareUseTrash &&
                       Session->GroupSessions[GroupIndex].GroupFolder != kTrashFolderID;
  if (toTrash) {
    if (haveFolder) result = api.MoveItems(opened, std::string(), kTrashFolderRequestID, true);
  } else if (haveFolder) {
    result = api.DeleteFolderItems(opened, std::string(), 0, kNoRecoveryOption);
  } else {
    // Without a folder session the rows are deleted directly by group and folder id. The folder's
    // class is not looked up, so both item tables are cleared.
    result = ExecFolderStatement(Session, kFolderEventsDeleteKey, GroupID, FolderID);
    result = ExecFolderStatement(Session, kFolderContactsDeleteKey, GroupID, FolderID);
  }
  if (haveFolder) api.CloseGroup(opened);
  // The two keep flags are independent. With both set, the folder's items are dealt with but its
  // rights, its row and the subscriptions to it stay.
  if ((Flags & kDeleteKeepRights) == 0) result = ExecFolderStatement(Session, kFolderRightsDeleteKey, GroupID, FolderID);
  if ((Flags & kDeleteKeepFolders) == 0) {
    result = ExecFolderStatement(Session, kFolderDeleteKey, GroupID, FolderID);
    result = ExecFolderStatement(Session, kDeleteSubscribedFolderKey, GroupID, FolderID);
  }
  return result;
}

}  // namespace

std::string ConfinedFilesPath(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty() || path.find('\0') != std::string::npos) return std::string();
  std::error_code ec;
  const fs::path given(ConvertPathDelimiters(path, false));
  if (!given.is_absolute()) return std::string();
  // Resolves symbolic links and ".." before the root test, so the test sees the real location. The
  // weak form also accepts a directory whose last parts do not exist yet.
  const fs::path canonical = fs::weakly_canonical(given, ec);
  if (ec) return std::string();
  const std::string roots = GroupwareRecordsSettings().GroupwareFilesRoots;
  // With no roots configured, any absolute path is accepted.
  if (!roots.empty()) {
    TAnsiStringArray list;
    SplitToArray(roots, ';', list, true);
    bool inside = false;
    for (const std::string& root : list) {
      if (root.empty()) continue;
      const fs::path base = fs::weakly_canonical(fs::path(root), ec);
      if (ec) continue;
      // Compares whole path components and not characters. Under the root "/srv/files",
      // "/srv/files/a" gives "a" and is inside, while "/srv/filesX" gives "../filesX" and is
      // outside. The root itself gives "." and counts as inside.
      const fs::path relative = canonical.lexically_relative(base);
      inside = inside || (!relative.empty() && *relative.begin() != "..");
    }
    if (!inside) return std::string();
  }
  std::string out = canonical.string();
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

std::string RightsRowAddress(const std::string& Value) {
  const std::string text = Trim(Value);
  // A group reference is kept whole so that IsGroupMember can look it up; other text is reduced to
  // the bare address, which is what the comparisons with a user's addresses need.
  return IsGroupReference(text) ? text : ExtractAddress(text, true);
}

// ---- existence -------------------------------------------------------------------

bool FolderExists(const std::string& GroupID, const std::string& FolderID, const std::string& Fields,
                  std::string* Row) {
  const bool withFields = !Fields.empty();
  if (withFields && Row) Row->clear();
  // These two folders are answered without a query and before the group id is checked, so they
  // exist for any group.
  if (FolderID == kTrashFolderID || FolderID == kMyCardFolderID) {
    const char* key = FolderID == kTrashFolderID ? kUnionClassKey : kContactClassContactKey;
    // The two leading "&" leave the first two fields empty and put the class in field 2, where
    // ParseFilesFolderParams expects it. Row is filled here even when the caller named no fields.
    if (Row) *Row = "&&" + CalendarDefinition(key) + "&&\r\n";
    return true;
  }
  if (!IsGroupwareIDText(GroupID)) return false;
  std::string statement = FormatGWStatement(kFolderExistsKey, {GroupID, FolderID});
  if (statement.empty()) return false;
  // The caller's columns go first, as the field list of a folder row reads.
  if (withFields && StartsWithStr(statement, kSelectWord, false))
    statement.insert(std::string_view(kSelectWord).size(), Fields + ",");
  TCDBQuery* query = OpenGWQuery(statement, nullptr, false);
  if (!query) return false;
  bool exists = false;
  try {
    // A case-blind collation finds other spellings too: only the exact id counts.
    for (; !query->Eof() && !exists; query->Next()) {
      if (query->GetStringByName(kFolderIDColumn) != FolderID) continue;
      exists = true;
      if (withFields && Row) {
        AddGWRecordLine(*query, nullptr, query->Fields().Count(), false, Row);
        *Row += "\r\n";
      }
    }
  } catch (const std::exception&) {
    exists = false;
  }
  ReleaseGWQuery(query);
  return exists;
}

bool FolderPathExists(const std::string& Path) {
  const std::string email = GetToken(Path, 0, kFolderDelimiter);
  const std::string folder = GetToken(Path, 1, kFolderDelimiter, true);
  // A path with no folder part gives true without a lookup, so it does not show that the owner
  // exists.
  if (folder.empty()) return true;
  const std::string groupID = GroupwareAPI().GetPrimaryGroupID(email, std::string());
  return FolderExists(groupID, folder);
}

// ---- writing ---------------------------------------------------------------------

bool CreateFolderRecord(TGWSessionObject* Session, const std::string& GroupID, const std::string& FolderID,
                        const std::string& FdrType, std::string& Params, bool Default) {
  if (!IsGroupwareIDText(GroupID) || FolderID.empty()) return false;
  const std::string parent = ExtractFolderParentPath(FolderID);
  TDBThreadSessionScope scope;
  try {
    const bool isNew = !FolderExists(GroupID, FolderID);
    // Folders must be created from the top down: "A\B" is refused until "A" exists. The check
    // applies to changes of an existing folder as well.
    if (!parent.empty() && !FolderExists(GroupID, parent)) return false;
    std::string columns;
    if (isNew) {
      // A class is required only for a new row. On an existing folder FdrType is ignored, and
      // group, parent and creation time are not written by this function.
      if (FdrType.empty()) return false;
      // The values are URL-encoded because the columns travel as an "&"-separated list, in which a
      // raw "&" or "=" in a folder name would split a field.
      columns = "FDRGRP_ID=" + URLEncode(GroupID) + "&FDR_PARENT=" + URLEncode(parent) +
                "&Fdr_Created=" + std::to_string(static_cast<int64_t>(std::time(nullptr))) +
                "&FdrType=" + URLEncode(FdrType) + "&";
    }
    // Default can only set the mark; passing false leaves the stored value alone.
    if (Default) columns += "Fdr_Default=1&";
    if (!Session) return false;
    // Params is rewritten in place, so after success the caller holds the filtered text.
    if (!SanitiseParams(*Session, Params)) return false;
    std::string sql;
    std::string id = FolderID;
    // Folder ids such as "Calendar" repeat from group to group, so the group condition is needed
    // to keep an update to one group's row.
    BuildItemSQL(sql, Params, id, kFoldersTable, kFolderIDColumn, columns, isNew,
                 kGroupColumnCondition + EscapeSQLString(GroupID, GWDBDetails(), false) + "'");
    if (sql.empty()) return false;
    return GroupwareAPI().ExecSessionSQL(Session, sql, false);
  } catch (const std::exception&) {
    return false;
  }
}

void CreateDefaultFolders(TGWSessionObject* Session, const std::string& GroupID, uint32_t Flags) {
  struct TDefault {
    const char* Name;
    const char* ClassKey;
  };
  static constexpr TDefault kFull[] = {{kDefaultCalendarFolder, kEventClassEventKey},
                                       {kDefaultTasksFolder, kEventClassTaskKey},
                                       {kDefaultJournalFolder, kEventClassJournalKey},
                                       {kDefaultNotesFolder, kEventClassNoteKey},
                                       {kDefaultContactsFolder, kContactClassContactKey},
                                       {kDefaultFilesFolder, kEventClassFileKey}};
  static constexpr TDefault kBasic[] = {{kDefaultCalendarFolder, kEventClassEventKey},
                                        {kDefaultContactsFolder, kContactClassContactKey}};
  auto create = [&](const TDefault& folder) {
    // Results are ignored, so one folder that fails does not stop the others. For a folder that
    // already exists the call is an update that sets its default mark again.
    std::string none;
    CreateFolderRecord(Session, GroupID, folder.Name, CalendarDefinition(folder.ClassKey), none, true);
  };
  if ((Flags & kDefaultFoldersNoFull) == 0)
    for (const TDefault& folder : kFull) create(folder);
  // The short list is tested on its own flag. If both lists run, Calendar and Contacts are handled
  // twice, and the second time is an update of the rows just created.
  if ((Flags & kDefaultFoldersBasic) != 0)
    for (const TDefault& folder : kBasic) create(folder);
}

bool DeleteGroupFolder(TGWSessionObject* Session, size_t GroupIndex, const std::string& FolderID, uint32_t Flags) {
  if (!Session || GroupIndex >= Session->GroupSessions.size()) return false;
  const std::string groupID = Session->GroupSessions[GroupIndex].GroupID;
  if (!IsGroupwareIDText(groupID)) return false;
  TDBThreadSessionScope scope;
  IGroupwareAPI& api = GroupwareAPI();
  try {
    api.BeginSessionTransaction(Session);
    const bool result = DeleteFolderTree(Session, GroupIndex, groupID, FolderID, Flags, 0);
    // Statements of an outermost transaction only run here.
    const bool committed = api.CommitSessionTransaction(Session);
    // Success needs both the tree walk and the commit, since a statement may have been accepted
    // earlier and still fail when it is run.
    return result && committed;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- rights ----------------------------------------------------------------------

std::string RightsFolderCondition(const std::string& FolderPath) {
  const TDBDetails details = GWDBDetails();
  // Builds one alternative for the group-wide entry and one for the folder and each ancestor.
  // Before escaping, "A\B" gives = '' OR = 'A\B' OR = 'A'. The caller must put the result in
  // brackets, because And binds more tightly than Or.
  std::string condition = std::string(kRightsFolderColumn) + " = ''";
  std::string path = FolderPath;
  do {
    condition += " OR " + std::string(kRightsFolderColumn) + " = '" + EscapeSQLString(path, details, false) + "'";
    path = ExtractFolderParentPath(path);
  } while (!path.empty());
  return condition;
}

bool GetFolderRights(TGWSessionObject* Session, const std::string& GroupID, const std::string& FolderPath,
                     TGroupRights& Rights, std::string* RightsFolder, bool AnyEntry) {
  // Rights are cleared before any check, so an early false leaves no rights from a previous call
  // behind.
  ClearGroupRights(Rights);
  if (RightsFolder) RightsFolder->clear();
  if (!Session || !IsGroupwareIDText(GroupID)) return false;
  const std::string statement = FormatGWStatement(kFolderRightAccessKey, {GroupID});
  if (statement.empty()) return false;
  // Every folder in the condition is a prefix of the longer ones, so descending order gives "A\B"
  // before "A" and the empty group-wide entry last.
  TCDBQuery* query =
      OpenGWQuery(statement + " AND (" + RightsFolderCondition(FolderPath) + ")" + kNearestFolderFirst, nullptr, false);
  if (!query) return false;
  const std::string own[] = {Session->Email, AccountAddress(Session->User)};
  bool result = false;
  try {
    int best = 0;
    bool first = true;
    std::string folder;
    for (; !query->Eof(); query->Next()) {
      const std::string rowFolder = query->GetStringByName(kRightsFolderColumn);
      // Only the nearest folder that has entries decides. Once the folder changes reading stops,
      // even if none of its rows applied to this user, so rights are not taken from an ancestor
      // then.
      if (!first && rowFolder != folder) break;
      first = false;
      folder = rowFolder;
      const std::string address = RightsRowAddress(query->GetStringByName(kRightsEmailColumn));
      // Rank of the row: 3 for the user's own address, 2 for a group the user belongs to, 1 for
      // the anyone address, 0 for no match. AnyEntry gives 3 to each row that is not a group
      // reference.
      int precedence = 0;
      if (IsGroupReference(address)) {
        if (IsGroupMember(Session->Email, address, true)) precedence = 2;
      } else if (AnyEntry) {
        precedence = 3;
      } else if (SameTextAscii(address, kAnyoneAddress)) {
        precedence = 1;
      } else {
        for (const std::string& mine : own)
          if (!mine.empty() && SameTextAscii(address, mine)) precedence = 3;
      }
      if (precedence == 0) continue;
      // A strictly higher rank replaces the level found before, even with a lower level. If anyone
      // has level 5 and the user's own row has level 1, the result is level 1. Among equal ranks
      // the first row read stays.
      if (precedence > best) {
        best = precedence;
        SetGroupRightsLevel(Rights, AnsiToInt(query->GetStringByName(kRightsLevelColumn)), false);
        if (RightsFolder) *RightsFolder = rowFolder;
        result = true;
      }
      // Nothing outranks a row of rank 3, and with AnyEntry the first row that applies is enough.
      if (precedence == 3 || AnyEntry) break;
    }
  } catch (const std::exception&) {
  }
  ReleaseGWQuery(query);
  return result;
}

// ---- telling the other sessions ----------------------------------------------------

void QueueSessionsDeferredAction(TGWSessionObject* Session, const std::string& GroupID, int32_t Kind,
                                 const std::string& LinkFolder, const std::string& Email, bool AllGroups) {
  const std::string callerEmail = Session ? Session->Email : std::string();
  IGroupwareAPI& api = GroupwareAPI();
  // Held for the whole walk, because FindFirst and FindNext go through the shared session table
  // step by step. It is released on every way out, including an exception.
  TThreadLockGuard lock(0, kQueueSessionsLockTag);
  try {
    THashObjectCollection& table = GWSessionTable();
    for (TObject* object = table.FindFirst(); object; object = table.FindNext()) {
      auto* s = dynamic_cast<TGWSessionObject*>(object);
      if (!s) continue;
      // Kind 3 is addressed to Email, so sessions are passed over unless they belong to that
      // group, have exactly that address, or the address stands for anyone.
      if (Kind == 3) {
        const bool member = IsGroupReference(Email) && IsGroupMember(s->Email, Email, true);
        if (!member && Email != s->Email && !SameTextAscii(Email, kAnyoneAddress)) continue;
      }
      const bool sameOwner = s->Email == callerEmail;
      bool counted = false;
      for (const TGroupSession& entry : s->GroupSessions) {
        const bool ofGroup = entry.GroupID == GroupID;
        // Decides which entry makes the session count. Kinds 2 and 6 depend on the first
        // alternative alone, so they need an entry of the group that is not a gtFolder one.
        const bool counts = (entry.GroupType != gtFolder && ofGroup) ||
                            ((Kind == 1 || Kind == 4 || Kind == 5) && sameOwner) ||
                            (Kind == 3 && (AllGroups || ofGroup));
        if (!counts) continue;
        // The calling session gets no deferred action but is still counted, so its refresh counter
        // moves as well. The same holds for another owner's session that counts under kind 2.
        if (s != Session) {
          switch (Kind) {
            case 1:
              if (sameOwner) api.AddDeferredAction(s, datSubscribe, GroupID);
              break;
            case 2:
              if (sameOwner) api.AddDeferredAction(s, datUnsubscribe, GroupID);
              break;
            case 3:
              // Without a link folder the matching entry is enough for a logout. With one, only a
              // session that has the group open as a gtGroup or gtFolder entry is logged out.
              if ((LinkFolder.empty() && (AllGroups || ofGroup)) ||
                  (ofGroup && (entry.GroupType == gtGroup || entry.GroupType == gtFolder))) {
                api.AddDeferredAction(s, datLogout, GroupID);
              } else {
                // Continues the loop over the entries and does not just leave the switch, so this
                // entry is not counted and a later one may still qualify.
                continue;
              }
              break;
            case 4:
              if (sameOwner) api.AddDeferredAction(s, datLogout, GroupID);
              break;
            case 5:
              if (sameOwner) api.AddDeferredAction(s, datHolidays, GroupID);
              break;
            case 6:
              api.AddDeferredAction(s, datTags, GroupID);
              break;
            default:
              break;
          }
        }
        counted = true;
        // The first entry that counts ends the search, so a session gets at most one action and
        // one refresh per call, however many of its entries match.
        break;
      }
      // Relaxed order is enough for the increment itself to be atomic, but it does not make other
      // data written by this thread visible to a reader of the counter.
      if (counted) s->FolderRefresh.fetch_add(1, std::memory_order_relaxed);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace gs
