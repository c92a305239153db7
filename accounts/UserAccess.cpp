/*
 * Notes when accounts last sent, received or logged in, and stores those notes in batches from a
 * separate thread. UpdateAccountAccess reaches the shared TUserAccess instance, whose ApplyUpdate
 * changes a line of FWriteCache under CS. The writer thread wakes at an interval or on a signal,
 * and StorePending swaps the cache out and hands it to a file or database storage. Reads lay the
 * pending line over the stored values. Where both locks are needed, FStoreLock is taken before CS.
 * InitializeUserAccess has to run before GetInstance, and FinalizeUserAccess ends the instance and
 * its state.
 */
#include "accounts/UserAccess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitLogin.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitQuotas.h"
#include "accounts/dircache/DirectoryCacheCore.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitAccess.h"

namespace gs {

namespace {

struct TUserAccessState {
  std::mutex InstanceLock;
  std::unique_ptr<TUserAccess> Instance;
  // The instance once made, for the update of every delivery and login to
  // find without the lock; set and cleared under it.
  std::atomic<TUserAccess*> Made{nullptr};
};

TUserAccessState* gUserAccessState = nullptr;

constexpr uint8_t kStorageDatabase = 2;

bool DatabaseStorage() { return MailServer().Get(TMailServer::AccountStorage) == kStorageDatabase; }

// Every setting other than the database value selects the file storage.
std::unique_ptr<TUserAccess::TStorage> StorageForMode() {
  if (DatabaseStorage()) return std::make_unique<TUserAccess::TDBStorage>();
  return std::make_unique<TUserAccess::TFileSystemStorage>();
}

std::string CacheKey(const std::string& email) { return LowerCaseAscii(email); }

bool IsLoopback(std::string_view ip) { return ip == "::1" || ip == "127.0.0.1"; }

// The file storage's data: the account's mailbox folder as it was when the
// change came, so a later change of the mail root does not move the write.
class TFileStorageData final : public TUserAccess::TStorageData {
public:
  explicit TFileStorageData(std::string folder) : Folder(std::move(folder)) {}
  std::string Folder;
};

std::string AccessFilePath(const std::string& folder) { return folder + kUserAccessFile; }

std::string AccountFolderOf(const TUserSetting& user) {
  const std::string_view path = user.View(UserFields::MailBoxPath);
  // An empty result means the account has no mailbox path; callers then skip the file instead of
  // building a path from nothing.
  return path.empty() ? std::string() : FullMailboxFolder(path);
}

TUserAccessFileData RecordOf(const std::string& bytes) {
  TUserAccessFileData data;
  // Copies no more than both sides hold: a short file fills just the front of the record, and
  // surplus bytes are ignored.
  std::memcpy(data.Data(), bytes.data(), std::min(bytes.size(), TUserAccessFileData::kSize));
  return data;
}

std::string BytesOf(const TUserAccessFileData& data) {
  return std::string(reinterpret_cast<const char*>(data.Data()), TUserAccessFileData::kSize);
}

bool LoadAccessFile(const std::string& folder, TUserAccessFileData& data) {
  data.Clear();
  if (folder.empty()) return false;
  const std::string bytes = ReadStateFile(AccessFilePath(folder), TUserAccessFileData::kSize);
  data = RecordOf(bytes);
  // Only a file of the full size counts as loaded, although the bytes of a shorter one are already
  // in data by then.
  return bytes.size() == TUserAccessFileData::kSize;
}

// Stores one line into its account's file; False (logged) on failure.
bool StoreLineToFile(const std::string& folder, const TUserAccess::TCacheLine& line) {
  const std::string path = AccessFilePath(folder);
  // Held from the read to the write, so that another holder of this folder's guard cannot change
  // the file in between and have its change overwritten.
  TAccountStateGuard guard(folder);
  const bool existed = FileExistsUtf8(path, true);
  // Measured before the write, which replaces the old size. A failed query counts as 0.
  const int64_t oldSize = existed ? std::max<int64_t>(FileSizeByNameUtf8(path, true), 0) : 0;
  TUserAccessFileData data = RecordOf(ReadStateFile(path, TUserAccessFileData::kSize));
  // Only the fields set in the line are replaced; the others keep what the file held.
  line.UpdateFileData(data);
  if (!WriteStateFile(path, BytesOf(data))) {
    WriteLog(ltError, kLogSystemSource, FormatAnsi(kUserAccessStoreError, {path}), 1, 0);
    return false;
  }
  // A new file is reported with its full size and a replaced one with the difference, which is 0
  // when the old file was already complete.
  const int64_t newSize = static_cast<int64_t>(TUserAccessFileData::kSize);
  if (existed)
    AccountFileAdded(path, newSize - oldSize, true);
  else
    AccountFileAdded(path, newSize, false);
  return true;
}

}  // namespace

// ---- the cache line ------------------------------------------------------------------------

TUserAccess::TCacheLine* TUserAccess::TCacheLines::Add(std::string key, std::unique_ptr<TCacheLine> line) {
  // The insert looks the key up itself: a key there already is found again
  // only then.
  if (FLines.size() == FLines.capacity()) FLines.reserve(std::max<size_t>(16, FLines.size() * 2));
  TCacheLine* added = line.get();
  // On a duplicate key the caller gets the line already kept, and the new one is freed with its
  // unique_ptr.
  if (!FIndex.Insert(key, added)) return FIndex.Find(key);
  // Reserved above: the append cannot throw and leave the index pointing at
  // a line that is not kept.
  FLines.emplace_back(std::move(key), std::move(line));
  return added;
}

TUserAccess::TCacheLine::TCacheLine(const TUserSetting& user) : TCacheLine(user, AccountPrimaryAddress(user)) {}

TUserAccess::TCacheLine::TCacheLine(const TUserSetting& user, std::string email) {
  FU_ID = UserSettingID(user);
  FEmail = std::move(email);
}

// True when an older record has nothing to add, since UpdateCacheLine fills only empty fields. The
// database storage uses this to skip reading the old file.
bool TUserAccess::TCacheLine::IsEverythingSet() const {
  return FLastSent != 0 && FLastReceived != 0 && FLastLogin != 0 && FLastPOPIMAPLogin != 0 && !FLastIP.empty() &&
         !FLastPOPIMAPIP.empty();
}

// Fills gaps only: 0 and an empty string mean not set. A line with FLastSent 200 keeps it when
// data says 100, because the line holds the newer change.
void TUserAccess::TCacheLine::UpdateCacheLine(const TUserAccessFileData& data) {
  if (FLastSent == 0) FLastSent = data.Get(TUserAccessFileData::LastSent);
  if (FLastReceived == 0) FLastReceived = data.Get(TUserAccessFileData::LastReceived);
  if (FLastLogin == 0) FLastLogin = data.Get(TUserAccessFileData::LastLogin);
  if (FLastPOPIMAPLogin == 0) FLastPOPIMAPLogin = data.Get(TUserAccessFileData::LastPOPIMAPLogin);
  if (FLastIP.empty()) FLastIP = data.Get(TUserAccessFileData::LastIP);
  if (FLastPOPIMAPIP.empty()) FLastPOPIMAPIP = data.Get(TUserAccessFileData::LastPOPIMAPIP);
}

// The opposite direction of UpdateCacheLine: fields the line has not seen are left alone, so a
// line made by one delivery does not wipe the login times.
void TUserAccess::TCacheLine::UpdateFileData(TUserAccessFileData& data) const {
  if (FLastSent != 0) data.Set(TUserAccessFileData::LastSent, FLastSent);
  if (FLastReceived != 0) data.Set(TUserAccessFileData::LastReceived, FLastReceived);
  if (FLastLogin != 0) data.Set(TUserAccessFileData::LastLogin, FLastLogin);
  if (FLastPOPIMAPLogin != 0) data.Set(TUserAccessFileData::LastPOPIMAPLogin, FLastPOPIMAPLogin);
  // Cut to kUserAccessIPMax for the record; the line keeps the whole text.
  if (!FLastIP.empty()) data.Set(TUserAccessFileData::LastIP, FLastIP.substr(0, kUserAccessIPMax));
  if (!FLastPOPIMAPIP.empty()) data.Set(TUserAccessFileData::LastPOPIMAPIP, FLastPOPIMAPIP.substr(0, kUserAccessIPMax));
}

// ---- storages ----------------------------------------------------------------------------------

std::unique_ptr<TUserAccess::TStorageData> TUserAccess::TStorage::CreateStorageData(const TUserSetting&) {
  // With no data on the line, ApplyUpdate asks the storage again at the account's next change.
  return nullptr;
}

bool TUserAccess::TFileSystemStorage::LoadUserAccessData(const TUserSetting& user, TUserAccessFileData& data) {
  return LoadAccessFile(AccountFolderOf(user), data);
}

bool TUserAccess::TFileSystemStorage::SaveUserAccessData(const TUserSetting& user, const TUserAccessFileData& data) {
  const std::string folder = AccountFolderOf(user);
  // Without this test the file would be written to a bare file name outside any mailbox folder.
  if (folder.empty()) return false;
  TAccountStateGuard guard(folder);
  return WriteStateFile(AccessFilePath(folder), BytesOf(data));
}

bool TUserAccess::TFileSystemStorage::GetAccessInfo(const TUserSetting& user, TUserAccessInfo& info) {
  TUserAccessFileData data;
  // A missing or incomplete file gives false and leaves info as it was.
  if (!LoadUserAccessData(user, data)) return false;
  info.LastSent = data.Get(TUserAccessFileData::LastSent);
  info.LastReceived = data.Get(TUserAccessFileData::LastReceived);
  info.LastLogin = data.Get(TUserAccessFileData::LastLogin);
  info.LastIP = data.Get(TUserAccessFileData::LastIP);
  return true;
}

bool TUserAccess::TFileSystemStorage::GetLastPOPIMAPLogin(const TUserSetting& user, TDateTime& time, std::string& ip) {
  TUserAccessFileData data;
  if (!LoadUserAccessData(user, data)) return false;
  time = data.Get(TUserAccessFileData::LastPOPIMAPLogin);
  ip = data.Get(TUserAccessFileData::LastPOPIMAPIP);
  return true;
}

void TUserAccess::TFileSystemStorage::StoreCacheLines(TCacheLines& lines) {
  for (auto& [key, line] : lines) {
    // The cast gives null both for a line without data and for data of another kind; such lines
    // have no folder to write to.
    const auto* data = dynamic_cast<const TFileStorageData*>(line->StorageData());
    if (!data || data->Folder.empty()) continue;
    // Caught for each line, so a failure at one account does not keep the remaining ones from
    // being stored.
    try {
      StoreLineToFile(data->Folder, *line);
    } catch (const std::exception& e) {
      WriteLogException(ltError, kLogSystemSource, e, 1, 0);
    }
  }
}

std::unique_ptr<TUserAccess::TStorageData> TUserAccess::TFileSystemStorage::CreateStorageData(
    const TUserSetting& user) {
  std::string folder = AccountFolderOf(user);
  if (folder.empty()) return nullptr;
  return std::make_unique<TFileStorageData>(std::move(folder));
}

bool TUserAccess::TDBStorage::LoadUserAccessData(const TUserSetting& user, TUserAccessFileData& data) {
  return DBLoadUserAccess(UserSettingID(user), data);
}

bool TUserAccess::TDBStorage::SaveUserAccessData(const TUserSetting& user, const TUserAccessFileData& data) {
  // A single record takes the same way as a batch: it becomes a line on the stack, and the null
  // callbacks leave out the carrying over and removal of an old file.
  TCacheLine line(user);
  line.UpdateCacheLine(data);
  THashObjectCollection hash;
  hash.Add(line.FEmail, &line);
  DBSaveUserAccess(hash, nullptr, nullptr);
  // The hash only borrowed the line, so it lets go of it before both leave scope.
  hash.Clear();
  return true;
}

bool TUserAccess::TDBStorage::GetAccessInfo(const TUserSetting& user, TUserAccessInfo& info) {
  TUserAccessFileData data;
  if (!DBLoadUserAccessTimes(UserSettingID(user), data)) return false;
  info.LastSent = data.Get(TUserAccessFileData::LastSent);
  info.LastReceived = data.Get(TUserAccessFileData::LastReceived);
  info.LastLogin = data.Get(TUserAccessFileData::LastLogin);
  info.LastIP = data.Get(TUserAccessFileData::LastIP);
  return true;
}

bool TUserAccess::TDBStorage::GetLastPOPIMAPLogin(const TUserSetting& user, TDateTime& time, std::string& ip) {
  return DBLoadPOPIMAPAccess(UserSettingID(user), time, ip);
}

void TUserAccess::TDBStorage::StoreCacheLines(TCacheLines& lines) {
  if (lines.empty()) return;
  THashObjectCollection hash;
  for (auto& [key, line] : lines) hash.Add(key, line.get());
  // An account's first row carries over what its old file held; the file
  // goes once the row is in.
  DBSaveUserAccess(
      hash,
      [](TUserAccessCacheLine& line) {
        // With all six fields set, the account lookup and the file read are saved.
        if (static_cast<TCacheLine&>(line).IsEverythingSet()) return;
        TUserSetting user;
        TUserAccessFileData data;
        if (GetAccountSetting(line.FEmail, user) && TFileSystemStorage::LoadUserAccessData(user, data))
          static_cast<TCacheLine&>(line).UpdateCacheLine(data);
      },
      [](const std::string& email) {
        TUserSetting user;
        if (!GetAccountSetting(email, user)) return;
        const std::string folder = AccountFolderOf(user);
        if (folder.empty()) return;
        // The same guard as the file writers take, so the file is not removed in the middle of
        // their read and write.
        TAccountStateGuard guard(folder);
        const std::string path = AccessFilePath(folder);
        // Taken before the delete, since the cache has to be told the size of a file that is then
        // gone.
        const int64_t size = FileSizeByNameUtf8(path, true);
        // When there was no file or it could not be deleted, the directory cache is left as it is
        // and still matches the disk.
        if (!FileExistsUtf8(path, true) || !DeleteFileUtf8(path, true)) return;
        // The folder's size and count lose the file.
        if (TDirectoryCache* cache = TDirectoryCache::Instance()) cache->DeleteFile(path, std::max<int64_t>(size, 0));
      });
  // The lines stay owned by the map.
  hash.Clear();
}

// ---- the writer ------------------------------------------------------------------------------

class TUserAccess::TWriter final : public TSafeThread {
public:
  explicit TWriter(TUserAccess& owner) : TSafeThread(false), FOwner(owner) {}

protected:
  void Execute() override { FOwner.Execute(); }

private:
  TUserAccess& FOwner;
};

TUserAccess::TUserAccess(std::unique_ptr<TStorage> storage) : FStorage(std::move(storage)) {
  // Set before the thread exists. Set later, it could overwrite the false that a quickly ended
  // writer leaves, and Stop would wait forever.
  FRunning = true;
  FWriter = MakeThread<TWriter>(*this);
}

TUserAccess::~TUserAccess() {
  // The loop uses this object's members, so it must have ended before they are destroyed.
  Stop();
  FWriter.reset();
  // Whatever a Halt left behind is stored on this thread.
  StorePending();
}

// The writer's loop: each pass stores once and then reports which flush requests that store
// covered. A halt leaves before the store, a stop after it.
void TUserAccess::Execute() {
  for (;;) {
    uint64_t flushTarget = 0;
    bool halt = false;
    {
      std::unique_lock<std::mutex> lock(CS);
      // The flag keeps a signal that arrives during a store: the next wait then returns at once.
      // It also keeps a spurious wake-up from cutting the interval short.
      FWake.wait_for(lock, std::chrono::milliseconds(kUserAccessWriteIntervalMs), [&] { return FSignalled; });
      FSignalled = false;
      halt = FHalt;
      // Read before the store, so only requests whose changes are surely covered count as done. If
      // request 4 arrives while the pass for 3 is storing, 3 is reported and 4 waits for the next
      // pass.
      flushTarget = FFlushRequests;
    }
    if (halt) break;
    StorePending();
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(CS);
      FFlushesDone = std::max(FFlushesDone, flushTarget);
      stop = FStop;
    }
    FDone.notify_all();
    if (stop) break;
  }
  {
    std::lock_guard<std::mutex> lock(CS);
    // Changed under CS, so a thread in Flush, Stop or Halt cannot test it and then miss the
    // notification.
    FRunning = false;
  }
  FDone.notify_all();
}

