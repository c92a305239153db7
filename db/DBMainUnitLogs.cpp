/*
 * Writes to the log and antispam databases through queries borrowed for their band and handed back
 * with ReleaseQuery. Log rows arrive through a hook: InitializeDBMainUnitLogs sets WriteDBLogRow
 * there, which unpacks each row for DBWriteLogRow, and FinalizeDBMainUnitLogs clears it. Sender
 * rows are changed by direct calls to DBUpdateSendersOwner. A failed insert shows only in the
 * result, while a failed sender change is also logged.
 */
#include "db/DBMainUnitLogs.h"

#include "Components/Lib/StringUnitTrim.h"
#include "db/DBInterface.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitRows.h"
#include "mime/MimeUnitAddress.h"
#include "runtime/CommandUnit.h"

namespace gs {

namespace {

// The seven placeholders are filled in column order, so a new column needs its value at the same
// place in DBWriteLogRow.
constexpr const char* kInsertLogRow =
    "INSERT INTO Logs (L_Type, L_Level, L_ServerID, L_Who, L_ThreadID, L_TimeString, L_Value) VALUES "
    "(%s,%s,%s,%s,%s,%s,%s)";
constexpr const char* kDeleteSenders = "DELETE FROM Senders Where SndOwner = %s";
constexpr const char* kRenameSenders = "UPDATE Senders SET SndDomain=%s,SndOwner=%s Where SndOwner = %s";
constexpr const char* kErrorServiceName = "ERROR";

struct TServiceName {
  uint8_t LogType;
  const char* Name;
};
constexpr TServiceName kServiceNames[] = {
    {ltSMTP, "SMTP"},   {ltPOP3, "POP3"}, {ltIMAP, "IMAP"},   {ltControl, "CONTROL"}, {ltIM, "IM"},
    {ltCalendar, "GW"}, {ltFTP, "FTP"},   {ltError, "ERROR"}, {ltSOCKS, "SOCKS"},
};

// The result is dropped, as the hook has no way to hand it on.
void WriteDBLogRow(const TDBLogRow& row) {
  DBWriteLogRow(row.Connection, row.LogType, row.Level, row.ServerID, row.Source, row.ThreadId, row.Stamp,
                row.Message);
}

}  // namespace

const char* LogTypeServiceName(uint8_t logType) {
  for (const TServiceName& entry : kServiceNames)
    if (entry.LogType == logType) return entry.Name;
  return kErrorServiceName;
}

bool DBWriteLogRow(const std::string& connection, uint8_t logType, int32_t level, const std::string& serverID,
                   const std::string& who, const std::string& threadID, const std::string& timeString,
                   const std::string& value) {
  TDBQuery* query = GetQuery(false, connection, kDBLogBand);
  if (!query) return false;
  bool result = false;
  // Catching everything keeps a failed insert from skipping ReleaseQuery. The text in err is
  // dropped, since logging it could come back here through the hook.
  try {
    TDBQueryBuilder builder;
    builder.Append(kInsertLogRow, {std::string(LogTypeServiceName(logType)), level, DBCleanText(serverID),
                                   DBCleanText(who), DBCleanText(threadID), DBCleanText(timeString),
                                   DBCleanText(value)});
    std::string err;
    result = builder.ProcessQuery(*query, err, false, nullptr, false, true);
  } catch (...) {
    result = false;
  }
  ReleaseQuery(query);
  return result;
}

bool DBUpdateSendersOwner(const std::string& connection, const std::string& owner, const std::string& newOwner,
                          bool remove) {
  if (owner.empty()) return false;
  TDBQuery* query = GetQuery(false, connection, kAntiSpamBand);
  if (!query) return false;
  const std::string oldOwner = DBCleanText(LowerCaseAscii(owner));
  TDBQueryBuilder builder;
  if (remove) {
    builder.Append(kDeleteSenders, {oldOwner});
  } else {
    const std::string target = DBCleanText(LowerCaseAscii(newOwner));
    builder.Append(kRenameSenders, {DBCleanText(LowerCaseAscii(GetAddressDomain(newOwner))), target, oldOwner});
  }
  std::string err;
  const bool result = builder.ProcessQuery(*query, err, false, nullptr, false, true);
  // LogText needs the query, so this comes before the release.
  if (!result) LogDBError(err, builder.LogText(*query));
  ReleaseQuery(query);
  return result;
}

void InitializeDBMainUnitLogs() { SetDBLogWriter(WriteDBLogRow); }

void FinalizeDBMainUnitLogs() { SetDBLogWriter(nullptr); }

}  // namespace gs
