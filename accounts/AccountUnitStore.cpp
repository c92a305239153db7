#include "accounts/AccountUnitStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountCacheStamps.h"
#include "accounts/AccountFilter.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/DomainUnitStore.h"
#include "db/DBMainUnitUsers.h"
#include "platform/DescriptorIO.h"
#include "platform/PathLayer.h"
#include "platform/ProcessMutex.h"
#include "platform/SafeSave.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

constexpr size_t kRecordSize = TUserSetting::kSize;
constexpr int kWriteThreadLock = 0;
constexpr const char* kWriteOwnerTag = "AccountUnit_2709";
constexpr const char* kMailboxCacheOwnerTag = "AccountUnit_980";
constexpr int kAccountCacheThreadLock = 12;
// Records read from the file in one call.
constexpr size_t kReadChunkRecords = 64;
constexpr const char* kTempSuffix = ".tmpmvx";
constexpr const char* kReadPastEnd = "Account record %d is past the end of %s (%d records)";
constexpr const char* kUndecipherable = "Stored password of account record %d of %s cannot be deciphered";
constexpr const char* kNotWritten = "Account record %d of %s cannot be written: %s";
constexpr const char* kNumberPastEnd = "Number past the end of the file";
constexpr const char* kFileNotWritten = "File cannot be written";
constexpr const char* kUserTypeFilter = "U_Type = ";

constinit std::atomic<TAccountFilterFunction> gFilterFunction{nullptr};
constinit std::atomic<IAccountListCache*> gListCache{nullptr};

constexpr size_t kAliasAt = decltype(TUserSetting::Alias)::kOffset;

bool InDatabase() { return ServerSettings().Backup.AccountStorage == kAccountStorageDatabase; }
// Storage modes other than files (0, 1) and the database (2) hold no accounts.
bool InFiles() { return ServerSettings().Backup.AccountStorage <= 1; }

void LogAccountError(const std::string& message) {
  WriteLogException(ltMaintenance, kLogSystemSource, Exception(message), 1, 0);
}

int32_t DomainNumber(const std::string& domain) { return GetDomainIndex(domain) + 1; }

void ForgetAliasIndex(const std::string& domain);

// After a write of users.cfg (also a failed one, which may have left part of
// a record).
void TellCaches(const std::string& domain) {
  if (IAccountListCache* cache = gListCache.load()) cache->AccountsWritten(LowerCaseAscii(domain));
  GroupAccountsWritten();
  ForgetAliasIndex(domain);
}

}  // namespace

