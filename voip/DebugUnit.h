// Unit DebugUnit: appends lines of text to a debug log file described by a
// small record. Each record names its own file and serialises its own
// writers; separate components write separate files without sharing a lock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/SyncObjs.h"
#include "platform/VclBase.h"

namespace gs {

// Flag bits, of a record's Flag or of the Flags a caller passes.
inline constexpr int32_t kDebugTime = 0x001;       // "yyyy-mm-dd hh:nn:ss " first
inline constexpr int32_t kDebugThreadID = 0x002;   // then "[" thread id in hexadecimal "] "
inline constexpr int32_t kDebugFirstLine = 0x004;  // only the text's first line
inline constexpr int32_t kDebugConsole = 0x100;    // to standard output instead, bare
inline constexpr int32_t kDebugOff = 0x200;        // (record's Flag) nothing is written

// The time that starts every line the SIP units write to their debug log.
inline constexpr const char* kSIPLogTimeFormat = "hh:nn:ss:zzz";

struct TDebugStruct {
  // The log file; each part in double quotes is a date-time format filled
  // with the local time of the write (so the name may change each day). A
  // relative name lies in the server's log folder, and the filled name must
  // stay inside that folder.
  std::string FileName;
  int32_t Level = 0;  // the owner's debug level; the writer does not read it
  int32_t Flag = 0;
  TCriticalSection CS;
  // Set by the owner once FileName and Flag are; a record left zero-filled
  // writes nothing.
  bool Init = false;
};
using PDebugStruct = TDebugStruct*;

// Writes Text as one line with the prefix its flags ask for (Flags 0: the
// record's Flag). No record: the unit's default one, never set up, so
// nothing is written. True when the line went to the file; errors are not
// raised.
bool DebugLog(const std::string& Text, PDebugStruct Debug = nullptr, int32_t Level = 0, int32_t Flags = 0);

// The clock the writer reads local time from (nullptr: the system's);
// tests turn it. Returns the one before.
using TDebugLogClock = TDateTime (*)();
TDebugLogClock SetDebugLogClock(TDebugLogClock clock);

}  // namespace gs
