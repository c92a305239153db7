// Unit GWAttachmentStore: changes to the attachment store of GWAttachments.
// Stores a file under an item (from bytes or from a named file), keeping the
// item's "~index.dat", the mailbox quota and the directory cache in step;
// deletes some or all attachments of one or many items; moves an item's
// attachments when the item changes group or folder, to and from the disk
// folders of files-path folders.
//
// Names from requests ("AttName", "AttRename", "AttDesc") become file names
// only as their last path component, never "", "." or "..", and the joined
// path must stay inside the item's folder. A files-path folder's disk folder
// is touched only when it lies canonically under the configured files roots,
// and never through a symbolic link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/StringUnitLists.h"
#include "groupware/records/GWAttachments.h"

namespace gs {

// Store parameters.
inline constexpr const char* kAttNameParam = "AttName";
inline constexpr const char* kAttDescParam = "AttDesc";
inline constexpr const char* kAttConvertNameParam = "AttConvertName";
inline constexpr const char* kAttSkipValueParam = "AttSkipValue";
inline constexpr const char* kAttRenameParam = "AttRename";
inline constexpr const char* kAttTypeParam = "AttType";
inline constexpr const char* kAttTimeParam = "AttTime";
inline constexpr const char* kAttSizeParam = "AttSize";
inline constexpr const char* kAttParamsParam = "AttParams";
inline constexpr const char* kAttachmentPhotoKey = "ATTACHMENTPHOTO";
inline constexpr const char* kMimeTypeParam = "mimetype";
// What StoreAttachment answers when it queued a conversion instead.
inline constexpr const char* kConversionQueuedResult = "1";
// The box a stored photo above the size limit is reduced into.
inline constexpr int32_t kPhotoMaxSide = 300;
// Session LastError of a refused quota.
inline constexpr int32_t kGWErrorQuotaExceeded = 8;

// Stores Data (a file name when DataIsFile) as an attachment of the item.
// The stored name; "1" when a conversion was queued; empty on failure
// (quota refused: the session's LastError is 8).
std::string StoreAttachment(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                            const std::string& Params, std::string& Data, bool DataIsFile);
// Reduces a photo held in Data to 300 x 300 pixels and writes it to Path;
// Entry's Size and "mimetype" follow the reduced image.
bool ShrinkPhotoAttachment(TAttachment& Entry, std::string& Data, const std::string& Path);

// Deletes the attachments of an item: all, or the one named OnlyName,
// except those in KeptNames (";"-joined). True when an entry was
// considered. A file whose delete failed keeps its entry (and is logged).
bool DeleteAttachments(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                       const std::string& OnlyName, const std::string& KeptNames);
void DeleteItemAttachments(TGWSessionObject& Session, size_t GroupIndex, const std::string& GroupID,
                           const std::string& ItemID);
// Those of ItemIDs (in their order) that have an item folder.
std::unique_ptr<TAnsiStringList> FilterExistingAttachmentDirs(TGWSessionObject& Session, size_t GroupIndex,
                                                              const std::string& GroupID, const TAnsiStrings& ItemIDs);
void DeleteItemsAttachments(TGWSessionObject& Session, size_t GroupIndex, const std::string& GroupID,
                            const TAnsiStrings& ItemIDs);

// Whether the two group sessions keep their attachments in one folder.
bool SameAttachmentFolder(TGWSessionObject& Session, size_t GroupIndexA, size_t GroupIndexB,
                          const std::string& GroupIDA, const std::string& GroupIDB);
// Before an item moves: its attachment list when either side is a
// files-path folder, else an empty list.
void GetAttachmentsForMove(TGWSessionObject& Session, size_t SourceIndex, size_t TargetIndex,
                           const std::string& GroupID, const std::string& ItemID, TAttachments& List);
bool MoveItemAttachments(TGWSessionObject& Session, size_t SourceIndex, size_t TargetIndex,
                         const std::string& SourceGroupID, const std::string& TargetGroupID,
                         const std::string& SourceItemID, const std::string& TargetItemID, const TAttachments& List);
bool MoveAttachmentFolder(TGWSessionObject& Session, size_t SourceIndex, size_t TargetIndex,
                          const std::string& SourceGroupID, const std::string& TargetGroupID,
                          const std::string& SourceItemID, const std::string& TargetItemID);
bool MoveAttachmentFiles(TGWSessionObject& Session, size_t SourceIndex, size_t TargetIndex,
                         const std::string& SourceGroupID, const std::string& TargetGroupID,
                         const std::string& SourceItemID, const std::string& TargetItemID, const TAttachments& List);

// The disk folder of a files-path folder made canonical ("/"-ended) when it
// lies under the configured files roots and is no symbolic link itself;
// empty otherwise.
std::string ConfinedDiskFolder(const std::string& Folder);

}  // namespace gs
