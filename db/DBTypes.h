// Unit DBTypes: the database vocabulary every database user shares (kinds,
// drivers, per-kind SQL details, connection-string texts and wrapped
// passwords) and the helpers that write values into SQL text or check SQL
// fragments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

class TAnsiStringList;

enum TDBType : uint8_t {
  dbtDefault = 0,
  dbtMSAccess = 1,
  dbtMSSQL = 2,
  dbtMySQL = 3,
  dbtInterBase = 4,
  dbtOracle = 5,
  dbtFireBird = 6,
  dbtSQLite = 7,
  dbtPostgre = 8,
};
constexpr int kDBTypeCount = 9;

enum TDBDriver : uint8_t {
  dbdODBC = 0,
  dbdMySQL = 1,
  dbdSQLite = 2,
  dbdFireBird = 3,
  dbdUnicodeODBC = 4,
  dbdOracle = 5,
  dbdPostgre = 6,
};

// How a value is written into SQL text.
enum TDBFieldType : uint8_t { ftString = 0, ftNumber = 1, ftUnknown = 2, ftDateTime = 3 };

// One column of a record to write: its name (at most 255 bytes), its value
// and how the value is written as a literal.
struct TDBParam {
  std::string Field;
  std::string Value;
  TDBFieldType FieldType = ftString;
};
using TDBParamList = std::vector<TDBParam>;

struct TDBDetails {
  bool MagicQuotes = false;  // backslash escapes inside string literals
  bool ODBCCursors = true;   // ODBC connections use the driver manager's cursor library
};

// The fields of one part of a connection text as a driver applies them.
struct TDBDriverSettings {
  std::string Name, User, Pass, Host;
};

// A connection text, parsed once and passed on as this value:
// "name;user;password;host;kind;driver", optionally followed by "|" and a
// backup part of the first four fields ("|" or ";" between them; a kind
// field there applies while the backup is used). Fields are trimmed, the
// password is stored wrapped (WrapDBPassword) and held here unwrapped, and
// an omitted kind or driver field leaves the choice to the connection. The
// text cannot quote its separators: DSNToConnectionString refuses fields
// that hold one.
struct TDBConnectionString {
  // Never raises: what is wrong with the text is kept in Problem.
  static TDBConnectionString Parse(const std::string& text);

  std::string Name, User, Pass, Host;      // the primary part
  std::string BName, BUser, BPass, BHost;  // the backup part ("" without one)
  int32_t Driver = dbdODBC;  // a TDBDriver: ODBC when the field names none
  int32_t Type_ = 0;         // the kind field as a number (0: none)
  int32_t BType_ = 0;        // the backup part's kind field (0: none)
  bool DriverGiven = false;  // the driver field names one of the drivers
  // The parts as connections compare and log them: trimmed, the backup's
  // "|" read as ";".
  std::string PrimaryText, BackupText;
  // Empty for a sound text; otherwise what is wrong, without the password.
  std::string Problem;

  bool HasBackup() const { return !BackupText.empty(); }
  const std::string& PartText(bool backup) const { return backup ? BackupText : PrimaryText; }
  // A part's fields as a driver takes them: host 127.0.0.1 when empty.
  TDBDriverSettings Settings(bool backup) const;
  // The kind a part runs as on driver: the driver's own kind where it has
  // one, else the part's kind field, else current.
  TDBType Kind(bool backup, TDBDriver driver, TDBType current) const;
  // Raises EDatabaseError with Problem for an unsound text.
  void Check() const;
  // The same text: both parts alike, as trimmed. The form with a text
  // only splits it into its parts (no password unwrapped).
  bool SameText(const TDBConnectionString& other) const {
    return PrimaryText == other.PrimaryText && BackupText == other.BackupText;
  }
  bool SameText(const std::string& text) const;
  // A text split into its parts as PrimaryText and BackupText hold them.
  static void SplitParts(const std::string& text, std::string& primary, std::string& backup);
};

