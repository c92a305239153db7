// Unit GWAttachments: where the attachment files of groupware items live,
// the names they are stored under, and the index file "~index.dat" kept in
// each item's folder, read and written, listed as result text.
//
// Layout: a group's attachment root (in the owner's mailbox under
// "~gw/attachments/" + group id, or in the shared attachment folder + group
// id), an item folder per item below it, the files and "~index.dat" in the
// item folder, revisions under "~rev/". Items of files-path folders are
// addressed by a reference "?" + group id + "?" + item id; their file lies in
// the folder's disk folder. Paths are written with "/"; "\" in stored
// references is read as "/".
//
// Names and ids become paths only when they have their forms: an item id of
// 12 lower-case hex digits, a revision id of that form or 32 hex digits, an attachment
// name that is no "", "." or ".." and holds no "/", "\" or control byte;
// the joined path must stay under the item's folder. Anything else gives
// no path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "groupware/records/GWItemChangeLocks.h"
#include "groupware/records/GroupwareAPI.h"

namespace gs {

inline constexpr const char* kAttachmentIndexFile = "~index.dat";
inline constexpr const char* kRevisionFolder = "~rev/";
inline constexpr const char* kMailboxAttachmentsFolder = "~gw/attachments/";
// Definition keys of the attachment classes.
inline constexpr const char* kAttachmentFileKey = "ATTACHMENTFILE";
inline constexpr const char* kAttachmentThumbnailKey = "ATTACHMENTTHUMBNAIL";
// Room of the index entries' texts.
inline constexpr size_t kAttachmentTextMax = 255;
inline constexpr size_t kAttachmentTypeMax = 63;

// One attachment of an item.
struct TAttachment {
  std::string Name;   // file name in the item folder
  std::string Type_;  // class letter ("F" file, "T" thumbnail, ...)
  uint32_t Time = 0;  // Unix seconds
  uint32_t Size = 0;
  std::string Desc;
  std::string Params;   // name=value pairs joined by "&"
  bool Delete = false;  // dropped at the next save
};
using TAttachments = std::vector<TAttachment>;

// ---- references and paths -----------------------------------------------------------

// A revision id: a groupware id, or the 32 hex digits of a lock hash (a
// WebDAV client's revision).
bool IsRevisionID(const std::string& Text);
// An id of at least 2 characters starting with "?".
bool IsFileFolderItemRef(const std::string& ItemID);
bool IsIndexOnlyAttachmentItem(const TGroupSession& Group, const std::string& GroupID, const std::string& ItemID);
// For a files-path folder session: ItemRef becomes "?" + GroupRef + "?" +
// ItemRef and GroupRef the folder's disk path (ending in "/").
void MapFileFolderAttachmentRef(const TGWSessionObject& Session, size_t GroupIndex, std::string& GroupRef,
                                std::string& ItemRef);
// Fills the group session's attachment root when it is empty (moving a
// group's old shared folder into the owner's mailbox once).
void PrepareAttachmentRoot(TGroupSession& Group, const std::string& GroupID);
// The item folder, or the named file in it or in one of its revisions; ""
// when an id or the name does not have its form.
std::string GetAttachmentFilePath(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                                  const std::string& RevisionID, const std::string& Name, bool Check);
// The same with the name in the form it is stored under.
std::string GetSafeAttachmentPath(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                                  const std::string& RevisionID, const std::string& Name, bool Check);
// The item folder of the session's group, absolute.
std::string GetItemAttachmentFolder(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID);
// Folder + "~rev/" [+ revision id + "/" [+ the file]]: with a name, the
// named file when it exists in the revision, else the revision's first
// file entry of its index, else the name.
std::string GetRevisionPath(const std::string& Folder, const std::string& RevisionID, const std::string& Name);
// The name a file is stored under: names with a byte of 128 or more are
// URL-encoded and, when that is 128 characters or more, cut to 120 before
// the extension.
std::string GetSafeAttachmentFileName(const std::string& Name);
// The part after the last "/", "\" or ":".
std::string ExtractFileNamePart(const std::string& Text);
// Whether Name may become a file name in an item folder.
bool IsSafeAttachmentName(const std::string& Name);

// ---- the index ------------------------------------------------------------------------

bool HasAttachmentIndex(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                        const std::string& RevisionID);
// The entries of an index text (lines of six ";"-ended fields); True when it
// held a line.
bool ParseAttachmentIndex(const std::string& Text, TAttachments& List);
// The index text of the entries not marked Delete.
std::string FormatAttachmentIndex(const TAttachments& List);
bool ReadAttachmentIndexFile(const std::string& Path, TAttachments& List);
bool LoadAttachmentIndex(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                         const std::string& RevisionID, TAttachments& List);
// Writes the index (through a temporary file and a rename); an item folder
// left without attachments and revisions is removed. False when the index
// could not be written (the old one then stays) or the item has no folder
// of its own (a files-path reference).
bool SaveAttachmentIndex(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                         const std::string& RevisionID, const TAttachments& List);
// Keeps one change to an item's attachments (read the index, change files
// and entries, write the index or remove the emptied item folder) apart
// from every other change to the same item, across threads and service
// processes: without it two writers each save the list they read and one
// writer's entries vanish.
class TAttachmentIndexLock {
public:
  // The lock of the item folder(s) given (absolute or not, "/"-ended or
  // not); an empty path takes nothing.
  explicit TAttachmentIndexLock(const std::string& ItemFolder, const std::string& OtherItemFolder = std::string());
  // The lock of the item whose index LoadAttachmentIndex reads (for a
  // files-path reference, the stored item it names).
  TAttachmentIndexLock(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID);

private:
  TItemChangeLock FLock;
};
// The folder whose "~index.dat" holds the item's stored entries, absolute
// and "/"-ended; "" when the item has none.
std::string AttachmentIndexFolder(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID);

// The first entry named exactly Name (case counts); -1 when none.
int32_t FindAttachment(const TAttachments& List, const std::string& Name);
// Result text of the item's attachments: "AttName", "AttType", "AttTime",
// "AttSize", "AttDesc", "AttParams", "AttQueued".
std::string GetAttachmentList(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                              const std::string& RevisionID, const std::string& Filter);
// The file's bytes; empty when it cannot be read.
std::string LoadAttachmentData(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                               const std::string& RevisionID, const std::string& Name);

// ---- the conversion queue, as the listing asks it ----------------------------------------

// Kinds of queued document conversions.
enum TGWConversionType : uint8_t { gwctOfficeToPDF, gwctPDFToImage, gwctHTMLToImage, gwctConvert };

// What the listing and the store ask of the document conversion; the
// conversion unit serves it. Until then no folder has thumbnails and
// nothing is queued.
class IGWConversionCalls {
public:
  virtual ~IGWConversionCalls() = default;
  // Queues a conversion of OriginalFile; False when it was queued already
  // (or, by default, when nothing can be queued).
  virtual bool PutToQueue(TGroupSession& Group, const std::string& OriginalFile, const std::string& GroupID,
                          const std::string& ObjectID, const std::string& Data, TGWConversionType Type);
  virtual bool IsThumbnailEnabledFolder(const TGroupSession& Group);
  virtual bool IsThumbnailAtt(const TAttachments& List, size_t Index);
  virtual bool GetConversionType(const std::string& AttName, int32_t& Type);
  virtual bool DocumentQueued(const std::string& OriginalFile, const std::string& GroupID, const std::string& ObjectID,
                              int32_t Type);
  virtual bool ProcessThumbnail(const std::string& AttName, int32_t Index, TGroupSession& Group,
                                const std::string& GroupID, const std::string& ObjectID);
};
IGWConversionCalls& GWConversionCalls();
// Serves Calls (nullptr: the defaults); gives the one served before.
IGWConversionCalls* SetGWConversionCalls(IGWConversionCalls* Calls);

}  // namespace gs
