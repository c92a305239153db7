/*
 * Reads folder lists as text, one header line and then a row per folder, and finds the group
 * session that a path belongs to. GetGroupFolderList builds its SQL with ListStatement; a primary
 * list is returned after its default folders are seen to, while another group's list goes through
 * TFolderListChecker, which decides rights and puts the group title before each folder id.
 * GetAllGroupsFolderList runs this for the other entries, shares one set of placeholder names
 * between the groups, and removes surplus placeholders only once all rows are joined.
 * FindGroupSessionForPath goes the opposite way, from a titled path back to an entry.
 */
#include "groupware/records/GWFolderLists.h"

#include <map>
#include <memory>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/UserGroupsIndex.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

constexpr const char* kFolderListKey = "FOLDERLIST";
constexpr const char* kFolderListRightKey = "FOLDERLISTRIGHT";
constexpr const char* kFolderClearDefaultKey = "FOLDERCLEARDEFAULT";
constexpr const char* kFromWord = " from ";
constexpr const char* kLinkFolderAs = " As GrpLinkFolder";
constexpr const char* kShareTypeAs = " As GrpShareType";
// Column names as the header index holds them (lower case).
constexpr const char* kIDField = "fdr_id";
constexpr const char* kGroupField = "fdrgrp_id";
constexpr const char* kTypeField = "fdrtype";
constexpr const char* kShareTypeField = "grpsharetype";
constexpr const char* kParamField = "fdrparam";
constexpr const char* kGroupIDField = "FDRGRP_ID";
constexpr const char* kListLineEnd = "\r\n";
// The folder classes in the order of TDefaultFolderKind.
constexpr const char* kDefaultKindClassKeys[] = {kEventClassEventKey, kContactClassContactKey, kEventClassTaskKey,
                                                 kEventClassNoteKey,  kEventClassJournalKey,   kEventClassFileKey};

// The rows of a result text whose header was removed: split at LF,
// trimmed, empty ones dropped.
std::vector<std::string> SplitRows(const std::string& Text) {
  TAnsiStringArray rows;
  SplitToArray(Text, '\n', rows, true);
  std::erase(rows, std::string());
  return rows;
}

std::string JoinLines(const std::vector<std::string>& Lines) {
  std::string out;
  for (const std::string& line : Lines) out.append(line).append(kListLineEnd);
  return out;
}

// A row over the header's columns: the given values (URL-encoded) by
// lower-case column name, every other column empty.
std::string RowOverHeader(const THeaderIndexList& Index, const std::map<std::string, std::string>& Values) {
  // Fields are placed by the header's index, not by the order of its entries, so the list grows
  // whenever a higher index turns up. Each field is followed by "&", the last one too: with
  // columns a, b, c at 0, 1, 2 and only b = "x", the row is "&x&&".
  std::vector<std::string> fields;
  for (const THeaderIndexEntry& entry : Index) {
    if (entry.Index < 0) continue;
    if (fields.size() <= static_cast<size_t>(entry.Index)) fields.resize(entry.Index + 1);
    const auto it = Values.find(entry.Header);
    if (it != Values.end()) fields[entry.Index] = URLEncode(it->second);
  }
  std::string row;
  for (const std::string& field : fields) row.append(field).append("&");
  return row;
}

// The caller's further columns that are plain column names of a groupware
// table; anything else would be SQL of the client's making.
std::string CheckedColumns(const std::string& Columns) {
  TAnsiStringArray items;
  SplitToArray(Columns, ',', items, true);
  std::string out;
  for (const std::string& column : items) {
    // A column without a known field type is dropped silently, so the list is still read when a
    // client asks for something else.
    if (column.empty() || ColumnFieldType(column) == ftUnknown) continue;
    if (!out.empty()) out += ",";
    out += column;
  }
  return out;
}

