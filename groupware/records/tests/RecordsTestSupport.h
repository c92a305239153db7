// The groupware records' settings for one test, put back afterwards.
#pragma once

#include <cstdlib>
#include <string>

#include "db/StructureUnit.h"
#include "db/sqlite3.h"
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

// The number of rows of a table of an open SQLite database; -1 when it
// cannot be read.
inline int SQLiteRowCount(sqlite3* Db, const std::string& Table) {
  const TSQLite3Api& lib = SQLite3();
  char** rows = nullptr;
  int n = 0, columns = 0;
  lib.get_table(Db, ("SELECT COUNT(*) FROM " + Table).c_str(), &rows, &n, &columns, nullptr);
  const int value = n > 0 && rows ? std::atoi(rows[1]) : -1;
  lib.free_table(rows);
  return value;
}

}  // namespace gs::test
