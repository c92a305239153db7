/*
 * Turns group and item ids into attachment paths, and reads, writes and lists the index that
 * describes an item's files. GetAttachmentFilePath checks name, revision and item id before it
 * joins them, and an empty result means refusal. The store root is worked out by
 * PrepareAttachmentRoot and kept in the group session for later calls. For a files-path folder the
 * item id becomes a reference "?group?item" and the group id argument carries the disk folder; its
 * list joins the event's title with the entries stored under the plain ids. Thumbnail and
 * conversion work goes through a replaceable object whose defaults queue nothing.
 */
#include "groupware/records/GWAttachments.h"

#include <sys/stat.h>

#include <atomic>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitPaths.h"
#include "db/AccountRecords.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitCore.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

constexpr char kRefDelimiter = '?';
constexpr size_t kRevisionIDLength = 32;
// An encoded name of 128 bytes or more is cut to 120 bytes plus its extension. With the extension
// limit below, the longest result of a cut is 136 bytes.
constexpr size_t kSafeNameLimit = 128;
constexpr size_t kSafeNameCut = 120;
// Beyond this the text after the last dot is the rest of a long name, not
// an extension: kept whole it made names past what a folder can hold.
constexpr size_t kSafeExtensionMax = 16;
// The order must match the fields that GetAttachmentList writes in each row, because the header
// line is built from this array.
constexpr const char* kAttachmentColumns[] = {"AttName", "AttType",   "AttTime",  "AttSize",
                                              "AttDesc", "AttParams", "AttQueued"};
constexpr const char* kAttNameFilter = "AttName";
constexpr const char* kAttTypeFilter = "AttType";
constexpr const char* kTitleColumn = "EvnTitle";
constexpr const char* kEventIDCondition = " AND EVN_ID = ";
constexpr const char* kEventListKey = "EVENTLIST";
constexpr const char* kLineBreak = "\r\n";

IGWConversionCalls gConversionDefaults;
// Null means that the defaults above answer. The pointer is not owned here.
std::atomic<IGWConversionCalls*> gConversionServed{nullptr};

// Gives the index lock one spelling for a folder: absolute and ended by "/". Two spellings of the
// same folder would otherwise be two different locks. An empty folder stays empty.
std::string AbsoluteItemFolder(const std::string& Folder) {
  if (Folder.empty()) return Folder;
  std::string path = ConfigFilePath(Folder, "", false);
  if (path.back() != '/') path += '/';
  return path;
}


// Field n of a files-path reference ("" "?" group "?" item).
std::string RefField(const std::string& Ref, int32_t n) { return GetToken(Ref, n, kRefDelimiter); }

// A reference whose group and item are groupware ids.
bool IsWellFormedRef(const std::string& Ref) {
  // The field after the item must be empty, so "?G?I?x" is refused. The two ids later become path
  // components and part of a query, which is why both are checked here.
  return IsFileFolderItemRef(Ref) && IsGroupwareIDText(RefField(Ref, 1)) && IsGroupwareIDText(RefField(Ref, 2)) &&
         RefField(Ref, 3).empty();
}

// A folder as "/"-delimited text with one "/" at its end.
std::string DiskFolder(const std::string& Path) {
  return NormalizeDirPath(ConvertPathDelimiters(Path, false), true, false, false, true);
}

// Folder + a checked name, made canonical; "" unless it stays under Folder.
std::string JoinUnder(const std::string& Folder, const std::string& Name) {
  std::string joined;
  if (!IsSafeAttachmentName(Name) || !CanonicalPath(Folder + Name, joined) || !PathIsBelow(Folder, joined, true))
    return std::string();
  return joined;
}

bool FileExists(const std::string& Path) { return FileExistsUtf8(Path, true); }

// Modification time as Unix seconds; 0 when the file is missing.
uint32_t FileUnixTime(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mtime) : 0;
}

// A decimal field of the index as an unsigned 32-bit value.
uint32_t IndexNumber(const std::string& Text) { return static_cast<uint32_t>(AnsiToInt64(Text)); }

