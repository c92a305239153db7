// Shared by the IMAP folder suites: settings published for one test.
#pragma once

#include <string>

#include "db/StructureUnit.h"
#include "imap/IMAPFolderSettings.h"

namespace gs::test {

// Publishes Settings (with the record's mail root set to MailRoot when not
// empty) and puts the snapshot found back at the end.
class TScopedIMAPSettings {
public:
  explicit TScopedIMAPSettings(const TIMAPFolderSettings& Settings, const std::string& MailRoot = std::string())
      : FSaved(IMAPFolderSettings()), FSavedRecord(MailServer()) {
    if (!MailRoot.empty()) MailServer().Set(TMailServer::MailPath, MailRoot);
    PublishIMAPFolderSettings(MailServer(), Settings);
  }
  ~TScopedIMAPSettings() {
    MailServer() = FSavedRecord;
    PublishIMAPFolderSettings(MailServer(), FSaved);
  }
  TScopedIMAPSettings(const TScopedIMAPSettings&) = delete;
  TScopedIMAPSettings& operator=(const TScopedIMAPSettings&) = delete;

private:
  TIMAPFolderSettings FSaved;
  TMailServer FSavedRecord;
};

}  // namespace gs::test
