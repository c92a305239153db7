// Unit CalendarCore: the calendar folder, the groupware database's kind and
// dialect, the shared attachment folder, the one-time import of the legacy
// "calendar.dat" into the server settings, and the calendar definitions (the
// one-letter codes and every groupware SQL text) loaded from "calendar.xml"
// and "calendar-custom.xml". Set-up is lazy: EnsureCalendarCore runs it once
// per process, on the first groupware use.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/DBTypes.h"

namespace gs {

class TMailServer;

inline constexpr const char* kCalendarXMLFile = "calendar.xml";
inline constexpr const char* kCalendarCustomXMLFile = "calendar-custom.xml";
inline constexpr const char* kCalendarDatFile = "calendar.dat";
inline constexpr const char* kCalendarDatOldSuffix = ".old";
inline constexpr const char* kCalendarFolderName = "calendar/";
inline constexpr const char* kOldCalendarSettingsAuthor = "System/OldCalendarSettings";
inline constexpr const char* kDefaultOwnerPrefix = "~";
// The definitions' element attribute naming the database kinds it is for.
inline constexpr const char* kDBAttribute = "DB";
// The list keys.
inline constexpr const char* kCreateTableKey = "CREATETABLE";
inline constexpr const char* kTZOffsetKey = "TZOFFSET";
// Most pooled groupware connections.
inline constexpr int32_t kMaxGWPoolSize = 1024;

// A key and the value it has while no "calendar.xml" could be read.
struct TCalendarKey {
  const char* Name;
  const char* Default;
};
// The code keys (the phone kinds last, in phone-code-list order), the SQL
// keys and the override keys, in the order they are read.
std::span<const TCalendarKey> CalendarCodeKeys();
std::span<const char* const> CalendarSQLKeys();
std::span<const TCalendarKey> CalendarOverrideKeys();

// Everything "calendar.xml" and "calendar-custom.xml" define, as loaded.
struct TCalendarDefinitions {
  // Code, SQL and override keys by name.
  std::unordered_map<std::string, std::string> Values;
  std::vector<std::string> PhoneCodes;
  std::vector<std::string> CreateTable;
  std::vector<std::string> TZOffset;

  // The value of a key; empty for a key without one.
  const std::string& Value(std::string_view key) const;
  // The code and override keys at their defaults, no SQL, empty lists.
  static TCalendarDefinitions Defaults();
};

// ---- reading the definition files ------------------------------------------------

// Whether a "DB" attribute ("mysql,!oracle", ...) is for the database kind.
bool DBAttributeMatches(std::string_view attribute, TDBType dbType);
// Reads the definitions into defs for dbType: main is the text of
// "calendar.xml" (null: it could not be read, defs keeps its values), custom
// that of "calendar-custom.xml" (null: none). The phone code list is
// rebuilt, never appended to.
void ReadCalendarDefinitions(const std::string* main, const std::string* custom, TDBType dbType,
                             TCalendarDefinitions& defs);
// The lines of a "calendar.dat" text applied to the record's calendar
// fields; True when the text held a recognised key.
bool ApplyCalendarSettingsText(const std::string& text, TMailServer& record);
// The same text with the directory password's value emptied.
std::string CalendarSettingsWithoutPassword(const std::string& text);

// ---- set-up ------------------------------------------------------------------------

// The full set-up: dialect defaults, calendar folder, the "calendar.dat"
// import, the database kind from the connection text's kind field, the
// attachment folder and the owner prefix.
void InitCalendarCore();
void InitCalendarPath();
void InitAttachmentsPath();
// Imports "calendar.dat" of the calendar folder into the server settings;
// with pathSet the folder is taken as set. The file is then kept as
// "calendar.dat.old" (0600, the directory password emptied) and the settings
// saved.
void LoadCalendarSettings(bool pathSet);
// Empty names: the calendar folder's "calendar.xml" and "calendar-custom.xml".
void LoadCalendarDefinitions(const std::string& mainFile, const std::string& customFile);
// InitCalendarCore and LoadCalendarDefinitions, each unless done before; runs
// once however many threads arrive at the same time.
void EnsureCalendarCore();

// ---- the loaded values ---------------------------------------------------------------

// The calendar folder, ending in "/".
std::string CalendarPath();
// The shared attachment folder, ending in "/" (the calendar folder itself
// when no folder is set).
std::string CalendarAttachmentsPath();
std::string OwnerPrefix();
TDBType GWDBType();
TDBDetails GWDBDetails();
bool CalendarCoreInitialised();
bool CalendarDefinitionsLoaded();
// The definitions as loaded (the defaults before that); never null.
std::shared_ptr<const TCalendarDefinitions> CalendarDefinitions();
// One key's value.
std::string CalendarDefinition(std::string_view key);

// A folder setting as the calendar keeps it: "\" read as "/", runs of
// delimiters made one (a leading pair kept), one "/" at the end; empty
// stays empty.
std::string NormalizeCalendarFolder(const std::string& path);

void InitializeCalendarCore();
void FinalizeCalendarCore();
// Forgets every value and the lazy set-up, as at start-up (tests and the
// finalisation).
void ResetCalendarCore();

}  // namespace gs