// Max counts bytes, not characters.
std::string Cut(std::string Text, size_t Max) {
  if (Text.size() > Max) Text.resize(Max);
  return Text;
}

// The title of a files-path item's event row; empty when there is none or
// the query fails. The ids reach the statement only as checked literals.
std::string FilesPathItemTitle(const std::string& GroupID, const std::string& ItemID) {
  if (!IsGroupwareIDText(GroupID) || !IsGroupwareIDText(ItemID)) return std::string();
  const std::string statement = FormatGWStatement(kEventListKey, {GroupID});
  if (statement.empty()) return std::string();
  const std::string sql = statement + kEventIDCondition + "'" + EscapeSQLString(ItemID, GWDBDetails(), false) + "'";
  std::string title;
  // The thread's database session is left again only if this call entered it, so a session opened
  // further up stays open for its owner.
  const bool entered = DBThreadSession(true);
  try {
    TCDBQuery* query = OpenGWQuery(sql, nullptr, false);
    if (query) {
      title = query->FieldUTF8ByName(kTitleColumn);
      ReleaseGWQuery(query);
    }
  } catch (const std::exception&) {
    // A failed query gives the same answer as a missing row, and LoadAttachmentIndex then reports
    // that there is no list.
    title.clear();
  }
  if (entered) DBThreadSession(false);
  return title;
}

}  // namespace

// ---- references and paths -----------------------------------------------------------