// Whole records of one users.cfg, read in chunks (of one record for a
// reader that looks up a single one). The count is taken at open; records
// appended later are not seen.
struct TUsersFileReader {
  ~TUsersFileReader() {
    if (Fd >= 0) close(Fd);
  }
  // False when the file cannot be opened; missing tells whether it is absent.
  // status, when given, gets the open file's status.
  bool Open(const std::string& path, bool& missing, struct stat* status = nullptr) {
    missing = false;
    Fd = open(NativePath(path, true).c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) {
      missing = errno == ENOENT || errno == ENOTDIR;
      return false;
    }
    struct stat own {};
    struct stat& st = status ? *status : own;
    if (fstat(Fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const uint64_t records = static_cast<uint64_t>(st.st_size) / kRecordSize;
    Count = static_cast<int32_t>(std::min<uint64_t>(records, INT32_MAX));
    return true;
  }
  // The stored (scrambled) bytes of record n; nullptr past the count or on a
  // read error.
  const uint8_t* Record(int32_t n) {
    if (n < 0 || n >= Count) return nullptr;
    if (n < First || n >= First + Loaded) {
      const int32_t want = std::min<int32_t>(ChunkRecords, Count - n);
      Buffer.resize(static_cast<size_t>(want) * kRecordSize);
      const ssize_t read =
          ReadFullyAt(Fd, Buffer.data(), Buffer.size(), static_cast<off_t>(static_cast<uint64_t>(n) * kRecordSize));
      const size_t got = read < 0 ? 0 : static_cast<size_t>(read);
      First = n;
      Loaded = static_cast<int32_t>(got / kRecordSize);
      if (Loaded == 0) return nullptr;
    }
    return Buffer.data() + static_cast<size_t>(n - First) * kRecordSize;
  }

  int Fd = -1;
  int32_t Count = 0;
  int32_t ChunkRecords = static_cast<int32_t>(kReadChunkRecords);
  std::vector<uint8_t> Buffer;
  int32_t First = 0;
  int32_t Loaded = 0;
};

// ---- the alias index of users.cfg ------------------------------------------------

namespace {

// What tells one state of users.cfg from another: a write in place moves the
// times, an append the size, a replacement the inode.
struct TUsersFileStamp {
  uint64_t Device = 0, Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedSec = 0, ModifiedNsec = 0, ChangedSec = 0, ChangedNsec = 0;
  bool operator==(const TUsersFileStamp&) const = default;
};

TUsersFileStamp StampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
          static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

// A file changed this recently may still be changed again within the same
// time step (or be in the middle of a write), which the stamp would not
// show: its index answers the lookup that read it and is not kept.
constexpr int64_t kSettledSeconds = 1;

bool Settled(const TUsersFileStamp& stamp, const struct timespec& readAt) {
  constexpr int64_t kNano = 1000000000;
  const int64_t newest =
      std::max(stamp.ModifiedSec * kNano + stamp.ModifiedNsec, stamp.ChangedSec * kNano + stamp.ChangedNsec);
  return newest + kSettledSeconds * kNano < static_cast<int64_t>(readAt.tv_sec) * kNano + readAt.tv_nsec;
}

// The alias items of one users.cfg (lower-cased) with the first record that
// holds each, and the group references ("[name]") in record order. Answers
// as a scan of the records in order would: the first record with an item
// equal to a wanted one or a group reference whose members match it.
struct TAliasIndex {
  TUsersFileStamp Stamp;
  std::unordered_map<std::string, int32_t> First;
  std::vector<std::pair<int32_t, std::string>> Groups;

  int32_t Find(const std::vector<std::string>& wanted) const {
    int32_t best = INT32_MAX;
    for (const std::string& w : wanted) {
      const auto at = First.find(w);
      if (at != First.end()) best = std::min(best, at->second);
    }
    // Group members are looked up now: groups.dat changes on its own.
    for (const auto& [number, item] : Groups) {
      if (number >= best) break;
      for (const std::string& w : wanted) {
        if (ListsIntersect(w, item, true, false)) return number;
      }
    }
    return best == INT32_MAX ? -1 : best;
  }
};

std::mutex gAliasIndexLock;
// Per users.cfg path: the index of the file as last read.
std::unordered_map<std::string, std::shared_ptr<const TAliasIndex>> gAliasIndexes;
// Moves with every write of this process, so an index read before a write is
// not kept after it.
uint64_t gAliasIndexWrites = 0;

void ForgetAliasIndex(const std::string& domain) {
  const std::string path = UsersFileName(domain);
  std::lock_guard lock(gAliasIndexLock);
  ++gAliasIndexWrites;
  gAliasIndexes.erase(path);
}

// Reads the alias lists of every record; only they are unscrambled. complete
// tells whether every record was read (a file cut meanwhile is not).
std::shared_ptr<TAliasIndex> ReadAliasIndex(TUsersFileReader& file, const TUsersFileStamp& stamp, bool& complete) {
  auto index = std::make_shared<TAliasIndex>();
  index->Stamp = stamp;
  index->First.reserve(static_cast<size_t>(file.Count));
  complete = false;
  const TScrambleKey key = ScrambleKey();
  char aliases[kShortStringCapacity];
  for (int32_t n = 0; n < file.Count; ++n) {
    const uint8_t* record = file.Record(n);
    if (!record) return index;
    const uint8_t* field = record + kAliasAt;
    const size_t length = static_cast<uint8_t>(field[0] ^ key[kAliasAt % key.size()]);
    for (size_t i = 0; i < length; ++i) {
      const size_t at = kAliasAt + 1 + i;
      aliases[i] = LowerCaseChar(static_cast<char>(field[1 + i] ^ key[at % key.size()]));
    }
    const std::string_view list(aliases, length);
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string_view::npos) end = list.size();
      const std::string_view item = list.substr(start, end - start);
      start = end + 1;
      if (item.empty()) continue;
      index->First.emplace(std::string(item), n);
      if (item.size() > 2 && item.front() == '[' && item.back() == ']') index->Groups.emplace_back(n, item);
    }
  }
  complete = true;
  return index;
}

// The kept index of users.cfg at path when its stamp is still that of st;
// else nullptr, and writes tells the write count it was missed at.
std::shared_ptr<const TAliasIndex> KeptAliasIndex(const std::string& path, const struct stat& st, uint64_t& writes) {
  std::lock_guard lock(gAliasIndexLock);
  const auto at = gAliasIndexes.find(path);
  if (at != gAliasIndexes.end() && at->second->Stamp == StampOf(st)) return at->second;
  writes = gAliasIndexWrites;
  return nullptr;
}

// Reads the index of users.cfg at path from file (open, its status st) and
// keeps it when the file had settled at readAt, taken before the file was
// opened, and this process wrote no account since writes was taken.
std::shared_ptr<const TAliasIndex> ReadAndKeepAliasIndex(const std::string& path, TUsersFileReader& file,
                                                         const struct stat& st, const struct timespec& readAt,
                                                         uint64_t writes) {
  const TUsersFileStamp stamp = StampOf(st);
  bool complete = false;
  std::shared_ptr<const TAliasIndex> index = ReadAliasIndex(file, stamp, complete);
  if (complete && Settled(stamp, readAt)) {
    std::lock_guard lock(gAliasIndexLock);
    if (writes == gAliasIndexWrites) gAliasIndexes[path] = index;
  }
  return index;
}

// The index of the file at path as it is now; nullptr when it cannot be read.
std::shared_ptr<const TAliasIndex> AliasIndexOf(const std::string& path) {
  const std::string native = NativePath(path, true);
  struct stat st {};
  if (stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  uint64_t writes = 0;
  if (std::shared_ptr<const TAliasIndex> kept = KeptAliasIndex(path, st, writes)) return kept;
  struct timespec readAt {};
  clock_gettime(CLOCK_REALTIME, &readAt);
  TUsersFileReader file;
  bool missing = false;
  if (!file.Open(path, missing, &st)) return nullptr;
  return ReadAndKeepAliasIndex(path, file, st, readAt, writes);
}

}  // namespace

// ---- records -----------------------------------------------------------------------

std::string UsersFileName(const std::string& domain) {
  const std::string name = LowerCaseAscii(domain);
  if (!IsDomainFolderName(name)) return {};
  return FolderWithDelimiter(ConfigPath()) + name + "/" + kUsersFile;
}

bool AccountFromFileImage(std::string_view image, TUserSetting& account) {
  if (!account.Assign(image)) {
    account.Clear();
    return false;
  }
  XorScrambleBuffer(account.Data(), kRecordSize, 0);
  if (account.Get(TUserSetting::Attribute) != aaUser) return true;
  std::string password = account.Get(UserFields::Password);
  if (!CryptAccountPassword(password, false)) {
    account.Clear();
    return false;
  }
  account.Set(UserFields::Password, password);
  TrimMailboxPath(account);
  return true;
}

bool AccountFileImage(const TUserSetting& account, std::string& image) {
  TUserSetting copy = account;
  if (copy.Get(TUserSetting::Attribute) == aaUser) {
    std::string password = copy.Get(UserFields::Password);
    if (!CryptAccountPassword(password, true)) return false;
    copy.Set(UserFields::Password, password);
  }
  XorScrambleBuffer(copy.Data(), kRecordSize, 0);
  image.assign(copy.Bytes());
  return true;
}

namespace {

// Reads record n of the domain's file (path, open as file) into account;
// the record count, or 0.
int32_t RecordOfFile(const std::string& domain, const std::string& path, TUsersFileReader& file, TUserSetting& account,
                     int32_t number) {
  const uint8_t* bytes = file.Record(number);
  if (!bytes) {
    LogAccountError(FormatAnsi(kReadPastEnd, {number, path, file.Count}));
    return 0;
  }
  TUserSetting read;
  if (!AccountFromFileImage({reinterpret_cast<const char*>(bytes), kRecordSize}, read)) {
    LogAccountError(FormatAnsi(kUndecipherable, {number, path}));
    return 0;
  }
  read.Set(TUserSetting::TrueDomainIndex, DomainNumber(domain));
  account = read;
  return file.Count;
}

// Reads record n of the domain's file into account; the record count, or 0.
int32_t ReadFileRecord(const std::string& domain, TUserSetting& account, int32_t number) {
  const std::string path = UsersFileName(domain);
  if (path.empty()) return 0;
  TUsersFileReader file;
  file.ChunkRecords = 1;
  bool missing = false;
  if (!file.Open(path, missing)) return 0;
  return RecordOfFile(domain, path, file, account, number);
}

// The lower-cased items of an alias list asked for; empty items match
// nothing.
std::vector<std::string> WantedAliases(const std::string& alias) {
  std::vector<std::string> wanted;
  for (const std::string& item : SplitText(LowerCaseAscii(alias), ';'))
    if (!item.empty()) wanted.push_back(item);
  return wanted;
}

}  // namespace

int32_t ReadAccountRecord(const std::string& domain, TUserSetting& account, int32_t number) {
  if (InFiles()) return ReadFileRecord(domain, account, number);
  if (!InDatabase()) return 0;
  int32_t count = 0;
  InAccountsDatabase([&] {
    TUserSetting read;
    bool found = false;
    count = DBDomainUserCount(domain, read, number, &found);
    if (!found) {
      count = 0;
      return false;
    }
    read.Set(TUserSetting::TrueDomainIndex, DomainNumber(domain));
    account = read;
    return true;
  });
  return count;
}

int32_t AccountByPosition(const std::string& domain, TUserSetting& account, int32_t n) {
  if (InFiles()) return ReadFileRecord(domain, account, n) > 0 ? n : -1;
  if (!InDatabase()) return -1;
  int32_t id = -1;
  InAccountsDatabase([&] {
    TUserSetting read;
    id = DBUserByIndex(domain, read, n);
    if (id < 0) return false;
    read.Set(TUserSetting::TrueDomainIndex, DomainNumber(domain));
    account = read;
    return true;
  });
  return id;
}

int32_t FindAccountRecordIndex(const std::string& domain, const std::string& alias) {
  if (InDatabase()) {
    int32_t id = -1;
    InAccountsDatabase([&] {
      id = DBFindUserID(domain, alias);
      return id >= 0;
    });
    return id;
  }
  if (!InFiles()) return -1;
  const std::string path = UsersFileName(domain);
  if (path.empty()) return -1;
  const std::vector<std::string> wanted = WantedAliases(alias);
  if (wanted.empty()) return -1;
  const std::shared_ptr<const TAliasIndex> index = AliasIndexOf(path);
  return index ? index->Find(wanted) : -1;
}

int32_t ReadAccountRecordByAlias(const std::string& domain, const std::string& alias, TUserSetting& account) {
  if (!InFiles()) {
    const int32_t number = FindAccountRecordIndex(domain, alias);
    return number >= 0 && ReadAccountRecord(domain, account, number) > 0 ? number : -1;
  }
  const std::string path = UsersFileName(domain);
  if (path.empty()) return -1;
  const std::vector<std::string> wanted = WantedAliases(alias);
  if (wanted.empty()) return -1;
  // One open serves the index's check and the record: both come from the
  // same file, as it was when opened.
  struct timespec readAt {};
  clock_gettime(CLOCK_REALTIME, &readAt);
  TUsersFileReader file;
  bool missing = false;
  struct stat st {};
  if (!file.Open(path, missing, &st)) return -1;
  uint64_t writes = 0;
  std::shared_ptr<const TAliasIndex> index = KeptAliasIndex(path, st, writes);
  if (!index) index = ReadAndKeepAliasIndex(path, file, st, readAt, writes);
  const int32_t number = index->Find(wanted);
  if (number < 0) return -1;
  file.ChunkRecords = 1;
  return RecordOfFile(domain, path, file, account, number) > 0 ? number : -1;
}

int32_t WriteAccountRecord(const std::string& domain, const TUserSetting& account, int32_t number) {
  const std::string path = UsersFileName(domain);
  if (path.empty()) return -1;
  const std::string native = NativePath(path, true);
  std::string image;
  const auto refuse = [&](const char* why) {
    LogAccountError(FormatAnsi(kNotWritten, {number, path, why}));
    return -1;
  };
  if (!AccountFileImage(account, image)) return refuse(kPasswordNotStorable);
  // One writer at a time, in this process and across the service processes.
  TThreadLockGuard lock(kWriteThreadLock, kWriteOwnerTag);
  TProcessMutex files(kAccountWriteLockName);
  files.Lock();
  struct TUnlock {
    TProcessMutex& Mutex;
    ~TUnlock() { Mutex.Unlock(); }
  } unlock{files};

  struct stat st {};
  int32_t count = 0;
  if (stat(native.c_str(), &st) == 0) {
    count = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size) / kRecordSize, INT32_MAX));
  } else if (!ForceDirectory(NativeDirPart(native), true)) {
    return refuse(kFileNotWritten);
  }
  if (number == -1) number = count;
  if (number < 0 || number > count) return refuse(kNumberPastEnd);
  const off_t at = static_cast<off_t>(static_cast<uint64_t>(number) * kRecordSize);
  if (number == count) {
    // An append adds one whole record past the count a reader took; a
    // partial record left by a failed append is written over.
    const int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return refuse(kFileNotWritten);
    bool ok = WriteFullyAt(fd, image, at);
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    TellCaches(domain);
    return ok ? number : refuse(kFileNotWritten);
  }
  // An update writes a new file beside the old one and renames it over.
  const int source = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return refuse(kFileNotWritten);
  const bool saved = SaveFileSafelyWith(native, kTempSuffix, [&](int fd) {
    if (fchmod(fd, 0600) != 0) return false;
    std::string chunk(kReadChunkRecords * kRecordSize, '\0');
    for (off_t from = 0;;) {
      const ssize_t r = ReadFullyAt(source, chunk.data(), chunk.size(), from);
      if (r < 0) return false;
      if (r == 0) return true;
      // The new record's bytes where they fall into this chunk.
      const off_t end = from + r;
      if (at < end && at + static_cast<off_t>(kRecordSize) > from) {
        const off_t lo = std::max(at, from), hi = std::min(at + static_cast<off_t>(kRecordSize), end);
        std::memcpy(chunk.data() + (lo - from), image.data() + (lo - at), static_cast<size_t>(hi - lo));
      }
      if (!WriteWholeFd(fd, chunk.data(), static_cast<size_t>(r))) return false;
      from = end;
    }
  });
  close(source);
  TellCaches(domain);
  return saved ? number : refuse(kFileNotWritten);
}

