// Unit GWVersitAttachments: the attachments of a versit object against the
// attachment store of its item. Export lists the stored files into the
// object as WebDAV links (or their contents when embedding is asked) and a
// stored contact photo into the card; import brings the stored files in line
// with the object's list: links into this item keep their files, links into
// another item of the owner copy that file, "cid:" references take their
// part from a MIME file the server made, and contents and other links are
// stored anew.
#pragma once

#include <cstddef>
#include <string>

#include "groupware/records/GroupwareAPI.h"
#include "versit/VersitRecords.h"

namespace gs {

class TvCard;
class TvNote;

inline constexpr const char* kAttachmentURLKey = "ATTACHMENTURL";
inline constexpr const char* kDefaultAttachmentMimeType = "application/octet-stream";
inline constexpr const char* kContactPictureName = "ContactPicture.jpg";
inline constexpr const char* kURLFileExtension = ".url";
inline constexpr const char* kCIDPrefix = "cid:";

// Appends the item's stored files ("F") and links ("U") to Attachments;
// with Card a stored photo fills its Photo (reduced to 300 x 300 JPEG above
// the photo size limit) instead. Embed carries file contents as binary.
void LoadVersitAttachments(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID,
                           TvAttachments& Attachments, TvCard* Card, bool Embed);
// Makes the item's stored attachments match Attachments (and stores the
// card's photo); ItemModified becomes True when content was stored or
// copied. Params may name the MIME file of "cid:" parts (";CIDFILE=").
void StoreVersitAttachments(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID,
                            TvAttachments& Attachments, bool& ItemModified, TvCard* Card, const std::string& Params);
// Stores the content of an imported file item (ItemID the written item)
// in place of whatever it held.
void SaveFileNoteContent(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID, const TvNote& Note);
// Splits a WebDAV attachment URL: Name its last segment, Item the one
// before, Folder the path between BaseURL (the owner's attachment base)
// and the item, with "\" separators; all URL-decoded, cut at "?".
void ParseAttachmentURL(const std::string& URL, const std::string& BaseURL, std::string& Name, std::string* Item,
                        std::string* Folder);
// Copies the stored file Name of SourceItem (of the group session
// SourceSession) over TargetPath; False when there is none.
bool CopyItemAttachmentFile(const std::string& SourceSession, const std::string& SourceItem, const std::string& Name,
                            const std::string& TargetPath);
// The MIME file a ";CIDFILE=" value names when the server made it: a
// regular file of this process's user in the service's temporary folder;
// empty (and logged) for anything else.
std::string ConfinedCIDFile(const std::string& Value);

}  // namespace gs
