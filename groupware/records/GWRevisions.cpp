/*
 * Keeps snapshots of an item's attachment folder in a subfolder of it: one folder per revision ID,
 * plus an index text with one encoded line per revision, newest on top. CreateItemRevision decides
 * whether a snapshot is due and under which ID and comment, and SaveItemRevision then hashes the
 * attachment index, lists the revision and copies the folder. Index writes go through
 * UpdateRevisionIndex, which holds one thread lock from reading to writing. Change detection
 * compares the hash in the top line with the current one, so new lines must keep going on top.
 */
#include "groupware/records/GWRevisions.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "config/ServerLocalization.h"
#include "crypto/MD5.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWItemLocks.h"
#include "groupware/records/GWResultText.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

constexpr const char* kRevLineBreak = "\r\n";
constexpr char kRevFieldEnd = '&';
constexpr const char* kRevTicketParam = "TICKET";
constexpr const char* kRevAttTypeColumn = "atttype";
constexpr const char* kRevAttDescColumn = "attdesc";
constexpr const char* kRevAttNameColumn = "attname";

// Holds thread lock 3 for one change of a revision index.
class TRevisionIndexLock {
public:
  TRevisionIndexLock() { ThreadLock(kRevisionsThreadLock, kRevisionsLockOwner); }
  ~TRevisionIndexLock() { ThreadUnlock(kRevisionsThreadLock); }
  TRevisionIndexLock(const TRevisionIndexLock&) = delete;
  TRevisionIndexLock& operator=(const TRevisionIndexLock&) = delete;
};

// Accepts a folder with or without its closing slash, so callers can append names directly. An
// empty path stays empty instead of turning into the root "/".
std::string RevItemDir(const std::string& ItemFolder) {
  return ItemFolder.empty() || ItemFolder.back() == '/' ? ItemFolder : ItemFolder + "/";
}

// The revision index bears the same file name as the item's own attachment index, one folder
// further down; mixing up the two paths would overwrite the attachment list.
std::string RevisionIndexPath(const std::string& ItemFolder) {
  return RevItemDir(ItemFolder) + kRevisionFolder + kAttachmentIndexFile;
}

// The lines of a text split at LF, trimmed, empty ones dropped.
std::vector<std::string> RevisionIndexLines(const std::string& Text) {
  TAnsiStringArray lines;
  SplitToArray(Text, '\n', lines, true);
  return lines;
}

std::string JoinRevisionLines(const std::vector<std::string>& Lines) {
  std::string text;
  for (const std::string& line : Lines) text += line + kRevLineBreak;
  return text;
}

bool WriteRevisionIndex(const std::string& ItemFolder, const std::string& Text) {
  return SaveStringToFile(Text, RevisionIndexPath(ItemFolder), false, false, true, true);
}

}  // namespace

// The field order is the file format and must match the positions in ParseRevisionLine. Encoding
// keeps separators inside a comment from splitting the line: ID a1, hash ff, time 100, owner u and
// comment "x&y" give "a1&ff&100&u&x%26y&" and a line break.
std::string FormatRevisionLine(const TRevisionInfo& Info) {
  std::string line;
  for (const std::string& field :
       {Info.ID, Info.Hash, std::to_string(Info.TimeStamp), Info.Owner, Info.Comment})
    line += URLEncode(field) + kRevFieldEnd;
  return line + kRevLineBreak;
}

TRevisionInfo ParseRevisionLine(const std::string& Line) {
  const auto field = [&](int32_t n) { return URLDecode(GetToken(Line, n, kRevFieldEnd)); };
  TRevisionInfo info;
  info.ID = field(0);
  info.Hash = field(1);
  info.TimeStamp = AnsiToInt(field(2));
  info.Owner = field(3);
  info.Comment = field(4);
  return info;
}

// Copies just the fields whose bits are set in Mask; the others keep what Target held.
void CopyRevisionFields(TRevisionInfo& Target, const TRevisionInfo& Source, uint32_t Mask) {
  if (Mask & rfID) Target.ID = Source.ID;
  if (Mask & rfHash) Target.Hash = Source.Hash;
  if (Mask & rfTimeStamp) Target.TimeStamp = Source.TimeStamp;
  if (Mask & rfOwner) Target.Owner = Source.Owner;
  if (Mask & rfComment) Target.Comment = Source.Comment;
}