// ---- enumeration ---------------------------------------------------------------

TAccountEnumeration::TAccountEnumeration() = default;
TAccountEnumeration::~TAccountEnumeration() { CloseAccountEnumeration(*this); }

namespace {

void ResetEnumeration(TAccountEnumeration& e) {
  CloseAccountEnumeration(e);
  e.Account.Clear();
  e.Position = -1;
  e.Count = 0;
  e.DomainName.clear();
  e.FromDatabase = false;
  e.ListColumnsOnly = false;
  e.Filter.clear();
  e.FilterTerms.clear();
  e.Returned = 0;
  e.Limit = 0;
  e.FromCache = false;
  e.CacheHandle = nullptr;
  e.CacheCursor = 0;
  e.Search = TAccountSearchRec();
}

bool CachesAllowed() { return !DomainSettings().DisableAccountCaches; }

}  // namespace

bool AccountEnumerationKeeps(const TAccountEnumeration& e, const TUserSetting& account) {
  if (e.Filter.empty()) return true;
  const TAccountFilterFunction function = gFilterFunction.load();
  if (!function) return true;
  // The terms were parsed once at open.
  if (function == EvaluateAccountFilter) return AccountMatchesFilter(e.FilterTerms, account);
  return function(e.Filter, account);
}

bool OpenAccountEnumeration(const std::string& domain, TAccountEnumeration& e, const std::string& filter, int32_t skip,
                            bool listColumnsOnly, int32_t limit, bool useCache) {
  ResetEnumeration(e);
  e.ListColumnsOnly = listColumnsOnly;
  if (!ParseAccountFilter(filter, e.FilterTerms)) {
    LogAccountError(std::string(kAccountFilterRefused) + filter);
    return false;
  }
  e.Filter = filter;
  e.Limit = std::max(limit, 0);
  if (useCache && CachesAllowed()) {
    if (IAccountListCache* cache = gListCache.load()) {
      e.DomainName = domain.substr(0, kAccountDomainNameMax);
      if (cache->Begin(domain, e, skip) || e.FromCache) {
        e.FromCache = e.Opened = true;
        return true;
      }
    }
  }
  if (InFiles()) {
    const std::string path = UsersFileName(domain);
    return !path.empty() && OpenAccountFile(path, domain, e, skip);
  }
  if (!InDatabase()) return false;
  return InAccountsDatabase([&] {
    e.Search.ShortRead = listColumnsOnly;
    e.Search.Filter = e.FilterTerms;
    if (!DBOpenAccountEnum(domain, e.Search, -1, std::max(skip, 0))) return false;
    e.Opened = true;
    e.FromDatabase = true;
    e.DomainName = domain.substr(0, kAccountDomainNameMax);
    e.Count = e.Search.Total;
    // The database skips only when rows remain after the skipped ones; a
    // skip past the end leaves nothing.
    if (skip > 0 && skip >= e.Search.Total) DBCloseAccountEnum(e.Search);
    return true;
  });
}