// The list statement of the group with the missing further columns and the
// two computed columns before its FROM; empty when the template is missing.
std::string ListStatement(const char* Key, const std::string& GroupID, const std::string& Columns,
                          const std::string& Title, const std::string& LinkFolder, const std::string& ShareType) {
  std::string statement = FormatGWStatement(Key, {GroupID});
  // The search runs on a lower-case copy, but the position is used in the original; this works
  // because ASCII lower-casing keeps the length. The first " from " counts, so a template must not
  // have one inside its column list.
  const size_t from = LowerCaseAscii(statement).find(kFromWord);
  if (statement.empty() || from == std::string::npos) return std::string();
  // The computed columns never stand in a template; they are added as they
  // are, so a "," in a title is not taken for a column separator.
  const std::string computed =
      ", " + (LinkFolder.empty() ? std::string("''") : GWSQLLiteral(Title + kFolderDelimiter + LinkFolder)) +
      kLinkFolderAs + ", " + GWSQLLiteral(ShareType) + kShareTypeAs;
  // The further columns are compared with the statement before anything is inserted. The insertion
  // point is the blank before "from", which keeps the keyword separate from the last computed
  // column.
  statement.insert(from, AppendMissingColumns(CheckedColumns(Columns), statement) + computed);
  return statement;
}

// The placeholder rows from the start node of the group up to its title.
void AddPlaceholderRows(const TGroupSession& Group, const std::string& Title, const THeaderIndexList& Index,
                        THashObjectCollection* Names, std::vector<std::string>& Out) {
  // With "/" as the delimiter, title "Team" and link folder "A/B/C", the walk starts at "Team/A/B"
  // and adds rows for "Team/A/B", "Team/A" and "Team". The linked folder itself gets no
  // placeholder, as its own row comes from the query. A group that is neither global nor
  // subscribed adds nothing.
  std::string share, node;
  if (Group.GroupGlobal) {
    share = CalendarDefinition(kPublicFolderClassKey);
    node = Title;
  } else if (Group.GroupSubscribed) {
    share = CalendarDefinition(kSharedFolderClassKey);
    const std::string parent = ExtractFolderParentPath(Group.GroupLinkFolder);
    node = parent.empty() ? Title : Title + kFolderDelimiter + parent;
  } else {
    return;
  }
  // The length test ends the walk should a parent path ever become shorter than the title without
  // having been equal to it.
  while (node.size() >= Title.size()) {
    // Names is shared by the groups of one merged list, so two groups under the same title add a
    // common path only once.
    if (!Names || !Names->ContainsKey(node)) {
      // The title row carries the share class instead of the placeholder class, so
      // RemovePlaceholderRows leaves it in the list.
      const std::string type = node == Title ? share : kPlaceholderClass;
      Out.push_back(RowOverHeader(
          Index, {{kIDField, node}, {kGroupField, Group.GroupID}, {kTypeField, type}, {kShareTypeField, type}}));
      if (Names) Names->Add(node, nullptr);
    }
    if (node == Title) break;
    node = ExtractFolderParentPath(node);
  }
}

// Decides the rights of every folder of a joined folder-and-rights result
// in one pass and keeps the rows the owner may look up.
class TFolderListChecker {
public:
  // Session, group and the three strings are kept as references, so they have to outlive the
  // checker. GetGroupFolderList meets this by using a temporary within one expression.
  TFolderListChecker(TGWSessionObject& Session, const TGroupSession& Group, const std::string& Title,
                     const std::string& LinkFolder, const std::string& ClassFilter)
      : FSession(Session), FGroup(Group), FTitle(Title), FLinkFolder(LinkFolder), FClassFilter(ClassFilter),
        FGroupChatClass(CalendarDefinition(kEventClassGroupChatKey)) {}
  // FRights holds the TRightObject instances that Check allocates, and they are freed here.
  // Copying is disabled because two checkers would free the same objects.
  ~TFolderListChecker() { FRights.ClearAndFree(); }
  TFolderListChecker(const TFolderListChecker&) = delete;
  TFolderListChecker& operator=(const TFolderListChecker&) = delete;

