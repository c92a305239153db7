// Unit GWGroupChatCache: the unread counts of group chats. The database
// keeps, per owner and chat folder, when the owner last read the chat; the
// unread count is the number of chat items created since. Each session
// caches, per chat folder, that time and the count: a folder listing counts
// a chat once, a new chat item (an item notification in a chat folder)
// resets the count in every session, and reading the chat stores the
// current time and sets the count to 0.
#pragma once

#include <cstdint>
#include <string>

#include "Components/Lib/ObjectCollection.h"
#include "groupware/records/GroupwareAPI.h"

namespace gs {

// One chat folder in one session. Used under the session's CS only.
class TGroupCacheChat : public TObject {
public:
  // Fills the fields and counts at once.
  TGroupCacheChat(TGWSessionObject& AO, const std::string& AGroupID, const std::string& AFolderID,
                  const std::string& AFullFolder);

  static std::string GetKey(const std::string& GroupID, const std::string& FolderID) { return GroupID + FolderID; }
  // Loads the last-read time while it is unknown (-1) and counts while the
  // count is unknown; a chat folder that cannot be opened counts 0.
  int32_t GetUnreadCount();
  void Reset() { FUnreadCount = -1; }
  // Marks the chat as read now (stored at once).
  void Update();

  int32_t FUnreadCount = -1;
  TGWSessionObject& O;
  std::string FFullFolder;
  std::string GroupID;
  std::string FolderID;
  // Unix seconds; -1 = not loaded (or stored as -1: the chat was never read).
  int32_t TimeStamp = -1;

private:
  int32_t LoadTimeStamp();
  int32_t CountUnread();
};

// The session's entries by GetKey; owns them.
class TGroupChatCache : public THashObjectCollection {
public:
  ~TGroupChatCache() override;
};

// The cached entry of the chat; none made when AFullFolder is empty. The
// session's CS is taken (the caller may hold it already).
TGroupCacheChat* GetGroupChatCache(TGWSessionObject& Session, const std::string& GroupID,
                                   const std::string& FolderID, const std::string& AFullFolder);
// Marks a chat the session has counted as read; a chat it never counted is
// left alone (the database too).
void SetGroupChatCache(TGWSessionObject& Session, const std::string& GroupID, const std::string& FolderID);
// Resets the first entry of that folder and raises the session's
// FolderRefresh. Called by the notification sender (not under lock 0).
void InvalidateGroupChatCache(TGWSessionObject& Session, const std::string& FolderID);
// The unread count of the chat PathPrefix + FolderID of the group.
int32_t GetGroupChatUnreadCount(TGWSessionObject& Session, const std::string& GroupID, const std::string& FolderID,
                                const std::string& PathPrefix);
// The first folder session opened for FullFolder, else a new one; -1 when
// it cannot be opened.
int32_t FindChatFolderSession(TGWSessionObject& Session, const std::string& FullFolder);

}  // namespace gs