bool OpenAccountFile(const std::string& path, const std::string& domain, TAccountEnumeration& e, int32_t skip) {
  auto file = std::make_unique<TUsersFileReader>();
  bool missing = false;
  if (!file->Open(path, missing)) return missing;
  e.Count = file->Count;
  e.File = std::move(file);
  e.Opened = true;
  e.DomainName = domain.substr(0, kAccountDomainNameMax);
  e.FromDatabase = false;
  if (skip > 0) SkipAccountRecords(e, skip);
  return true;
}

bool NextAccountRecord(TAccountEnumeration& e, bool raw) {
  if (!e.Opened) return true;
  if (e.FromCache) {
    IAccountListCache* cache = gListCache.load();
    return !cache || cache->Next(e);
  }
  // The limit counts returned records on either road (skipped ones not).
  if (e.Limit > 0 && e.Returned >= e.Limit) return true;
  if (e.FromDatabase) {
    bool end = true;
    if (!InAccountsDatabase([&] {
          end = DBNextAccountEnum(e.Search);
          return true;
        }))
      return true;
    if (end) return true;
    e.Account = e.Search.Setting;
    e.Account.Set(TUserSetting::TrueDomainIndex, DomainNumber(e.DomainName));
    ++e.Returned;
    return false;
  }
  if (!e.File) return true;
  for (;;) {
    const uint8_t* bytes = e.File->Record(e.Position + 1);
    if (!bytes) return true;
    ++e.Position;
    const std::string_view image(reinterpret_cast<const char*>(bytes), kRecordSize);
    if (raw) {
      e.Account.Assign(image);
      break;
    }
    if (!AccountFromFileImage(image, e.Account)) {
      // Passed over: its cipher text must not stand in for the password.
      LogAccountError(FormatAnsi(kUndecipherable, {e.Position, e.DomainName}));
      continue;
    }
    e.Account.Set(TUserSetting::TrueDomainIndex, DomainNumber(e.DomainName));
    if (AccountEnumerationKeeps(e, e.Account)) break;
  }
  ++e.Returned;
  return false;
}

