/*
 * Maps folder classes to item tables, reads a group's folder settings from a row, splits and
 * matches folder paths, and fills values into stored SQL patterns. The class tests compare a
 * folder's letter with a configured definition, while a union folder needs a database query to
 * learn the class of one item. That query gets its statement from FormatGWStatement, which quotes
 * the values and returns empty text on a mismatch, so a caller must test for empty before running
 * the result. The path functions work on the text and the session's group list and issue no query
 * themselves.
 */
#include "groupware/records/GWFolderPaths.h"

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/HeaderText.h"
#include "db/DBTypes.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWResultText.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

constexpr size_t kGroupwareIDLength = 12;
constexpr const char* kItemClassColumn = "ItmClass";
constexpr const char* kUnionItemCondition = "ITM_ID='";
constexpr size_t kFolderRowFields = 6;

bool SameDefinition(const std::string& Letter, const char* Key) {
  return Letter == CalendarDefinition(Key);
}

// Field n (from 0) of a row of "&"-ended fields; empty past the last one
// or past the row's line end.
std::string FolderRowField(const std::string& text, size_t n) {
  const std::string row = text.substr(0, text.find_first_of("\r\n"));
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t amp = row.find('&', start);
    if (amp == std::string::npos) return std::string();
    start = amp + 1;
  }
  // A last field without its closing "&" is still accepted: for "a&b", field 1 is "b" and field 2
  // is empty.
  const size_t end = row.find('&', start);
  return row.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// ---- folder classes ------------------------------------------------------------

bool IsEventFolderType(const std::string& FolderType) {
  return !SameDefinition(FolderType, kContactClassContactKey) && !SameDefinition(FolderType, kContactClassListKey);
}

std::string GetItemTableName(bool IsEvent) { return IsEvent ? kEventTable : kContactItemTable; }

std::string GetItemFolderType(const std::string& FolderType, const std::string& GroupID, const std::string& ItemID) {
  // A folder of one class answers for its items without a query; a union folder mixes classes, so
  // the item's own row has to be read.
  if (!SameDefinition(FolderType, kUnionClassKey)) return FolderType;
  const std::string statement = FormatGWStatement(kUnionListKey, {GroupID});
  if (statement.empty()) return std::string();
  const std::string condition =
      kUnionItemCondition + EscapeSQLString(ItemID, GWDBDetails(), false) + "'";
  std::string rows = GWQueryToText(statement + " " + SQLAndCondition(condition, false));
  THeaderIndexList index;
  if (!ParseResultHeader(rows, index, false)) return std::string();
  // One item id is asked for, so the first line of the rows is enough to give the class.
  return GetResultField(rows.substr(0, rows.find('\n')), kItemClassColumn, index);
}

bool IsEventItemFolder(const std::string& FolderType, const std::string& GroupID, const std::string& ItemID) {
  return IsEventFolderType(GetItemFolderType(FolderType, GroupID, ItemID));
}

bool IsDefaultFolderName(const std::string& Name) {
  // "Files" is not in this list, so kDefaultFilesFolder gives false here although it is created as
  // a default folder.
  for (const char* name : {kDefaultCalendarFolder, kDefaultContactsFolder, kDefaultJournalFolder, kDefaultTasksFolder,
                           kDefaultNotesFolder})
    if (Name == name) return true;
  return false;
}

bool IsFilesFolder(const TGWSessionObject& Session, size_t GroupIndex) {
  return GroupIndex < Session.GroupSessions.size() &&
         SameDefinition(Session.GroupSessions[GroupIndex].FolderType, kEventClassFileKey);
}

// ---- folder settings -----------------------------------------------------------

void ParseFilesFolderParams(TGroupSession& Group, const std::string& Row) {
  std::string fields[kFolderRowFields];
  for (size_t i = 0; i < kFolderRowFields; ++i) fields[i] = FolderRowField(Row, i);
  Group.FolderCreated = AnsiToInt(fields[0]);
  Group.FolderDefault = AnsiToInt(fields[1]) == 1;
  Group.FolderType = fields[2].substr(0, kFolderTypeMax);
  Group.FolderParam = URLDecode(fields[3]);
  // Cleared before the class test, so a group that held a files folder earlier does not keep its
  // directory when the new row has another class.
  Group.FolderFilesFullPath.clear();
  if (SameDefinition(Group.FolderType, kEventClassFileKey)) {
    const std::string path = URLParamValue(kFilesPathParam, Group.FolderParam, '&', false, "", false);
    Group.FolderFilesFullPath = NormalizeDirPath(path, true, false, false, true);
  }
  Group.FolderFilesPath = !Group.FolderFilesFullPath.empty();
  Group.FolderFilesSync = AnsiToInt(URLParamValue(kFilesSyncParam, Group.FolderParam, '&', false, "", false));
  Group.IsGAL = AnsiToInt(fields[4]) == 1;
  Group.IsHAB = AnsiToInt(fields[5]) == 1;
  // A group with a master folder is not marked as default, whatever the row says. This must follow
  // the assignment from field 1.
  if (Group.GroupFolderMaster != 0) Group.FolderDefault = false;
}