  // Walks the rows once and sends each folder out when its id changes or its rights are settled
  // early. The query therefore has to return the rows of one folder next to each other, and a
  // parent before its children, since a child copies the parent's rights when it is first seen.
  std::string Check(const std::string& Text, THashObjectCollection* Names) {
    std::vector<std::string> out{Text.substr(0, Text.find_first_of(kListLineEnd))};
    std::string body = Text;
    ParseResultHeader(body, FIndex, false);
    FUnreadColumn = HeaderColumnIndex(kGroupChatUnreadColumn, FIndex);
    if (FClassFilter.empty()) AddPlaceholderRows(FGroup, FTitle, FIndex, Names, out);

    // The group's own rights are stored under the empty id, which is the parent path of a
    // top-level folder, so such folders inherit from the group.
    auto* root = new TRightObject();
    root->Rights = FGroup.Rights.Value;
    FRights.Add(std::string(), root);

    FRows = SplitRows(body);
    TRightObject* current = nullptr;
    std::string currentID;
    for (size_t i = 0; i < FRows.size(); ++i) {
      const std::string& row = FRows[i];
      const std::string folder = GetResultField(row, kIDField, FIndex);
      // A new id means the previous folder has no more entries, so the best one found for it now
      // counts.
      if (current && folder != currentID) Emit(*current, out);
      auto* object = static_cast<TRightObject*>(FRights.Get(folder));
      if (!object) {
        object = new TRightObject();
        object->FI = static_cast<intptr_t>(i);
        // The rights are copied, not linked. A folder whose parent is not in FRights keeps
        // kRightsDefined and is not marked as inherited.
        if (auto* parent = static_cast<TRightObject*>(FRights.Get(ExtractFolderParentPath(folder)))) {
          object->Rights = parent->Rights;
          object->InheritedRights = true;
        }
        FRights.Add(folder, object);
      } else if (object->Done) {
        continue;
      }
      current = object;
      currentID = folder;
      Apply(*object, i, out);
    }
    // No id change follows the last folder, so it has to be sent out here.
    if (current) Emit(*current, out);
    return JoinLines(out);
  }

private:
  // One rights row of the folder: entries on a folder replace what it
  // inherited; the own address decides at once.
  void Apply(TRightObject& Object, size_t I, std::vector<std::string>& Out) {
    const std::string& row = FRows[I];
    const std::string address = RightsRowAddress(GetResultField(row, kRightsEmailColumn, FIndex));
    // A row without an address means the folder has no rights entry of its own, so it is decided
    // with what it inherited.
    if (address.empty()) {
      Emit(Object, Out);
      return;
    }
    // The first entry on a folder discards the inherited rights even if it names somebody else. A
    // folder shared only with other people is thus not opened to this owner through its parent.
    if (Object.InheritedRights) {
      Object.InheritedRights = false;
      Object.Rights = kRightsDefined;
    }
    int32_t precedence = 0;
    if (IsGroupReference(address)) {
      if (IsGroupMember(FSession.Email, address, true)) precedence = 2;
    } else if (SameTextAscii(address, kAnyoneAddress)) {
      precedence = 1;
    } else if (!FSession.Email.empty() && SameTextAscii(address, FSession.Email)) {
      precedence = 3;
    }
    // A higher precedence replaces a lower one and the first of equals stays. With "anyone", group
    // X and group Y in that order, both groups containing the owner, X replaces "anyone" and Y is
    // ignored. An entry that does not concern the owner has 0 and never passes, as Found starts at
    // 0.
    if (precedence <= Object.Found) return;
    Object.Rights = static_cast<uint32_t>(AnsiToInt(GetResultField(row, kRightsLevelColumn, FIndex)));
    // The row of the deciding entry becomes the row sent out, so its rights columns show the entry
    // that applied.
    Object.FI = static_cast<intptr_t>(I);
    Object.Found = precedence;
    // Nothing outranks the own address, so the folder need not wait for its remaining rows.
    if (precedence == 3) Emit(Object, Out);
  }

