// Event times converted between zones, from outside bytes. The input is
// cut at "\n--\n" into: a control line (time format letter, occurrence day
// and the zone id a writer names), a result text (header and one row), a
// write-parameter list, the event's stored VTIMEZONE text and the session's
// VTIMEZONE text. Rows keep one field per header column, added zone
// columns come in whole, converted dates and times are integers, the
// writer's own "_TZ" entries stay as sent, and a catalogue zone's text
// always reads back as a zone.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCoreZones.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GWTimeZones.h"
#include "mime/MimeUnitText.h"
#include "versit/VersitTimeZone.h"

namespace {

// A small catalogue: one zone with daylight saving, one without.
constexpr const char* kCatalog =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Asia/Tokyo\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";

std::string gEventZone;

size_t Fields(const std::string& Row) {
  size_t count = 0;
  for (const char c : Row) count += c == '&';
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace gs;
  fuzz::StartUnits("Europe/Berlin");
  const std::string folder = fuzz::ScratchFolder() + "calendar/";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + kTimeZoneCatalogFile, std::ios::binary | std::ios::trunc) << kCatalog;
  MailServer().Set(TMailServer::CalendarDataPath, folder);
  PublishMailServerSettings();
  PublishGroupwareRecordsSettings(MailServer());
  ResetTimeZoneCatalog();
  static TGWSessionEntries entries;
  entries.GetEventTimeZoneAttribute = [](const std::string&) { return gEventZone; };
  SetGWSessionEntries(&entries);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size > 8192) return 0;
  std::vector<std::string> parts = fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data), size), 5);
  parts.resize(5);
  const std::string control = parts[0];
  const std::string format = control.substr(0, 1);
  const int32_t occurrence = AnsiToInt(GetToken(control, 1, ';'));
  const std::string zoneID = GetToken(control, 2, ';');
  gEventZone = parts[3];

  TGWSessionObject* session = new TGWSessionObject();
  VersitToTimeZone(parts[4], session->TZ, vf8bit);
  session->IsTZ = true;

  // Row mode, with and without the zone columns.
  const size_t lineEnd = parts[1].find('\n');
  std::string header = parts[1].substr(0, lineEnd);
  std::string row = lineEnd == std::string::npos ? std::string() : parts[1].substr(lineEnd + 1);
  for (std::string* line : {&header, &row})
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
  if (!header.empty() && header.find_first_of("\r\n") == std::string::npos &&
      row.find_first_of("\r\n") == std::string::npos) {
    for (const bool columns : {false, true}) {
      TAnsiStringList lines;
      lines.Add(header);
      lines.Add(row);
      std::string headerText = header;
      THeaderIndexList index;
      ParseResultHeader(headerText, index, true);
      const size_t before = index.size();
      std::string text = row;
      ConvertEventTimes(false, std::string(), format, &lines, 1, text, &index, nullptr, *session, columns, occurrence);
      FUZZ_CHECK(lines.Get(1) == text);
      if (!columns) FUZZ_CHECK(lines.Get(0) == header && index.size() == before);
      const size_t added = index.size() - before;
      FUZZ_CHECK(added == 0 || added == 5 || added == 9);
      if (HeaderColumnIndex(kStartDateColumn, index) >= 0 && occurrence == 0)
        FUZZ_CHECK(Fields(text) >= index.size());
      for (const char* column : {kStartDateColumn, kStartTimeColumn, kEndDateColumn, kEndTimeColumn})
        if (HeaderColumnIndex(column, index) >= 0 && occurrence == 0)
          FUZZ_CHECK(fuzz::IsIntegerText(GetResultField(text, column, index)));
    }
  }

  // Parameter mode: the list is read and changed, the writer's "_TZ"
  // entries stay.
  std::string params = parts[2];
  if (!zoneID.empty()) params = URLParamValue(kZoneIDColumn, params, '&', true, zoneID, true);
  const std::string sentStart = URLParamValue("_TZEvnStartTime", params, '&', false, std::string(), true);
  ConvertEventTimes(true, "e", format, nullptr, 0, params, nullptr, nullptr, *session, false, 0);
  FUZZ_CHECK(URLParamValue("_TZEvnStartTime", params, '&', false, std::string(), true) == sentStart);
  for (const char* name : {kStartDateColumn, kStartTimeColumn, kEndDateColumn, kEndTimeColumn})
    FUZZ_CHECK(fuzz::IsIntegerText(URLParamValue(name, params, '&', false, std::string(), true)));

  // Any id gives a zone text that reads back (the default for unknown ids).
  const std::string zoneText = TimeZoneIDToVersit(zoneID);
  FUZZ_CHECK(zoneText.rfind("BEGIN:VTIMEZONE", 0) == 0);
  TvTimeZone back;
  FUZZ_CHECK(VersitToTimeZone(zoneText, back, vf8bit));
  TRetainableObject::Release(session);
  return 0;
}
