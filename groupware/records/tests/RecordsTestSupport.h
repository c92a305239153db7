// The groupware records' settings for one test, put back afterwards.
#pragma once

#include "db/StructureUnit.h"
#include "groupware/records/GroupwareRecordsSettings.h"

namespace gs::test {

class TScopedRecordsSettings {
public:
  explicit TScopedRecordsSettings(const TGroupwareRecordsSettings& Settings)
      : FSaved(GroupwareRecordsSettings()), FSavedRecord(MailServer()) {
    Publish(Settings);
  }
  ~TScopedRecordsSettings() {
    MailServer() = FSavedRecord;
    PublishGroupwareRecordsSettings(MailServer(), FSaved);
  }
  TScopedRecordsSettings(const TScopedRecordsSettings&) = delete;
  TScopedRecordsSettings& operator=(const TScopedRecordsSettings&) = delete;

  // Publishes again (after a change of the record or of Settings).
  void Publish(const TGroupwareRecordsSettings& Settings) { PublishGroupwareRecordsSettings(MailServer(), Settings); }

private:
  TGroupwareRecordsSettings FSaved;
  TMailServer FSavedRecord;
};

}  // namespace gs::test