  void Emit(TRightObject& Object, std::vector<std::string>& Out) {
    if (Object.Done || (RightsValueForLevel(static_cast<int32_t>(Object.Rights)) & kRightFolderLookup) == 0) return;
    // Set before the class and link filters, so a folder they reject is finished too and its later
    // rows are skipped.
    Object.Done = true;
    std::string row = FRows[static_cast<size_t>(Object.FI)];
    const std::string type = GetResultField(row, kTypeField, FIndex);
    if (!FClassFilter.empty() && type != FClassFilter) return;
    const std::string folder = GetResultField(row, kIDField, FIndex);
    // The delimiter is part of the test: with "/" and link folder "A/B", "A/B" and "A/B/C" stay
    // while "A/Bx" is left out.
    if (!FLinkFolder.empty() && folder != FLinkFolder && !folder.starts_with(FLinkFolder + kFolderDelimiter)) return;
    // The count costs an API call per folder, so it is made only for group chats and only when the
    // list has the column.
    if (FUnreadColumn >= 0 && type == FGroupChatClass) {
      const int32_t unread = GroupwareAPI().GetGroupChatUnreadCount(
          &FSession, GetResultField(row, kGroupIDField, FIndex), folder, FTitle + kFolderDelimiter);
      SetResultFieldAt(row, FUnreadColumn, std::to_string(unread));
    }
    // The title is put before the whole row, which extends the folder id only because that is the
    // first column. It is encoded because the fields of a row are URL-encoded.
    Out.push_back(URLEncode(FTitle + kFolderDelimiter) + row);
  }

  TGWSessionObject& FSession;
  const TGroupSession& FGroup;
  const std::string& FTitle;
  const std::string& FLinkFolder;
  const std::string& FClassFilter;
  const std::string FGroupChatClass;
  THeaderIndexList FIndex;
  int32_t FUnreadColumn = -1;
  std::vector<std::string> FRows;
  // Rights by folder id, with the group's under the empty id.
  THashObjectCollection FRights;
};

// The rows of a list (the text after its first LF, without the last CR LF).
std::string ListRows(const std::string& List) {
  const size_t lf = List.find('\n');
  std::string rows = lf == std::string::npos ? std::string() : List.substr(lf + 1);
  // JoinLines adds a line end to each part again, so keeping this one would leave a blank line
  // between two groups.
  if (rows.ends_with(kListLineEnd)) rows.resize(rows.size() - 2);
  return rows;
}

}  // namespace

// ---- the display name preprocessor -------------------------------------------------

void TFolderListItemPreprocessor::ProcessItem(std::string& Entry) {
  // With "/" as the delimiter, "A/B" becomes "B". A name that ends in the delimiter stays whole,
  // since cutting it would leave nothing to show.
  const size_t last = Entry.rfind(kFolderDelimiter);
  if (last != std::string::npos && last + 1 < Entry.size()) Entry.erase(0, last + 1);
}

// ---- one group's list ----------------------------------------------------------------

