// Part of unit MailQueueUnit: retry names and retry slot folders.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "mailflow/MailFlowSettings.h"
#include "mailflow/MailQueueUnit.h"
#include "mime/MimeUnitTimeZone.h"
#include "platform/DateTimeCore.h"
#include "platform/PathLayer.h"

namespace gs {

namespace {

// Where the file name begins (after the last delimiter of either kind).
size_t NameStart(const std::string& path) {
  const size_t delimiter = path.find_last_of("/\\");
  return delimiter == std::string::npos ? 0 : delimiter + 1;
}

// Reads count decimal digits starting at from. The caller must make sure that text is long enough,
// as ParseRetrySlotName does by checking the length first.
bool Digits(const std::string& text, size_t from, size_t count, int& value) {
  value = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string SpoolPathName(const std::string& Path) { return Path.substr(NameStart(Path)); }

std::string SpoolPathFolder(const std::string& Path) { return Path.substr(0, NameStart(Path)); }

// Rewrites FileName to carry base time, retry count and priority, as in "x.tmp" becoming
// "x-<date>_2_1.tmp" for count 2 and priority 1. Unless KeepFolder is set, the folder becomes the
// retry slot of the due time. The folder is created, but the file itself is not moved here.
void SetRetryFileName(std::string& FileName, TDateTime BaseTime, uint32_t RetryCount, TSpoolPriority Priority,
                      bool KeepFolder) {
  const TDateTime now = MailFlowNow();
  TDateTime base = BaseTime;
  // NaN or an infinity would spoil both the file date and the due time computed from it.
  if (!std::isfinite(base)) base = now;
  // Times outside 1980 to 2107 have no DOS date-time: they are written as 0.
  const int32_t fileDate = DateTimeToFileDate(base);

  const size_t nameStart = NameStart(FileName);
  std::string folder = FileName.substr(0, nameStart);
  std::string name = FileName.substr(nameStart);
  if (!KeepFolder) {
    TDateTime due = base + MailFlowSettings().RetryInterval(RetryCount);
    // An overdue file goes into the slot of the present minute, not a past one. With base 10:00,
    // count 2 and the default 10 minutes the slot is that of 10:10, but at 10:30 it is that of
    // 10:30.
    if (now > due) due = now;
    folder = RetrySlotFolder(due, false);
  }
  // Drops an earlier suffix, so repeated calls replace it instead of adding another. Everything
  // from the first dash up to the next dot goes, including a dash that belonged to the name
  // itself.
  if (const size_t dash = name.find('-'); dash != std::string::npos) {
    const size_t dot = name.find('.', dash);
    name.erase(dash, dot == std::string::npos ? std::string::npos : dot - dash);
  }
  // The date is written unsigned because DOS dates from 2044 on set the top bit. A minus sign
  // would be one more dash, and ParseRetryFileName looks for the last one.
  const std::string suffix = "-" + std::to_string(static_cast<uint32_t>(fileDate)) + "_" +
                             std::to_string(RetryCount) + "_" + std::to_string(static_cast<uint32_t>(Priority));
  // Without a dot in the name, find gives npos and the suffix is appended at the end.
  name.insert(std::min(name.find('.'), name.size()), suffix);
  FileName = folder + name;
  if (!folder.empty()) ForceDirectory(folder, true);
}

void ParseRetryFileName(const std::string& FileName, TDateTime& BaseTime, uint32_t& RetryCount,
                        TSpoolPriority* Priority) {
  // These values stand for a name without a suffix: base time now, count 0, standard priority.
  BaseTime = MailFlowNow();
  RetryCount = 0;
  TSpoolPriority priority = spStandard;
  // The search starts at the file name, since slot folders have dashes in their own names.
  if (FileName.find('-', NameStart(FileName)) != std::string::npos) {
    const size_t dash = FileName.rfind('-');
    const size_t dot = FileName.rfind('.');
    const std::string suffix =
        FileName.substr(dash + 1, dot != std::string::npos && dot > dash ? dot - dash - 1 : std::string::npos);
    const std::string count = GetToken(suffix, 1, '_');
    RetryCount = static_cast<uint32_t>(std::clamp<int64_t>(AnsiToInt64(count), 0, UINT32_MAX));
    const std::string level = GetToken(suffix, 2, '_');
    // A priority outside the five is taken as the nearest of them.
    if (IsNumeric(level)) priority = static_cast<TSpoolPriority>(std::clamp<int64_t>(AnsiToInt64(level), 0, 4));
    TDateTime base = 0;
    const int64_t fileDate = AnsiToInt64(GetToken(suffix, 0, '_'));
    // The recorded time counts only with a retry count above 0 and a date that converts; otherwise
    // BaseTime stays now.
    if (RetryCount > 0 && fileDate >= 0 && fileDate <= UINT32_MAX &&
        TryFileDateToDateTime(static_cast<int32_t>(static_cast<uint32_t>(fileDate)), base))
      BaseTime = base;
  }
  if (Priority) *Priority = priority;
}

// Slots are named in UTC, so a change of the local clock neither repeats nor skips names. Seconds
// are dropped: 12:34:56 UTC falls in the slot ending in "_12-34".
std::string RetrySlotFolder(TDateTime Time, bool NameOnly) {
  TDateTime utc = Time;
  LocalDateTimeToUTC(utc);
  TDecodedDateTime d{};
  // A time that can't be decoded gets day zero of TDateTime, which still makes a well-formed name.
  if (!TryDecodeDateTime(utc, d)) d = TDecodedDateTime{1899, 12, 30, 0, 0, 0, 0, 0};
  char name[32];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d_%02d-%02d", d.Year, d.Month, d.Day, d.Hour, d.Minute);
  return NameOnly ? std::string(name) : MailFlowSettings().RetryPath + name + "/";
}

// The reverse of RetrySlotFolder's name: takes "2024-03-05_14-30" as UTC and gives local time.
// Time is left untouched when the name is refused.
bool ParseRetrySlotName(const std::string& Name, TDateTime& Time) {
  if (Name.size() != kRetrySlotNameLength || Name[4] != '-' || Name[7] != '-' || Name[10] != '_' || Name[13] != '-')
    return false;
  int year, month, day, hour, minute;
  if (!Digits(Name, 0, 4, year) || !Digits(Name, 5, 2, month) || !Digits(Name, 8, 2, day) ||
      !Digits(Name, 11, 2, hour) || !Digits(Name, 14, 2, minute))
    return false;
  TDateTime date = 0, time = 0;
  // Digits alone would let month 13 or hour 25 through; the encoding calls refuse them.
  if (year == 0 || month == 0 || day == 0 || !TryEncodeDate(year, month, day, date) ||
      !TryEncodeTime(hour, minute, 0, 0, time))
    return false;
  TDateTime utc = ComposeDateTime(date, time);
  UTCDateTimeToLocal(utc);
  Time = utc;
  return true;
}

std::vector<std::string> ListRetrySlots() {
  std::vector<std::string> slots;
  const std::string folder = MailFlowSettings().RetryPath;
  if (folder.empty()) return slots;
  TDirFinder finder;
  TFindEntry entry;
  TDateTime ignored = 0;
  // Parsing serves only as a filter here, keeping out files and folders with other names. The
  // result holds bare names in the order the directory search gives them.
  for (uint32_t r = finder.First(NativePath(folder + "*", true), entry); r == 0; r = finder.Next(entry))
    if ((entry.Attr & faDirectory) != 0 && ParseRetrySlotName(entry.Name, ignored)) slots.push_back(entry.Name);
  return slots;
}

}  // namespace gs