// Takes all pending lines and gives them to the storage. It runs on the writer as well as on
// threads that call Flush, Stop or the destructor, so it locks everything itself and must be
// called without CS.
void TUserAccess::StorePending() {
  // Held to the end: stores run one after the other, and ReplaceStorageWith waits for one under
  // way.
  std::lock_guard<std::mutex> store(FStoreLock);
  // The cache left for the logins is sized here, off the lock, for as many
  // lines as are pending now: otherwise the logins after each write grow
  // its index again from 16 slots, under CS. Not once the writer is told
  // to stop: few lines come after that.
  size_t pending = 0;
  {
    std::lock_guard<std::mutex> lock(CS);
    if (!FStop && !FHalt) pending = FWriteCache.size();
  }
  TCacheLines taken;
  if (pending) taken.Reserve(pending);
  std::shared_ptr<TStorage> storage;
  {
    std::lock_guard<std::mutex> lock(CS);
    // The swap is brief, and the slow store below runs without CS, so deliveries and logins go on
    // with the fresh cache.
    taken.swap(FWriteCache);
    PublishIndex();
    storage = FStorage;
  }
  // An empty pass ends here and is not counted in FWrites.
  if (taken.empty() || !storage) return;
  try {
    storage->StoreCacheLines(taken);
  } catch (const std::exception& e) {
    WriteLogException(ltError, kLogSystemSource, e, 1, 0);
  }
  std::lock_guard<std::mutex> lock(CS);
  ++FWrites;
  FStoredLines += taken.size();
}

