// The accounts' access times: when each account last sent, received, logged
// in (from which address) and logged in by POP3 or IMAP (from which
// address).
//
// They change on every delivery and login, so they go through a write-behind
// cache: TUserAccess gathers the changes per account in memory, and its
// writer thread stores them every kUserAccessWriteIntervalMs, into
// useraccess.dat in the account's mailbox folder or into table UserAccess of
// the accounts database (StorageMode 2). Readers merge what is pending with
// what is stored.
//
//   useraccess.dat  160 bytes, little-endian (TUserAccessFileData,
//                   db/DBMainUnitAccess.h): LastSent, LastReceived and
//                   LastLogin (TDateTime at 0, 8, 16; 0 = never), LastIP
//                   (length byte + 63 at 24), LastPOPIMAPLogin (at 88),
//                   LastPOPIMAPIP (length byte + 63 at 96).
//
// The file is rewritten through a temporary name under the account's state
// lock, so a crash leaves the old record or the new one, and the directory
// cache is told of its size change. Two changes of one account between two
// writes become one write. The writer ends only on Stop (or Halt); Flush,
// Stop and Halt lose no pending change: Flush and Stop return once the lines
// are stored, Halt leaves them in the cache for Finalize to store.
// Switching the storage (ReplaceStorage) writes what is pending through the
// new storage; an account's first row in the database is completed from its
// old useraccess.dat, which then goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "accounts/AccountNameIndex.h"
#include "db/AccountRecords.h"
#include "db/DBMainUnitAccess.h"

namespace gs {

inline constexpr const char* kUserAccessFile = "useraccess.dat";
inline constexpr uint32_t kUserAccessWriteIntervalMs = 5000;
inline constexpr const char* kUserAccessStoreError = "UserAccess - error storing data to %s";
inline constexpr const char* kUserAccessPerformance = "SetUserAccess ";
inline constexpr size_t kUserAccessIPMax = 63;

// The kinds of UpdateAccountAccess.
enum TUserAccessKind : int32_t { uakSent = 0, uakReceived = 1, uakLogin = 2, uakPOPIMAPLogin = 3 };

// Records an access of the account (nothing for one without MailBoxPath):
// kind 0 sent, 1 received, 2 login (dropped with skipLogin), 3 POP3 or IMAP
// login, which with PopBeforeSmtp and PopBeforeSmtpOnLogin both on also
// lets the address relay for a while (runtime's POPBeforeSMTP).
void UpdateAccountAccess(const TUserSetting& account, int32_t kind, const std::string& ip, bool skipLogin);

// A hint, taken by a login as soon as it knows its account and before its
// slower steps: starts the fetch of what the account's UpdateAccountAccess
// will read first from the pending access times, so that the later lookup
// does not wait for memory. Nothing is read or changed for a result.
void PrefetchAccountAccess(const TUserSetting& account);

class TUserAccess {
public:
  struct TUserAccessInfo {
    TDateTime LastSent = 0;
    TDateTime LastReceived = 0;
    TDateTime LastLogin = 0;
    std::string LastIP;
  };

  // What a storage keeps with a line to write it without the account record.
  class TStorageData {
  public:
    virtual ~TStorageData() = default;
  };

  // One account's pending changes: dates 0 and empty addresses are unchanged.
  class TCacheLine : public TUserAccessCacheLine {
  public:
    explicit TCacheLine(const TUserSetting& user);
    // email: the account's AccountPrimaryAddress, when the caller has it.
    TCacheLine(const TUserSetting& user, std::string email);
    bool IsEverythingSet() const;
    // Fills each date that is 0 and each empty address from the record.
    void UpdateCacheLine(const TUserAccessFileData& data);
    // Each set value replaces the record's (addresses cut to 63).
    void UpdateFileData(TUserAccessFileData& data) const;
    void SetStorageData(std::unique_ptr<TStorageData> data) { FStorageData = std::move(data); }
    TStorageData* StorageData() const { return FStorageData.get(); }

  private:
    std::unique_ptr<TStorageData> FStorageData;
  };
  // The pending lines, keyed by the lower-cased FEmail. A login looks its
  // account's line up among as many lines as accounts logged in since the
  // last write, so the lookup goes through a flat index rather than a
  // node-based map; its slots keep addresses of up to 48 bytes, so most
  // lookups read one slot and then the line. The lines themselves are
  // kept in arrival order, which is the order the storages write them in.
  class TCacheLines {
  public:
    using TEntry = std::pair<std::string, std::unique_ptr<TCacheLine>>;
    // The line of the key, or nullptr.
    TCacheLine* Find(std::string_view key) const { return FIndex.Find(key); }
    // Adds the line under the key; one already there is kept and returned.
    TCacheLine* Add(std::string key, std::unique_ptr<TCacheLine> line);
    // Room for count lines: the index and the list grow no more until then.
    void Reserve(size_t count) {
      FLines.reserve(count);
      FIndex.Reserve(count);
    }
    bool empty() const { return FLines.empty(); }
    size_t size() const { return FLines.size(); }
    void swap(TCacheLines& other) noexcept {
      FLines.swap(other.FLines);
      std::swap(FIndex, other.FIndex);
    }
    // The index's location (TAccountNameIndex::LocationWord), and the slot a
    // Find of the key would read first: an address for prefetches only.
    uintptr_t IndexWord() const { return FIndex.LocationWord(); }
    static const void* IndexSlotOf(uintptr_t word, std::string_view key) {
      return TAccountNameIndex<TCacheLine, 48>::StartOf(word, key);
    }
    std::vector<TEntry>::iterator begin() { return FLines.begin(); }
    std::vector<TEntry>::iterator end() { return FLines.end(); }

