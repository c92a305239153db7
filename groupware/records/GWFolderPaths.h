// Folder classes and paths of groupware groups: the one-letter folder
// classes and the two item tables they map to, the special folder ids and
// default folder names, the folder fields of a group session read from a
// folder row, and the operations that split folder paths and match them to
// the open group sessions of a groupware session.
//
// A folder path is a folder id: components joined by "\", compared exactly.
// Seen from a session it may start with a group title, with "Resources\"
// or with the owner prefix and another owner's address.
#pragma once

#include <initializer_list>
#include <string>

#include "groupware/records/GroupwareAPI.h"

namespace gs {

// Definition keys of the folder classes and share types.
inline constexpr const char* kEventClassEventKey = "EVENTCLASSEVENT";
inline constexpr const char* kEventClassTaskKey = "EVENTCLASSTASK";
inline constexpr const char* kEventClassNoteKey = "EVENTCLASSNOTE";
inline constexpr const char* kEventClassJournalKey = "EVENTCLASSJOURNAL";
inline constexpr const char* kEventClassFileKey = "EVENTCLASSFILE";
inline constexpr const char* kEventClassGroupChatKey = "EVENTCLASSGROUPCHAT";
inline constexpr const char* kContactClassContactKey = "CONTACTCLASSCONTACT";
inline constexpr const char* kContactClassListKey = "CONTACTCLASSLIST";
inline constexpr const char* kUnionClassKey = "UNIONCLASS";
inline constexpr const char* kPublicFolderClassKey = "PUBLICFOLDERCLASS";
inline constexpr const char* kSharedFolderClassKey = "SHAREDFOLDERCLASS";
inline constexpr const char* kUnionListKey = "UNIONLIST";
// Fixed share-type letters of folder lists.
inline constexpr const char* kResourceShareType = "R";
inline constexpr const char* kOwnShareType = "U";
inline constexpr const char* kPlaceholderClass = "X";

// The two item tables.
inline constexpr const char* kEventTable = "Event";
inline constexpr const char* kContactItemTable = "ContactItem";
// Column prefixes of the item tables, by "is the event table".
struct TItemPrefix {
  const char* Mixed;
  const char* Upper;
};
inline constexpr TItemPrefix kItemPrefixes[2] = {{"Itm", "ITM"}, {"Evn", "EVN"}};

// Special folder ids.
inline constexpr const char* kTrashFolderID = "@@trash@@";
inline constexpr const char* kTrashFolderRequestID = "@@TRASH@@";
inline constexpr const char* kMyCardFolderID = "@@mycard@@";
inline constexpr const char* kTopFolderID = ".";
// Default folder names.
inline constexpr const char* kDefaultCalendarFolder = "Calendar";
inline constexpr const char* kDefaultTasksFolder = "Tasks";
inline constexpr const char* kDefaultJournalFolder = "Journal";
inline constexpr const char* kDefaultNotesFolder = "Notes";
inline constexpr const char* kDefaultContactsFolder = "Contacts";
inline constexpr const char* kDefaultFilesFolder = "Files";
// The root of the session's resource groups.
inline constexpr const char* kResourcesPath = "Resources";
// Folder parameters of a files-path folder.
inline constexpr const char* kFilesPathParam = "path";
inline constexpr const char* kFilesSyncParam = "sync";
inline constexpr char kFolderDelimiter = '\\';

// ---- folder classes ------------------------------------------------------------

// True unless the letter is one of the two contact classes.
bool IsEventFolderType(const std::string& FolderType);
std::string GetItemTableName(bool IsEvent);
// The item's class: the folder's own, or for a union folder the class of
// the item's row (empty when it has none).
std::string GetItemFolderType(const std::string& FolderType, const std::string& GroupID, const std::string& ItemID);
bool IsEventItemFolder(const std::string& FolderType, const std::string& GroupID, const std::string& ItemID);
bool IsDefaultFolderName(const std::string& Name);
bool IsFilesFolder(const TGWSessionObject& Session, size_t GroupIndex);

// ---- folder settings -----------------------------------------------------------

// The folder fields of Group from a row of Fdr_Created, Fdr_Default,
// FdrType, FdrParam, FdrGAL and FdrHAB, each ended by "&".
void ParseFilesFolderParams(TGroupSession& Group, const std::string& Row);

// ---- paths ---------------------------------------------------------------------

std::string ExtractFolderLeafName(const std::string& Path);
std::string ExtractFolderParentPath(const std::string& Path);
// "." becomes empty, "@@TRASH@@" the trash id; other ids stay.
void NormalizeTrashFolderID(std::string& FolderID);
// Whether Path names another owner's group (owner prefix, address, "\"):
// Rest gets the path after the prefix. A leading "~" stands for the
// configured prefix and is replaced by it in Path.
bool IsTildePath(std::string& Path, std::string& Rest);
std::string GetGroupFolderPath(const TGWSessionObject& Session, size_t GroupIndex, const std::string& SubFolder);
bool IsResourcesPath(const TGWSessionObject& Session, const std::string& Path);
// Adds (text: the rest of the path, object: the group index) each group or
// resource session whose title starts Path and whose rest is empty or its
// linked folder.
void ListGroupSessionsForPath(const TGWSessionObject& Session, const std::string& Path, TAnsiStringList& List);

}  // namespace gs

namespace gs {

// ---- statements of the folder code ---------------------------------------------

// Whether Text has the form of a groupware id (12 lower-case hex digits).
bool IsGroupwareIDText(const std::string& Text);
// Value as a quoted string literal of the groupware database (quotes
// doubled, and back slashes too where the dialect reads them as escapes).
std::string GWSQLLiteral(const std::string& Value);
// The definition Key with each "%s" replaced, in order, by the next value
// as a quoted literal of the groupware database; empty when the key has no
// text or the values do not match its slots.
std::string FormatGWStatement(const char* Key, std::initializer_list<std::string> Values);

}  // namespace gs