// The progress of a database migration, for a thread that watches it.
struct TDBMigrationStatus {
  std::string Table;           // the table being copied (at most 255 characters)
  std::string AdditionalInfo;  // the caller's own text
  int32_t Current = 0;         // rows inserted so far into Table
  int32_t Total = 0;           // rows counted in the source table
};

extern const char* const DBTypeNames[kDBTypeCount];

void InitDBDetails(TDBDetails& details);
void GetDBDetails(TDBType dbType, TDBDetails& details);
TDBType DBTypeFromName(const std::string& name);
// The kind field of a text's primary part as a number.
int32_t ConnectionStringDBType(const std::string& connectionString);
// TDBConnectionString::Parse into r; r's backup fields stay as they were
// when the text has no backup part.
void ParseConnectionString(const std::string& connectionString, TDBConnectionString& r);
// Raises EDatabaseError when the name, user or host holds ";" or "|": the
// connection text cannot quote them.
std::string DSNToConnectionString(const std::string& dsn, const std::string& user, const std::string& password,
                                  const std::string& kindName);
std::string WrapDBPassword(const std::string& s, bool encode);

// The key that wraps stored database passwords: a setting whose default is
// the key every installation has used, so stored texts keep unwrapping.
extern const char* const kDefaultDBPasswordKey;
std::string DBPasswordKey();
void SetDBPasswordKey(const std::string& key);

// Text shown for a secret (a password field, a bound secret value) in logs
// and error texts.
extern const char* const kMaskedSecret;
// A connection text (primary, or primary "|" backup) with its password
// fields masked; for log lines and error texts.
std::string MaskConnectionString(const std::string& connectionString);
// Text (a driver's error, say) with every password of a connection text,
// stored or unwrapped form, replaced by the masked form.
std::string MaskConnectionSecrets(const std::string& text, const std::string& connectionString);

// The marker of bound parameter `index` (1-based) in statement text: the
// named form ":myvariable_<index>" for Oracle, "$<index>" for PostgreSQL,
// "?" elsewhere. SQLParameterName gives the name the named form binds.
std::string SQLParameterMarker(TDBType dbType, int32_t index);
std::string SQLParameterName(int32_t index);

// ---- SQL literals and checks -------------------------------------------------

std::string DoubleSQLQuotes(const std::string& s);
std::string QuoteSQLString(const std::string& s);
std::string EscapeSQLString(const std::string& s, const TDBDetails& details, bool noQuoteDoubling);
std::string SQLFieldValue(const std::string& value, TDBFieldType fieldType, const TDBDetails& details);
// The text SQLFieldValue quotes for a non-number column (trimmed when it
// ends in a blank or control byte), for binding instead.
std::string SQLFieldText(const std::string& value);
std::string SQLValueList(const TAnsiStringList& list, const TDBDetails& details, TDBFieldType fieldType);
std::string SQLBitTest(const std::string& a, const std::string& b, TDBType dbType);
std::string SQLLikeEscape(TDBType dbType);
std::string EscapeLikePattern(const std::string& s, TDBType dbType);
TDBFieldType SQLColumnFieldType(const std::string& column, const std::string& createSQL, bool& found);
// "yyyy-mm-dd[ hh:nn:ss[.zzz]]" as the databases give it back; anything
// else raises EConvertError. TDBConnection::SQLDateTimeToTDateTime and the
// drivers' typed fields read dates through it.
TDateTime SQLDateTimeToTDateTime(const std::string& sqlDate);
// Checks a hand-written SQL fragment; on a violation the fragment is emptied
// and False returned. Not a guard for client text: client filters and sorts
// go through the whitelisted forms of the query builder (DBInterface.h).
bool SanitizeDBSQL(std::string& sql, TDBType dbType, const TDBDetails& details, bool expandMacros,
                   bool checkOrderBy);
void SanitizeOrderBy(std::string& orderBy);

void InitializeDBTypes();
void FinalizeDBTypes();

}  // namespace gs