  private:
    std::vector<TEntry> FLines;
    TAccountNameIndex<TCacheLine, 48> FIndex;
  };

  class TStorage {
  public:
    virtual ~TStorage() = default;
    virtual bool GetAccessInfo(const TUserSetting& user, TUserAccessInfo& info) = 0;
    virtual bool GetLastPOPIMAPLogin(const TUserSetting& user, TDateTime& time, std::string& ip) = 0;
    virtual void StoreCacheLines(TCacheLines& lines) = 0;
    virtual std::unique_ptr<TStorageData> CreateStorageData(const TUserSetting& user);
  };

  class TFileSystemStorage : public TStorage {
  public:
    bool GetAccessInfo(const TUserSetting& user, TUserAccessInfo& info) override;
    bool GetLastPOPIMAPLogin(const TUserSetting& user, TDateTime& time, std::string& ip) override;
    // Lines without this storage's data (made by another storage) are skipped.
    void StoreCacheLines(TCacheLines& lines) override;
    // The account's mailbox folder; none without one.
    std::unique_ptr<TStorageData> CreateStorageData(const TUserSetting& user) override;
    // The record (zeroed first); True only when all 160 bytes were read.
    static bool LoadUserAccessData(const TUserSetting& user, TUserAccessFileData& data);
    static bool SaveUserAccessData(const TUserSetting& user, const TUserAccessFileData& data);
  };

  class TDBStorage : public TStorage {
  public:
    bool GetAccessInfo(const TUserSetting& user, TUserAccessInfo& info) override;
    bool GetLastPOPIMAPLogin(const TUserSetting& user, TDateTime& time, std::string& ip) override;
    void StoreCacheLines(TCacheLines& lines) override;
    static bool LoadUserAccessData(const TUserSetting& user, TUserAccessFileData& data);
    static bool SaveUserAccessData(const TUserSetting& user, const TUserAccessFileData& data);
  };

  // The process's instance, made on first use for the current StorageMode
  // (once, also when several threads ask at the same moment).
  static TUserAccess& GetInstance();
  // Finalises the instance and makes a new one for the current StorageMode.
  static void RecreateInstance();
  // Stores what is pending, ends the writer and frees the instance.
  static void Finalize();
  static void FlushIfInitialized();
  // ReplaceStorage when there is an instance.
  static void RecreateStorage();

  explicit TUserAccess(std::unique_ptr<TStorage> storage);
  ~TUserAccess();
  TUserAccess(const TUserAccess&) = delete;
  TUserAccess& operator=(const TUserAccess&) = delete;

  void UpdateLastSent(const TUserSetting& user);
  void UpdateLastReceived(const TUserSetting& user);
  void UpdateLastLogin(const TUserSetting& user, const std::string& ip);
  void UpdateLastIMAPPOPLogin(const TUserSetting& user, const std::string& ip);
  // Whether the account's last POP3/IMAP login came from ip within interval
  // days before now.
  bool WasIMAPPOPLogin(const TUserSetting& user, TDateTime interval, const std::string& ip);
  bool GetUserInfo(const TUserSetting& user, TUserAccessInfo& info);
  // Stores what is pending now; the writer goes on.
  void Flush();
  // Stores what is pending and ends the writer.
  void Stop();
  // Ends the writer without storing; the pending lines stay for Finalize.
  void Halt();
  // Uses a storage for the current StorageMode from now on; pending lines go
  // to the new storage. Waits for a write in progress through the old one.
  void ReplaceStorage();
  // Replaces the storage with the one given (the same steps).
  void ReplaceStorageWith(std::unique_ptr<TStorage> storage);
  // Prefetches the index slot where a lookup of the key starts.
  void PrefetchKey(std::string_view key) const {
    if (const void* slot = TCacheLines::IndexSlotOf(FIndexWord.load(std::memory_order_relaxed), key))
      __builtin_prefetch(slot);
  }
  // The pending lines (tests and diagnostics).
  size_t PendingCount();
  // Writes done by the writer so far, and lines they stored.
  uint64_t WriteCount();
  uint64_t StoredLineCount();

private:
  class TWriter;
  enum TChange : uint8_t { chSent, chReceived, chLogin, chPOPIMAPLogin };
  void ApplyUpdate(const TUserSetting& user, TChange change, const std::string& ip);
  TCacheLine* FindCacheLine(std::string_view key);
  // Takes the pending lines and stores them (under FStoreLock).
  void StorePending();
  void Execute();

  // Stores FWriteCache's IndexWord in FIndexWord (under CS, after each change).
  void PublishIndex() { FIndexWord.store(FWriteCache.IndexWord(), std::memory_order_relaxed); }

  TCacheLines FWriteCache;
  // FWriteCache's index location for PrefetchKey, which takes no lock.
  std::atomic<uintptr_t> FIndexWord{0};
  std::mutex CS;
  std::condition_variable FWake;
  std::condition_variable FDone;
  bool FSignalled = false;
  bool FStop = false;
  bool FHalt = false;
  bool FRunning = false;
  uint64_t FFlushRequests = 0;
  uint64_t FFlushesDone = 0;
  uint64_t FWrites = 0;
  uint64_t FStoredLines = 0;
  // Held while lines are stored, and while the storage is replaced.
  std::mutex FStoreLock;
  // Readers hold their copy while they ask it; replaced under CS.
  std::shared_ptr<TStorage> FStorage;
  TThreadPtr<TWriter> FWriter;
};

// Makes and frees the unit's state (the instance's guard); the finalisation
// also stores and ends a running instance.
void InitializeUserAccess();
void FinalizeUserAccess();

}  // namespace gs