std::string GetGroupFolderList(TGWSessionObject* Session, size_t GroupIndex, bool Primary, const std::string& Title,
                               const std::string& Columns, const std::string& LinkFolder,
                               const std::string& ClassFilter, THashObjectCollection* Names,
                               const std::string& ShareType) {
  if (!Session || GroupIndex >= Session->GroupSessions.size()) return std::string();
  const std::string groupID = Session->GroupSessions[GroupIndex].GroupID;
  // The id goes into the SQL template, so a text without the id form ends the call before a
  // statement is built.
  if (!IsGroupwareIDText(groupID)) return std::string();

  if (Primary) {
    const std::string statement = ListStatement(kFolderListKey, groupID, Columns, Title, LinkFolder, ShareType);
    if (statement.empty()) return std::string();
    auto read = [&] {
      TFolderListItemPreprocessor display;
      return GWQueryToText(statement, nullptr, false, nullptr, Session->GWClientType == gwcWC ? &display : nullptr);
    };
    std::string text = read();
    // An empty text is a failed read; a group without folders still has a header line. Returning
    // here keeps a failed query from being taken for an empty group and filled with default
    // folders.
    if (text.empty()) return text;
    if (!Session->DefaultsChecked) {
      // Set before the check runs, so it happens at most once per session object even when nothing
      // had to be changed.
      Session->DefaultsChecked = true;
      if (EnsureDefaultFolders(Session, GroupIndex, text)) text = read();
    }
    // EnsureDefaultFolders can only mark folders that exist, so a group without rows gets its
    // folders created here and is read again.
    if (ResultHasNoRows(text)) {
      CreateDefaultFolders(Session, groupID, 0);
      text = read();
    }
    return text;
  }

  const std::string statement = ListStatement(kFolderListRightKey, groupID, Columns, Title, LinkFolder, ShareType);
  if (statement.empty()) return std::string();
  TFolderListItemPreprocessor display;
  const bool leafOnly = Session->GWClientType == gwcWC || Session->GWClientType == gwcEAS;
  const std::string text = GWQueryToText(statement, nullptr, false, nullptr, leafOnly ? &display : nullptr);
  if (text.empty()) return text;
  // A copy: the API calls made while checking may not move the entry.
  const TGroupSession group = Session->GroupSessions[GroupIndex];
  return TFolderListChecker(*Session, group, Title, LinkFolder, ClassFilter).Check(text, Names);
}

// ---- the merged list of the other groups ---------------------------------------------

std::string GetAllGroupsFolderList(TGWSessionObject* Session, const std::string& Columns) {
  if (!Session) return std::string();
  IGroupwareAPI& api = GroupwareAPI();
  THashObjectCollection names;
  std::string header;
  std::vector<std::string> parts;
  auto add = [&](const std::string& list) {
    // The first list that is not empty supplies the header by which the joined rows are read
    // later, so the lists must share one column layout. They are all requested with the same
    // Columns.
    if (header.empty() && !list.empty()) header = list.substr(0, list.find_first_of(kListLineEnd));
    parts.push_back(ListRows(list));
  };
  const bool hideResources = GroupwareRecordsSettings().GroupwareHideResources;
  // Entry 0 is left out, so the merged list starts with the second entry.
  for (size_t i = 1; i < Session->GroupSessions.size(); ++i) {
    const TGroupSession group = Session->GroupSessions[i];
    if (group.GroupType == gtGroup && !group.GroupTitle.empty()) {
      const std::string share =
          CalendarDefinition(group.GroupGlobal ? kPublicFolderClassKey : kSharedFolderClassKey);
      const std::string list = GetGroupFolderList(Session, i, false, group.GroupTitle, Columns,
                                                  group.GroupLinkFolder, std::string(), &names, share);
      add(list);
      if (HasSyncedFilesFolder(list)) {
        const std::string email = api.GetOwnerEmail(Session, group.GroupOwner);
        // Listing the owner's folders starts their files synchronisation.
        if (api.ShouldSync(group.GroupID, email)) api.GetOwnerFolderList(email);
      }
    } else if (group.GroupType == gtResource && !hideResources) {
      // Resource groups list calendar folders only. The class filter also switches off placeholder
      // rows, so no name set is passed.
      add(GetGroupFolderList(Session, i, false, kResourcesPath, Columns, group.GroupLinkFolder,
                             CalendarDefinition(kEventClassEventKey), nullptr, kResourceShareType));
    }
  }
  std::string rows = JoinLines(parts);
  // This waits until all groups are joined, because the real folder for a placeholder may come
  // from a later group.
  RemovePlaceholderRows(header, rows);
  return rows;
}