// Returns after a store that began later than the call, so changes made before it have been handed
// to the storage.
void TUserAccess::Flush() {
  std::unique_lock<std::mutex> lock(CS);
  if (!FRunning) {
    // StorePending locks CS itself, and a std::mutex cannot be locked twice by one thread.
    lock.unlock();
    StorePending();
    return;
  }
  // The number is this caller's ticket. Several callers may wait together, and one pass can serve
  // them all by raising FFlushesDone to the highest ticket it saw.
  const uint64_t target = ++FFlushRequests;
  FSignalled = true;
  FWake.notify_all();
  FDone.wait(lock, [&] { return FFlushesDone >= target || !FRunning; });
  // A Halt that came first ended the writer before it wrote.
  if (FFlushesDone < target) {
    lock.unlock();
    StorePending();
  }
}

// Lets the writer finish a last store and waits for its end. A second call finds FRunning false,
// does not wait and just stores what has come since.
void TUserAccess::Stop() {
  {
    std::unique_lock<std::mutex> lock(CS);
    FStop = true;
    FSignalled = true;
    FWake.notify_all();
    FDone.wait(lock, [&] { return !FRunning; });
  }
  // Covers changes made after the writer swapped the cache for the last time.
  StorePending();
}

// Ends the writer without a further store; one already under way is finished first. Pending lines
// stay in the cache for a later Flush, Stop or the destructor.
void TUserAccess::Halt() {
  std::unique_lock<std::mutex> lock(CS);
  FHalt = true;
  FSignalled = true;
  FWake.notify_all();
  FDone.wait(lock, [&] { return !FRunning; });
}