std::string ReadRevisionIndex(const std::string& ItemFolder, bool NewestOnly, bool WithHeader, bool WithEmails,
                              TGWSessionObject* Session) {
  std::string result;
  if (WithHeader) result = std::string(kRevisionListHeader) + (WithEmails ? kRevisionEmailColumn : "") + kRevLineBreak;
  const std::string text = LoadFileToString(RevisionIndexPath(ItemFolder), false, true, false);
  // A blank index has to leave here: with no lines, the resize below would add an empty line
  // instead of cutting the list to the newest one.
  if (Trim(text).empty()) return result;
  std::vector<std::string> lines = RevisionIndexLines(text);
  if (NewestOnly) lines.resize(1);
  if (WithEmails) {
    // The owners' addresses in one pass over the sorted, distinct ids.
    std::vector<std::string> owners;
    for (const std::string& line : lines) owners.push_back(ParseRevisionLine(line).Owner);
    std::vector<std::string> ids = owners;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const std::vector<std::string> emails = GroupwareAPI().GetOwnerEmails(Session, ids);
    for (size_t i = 0; i < lines.size(); ++i) {
      // Each owner's place in the sorted ids is also the place of the address. Owners b, a, b give
      // ids a, b and positions 1, 0, 1. A shorter answer yields an empty field, so every line
      // still gets its extra column.
      const size_t at = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), owners[i]) - ids.begin());
      lines[i] += URLEncode(at < emails.size() ? emails[at] : std::string()) + kRevFieldEnd;
    }
  }
  return result + JoinRevisionLines(lines);
}

// Info is left untouched when the index has no line.
bool GetLatestRevision(const std::string& ItemFolder, TRevisionInfo& Info) {
  const std::string line = Trim(ReadRevisionIndex(ItemFolder, true, false, false, nullptr));
  if (line.empty()) return false;
  Info = ParseRevisionLine(line);
  return true;
}

// An empty RevisionID puts Info on top as a new line and ignores Mask. Otherwise the matching line
// is changed in place, keeping its position; if none matches, AddWhenMissing puts the whole of
// Info on top, again regardless of Mask. Exceptions come back as false.
bool UpdateRevisionIndex(const std::string& ItemFolder, const std::string& RevisionID, const TRevisionInfo& Info,
                         uint32_t Mask, bool AddWhenMissing) {
  try {
    // Held across both the read and the write: two changes working from the same old text would
    // otherwise lose one of the lines.
    TRevisionIndexLock lock;
    const std::string text = ReadRevisionIndex(ItemFolder, false, false, false, nullptr);
    if (RevisionID.empty()) return WriteRevisionIndex(ItemFolder, FormatRevisionLine(Info) + text);
    std::vector<std::string> lines = RevisionIndexLines(text);
    // Runs from the oldest line up, so of several lines with the same ID the lowest is changed.
    // Testing before the decrement lets the unsigned index stop at 0 and skips an empty list.
    for (size_t i = lines.size(); i-- > 0;) {
      TRevisionInfo line = ParseRevisionLine(lines[i]);
      if (line.ID != RevisionID) continue;
      CopyRevisionFields(line, Info, Mask);
      // The formatted line brings its own line break, which must go because JoinRevisionLines adds
      // one.
      lines[i] = Trim(FormatRevisionLine(line));
      return WriteRevisionIndex(ItemFolder, JoinRevisionLines(lines));
    }
    return AddWhenMissing && WriteRevisionIndex(ItemFolder, FormatRevisionLine(Info) + text);
  } catch (...) {
    return false;
  }
}

bool AppendRevision(const std::string& ItemFolder, const TRevisionInfo& Info) {
  return UpdateRevisionIndex(ItemFolder, std::string(), Info, 0, false);
}

// Hashes the text of the attachment index, not the attached files. Lower case matters because the
// result is compared exactly with the stored hash.
std::string GetAttachmentIndexHash(const std::string& ItemFolder) {
  return LowerCaseAscii(
      MD5String(LoadFileToString(RevItemDir(ItemFolder) + kAttachmentIndexFile, false, true, false), true));
}

// An item without any revision counts as changed, so its first automatic revision is made.
bool AttachmentsChangedSinceRevision(const std::string& ItemFolder) {
  TRevisionInfo latest;
  return !GetLatestRevision(ItemFolder, latest) || latest.Hash != GetAttachmentIndexHash(ItemFolder);
}

