/*
 * Decides which event rows of a result a session may see in full and blanks the others down to
 * their busy columns. MaskPrivateRows walks the result text, asks IsMaskedRow about each row and
 * replaces the masked ones with what BuildBusyRow returns. A row is masked when it is private or
 * confidential and neither ownership nor a ticket opens it. Rows are texts whose fields end in
 * "&", located through the header index.
 */
#include "groupware/sessions/GWOwnership.h"

#include <algorithm>

#include "Components/Lib/StringUnitLists.h"
#include "groupware/records/GWAttachmentAccess.h"
#include "groupware/records/GWEventValues.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"

namespace gs {

namespace {

constexpr char kRowFieldEnd = '&';

bool IsBusyColumn(const std::string& Name) {
  return std::find(std::begin(kBusyColumns), std::end(kBusyColumns), Name) != std::end(kBusyColumns);
}

}  // namespace

std::string ResultFieldAt(const std::string& Row, int32_t Position) {
  size_t at = 0;
  for (int32_t i = 0; i < Position; ++i) {
    at = Row.find(kRowFieldEnd, at);
    // Fewer fields than asked for gives an empty string. For "a&b&c&" and position 1, at moves to
    // 2, the next mark is at 3, and "b" is returned.
    if (at == std::string::npos) return std::string();
    ++at;
  }
  const size_t end = Row.find(kRowFieldEnd, at);
  return Row.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string ItemColumnPrefix(const TGWSessionObject& Session, size_t GroupIndex) {
  // An index out of range falls back to the event prefix.
  return GroupIndex < Session.GroupSessions.size() && !IsEventFolderType(Session.GroupSessions[GroupIndex].FolderType)
             ? "ITM"
             : "EVN";
}

bool IsOwnItemRow(const TGWSessionObject& Session, size_t GroupIndex, const std::string& Row,
                  const THeaderIndexList& Header) {
  // Comes first, so an anonymous session owns nothing, whatever ids it carries.
  if (Session.Anonymous) return false;
  const std::string prefix = ItemColumnPrefix(Session, GroupIndex);
  const std::string owner = GetResultField(Row, prefix + "OWN_ID", Header);
  if (!owner.empty() && owner == Session.OwnerID) return true;
  if (Session.GroupSessions.empty()) return false;
  const std::string group = GetResultField(Row, prefix + "GRP_ID", Header);
  // Compared with the session's first group, not the one at GroupIndex. An empty group id never
  // matches.
  return !group.empty() && group == Session.GroupSessions.front().GroupID;
}

bool IsTicketItemRow(const TGWSessionObject& Session, size_t GroupIndex, const std::string& Row,
                     const THeaderIndexList& Header) {
  if (GroupIndex >= Session.GroupSessions.size() || Session.GroupSessions[GroupIndex].TicketID.empty()) return false;
  return TicketGrantsItem(Session, GroupIndex, GetResultField(Row, ItemColumnPrefix(Session, GroupIndex) + "_ID", Header));
}

std::string BuildBusyRow(const std::string& Row, const THeaderIndexList& Header) {
  std::string busy;
  for (const THeaderIndexEntry& column : Header) {
    if (IsBusyColumn(column.Header)) busy += ResultFieldAt(Row, column.Index);
    // Added for blanked columns too, so later values keep their field positions: with the middle
    // column not a busy one, "5&x&7&" becomes "5&&7&".
    busy += kRowFieldEnd;
  }
  return busy;
}

bool IsMaskedRow(const TGWSessionObject& Session, size_t GroupIndex, const std::string& Row,
                 const THeaderIndexList& Header) {
  const std::string shareType = GetResultField(Row, "EvnShareType", Header);
  if (shareType != EventLetter("EVENTPRIVATE") && shareType != EventLetter("EVENTCONFIDENTIAL")) return false;
  return !IsOwnItemRow(Session, GroupIndex, Row, Header) && !IsTicketItemRow(Session, GroupIndex, Row, Header);
}

void MaskPrivateRows(const TGWSessionObject& Session, size_t GroupIndex, TAnsiStringList& Lines) {
  // Admin rights on the group leave every row readable, and a text of fewer than two lines has no
  // rows below its header.
  if (GroupIndex >= Session.GroupSessions.size() || Session.GroupSessions[GroupIndex].Rights.Admin ||
      Lines.Count() < 2)
    return;
  THeaderIndexList header;
  BuildHeaderIndex(Lines.Get(0), header);
  for (int32_t i = Lines.Count() - 1; i >= 1; --i) {
    const std::string row = Lines.Get(i);
    if (IsMaskedRow(Session, GroupIndex, row, header)) Lines.Put(i, BuildBusyRow(row, header));
  }
}

}  // namespace gs
