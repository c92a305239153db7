/*
 * Counts suspicious events per client address and keeps a list of tarpitted addresses that
 * processes share through a file of fixed-size records. GeneralProcessTarpit counts an event and
 * answers whether its threshold is crossed, but does not list the address; AddTarpit does that, in
 * memory alone. SaveTarpit merges the file into memory and writes the result back, and LoadTarpit
 * brings in what others have saved. CS guards both maps and is recursive because SaveTarpit calls
 * LoadTarpit while holding it. Where both locks are needed, CS is taken before the directory lock.
 */
#include "mailflow/TarpitUnit.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "mailflow/MailFlowSettings.h"
#include "mailflow/MailQueueUnit.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitListFiles.h"

namespace gs {

namespace {

TTarpitClass* gTarpit = nullptr;

// A TDateTime counts days, so one minute is 1/1440.
constexpr TDateTime kTarpitMinute = 1.0 / 1440.0;
// How long a full reload or a rewrite waits for the directory lock: a live
// holder keeps it for one small rewrite, a dead one has released it, so
// only a lock file that cannot be made at all waits that long.
constexpr auto kTarpitLockWait = std::chrono::seconds(30);
constexpr auto kTarpitLockRetry = std::chrono::milliseconds(20);

// Both maps use this key, so an IPv6 address written "2001:DB8::1" or "2001:db8::1" meets the same
// entry.
std::string TarpitKey(const std::string& address) { return LowerCaseAscii(address); }

// Holds the directory lock for its lifetime when it could be had in time.
class TTarpitFileLock {
public:
  explicit TTarpitFileLock(TDirectoryLock& lock) : FLock(lock) {
    // The folder is made first, since the lock file cannot be created in a missing one.
    ForceDirectory(SpoolPathFolder(lock.LockFileName()), true);
    const auto deadline = std::chrono::steady_clock::now() + kTarpitLockWait;
    // Tries once before looking at the deadline, then about every 20 ms. After 30 seconds the
    // object exists without the lock, so a caller that depends on it has to ask Held().
    while (!(FHeld = FLock.Enter(false)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kTarpitLockRetry);
  }
  ~TTarpitFileLock() {
    // Without the check a lock that was never obtained would be given back.
    if (FHeld) FLock.Leave();
  }
  TTarpitFileLock(const TTarpitFileLock&) = delete;
  TTarpitFileLock& operator=(const TTarpitFileLock&) = delete;
  bool Held() const { return FHeld; }

private:
  TDirectoryLock& FLock;
  bool FHeld = false;
};

}  // namespace

std::string EncodeTarpitRecord(const TTarpitObject& Entry) {
  // Zero filling gives the bytes after a short address a fixed value. The length byte and 54
  // characters fill offsets 0 to 54, right up to the reason at 55.
  std::string record(kTarpitRecordSize, '\0');
  const size_t length = std::min(Entry.Address.size(), kTarpitAddressMax);
  record[0] = static_cast<char>(length);
  Entry.Address.copy(record.data() + 1, length);
  record[kTarpitReasonOffset] = static_cast<char>(Entry.Reason);
  const uint64_t bits = std::bit_cast<uint64_t>(static_cast<double>(Entry.Expire));
  // Writes the lowest byte at offset 56 and the highest at 63, whatever the byte order of the
  // machine.
  for (size_t i = 0; i < 8; ++i) record[kTarpitExpireOffset + i] = static_cast<char>(bits >> (8 * i) & 0xFF);
  return record;
}

bool DecodeTarpitRecord(std::string_view Record, TTarpitObject& Entry) {
  if (Record.size() < kTarpitRecordSize) return false;
  const size_t length = static_cast<uint8_t>(Record[0]);
  if (length > kTarpitAddressMax) return false;
  uint64_t bits = 0;
  // The uint8_t cast keeps bytes from 0x80 up from being sign-extended into the higher ones.
  for (size_t i = 0; i < 8; ++i) bits |= uint64_t{static_cast<uint8_t>(Record[kTarpitExpireOffset + i])} << (8 * i);
  const double expire = std::bit_cast<double>(bits);
  // An expiry of NaN or plus infinity would never be passed in IsTarpit's comparison. Entry is
  // filled after the last check, so a rejected record leaves it unchanged.
  if (!std::isfinite(expire)) return false;
  Entry.Address.assign(Record.substr(1, length));
  Entry.Reason = static_cast<uint8_t>(Record[kTarpitReasonOffset]);
  Entry.Expire = expire;
  return true;
}

// Starting the clean time at now puts the first sweep more than ten minutes after construction.
TTarpitClass::TTarpitClass(const std::string& StoragePath_)
    : FStorageFile(StoragePath_), LastCleanTime(MailFlowNow()) {}

std::string TTarpitClass::StoragePath() {
  if (!FStorageFile.empty()) return ConvertPathDelimiters(FStorageFile, false);
  // Never a file of the process's current folder.
  return IsAbsolutePath(ConfigPath()) ? ConfigFilePath(kTarpitFile, "", false) : std::string();
}

// The caller holds CS, which guards FLock and FLockPath. A different path destroys the old lock
// object, so the reference must not be kept beyond the current operation.
TDirectoryLock& TTarpitClass::DirectoryLock(const std::string& path) {
  if (!FLock || FLockPath != path) {
    FLock = std::make_unique<TDirectoryLock>(path, kTarpitLockSuffix, kTarpitFile);
    FLockPath = path;
  }
  return *FLock;
}

bool TTarpitClass::GeneralCheckTarpitBypass(const std::string& RemoteIP, bool IsLocal) {
  if (IsLocal) return false;
  const std::string config = ConfigPath();
  // Without an absolute configuration folder there is no list to consult, and the client gets no
  // exemption.
  if (!IsAbsolutePath(config)) return true;
  // The connection object merely carries the address into the list check.
  TSMTPConnection c;
  c.RemoteAddress = RemoteIP.substr(0, kTarpitRemoteAddressMax);
  return CheckListFile(c, ConfigFilePath(kTarpitBypassFile, "", false), "", "");
}

int32_t TTarpitClass::WindowOf(TTarpitType Type_, int32_t period) const {
  // Windows lie on fixed multiples of the period and do not start with a client's first event.
  // With a period of 30, minutes 90 to 119 are window 3, so events at 119 and 120 fall into
  // different windows.
  const double minutes = std::floor(MailFlowNow() * 1440.0);
  return static_cast<int32_t>(Type_ == ttMinute ? minutes : std::floor(minutes / period));
}

bool TTarpitClass::GeneralProcessTarpit(TTarpitType Type_, int32_t& CountValue, const std::string& RemoteAddress,
                                        bool SMTP) {
  const TMailFlowSettings& settings = MailFlowSettings();
  if (!(SMTP ? settings.TarpitSMTP : settings.TarpitIMAPPOP3)) return false;
  // Counting comes before the switches of the single kinds, so an event of a kind that is turned
  // off is still counted. Per-minute events go to the shared counter even when the others stay
  // with the session. When AddTarpitList refuses, CountValue keeps its former value for the
  // comparison.
  if (settings.TarpitCrossSession || Type_ == ttMinute)
    AddTarpitList(RemoteAddress, Type_, CountValue);
  else
    ++CountValue;
  int64_t threshold = 0;
  switch (Type_) {
    case ttRecipient:
      if (settings.TarpitRecipientCheckMode == 1) return false;
      threshold = settings.TarpitRecipients;
      break;
    case ttMinute:
      if (!settings.TarpitPerMinuteOn) return false;
      threshold = settings.TarpitPerMinute;
      break;
    case ttRelaying:
      if (!settings.TarpitRelayingOn) return false;
      // One less than the setting, so a setting of 3 is crossed by the third event, while a
      // recipient setting of 3 needs a fourth. The 64-bit type keeps the subtraction from
      // overflowing.
      threshold = int64_t{settings.TarpitRelaying} - 1;
      break;
    case ttRSET:
      if (!settings.TarpitRSETOn) return false;
      threshold = settings.TarpitRSET;
      break;
    case ttLogin:
      if (!settings.TarpitLoginOn) return false;
      threshold = int64_t{settings.TarpitLogin} - 1;
      break;
    default:
      // ttAccount ends here: its events are counted but never reported as crossing.
      return false;
  }
  return threshold != 0 && CountValue > threshold;
}

void TTarpitClass::SweepCounters(TDateTime now) {
  const int32_t period = MailFlowSettings().TarpitPeriod;
  int32_t current[kTarpitTypes];
  for (int type = 0; type < kTarpitTypes; ++type) current[type] = WindowOf(static_cast<TTarpitType>(type), period);
  // An address goes when none of its six slots belongs to a current window; a single live counter
  // keeps the whole entry. The caller holds CS.
  std::erase_if(TarpitList, [&](const auto& entry) {
    for (int type = 0; type < kTarpitTypes; ++type)
      if (entry.second.Items[type].Window == current[type]) return false;
    return true;
  });
  LastCleanTime = now;
}

bool TTarpitClass::AddTarpitList(const std::string& IP, TTarpitType Type_, int32_t& Value) {
  const int32_t period = MailFlowSettings().TarpitPeriod;
  if (period <= 0 || Type_ >= kTarpitTypes) return false;
  const int32_t window = WindowOf(Type_, period);
  Value = 0;
  std::lock_guard<std::recursive_mutex> guard(CS);
  const std::string key = TarpitKey(IP);
  auto it = TarpitList.find(key);
  if (it == TarpitList.end()) {
    const TDateTime now = MailFlowNow();
    // Sweeping before the emplace keeps the new entry, whose slots are still unset, from being
    // swept at once.
    if (now - LastCleanTime > kTarpitSweepMinutes * kTarpitMinute) SweepCounters(now);
    it = TarpitList.emplace(key, TTarpitListObject()).first;
  }
  TTarpitListObject::TSlot& slot = it->second.Items[Type_];
  // A count from another window is ignored, which restarts the counter without a separate reset: a
  // slot with 7 events in window 41 gives 1 for an event in window 42.
  if (slot.Window == window) Value = slot.Count;
  ++Value;
  slot.Count = Value;
  slot.Window = window;
  return true;
}

bool TTarpitClass::DecreaseTarpitList(const std::string& IP, TTarpitType Type_) {
  const TMailFlowSettings& settings = MailFlowSettings();
  if (Type_ >= kTarpitTypes) return false;
  if (Type_ == ttMinute && !(settings.TarpitPerMinuteOn && settings.TarpitPerMinute != 0)) return false;
  std::lock_guard<std::recursive_mutex> guard(CS);
  const auto it = TarpitList.find(TarpitKey(IP));
  // The window is not compared, since a change to an outdated slot is lost anyway when
  // AddTarpitList restarts it. An address without counters still gives True.
  if (it != TarpitList.end()) --it->second.Items[Type_].Count;
  return true;
}

bool TTarpitClass::AddTarpit(const std::string& IP, uint8_t Reason, int32_t Period) {
  const TMailFlowSettings& settings = MailFlowSettings();
  if (IP.empty() || settings.TarpitAddingOff) return false;
  const int32_t minutes = Period == 0 ? settings.TarpitPeriod : Period;
  std::lock_guard<std::recursive_mutex> guard(CS);
  TTarpitObject& entry = Tarpitted[TarpitKey(IP)];
  if (entry.Address.empty()) entry.Address = IP;
  // Counted from now and replacing the former expiry, not added to it: 30 minutes given twice, ten
  // minutes apart, end 30 minutes after the second call.
  entry.Expire = MailFlowNow() + minutes * kTarpitMinute;
  entry.Reason = Reason;
  return true;
}

bool TTarpitClass::IsTarpit(const std::string& IP, uint8_t* Reason) {
  if (IP.empty()) return false;
  std::lock_guard<std::recursive_mutex> guard(CS);
  const auto it = Tarpitted.find(TarpitKey(IP));
  // Looks in memory alone, so entries of other processes appear after the next load or save. An
  // expired entry counts as absent but stays in the map until SaveTarpit erases it or a clearing
  // load empties the map.
  if (it == Tarpitted.end() || MailFlowNow() > it->second.Expire) return false;
  if (Reason) *Reason = it->second.Reason;
  return true;
}

void TTarpitClass::ReadFile(const std::string& path) {
  std::ifstream in(NativePath(path, true), std::ios::binary);
  // A file that cannot be opened leaves memory as it is.
  if (!in) return;
  std::string record(kTarpitRecordSize, '\0');
  for (size_t n = 0; n < kTarpitMaxRecords; ++n) {
    in.read(record.data(), static_cast<std::streamsize>(record.size()));
    TTarpitObject read;
    // A short record (a file cut off) or a malformed one ends the reading.
    if (static_cast<size_t>(in.gcount()) != record.size() || !DecodeTarpitRecord(record, read)) break;
    if (read.Address.empty()) continue;
    // A later record for the same address overwrites an earlier one, as it does an entry already
    // in memory.
    TTarpitObject& entry = Tarpitted[TarpitKey(read.Address)];
    if (entry.Address.empty()) entry.Address = read.Address;
    entry.Expire = read.Expire;
    entry.Reason = read.Reason;
  }
}

bool TTarpitClass::LoadTarpit(const std::string& Path, bool Clear, bool Lock) {
  // CS is taken in every case: a merge changes the hashes the sessions read.
  std::lock_guard<std::recursive_mutex> guard(CS);
  // The path is remembered, so a later SaveTarpit writes to this file; an empty Path returns to
  // the default.
  FStorageFile = Path;
  const std::string path = StoragePath();
  std::unique_ptr<TTarpitFileLock> lock;
  // Whether the lock was obtained is not checked: the reading goes ahead either way, which the
  // replacement of the file by rename allows.
  if (Lock && !path.empty()) lock = std::make_unique<TTarpitFileLock>(DirectoryLock(path));
  // Clearing also drops the event counters and entries added here but not yet saved.
  if (Clear) {
    Tarpitted.clear();
    TarpitList.clear();
  }
  try {
    if (!path.empty()) ReadFile(path);
  } catch (const std::exception&) {
    // What was read so far stays.
  }
  return true;
}

bool TTarpitClass::SaveTarpit() {
  std::lock_guard<std::recursive_mutex> guard(CS);
  const std::string path = StoragePath();
  if (path.empty()) return false;
  TTarpitFileLock lock(DirectoryLock(path));
  // Without the lock another process's rewrite could be lost.
  if (!lock.Held()) return false;
  try {
    // Runs under the directory lock taken above, hence Lock is false. Reading and rewriting under
    // one lock keeps entries another process saved in between from being lost.
    LoadTarpit(FStorageFile, false, false);
    const TDateTime now = MailFlowNow();
    std::string data;
    for (auto it = Tarpitted.begin(); it != Tarpitted.end();) {
      // An entry expiring exactly now is kept, matching IsTarpit, which still reports it. The loop
      // prunes memory and builds the file's content in one pass.
      if (it->second.Expire >= now) {
        data += EncodeTarpitRecord(it->second);
        ++it;
      } else {
        it = Tarpitted.erase(it);
      }
    }
    // A delete that fails because the file was never there counts as success.
    if (data.empty()) return DeleteFileUtf8(path, true) || !FileExistsUtf8(path, true);
    return SaveStringToFile(data, path, false, false, true, true);
  } catch (const std::exception&) {
    return false;
  }
}

// A Param other than 0 or 1 does nothing, and the result of the save is not passed on.
void TTarpitClass::ProcessTarpit(int32_t Param) {
  if (Param == 0) LoadTarpit(std::string(), true, true);
  else if (Param == 1) SaveTarpit();
}

TTarpitClass* TarpitClass() { return gTarpit; }

void InitializeTarpitUnit() {
  if (!gTarpit) gTarpit = new TTarpitClass;
}

void FinalizeTarpitUnit() {
  delete gTarpit;
  // Cleared so that TarpitClass() returns nullptr and the unit can be initialized again.
  gTarpit = nullptr;
}

}  // namespace gs
