// Unit GWContacts: the read side of the contact folders (a folder's contact
// list, the same list with each contact's address rows, one contact's row
// with its lock owner's address) and the address rows of a contact (read,
// written, deleted). Others' private and confidential contacts stay hidden
// from sessions that do not administer the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "groupware/sessions/GWHelperUnit.h"

namespace gs {

// The list statements a caller may name.
inline constexpr const char* kContactItemsTemplate = "CONTACTITEMS";
inline constexpr const char* kContactDetailListTemplate = "CONTACTDETAILLIST";
// The header column a lock owner's address is given under.
inline constexpr const char* kContactLockOwnerEmailColumn = "itmlockown_email";

// LastError of a contact call that needs a contact id and got none.
inline constexpr int32_t kContactNoIDError = 5;

// The group session of a contact call, moved to the member folder that
// holds the contact when it is a virtual folder; False when there is none.
bool ContactGroupSession(const std::string& GroupSessionID, const std::string& ContactID, TGWSessionRef& Ref,
                         size_t& GroupIndex);
// Runs Call(session, group index) on the group session of a contact call
// (as ContactGroupSession finds it) and gives its result. Failed when there
// is none, when IDRequired and ContactID is empty (LastError 5), or when
// Call throws: the API's calls report failure by result.
template <typename TResult, typename TCall>
TResult WithContactGroupSession(const std::string& GroupSessionID, const std::string& ContactID, bool IDRequired,
                                TResult Failed, TCall&& Call) {
  try {
    TGWSessionRef ref;
    size_t groupIndex = 0;
    if (!ContactGroupSession(GroupSessionID, ContactID, ref, groupIndex)) return Failed;
    if (IDRequired && ContactID.empty()) {
      ref->LastError = kContactNoIDError;
      return Failed;
    }
    return Call(*ref.Get(), groupIndex);
  } catch (const std::exception&) {
    return Failed;
  }
}
// The contacts of a group session's folder from the list statement
// Template, with Fields (a ","-list of contact, or for the detail list
// address, columns) added and Filter (a condition in the item-filter
// grammar) applied; ListOptions carries paging and order. Empty on failure
// (LastError 4; 5 for a refused condition or column).
std::string GetContactListByTemplate(const std::string& Template, const std::string& GroupSessionID,
                                     const std::string& Filter, const std::string& Fields,
                                     const std::string& ListOptions);
std::string GetContactList(const std::string& GroupSessionID, const std::string& Filter, const std::string& Fields,
                           const std::string& ListOptions);
std::string GetContactDetailList(const std::string& GroupSessionID, const std::string& Filter,
                                 const std::string& Fields, const std::string& ListOptions);
// A text that changes whenever a contact of the group session's folder is
// added, changed or deleted: the number of contacts, the latest change
// stamp and a checksum over every contact's id, stamp and edit counter.
// Empty on failure (LastError 4).
std::string GetContactLastModified(const std::string& GroupSessionID);
// One contact's row, with "itmlockown_email" when the request options ask
// for the extended revision; empty when there is none or it is hidden
// (LastError 3 for sessions without Admin, else 4).
std::string GetContactInfo(const std::string& GroupSessionID, const std::string& ContactID,
                           const std::string& RequestOptions);
// The address rows of a contact of the group session (Filter in the
// item-filter grammar over the address columns); empty when the contact is
// not in the session's group.
std::string GetContactLocations(const std::string& GroupSessionID, const std::string& ContactID,
                                const std::string& Filter);
// Writes an address row of the contact (LocationID empty: a new one; a
// given one is updated only when it belongs to the contact); the row's id,
// empty on failure. Needs Write or the owner's own contact.
std::string AddContactLocation(const std::string& GroupSessionID, const std::string& ContactID,
                               const std::string& Fields, const std::string& LocationID);
// Deletes one address row of the contact, or all of them (LocationID
// empty). Needs Modify or the owner's own contact.
bool DeleteContactLocation(const std::string& GroupSessionID, const std::string& ContactID,
                           const std::string& LocationID);
// Deletes the address rows of a folder's contacts (Extra: a condition on
// the contacts, already checked by the caller). No rights are checked.
bool DeleteFolderContactLocations(TGWSessionObject& Session, const std::string& GroupID, const std::string& Folder,
                                  const std::string& Extra);

}  // namespace gs
