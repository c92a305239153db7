// Unit GWContactWrites: contacts written from field lists and from vCards,
// their vCard export, and the work after a write: directory publication,
// the change notification, the cached photo, and for the owner's own card
// the instant-messaging card file and the address-list refresh.
#pragma once

#include <string>
#include <vector>

namespace gs {

// The instant-messaging card file of an account.
inline constexpr const char* kOwnIMvCardFile = "vcard.xml";

// With Fields: writes the contact (ContactID empty: a new one) and gives
// its id; empty on failure (LastError 3 rights, 4 database). Without
// Fields and with an id: the work after a write of that contact; gives
// the id. Options: ";NOW=", ";XPARAMS=", ";NOEDITCOUNTER", ";NOTIF=",
// ";NOGAL".
std::string AddContactInfo(const std::string& GroupSessionID, const std::string& Fields, const std::string& ContactID,
                           const std::string& Options);
// The contact as a vCard (Params: the export's options); empty when it is
// not one of the session's group.
std::string GetContactvCard(const std::string& GroupSessionID, const std::string& ContactID,
                            const std::string& Params);
// The vCards of the contacts Filter selects, one after another.
std::string GetContactsvCards(const std::string& GroupSessionID, const std::string& Filter,
                              const std::string& Params);
// Imports vCard data as a new contact (ContactID empty) or over one; the
// import's result, empty on failure.
std::string AddvCard(const std::string& GroupSessionID, const std::string& Data, const std::string& ContactID,
                     const std::string& Params);

// Deletes the contact (Delete, or the owner's own contact): into the trash
// where the server keeps deleted items (";NORECOVERY": never), else at
// once with its attachments, address rows, attributes and tag links unless
// KeepRelated; then withdraws it from the directory and notifies. False
// with LastError 3 (rights), 4 (database) or 5 (no id).
bool DeleteContact(const std::string& GroupSessionID, const std::string& ContactID, bool KeepRelated,
                   const std::string& Options);
// Deletes the listed contacts of the folder (all when none are listed)
// that match Extra (a condition in the item-filter grammar, may be empty),
// or moves them into the trash as DeleteContact does. Needs Delete.
bool DeleteFolderContacts(const std::string& GroupSessionID, const std::string& Folder,
                          const std::vector<std::string>& IDList, bool KeepRelated, const std::string& Options,
                          const std::string& Extra);

}  // namespace gs
