/*
 * Builds the mail flow's settings and hands them to readers as finished snapshots. Complete merges
 * the host's values, the server record and the built-in defaults into a new object, which is
 * published only afterwards, so a reader never meets a half-filled one. MailFlowSettings returns
 * the current snapshot, or static defaults when none is published. PublishMailFlowSettings also
 * has the connection bypass file loaded into the process's counter. The replaceable clock behind
 * MailFlowNow is separate state, held in one atomic pointer.
 */
#include "mailflow/MailFlowSettings.h"

#include <atomic>
#include <charconv>
#include <memory>
#include <string_view>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/SettingsSnapshots.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/StructureUnit.h"
#include "mailflow/IPConnectionCounterUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

// A TDateTime counts days, so a minute is 1/1440 and a 60 minute interval becomes 1/24.
constexpr TDateTime kMinute = 1.0 / 1440.0;

constinit TSettingsSnapshots<TMailFlowSettings> gSnapshots;
constinit std::atomic<TMailFlowClock> gClock{nullptr};

const TMailFlowSettings& Defaults() {
  static const TMailFlowSettings defaults;
  return defaults;
}

const TDateTimeCount& DefaultSchedule() {
  static const TDateTimeCount schedule = [] {
    TDateTimeCount intervals;
    for (int32_t minutes : kDefaultRetryMinutes) intervals.push_back(minutes * kMinute);
    return intervals;
  }();
  return schedule;
}

// The record's schedule: minutes above 0, separated by commas ("5,10,60").
// Empty or malformed text leaves Intervals empty (the default schedule);
// malformed text is told in one error line at each publication.
void ReadRetryIntervals(const std::string& text, TDateTimeCount& intervals) {
  intervals.clear();
  if (text.empty()) return;
  std::string_view rest = text;
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    int32_t minutes = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), minutes);
    // One bad item refuses the whole list, earlier good ones included. "5,x" and "10m" fail here,
    // as do a number too large for int32_t and the empty item after a trailing comma, as in
    // "5,10,".
    if (ec != std::errc() || end != item.data() + item.size() || item.empty() || minutes <= 0) {
      intervals.clear();
      LogError(std::string(kRetryIntervalsRefusedText) + text);
      return;
    }
    intervals.push_back(minutes * kMinute);
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

std::string FolderOr(const std::string& folder, const std::string& root, const char* name) {
  if (!folder.empty()) return FolderWithDelimiter(ConvertPathDelimiters(folder, false));
  // The default names end in "/" already, so only the root needs a delimiter: root "/mail" gives
  // "/mail/_outgoing/".
  return root.empty() ? std::string() : FolderWithDelimiter(root) + name;
}

// The outgoing domain limits and tarpitting: the host's value first, then the
// record's, whose 0 stands for the built-in default (a tarpit period below 0
// turns the shared counting off).
void CopyLimitSettings(const TMailServer& m, const TMailFlowSettings& u, TMailFlowSettings& s) {
  const TMailFlowSettings& d = Defaults();
  GS_PICK_RECORD_FIELD(SenderDomainLimit)
  GS_PICK_RECORD_FIELD(SenderDomainLimitPerMinute)
  GS_PICK_RECORD_FIELD(RecipientDomainLimit)
  GS_PICK_RECORD_FIELD(RecipientDomainLimitPerMinute)
  GS_PICK_RECORD_FIELD(TarpitSMTP)
  GS_PICK_RECORD_FIELD(TarpitIMAPPOP3)
  GS_PICK_RECORD_FIELD(TarpitCrossSession)
  GS_PICK_RECORD_FIELD_OR_DEFAULT(TarpitPeriod)
  GS_PICK_RECORD_FIELD(TarpitRecipients)
  GS_PICK_RECORD_FIELD(TarpitRecipientCheckMode)
  GS_PICK_RECORD_FIELD(TarpitPerMinuteOn)
  GS_PICK_RECORD_FIELD_OR_DEFAULT(TarpitPerMinute)
  GS_PICK_RECORD_FIELD(TarpitRelayingOn)
  GS_PICK_RECORD_FIELD_OR_DEFAULT(TarpitRelaying)
  GS_PICK_RECORD_FIELD(TarpitRSETOn)
  GS_PICK_RECORD_FIELD_OR_DEFAULT(TarpitRSET)
  GS_PICK_RECORD_FIELD(TarpitLoginOn)
  GS_PICK_RECORD_FIELD_OR_DEFAULT(TarpitLogin)
  GS_PICK_RECORD_FIELD(TarpitAddingOff)
}