// Returns the ID of the revision, or an empty string when nothing was listed. A given RevisionID
// must pass IsRevisionID, since it becomes a folder name; an empty one gets a new ID. The
// attachment index lock is taken before the revision index lock, an order other code must keep to
// avoid a deadlock.
std::string SaveItemRevision(const std::string& ItemFolder, const std::string& OwnerID, const std::string& Comment,
                             const std::string& RevisionID) {
  if (ItemFolder.empty() || (!RevisionID.empty() && !IsRevisionID(RevisionID))) return std::string();
  const std::string folder = RevItemDir(ItemFolder);
  // The hash, the "~rev/" folder and the copy see one state of the item's
  // index, and a delete that empties the item sees the new "~rev/" folder.
  const TAttachmentIndexLock lock(folder);
  TRevisionInfo info;
  info.ID = RevisionID.empty() ? NewGroupwareID() : RevisionID;
  info.Hash = GetAttachmentIndexHash(folder);
  info.TimeStamp = static_cast<int32_t>(std::time(nullptr));
  info.Owner = OwnerID;
  info.Comment = Comment;

  const std::string revisions = folder + kRevisionFolder, target = revisions + info.ID + "/";
  // Noted before the folders are created, so that a failed listing removes just those this call
  // made.
  const bool hadRevisions = DirectoryExistsUtf8(revisions, true), hadTarget = DirectoryExistsUtf8(target, true);
  if (!EnsureDirectory(target, true)) return std::string();
  // For an existing line the mask leaves out rfOwner, so the first owner stays while hash, time
  // and comment are renewed. A line added because the ID was missing does take the owner.
  const bool listed = RevisionID.empty()
                          ? AppendRevision(folder, info)
                          : UpdateRevisionIndex(folder, RevisionID, info, rfHash | rfTimeStamp | rfComment, true);
  if (!listed) {
    // A revision the index does not hold would never be found again.
    if (!hadTarget) ::rmdir(target.c_str());
    // Comes after the target's removal because rmdir takes only empty folders.
    if (!hadRevisions) ::rmdir(revisions.c_str());
    return std::string();
  }
  CopyDirectoryCached(folder, target, "", false, false, false, nullptr, false);
  return info.ID;
}

bool IsRevisionFolder(const TGWSessionObject& Session, size_t GroupIndex) {
  return GroupIndex < Session.GroupSessions.size() &&
         Session.GroupSessions[GroupIndex].FolderType == CalendarDefinition(kEventClassFileKey);
}

// A signed-in session follows its own setting. An anonymous one follows that of the ticket's
// issuer, and counts as off when there is no issuer or the issuer's parameters can't be read.
bool IsAutoRevisionOn(TGWSessionObject& Session, size_t GroupIndex) {
  if (!Session.Anonymous) return Session.OwnerParams.AutoRevisionMode != 0;
  if (GroupIndex >= Session.GroupSessions.size() || Session.GroupSessions[GroupIndex].TicketIssuer.empty())
    return false;
  IGroupwareAPI& api = GroupwareAPI();
  TOwnerParams params;
  return api.GetOwnerParams(api.GetOwnerEmail(&Session, Session.GroupSessions[GroupIndex].TicketIssuer), params) &&
         params.AutoRevisionMode != 0;
}

// Force skips both the setting and the change test and is the one case that uses Comment;
// automatic revisions take a localized text. False can also mean that no revision was due.
bool CreateItemRevision(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID, bool Force,
                        const std::string& Comment) {
  const std::string folder = GetItemAttachmentFolder(Session, GroupIndex, ItemID);
  if (folder.empty()) return false;
  const std::string owner = GetLockOwnerID(Session, GroupIndex);
  if (Force) return !SaveItemRevision(folder, owner, Comment, std::string()).empty();
  if (!IsAutoRevisionOn(Session, GroupIndex)) return false;

  std::string comment, revisionID;
  if (IsFilesFolder(Session, GroupIndex)) {
    std::string lockOwner, hash, info;
    int32_t mask = 0;
    if (GetItemLock(Session, GroupIndex, ItemID, lockOwner, mask, hash, info) && !lockOwner.empty() &&
        (mask & kWebDAVLockAppBit)) {
      // The lock's hash serves as the revision ID, so repeated saves under the same hash renew one
      // revision instead of adding one each time.
      revisionID = hash;
      comment = TServerLocalization::GetString(kWebDAVAutoRevisionKey, std::string());
    }
  }
  if (!AttachmentsChangedSinceRevision(folder)) return false;
  if (comment.empty()) comment = TServerLocalization::GetString(kNormalAutoRevisionKey, std::string());
  return !SaveItemRevision(folder, owner, comment, revisionID).empty();
}

// Returns the description of the first attachment row of the file type, or an empty string.
// TicketURL is set only when that description is not empty, so callers should not rely on it
// otherwise.
std::string GetFileItemAttachment(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID,
                                  std::string* TicketURL) {
  if (GroupIndex >= Session.GroupSessions.size()) return std::string();
  const std::string& group = Session.GroupSessions[GroupIndex].GroupSessionID;
  IGroupwareAPI& api = GroupwareAPI();
  std::string rows = api.GetItemAttachmentList(group, ItemID);
  THeaderIndexList header;
  if (!ParseResultHeader(rows, header, false)) return std::string();
  const std::string fileType = CalendarDefinition(kAttachmentFileKey);
  std::string result, name;
  for (const std::string& row : RevisionIndexLines(rows))
    if (GetResultField(row, kRevAttTypeColumn, header) == fileType) {
      result = GetResultField(row, kRevAttDescColumn, header);
      name = GetResultField(row, kRevAttNameColumn, header);
      break;
    }
  if (!result.empty() && TicketURL) *TicketURL = api.GetAttachment(group, ItemID, name, kRevTicketParam);
  return result;
}

}  // namespace gs