// ---- updates and reads -------------------------------------------------------------------

TUserAccess::TCacheLine* TUserAccess::FindCacheLine(std::string_view key) { return FWriteCache.Find(key); }

// Sets the fields of one change in the account's pending line and makes the line at the account's
// first change since the last swap. Repeated changes between two stores end up in one line, so a
// busy account costs one write.
void TUserAccess::ApplyUpdate(const TUserSetting& user, TChange change, const std::string& ip) {
  // Most changes find their account's line there already: the key is looked
  // up from the stack, and only a new line makes its address and key.
  TAddressKeyBuffer buffer;
  const std::string_view known = AccountPrimaryKey(user, buffer);
  const TDateTime now = LoginNow();
  std::unique_lock<std::mutex> lock(CS);
  TCacheLine* line = FindCacheLine(known);
  // A line that holds what its storage needs is only updated. Otherwise the
  // line and the storage's data (which looks up the account's folder) are
  // made outside the lock, and the line is looked for again.
  if (!line || (!line->StorageData() && FStorage)) {
    const std::shared_ptr<TStorage> storage = FStorage;
    // From here on the old line pointer is void: a store may swap the cache out and free the line
    // before the lock is taken again.
    lock.unlock();
    std::string email = AccountPrimaryAddress(user);
    // The key looked up above is the address lowered already.
    std::string key = known.empty() ? CacheKey(email) : std::string(known);
    std::unique_ptr<TStorageData> data = storage ? storage->CreateStorageData(user) : nullptr;
    auto fresh = std::make_unique<TCacheLine>(user, std::move(email));
    lock.lock();
    line = FindCacheLine(key);
    // Another thread may have added the line in the meantime; then that one is updated and the
    // fresh one is dropped.
    if (!line) {
      fresh->SetStorageData(std::move(data));
      line = FWriteCache.Add(std::move(key), std::move(fresh));
      PublishIndex();
    } else if (!line->StorageData() && data) {
      // Made before a switch of storage: the current one's data from now on.
      line->SetStorageData(std::move(data));
    }
  }
  switch (change) {
    case chSent:
      line->FLastSent = now;
      break;
    case chReceived:
      line->FLastReceived = now;
      break;
    case chLogin:
    case chPOPIMAPLogin:
      line->FLastLogin = now;
      if (!ip.empty() && !IsLoopback(ip)) line->FLastIP = ip;
      if (change == chPOPIMAPLogin) {
        line->FLastPOPIMAPLogin = now;
        if (!ip.empty()) line->FLastPOPIMAPIP = ip;
      }
      break;
  }
}