void RemovePlaceholderRows(const std::string& HeaderLine, std::string& Rows) {
  if (HeaderLine.empty() || Rows.empty()) return;
  THeaderIndexList index;
  BuildHeaderIndex(HeaderLine, index);
  std::vector<std::string> rows = SplitRows(Rows);
  THashObjectCollection real;
  // The ids of all real rows are collected first, so a placeholder is recognised as surplus
  // whether its folder stands before or after it.
  for (const std::string& row : rows)
    if (GetResultField(row, kTypeField, index) != kPlaceholderClass) real.Add(GetResultField(row, kIDField, index), nullptr);
  bool deleted = false;
  // Going backwards keeps the indexes still to be visited valid after an erase.
  for (size_t i = rows.size(); i-- > 0;) {
    if (GetResultField(rows[i], kTypeField, index) != kPlaceholderClass) continue;
    if (!real.ContainsKey(GetResultField(rows[i], kIDField, index))) continue;
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
    deleted = true;
  }
  // Without a deletion the text is left exactly as it came in.
  if (deleted) Rows = JoinLines(rows);
}

bool HasSyncedFilesFolder(const std::string& FolderList) {
  // ParseResultHeader takes the header off the text it is given, so it works on a copy.
  std::string body = FolderList;
  THeaderIndexList index;
  ParseResultHeader(body, index, false);
  const std::string filesClass = CalendarDefinition(kEventClassFileKey);
  for (const std::string& row : SplitRows(body)) {
    if (GetResultField(row, kTypeField, index) != filesClass) continue;
    const std::string params = GetResultField(row, kParamField, index);
    if (AnsiToInt(URLParamValue(kFilesSyncParam, params, '&', false, "", false)) != 0) return true;
  }
  return false;
}

bool AddResourcesFolderRow(TGWSessionObject* Session, size_t GroupIndex, std::string& FolderList) {
  THeaderIndexList index;
  BuildHeaderIndex(FolderList, index);
  const std::string groupID =
      Session && GroupIndex < Session->GroupSessions.size() ? Session->GroupSessions[GroupIndex].GroupID : "";
  // The row is built over the list's own header, so it fits whatever columns were read. It is
  // appended right after the last character, so the list has to end with a line end already.
  FolderList += RowOverHeader(index, {{kIDField, kResourcesPath},
                                      {kGroupField, groupID},
                                      {kTypeField, CalendarDefinition(kContactClassContactKey)}});
  FolderList += kListLineEnd;
  return true;
}

bool EnsureDefaultFolders(TGWSessionObject* Session, size_t GroupIndex, const std::string& FolderList) {
  if (!Session || GroupIndex >= Session->GroupSessions.size()) return false;
  const TGroupSession& group = Session->GroupSessions[GroupIndex];
  if (group.GroupOwner != Session->OwnerID) return false;
  // Copied because the calls in the loop work on the same session, and the reference to the entry
  // may not survive them.
  const std::string groupID = group.GroupID;
  const TDefaultFolders found = FindDefaultFolders(FolderList);
  bool changed = false;
  // The position in the result is also the index into kDefaultKindClassKeys, so both must keep the
  // same order and the result must not be longer than the table.
  for (size_t kind = 0; kind < found.size(); ++kind) {
    if (found[kind].ID.empty() || found[kind].IsDefault) continue;
    Session->LastError = 4;
    const std::string letter = CalendarDefinition(kDefaultKindClassKeys[kind]);
    // Clearing comes before the chosen folder is written as default; the other way round the new
    // mark could be cleared again.
    const std::string clear = FormatGWStatement(kFolderClearDefaultKey, {groupID, letter});
    if (!clear.empty()) GroupwareAPI().ExecSessionSQL(Session, clear, false);
    std::string none;
    CreateFolderRecord(Session, groupID, found[kind].ID, letter, none, true);
    changed = true;
  }
  return changed;
}

