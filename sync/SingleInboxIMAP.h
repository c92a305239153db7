// Part of unit CiscoCUCMSynchronizationUnit: the single inbox's narrow view
// of an account's own mailbox: the three voicemail folders found by path or
// by their stored folder id and made with the mark that tells the
// integration their changes concern it, a folder's messages with their flag
// words, new message files added, and messages flagged read, unread or
// deleted. It works in process through the embedded IMAP client; the
// changes it makes carry notification flag 1, so they start no new run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/CiscoVoicemailItems.h"

namespace gs {

class TIMAPEmbeddedClient;
class TUserSetting;

// The folder metadata entry that marks a folder the synchronisation made.
inline constexpr const char* kCiscoSyncFolderMeta = "/public/vendor/tarnvek/folderinfo/isciscosync/";
inline constexpr const char* kCiscoSyncFolderMetaValue = "1";
// The notification flags of the synchronisation's own mailbox changes.
inline constexpr uint32_t kCiscoSyncNotifFlags = 1;

// A message of a mailbox folder: its file id and flag word.
class TIMAPItem : public TGeneralItem {
public:
  using TGeneralItem::TGeneralItem;
};

// A message file to add, made from a voicemail message (not owned).
class IMAPAddingFileItem : public TObject {
public:
  explicit IMAPAddingFileItem(const TCiscoItem* ACiscoItem) : CiscoItem(ACiscoItem) {}

  std::string FileName;
  const TCiscoItem* CiscoItem;
};

class TIMAPSimpleClient {
public:
  explicit TIMAPSimpleClient(const TUserSetting& User);
  ~TIMAPSimpleClient();
  TIMAPSimpleClient(const TIMAPSimpleClient&) = delete;
  TIMAPSimpleClient& operator=(const TIMAPSimpleClient&) = delete;

  // The path of the folder with that id; '' when none.
  std::string GetFolderByID(const std::string& FolderId);
  // The id of the folder at the path; '' when there is none.
  std::string GetFolderByPath(const std::string& FolderPath);
  // A non-empty id that is exactly the one of the folder at the path.
  bool FolderIdMatches(const std::string& FolderPath, const std::string& FolderId);
  // Makes the folder and marks it (the mark is tried even when the folder
  // was not made); its new id, '' on failure.
  std::string CreateFolder(const std::string& FolderPath);
  // The folder's messages in store order; null when it cannot be opened.
  std::unique_ptr<std::vector<std::unique_ptr<TIMAPItem>>> GetFolderItems(const std::string& FolderPath);
  // Moves the message files into the folder, with \Seen for read messages;
  // on success ResultList holds a row per added message, else it is null.
  bool AddFolderItems(const std::string& FolderPath, const std::vector<std::unique_ptr<IMAPAddingFileItem>>& Items,
                      std::unique_ptr<TSyncedItems>& ResultList);
  // Flags the messages \Deleted and expunges the folder (which also removes
  // messages flagged so before).
  bool DeleteFolderItems(const std::string& FolderPath, const TSyncedItems& Items);
  // Sets each message's \Seen from its item; other flags stay.
  bool ChangeFolderItems(const std::string& FolderPath, const TSyncedItems& Items);

  std::unique_ptr<TIMAPEmbeddedClient> EmbeddedClient;
};

}  // namespace gs