void TUserAccess::UpdateLastSent(const TUserSetting& user) { ApplyUpdate(user, chSent, {}); }
void TUserAccess::UpdateLastReceived(const TUserSetting& user) { ApplyUpdate(user, chReceived, {}); }
void TUserAccess::UpdateLastLogin(const TUserSetting& user, const std::string& ip) { ApplyUpdate(user, chLogin, ip); }
void TUserAccess::UpdateLastIMAPPOPLogin(const TUserSetting& user, const std::string& ip) {
  ApplyUpdate(user, chPOPIMAPLogin, ip);
}

// Joins the pending line with the stored record, field by field, and asks the storage only when
// the line lacks one of the four values.
bool TUserAccess::GetUserInfo(const TUserSetting& user, TUserAccessInfo& info) {
  TUserAccessInfo pending;
  bool complete = false;
  std::shared_ptr<TStorage> storage;
  TAddressKeyBuffer buffer;
  const std::string_view key = AccountPrimaryKey(user, buffer);
  {
    // The values are copied out under CS, since the line may be swapped out and freed as soon as
    // the lock is gone.
    std::lock_guard<std::mutex> lock(CS);
    // The shared pointer keeps this storage alive for the read below, even if ReplaceStorageWith
    // puts another in its place meanwhile.
    storage = FStorage;
    if (const TCacheLine* line = FindCacheLine(key)) {
      pending.LastSent = line->FLastSent;
      pending.LastReceived = line->FLastReceived;
      pending.LastLogin = line->FLastLogin;
      pending.LastIP = line->FLastIP;
      complete =
          pending.LastSent != 0 && pending.LastReceived != 0 && pending.LastLogin != 0 && !pending.LastIP.empty();
    }
  }
  info = TUserAccessInfo();
  if (!complete && (!storage || !storage->GetAccessInfo(user, info))) return false;
  // The pending value is the newer one and replaces what the storage gave.
  if (pending.LastSent != 0) info.LastSent = pending.LastSent;
  if (pending.LastReceived != 0) info.LastReceived = pending.LastReceived;
  if (pending.LastLogin != 0) info.LastLogin = pending.LastLogin;
  if (!pending.LastIP.empty()) info.LastIP = pending.LastIP.substr(0, 255);
  return true;
}