bool IsRevisionID(const std::string& Text) {
  // Two forms pass: a groupware id, or exactly 32 hex digits in either case. Both are free of path
  // delimiters in the second form, and callers put the text into a path as a folder name.
  if (IsGroupwareIDText(Text)) return true;
  if (Text.size() != kRevisionIDLength) return false;
  for (char c : Text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Looks only at the first character and the length, so "?x" counts as a reference although its
// parts are unusable. Code that takes the parts out asks IsWellFormedRef first.
bool IsFileFolderItemRef(const std::string& ItemID) { return ItemID.size() >= 2 && ItemID[0] == kRefDelimiter; }

bool IsIndexOnlyAttachmentItem(const TGroupSession&, const std::string&, const std::string& ItemID) {
  return IsFileFolderItemRef(ItemID);
}

void MapFileFolderAttachmentRef(const TGWSessionObject& Session, size_t GroupIndex, std::string& GroupRef,
                                std::string& ItemRef) {
  if (GroupIndex >= Session.GroupSessions.size()) return;
  const TGroupSession& group = Session.GroupSessions[GroupIndex];
  if (group.GroupType != gtFolder || !group.FolderFilesPath) return;
  // The order matters: the item reference has to take up the plain group id before GroupRef is
  // overwritten with the disk folder. Group "G" and item "I" become item "?G?I" and the folder's
  // path. Call this once on plain ids; a second call would wrap the reference again.
  ItemRef = std::string(1, kRefDelimiter) + GroupRef + kRefDelimiter + ItemRef;
  GroupRef = DiskFolder(URLParamValue(kFilesPathParam, group.FolderParam, '&', false, "", false));
}

void PrepareAttachmentRoot(TGroupSession& Group, const std::string& GroupID) {
  // A root that is already set is final for this group session, so the lookups and the folder move
  // below are not repeated.
  if (!Group.GroupAttachmentPath.empty()) return;
  const std::string shared = DiskFolder(CalendarAttachmentsPath()) + GroupID + "/";
  // The session is fetched only when attachments are kept in mailboxes. With the setting off, or
  // without a session, the shared folder is used.
  TGWSessionObject* session = GroupwareRecordsSettings().CalendarAttachmentsMailboxPath
                                  ? GroupwareAPI().GetSessionObject(Group.GroupSessionID)
                                  : nullptr;
  if (!session) {
    Group.GroupAttachmentPath = shared;
    return;
  }
  // A subfolder takes its root from its master group, so that both use one folder. The bounds test
  // protects against a master index outside the session's groups.
  TGroupSession* source = &Group;
  if (Group.GroupType == gtFolder && !session->Super && Group.GroupFolderMaster >= 0 &&
      static_cast<size_t>(Group.GroupFolderMaster) < session->GroupSessions.size())
    source = &session->GroupSessions[static_cast<size_t>(Group.GroupFolderMaster)];
  Group.GroupAttachmentPath = source->GroupAttachmentPath;
  if (!Group.GroupAttachmentPath.empty()) return;

  // The session's own address is used when it owns the group and is not anonymous; otherwise the
  // owner is looked up from the group id.
  const std::string owner = Group.GroupOwner == session->OwnerID && !session->Anonymous
                                ? session->Email
                                : GroupwareAPI().GetGroupOwner(GroupID, true);
  const std::string mailbox = owner == session->Email && session->User.Get(TUserSetting::Attribute) == aaUser
                                  ? FullMailboxPath(session->User.Get(UserFields::MailBoxPath))
                                  : MailboxPathOfAddress(owner);
  // Without a mailbox path the shared folder serves this group, and the master's root is left
  // unset.
  if (mailbox.empty()) {
    Group.GroupAttachmentPath = shared;
    return;
  }
  const std::string root = DiskFolder(mailbox) + kMailboxAttachmentsFolder + GroupID + "/";
  Group.GroupAttachmentPath = root;
  // The root is stored in the master as well, so its other subfolders find it and skip the owner
  // lookup.
  source->GroupAttachmentPath = root;
  // The group's files in the shared folder move over once; failures leave
  // them there and the new folder empty.
  const std::string oldRoot = shared.substr(0, shared.size() - 1), newRoot = root.substr(0, root.size() - 1);
  // Files move only when the new folder is absent and the old one exists; an existing new folder
  // is never merged with the old one.
  if (DirectoryExistsUtf8(newRoot, true) || !DirectoryExistsUtf8(oldRoot, true)) return;
  EnsureDirectory(ParentDirectory(newRoot), true);
  // A rename is tried first. If it fails, as it does between two file systems, the tree is copied,
  // and the old one is deleted only after the copy reports success.
  if (MoveFileUtf8(oldRoot, newRoot, true)) return;
  if (CopyDirRec(oldRoot, newRoot, "", true, false, true, nullptr, false))
    DeleteDirRec(oldRoot, "*", true, true, false, false, false, nullptr);
}

std::string GetAttachmentFilePath(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                                  const std::string& RevisionID, const std::string& Name, bool Check) {
  // Name and revision are checked before either is used, so a refused one gives an empty path for
  // both kinds of item.
  if (!Name.empty() && !IsSafeAttachmentName(Name)) return std::string();
  if (!RevisionID.empty() && !IsRevisionID(RevisionID)) return std::string();
  if (IsFileFolderItemRef(ItemID)) {
    // The group id holds the folder's disk path.
    if (!IsWellFormedRef(ItemID) || GroupID.empty()) return std::string();
    const std::string folder = DiskFolder(GroupID);
    if (Name.empty()) return folder;
    const std::string path = JoinUnder(folder, Name);
    // With Check, a name that is missing on disk is looked up in the store under the plain ids;
    // this is how a files-path item's thumbnail is found. The inner call cannot recurse again,
    // because a field cut out at "?" cannot start with "?". If neither file exists, the disk path
    // is returned.
    if (Check && !path.empty() && !FileExists(path)) {
      const std::string stored =
          GetAttachmentFilePath(Group, RefField(ItemID, 1), RefField(ItemID, 2), RevisionID, Name, false);
      if (!stored.empty() && FileExists(stored)) return stored;
    }
    return path;
  }
  // A group id that is not valid is tolerated only when the root is already known, since
  // PrepareAttachmentRoot would otherwise build a path from it.
  if (!IsGroupwareIDText(ItemID) || (Group.GroupAttachmentPath.empty() && !IsGroupwareIDText(GroupID)))
    return std::string();
  PrepareAttachmentRoot(Group, GroupID);
  if (Group.GroupAttachmentPath.empty()) return std::string();
  const std::string folder = DiskFolder(Group.GroupAttachmentPath) + ItemID + "/";
  if (!RevisionID.empty()) {
    const std::string path = GetRevisionPath(folder, RevisionID, Name);
    // The revision path may come from a name in the revision's own index, so it is tested again
    // against the item folder.
    return Name.empty() || PathIsBelow(folder, path, true) ? path : std::string();
  }
  return Name.empty() ? folder : JoinUnder(folder, Name);
}

std::string GetSafeAttachmentPath(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                                  const std::string& RevisionID, const std::string& Name, bool Check) {
  // Only store names are encoded. A files-path item's name must stay as it is, because it has to
  // match the real file on disk.
  const std::string name =
      !IsFileFolderItemRef(ItemID) && HasNonAsciiChars(Name, 0) ? GetSafeAttachmentFileName(Name) : Name;
  return GetAttachmentFilePath(Group, GroupID, ItemID, RevisionID, name, Check);
}

std::string GetItemAttachmentFolder(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID) {
  if (GroupIndex >= Session.GroupSessions.size()) return std::string();
  // Both ids are copies, since the mapping rewrites them and the session's own group id must not
  // change.
  std::string groupID = Session.GroupSessions[GroupIndex].GroupID, itemID = ItemID;
  MapFileFolderAttachmentRef(Session, GroupIndex, groupID, itemID);
  const std::string folder = GetSafeAttachmentPath(Session.GroupSessions[GroupIndex], groupID, itemID, "", "", false);
  return folder.empty() ? folder : ConfigFilePath(folder, "", false);
}

std::string GetRevisionPath(const std::string& Folder, const std::string& RevisionID, const std::string& Name) {
  std::string path = Folder + kRevisionFolder;
  // Without a revision id the answer is the folder that holds all revisions, or a name directly in
  // it.
  if (RevisionID.empty()) return Name.empty() ? path : path + Name;
  path += RevisionID + "/";
  if (Name.empty()) return path;
  // The requested name wins when the revision holds such a file. Otherwise the first entry of the
  // file type in the revision's index decides, so a file that had another name in that revision is
  // still found. If there is no such entry, the requested name is used even though no file exists.
  if (IsSafeAttachmentName(Name) && FileExists(path + Name)) return path + Name;
  TAttachments list;
  if (ReadAttachmentIndexFile(path + kAttachmentIndexFile, list)) {
    const std::string file = CalendarDefinition(kAttachmentFileKey);
    for (const TAttachment& a : list)
      if (a.Type_ == file) return IsSafeAttachmentName(a.Name) ? path + a.Name : std::string();
  }
  return IsSafeAttachmentName(Name) ? path + Name : std::string();
}

std::string GetSafeAttachmentFileName(const std::string& Name) {
  // A pure ASCII name is returned unchanged, whatever its length; the limits below apply to
  // encoded names only.
  if (!HasNonAsciiChars(Name, 0)) return Name;
  std::string encoded = URLEncode(Name);
  if (encoded.size() < kSafeNameLimit) return encoded;
  // The search includes path delimiters, so a dot counts as the start of an extension only if none
  // of them follows it.
  const size_t dot = encoded.find_last_of(".\\/:");
  std::string ext = dot != std::string::npos && encoded[dot] == '.' ? encoded.substr(dot) : std::string();
  if (ext.size() > kSafeExtensionMax) ext.clear();
  // The extension is taken off before the cut and put back afterwards. An encoded name of 200
  // bytes ending in ".pdf" leaves 196 bytes, is cut to 120 and ends with 124. An extension of more
  // than 16 bytes was cleared above and is cut together with the rest.
  encoded.resize(encoded.size() - ext.size());
  return encoded.substr(0, kSafeNameCut) + ext;
}

std::string ExtractFileNamePart(const std::string& Text) {
  // The colon counts as a delimiter too, so "C:a.txt" gives "a.txt". Text that ends in a delimiter
  // gives an empty name, which callers have to expect.
  const size_t at = Text.find_last_of("/\\:");
  return at == std::string::npos ? Text : Text.substr(at + 1);
}

bool IsSafeAttachmentName(const std::string& Name) {
  if (Name.empty() || Name == "." || Name == ".." || Name.find_first_of("/\\") != std::string::npos) return false;
  for (char c : Name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

// ---- the index ------------------------------------------------------------------------

bool HasAttachmentIndex(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                        const std::string& RevisionID) {
  // A files-path item has no index file to look for; its list is built from the database, so the
  // answer is yes without a check.
  if (IsFileFolderItemRef(ItemID)) return true;
  const std::string folder = GetAttachmentFilePath(Group, GroupID, ItemID, RevisionID, "", false);
  return !folder.empty() && FileExists(folder + kAttachmentIndexFile);
}

bool ParseAttachmentIndex(const std::string& Text, TAttachments& List) {
  List.clear();
  size_t from = 0;
  while (from < Text.size()) {
    size_t end = Text.find('\n', from);
    if (end == std::string::npos) end = Text.size();
    // Trimming takes off the "\r" that FormatAttachmentIndex writes before each "\n". A last line
    // without a line break is read as well.
    const std::string line = Trim(Text.substr(from, end - from));
    from = end + 1;
    if (line.empty()) continue;
    TAttachment a;
    // Splitting comes before decoding, so an encoded ";" inside a name does not break the fields.
    // "a.txt;T;100;5;Plan;;" gives name "a.txt", type "T", time 100, size 5, description "Plan"
    // and empty parameters.
    a.Name = Cut(URLDecode(GetToken(line, 0, ';')), kAttachmentTextMax);
    a.Type_ = Cut(URLDecode(GetToken(line, 1, ';')), kAttachmentTypeMax);
    a.Time = IndexNumber(GetToken(line, 2, ';'));
    a.Size = IndexNumber(GetToken(line, 3, ';'));
    a.Desc = Cut(URLDecode(GetToken(line, 4, ';')), kAttachmentTextMax);
    a.Params = Cut(URLDecode(GetToken(line, 5, ';')), kAttachmentTextMax);
    List.push_back(std::move(a));
  }
  // A missing, empty or blank index gives false, so callers cannot tell these cases apart.
  return !List.empty();
}

std::string FormatAttachmentIndex(const TAttachments& List) {
  std::string text;
  for (const TAttachment& a : List) {
    // Entries marked for deletion disappear here, when the text is written. The list in memory
    // still holds them.
    if (a.Delete) continue;
    text += URLEncode(a.Name) + ";" + URLEncode(a.Type_) + ";" + std::to_string(a.Time) + ";" + std::to_string(a.Size) +
            ";" + URLEncode(a.Desc) + ";" + URLEncode(a.Params) + ";" + kLineBreak;
  }
  return text;
}

bool ReadAttachmentIndexFile(const std::string& Path, TAttachments& List) {
  return ParseAttachmentIndex(LoadFileToString(Path, false, false, false), List);
}

bool LoadAttachmentIndex(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                         const std::string& RevisionID, TAttachments& List) {
  List.clear();
  if (!IsFileFolderItemRef(ItemID)) {
    const std::string folder = GetAttachmentFilePath(Group, GroupID, ItemID, RevisionID, "", false);
    return !folder.empty() && ReadAttachmentIndexFile(folder + kAttachmentIndexFile, List);
  }
  // The reference is checked before its parts are used, since IsFileFolderItemRef alone accepts
  // malformed ones.
  if (!IsWellFormedRef(ItemID)) return false;
  const std::string title = FilesPathItemTitle(RefField(ItemID, 1), RefField(ItemID, 2));
  if (title.empty()) return false;
  TAttachment disk;
  disk.Name = Cut(title, kAttachmentTextMax);
  disk.Desc = disk.Name;
  disk.Type_ = CalendarDefinition(kAttachmentFileKey);
  const std::string path = JoinUnder(DiskFolder(GroupID), title);
  // Size and time stay 0 when the title cannot be a file name or the file is missing; the entry is
  // listed all the same.
  if (!path.empty() && FileExists(path)) {
    disk.Size = static_cast<uint32_t>(std::max<int64_t>(FileSizeByNameUtf8(path, true), 0));
    disk.Time = FileUnixTime(path);
  }
  List.push_back(std::move(disk));
  TAttachments stored;
  // Called with the plain ids, this takes the store branch above. Its result is ignored, because
  // an item without stored entries is normal, and the disk entry still comes first.
  LoadAttachmentIndex(Group, RefField(ItemID, 1), RefField(ItemID, 2), "", stored);
  List.insert(List.end(), stored.begin(), stored.end());
  return true;
}

bool SaveAttachmentIndex(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                         const std::string& RevisionID, const TAttachments& List) {
  // A files-path item's folder is the user's disk folder: no index there,
  // and never removed from here.
  if (IsFileFolderItemRef(ItemID)) return false;
  const std::string folder = GetAttachmentFilePath(Group, GroupID, ItemID, RevisionID, "", true);
  if (folder.empty()) return false;
  const std::string text = FormatAttachmentIndex(List);
  // If the list has entries but all are marked as deleted, an empty index is written. This matters
  // when old revisions keep the folder alive: the deleted entries must not show up again. An empty
  // list writes nothing.
  if (!List.empty() && !SaveStringToFileCached(text, folder + kAttachmentIndexFile, false, false, true, true))
    return false;
  // With no entries left the item's folder is removed, unless it holds a revision folder, whose
  // files would be lost with it.
  if (text.empty() && !DirectoryExistsUtf8(folder + kRevisionFolder, true))
    DeleteDirectoryCached(folder.substr(0, folder.size() - 1), "*", true, false, nullptr);
  return true;
}

// ---- the change lock ----------------------------------------------------------------------

TAttachmentIndexLock::TAttachmentIndexLock(const std::string& ItemFolder, const std::string& OtherItemFolder)
    : FLock(iclAttachmentIndex, AbsoluteItemFolder(ItemFolder), AbsoluteItemFolder(OtherItemFolder)) {}

// A plain id and a files-path reference to the same item lock the same store folder, because
// AttachmentIndexFolder maps both to it.
TAttachmentIndexLock::TAttachmentIndexLock(TGroupSession& Group, const std::string& GroupID,
                                           const std::string& ItemID)
    : FLock(iclAttachmentIndex, AttachmentIndexFolder(Group, GroupID, ItemID)) {}

std::string AttachmentIndexFolder(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID) {
  if (!IsFileFolderItemRef(ItemID))
    return AbsoluteItemFolder(GetAttachmentFilePath(Group, GroupID, ItemID, "", "", false));
  // A malformed reference gives an empty folder instead of a path built from unchecked parts.
  if (!IsWellFormedRef(ItemID)) return std::string();
  return AbsoluteItemFolder(GetAttachmentFilePath(Group, RefField(ItemID, 1), RefField(ItemID, 2), "", "", false));
}

int32_t FindAttachment(const TAttachments& List, const std::string& Name) {
  // Names are compared byte for byte, so case matters and a stored name must be passed in its
  // encoded form. With duplicates the first one is found.
  for (size_t i = 0; i < List.size(); ++i)
    if (List[i].Name == Name) return static_cast<int32_t>(i);
  return -1;
}

std::string GetAttachmentList(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                              const std::string& RevisionID, const std::string& Filter) {
  std::string text;
  for (const char* column : kAttachmentColumns) text += std::string(column) + "&";
  text += kLineBreak;
  TAttachments list;
  LoadAttachmentIndex(Group, GroupID, ItemID, RevisionID, list);

  std::string nameFilter = URLParamValue(kAttNameFilter, Filter, '&', false, "", true);
  std::string typeFilter = URLParamValue(kAttTypeFilter, Filter, '&', false, "", true);
  // A revision may hold the file under another name, so a filter by name alone is replaced by one
  // for the file type. A type filter sent by the caller is left in force.
  if (!RevisionID.empty() && !nameFilter.empty() && typeFilter.empty()) {
    typeFilter = CalendarDefinition(kAttachmentFileKey);
    nameFilter.clear();
  }

  IGWConversionCalls& conversion = GWConversionCalls();
  bool source = false, thumbnail = false, queued = false;
  // Thumbnails concern the current state only, so the queue is not asked for a revision. Here,
  // source means that an entry can have a thumbnail, and thumbnail that one is already stored.
  if (RevisionID.empty() && conversion.IsThumbnailEnabledFolder(Group)) {
    const std::string thumbnailType = CalendarDefinition(kAttachmentThumbnailKey);
    for (size_t i = 0; i < list.size(); ++i) {
      if (conversion.IsThumbnailAtt(list, i)) {
        source = true;
        std::string path = GetSafeAttachmentPath(Group, GroupID, ItemID, "", list[i].Name, true);
        int32_t type = 0;
        // The queue is asked only until one document is found waiting, because a single flag
        // serves the whole list.
        if (!path.empty() && conversion.GetConversionType(ConfigFilePath(path, "", false), type) && !queued)
          queued = conversion.DocumentQueued(ConfigFilePath(path, "", false), GroupID, ItemID, type);
      }
      if (list[i].Type_ == thumbnailType) thumbnail = true;
    }
    // A missing thumbnail is started below, so the rows already report the item as queued.
    if (source && !thumbnail) queued = true;
  }

  for (const TAttachment& a : list) {
    if (!nameFilter.empty() && a.Name != nameFilter) continue;
    if (!typeFilter.empty() && a.Type_ != typeFilter) continue;
    // Each field ends with "&", the last one included, as in the header line. Encoding the text
    // fields keeps an "&" in a name from being read as a delimiter.
    text += URLEncode(a.Name) + "&" + URLEncode(a.Type_) + "&" + std::to_string(a.Time) + "&" + std::to_string(a.Size) +
            "&" + URLEncode(a.Desc) + "&" + URLEncode(a.Params) + "&" + (queued ? "1" : "0") + "&" + kLineBreak;
  }
  // This runs after the rows are built, so the answer shows the list as it was loaded. It looks at
  // the unfiltered list, so a filter that hides the source does not stop the thumbnail.
  if (source && !thumbnail && !list.empty()) conversion.ProcessThumbnail(list[0].Name, 0, Group, GroupID, ItemID);
  return text;
}

std::string LoadAttachmentData(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                               const std::string& RevisionID, const std::string& Name) {
  // Check is set so that a files-path item's stored entries are found too. A refused path gives
  // empty data, the same as an empty file.
  const std::string path = GetAttachmentFilePath(Group, GroupID, ItemID, RevisionID, Name, true);
  return path.empty() ? std::string() : LoadFileToString(path, false, true, false);
}

// ---- the conversion queue's defaults ---------------------------------------------------

bool IGWConversionCalls::PutToQueue(TGroupSession&, const std::string&, const std::string&, const std::string&,
                                    const std::string&, TGWConversionType) {
  return false;
}

bool IGWConversionCalls::IsThumbnailEnabledFolder(const TGroupSession&) { return false; }
bool IGWConversionCalls::IsThumbnailAtt(const TAttachments&, size_t) { return false; }
bool IGWConversionCalls::GetConversionType(const std::string&, int32_t&) { return false; }

bool IGWConversionCalls::DocumentQueued(const std::string&, const std::string&, const std::string&, int32_t) {
  return false;
}

// Unlike the other defaults this one answers true, although it starts nothing.
bool IGWConversionCalls::ProcessThumbnail(const std::string&, int32_t, TGroupSession&, const std::string&,
                                          const std::string&) {
  return true;
}

IGWConversionCalls& GWConversionCalls() {
  // The acquire pairs with the release in SetGWConversionCalls: a thread that sees the new pointer
  // also sees the object it points to fully built.
  IGWConversionCalls* served = gConversionServed.load(std::memory_order_acquire);
  return served ? *served : gConversionDefaults;
}

IGWConversionCalls* SetGWConversionCalls(IGWConversionCalls* Calls) {
  // Returns the object served before, so a caller can put it back; null brings back the defaults.
  // Callers of GWConversionCalls hold a plain reference, so the old object must outlive calls that
  // are still running.
  return gConversionServed.exchange(Calls, std::memory_order_acq_rel);
}

}  // namespace gs
