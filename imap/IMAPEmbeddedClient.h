// Server code's in-process access to one account's IMAP mailbox: folders
// made and found by a stable folder id, a folder's messages listed, message
// files added, flags changed, messages expunged and folder metadata kept.
// It drives the same store object an IMAP session uses, so every change
// goes through the folder lock and index files like a session's would.
//
// A client is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imap/IMAPStoreRecords.h"
#include "imap/MessageStoreObject.h"

namespace gs {

enum TFlagMode : uint8_t { fmSet, fmAdd, fmRemove };

// A client's folder name made a store name: every "/" becomes "\", every
// ".." is removed and one leading "\" is dropped. What is left still has to
// pass the resolution, which refuses any name leaving the mailbox.
std::string SanitizeFolderName(const std::string& Name);
// Whether the directory holds an IMAP folder: the store's small-files cache
// knows its index or access list, or the directory exists.
bool IMAPFolderExists(const std::string& Directory);

class TIMAPEmbeddedClient {
public:
  TIMAPEmbeddedClient(const TUserSetting& User, uint32_t NotifFlags);
  ~TIMAPEmbeddedClient();
  TIMAPEmbeddedClient(const TIMAPEmbeddedClient&) = delete;
  TIMAPEmbeddedClient& operator=(const TIMAPEmbeddedClient&) = delete;

  // Makes the folder with its missing parents; its new id, "" when it was
  // not made.
  std::string CreateFolder(const std::string& FolderName);
  // The folder's id, made on first request; "" for a missing folder.
  std::string GetFolderID(const std::string& FolderName);
  // The name of the folder with that id; "" when none has it.
  std::string GetFolderById(const std::string& FolderId);
  bool SetMetaData(const std::string& FolderName, const std::string& MetaName, const std::string& MetaValue);
  // The folder's items in store order, valid until the store is refreshed,
  // reopened or freed; nullptr when the folder cannot be selected. With
  // PLockInfo the folder stays locked and the caller unlocks it through
  // Store (UnlockBox).
  std::unique_ptr<std::vector<TMessageStoreItem*>> GetFolderContent(const std::string& FolderName);
  std::unique_ptr<std::vector<TMessageStoreItem*>> GetFolderContent(const std::string& FolderName,
                                                                    TMessageStoreObject*& Store,
                                                                    std::unique_ptr<TIMAPLockInfo>* PLockInfo);
  // Moves the files into the folder as new messages; DestFileIDList gets
  // their ids ("" for a file that could not be added).
  bool AddItems(const std::string& FolderName, const std::vector<std::string>& FileNames,
                const std::vector<uint32_t>& FlagsList, const std::vector<std::string>& RawKeywordList,
                std::vector<std::string>* DestFileIDList);
  // Sets, adds or removes the flags within FlagMask of the messages with
  // the ids, the i-th flag word for the i-th id. Unknown ids, and ids
  // without a flag word, are left alone.
  bool SetItemsFlags(const std::string& FolderName, const std::vector<std::string>& FileIDS,
                     const std::vector<uint32_t>& Flags, TFlagMode FlagMode, uint32_t FlagMask);
  bool Expunge(const std::string& FolderName);

  TIMAPConnection& Connection() { return *pIMAPConnection; }
  const std::string& SelectedFolderName() const { return FSelectedFolderName; }
  TMessageStoreObject& Store() { return *FStore; }

private:
  bool Lookup(const std::string& FolderName, TMailboxInfo& Info) const;
  bool Select(const std::string& FolderName, std::unique_ptr<TIMAPLockInfo>* PLockInfo);
  std::string MailboxDirectory() const;

  std::unique_ptr<TIMAPConnection> pIMAPConnection;
  std::unique_ptr<TMessageStoreObject> FStore;
  std::string FSelectedFolderName;
};

}  // namespace gs