// True when the last POP or IMAP login came from exactly this address and is no older than
// interval. With a login at 10.0 and an interval of 0.5 it holds up to and including 10.5.
bool TUserAccess::WasIMAPPOPLogin(const TUserSetting& user, TDateTime interval, const std::string& ip) {
  TDateTime time = 0;
  std::string lastIP;
  std::shared_ptr<TStorage> storage;
  TAddressKeyBuffer buffer;
  const std::string_view key = AccountPrimaryKey(user, buffer);
  {
    std::lock_guard<std::mutex> lock(CS);
    storage = FStorage;
    if (const TCacheLine* line = FindCacheLine(key)) {
      time = line->FLastPOPIMAPLogin;
      lastIP = line->FLastPOPIMAPIP;
    }
  }
  // The pending line may know the time but no address, as after a login passed without one; the
  // missing part then comes from the storage.
  if (time == 0 || lastIP.empty()) {
    TDateTime storedTime = 0;
    std::string storedIP;
    if (!storage || !storage->GetLastPOPIMAPLogin(user, storedTime, storedIP)) return false;
    if (time == 0) time = storedTime;
    if (lastIP.empty()) lastIP = storedIP;
  }
  return lastIP == ip && LoginNow() <= time + interval;
}

void TUserAccess::ReplaceStorage() { ReplaceStorageWith(StorageForMode()); }

