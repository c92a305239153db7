/*
 * Applies contact changes to a user's roster file and mirrors them to that user's connected
 * sessions as one roster "iq" push. UpdateRoster reads, changes and saves the file under
 * TRosterFileLock; after leaving the lock it calls SendUnsubscribe for each removed contact, which
 * may call UpdateRoster again for a local contact's own roster. MergeRoster only works out a list
 * of changes and writes nothing. The changes share one table of named locks, so
 * InitializeIMUnitRoster has to run before the first of them and FinalizeIMUnitRoster after the
 * last.
 */
#include "im/IMUnitRoster.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Components/Lib/MiscUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/DomainUnitCore.h"
#include "db/AccountRecords.h"
#include "im/IMForwardEntries.h"
#include "im/IMUnitFiles.h"
#include "im/IMUnitSessions.h"
#include "platform/RandomSource.h"
#include "runtime/CommandUnitLog.h"
#include "sync/RovletUnit.h"

namespace gs {

namespace {

constexpr const char* kPushLockTag = "IMUnit_1257";
constexpr const char* kIQIdPrefix = "tks_";
constexpr size_t kIQIdLetters = 8;
constexpr const char* kConferenceType = "conference";
constexpr const char* kGroupSeparator = ";;";

constinit TCSAnsiStringList* gRosterLocks = nullptr;

// Holds the named lock of one roster file for its whole read, change and
// save. Without the unit (never in a running library) nothing is locked.
class TRosterFileLock {
public:
  // The table is taken once here, so the destructor unlocks exactly what was locked, and does
  // nothing when there was no table at the start.
  explicit TRosterFileLock(const std::string& Folder) : FName(Folder + kRosterFile), FLocks(gRosterLocks) {
    if (FLocks) FLocks->Lock(FName);
  }
  ~TRosterFileLock() {
    if (FLocks) FLocks->Unlock(FName);
  }
  // A copy would unlock the same name a second time.
  TRosterFileLock(const TRosterFileLock&) = delete;
  TRosterFileLock& operator=(const TRosterFileLock&) = delete;

private:
  std::string FName;
  TCSAnsiStringList* FLocks;
};

// Compares without regard to ASCII case. The pointer leads into Roster and is good only until an
// entry is added or removed.
TRosterItem* FindEntry(TRoster& Roster, const std::string& JID) {
  const auto found =
      std::find_if(Roster.begin(), Roster.end(), [&](const TRosterItem& entry) { return SameTextAscii(entry.JID, JID); });
  return found == Roster.end() ? nullptr : &*found;
}

std::string JIDDomain(const std::string& JID) {
  const std::string bare = BareJID(JID);
  const size_t at = bare.find('@');
  return LowerCaseAscii(at == std::string::npos ? bare : bare.substr(at + 1));
}

// The subscription an entry passes to an item.
void TakeSubscription(TRosterItem& Item, const TRosterItem& Entry, bool CopyAsk, bool Merge) {
  // With Merge, an item holding "from" and an entry holding "to" come out as "both"; without it
  // the entry's "to" replaces the item's value.
  Item.SubscriptionValue = Merge ? Item.SubscriptionValue | Entry.SubscriptionValue : Entry.SubscriptionValue;
  if (CopyAsk) Item.Ask = Entry.Ask;
}

std::string Presence(const std::string& From, const std::string& To, const char* Type) {
  TXMLObject presence;
  presence.SetXMLTagName("presence");
  presence.AddAttribute("from", From);
  presence.AddAttribute("to", To);
  presence.AddAttribute("type", Type);
  return presence.XML(false, false, 0);
}

// One "group" child per non-empty piece of the ";;"-joined names.
void AddGroups(TXMLObject& Element, const std::string& Groups) {
  // For "a;;b" the pieces start at 0 and 3; the next start, 6, lies past the size of 4 and ends
  // the loop. An empty string makes one pass and adds nothing.
  const size_t step = std::char_traits<char>::length(kGroupSeparator);
  for (size_t start = 0; start <= Groups.size();) {
    size_t end = Groups.find(kGroupSeparator, start);
    if (end == std::string::npos) end = Groups.size();
    if (end > start) Element.AddChild("group", Groups.substr(start, end - start));
    start = end + step;
  }
}

// Reaches all sessions of the user, whatever resource JID names. The lock is taken anew for each
// session, and the text is appended because an earlier push may still be waiting there. An
// exception ends the push without reaching the caller, whose roster work is already done.
void PushToSessions(const std::string& JID, const std::string& XML) {
  TIMSessionList sessions;
  GetSessionsOfJID(JID, sessions, true, false);
  try {
    for (const TIMSessionPtr& session : sessions) {
      TThreadLockGuard guard(kIMRegistryLock, kPushLockTag);
      session->Data.Pending = true;
      session->Data.PendingXML += XML;
      if (session->Data.Event) session->Data.Event->SetEvent();
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

std::string SubscriptionText(int32_t Bits) {
  // Removal outranks the other bits, and "both" has to be tested before "from" and "to", since
  // either of those tests would also accept it.
  if (Bits & kSubscriptionRemove) return "remove";
  if ((Bits & kSubscriptionBoth) == kSubscriptionBoth) return "both";
  if (Bits & kSubscriptionFrom) return "from";
  if (Bits & kSubscriptionTo) return "to";
  return "none";
}

std::string NewIQId() {
  std::string id = kIQIdPrefix;
  for (size_t i = 0; i < kIQIdLetters; ++i) id += static_cast<char>('a' + RandomBelow(25));
  return id;
}

bool UpdateRoster(const std::string& Owner, const std::string& Folder, const TRoster& Items, bool KeepSubscription,
                  const std::string& PushTo, bool CopyAsk, bool Merge) {
  // The push is built in the same pass that changes the roster, so it carries the values as merged
  // with the stored entry, not as the caller gave them.
  TXMLObject push;
  push.SetXMLTagName("iq");
  push.AddAttribute("type", "set");
  push.AddAttribute("id", NewIQId());
  TXMLObject* query = push.AddChild("query", std::string());
  query->AddAttribute("xmlns", kRosterNamespace);

  std::vector<std::string> removed;
  bool saved = false;
  {
    TRosterFileLock lock(Folder);
    TRoster roster;
    bool error = false;
    LoadRoster(Folder, roster, std::string(), std::string(), false, false, &error);
    // Stops before anything is saved or pushed: going on from an unreadable roster would replace
    // the file by Items alone.
    if (error) {
      WriteLog(ltError, kLogSystemSource, kRosterLoadError + Folder, 1, 0);
      return false;
    }
    // The domain's shared contacts, without the owner. Each counts as subscribed both ways, which
    // is what a contact not yet in the owner's own roster takes over below.
    TRoster shared;
    LoadRoster(DomainConfigFolder(Owner), shared, Owner, std::string(), true, true, nullptr);

    // Works on a copy, because the merge below fills in fields and the item is later moved into
    // the roster.
    for (TRosterItem item : Items) {
      const bool conference = item.FType == kConferenceType;
      TXMLObject* element = query->AddChild(conference ? "conference" : "item", std::string());
      element->AddAttribute("jid", item.JID);
      TRosterItem* entry = FindEntry(roster, item.JID);
      // Has to come before the groups and the name go into the push, or the sessions would see
      // them empty while the file keeps them.
      if (Merge && entry) {
        if (item.Groups.empty()) item.Groups = entry->Groups;
        if (item.Name.empty()) item.Name = entry->Name;
      }
      AddGroups(*element, item.Groups);
      element->AddAttribute("name", item.Name, xetXML, false);
      if (!item.XTags.empty()) element->AddChild(std::string(), item.XTags, xetNone);
      // The stored entry outranks the caller's bits: an item saying "both" against a stored "to"
      // is saved as "to". An item in neither roster keeps the bits it came with.
      if (!KeepSubscription) {
        if (entry) {
          TakeSubscription(item, *entry, CopyAsk, Merge);
        } else {
          for (const TRosterItem& sharedEntry : shared)
            if (SameTextAscii(sharedEntry.JID, item.JID)) TakeSubscription(item, sharedEntry, CopyAsk, Merge);
        }
      }
      if (conference) element->AddAttribute("type", kConferenceType);
      element->AddAttribute("ask", item.Ask, xetXML, false);
      element->AddAttribute("subscription", item.Remove ? SubscriptionText(kSubscriptionRemove)
                                                        : SubscriptionText(item.SubscriptionValue));
      if (!item.Remove) {
        if (entry) *entry = std::move(item);
        else roster.push_back(std::move(item));
      } else if (entry) {
        // Only a contact that had an entry is told; removing an unknown one is pushed to the
        // sessions but sends no stanza.
        removed.push_back(item.JID);
        // The last entry takes the removed one's place.
        if (entry != &roster.back()) *entry = std::move(roster.back());
        roster.pop_back();
      }
    }
    saved = SaveRoster(Folder, roster);
  }
  // The contacts are told once this roster's lock is left: the local ones'
  // rosters are updated in turn, and two users removing each other at once
  // must not wait on each other's lock.
  for (const std::string& contact : removed) SendUnsubscribe(Owner, contact);
  if (!Items.empty()) PushToSessions(PushTo.empty() ? Owner : PushTo, push.XML(false, false, 0));
  return saved;
}

// With a@ and b@ stored for the domain and b@ and c@ in NewItems, Changes holds a@ marked for
// removal, then c@; b@ is in both and yields nothing. Contacts of other domains are left alone.
void MergeRoster(const std::string& Domain, const std::string& Folder, const TRoster& NewItems, TRoster& Changes) {
  Changes.clear();
  TRoster roster;
  bool error = false;
  LoadRoster(Folder, roster, std::string(), std::string(), false, false, &error);
  // Keyed by the exact JID; the first of two items with one JID wins. The
  // additions come out in the order the module listed them.
  std::vector<TRosterCacheItem> items;
  std::unordered_map<std::string, size_t> index;
  items.reserve(NewItems.size());
  for (const TRosterItem& item : NewItems)
    if (index.emplace(item.JID, items.size()).second) items.emplace_back(item);
  const std::string domain = LowerCaseAscii(Domain);
  for (const TRosterItem& entry : roster) {
    if (JIDDomain(entry.JID) != domain) continue;
    const auto found = index.find(entry.JID);
    if (found != index.end()) {
      items[found->second].Marked = true;
      continue;
    }
    TRosterItem gone = entry;
    gone.Remove = true;
    Changes.push_back(std::move(gone));
  }
  // Removals must stay ahead of additions. JIDs are matched exactly here but without case in
  // UpdateRoster, so a stored "Bob@" and a new "bob@" give a removal and an addition; in the other
  // order the removal would delete the entry just added.
  for (const TRosterCacheItem& item : items)
    if (!item.Marked) Changes.push_back(item.Item);
}

bool SendUnsubscribe(const std::string& Owner, const std::string& Contact) {
  const std::string owner = BareJID(Owner);
  const std::string contact = BareJID(Contact);
  const std::string stanzas = Presence(owner, contact, "unsubscribe") + Presence(owner, contact, "unsubscribed");
  if (IsLocalAddress(contact)) {
    QueuePendingData(contact, stanzas, false, false);
    TUserSetting account;
    // Without a user account there is no roster to change, and the contact counts as told.
    if (!GetAccountOfType(contact, account, aaUser)) return true;
    const std::string folder = GetIMAccountPath(account.Get(UserFields::MailBoxPath));
    TRoster entries;
    LoadRoster(folder, entries, owner, std::string(), false, false, nullptr);
    if (entries.empty()) return true;
    TRosterItem entry = entries.front();
    // Only the "from" bit goes, so an entry that was "both" becomes "to". KeepSubscription must be
    // True in the call below, or UpdateRoster would copy the old bits back from the file. The
    // entry is not marked for removal, so that call sends no further unsubscribe and the recursion
    // ends.
    entry.SubscriptionValue &= ~kSubscriptionFrom;
    UpdateRoster(contact, folder, {entry}, true, std::string(), false, false);
    return true;
  }
  const TIMForwardEntries& entries = IMForwardEntries();
  // Both entry points must be set and the contact's domain allowed; otherwise nothing is sent, and
  // the result is still True.
  if (entries.IsIMServerAllowed && entries.SendToRemoteServer && entries.IsIMServerAllowed(JIDDomain(contact)))
    entries.SendToRemoteServer(stanzas, contact, owner, nullptr);
  return true;
}

bool ClearRosterSubscription(const TUserSetting& Account, const std::string& JID) {
  const std::string folder = GetIMAccountPath(Account.Get(UserFields::MailBoxPath));
  if (folder.empty()) return false;
  // Taken before the load, so that no other update can slip in between reading and saving.
  TRosterFileLock lock(folder);
  TRoster roster;
  LoadRoster(folder, roster, std::string(), std::string(), false, false, nullptr);
  bool changed = false;
  for (TRosterItem& entry : roster) {
    // Entries without a subscription are passed over, so a roster with nothing to clear is not
    // rewritten.
    if (!SameTextAscii(entry.JID, JID) || entry.SubscriptionValue <= 0) continue;
    entry.SubscriptionValue = 0;
    changed = true;
  }
  return changed && SaveRoster(folder, roster);
}

void InitializeIMUnitRoster() {
  // A second call must keep the table, since locks may be held in it.
  if (gRosterLocks) return;
  gRosterLocks = new TCSAnsiStringList;
}

// No TRosterFileLock may be alive at this point, as each one unlocks through the pointer it took.
void FinalizeIMUnitRoster() { delete std::exchange(gRosterLocks, nullptr); }

}  // namespace gs
