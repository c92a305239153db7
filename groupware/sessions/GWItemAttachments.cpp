/*
 * Reaches the attachments of an item for a caller who holds only a group session id and an item
 * id. Each call first resolves the two into a session and an index into its GroupSessions, both
 * redirected when the item was seen through a virtual folder. Listing and deleting then map the
 * group and item to a file folder's reference where one applies and call the attachment store,
 * while a single request goes to the access resolver under the session's lock. LastError is set
 * ahead of the work it describes, so an early return leaves a fitting code behind.
 */
#include "groupware/sessions/GWItemAttachments.h"

#include <exception>
#include <mutex>

#include "groupware/records/GWAttachmentAccess.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/sessions/GWEventList.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemQueries.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

// The group session with a virtual folder's item moved to its member
// folder. An item of a database folder must lie in the session's group;
// a files-path folder's item is a file there, checked by the index.
bool ResolveAttachmentItem(const std::string& GroupSessionID, const std::string& ItemID, TGWSessionRef& Session,
                           int32_t& GroupIndex) {
  if (!GetGroupSession(GroupSessionID, Session, GroupIndex)) return false;
  // Set before the checks, so a plain False below already reports a parameter error.
  Session->LastError = kItemErrParams;
  if (ItemID.empty()) return false;
  ResolveVirtualFolderItem(Session, GroupIndex, ItemID);
  // The redirect works on Session and GroupIndex themselves, so Session is tested again and the
  // group is looked up only after it.
  if (!Session) return false;
  const TGroupSession& group = Session->GroupSessions[GroupIndex];
  if (group.FolderFilesPath || IsFileFolderItemRef(ItemID)) return true;
  return IsItemOfGroup(*Session.Get(), GroupIndex, ItemID);
}

}  // namespace

std::string GetItemAttachmentList(const std::string& GroupSessionID, const std::string& ItemID,
                                  const std::string& AttName, const std::string& Extra) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveAttachmentItem(GroupSessionID, ItemID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  s.LastError = kItemErrDatabase;
  try {
    TGroupSession& group = s.GroupSessions[index];
    // These are copies which the mapping may rewrite; the session's own GroupID stays as it is.
    std::string groupRef = group.GroupID, itemRef = ItemID;
    MapFileFolderAttachmentRef(s, index, groupRef, itemRef);
    // The name is URL-encoded because it travels as a parameter, where a plain "&" in it would end
    // the value.
    return GetAttachmentList(group, groupRef, itemRef, Extra, "AttName=" + URLEncode(AttName));
  } catch (const std::exception&) {
    return std::string();
  }
}

bool DeleteItemAttachment(const std::string& GroupSessionID, const std::string& ItemID, const std::string& AttNames) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveAttachmentItem(GroupSessionID, ItemID, session, index)) return false;
  TGWSessionObject& s = *session.Get();
  // The owner check runs a query that sets LastError of its own.
  if (!s.GroupSessions[index].Rights.Modify &&
      !IsOwnerItem(s, s.GroupSessions[index].GroupSessionID, static_cast<size_t>(index), ItemID)) {
    s.LastError = kItemErrRights;
    return false;
  }
  s.LastError = kItemErrDatabase;
  TGroupSession& group = s.GroupSessions[index];
  std::string groupRef = group.GroupID, itemRef = ItemID;
  MapFileFolderAttachmentRef(s, index, groupRef, itemRef);
  // This case must leave before the loop, which skips empty names and would return True without
  // deleting.
  if (AttNames.empty()) return DeleteAttachments(group, groupRef, itemRef, std::string(), std::string());
  bool result = true;
  // For "a;;b" the pieces are "a", "" and "b": the empty one is skipped, and after the last one
  // start is 5, past the size of 4, which ends the loop. A name that fails turns the result False
  // but the names after it are still tried.
  for (size_t start = 0, end; start <= AttNames.size(); start = end + 1) {
    end = AttNames.find(';', start);
    if (end == std::string::npos) end = AttNames.size();
    if (end > start && !DeleteAttachments(group, groupRef, itemRef, AttNames.substr(start, end - start), ""))
      result = false;
  }
  return result;
}

std::string GetAttachment(const std::string& GroupSessionID, const std::string& ItemID, const std::string& AttName,
                          const std::string& Request) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return std::string();
  // The redirect below may point session elsewhere, so a second reference keeps the object with
  // the locked mutex alive. It is declared before the lock and thus released after it.
  TGWSessionRef owner = session;
  std::lock_guard<std::recursive_mutex> lock(owner->CS);
  // The first lookup served only to find the mutex; the item is resolved from the ids again once
  // the lock is held.
  if (!ResolveAttachmentItem(GroupSessionID, ItemID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  try {
    return ResolveAttachmentAccess(s, static_cast<size_t>(index), s.GroupSessions[index].GroupID, ItemID, AttName,
                                   Request);
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace gs
