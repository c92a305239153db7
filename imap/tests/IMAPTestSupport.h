// Shared by the IMAP folder suites: settings published for one test.
#pragma once

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "imap/IMAPFolderSettings.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitLog.h"

namespace gs::test {

// Today's lines of a log that contain Filter.
inline std::vector<std::string> TodaysLogLines(TLogType LogType, const std::string& Filter) {
  FlushLogBuffers();
  std::string stem;
  LogFileStem(LogType, stem, 1, false, false);
  std::vector<std::string> lines;
  std::ifstream in(DailyLogFileName(stem, std::floor(NowLocal())), std::ios::binary);
  for (std::string line; std::getline(in, line);)
    if (line.find(Filter) != std::string::npos) lines.push_back(line);
  return lines;
}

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
