// Reminder computation from outside bytes, against SQLite with the shipped
// tables. The input is cut at "\n--\n" into the interval text and up to
// eight events, each a line of whole numbers: start and end day (from
// 2030-03-04), start and end minutes, the rule's end day and count, the
// seven rule fields (all 0: a single event), then the reminder's days,
// hours and minutes before, its absolute moment and last acknowledgement
// (Unix times); up to three letters give the class, the status and the
// time format. Every entry added belongs to a stored reminder, is due after
// the clock and not acknowledged, and an absolute one comes once.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzGroupwareDefinitions.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/sessions/GWReminders.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "platform/DateTimeCore.h"

namespace {

constexpr size_t kMostEvents = 8;
constexpr int32_t kBaseYear = 2030, kBaseMonth = 3, kBaseDay = 4;

int32_t BaseDay() {
  gs::TDateTime date = 0;
  gs::TryEncodeDate(kBaseYear, kBaseMonth, kBaseDay, date);
  return gs::DateToJulianDay(date);
}

// 08:00 on the base day.
gs::TDateTime FuzzClock() { return gs::JulianDayToDate(BaseDay()) + 8.0 / 24.0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace gs;
  fuzz::StartUnits("Europe/Berlin");
  fuzz::LoadShippedGroupwareDefinitions(fuzz::ScratchFolder() + "gw.db;;;;7;3");
  MailServer().Set(TMailServer::GroupwareMaxIntervalYears, 2);
  PublishGroupwareSessionsSettings(MailServer());
  SetReminderClock(FuzzClock);
  fuzz::ExecOrAbort("INSERT INTO GW_Owners (OWN_ID, OwnEmail) VALUES ('o', 'owner@example.com')");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size > 4096) return 0;
  std::vector<std::string> parts =
      fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data), size), kMostEvents + 1);
  for (const char* table : {"GW_Events", "GW_Recurrences", "GW_Reminders"})
    fuzz::ExecOrAbort(std::string("DELETE FROM ") + table);
  const int32_t base = BaseDay();
  std::set<std::string> stored;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::istringstream in(parts[i]);
    std::vector<int64_t> n;
    std::string word, letters;
    while (in >> word) {
      if (fuzz::IsIntegerText(word) && word.size() < 12)
        n.push_back(AnsiToInt64(word));
      else if (word.size() == 1 && std::isalpha(static_cast<unsigned char>(word[0])) && letters.size() < 3)
        letters += word;
    }
    n.resize(std::max<size_t>(n.size(), 18));
    auto v = [&](size_t k) { return std::to_string(static_cast<int32_t>(n[k])); };
    auto day = [&](size_t k) { return std::to_string(static_cast<int64_t>(base) + static_cast<int32_t>(n[k])); };
    auto unix = [&](size_t k) { return std::to_string(static_cast<uint32_t>(n[k])); };
    letters.resize(3, ' ');
    auto letter = [&](size_t k) { return letters[k] == ' ' ? std::string() : std::string(1, letters[k]); };
    const std::string id = "e" + std::to_string(i);
    const bool series = std::any_of(n.begin() + 6, n.begin() + 13, [](int64_t x) { return x != 0; });
    fuzz::ExecOrAbort(
        "INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnOWN_ID, EvnClass, EvnStatus, "
        "EvnTimeFormat, EvnStartDate, EvnEndDate, EvnStartTime, EvnEndTime, EVNRCR_ID) VALUES ('" +
        id + "', 'g', 'f', 'o', '" + letter(0) + "', '" + letter(1) + "', '" + letter(2) + "', " + day(0) + ", " +
        day(1) + ", " + v(2) + ", " + v(3) + ", '" + (series ? "r" + id : "") + "')");
    if (series)
      fuzz::ExecOrAbort("INSERT INTO GW_Recurrences VALUES ('r" + id + "', " + (n[4] ? day(4) : "0") + ", " + v(5) +
                        ", " + v(6) + ", " + v(7) + ", " + v(8) + ", " + v(9) + ", " + v(10) + ", " + v(11) + ", " +
                        v(12) + ")");
    fuzz::ExecOrAbort(
        "INSERT INTO GW_Reminders (RMN_ID, RmnEvn_ID, RmnDaysBefore, RmnHoursBefore, "
        "RmnMinutesBefore, RmnTime, RmnLastAck) VALUES ('m" +
        id + "', '" + id + "', " + v(13) + ", " + v(14) + ", " + v(15) + ", " + unix(16) + ", " + unix(17) + ")");
    stored.insert(id);
  }

  TLockedObjectCollection list;
  const TDateTime now = FuzzClock();
  ProcessGroupReminders(list, nullptr, "g", parts[0], std::string(), now, std::string(), "o");
  // Moments compare in local time; a moment in the hour the clocks go
  // back may read up to an hour earlier as a Unix time.
  const int64_t nowUnix = DateTimeToUnixTime(now);
  std::set<std::string> absolute;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const auto* r = static_cast<const TReminderObject*>(list.GetObject(i));
    FUZZ_CHECK(stored.count(r->EVN_ID) == 1);
    FUZZ_CHECK(r->RMN_ID == "m" + r->EVN_ID);
    FUZZ_CHECK(r->GRP_ID == "g" && r->Email == "owner@example.com");
    FUZZ_CHECK(static_cast<int64_t>(r->UnixStartTime) + 3600 > nowUnix);
    FUZZ_CHECK(r->LastAck == 0 || r->LastAck < r->UnixStartTime);
    if (r->Time != 0) {
      FUZZ_CHECK(r->UnixStartTime == r->Time);
      FUZZ_CHECK(absolute.insert(r->RMN_ID + "@" + std::to_string(r->Time)).second);
    }
  }
  list.ClearAndFree();
  return 0;
}
