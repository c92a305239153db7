/*
 * Stores, per owner, which folders are synchronised and which message file pairs with which
 * voicemail id and flags, as rows of two SQL tables. Initialize must come first: it opens the one
 * query object that the other methods share and creates the tables when they are missing. Reads
 * walk the open rows into objects the caller owns and close the query before returning, so the
 * next statement finds it free. Folder changes run as single statements, while item changes go
 * through one routine that wraps the whole list in a transaction.
 */
#include "sync/SingleInboxDatabase.h"

#include "db/DBInterface.h"
#include "platform/DataFields.h"

namespace gs {

namespace {

constexpr const char* kCreateFolderTable =
    "CREATE Table singleinbox_folder (owner_id varchar(128) not null, folder_type integer not null, tk_folderid "
    "varchar(256) not null, tk_foldername varchar(256) not null, PRIMARY KEY(owner_id,tk_folderid) )";
// The key spans owner, folder and file id, so the same file id may appear in two folders but only
// once in each. cisco_id is outside the key, so the table itself accepts two rows with the same
// voicemail id. The foreign key means a message row can only be inserted once its folder row
// exists.
constexpr const char* kCreateMessageTable =
    "CREATE Table singleinbox_message (tk_fileid varchar(128) not null, cisco_id varchar(128) not null, flags "
    "integer not null, tk_folderid varchar(256) not null, owner_id varchar(128) not null,PRIMARY "
    "KEY(owner_id,tk_folderid,tk_fileid), FOREIGN KEY( owner_id,tk_folderid) REFERENCES singleinbox_folder( "
    "owner_id,tk_folderid) ON DELETE CASCADE);";
// Both key columns are declared not null, so the condition matches no row and the count is 0. A
// count without grouping still yields one result row, so an empty table and a filled one answer
// alike, and only a missing table makes the statement fail.
constexpr const char* kProbeMessageTable =
    "Select count(tk_fileid) from singleinbox_message where (owner_id is null) AND (tk_folderid is null)";
constexpr const char* kProbeFolderTable =
    "Select count(owner_id) from singleinbox_folder where (owner_id is null) AND (tk_folderid is null);";

constexpr const char* kSelectFolders = "Select * from singleinbox_folder where owner_id=%s";
constexpr const char* kInsertFolder =
    "INSERT INTO singleinbox_folder (owner_id,folder_type,tk_folderid, tk_foldername) values(%s,%s,%s,%s)";
// Only the name can change here. Folder id and owner select the row, and folder_type stays as it
// was inserted.
constexpr const char* kUpdateFolder =
    "UPDATE singleinbox_folder set tk_foldername=%s WHERE (tk_folderid=%s) and (owner_id=%s)";
constexpr const char* kDeleteFolderMessages =
    "Delete from singleinbox_message WHERE (tk_folderid=%s) and (owner_id=%s)";
constexpr const char* kDeleteFolder = "Delete from singleinbox_folder WHERE (tk_folderid=%s) and (owner_id=%s)";
constexpr const char* kSelectItems = "Select * from singleinbox_message where (tk_folderid=%s) AND  (owner_id=%s)";
// The placeholders are filled by position, so the parameter list in ItemsTransaction must keep
// this column order; four of the five columns are text, and a swap among them would not show as a
// type error.
constexpr const char* kInsertItem =
    "INSERT INTO singleinbox_message (tk_fileid,cisco_id,flags, tk_folderid,owner_id) values (%s,%s,%s,%s,%s)";
constexpr const char* kUpdateItem =
    "UPDATE singleinbox_message set flags=%s WHERE (tk_fileid=%s) AND (tk_folderid=%s) AND (owner_id=%s)";
constexpr const char* kDeleteItem =
    "DELETE FROM singleinbox_message WHERE (tk_fileid=%s) AND (tk_folderid=%s) AND (owner_id=%s)";
constexpr const char* kDropMessageTable = "DROP Table singleinbox_message;";
constexpr const char* kDropFolderTable = "DROP Table singleinbox_folder;";

// A writing statement; its failure is logged by the database layer.
bool Run(TDBQuery& Query, const char* Template, std::initializer_list<TVarRec> Params) {
  return TDBQueryCache::GeneralProcessQueryWithTemplate(Template, Params, Query, true);
}

// Opens the rows of a reading statement; errors raise.
void OpenRows(TDBQuery& Query, const char* Template, std::initializer_list<TVarRec> Params) {
  // Leaves the query open on the result. The caller steps through it with Next until Eof and then
  // closes it, also when a row raises.
  TDBQueryBuilder builder;
  builder.Append(Template, Params);
  std::string err;
  builder.ProcessQuery(Query, err, true, nullptr, true, true);
}

// Flag words are stored as signed integers; the bits come back as they went.
int32_t FlagsValue(uint32_t Flags) { return static_cast<int32_t>(Flags); }

}  // namespace

TSingleInboxDatabase::~TSingleInboxDatabase() { CloseQuery(); }

// Clearing the pointer makes a second call harmless, and it is also what the other methods test to
// see whether a query is open. Both Initialize and the destructor come through here.
void TSingleInboxDatabase::CloseQuery() {
  if (Query) TDBQueryCache::CloseQueryWithoutCache(Query);
  Query = nullptr;
}

bool TSingleInboxDatabase::Initialize(const std::string& ConnectionString, const std::string& BasePath) {
  CloseQuery();
  try {
    // A connection that raises is treated like one that returns null: Initialize reports false and
    // the object stays without a query.
    Query = TDBQueryCache::GetQueryWithoutCache(BasePath, ConnectionString);
  } catch (const std::exception&) {
    Query = nullptr;
  }
  if (!Query) return false;
  if (TablesExist()) return true;
  // The folder table comes first because the message table's foreign key refers to it. The results
  // are not looked at: if only one table was missing, creating the other one fails, and the second
  // probe alone decides whether Initialize succeeded.
  TDBQueryCache::GeneralProcessQuery(kCreateFolderTable, *Query, true);
  TDBQueryCache::GeneralProcessQuery(kCreateMessageTable, *Query, true);
  return TablesExist();
}

bool TSingleInboxDatabase::TablesExist() {
  // Both probes are run before the results are combined, and one missing table is enough to send
  // Initialize into the create step.
  const bool messages = TDBQueryCache::GeneralProcessExistsQuery(kProbeMessageTable, *Query, false);
  const bool folders = TDBQueryCache::GeneralProcessExistsQuery(kProbeFolderTable, *Query, false);
  return messages && folders;
}

// Null means the rows could not be read, while an owner without folders gets an empty list. A
// caller has to tell the two apart, or a database error would look like a first run.
std::unique_ptr<std::vector<std::unique_ptr<TSyncedFolder>>> TSingleInboxDatabase::GetFolders(
    const std::string& Owner_id) {
  if (!Query) return nullptr;
  try {
    OpenRows(*Query, kSelectFolders, {Owner_id});
    auto list = std::make_unique<std::vector<std::unique_ptr<TSyncedFolder>>>();
    for (; !Query->Eof(); Query->Next()) {
      const int32_t type = Query->FieldByName("folder_type")->AsInteger();
      // A type this system never writes has no folder to stand for.
      if (type < sftInbox || type > sftSent) continue;
      auto folder = std::make_unique<TSyncedFolder>(static_cast<TSyncFolderType>(type), Owner_id);
      folder->TK_id = Query->FieldUTF8ByName("tk_folderid");
      folder->TK_path = Query->FieldUTF8ByName("tk_foldername");
      list->push_back(std::move(folder));
    }
    Query->Close();
    return list;
  } catch (const std::exception&) {
    // Close may raise as well, for instance after a lost connection. The inner handler keeps that
    // from leaving the method, so the caller still gets null.
    try {
      Query->Close();
    } catch (const std::exception&) {
    }
    return nullptr;
  }
}

bool TSingleInboxDatabase::AddFolder(const TSyncedFolder& Folder) {
  return Query && Run(*Query, kInsertFolder,
                      {Folder.Owner_id, static_cast<int32_t>(Folder.FolderType), Folder.TK_id, Folder.TK_path});
}

bool TSingleInboxDatabase::ModifyFolder(const TSyncedFolder& Folder) {
  return Query && Run(*Query, kUpdateFolder, {Folder.TK_path, Folder.TK_id, Folder.Owner_id});
}

// If the first statement fails the folder row is left alone. If only the second fails, the folder
// remains without message rows, and calling again with the same folder can finish the job.
bool TSingleInboxDatabase::DeleteFolder(const TSyncedFolder& Folder) {
  // Two statements, not one transaction: the message rows go first, so no
  // message row outlives its folder row.
  return Query && Run(*Query, kDeleteFolderMessages, {Folder.TK_id, Folder.Owner_id}) &&
         Run(*Query, kDeleteFolder, {Folder.TK_id, Folder.Owner_id});
}

std::unique_ptr<TSyncedItemHashes> TSingleInboxDatabase::GetItems(const TSyncedFolder& Folder) {
  if (!Query) return nullptr;
  try {
    OpenRows(*Query, kSelectItems, {Folder.TK_id, Folder.Owner_id});
    auto hashes = std::make_unique<TSyncedItemHashes>();
    for (; !Query->Eof(); Query->Next()) {
      // The flags column is signed, so the cast restores the upper bit: 0x80000001 is written as
      // -2147483647 and read back as 0x80000001.
      auto item = std::make_unique<TSyncedItem>(Query->FieldUTF8ByName("tk_fileid"),
                                                Query->FieldUTF8ByName("cisco_id"),
                                                static_cast<uint32_t>(Query->FieldByName("flags")->AsInteger()));
      // The maps take the raw pointer before the item is moved into Items, since the local pointer
      // is null afterwards. The move passes on ownership only; the object stays at its address, so
      // the map entries remain valid even when the vector grows.
      hashes->HashByTKID.Add(item->TKFileId, item.get());
      hashes->HashByCiscoID.Add(item->CiscoID, item.get());
      hashes->Items.push_back(std::move(item));
    }
    Query->Close();
    return hashes;
  } catch (const std::exception&) {
    try {
      Query->Close();
    } catch (const std::exception&) {
    }
    return nullptr;
  }
}

// The list is written row by row and stops at the first failure. With three items of which the
// second fails, the third is never sent and the rollback takes back the first. An empty list
// begins and commits a transaction without statements, and the result is then that of Commit.
bool TSingleInboxDatabase::ItemsTransaction(TItemOperation Operation, const TSyncedFolder& Folder,
                                            const TSyncedItems& Items) {
  if (!Query) return false;
  try {
    if (!Query->BeginTransaction()) return false;
    bool ok = true;
    for (const auto& item : Items) {
      switch (Operation) {
        case ioAdd:
          ok = Run(*Query, kInsertItem,
                   {item->TKFileId, item->CiscoID, FlagsValue(item->Flags), Folder.TK_id, Folder.Owner_id});
          break;
        case ioChange:
          ok = Run(*Query, kUpdateItem, {FlagsValue(item->Flags), item->TKFileId, Folder.TK_id, Folder.Owner_id});
          break;
        case ioDelete:
          ok = Run(*Query, kDeleteItem, {item->TKFileId, Folder.TK_id, Folder.Owner_id});
          break;
      }
      if (!ok) break;
    }
    if (ok) return Query->Commit();
    Query->Rollback();
    return false;
  } catch (const std::exception&) {
    // An open transaction never outlives the call.
    try {
      Query->Rollback();
    } catch (const std::exception&) {
    }
    return false;
  }
}

bool TSingleInboxDatabase::AddItems(const TSyncedFolder& Folder, const TSyncedItems& Items) {
  return ItemsTransaction(ioAdd, Folder, Items);
}

bool TSingleInboxDatabase::ChangeItems(const TSyncedFolder& Folder, const TSyncedItems& Items) {
  return ItemsTransaction(ioChange, Folder, Items);
}

bool TSingleInboxDatabase::DeleteItems(const TSyncedFolder& Folder, const TSyncedItems& Items) {
  return ItemsTransaction(ioDelete, Folder, Items);
}

bool TSingleInboxDatabase::DropTables() {
  if (!Query) return false;
  // The message table goes first because its foreign key refers to the folder table. The second
  // drop is tried even when the first fails, and the result is true only if both succeeded.
  const bool messages = TDBQueryCache::GeneralProcessQuery(kDropMessageTable, *Query, true);
  const bool folders = TDBQueryCache::GeneralProcessQuery(kDropFolderTable, *Query, true);
  return messages && folders;
}

}  // namespace gs
