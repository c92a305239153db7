// Part of unit CommandUnit: the central log writer (CommandUnitLog.cpp), its
// log files and the masking of secrets in log lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemSyncObjects.h"
#include "Components/Lib/ThreadLocks.h"
#include "platform/VclBase.h"
#include "Components/Lib/ServerSettings.h"

#include "runtime/CommandUnitCore.h"

namespace gs {

// ---- the central log writer -------------------------------------------------------

inline constexpr int kLogTypeCount = 50;
inline constexpr uint32_t kLogFlagAllLines = 1;  // keep every line of a multi-line message
inline constexpr uint32_t kLogFlagFlush = 2;     // only write out what a buffered type holds
inline constexpr const char* kLogSystemSource = "SYSTEM";
inline constexpr const char* kLogExceptionPrefix = "Exception: ";
inline constexpr const char* kLogAPIErrorText = "%s function %s(%s) error %d : %s";
inline constexpr const char* kLogFileExtension = ".log";
inline constexpr const char* kSyslogPriority = "<190>";
inline constexpr uint16_t kDefaultSyslogPort = 514;
inline constexpr const char* kLogWriterLockTag = "CommandUnit_1543";
inline constexpr const char* kFileLogPerformanceText = "filelog - internal";

// Process-wide switches (on at load) and the server id added to file stems.
extern std::atomic<bool> LoggingEnabled;
extern std::atomic<bool> LogAPIErrors;
void SetLogServerID(const std::string& id);
std::string LogServerID();

// The writer: decides from the settings whether the type is on at the level,
// formats one line and sends it to the type's daily file (directly or through
// the fast logger), the database log, the debugger output and syslog. Never
// raises. Passwords and Authorization values are masked before anything is
// written.
void WriteLogLine(uint32_t threadId, TLogType logType, const std::string& source, const std::string& message,
                  uint8_t level, uint32_t flags);
void WriteLog(TLogType logType, const std::string& source, const std::string& message, uint8_t level,
              uint32_t flags);
void WriteLogFmt(TLogType logType, const std::string& source, const std::string& format,
                 std::initializer_list<TVarRec> args, uint8_t level, uint32_t flags);
void WriteLogException(TLogType logType, const std::string& source, const std::exception& e, uint8_t level,
                       uint32_t flags);
void LogExceptionTrace(const std::string& message, const std::exception& e, const std::string& source);
void LogException(const std::exception& e);
// errorCode 0: the thread's errno.
void LogAPIError(const std::string& functionName, const std::string& parameters, bool quoted, int32_t errorCode);
void LogConfigChange(const std::string& who, const std::string& action, const std::string& object, bool created,
                     uint8_t level);
void LogMaintenance(const std::string& message);

// Whether the type is on at the level, and its file stem (log folder, stem
// with "/" folders, server id) unless nameOnly. debugMode may be null.
bool LogFileStem(TLogType logType, std::string& stem, uint8_t level, bool requireOn, bool nameOnly,
                 bool* debugMode = nullptr);
// "-" and the index (at least two digits) before the name's last ".".
std::string RotatedLogFileName(const std::string& name, int32_t index);
// The first rotation file of name at or after index that is missing or not
// over maxKB (an index whose file has vanished falls back to 0 once).
std::string SelectLogRotation(const std::string& name, int32_t& index, int32_t maxKB);
// The type's file of a day without rotation: stem + "yyyymmdd" + ".log".
std::string DailyLogFileName(const std::string& stem, TDateTime day);
// The calling thread's id as log lines show it.
uint32_t CurrentLogThreadId();
// The formatted line (without its line end) as the writer builds it. After
// the stamp it names the writing process, "[pid kind] " (kind: the service
// type's name as the host gives it, "SMTP", "IMAP", "Control"), as the
// server's processes write into shared files.
std::string FormatLogLine(uint32_t threadId, const std::string& source, const std::string& message,
                          TDateTime stamp, uint32_t flags, bool debugMode);
// Masks the values of the known secret patterns ("Authorization:", "PASS ",
// "password=", "password = ", JSON "password":"...") and the credentials of
// mail protocol lines (IMAP LOGIN, AUTH/AUTHENTICATE with their base64
// answers) in place. authExchange carries an AUTH exchange over from one
// call to the next (the log writer keeps one per thread).
void RedactLogSecrets(std::string& text, bool* authExchange = nullptr);

// The database copy: the accounts database layer (above this subsystem)
// fills the hook at its start-up; unset, nothing is copied.
struct TDBLogRow {
  std::string Connection;
  TLogType LogType = ltSMTP;
  uint8_t Level = 0;
  std::string ServerID;
  std::string Source;
  std::string ThreadId;  // hexadecimal, even length
  std::string Stamp;     // "yyyy-mm-dd hh:nn:ss"
  std::string Message;   // the first line, trimmed
};
using TDBLogWriter = void (*)(const TDBLogRow& row);
// Gives the writer set before.
TDBLogWriter SetDBLogWriter(TDBLogWriter writer);

// The writer's clock (local date-time); tests move it across a midnight.
using TLogClock = TDateTime (*)();
void SetLogClock(TLogClock clock);  // nullptr: the system clock

// Writes out every buffered type (also done by the finalisation).
void FlushLogBuffers();

// Fills the foundation's performance hook (lines to the performance log, at
// the settings' level) while the settings' performance log level is above
// 0, and empties it otherwise; run at every settings load.
void SwitchPerformanceLog();

namespace detail {
// Opens a log file for appending, making its folder when missing; -1 on
// failure and for a name that is not absolute (no log folder set), except
// for the error log, which then gets a copy of standard error.
int OpenLogFileAppend(const std::string& name, TLogType logType = ltNone);
// Writes all of data; written counts what went out.
bool WriteLogBytes(int fd, std::string_view data, int64_t& written);
void InitializeLogWriter();
void FinalizeLogWriter();
// The writer's quick check, which passes over most lines, and the verdict of
// the full scans (no AUTH exchange under way): a text the check passes over
// must hold nothing the scans would mask. wide: the check as the writer runs
// it (32 bytes a step where the processor can); otherwise 16 a step.
bool LogTextMayHoldSecret(std::string_view text, bool wide = true);
bool LogTextHoldsSecret(std::string_view text);
}  // namespace detail

// The fast logger the writer hands lines to when it is on (FastLoggingUnit,
// which writes through this part's file helpers and so sits above it):
// the process's one (null before its unit starts), and one line added.
class TFastLogger;
TFastLogger* FastLogger();
void FastLoggerAddLine(TFastLogger& logger, TDateTime stamp, TLogType logType, std::string_view line);

}  // namespace gs
