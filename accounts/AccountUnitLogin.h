// Part of unit AccountUnit; include AccountUnit.h.
// The three small state files of an account's mailbox folder behind the
// login policies:
//   login.dat    24 bytes, little-endian: the failed-login count (int32 at 0),
//                reserved (4), the time of the last counted failure (a
//                TDateTime at 8), reserved (8). A shorter file fills the
//                record from its start. Gone when the count is cleared.
//   active.dat   empty; its date is the account's last login or save.
//   passchg.dat  empty; its date is the last password change. The date
//                1980-01-01 00:00:00 marks a password that must be changed.
// A file that cannot be read counts as absent. Times come from the login
// clock (AccountUnitCalls.h), so tests move time on their own.
//
// Updates of one account's login.dat are serialised, within the process and
// between the service processes (a lock on the mailbox folder), so two
// failures at the same moment are both counted.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "db/AccountRecords.h"
#include "db/RecordImage.h"

namespace gs {

inline constexpr const char* kLoginPolicyFile = "login.dat";
inline constexpr const char* kActiveFile = "active.dat";
inline constexpr const char* kPasswordChangeFile = "passchg.dat";
inline constexpr size_t kLoginRecordSize = 24;
// How long a blocked login waits.
inline constexpr uint32_t kLoginPolicyDelayMs = 20000;
// 1980-01-01 00:00:00 as a file date (date word 33, time word 0).
inline constexpr int32_t kPasswordMustChangeDate = 33 << 16;

inline constexpr const char* kLoginPolicyCleared = "Login policy [%s] - cleared failed login count, user=%s";
inline constexpr const char* kLoginPolicyIncreased = "Login policy [%s] - increased failed login count to %u, user=%s";
inline constexpr const char* kLoginPolicyPerformance = "CheckLoginPolicy";
inline constexpr const char* kAccountExpiredOn = "account expired on %s";
inline constexpr const char* kAccountInactiveFor = "account inactive for %d days, limit %d days";

// Holds one account's state files (keyed by its mailbox folder) for a
// read-modify-write: the process's lock of the folder's stripe, and against
// the other service processes the stripe's lock file in the run-time folder,
// which holds whether or not the mailbox folder exists yet. Without a
// run-time folder, the mailbox folder itself is locked when it exists.
class TAccountStateGuard {
public:
  explicit TAccountStateGuard(const std::string& folder);
  ~TAccountStateGuard();
  TAccountStateGuard(const TAccountStateGuard&) = delete;
  TAccountStateGuard& operator=(const TAccountStateGuard&) = delete;

private:
  std::lock_guard<std::mutex> FGuard;
  int FFd = -1;
};

// Up to maxBytes from the start of a state file; "" when it cannot be read.
std::string ReadStateFile(const std::string& path, size_t maxBytes);
// Replaces a state file's content through a temporary name in its folder
// (made when missing); on failure the old file stays as it was.
inline constexpr const char* kStateFileTempSuffix = ".tmpmvx";
bool WriteStateFile(const std::string& path, const std::string& data);

// The record of login.dat; the reserved bytes are kept as read.
class TLoginRecord : public TRecordImage<TLoginRecord, kLoginRecordSize> {
public:
#define GS_LOGIN_RECORD_FIELDS(X)   \
  X(Scalar, Count, 0, int32_t)      \
  X(Bytes, Reserved1, 4, 4)         \
  X(Scalar, LastFailure, 8, double) \
  X(Bytes, Reserved2, 16, 8)
  GS_RECORD_LAYOUT(TLoginRecord, GS_LOGIN_RECORD_FIELDS)
};
GS_RECORD_LAYOUT_CHECK(TLoginRecord);

// Delay mode: waits kLoginPolicyDelayMs unless the policy locks accounts or
// the client is trusted; False. Otherwise (with a limit set and a mailbox
// path) counts a failure when failed is set, or records a success, which
// clears the count unless the limit is reached (final clears it anyway).
// At the limit with locks on, failed is set, so that even a right password
// is refused. service is a TServiceType, -1 for the process's own. True
// when the account has reached the limit.
bool LoginPolicyCheck(const TUserSetting& account, bool delayMode, bool& failed, const std::string& remoteAddress,
                      int32_t service, bool final);
// The same with the login settings a login read once at its start.
struct TLoginSettings;
bool LoginPolicyCheck(const TLoginSettings& settings, const TUserSetting& account, bool delayMode, bool& failed,
                      const std::string& remoteAddress, int32_t service, bool final);
// Whether the account has reached the failed-login limit now, as
// LoginPolicyCheck would find it. A check only: it reads login.dat and
// changes nothing (no count cleared, no file removed, nothing logged).
bool LoginLimitReached(const TUserSetting& account);
// True when the account may log in; reason gets why not (both reasons
// joined by ", " when it is expired and inactive).
bool AccountValidityCheck(const TUserSetting& account, std::string& reason);
// Age mode: the days (fractional) since the file was written, 0 when it does
// not exist. Touch mode: creates or empties the file (its folder made when
// missing), writes data, and gives 0.
double FileAgeOrTouch(const std::string& path, bool touch, const std::string& data = "");
// Records a password change of an amStandard account when password change
// records are on (with mustChange, the must-change mark); True when recorded.
bool RecordPasswordChange(const TUserSetting& account, bool mustChange);
// Whether the password of an amStandard account has expired (with password
// change records on); daysLeft gets the days until it does.
bool PasswordExpired(const TUserSetting& account, int32_t* daysLeft = nullptr);
// The service's name in log texts; "" for services without one.
std::string LoginServiceName(TCheckAccountType service);
// Creates or empties the file, making the folder when that fails.
void CreateEmptyFile(const std::string& folder, const std::string& path);

}  // namespace gs
