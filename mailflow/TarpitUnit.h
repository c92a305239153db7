// Unit TarpitUnit: slowing down or shutting out abusive clients of the
// SMTP, IMAP and POP3 services. Per client address the process keeps
// counters of suspicious events per kind within a time window (one minute
// for ttMinute, the tarpit period for the others), from which a session
// learns that a threshold is crossed, and the list of tarpitted addresses
// with their expiry and reason, which every service process shares through
// "tarpit.dat" in the configuration folder.
//
// "tarpit.dat": fixed 64-byte records, no header: the address as a short
// string (a length byte, at most 54, and the characters; bytes after it
// not significant), the reason byte at offset 55 and the expiry, a
// TDateTime as a little-endian IEEE double, at offset 56. A reading takes
// at most kTarpitMaxRecords records and stops at a short or malformed one
// (a length above 54, an expiry that is not a number). Every rewrite goes
// through a temporary name beside it and a rename, so a reader meets the
// old file or the new one. Full reloads and rewrites hold the directory
// lock "tarpit.datdir.lock" beside it (a holder that dies releases it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Components/Lib/SystemSyncObjects.h"
#include "platform/VclBase.h"

namespace gs {

enum TTarpitType : uint8_t { ttRecipient, ttMinute, ttRelaying, ttRSET, ttLogin, ttAccount };
inline constexpr int kTarpitTypes = 6;

inline constexpr const char* kTarpitFile = "tarpit.dat";
inline constexpr const char* kTarpitBypassFile = "tarpitbypass.dat";
inline constexpr const char* kTarpitLockSuffix = "dir.lock";
inline constexpr size_t kTarpitRecordSize = 64;
inline constexpr size_t kTarpitAddressMax = 54;
inline constexpr size_t kTarpitReasonOffset = 55;
inline constexpr size_t kTarpitExpireOffset = 56;
// Records read from one file at most (6.4 MB).
inline constexpr size_t kTarpitMaxRecords = 100000;
inline constexpr size_t kTarpitRemoteAddressMax = 63;
// Idle counters are swept at most this often (when a new address comes).
inline constexpr int32_t kTarpitSweepMinutes = 10;
// The content filter's reason: the character C.
inline constexpr uint8_t kTarpitReasonContentFilter = 'C';

struct TTarpitObject {
  std::string Address;  // as first given
  TDateTime Expire = 0;
  uint8_t Reason = 0;
};

// One record of "tarpit.dat": the address cut to 54 characters. Decoding
// takes the first 64 bytes and is False for a malformed record.
std::string EncodeTarpitRecord(const TTarpitObject& Entry);
bool DecodeTarpitRecord(std::string_view Record, TTarpitObject& Entry);

// Six counter slots, one per kind: the count and its window number.
struct TTarpitListObject {
  struct TSlot {
    int32_t Count = 0;
    int32_t Window = 0;
  };
  TSlot Items[kTarpitTypes];
};

class TTarpitClass {
public:
  // Empty StoragePath_: "tarpit.dat" in the configuration folder, resolved
  // when the file is first used.
  explicit TTarpitClass(const std::string& StoragePath_ = std::string());
  TTarpitClass(const TTarpitClass&) = delete;
  TTarpitClass& operator=(const TTarpitClass&) = delete;

  // True when tarpitting applies to the client: False for a local client
  // and for one listed in "tarpitbypass.dat".
  bool GeneralCheckTarpitBypass(const std::string& RemoteIP, bool IsLocal);
  // Counts one event of the kind for the client and tells whether it
  // crossed that kind's threshold. CountValue is the session's counter of
  // the kind (replaced by the shared count where the events are counted
  // per address). SMTP: an SMTP session, else IMAP or POP3.
  bool GeneralProcessTarpit(TTarpitType Type_, int32_t& CountValue, const std::string& RemoteAddress, bool SMTP);
  // One event of the kind for the address in the current window; Value the
  // new count. False, Value untouched, while the tarpit period is 0.
  bool AddTarpitList(const std::string& IP, TTarpitType Type_, int32_t& Value);
  // Takes one event of the kind back.
  bool DecreaseTarpitList(const std::string& IP, TTarpitType Type_);
  // Tarpits the address for Period minutes (0: the tarpit period) with the
  // caller's reason. False for an empty address or while adding is off.
  bool AddTarpit(const std::string& IP, uint8_t Reason, int32_t Period);
  // True, with the reason, until the address's expiry has passed.
  bool IsTarpit(const std::string& IP, uint8_t* Reason = nullptr);
  // Reads the shared file (Path empty: the default) into memory, its values
  // winning; with Clear memory is emptied first, with Lock the directory
  // lock is held meanwhile. Always True.
  bool LoadTarpit(const std::string& Path, bool Clear, bool Lock);
  // Merges the file and writes back the unexpired entries (the file goes
  // when none is left). True when the file was written or removed.
  bool SaveTarpit();
  // 0: LoadTarpit of the default file with Clear and Lock; 1: SaveTarpit.
  void ProcessTarpit(int32_t Param);

  const std::string& StorageFile() const { return FStorageFile; }

private:
  // The storage path, the default resolved now; "" without a
  // configuration folder.
  std::string StoragePath();
  // Window number of the kind now (the tarpit period > 0 for other kinds).
  int32_t WindowOf(TTarpitType Type_, int32_t period) const;
  void SweepCounters(TDateTime now);
  // The file's records into Tarpitted (the caller holds CS).
  void ReadFile(const std::string& path);
  TDirectoryLock& DirectoryLock(const std::string& path);

  std::recursive_mutex CS;
  std::string FStorageFile;
  std::unordered_map<std::string, TTarpitListObject> TarpitList;  // lower-case address
  std::unordered_map<std::string, TTarpitObject> Tarpitted;       // lower-case address
  TDateTime LastCleanTime;
  std::unique_ptr<TDirectoryLock> FLock;  // of FLockPath
  std::string FLockPath;
};

// The process's tarpit state (nullptr outside the unit's lifetime).
TTarpitClass* TarpitClass();

void InitializeTarpitUnit();
void FinalizeTarpitUnit();

}  // namespace gs