// Switches the storage and writes the lines still pending into the new one right away. The storage
// passed in must not be null, as it is used without a test.
void TUserAccess::ReplaceStorageWith(std::unique_ptr<TStorage> storage) {
  std::lock_guard<std::mutex> store(FStoreLock);
  TCacheLines taken;
  std::shared_ptr<TStorage> fresh(std::move(storage));
  {
    std::lock_guard<std::mutex> lock(CS);
    // Cache and storage change within one hold of CS, so an update finds either both old or both
    // new.
    taken.swap(FWriteCache);
    PublishIndex();
    FStorage = fresh;
  }
  // Lines made for the old storage: the file storage's data is the folder,
  // which the new one needs when it writes files.
  for (auto& [key, line] : taken)
    if (!line->StorageData()) {
      TUserSetting user;
      // If the account can no longer be read, its line stays without data, and the file storage
      // passes over it.
      if (GetAccountSetting(line->FEmail, user)) line->SetStorageData(fresh->CreateStorageData(user));
    }
  try {
    fresh->StoreCacheLines(taken);
  } catch (const std::exception& e) {
    WriteLogException(ltError, kLogSystemSource, e, 1, 0);
  }
}

size_t TUserAccess::PendingCount() {
  std::lock_guard<std::mutex> lock(CS);
  // Lines that a store has already swapped out are not included.
  return FWriteCache.size();
}

uint64_t TUserAccess::WriteCount() {
  std::lock_guard<std::mutex> lock(CS);
  return FWrites;
}

uint64_t TUserAccess::StoredLineCount() {
  std::lock_guard<std::mutex> lock(CS);
  return FStoredLines;
}

// ---- the instance ----------------------------------------------------------------------------

TUserAccess& TUserAccess::GetInstance() {
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the finished object.
  if (TUserAccess* made = gUserAccessState->Made.load(std::memory_order_acquire)) return *made;
  std::lock_guard<std::mutex> guard(gUserAccessState->InstanceLock);
  // Tested again under the lock, because another thread may have made the instance since the load
  // above.
  if (!gUserAccessState->Instance) {
    gUserAccessState->Instance = std::make_unique<TUserAccess>(StorageForMode());
    gUserAccessState->Made.store(gUserAccessState->Instance.get(), std::memory_order_release);
  }
  return *gUserAccessState->Instance;
}

