// The mail flow's settings as one snapshot, published in one step from the
// server's settings record: the queue folders, the retry schedule, the
// outgoing domain limits, tarpitting and the connection limits' bypass
// file. The domain limits and tarpitting come from the record; each setting
// keeps the default given here until the record or the host sets it. A published snapshot never changes; a
// reload publishes a new one, and the ones replaced stay readable until the
// unit's finalisation.
//
// Also the clock the mail flow reads "now" from (local time), which tests
// may turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

class TMailServer;

// Intervals in days. Entry n (1-based) is the wait after which a spool file
// with retry count n is due.
using TDateTimeCount = std::vector<TDateTime>;

// The folders' names under the mail root when no folder is configured.
inline constexpr const char* kDefaultMDAQueueFolder = "_mdaqueue/";
inline constexpr const char* kDefaultOutgoingFolder = "_outgoing/";
inline constexpr const char* kDefaultRetryFolder = "_outgoing/retry/";
// Retries after 5, 10, 15, 30 minutes, 1, 2, 4 hours, then every 8 hours.
inline constexpr int32_t kDefaultRetryMinutes[] = {5, 10, 15, 30, 60, 120, 240, 480};
// The error line of a record's schedule that is no list of minutes.
inline constexpr const char* kRetryIntervalsRefusedText = "Retry intervals ignored, not minutes separated by commas: ";
// Tarpitting: the default period (minutes) and thresholds, whose switches
// are off by default.
inline constexpr int32_t kDefaultTarpitPeriod = 10;
inline constexpr uint16_t kDefaultTarpitPerMinute = 30;
inline constexpr int32_t kDefaultTarpitRelaying = 3;
inline constexpr int32_t kDefaultTarpitRSET = 20;
inline constexpr int32_t kDefaultTarpitLogin = 5;
// The connection limits' bypass file, under the configuration folder unless
// absolute.
inline constexpr const char* kDefaultConnectionBypassFile = "connectionlimitbypass.dat";

struct TMailFlowSettings {
  // Folders ending in "/". Empty: the default folder under the record's mail
  // root, or none (nothing queued) when the record has no mail root either.
  std::string MDAQueuePath;
  std::string OutgoingPath;
  std::string RetryPath;
  // Empty: the record's schedule, else the default one (kDefaultRetryMinutes).
  TDateTimeCount RetryIntervals;
  // Read at each publication (an absolute path, or a name resolved under the
  // configuration folder); empty: none.
  std::string ConnectionBypassFile = kDefaultConnectionBypassFile;
  // Messages handed out per minute for one sender domain and for one
  // recipient domain (the switch, and the limit; 0 or less: no limit).
  bool SenderDomainLimit = false;
  int32_t SenderDomainLimitPerMinute = 0;
  bool RecipientDomainLimit = false;
  int32_t RecipientDomainLimitPerMinute = 0;
  // Tarpitting of SMTP sessions and of IMAP and POP3 sessions.
  bool TarpitSMTP = false;
  bool TarpitIMAPPOP3 = false;
  // Counts kept per address across the sessions of the process.
  bool TarpitCrossSession = false;
  // Minutes: the default tarpit duration and the counting window; 0 (or
  // less) turns the shared counting off.
  int32_t TarpitPeriod = kDefaultTarpitPeriod;
  // Recipients of one session before it trips (0: none); check mode 1
  // turns the recipient check off.
  uint8_t TarpitRecipients = 0;
  uint8_t TarpitRecipientCheckMode = 0;
  // Events per minute; relaying attempts, RSETs and failed logins per
  // window (relaying and logins trip on reaching their value, the others on
  // passing it).
  bool TarpitPerMinuteOn = false;
  uint16_t TarpitPerMinute = kDefaultTarpitPerMinute;
  bool TarpitRelayingOn = false;
  int32_t TarpitRelaying = kDefaultTarpitRelaying;
  bool TarpitRSETOn = false;
  int32_t TarpitRSET = kDefaultTarpitRSET;
  bool TarpitLoginOn = false;
  int32_t TarpitLogin = kDefaultTarpitLogin;
  // AddTarpit refuses while set.
  bool TarpitAddingOff = false;

  // The wait of retry count n: the last entry past the end, the first for 0
  // or less.
  TDateTime RetryInterval(int64_t n) const;
};

// The current snapshot; the defaults (folders empty) before the first
// publication and after the finalisation.
const TMailFlowSettings& MailFlowSettings();

// Publishes the snapshot: Unrecorded carries the settings the record has no
// field for (as the settings loader read them), the record gives the mail
// root under which empty folders take their defaults; an empty schedule
// takes the default one. Then the connection limits' bypass file is read
// into the process's counter. Run at load and at every reload.
void PublishMailFlowSettings(const TMailServer& record, const TMailFlowSettings& Unrecorded = TMailFlowSettings());

// Local time now, from the clock tests may set (nullptr: the system's).
TDateTime MailFlowNow();
using TMailFlowClock = TDateTime (*)();
TMailFlowClock SetMailFlowClock(TMailFlowClock clock);

// The unit: publishes the defaults (reading no file); the finalisation frees
// every snapshot.
void InitializeMailFlowSettings();
void FinalizeMailFlowSettings();

}  // namespace gs
