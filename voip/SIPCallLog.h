// Unit SIPCallLog: the call log. One line per released call goes to the
// server's call log and, for ordinary accounts, to the caller's and the
// callee's monthly logs in their mailbox folders ("~sip/calls/yyyymm.log").
// The line format is fixed: the web and API layers read the same files, and
// the redial rule reads the caller's own log back for the last number.
#pragma once

#include <cstdint>
#include <string>

#include "platform/VclBase.h"

namespace gs {

enum TSIPCallType : uint8_t { sctDialIn, sctDialOut };
enum TSIPCallStatus : uint8_t { scsAnswered, scsBusy, scsNoAnswer, scsCancelled, scsFailed, scsError, scsNone };

// The words the log writes for the call's status and type.
inline constexpr const char* kSIPCallStatusWords[] = {"ANSWERED", "BUSY",  "NOANSWER", "CANCELLED",
                                                      "FAILED",   "ERROR", ""};
inline constexpr const char* kSIPCallTypeWords[] = {"IN", "OUT"};

// Folder of the account logs inside a mailbox folder.
inline constexpr const char* kSIPCallLogFolder = "~sip/calls/";

// What a line holds of a released call.
struct TSIPCallLogEntry {
  TDateTime Start = 0;
  TDateTime End_ = 0;
  std::string From;
  std::string URI;
  int32_t StatusCode = 0;
  TSIPCallStatus Status = scsNone;
  TSIPCallType Type_ = sctDialIn;
  std::string CallerIPPort;
  std::string CallID;
  std::string To_;
  std::string Trunk;  // first ";"-item of the incoming trunk's contact, or empty
  std::string FromName;
  std::string ToName;
};

// The line with its CR LF. Control characters of the fields become blanks,
// so no field can start a line of its own.
std::string CallLogLine(const TSIPCallLogEntry& Entry);
// "yyyymm.log" of the moment.
std::string CallLogMonthFile(TDateTime Moment);

// Appends the line to the server log (SIPCallLog) and to the accounts' logs
// (SIPUserCallLogs): the From account's copy says "OUT", the To_ account's
// "IN". Now names the month of the account files and fills the date tags of
// the server log's name.
void WriteCallLogs(const TSIPCallLogEntry& Entry, TDateTime Now);

// The mailbox folder of an ordinary account (found, attribute 0), or empty.
std::string CallLogAccountFolder(const std::string& Address);

// The number the redial rule dials, read from a log's text: the last line's
// number (the caller of an "IN" line, the dialled address of any other)
// that Skip does not refuse (the redial code itself). False when none.
bool RedialNumberFromLog(const std::string& Text, bool (*Skip)(const std::string& Value, void* Context),
                         void* Context, std::string& Number);

}  // namespace gs