std::unique_ptr<TMailFlowSettings> Complete(const TMailServer& record, const TMailFlowSettings& unrecorded) {
  // Starting from a copy of the host's values carries over what is not set below, such as
  // ConnectionBypassFile.
  auto settings = std::make_unique<TMailFlowSettings>(unrecorded);
  const std::string root = ConvertPathDelimiters(record.Get(TMailServer::MailPath), false);
  settings->MDAQueuePath = FolderOr(unrecorded.MDAQueuePath, root, kDefaultMDAQueueFolder);
  settings->OutgoingPath = FolderOr(unrecorded.OutgoingPath, root, kDefaultOutgoingFolder);
  settings->RetryPath = FolderOr(unrecorded.RetryPath, root, kDefaultRetryFolder);
  // A schedule the host set for its own process wins over the record's.
  if (settings->RetryIntervals.empty()) ReadRetryIntervals(record.Get(TMailServer::RetryIntervals), settings->RetryIntervals);
  // From here on the schedule has at least one entry, whichever source it came from.
  if (settings->RetryIntervals.empty()) settings->RetryIntervals = DefaultSchedule();
  CopyLimitSettings(record, unrecorded, *settings);
  return settings;
}

}  // namespace

TDateTime TMailFlowSettings::RetryInterval(int64_t n) const {
  // An object that did not pass through Complete, such as the static defaults, can have an empty
  // schedule; front() and back() below need an entry.
  const TDateTimeCount& intervals = RetryIntervals.empty() ? DefaultSchedule() : RetryIntervals;
  if (n < 1) return intervals.front();
  // The cast is sound because n is at least 1 here. With the default schedule n = 1 waits 5
  // minutes, n = 8 waits 480, and n = 9 or more stays at 480.
  if (static_cast<uint64_t>(n) > intervals.size()) return intervals.back();
  return intervals[static_cast<size_t>(n - 1)];
}

// Two calls can return different snapshots if a reload falls between them. Code that needs
// matching values should take the reference once and read them all from it.
const TMailFlowSettings& MailFlowSettings() {
  const TMailFlowSettings* published = gSnapshots.Current();
  return published ? *published : Defaults();
}

void PublishMailFlowSettings(const TMailServer& record, const TMailFlowSettings& Unrecorded) {
  gSnapshots.Publish(Complete(record, Unrecorded));
  const std::string bypass = MailFlowSettings().ConnectionBypassFile;
  // A name is only resolved once a configuration folder is known: never a
  // file of the process's current folder.
  const std::string path = bypass.empty() ? std::string() : ConfigFilePath(bypass, "", false);
  // The counter may be absent, and an empty path is not absolute, so in both cases nothing is
  // loaded.
  if (TIPConnectionCounter* counter = IPConnectionCounter(); counter && IsAbsolutePath(path))
    counter->LoadBypassFile(path);
}

TDateTime MailFlowNow() {
  // The pointer is read once into a local: testing and calling gClock separately could call a null
  // pointer if the clock were reset in between.
  const TMailFlowClock clock = gClock.load(std::memory_order_acquire);
  return clock ? clock() : NowLocal();
}

// Returns the clock that was set before, so a caller can put it back when done.
TMailFlowClock SetMailFlowClock(TMailFlowClock clock) { return gClock.exchange(clock, std::memory_order_acq_rel); }

// Publishes directly instead of through PublishMailFlowSettings, which would also load the bypass
// file.
void InitializeMailFlowSettings() { gSnapshots.Publish(Complete(MailServer(), TMailFlowSettings())); }

// References obtained earlier from MailFlowSettings() must not be used after this; later calls get
// the static defaults.
void FinalizeMailFlowSettings() { gSnapshots.Clear(); }

}  // namespace gs
