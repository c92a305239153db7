// Part of unit CiscoCUCMSynchronizationUnit: the single inbox's state, per
// owner and synchronised folder: which mailbox message stands for which
// voicemail message and the read state both had at the last run. Two tables
// in the database a domain's phone-system settings name, reached through one
// unpooled query. One object serves one run of one domain, on one thread.
#pragma once

#include <memory>
#include <string>

#include "Components/Lib/ObjectCollection.h"
#include "sync/CiscoVoicemailItems.h"

namespace gs {

class TDBQuery;

// The message rows of a folder by file id and by voicemail id (keys without
// letter case). Every row is owned by Items; the maps refer to them, so a
// key that comes twice replaces the entry and nothing is freed twice.
struct TSyncedItemHashes {
  TSyncedItems Items;
  THashObjectCollection HashByTKID;
  THashObjectCollection HashByCiscoID;
};

class TSingleInboxDatabase {
public:
  TSingleInboxDatabase() = default;
  ~TSingleInboxDatabase();
  TSingleInboxDatabase(const TSingleInboxDatabase&) = delete;
  TSingleInboxDatabase& operator=(const TSingleInboxDatabase&) = delete;

  // Opens a new unpooled query (closing an earlier one) and makes sure both
  // tables exist.
  bool Initialize(const std::string& ConnectionString, const std::string& BasePath);

  // Every call below fails at once before a successful Initialize.
  std::unique_ptr<std::vector<std::unique_ptr<TSyncedFolder>>> GetFolders(const std::string& Owner_id);
  bool AddFolder(const TSyncedFolder& Folder);
  bool ModifyFolder(const TSyncedFolder& Folder);
  // The folder's message rows first, then the folder row.
  bool DeleteFolder(const TSyncedFolder& Folder);
  // Null on an error; empty maps for a folder without rows.
  std::unique_ptr<TSyncedItemHashes> GetItems(const TSyncedFolder& Folder);
  // One transaction each: all items, or none.
  bool AddItems(const TSyncedFolder& Folder, const TSyncedItems& Items);
  bool ChangeItems(const TSyncedFolder& Folder, const TSyncedItems& Items);
  bool DeleteItems(const TSyncedFolder& Folder, const TSyncedItems& Items);
  bool DropTables();

  TDBQuery* Query = nullptr;

private:
  bool TablesExist();
  void CloseQuery();
  enum TItemOperation { ioAdd, ioChange, ioDelete };
  bool ItemsTransaction(TItemOperation Operation, const TSyncedFolder& Folder, const TSyncedItems& Items);
};

}  // namespace gs