void SkipAccountRecords(TAccountEnumeration& e, int32_t n) {
  n = std::min(n, e.Count);
  const int32_t limit = e.Limit;
  e.Limit = 0;
  for (int32_t i = 0; i < n; ++i)
    if (NextAccountRecord(e)) break;
  e.Limit = limit;
  e.Returned = 0;
}

void CloseAccountEnumeration(TAccountEnumeration& e) {
  if (!e.Opened) return;
  if (e.FromCache) {
    if (IAccountListCache* cache = gListCache.load()) cache->End(e);
  } else if (e.FromDatabase) {
    const bool entered = DBThreadSession(true);
    DBCloseAccountEnum(e.Search);
    if (entered) DBThreadSession(false);
  }
  e.File.reset();
  e.Opened = false;
}

bool FindUserByMailbox(const std::string& name, const std::string& domain, TUserSetting& account) {
  if (CachesAllowed()) {
    if (IAccountListCache* cache = gListCache.load()) {
      bool found = false;
      TUserSetting hit;
      bool served = false;
      {
        TThreadLockGuard lock(kAccountCacheThreadLock, kMailboxCacheOwnerTag);
        served = cache->FindMailbox(domain, name, hit, found);
      }
      if (served) {
        if (found) account = hit;
        return found;
      }
    }
  }
  if (!gFilterFunction.load()) gFilterFunction.store(EvaluateAccountFilter);
  TAccountEnumeration e;
  if (!OpenAccountEnumeration(domain, e, kUserTypeFilter + std::to_string(aaUser), 0, false, 0, true)) return false;
  bool found = false;
  while (!found && !NextAccountRecord(e)) {
    if (e.Account.Get(TUserSetting::Attribute) == aaUser && e.Account.Get(UserFields::MailBox) == name) {
      account = e.Account;
      found = true;
    }
  }
  CloseAccountEnumeration(e);
  return found;
}