void TUserAccess::RecreateInstance() {
  // The old instance stores its pending lines as it is destroyed, before the new one picks a
  // storage by the current setting.
  Finalize();
  GetInstance();
}

void TUserAccess::Finalize() {
  if (!gUserAccessState) return;
  std::unique_ptr<TUserAccess> instance;
  {
    std::lock_guard<std::mutex> guard(gUserAccessState->InstanceLock);
    // Cleared first, so that later callers no longer find the instance without the lock.
    gUserAccessState->Made.store(nullptr, std::memory_order_release);
    instance = std::move(gUserAccessState->Instance);
  }
  // Destroyed outside InstanceLock, because the destructor waits for the writer and stores what is
  // pending.
  instance.reset();
}

void TUserAccess::FlushIfInitialized() {
  if (!gUserAccessState) return;
  // Held during the whole flush, so Finalize cannot take the instance away meanwhile. Unlike
  // GetInstance, this makes no instance when there is none.
  std::lock_guard<std::mutex> guard(gUserAccessState->InstanceLock);
  if (gUserAccessState->Instance) gUserAccessState->Instance->Flush();
}

void TUserAccess::RecreateStorage() {
  if (!gUserAccessState) return;
  std::lock_guard<std::mutex> guard(gUserAccessState->InstanceLock);
  if (gUserAccessState->Instance) gUserAccessState->Instance->ReplaceStorage();
}

// The entry for deliveries and logins. An account without a mailbox path is ignored, and a
// standard exception is logged here, so that a failed note does not make the delivery or login
// fail.
void UpdateAccountAccess(const TUserSetting& account, int32_t kind, const std::string& ip, bool skipLogin) {
  if (account.View(UserFields::MailBoxPath).empty() || !gUserAccessState) return;
  try {
    const bool timed = ServerSettings().PerformanceLogLevel > 0;
    // The unsigned difference stays right when the tick counter wraps: from 4294967290 to 10 it
    // gives 16.
    const uint32_t started = timed ? TickCount() : 0;
    TUserAccess& access = TUserAccess::GetInstance();
    switch (kind) {
      case uakSent:
        access.UpdateLastSent(account);
        break;
      case uakReceived:
        access.UpdateLastReceived(account);
        break;
      case uakLogin:
        // skipLogin holds for this kind alone; a POP or IMAP login is noted regardless.
        if (!skipLogin) access.UpdateLastLogin(account, ip);
        break;
      case uakPOPIMAPLogin: {
        access.UpdateLastIMAPPOPLogin(account, ip);
        const std::shared_ptr<const TLoginSettings> settings = LoginSettings();
        // Needs both settings and a known address.
        if (settings->PopBeforeSmtp && settings->PopBeforeSmtpOnLogin && !ip.empty()) POPBeforeSMTP(ip, true);
        break;
      }
      default:
        break;
    }
    if (timed)
      LogPerformance(static_cast<int32_t>(TickCount() - started),
                     kUserAccessPerformance + account.Get(UserFields::MailBox) + " " + std::to_string(kind), true);
  } catch (const std::exception& e) {
    WriteLogException(ltError, kLogSystemSource, e, 1, 0);
  }
}

void PrefetchAccountAccess(const TUserSetting& account) {
  if (!gUserAccessState || account.View(UserFields::MailBoxPath).empty()) return;
  // Only an instance made already: a hint makes none.
  const TUserAccess* made = gUserAccessState->Made.load(std::memory_order_acquire);
  if (!made) return;
  TAddressKeyBuffer buffer;
  const std::string_view key = AccountPrimaryKey(account, buffer);
  if (!key.empty()) made->PrefetchKey(key);
}

void InitializeUserAccess() {
  // A second call keeps the state, and with it an instance already made.
  if (!gUserAccessState) gUserAccessState = new TUserAccessState;
}

void FinalizeUserAccess() {
  // The instance goes first, since its removal uses the state's lock. Once the pointer is null,
  // UpdateAccountAccess and the flush return early, and a repeated call does nothing.
  TUserAccess::Finalize();
  delete gUserAccessState;
  gUserAccessState = nullptr;
}

}  // namespace gs
