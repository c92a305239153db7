// The calendar suites' fixture: a configuration folder of its own, the
// server's record and the calendar's values as they were restored after
// each test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "accounts/SettingsStore.h"
#include "db/StructureUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "platform/RuntimeFolder.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

class CalendarFixture {
protected:
  CalendarFixture()
      : FRecord(MailServer()), FConfig(ConfigPath()), FLoaded(ConfigLoaded()), FRuntimeFolder(RuntimeFolder()) {
    SetConfigPath(tmp.Path() + "/");
    // The lock files of attachment changes go with the test.
    SetRuntimeFolder(tmp / "run");
    Publish();
    CloseAllGWQueries();
    ResetCalendarCore();
  }
  ~CalendarFixture() {
    CloseAllGWQueries();
    MailServer() = FRecord;
    PublishMailServerSettings();
    PublishGroupwareRecordsSettings(MailServer());
    SetConfigPath(FConfig);
    SetConfigLoaded(FLoaded);
    SetRuntimeFolder(FRuntimeFolder);
    ResetCalendarCore();
  }

  // The record's changes published to the calendar's snapshot.
  static void Publish(const TGroupwareRecordsSettings& unrecorded = TGroupwareRecordsSettings()) {
    PublishMailServerSettings();
    PublishGroupwareRecordsSettings(MailServer(), unrecorded);
  }
  static void Write(const std::string& fileName, const std::string& text) {
    std::ofstream(fileName, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Read(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The shipped definitions file.
  static std::string ShippedDefinitions() { return std::string(GS_TEST_DATA_DIR) + "/../../calendar.xml"; }

  TempDir tmp;

private:
  TMailServer FRecord;
  std::string FConfig;
  bool FLoaded;
  std::string FRuntimeFolder;
};

}  // namespace gs::test
