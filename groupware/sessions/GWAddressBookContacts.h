// Unit GWAddressBookContacts: one folder of an address book brought in
// step with its planned members. Contacts of members who left are deleted
// when the synchronisation wrote them (or their account is gone), kept when
// someone made them by hand; new and changed members are written as
// contacts, member groups as group cards with their member lists.
#pragma once

#include <memory>
#include <string>

#include "groupware/sessions/GWAddressBookPlan.h"

namespace gs {

class TvCard;

// The extension that records the name the synchronisation gave a card.
inline constexpr const char* kGALNameHeader = "X-TARNVEK-GAL-NAME";
inline constexpr const char* kGALSyncLogPrefix = "GAL sync of ";

// The card written for a member that has no card of its own.
std::string MinimalPersonCard(const TAddressBookRun& Run, const TGroupUserSync& Entry);
// A group card: its address as UID, its display name, one member line per
// address (Names beside them).
std::string GroupContactCard(const std::string& Address, const std::string& Name,
                             const std::vector<std::pair<std::string, std::string>>& Members);

// Gives the card Name as its display name and recorded address-book name;
// False (card unchanged but a resource's category) when the recorded name
// is Name already. A group card is never changed: True when its name
// differs.
bool ApplyGALName(const TAddressBookRun& Run, TvCard& Card, const std::string& Name);
// The stored contact with ApplyGALName applied; True with its text in Text
// when that changed it (with Force also when only the category did).
bool ReloadContactCard(const TAddressBookRun& Run, const std::string& ContactID, const std::string& Name,
                       std::string& Text, bool Force);

bool OpenAndMatchFolder(TAddressBookRun& Run, const std::string& Folder, TFolderHashItem& Item,
                        std::string& FolderSessionID);
void MatchUserContacts(TAddressBookRun& Run, const std::string& FolderSessionID, TFolderHashItem& Item);
void MatchGroupContacts(TAddressBookRun& Run, const std::string& FolderSessionID, TFolderHashItem& Item);
bool WriteFolderContacts(TAddressBookRun& Run, const std::string& FolderSessionID, TFolderHashItem& Item);
// The folder of Path below the address list folder, matched and written.
void SyncFolder(TAddressBookRun& Run, const std::string& Path, TFolderHashItem& Item);

// Whether the groupware log takes lines of that level.
bool GALLogOn(uint8_t Level);

}  // namespace gs
