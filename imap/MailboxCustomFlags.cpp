#include "imap/MailboxCustomFlags.h"

#include <exception>
#include <functional>
#include <memory>

#include "Components/Lib/StringUnitLists.h"
#include "imap/IMAPUnit.h"
#include "imap/MessageStoreObject.h"
#include "platform/PathLayer.h"

namespace gs {

namespace {

// Extended-flag bits: bit 1 is always set by an update, bit 2 follows the
// entry.
constexpr int32_t kExtendedUpdated = 1;
constexpr int32_t kExtendedFromEntry = 2;

// Opens the folder keeping its lock, changes the store, saves it under that
// lock and unlocks. A failure while changing gives False; the lock is
// released all the same.
bool ChangeAndSave(TMessageStoreObject& Store, const std::string& Email, const TMailboxInfo& MailboxInfo,
                   const std::function<void()>& Change) {
  std::unique_ptr<TIMAPLockInfo> lock;
  if (!Store.OpenBox(Email, MailboxInfo, &lock, false, nullptr)) {
    // A failed refresh hands its lock over too.
    if (lock) Store.UnlockBox(lock, true);
    return false;
  }
  bool result = false;
  try {
    Change();
    result = Store.SaveBox(lock.get());
  } catch (const std::exception&) {
    result = false;
  }
  Store.UnlockBox(lock, true);
  return result;
}

bool ChangeSubscription(TMessageStoreObject& Store, const std::string& Email, const TMailboxInfo& MailboxInfo,
                        bool Subscribed) {
  return ChangeAndSave(Store, Email, MailboxInfo, [&Store, Subscribed] {
    if (Subscribed)
      Store.MailboxFlags |= kMailboxSubscribed;
    else
      Store.MailboxFlags &= ~kMailboxSubscribed;
  });
}

}  // namespace

bool SetSubscribedFlag(TMessageStoreObject& Store, const std::string& Email, const TMailboxInfo& MailboxInfo) {
  return ChangeSubscription(Store, Email, MailboxInfo, true);
}

bool DeleteSubscribedFlag(TMessageStoreObject& Store, const std::string& Email, const TMailboxInfo& MailboxInfo) {
  return ChangeSubscription(Store, Email, MailboxInfo, false);
}

bool GetSubscribedFlag(TMessageStoreObject& Store, const std::string& Path_) {
  std::string path = Path_.substr(0, 255);
  // The listing names the folder with a trailing "\".
  if (!path.empty() && IsPathDelimiter(path.back())) path.back() = '/';
  // A store bound to another folder lets go of that folder's lock first.
  if (Store.LockObject && Store.Path != path) Store.CloseBox();
  Store.Path = path;
  std::unique_ptr<TIMAPLockInfo> lock = Store.LockBox(true);
  if (!lock) return false;
  bool result = false;
  try {
    result = Store.LoadFlags(lock->ImapFiles.get(), true) && (Store.MailboxFlags & kMailboxSubscribed) != 0;
  } catch (const std::exception&) {
    result = false;
  }
  Store.UnlockBox(lock, true);
  return result;
}

bool SetCustomFlags(TMessageStoreObject& Store, const std::string& Email, const TMailboxInfo& MailboxInfo,
                    const TAnsiStrings* NamesList, const std::vector<TExtendedFlagsEntry>* ExtendedFlagsList) {
  return ChangeAndSave(Store, Email, MailboxInfo, [&] {
    if (NamesList) {
      for (int32_t i = 0; i < NamesList->GetCount(); ++i) {
        TMessageStoreItem* item = Store.Find(NamesList->Get(i), false);
        // Straight into the flag word: no new mod-seq and no rename, so a
        // client that follows mod-seqs does not learn of this mark.
        if (item) item->FixFlags(item->Flags() | static_cast<uint32_t>(kFlagSeen));
      }
    }
    if (ExtendedFlagsList) {
      for (const TExtendedFlagsEntry& entry : *ExtendedFlagsList) {
        TMessageStoreItem* item = Store.Find(entry.Name, false);
        if (!item) continue;
        const int32_t flags = item->ExtendedFlags() | kExtendedUpdated;
        item->FixExtendedFlags((entry.Flags & kExtendedFromEntry) ? flags | kExtendedFromEntry
                                                                  : flags & ~kExtendedFromEntry);
      }
    }
  });
}

}  // namespace gs
