// Unit GWContactWrites: contacts written from field lists and from vCards,
// their vCard export, and the work after a write: directory publication,
// the change notification, the cached photo, and for the owner's own card
// the instant-messaging card file and the address-list refresh.
#pragma once

#include <string>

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

// Deletes the contact at once (Delete, or the owner's own contact), with
// its attachments, address rows, attributes and tag links unless
// KeepRelated; then withdraws it from the directory and notifies. False
// with LastError 3 (rights), 4 (database) or 5 (no id).
bool DeleteContact(const std::string& GroupSessionID, const std::string& ContactID, bool KeepRelated,
                   const std::string& Options);

}  // namespace gs
