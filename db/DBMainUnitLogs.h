// Part of unit DBMainUnit: the two writers that work on databases other than
// the accounts one: log rows copied into the database log (table Logs) and
// the re-owning of antispam sender rows (table Senders) when an account is
// renamed or deleted.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// L_Type of a log type: the service's name, "ERROR" for types without one.
const char* LogTypeServiceName(uint8_t logType);

// Inserts one row into Logs; False when the log database cannot be reached
// or the insert fails. Never logs: a failing log database must not log into
// itself.
bool DBWriteLogRow(const std::string& connection, uint8_t logType, int32_t level, const std::string& serverID,
                   const std::string& who, const std::string& threadID, const std::string& timeString,
                   const std::string& value);

// Deletes (remove on) or re-owns the Senders rows of owner; the new owner's
// domain becomes SndDomain. Both addresses are compared and stored lower
// case. False for an empty owner, without a connection, or when the
// statement fails (logged once).
bool DBUpdateSendersOwner(const std::string& connection, const std::string& owner, const std::string& newOwner,
                          bool remove);

// Fills the runtime core's database log hook with DBWriteLogRow.
void InitializeDBMainUnitLogs();
void FinalizeDBMainUnitLogs();

}  // namespace gs