int32_t FindResourceGroupSession(TGWSessionObject* Session, const std::string& Name) {
  // No default calendar (an empty id) names no resource.
  if (!Session || Name.empty()) return -1;
  const std::string calendarClass = CalendarDefinition(kEventClassEventKey);
  for (size_t i = 0; i < Session->GroupSessions.size(); ++i) {
    if (Session->GroupSessions[i].GroupType != gtResource) continue;
    // Each resource group is read as a primary list, without a rights check, so a search runs at
    // least one query per resource until one matches. It can also create default folders in a
    // resource group that has none.
    std::string body = GetGroupFolderList(Session, i, true);
    THeaderIndexList index;
    ParseResultHeader(body, index, false);
    if (FindDefaultFolderID(SplitRows(body), index, calendarClass) == Name) return static_cast<int32_t>(i);
  }
  return -1;
}

// ---- paths -------------------------------------------------------------------------

bool PathStartsWithFolder(const std::string& Prefix, const std::string& Path) {
  if (Prefix.empty()) return true;
  // Both sides get a closing delimiter, so only whole components match: "Team" holds "Team" and
  // "Team/A" but not "Teamwork", with "/" as the delimiter.
  const std::string prefix = Prefix.ends_with(kFolderDelimiter) ? Prefix : Prefix + kFolderDelimiter;
  const std::string path = Path.ends_with(kFolderDelimiter) ? Path : Path + kFolderDelimiter;
  return path.starts_with(prefix);
}

int32_t FindGroupSessionForPath(TGWSessionObject* Session, std::string& Path, bool ExactOnly,
                                const std::string& LinkFolder, bool LinkMode) {
  if (!Session || Path.empty()) return -1;
  // LinkMode makes an empty LinkFolder meaningful: only an entry without a link folder matches
  // then. With neither given, link folders are ignored.
  const bool linkMatching = !LinkFolder.empty() || LinkMode;
  int32_t found = -1;
  for (size_t i = 0; i < Session->GroupSessions.size(); ++i) {
    const TGroupSession& group = Session->GroupSessions[i];
    if (group.GroupType != gtGroup && group.GroupType != gtResource) continue;
    if (group.GroupTitle.empty() || !PathStartsWithFolder(group.GroupTitle, Path)) continue;
    if (linkMatching) {
      if (group.GroupLinkFolder != LinkFolder) continue;
      found = static_cast<int32_t>(i);
      // Several entries can share a title and differ in their link folder, so here the link folder
      // decides and the first match ends the search.
      break;
    }
    // The longest title wins. For "Team/A/B" with groups "Team" and "Team/A", the second is found
    // and the rest is "B". Of equal titles the earlier entry stays.
    if (found < 0 || group.GroupTitle.size() > Session->GroupSessions[found].GroupTitle.size())
      found = static_cast<int32_t>(i);
  }
  if (found >= 0) {
    Path.erase(0, Session->GroupSessions[found].GroupTitle.size());
    if (!Path.empty() && Path.front() == kFolderDelimiter) Path.erase(0, 1);
  } else if (IsResourcesPath(*Session, Path)) {
    // The part after the first delimiter is taken as the id of a resource's default calendar, and
    // Path changes only if such a resource is found.
    const size_t delimiter = Path.find(kFolderDelimiter);
    const std::string rest = delimiter == std::string::npos ? std::string() : Path.substr(delimiter + 1);
    found = FindResourceGroupSession(Session, rest);
    if (found >= 0) Path = rest;
  }
  // Path has already been cut at this point, so a caller that gets -1 with ExactOnly must not
  // expect its original path back. A resource match always leaves a rest and therefore never
  // counts as exact.
  if (ExactOnly && found >= 0 && !Path.empty()) found = -1;
  return found;
}

}  // namespace gs
