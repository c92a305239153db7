// The API variable table: every variable of the administration API with its
// command id, value kind, display flags, enumeration values, default
// administrator right and GUI group, read from the API constant source
// ("apiconst.pas", one constant a line with its type and description in a
// trailing comment).
//
// The source is looked for only under the installation folder, and only when
// that folder is an absolute path; without a readable file the built-in copy
// is used, which is written from the API property table (APIPropertyRows.h),
// so its ids are the property ids. The table is built once per process, on
// the first lookup, and freed by the unit's finalisation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/APIPropertyRows.h"
#include "platform/VclBase.h"

namespace gs {

enum TDefaultRight : uint8_t { drNone = 0, drRead = 1, drWrite = 2 };

// Flags of a variable: set when its (lower-cased) line holds the marker.
inline constexpr int32_t kVarBool = 0x01;         // "// bool"
inline constexpr int32_t kVarSchedule = 0x02;     // "// schedule"
inline constexpr int32_t kVarReadOnly = 0x04;     // "[r]"
inline constexpr int32_t kVarDisplayOnly = 0x08;  // "[d]"
inline constexpr int32_t kVarAllAccounts = 0x10;  // "[a]": shared by every kind of account
inline constexpr int32_t kVarEnum = 0x20;         // "// enum"
inline constexpr int32_t kVarLongString = 0x40;   // "// longstring"

struct TEnumerationValue {
  intptr_t Value = 0;
  // Lower case; empty when the source gives none.
  std::string Desc;
};
using TEnumerationValues = std::vector<TEnumerationValue>;

struct TAPIVariable {
  // Lower case, at most 255 characters.
  std::string Name;
  int32_t Command = 0;
  TCommandType FType = ctNumber;
  int32_t Flags = 0;
  TEnumerationValues EnumValues;
  // Only filled by a load with comments.
  std::string Comment;
  TDefaultRight DefaultAdminRight = drNone;
  // The group open when the line was read (case as written); "" before the first.
  std::string GroupName;
};
using TAPIVariableTypes = std::vector<TAPIVariable>;

inline constexpr const char* kAPIConstantSourceName = "apiconst.pas";
inline constexpr const char* kPropertyNotFound = "Property %s not found";
// Folders below the installation folder searched for the source, in order.
inline constexpr const char* kAPIConstantSourceFolders[] = {"api/delphi/", ""};
// A larger file is no constant source; the built-in copy is used instead.
inline constexpr int64_t kAPIConstantSourceMax = 4 << 20;

class EAPIPropertyNotFound : public Exception {
public:
  using Exception::Exception;
};

// ---- the source text ----------------------------------------------------------

// The variables of a constant source, in source order. Lines that match no
// rule are skipped; names are cut at 255 characters. Never raises for any
// input.
TAPIVariableTypes ParseAPIConstantSource(const std::string& text, bool withComments);
// The description part of a source line from its "//" on.
std::string ExtractVariableComment(const std::string& text);
// The built-in copy of the source (CR LF line ends), written from the API
// property table and the few constants that no property carries.
std::string BuiltInAPIConstantSource();

// ---- the process's table ------------------------------------------------------

// Builds the table unless it is built; bit 0 of mode also collects comments.
void LoadAPIVariables(int32_t mode);
// Index of the entry the key names, or -1 for an empty key. A key starting
// with a digit is a command id (its leading digits; the first entry with that
// id in source order), any other a name (any letter case). Keys are compared
// by their first 255 characters. Loads the table when it is empty. Raises
// EAPIPropertyNotFound ("Property %s not found") for a key naming nothing.
int32_t FindAPIVariable(const std::string& key);
// FindAPIVariable, and for an entry found its command id and whether its
// value is text (outputs unchanged for an empty key).
int32_t GetAPIVariable(const std::string& key, int32_t& command, bool& isString);
// The entry at an index FindAPIVariable gave; valid until the table is unloaded.
const TAPIVariable& APIVariable(int32_t index);
int32_t APIVariableCount();
// The source file the table was read from; "" for the built-in copy or
// before the first load.
std::string APIConstantSourceFile();
// Frees the table; the next lookup builds it again (unit finalisation).
void UnloadAPIVariables();

// Unit finalisation (the unit starts with nothing to make).
void FinalizeAPIVariables();

}  // namespace gs
