// Unit GWEventList: the event list of a folder session as one query, with
// a per-row hook that fills what the database cannot: the display path of
// an item's folder in another group, the item owner's address and the
// extras of link items (rows that stand for another event, a file item or
// a web meeting). Also here: whether an item is the session owner's (asked
// by item id, cached per group session), creating link items, and an
// event's recurrence id.
#pragma once

#include <cstdint>
#include <string>

#include "groupware/records/GroupwareAPI.h"
#include "groupware/records/GWResultText.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

class TAnsiStringList;
class TCDBQuery;

// Computed columns a caller may ask for, and the columns they need.
inline constexpr const char* kFolderColumn = "evnfolder";
inline constexpr const char* kContactFolderColumn = "itmfolder";
inline constexpr const char* kGroupColumn = "evngrp_id";
inline constexpr const char* kContactGroupColumn = "itmgrp_id";
inline constexpr const char* kOwnerEmailColumn = "evnowneremail";
inline constexpr const char* kOwnerIDColumn = "evnown_id";
inline constexpr const char* kLinkExtrasColumn = "evnlinkextras";
inline constexpr const char* kLinkIDColumn = "evnlinkid";
inline constexpr const char* kLinkClassColumn = "evnclass";

// Flags of QueryEventList: 4 keeps the folder session as it is; the rest
// goes to the folder filter.
inline constexpr int32_t kEventListNoRefresh = 4;

// What QueryEventList hands the query layer: the lines, the session and
// which computed columns the hook fills (each looked up on the first row).
struct TResultRowHook {
  TAnsiStringList* Lines = nullptr;
  TGWSessionObject* Session = nullptr;
  int64_t GroupIndex = 0;
  void (*Callback)(TResultRowHook& Hook, TCDBQuery* Query, std::string& Row) = nullptr;
  bool FolderOn = false, FolderSeen = false;
  int32_t GroupColumn = -1, FolderColumn = -1;
  bool OwnerOn = false, OwnerSeen = false;
  int32_t OwnerEmailColumn = -1, OwnerIdColumn = -1;
  bool LinkOn = false, LinkSeen = false;
  int32_t LinkExtrasColumn = -1, LinkIdColumn = -1, LinkClassColumn = -1;
};

// Whether every name of the ","-list is a column of the event table or a
// computed one (the names go into statements as they are).
bool KnownEventColumns(const std::string& Fields);
// ", name" for each column of Fields that the select list of Select
// lacks; computed ones as empty texts under their name.
std::string EventExtraColumns(const std::string& Fields, const std::string& Select);
// The statement with the columns put before its first FROM.
std::string InsertColumns(const std::string& Statement, const std::string& Columns);
// The event list of a group session: Template (a list statement ending in
// the group condition) with the requested Fields added to its columns and
// Filter (a caller's condition, Extra its list options) appended; with
// CountOnly the count statement's text as it comes. Others' private and
// confidential rows leave masked unless the session administers the
// folder. Empty on failure (LastError set).
void QueryEventList(std::string& Result, const std::string& GroupSessionID, const std::string& Filter,
                    const std::string& Fields, const std::string& Template, const std::string& Extra,
                    bool CountOnly, int32_t Flags);
// The hook's callback: rewrites the computed columns of Row in place.
void EventRowCallback(TResultRowHook& Hook, TCDBQuery* Query, std::string& Row);
// The extras of a link row of class Class linking LinkID; empty for a
// class that is no link class.
void GetLinkExtras(std::string& Extras, TGWSessionObject& Session, size_t GroupIndex, const std::string& Class,
                   const std::string& LinkID);
// A link item in the group session to an event or a file item (not to a
// locked one); False when none was made.
bool AddEventLinkItem(TGWSessionObject& Session, size_t GroupIndex, const std::string& EventID);
// A link item to a web meeting; False when none was made.
bool AddWebMeetingLink(TGWSessionObject& Session, size_t GroupIndex, const std::string& MeetingID, uint8_t LinkType);
// The event's recurrence id (and, when Class is given, its class).
void GetEventRecurrenceID(std::string& RecurrenceID, const std::string& EventID, std::string* Class);
// Whether the item is the session owner's or lies in the owner's primary
// group; the last answer is kept per group session. An empty id is no
// item: False.
bool IsOwnerItem(TGWSessionObject& Session, const std::string& GroupSessionID, size_t GroupIndex,
                 const std::string& ItemID);

}  // namespace gs
