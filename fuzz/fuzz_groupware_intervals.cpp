// Interval lists from outside bytes, against SQLite. The input is cut at
// "\n--\n" into the interval text and up to eight series, each a line of
// whole numbers: start day, end day, start and end minutes, the rule's end
// day and count, the seven rule fields, then exception days; a trailing
// letter is the time format. Every listed row has one field per header
// column and integer days and times, Max holds, and the interval limit
// bounds the walk.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzGroupwareDefinitions.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCoreDates.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWIntervals.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"

namespace {

// Comparison signs are written as &gt; and &lt; because the text is XML. The rows inserted below
// all carry a rule id, so ALLEVENTNONRECURRENT, which asks for an empty EVNRCR_ID, finds none of
// them, and the events come from the recurrence statement. There a RcrEndDate of 0 means that the
// rule has no end day.
constexpr const char* kDefinitions =
    "<calendar><schema>"
    "<CREATETABLE>CREATE TABLE GW_Events (EVN_ID VARCHAR(12) NOT NULL PRIMARY KEY, EvnGrp_ID VARCHAR(12), "
    "EvnOWN_ID VARCHAR(12), EvnShareType VARCHAR(1), EvnTimeFormat VARCHAR(1), EvnFlags INTEGER, "
    "EvnStartDate INTEGER, EvnStartTime INTEGER, EvnEndDate INTEGER, EvnEndTime INTEGER, EVNRCR_ID VARCHAR(12))"
    "</CREATETABLE>"
    "<CREATETABLE>CREATE TABLE GW_Recurrences (RCR_ID VARCHAR(12) NOT NULL PRIMARY KEY, RcrEndDate INTEGER, "
    "RcrCount INTEGER, RcrDayRepetition INTEGER, RcrDayOfWeekNumber INTEGER, RcrWeekRepetition INTEGER, "
    "RcrWeekOfMonthNumber INTEGER, RcrMonthRepetition INTEGER, RcrMonthOfYearNumber INTEGER, "
    "RcrYearRepetition INTEGER)</CREATETABLE>"
    "<CREATETABLE>CREATE TABLE GW_Exceptions (EXP_ID VARCHAR(12) NOT NULL PRIMARY KEY, ExpRcr_ID VARCHAR(12), "
    "ExpDate INTEGER)</CREATETABLE>"
    "</schema><statements>"
    "<ALLEVENTNONRECURRENT>SELECT EVN_ID, EvnGrp_ID, EvnOWN_ID, EvnShareType, EvnTimeFormat, EvnFlags, "
    "EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime, EVNRCR_ID%s FROM GW_Events WHERE EvnGrp_ID = %s AND "
    "EVNRCR_ID = '' AND (EvnStartDate &gt;= %s OR EvnEndDate &gt; %s OR EvnEndDate = %s) AND EvnStartDate &lt;= %s %s"
    "</ALLEVENTNONRECURRENT>"
    "<INTERVALEVENTRECURRENCELIST>SELECT EVN_ID, EvnGrp_ID, EvnOWN_ID, EvnShareType, EvnTimeFormat, EvnFlags, "
    "EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime, EVNRCR_ID%s, RcrEndDate, RcrCount, RcrDayRepetition, "
    "RcrDayOfWeekNumber, RcrWeekRepetition, RcrWeekOfMonthNumber, RcrMonthRepetition, RcrMonthOfYearNumber, "
    "RcrYearRepetition FROM GW_Events, GW_Recurrences WHERE EvnGrp_ID = %s AND RCR_ID = EVNRCR_ID %s AND "
    "(RcrEndDate = 0 OR RcrEndDate &gt;= %s) ORDER BY EVN_ID</INTERVALEVENTRECURRENCELIST>"
    "<INTERVALEVENTEXCEPTION>SELECT ExpRcr_ID AS EXPRCR_ID, ExpDate FROM GW_Exceptions WHERE ExpRcr_ID IN "
    "(SELECT EVNRCR_ID FROM GW_Events WHERE EvnGrp_ID = %s %s) AND ExpDate &gt;= %s AND ExpDate &lt;= %s"
    "</INTERVALEVENTEXCEPTION>"
    "</statements></calendar>";
constexpr size_t kMostSeries = 8;
// This limit is for all series of one input together, not for each series.
constexpr size_t kMostExceptions = 16;

// Stops the run on a failed statement, such as a duplicate primary key, instead of going on with
// rows missing.
void Exec(const std::string& SQL) { FUZZ_CHECK(gs::ExecGWSQL(SQL, nullptr, "")); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace gs;
  // The zone has daylight saving, so days on which the clock changes are among those an interval
  // can cover.
  fuzz::StartUnits("Europe/Berlin");
  fuzz::LoadGroupwareDefinitions(kDefinitions, fuzz::ScratchFolder() + "gw.db;;;;7;3");
  for (const std::string& create : CalendarDefinitions()->CreateTable) Exec(create);
  // Two years of days per series at most keep one input quick.
  MailServer().Set(TMailServer::GroupwareMaxIntervalYears, 2);
  // Publishing has to follow the Set above, or the year limit would not be part of what is
  // published.
  PublishGroupwareSessionsSettings(MailServer());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size > 4096) return 0;
  // One part is the interval text and the rest are series, hence the extra one. The size limit
  // above also bounds how many numbers a series can hold.
  std::vector<std::string> parts =
      fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data), size), kMostSeries + 1);
  for (const char* table : {"GW_Events", "GW_Recurrences", "GW_Exceptions"}) Exec(std::string("DELETE FROM ") + table);
  // Counts across all series and also forms the key: x0 to x15 stay unique even when several
  // series have exceptions.
  size_t exceptions = 0;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::istringstream in(parts[i]);
    std::vector<int64_t> n;
    std::string word, format;
    while (in >> word) {
      // At most 11 characters are taken, enough for -2147483648 and well inside 64 bits. A single
      // character that is not a number becomes the time format, and the last one wins. Other words
      // are dropped without leaving a gap, so the numbers after them move up one place.
      if (fuzz::IsIntegerText(word) && word.size() < 12) n.push_back(AnsiToInt64(word));
      else if (word.size() == 1) format = word;
    }
    // Indexes 0 to 12 are read without a test below, so a short line is filled up with zeros.
    // Numbers beyond the thirteenth are kept as exception days.
    n.resize(std::max<size_t>(n.size(), 13));
    // Narrows to 32 bits, so large input wraps instead of being refused: 99999999999 is stored as
    // 1215752191.
    auto v = [&](size_t k) { return std::to_string(static_cast<int32_t>(n[k])); };
    const std::string id = "e" + std::to_string(i);
    // The format goes into the SQL text unquoted by any helper, so only a letter may pass. A quote
    // or other sign becomes "L".
    if (format.size() != 1 || !std::isalpha(static_cast<unsigned char>(format[0]))) format = "L";
    // The input gives both days before both times, while the table pairs each day with its time,
    // hence the order 0, 2, 1, 3. The line "10 11 60 90" stores start day 10 at minute 60 and end
    // day 11 at minute 90.
    Exec("INSERT INTO GW_Events VALUES ('" + id + "', 'g', 'o', 'U', '" + format + "', 0, " + v(0) + ", " + v(2) +
         ", " + v(1) + ", " + v(3) + ", 'r" + id + "')");
    // The key is "r" plus the event id, the value just stored in EVNRCR_ID, and the list statement
    // joins on it. Numbers 4 and 5 are the end day and count, 6 to 12 the rule fields.
    Exec("INSERT INTO GW_Recurrences VALUES ('r" + id + "', " + v(4) + ", " + v(5) + ", " + v(6) + ", " + v(7) +
         ", " + v(8) + ", " + v(9) + ", " + v(10) + ", " + v(11) + ", " + v(12) + ")");
    for (size_t k = 13; k < n.size() && exceptions < kMostExceptions; ++k, ++exceptions)
      Exec("INSERT INTO GW_Exceptions VALUES ('x" + std::to_string(exceptions) + "', 'r" + id + "', " + v(k) + ")");
  }

  std::string result;
  // The last argument is 0 or 1 by the input's length, so both values are exercised without using
  // up a part.
  GetIntervalEvents(result, "g", parts[0], std::string(), std::string(), nullptr, -1, static_cast<int32_t>(size % 2));
  if (result.empty()) return 0;
  THeaderIndexList index;
  // ResultRows also fills the header index, which the checks below need to find columns by name.
  const std::vector<std::string> rows = ResultRows(result, index);
  FUZZ_CHECK(!index.empty());
  for (const std::string& row : rows) {
    // Each field ends with "&", so the separators equal the fields: "1&2&" has two of each.
    FUZZ_CHECK(static_cast<size_t>(std::count(row.begin(), row.end(), '&')) == index.size());
    for (const char* column : {"EvnStartDate", "EvnStartTime", "EvnEndDate", "EvnEndTime"})
      FUZZ_CHECK(fuzz::IsIntegerText(GetResultField(row, column, index)));
  }
  TIntervalOptions options;
  int32_t from = 0, to = 0, fromMinutes = 0, toMinutes = 0;
  // The interval text is parsed a second time only to learn Max. The days and minutes are filled
  // because the call needs them and are not used afterwards. A Max of 0 or less sets no bound to
  // check.
  ParseDateInterval(parts[0], from, to, fromMinutes, toMinutes, nullptr, &options);
  if (options.Max > 0) FUZZ_CHECK(rows.size() <= static_cast<size_t>(options.Max));
  return 0;
}