// ---- paths ---------------------------------------------------------------------

std::string ExtractFolderLeafName(const std::string& Path) {
  const size_t at = Path.rfind(kFolderDelimiter);
  return at == std::string::npos ? Path : Path.substr(at + 1);
}

std::string ExtractFolderParentPath(const std::string& Path) {
  const size_t at = Path.rfind(kFolderDelimiter);
  // A top-level folder has an empty parent. Callers that climb a path, such as
  // RightsFolderCondition, rely on this to stop: "A\B" gives "A", then "".
  return at == std::string::npos ? std::string() : Path.substr(0, at);
}

void NormalizeTrashFolderID(std::string& FolderID) {
  if (FolderID == kTopFolderID)
    FolderID.clear();
  else if (FolderID == kTrashFolderRequestID)
    FolderID = kTrashFolderID;
}

bool IsTildePath(std::string& Path, std::string& Rest) {
  if (Path.empty()) return false;
  const std::string prefix = OwnerPrefix();
  const bool prefixed = Path.size() > prefix.size() && Path.compare(0, prefix.size(), prefix) == 0;
  // The short form is expanded in the caller's string. With a configured prefix "Owner:",
  // "~x\Tasks" becomes "Owner:x\Tasks" and Rest is "x\Tasks". When the result is false, Path and
  // Rest are both unchanged.
  if (!prefixed) {
    if (Path[0] != kDefaultOwnerPrefix[0]) return false;
    Path = prefix + Path.substr(1);
  }
  Rest = Path.substr(prefix.size());
  return true;
}

std::string GetGroupFolderPath(const TGWSessionObject& Session, size_t GroupIndex, const std::string& SubFolder) {
  std::string base;
  if (GroupIndex < Session.GroupSessions.size()) {
    const TGroupSession& group = Session.GroupSessions[GroupIndex];
    // A resource group gives the common root and not its title. The primary group, like an index
    // out of range, leaves the base empty, so its folders are named by SubFolder alone.
    if (group.GroupType == gtResource)
      base = kResourcesPath;
    else if (group.GroupType != gtPrimary)
      base = group.GroupTitle;
  }
  if (SubFolder.empty()) return base;
  return base.empty() ? SubFolder : base + kFolderDelimiter + SubFolder;
}

bool IsResourcesPath(const TGWSessionObject& Session, const std::string& Path) {
  if (!Session.Resources) return false;
  const std::string root = kResourcesPath;
  // The delimiter is part of the test so that a folder such as "ResourcesOld" is not taken for one
  // below the root.
  return Path == root || Path.starts_with(root + kFolderDelimiter);
}

void ListGroupSessionsForPath(const TGWSessionObject& Session, const std::string& Path, TAnsiStringList& List) {
  if (Path.empty()) return;
  for (size_t i = 0; i < Session.GroupSessions.size(); ++i) {
    const TGroupSession& group = Session.GroupSessions[i];
    if (group.GroupType != gtGroup && group.GroupType != gtResource) continue;
    // An empty title would be a prefix of every path, so such groups are skipped.
    if (group.GroupTitle.empty() || !Path.starts_with(group.GroupTitle)) continue;
    std::string rest = Path.substr(group.GroupTitle.size());
    if (!rest.empty() && rest[0] == kFolderDelimiter) rest.erase(0, 1);
    // For the title "Sales" and the path "Sales\Plan" the rest is "Plan", which matches when that
    // is the group's linked folder. The object slot carries the group index as a number, so it
    // must be cast back and not dereferenced or freed.
    if (rest.empty() || rest == group.GroupLinkFolder)
      List.AddObject(rest, reinterpret_cast<TObject*>(static_cast<intptr_t>(i)));
  }
}

// ---- statements ------------------------------------------------------------------

bool IsGroupwareIDText(const std::string& Text) {
  if (Text.size() != kGroupwareIDLength) return false;
  for (const char c : Text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string GWSQLLiteral(const std::string& Value) {
  return "'" + EscapeSQLString(Value, GWDBDetails(), false) + "'";
}

std::string FormatGWStatement(const char* Key, std::initializer_list<std::string> Values) {
  const std::string pattern = CalendarDefinition(Key);
  std::string out;
  size_t from = 0;
  const std::string* value = Values.begin();
  // The search runs over the pattern and not over the output, so a "%s" inside a value is copied
  // as text and does not take the next value. For "A=%s And B=%s" with x and y the result is
  // "A='x' And B='y'".
  for (size_t at = pattern.find("%s"); at != std::string::npos; at = pattern.find("%s", from)) {
    if (value == Values.end()) return std::string();
    out.append(pattern, from, at - from);
    out += GWSQLLiteral(*value++);
    from = at + 2;
  }
  // Values left over are a mismatch just as missing ones are. Both give empty text, so a statement
  // with shifted values is not run.
  if (value != Values.end() || pattern.empty()) return std::string();
  out.append(pattern, from, std::string::npos);
  return out;
}

}  // namespace gs
