// Unit GWItemQueries: steps the item calls of the groupware API share: a
// caller's condition and list options made ready for a list statement (the
// condition read and rewritten by GWItemFilter, with its tag and bit-test
// markers), the list of a union folder, the attribute rows of an item and
// their storage in URL-encoded chunks, the system columns of written items,
// the lookup of a note by its title, tag-link deletes and the display name
// of a group address.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/records/CalendarDB.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/sessions/GWItemFilter.h"

namespace gs {

// LastError codes of the item calls.
inline constexpr int32_t kItemErrRights = 3;
inline constexpr int32_t kItemErrDatabase = 4;
inline constexpr int32_t kItemErrParams = 5;
inline constexpr int32_t kItemErrInfo = 15;

inline constexpr const char* kEventItemTableName = "GW_Events";
inline constexpr const char* kContactItemTableName = "GW_ContactItems";
inline constexpr const char* kAttributeTable = "GW_ItemAttributes";
// The refusal of a caller's condition: the reason and the condition with
// its literals masked.
inline constexpr const char* kItemFilterRefusedText = "Item condition refused (%s): %s";

// List-option keys (compared after lowering A-Z).
inline constexpr const char* kListOrderKey = "order";
inline constexpr const char* kListLimitKey = "limit";
inline constexpr const char* kListPositionKey = "position";
inline constexpr const char* kListTZKey = "use_tzid";
inline constexpr const char* kListPrivateBusyKey = "private_busy";

// Attribute data is stored URL-encoded in chunks of this many characters.
inline constexpr size_t kAttributeChunkSize = 255;

// The list options ("key=value" items separated by ";") into Attributes:
// the order only as a list of OrderColumns (else none), numbers 0 when not
// numeric; an item with an empty key ends the reading.
void ReadListOptions(const std::string& ListOptions, const std::vector<std::string>& OrderColumns,
                     TResultAttributes& Attributes);

// A caller's condition on rows of Table, rewritten ("And " + condition, or
// empty). Refused: False, Filter emptied, LastError 5 and a log line.
bool CheckSessionFilter(TGWSessionObject& Session, std::string& Filter, const TItemFilterGrammar& Grammar);

// Makes Filter (a condition on the event table, or the contact table unless
// IsEvent) ready to follow a list statement of the group session GroupIndex:
// "And " + the rewritten condition, with "{TAG}" and "{BITAND}" markers
// expanded (both refused when GroupIndex is -1). With Reset the list options
// are read into Attributes afresh. False when the condition was refused
// (Filter empty, LastError 5, logged).
bool PrepareItemFilter(TGWSessionObject& Session, int32_t GroupIndex, bool IsEvent, std::string& Filter,
                       const std::string& ListOptions, TResultAttributes& Attributes, bool Reset);

// ---- attribute rows and their data chunks

// Encoded data cut into stored chunks of kAttributeChunkSize characters;
// empty data is one empty chunk.
std::vector<std::string> SplitAttributeChunks(const std::string& Encoded);

// Gathers attribute rows that come one per data chunk, ordered by
// attribute: each run of rows of one attribute becomes one line, the line
// of its first row followed by its chunks (each trimmed) joined, and "&".
class TAttributeChunkReader {
public:
  // Whether a row of that attribute starts a new run.
  bool StartsRun(const std::string& AtrID) const { return !FOpen || AtrID != FAtrID; }
  // A new run: Line is the first row's line without the data column.
  void BeginRun(const std::string& AtrID, std::string Line);
  void AddChunk(std::string_view Chunk);
  // The finished lines (the open run closed).
  void Finish(TAnsiStringList& Lines);
  // The URL-decoded data of the last run.
  std::string LastData() const;

private:
  void CloseRun();
  std::string FAtrID, FLine, FData, FLastData;
  bool FOpen = false;
  std::vector<std::string> FLines;
};

// The grammar of a condition on attribute rows (no markers).
TItemFilterGrammar AttributeFilterGrammar();
// The attribute rows of an item as result text (Filter: a condition on the
// attribute table, refused like a list condition; empty result then). With
// data, one line per attribute with its encoded data as the last column;
// DecodeData gives instead the decoded data of the last attribute.
std::string GetItemAttributeRows(const std::string& ItemID, const std::string& Filter, bool WithData,
                                 bool DecodeData);
// The same with a condition already checked ("And (...)" or empty).
std::string ReadItemAttributeRows(const std::string& ItemID, const std::string& Condition, bool WithData,
                                  bool DecodeData);
// Deletes an attribute of the item (AtrID), the attributes of one type
// (AtrType) or, both empty, all of them, data first, in one session
// transaction.
bool DeleteItemAttribute(TGWSessionObject& Session, const std::string& ItemID, const std::string& AtrID,
                         const std::string& AtrType = std::string());
// Stores an attribute (replacing AtrID's when given, else under a new id)
// with Data URL-encoded in chunks; its id, empty on failure.
std::string StoreItemAttribute(TGWSessionObject& Session, const std::string& ItemID, const std::string& AtrType,
                               const std::string& Data, const std::string& AtrParam, std::string AtrID);
// Whether the item (of either item table) belongs to the group of entry
// GroupIndex.
bool IsItemOfGroup(const TGWSessionObject& Session, int32_t GroupIndex, const std::string& ItemID);

// ---- items

// The system columns of a written item: on insert a write-parameter text
// ("&"-joined pairs), on update an SQL assignment list; IDPrefix "EVN" or
// "ITM", Prefix "Evn" or "Itm".
std::string BuildSystemFields(const TGWSessionObject& Session, int32_t GroupIndex, const std::string& IDPrefix,
                              const std::string& Prefix, bool IsInsert, int64_t EditTime);
// The note of the group session whose title is Title (trimmed, URL-encoded,
// cut to 255 characters); empty when none.
std::string FindNoteID(const std::string& Title, const std::string& GroupSessionID);
// Drops the tag links of an item.
bool DeleteItemTagLinks(TGWSessionObject& Session, const std::string& ItemID);

// ---- folder-wide statements

// The statement Key with its values as quoted literals and Condition (an
// "And ..." condition already checked, or empty) right after the last of
// them, so that it narrows the sub-select the folder's values stand in.
// Empty when the key has no text or the values do not match its slots.
std::string FormatFolderStatement(const char* Key, std::initializer_list<std::string> Values,
                                  const std::string& Condition);
// "And (" + Condition + ")" for a condition with or without its leading
// "And ", so that an "Or" in it cannot reach past it; empty for none.
std::string GroupedCondition(const std::string& Condition);
// The attributes (data first) and the tag links of the items of a folder
// (Extra: a checked condition on the item table, or empty), in the
// session's transaction.
bool DeleteFolderItemAttributes(TGWSessionObject& Session, const std::string& GroupID, const std::string& Folder,
                                const std::string& Extra, bool IsEvent);
bool DeleteFolderTagLinks(TGWSessionObject& Session, const std::string& GroupID, const std::string& Folder,
                          const std::string& Extra, bool IsEvent);
// "Name;Shown" shows as Shown, else as Name, else as the address's local
// part; the first letter raised when it is a to z.
std::string GroupDisplayName(const std::string& Name, const std::string& Email);

}  // namespace gs
