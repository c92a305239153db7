// The calendar core and the groupware database pool in the started library:
// their settings come from "settings.cfg", their folder files from the
// calendar folder, and the runtime core reaches the calendar's folders
// through its seams.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/CalendarCoreZones.h"
#include "groupware/records/CalendarDB.h"
#include "plugin/tests/LibraryTestSupport.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {
namespace {

using GroupwareRecordsLoadedTest = test::LibraryTest;

TEST_F(GroupwareRecordsLoadedTest, CalendarAndPoolFollowTheSettingsFile) {
  const std::string calendar = Config("cal/");
  std::filesystem::create_directories(calendar);
  std::ofstream(calendar + kCalendarXMLFile) << "<c><GROUPLIST DB='sqlite'>SELECT 1</GROUPLIST>"
                                               "<NOTIFICATIONDATEFORMAT>dd.mm.yyyy</NOTIFICATIONDATEFORMAT>"
                                               "<TZOFFSET>Tokyo;Asia/Tokyo</TZOFFSET></c>";
  std::ofstream(calendar + kTimeZoneCatalogFile)
      << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Asia/Tokyo\r\nBEGIN:STANDARD\r\n"
         "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nEND:STANDARD\r\n"
         "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";
  WriteSettings(Settings([&](TMailServer& m) {
    m.Set(TMailServer::CalendarDataPath, calendar);
    m.Set(TMailServer::CalendarAttachments, "att");
    m.Set(TMailServer::GroupwareDBConnection, Config("gw.db") + ";;;;7;3");
    m.Set(TMailServer::Cache, 2);
  }));
  Restart();

  ASSERT_NE(ServiceRequests(), nullptr);
  EXPECT_EQ(ServiceRequests()->CalendarPath(), calendar);
  ASSERT_NE(BackupServices(), nullptr);
  EXPECT_EQ(BackupServices()->CalendarAttachmentsPath(), calendar + "att/");
  // The subsystems below reach the definitions through the SMTP engine's interface.
  SMTPGroupware().InitCalendarCore();
  EXPECT_EQ(SMTPGroupware().CalendarDefinition("GROUPLIST"), "SELECT 1");
  EXPECT_EQ(SMTPGroupware().CalendarDefinition("EVENTCLASSFILE"), "");
  EXPECT_EQ(SMTPGroupware().CalendarDateFormat(), "dd.mm.yyyy");

  EXPECT_TRUE(ExecGWSQL("CREATE TABLE t (a INTEGER)", nullptr, "")) << GetGWLastDBError();
  TCDBQuery* q = GetGWQuery();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Connection->Cache, 0);
  ReleaseGWQuery(q);
  EXPECT_TRUE(std::filesystem::exists(Config("gw.db")));

  // The zone catalogue comes from the calendar folder, labels from its
  // definitions; the reminder list stands ready for the reminder service.
  ResetTimeZoneCatalog();
  TvTimeZone zone;
  EXPECT_TRUE(FindTimeZone("tokyo", &zone));
  EXPECT_EQ(zone.TZID, "Asia/Tokyo");
  EXPECT_FALSE(UpdateOrRemoveReminders(true, "item", "", "a@example.org", ""));
}

}  // namespace
}  // namespace gs
