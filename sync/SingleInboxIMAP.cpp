/*
 * Gives the voicemail synchronisation a small set of mailbox operations for one user, each passed
 * on to an embedded IMAP client that the object owns. Folders are addressed by path, and their ids
 * serve to recognise a folder again. Items go in as parallel lists of names and flags and come
 * back as objects that pair the store's file id with the voicemail id, the same pairs the single
 * inbox database keeps.
 */
#include "sync/SingleInboxIMAP.h"

#include "imap/IMAPEmbeddedClient.h"
#include "imap/MessageStoreItem.h"
#include "sync/CiscoCUCMClient.h"

namespace gs {

namespace {

constexpr const char* kLogAddingCount = " Adding folder items  (count=";
constexpr const char* kLogAddingResult = " Adding folder items  (result=";
constexpr uint32_t kDeletedFlag = 32;
constexpr uint32_t kAllFlags = 0xFFFFFFFFu;

// Keeps the order of Items, because SetItemsFlags receives the ids and the flags as separate lists
// that belong together by index.
std::vector<std::string> FileIds(const TSyncedItems& Items) {
  std::vector<std::string> ids;
  ids.reserve(Items.size());
  for (const auto& item : Items) ids.push_back(item->TKFileId);
  return ids;
}

}  // namespace

TIMAPSimpleClient::TIMAPSimpleClient(const TUserSetting& User)
    : EmbeddedClient(std::make_unique<TIMAPEmbeddedClient>(User, kCiscoSyncNotifFlags)) {}

TIMAPSimpleClient::~TIMAPSimpleClient() = default;

std::string TIMAPSimpleClient::GetFolderByID(const std::string& FolderId) {
  return EmbeddedClient->GetFolderById(FolderId);
}

std::string TIMAPSimpleClient::GetFolderByPath(const std::string& FolderPath) {
  return EmbeddedClient->GetFolderID(FolderPath);
}

// An empty id never matches. Without that test, a lookup that returned an empty id for the path
// would count as equal to it.
bool TIMAPSimpleClient::FolderIdMatches(const std::string& FolderPath, const std::string& FolderId) {
  return !FolderId.empty() && GetFolderByPath(FolderPath) == FolderId;
}

// The metadata is set by path, so the folder has to be created first. The returned id comes from
// the creation alone.
std::string TIMAPSimpleClient::CreateFolder(const std::string& FolderPath) {
  const std::string id = EmbeddedClient->CreateFolder(FolderPath);
  EmbeddedClient->SetMetaData(FolderPath, kCiscoSyncFolderMeta, kCiscoSyncFolderMetaValue);
  return id;
}

std::unique_ptr<std::vector<std::unique_ptr<TIMAPItem>>> TIMAPSimpleClient::GetFolderItems(
    const std::string& FolderPath) {
  // The store's items stay the store's; only the list is ours.
  std::unique_ptr<std::vector<TMessageStoreItem*>> content = EmbeddedClient->GetFolderContent(FolderPath);
  // Null is passed on as null, so a caller can tell a folder without content list from an empty
  // one.
  if (!content) return nullptr;
  auto items = std::make_unique<std::vector<std::unique_ptr<TIMAPItem>>>();
  items->reserve(content->size());
  for (const TMessageStoreItem* m : *content) items->push_back(std::make_unique<TIMAPItem>(m->Name(), m->Flags()));
  return items;
}

bool TIMAPSimpleClient::AddFolderItems(const std::string& FolderPath,
                                       const std::vector<std::unique_ptr<IMAPAddingFileItem>>& Items,
                                       std::unique_ptr<TSyncedItems>& ResultList) {
  // Cleared first, so after a failure the caller holds null and not the list of an earlier call.
  ResultList.reset();
  std::vector<std::string> files, keywords(Items.size()), newIds;
  std::vector<uint32_t> flags;
  for (const auto& item : Items) {
    files.push_back(item->FileName);
    flags.push_back(item->CiscoItem->Flags);
  }
  CiscoLog(kLogAddingCount + std::to_string(Items.size()) + ")");
  // A file the store could not add has an empty id: the add failed.
  bool ok = EmbeddedClient->AddItems(FolderPath, files, flags, keywords, &newIds) && newIds.size() == Items.size();
  // One empty id fails the whole call: for ids "7", "" and "9" the loop stops at the second, the
  // result is false and no list is built.
  for (size_t i = 0; ok && i < newIds.size(); ++i) ok = !newIds[i].empty();
  if (ok) {
    ResultList = std::make_unique<TSyncedItems>();
    // The new ids are matched to the voicemail items by position, which is why the count was
    // compared with Items beforehand.
    for (size_t i = 0; i < Items.size(); ++i)
      ResultList->push_back(
          std::make_unique<TSyncedItem>(newIds[i], Items[i]->CiscoItem->Id, Items[i]->CiscoItem->Flags));
  }
  CiscoLog(kLogAddingResult + std::string(ok ? "1" : "0") + ")");
  return ok;
}

// Deletes in two steps: the items are flagged, then the folder is expunged. Expunge gets only the
// path and no ids, so the flags must be in place before it, and it is skipped when setting them
// fails.
bool TIMAPSimpleClient::DeleteFolderItems(const std::string& FolderPath, const TSyncedItems& Items) {
  return EmbeddedClient->SetItemsFlags(FolderPath, FileIds(Items), std::vector<uint32_t>(Items.size(), kDeletedFlag),
                                       fmAdd, kAllFlags) &&
         EmbeddedClient->Expunge(FolderPath);
}

// Each item's own flag word is sent in fmSet mode together with kVoicemailSeenFlag, where the
// deletion uses fmAdd with all bits.
bool TIMAPSimpleClient::ChangeFolderItems(const std::string& FolderPath, const TSyncedItems& Items) {
  std::vector<uint32_t> flags;
  flags.reserve(Items.size());
  for (const auto& item : Items) flags.push_back(item->Flags);
  return EmbeddedClient->SetItemsFlags(FolderPath, FileIds(Items), flags, fmSet, kVoicemailSeenFlag);
}

}  // namespace gs
