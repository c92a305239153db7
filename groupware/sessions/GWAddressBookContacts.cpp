/*
 * Brings the contacts of an address book folder in line with the members held in a
 * TFolderHashItem. SyncFolder opens the folder and first matches the stored contacts against the
 * entries, noting on each entry what needs an update and deleting contacts that no longer belong.
 * The write step then saves unmarked people and changed groups in one transaction. The entries
 * carry everything between the two steps, so matching must come first, or existing contacts would
 * be added again. While a person is written the session's OwnerID may be switched, and it is put
 * back afterwards.
 */
#include "groupware/sessions/GWAddressBookContacts.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/UserGroupsUnit.h"
#include "db/AccountRecords.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWContactVersit.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/PersonNames.h"
#include "groupware/sessions/GWContactWrites.h"
#include "groupware/sessions/GWContacts.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemAttributes.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOpenFolder.h"
#include "groupware/sessions/GWOwnCard.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "mime/MimeUnitAddress.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitLog.h"
#include "versit/VersitTypes.h"
#include "versit/VersitUnitCard.h"

namespace gs {

namespace {

// Columns for the two match steps, which read them back by these same names through
// GetResultField.
constexpr const char* kPersonFields = "ItmClassifyAs,ItmCategory,LctEmail1,ITMOWN_ID,Itm_Modified";
constexpr const char* kGroupFields = "ItmClassifyAs,ItmUID,ITMOWN_ID";
// Takes five values in this order: owner, email, folder session, card text and contact id.
constexpr const char* kAddvCardLog = "GAL sync of %s : %s Addvcard (%s,%s,%s)";
constexpr const char* kAddvCardErrorLog = "GAL sync of %s, AddVCard Error: %s";
// The preferred mark is the last entry of VersitEmailTypes, and TvCardEmail::Types is indexed in
// the same order. A type appended to that list would shift the meaning of this index.
constexpr size_t kPrefIndex = std::size(VersitEmailTypes) - 1;

void GALLog(const std::string& Text, uint8_t Level) {
  WriteLog(ltCalendar, kLogSystemSource, Text, Level, kLogFlagAllLines);
}

// "Ann Lee;Sales" gives "Ann Lee". Without a ";" find returns npos and the whole text comes back.
std::string UpToSemicolon(const std::string& Text) { return Text.substr(0, Text.find(';')); }

// A value placed on a card line of its own: line breaks would start a new
// property.
std::string LineValue(const std::string& Text) {
  std::string out = Text;
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

std::string ClassFilter(const char* Key) { return "ItmClass = '" + CalendarDefinition(Key) + "'"; }

// The reference can be empty, so callers test it before using the session.
TGWSessionRef RunSession(const TAddressBookRun& Run) { return GetSessionObject(Run.SessionID, false, false); }

bool IsPrimary(const TvCardEmail& Email) { return Email.Primary || Email.Types[kPrefIndex]; }

// The local, lower-cased mailboxes of a group's members, in listing order.
std::vector<std::string> GroupMemberAddresses(const std::string& Address, bool ListsAsMembers) {
  TAnsiStringList listed;
  // The group is asked for in brackets. ListsAsMembers decides whether lists inside it are kept as
  // members or resolved into theirs.
  IsInMemberList("[" + Address + "]", &listed, std::string(), !ListsAsMembers,
                 ListsAsMembers ? kGroupListsAsMembers : 0);
  std::vector<std::string> out;
  for (int32_t i = 0; i < listed.Count(); ++i) {
    // Lower case matters: these addresses serve as lookup keys for the entries and are compared
    // with lower-cased card addresses. Members of other domains are dropped by the next line.
    const std::string address = LowerCaseAscii(ExtractAddress(Trim(UpToSemicolon(listed[i])), true));
    if (!address.empty() && IsLocalDomain(GetAddressDomain(address))) out.push_back(address);
  }
  listed.ClearAndFree();
  return out;
}

// Entry.UID holds the id of the stored contact, put there by MatchGroupContacts, and is empty for
// a group not yet in the folder. A new group is always written, a stored one only when its members
// or its name differ.
void WriteGroupEntry(TAddressBookRun& Run, const std::string& FolderSessionID, TFolderHashItem& Item,
                     TGroupUserSync& Entry, uint8_t Flags) {
  // With group contacts switched off, one stored earlier is removed here, so setting the flag also
  // cleans up existing folders.
  if (Flags & kGALNoGroupContactsFlag) {
    if (!Entry.UID.empty()) DeleteContact(FolderSessionID, Entry.UID, false, ";NORECOVERY");
    return;
  }
  bool needWrite = Entry.UID.empty();
  const std::string before = Entry.Name;
  Entry.Name = GroupDisplayName(Entry.Name, Entry.Email);
  if (GALLogOn(4)) GALLog(kGALSyncLogPrefix + Run.Owner + ": Processing Group " + before, 4);
  const std::vector<std::string> members =
      GroupMemberAddresses(Entry.Email, (Flags & kGALListsNotExpandedFlag) != 0);
  std::unique_ptr<TvCard> stored;
  if (!Entry.UID.empty()) {
    TAnsiStringList emails;
    for (const std::string& m : members) emails.Add(m);
    // Besides comparing the addresses, this call hands back the stored card, whose member names
    // are used further down.
    needWrite = !ContactEmailsEqual(emails, Run.GroupSessionID, Entry.UID, &stored);
    if (!needWrite) {
      std::string unused;
      // Only the answer counts here. The card is built from scratch below, so the reloaded text is
      // thrown away.
      needWrite = ReloadContactCard(Run, Entry.UID, Entry.Name, unused, false);
    }
  }
  if (!needWrite) return;
  std::vector<std::pair<std::string, std::string>> lines;
  for (const std::string& address : members) {
    std::string name;
    // A member's name is looked for in three places: the folder's entries, then the stored group
    // card, then the account. It may stay empty when none of them has one.
    if (const TGroupUserSync* member = Item.Find(address)) name = UpToSemicolon(member->Name);
    if (name.empty() && stored)
      for (const TvCardEmail& e : stored->Email)
        if (LowerCaseAscii(e.Email) == address && !e.Name.empty()) {
          name = e.Name;
          break;
        }
    if (name.empty()) {
      TUserSetting account;
      if (GetAccountSetting(address, account)) name = UpToSemicolon(account.Get(TUserSetting::Name));
    }
    if (GALLogOn(4))
      GALLog(kGALSyncLogPrefix + Run.Owner + ": Analyzing member " + address + " because of group membership in " +
                 Entry.Email,
             4);
    lines.emplace_back(address, name);
  }
  AddvCard(FolderSessionID, GroupContactCard(Entry.Email, Entry.Name, lines), Entry.UID, ";SETUID");
}

// The card text is found in stages, and a later one replaces an earlier: remote or own card,
// minimal card, reloaded contact, newer own card. An entry that turns out to need no change is
// marked on the way and not written.
void WritePersonEntry(TAddressBookRun& Run, TGWSessionObject& Session, const std::string& FolderSessionID,
                      TGroupUserSync& Entry) {
  std::string text;
  if (Entry.Remote) {
    text = Entry.vCard;
  } else {
    Entry.Name = UpToSemicolon(Entry.Name);
    if (GALLogOn(4)) GALLog(kGALSyncLogPrefix + Run.Owner + ": Processing User " + Entry.Name, 4);
    std::unique_ptr<TvCard> card;
    // The account's own card is fetched only for a contact not yet stored, as ID is empty then.
    // For a stored one the update flags below decide which text is used.
    if (Entry.ID.empty() && !GetAccountOwnCard(Entry.Email, true, &card).empty() && card) {
      ApplyGALName(Run, *card, Entry.Name);
      // The entry's address must come first and be the primary one. If it is not, all primary
      // marks are cleared before it is put in front, so the card ends up with one primary address.
      if (card->Email.empty() || LowerCaseAscii(card->Email.front().Email) != Entry.Email ||
          !IsPrimary(card->Email.front())) {
        for (TvCardEmail& e : card->Email) {
          e.Primary = false;
          e.Types[kPrefIndex] = false;
        }
        TvCardEmail own;
        own.Email = Entry.Email;
        own.Name = Entry.Name;
        own.Types[0] = true;  // INTERNET
        own.Types[kPrefIndex] = true;
        own.Primary = true;
        card->Email.insert(card->Email.begin(), own);
      }
      text = card->GetVersit(true);
    }
  }
  // Catches a remote member without a card, an account without an own card, and stored contacts,
  // for which no card was fetched above.
  if (text.empty()) text = MinimalPersonCard(Run, Entry);
  if (Entry.NameUpdate || Entry.CategoryUpdate) {
    std::string reloaded;
    // If the stored card already has the right name and category, the entry becomes marked and is
    // not written, which keeps the minimal text above from overwriting it.
    Entry.Marked = !ReloadContactCard(Run, Entry.ID, Entry.Name, reloaded, Entry.CategoryUpdate);
    if (!Entry.Marked) text = reloaded;
  }
  // The matcher clears the name and category flags when it sets this one, so the newer own card is
  // not mixed with the reloaded contact.
  if (Entry.MyCardUpdate && Entry.MyCard) {
    ApplyGALName(Run, *Entry.MyCard, Entry.Name);
    text = Entry.MyCard->GetVersit(true);
  }
  if (Entry.Marked) return;

  const std::string saved = Session.OwnerID;
  // Unless the setting keeps the book's owner, the contact is stored under the member's own owner.
  // MatchUserContacts relies on this when it compares owners to decide on removal.
  if (!GroupwareSessionsSettings().GALKeepBookOwnerID) {
    TOwnerParams params;
    // An account without an owner record gets one now. If that fails, owner stays empty and the
    // contact is stored under the session's present owner.
    std::string owner = GetOwnerParams(Entry.Email, params, true);
    if (owner.empty() && AccountExists(Entry.Email) &&
        !CreateOwner(Entry.Email, nullptr, owner, 0, std::string(), std::string()))
      owner.clear();
    if (!owner.empty()) Session.OwnerID = owner;
  }
  const std::string lower = LowerCaseAscii(text);
  // A card without an email line is not written, since MatchUserContacts skips contacts without an
  // address and could not find it again. The line feed in the search makes sure that "email"
  // starts a line.
  if (lower.find("\nemail") != std::string::npos) {
    if (GALLogOn(4))
      WriteLogFmt(ltCalendar, kLogSystemSource, kAddvCardLog, {Run.Owner, Entry.Email, FolderSessionID, text, Entry.ID},
                  4, kLogFlagAllLines);
    // An empty result means that the contact was not stored; the error is logged and the remaining
    // entries still get their turn.
    if (AddvCard(FolderSessionID, text, Entry.ID, std::string()).empty())
      WriteLogFmt(ltCalendar, kLogSystemSource, kAddvCardErrorLog, {Run.Owner, GetLastError(Run.SessionID)}, 1, 0);
  }
  Session.OwnerID = saved;
}

}  // namespace

// Only the yes or no is wanted, and the stem is discarded. Callers ask first so that long log
// texts are not built for nothing.
bool GALLogOn(uint8_t Level) {
  std::string stem;
  return LogFileStem(ltCalendar, stem, Level, true, true);
}

// Resources get a category line where people get a chat address. Name "Ann Lee" with sn "Lee" and
// given "Ann" gives "fn:Ann Lee" and "n:Lee;Ann".
std::string MinimalPersonCard(const TAddressBookRun& Run, const TGroupUserSync& Entry) {
  const std::string name = LineValue(Entry.Name);
  std::string card = "begin:vcard\r\nfn:" + name + "\r\nn:" + LineValue(Entry.sn) + ";" + LineValue(Entry.given) +
                     "\r\n" + LowerCaseAscii(kGALNameHeader) + ":" + name + "\r\nemail:" + Entry.Email + "\r\n";
  card += Run.IsResource ? "categories:" + LineValue(Run.Category) : "impp:xmpp:" + Entry.Email;
  // The last line above was added without its line end, so the CRLF has to come first here.
  return card + "\r\nend:vcard\r\n";
}

std::string GroupContactCard(const std::string& Address, const std::string& Name,
                             const std::vector<std::pair<std::string, std::string>>& Members) {
  // The uid is the group's address, the kind of value by which MatchGroupContacts finds a stored
  // group.
  std::string card = "begin:vcard\r\nx-kind:group\r\nuid:" + LineValue(Address) + "\r\nfn:" + LineValue(Name) + "\r\n";
  for (const auto& [address, name] : Members)
    card += "x-member;cn=" + QuoteVersitParam(name) + ":mailto:" + LineValue(address) + "\r\n";
  return card + "end:vcard\r\n";
}

// Returns whether the name had to change. A group card is only compared and left as it is.
bool ApplyGALName(const TAddressBookRun& Run, TvCard& Card, const std::string& Name) {
  if (Card.Kind == vkGroup) return Card.FN != Name;
  // Set even when the function then returns false, so a caller that cares about the category must
  // compare it itself, as ReloadContactCard does.
  if (Run.IsResource) Card.Categories = Run.Category;
  const int32_t at = Card.FindX(kGALNameHeader);
  // The extra header remembers the name applied last. While it equals Name the card is left alone,
  // even if its FN reads differently.
  if (at >= 0 && Card.X[static_cast<size_t>(at)].Value == Name) return false;
  Card.FN = Name;
  // Emptied first so that no part of the old name survives; "Dr. John Smith" then gives John,
  // Smith and the prefix "Dr.".
  Card.Name = TvCardName();
  SplitPersonName(Name, std::string(), Card.Name.GivenName, Card.Name.FamilyName, Card.Name.AddName,
                  Card.Name.PrefixName);
  if (at >= 0)
    Card.X[static_cast<size_t>(at)].Value = Name;
  else
    Card.X.emplace_back(kGALNameHeader, Name);
  return true;
}

// Text is set only when the result is true. No name without Force, no stored card, or no
// difference all return false and leave Text as it was.
bool ReloadContactCard(const TAddressBookRun& Run, const std::string& ContactID, const std::string& Name,
                       std::string& Text, bool Force) {
  if (Name.empty() && !Force) return false;
  std::unique_ptr<TvCard> card;
  ExportContactVersit(Run.GroupSessionID, ContactID, std::string(), &card);
  if (!card) return false;
  // Copied before ApplyGALName, which overwrites it on a resource's card.
  const std::string category = card->Categories;
  // A category set on a resource's card counts as a change when forced,
  // else the new category would never be written.
  const bool changed = ApplyGALName(Run, *card, Name) || (Force && card->Categories != category);
  if (changed) Text = card->GetVersit(true);
  return changed;
}

bool OpenAndMatchFolder(TAddressBookRun& Run, const std::string& Folder, TFolderHashItem& Item,
                        std::string& FolderSessionID) {
  FolderSessionID = OpenFolder(Run.GroupSessionID, Folder, false);
  // Getting back the group session's own id counts as a failure too, since no folder of its own
  // was opened and matching must not delete contacts there.
  if (FolderSessionID.empty() || FolderSessionID == Run.GroupSessionID) return false;
  MatchUserContacts(Run, FolderSessionID, Item);
  if (!Run.IsResource) MatchGroupContacts(Run, FolderSessionID, Item);
  return true;
}

// Goes through the stored contacts once. A contact whose address belongs to a person entry sets
// the flags of that entry; any other is checked for removal.
void MatchUserContacts(TAddressBookRun& Run, const std::string& FolderSessionID, TFolderHashItem& Item) {
  const std::string list =
      GetContactDetailList(FolderSessionID, ClassFilter("CONTACTCLASSCONTACT"), kPersonFields, std::string());
  if (GALLogOn(4)) GALLog(kGALSyncLogPrefix + Run.Owner + ": Contacts list=\r\n" + list, 4);
  TGWSessionRef session = RunSession(Run);
  const std::string bookOwner = session ? session->OwnerID : std::string();
  THeaderIndexList index;
  for (const std::string& row : ResultRows(list, index)) {
    const std::string address = LowerCaseAscii(GetResultField(row, "LctEmail1", index));
    if (address.empty()) continue;
    const std::string id = GetResultField(row, "ITM_ID", index);
    const std::string contactOwner = GetResultField(row, "ITMOWN_ID", index);
    TGroupUserSync* entry = Item.Find(address);
    if (entry && !entry->Group) {
      // Marked means that nothing needs writing. It is taken back below as soon as one of the
      // update flags is set.
      entry->Marked = true;
      if (Run.IsResource && LowerCaseAscii(GetResultField(row, "ItmCategory", index)) != LowerCaseAscii(Run.Category))
        entry->CategoryUpdate = true;
      if (UpToSemicolon(entry->Name) != GetResultField(row, "ItmClassifyAs", index)) entry->NameUpdate = true;
      // Remote members have no account here, so no card of their own.
      if (!entry->Remote && !GetAccountOwnCard(address, true, &entry->MyCard).empty() && entry->MyCard) {
        TDateTime modified = 0;
        const int64_t stamp = std::strtoll(GetResultField(row, "Itm_Modified", index).c_str(), nullptr, 10);
        // The member changed their own card after this contact was stored. That card replaces the
        // whole contact, so the smaller name and category updates are dropped.
        if (TryUnixSecondsToLocal(stamp, modified) && modified < entry->MyCard->Modified) {
          entry->MyCardUpdate = true;
          entry->NameUpdate = false;
          entry->CategoryUpdate = false;
        }
      }
      entry->Update = entry->Update || entry->NameUpdate || entry->MyCardUpdate || entry->CategoryUpdate;
      if (entry->Update) {
        entry->Marked = false;
        // With the id the writer replaces this contact; without it a second one would be added.
        entry->ID = id;
      }
      continue;
    }
    // A contact without an entry goes in three cases: it belongs to the book's owner, its address
    // is in a local domain but has no account, or it belongs to the owner of that very address.
    // Contacts put there by others stay.
    bool remove = !contactOwner.empty() && contactOwner == bookOwner;
    const bool exists = AccountExists(address);
    if (!remove && !exists && IsLocalDomain(GetAddressDomain(address))) remove = true;
    if (!remove && exists) {
      const std::string memberOwner = GetEmailOwnerID(address, true);
      remove = !memberOwner.empty() && memberOwner == contactOwner;
    }
    if (remove) DeleteContact(FolderSessionID, id, false, std::string());
  }
}

void MatchGroupContacts(TAddressBookRun& Run, const std::string& FolderSessionID, TFolderHashItem& Item) {
  const std::string list = GetContactList(FolderSessionID, ClassFilter("CONTACTCLASSLIST"), kGroupFields, std::string());
  TGWSessionRef session = RunSession(Run);
  const std::string bookOwner = session ? session->OwnerID : std::string();
  THeaderIndexList index;
  for (const std::string& row : ResultRows(list, index)) {
    const std::string uid = GetResultField(row, "ItmUID", index);
    if (uid.empty()) continue;
    const std::string id = GetResultField(row, "ITM_ID", index);
    // Group entries are keyed by their address in brackets and lower case, so they cannot be
    // confused with a person of the same address.
    if (TGroupUserSync* entry = Item.Find("[" + LowerCaseAscii(uid) + "]")) {
      // Stores the contact's item id, not its uid; WriteGroupEntry uses it to compare, replace or
      // delete the contact.
      entry->UID = id;
    } else if (GetResultField(row, "ITMOWN_ID", index) == bookOwner) {
      DeleteContact(FolderSessionID, id, false, std::string());
    }
  }
}

// Writes all entries in one transaction and returns true in every case, also when the session is
// gone and nothing was written.
bool WriteFolderContacts(TAddressBookRun& Run, const std::string& FolderSessionID, TFolderHashItem& Item) {
  TGWSessionRef session = RunSession(Run);
  if (!session) return true;
  BeginTransaction(Run.SessionID);
  const std::string saved = session->OwnerID;
  try {
    for (auto& [key, entry] : Item.Entries) {
      TUserSetting owner;
      // Without a readable owner account the flags are 0, so group contacts are written and lists
      // inside them are resolved.
      const uint8_t flags = GetAccountSetting(Run.Owner, owner) ? owner.Get(ListFields::GroupwareFlags) : 0;
      if (entry->Group) {
        // Groups of other kinds get no contact. Marked is not looked at for groups, as
        // WriteGroupEntry finds out by itself whether to write.
        if (entry->Attr == aaMailingList || entry->Attr == aaGroup)
          WriteGroupEntry(Run, FolderSessionID, Item, *entry, flags);
      } else if (!entry->Marked) {
        WritePersonEntry(Run, *session.Get(), FolderSessionID, *entry);
      }
    }
  } catch (const std::exception& e) {
    // An exception ends the loop but not the sync: it is logged, and the commit below keeps what
    // was written before it.
    LogExceptionTrace(kGALSyncLogPrefix + Run.Owner + " Exception: )", e, kLogSystemSource);
  }
  // WritePersonEntry puts the owner back itself, but not when an exception leaves it halfway, so
  // it is done here again.
  session->OwnerID = saved;
  CommitTransaction(Run.SessionID);
  return true;
}

void SyncFolder(TAddressBookRun& Run, const std::string& Path, TFolderHashItem& Item) {
  // An empty Path means the book's top folder; "Sales" below a folder "GAL" gives "GAL\Sales".
  const std::string folder = Path.empty() ? Run.GALFolder : Run.GALFolder + "\\" + Path;
  std::string folderSession;
  if (OpenAndMatchFolder(Run, folder, Item, folderSession)) WriteFolderContacts(Run, folderSession, Item);
}

}  // namespace gs