// ---- seams -------------------------------------------------------------------------

TAccountFilterFunction AccountFilterFunction() { return gFilterFunction.load(); }
void SetAccountFilterFunction(TAccountFilterFunction function) { gFilterFunction.store(function); }

bool IAccountListCache::GetCachedAccount(const std::string&, const std::string&, const TDomainStamp&, TUserSetting&,
                                         bool& served) {
  served = false;
  return false;
}
bool IAccountListCache::GetMailboxAccounts(const std::string&, const std::string&, std::vector<TUserSetting>&) {
  return false;
}
bool IAccountListCache::GetMailboxCandidates(const std::string& domain, const std::string& name, TUserSetting& first,
                                             bool& found, std::vector<TUserSetting>& more) {
  found = false;
  more.clear();
  if (!GetMailboxAccounts(domain, name, more)) return false;
  if (more.empty()) return true;
  first = more.front();
  found = true;
  // The rest moves up; the slot left behind keeps no password.
  for (size_t i = 1; i < more.size(); ++i) more[i - 1] = more[i];
  more.back().Clear();
  more.pop_back();
  return true;
}
bool IAccountListCache::GetAccountByAlias(const std::string&, const std::string&, const TDomainStamp&, TUserSetting&) {
  return false;
}
bool IAccountListCache::GetAccountByUserName(const std::string&, const std::string&, TUserSetting&) { return false; }
void IAccountListCache::AddAccount(const std::string&, const TDomainStamp&, const TUserSetting&) {}
bool IAccountListCache::CachedDomainConfig(const std::string&, TDomainConfig&) { return false; }
void IAccountListCache::AccountsWritten(const std::string&) {}

IAccountListCache* SetAccountListCache(IAccountListCache* cache) { return gListCache.exchange(cache); }
IAccountListCache* AccountListCache() { return gListCache.load(); }

}  // namespace gs
