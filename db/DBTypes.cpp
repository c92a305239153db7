/*
 * Turns data source texts into connection settings and builds, escapes and checks pieces of SQL
 * for several database kinds. A connection text is split into a primary and a backup part, its
 * fields are read by position, and the caller gets name, user, password and host through Settings
 * and the SQL dialect through Kind. Parsing records a bad number field without throwing; Check
 * raises it later. The SQL helpers work on plain strings and take the kind or a TDBDetails as an
 * argument. The one changing state shared between calls is the password key, which lives from
 * InitializeDBTypes to FinalizeDBTypes behind a mutex.
 */
#include "db/DBTypes.h"

#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnit.h"
#include "crypto/Cipher.h"
#include "mime/MimeUnit.h"
#include "platform/DataFields.h"
#include "platform/DateTimeCore.h"

namespace gs {

// The position of a name is the TDBType value that DBTypeFromName casts it to, so the order here
// must follow the enum.
const char* const DBTypeNames[kDBTypeCount] = {"default", "msaccess", "mssql",    "mysql",  "interbase",
                                                "oracle",  "firebird", "sqlite", "postgre"};

// Used whenever no other key is set. Passwords wrapped under it unwrap only with this same text,
// so changing it makes stored ones unreadable.
const char* const kDefaultDBPasswordKey = "gatesifter.db-password-key/2016:v1.0!";
const char* const kMaskedSecret = "***";

namespace {

// WrapDBPassword skips exactly three characters when it unwraps, so this prefix must keep that
// length and begin with "~#".
constexpr const char* kWrapPrefix = "~#2";
constexpr const char* kEscapeMacro = "{ESCAPE '\\'}";
constexpr const char* kEscapeClause = "ESCAPE '\\'";
constexpr const char* kIntegerMacro = "{INTEGER}";
constexpr const char* kViolation = "SanitizeDBSQL - Violation (%s)";
constexpr const char* kNotNumeric = "Not numeric character: \"%s\" in \"%s\"";
constexpr const char* kInvalidDate = "Invalid argument to date encode";
constexpr const char* kInvalidTime = "Invalid argument to time encode";
constexpr const char* kSeparatorInField = "The %s of a data source may not hold \";\" or \"|\"";
// Matches a whole ORDER BY list in which each item ends in a comma, which is why SanitizeOrderBy
// appends one. An item is a bare column name, or one of a few convert, coalesce, nullif and cast
// forms, with an optional collate and asc or desc. A dot fits nowhere, so "t.name" does not match.
constexpr const char* kOrderByPattern =
    R"(^(\s*(([a-z0-9$_]+(\s+collate\s+[a-z0-9$_]+)?) |(convert\s*\(\s*[a-z0-9$_]+\s+using\s+[a-z0-9$_]+\s*\))|([a-z0-9$_]+(\s+collate\s+[a-z0-9$_]+)?)|(\s*coalesce\s*\(((\s*[a-z0-9$_]+\s*)|(\s*nullif\s*\((\s*[a-z0-9$_]+\s*)\s*,\s*''\s*\)\s*))(,((\s*[a-z0-9$_]+\s*)|(\s*nullif\s*\((\s*[a-z0-9$_]+\s*)\s*,\s*''\s*\)\s*)))*\)\s*)|(\s*cast\s*\(((\s*[a-z0-9$_]+\s*)|(\s*coalesce\s*\(((\s*[a-z0-9$_]+\s*)|(\s*nullif\s*\((\s*[a-z0-9$_]+\s*)\s*,\s*''\s*\)\s*))(,((\s*[a-z0-9$_]+\s*)|(\s*nullif\s*\((\s*[a-z0-9$_]+\s*)\s*,\s*''\s*\)\s*)))*\)\s*))\s*as\s*(integer|unsigned)\s*\)\s*))(\s+(asc|desc))?\s*,)+$)";

// Guards the pointer below and the string it points to. The pointer is null before
// InitializeDBTypes and after FinalizeDBTypes.
std::mutex gKeyLock;
std::string* gDBPasswordKey = nullptr;

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr const char* kBadNumberField = "The %s field of %sthe connection text is not one of the %s %d to %d";

// A number field of a connection text: empty, or a number from lo to hi.
bool NumberField(const std::string& field, int32_t lo, int32_t hi) {
  if (field.empty()) return true;
  // At most two digits keeps the conversion far from overflow; "007" is refused although its value
  // would be in range.
  if (field.size() > 2) return false;
  for (char c : field)
    if (c < '0' || c > '9') return false;
  const int32_t value = AnsiToInt(field);
  return value >= lo && value <= hi;
}

// The value of one name=value item of a ";"-separated parameter text: name
// matched ignoring case, value URL-decoded.
std::string DSNParam(const std::string& params, const std::string& name) {
  size_t start = 0;
  // The "<=" lets a last empty item be visited; the loop still ends, because start then becomes
  // size + 1. The text is cut at ";" before decoding, so a value can carry an encoded "%3B". The
  // first item with the name wins, and a missing name gives "".
  while (start <= params.size()) {
    size_t end = params.find(';', start);
    if (end == std::string::npos) end = params.size();
    const std::string item = params.substr(start, end - start);
    const size_t eq = item.find('=');
    if (eq != std::string::npos && LowerCaseAscii(Trim(item.substr(0, eq))) == LowerCaseAscii(name))
      return URLDecode(Trim(item.substr(eq + 1)));
    start = end + 1;
  }
  return "";
}

bool IsLineBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// A forbidden keyword as a word at 0-based position i of s.
bool KeywordAt(const std::string& s, size_t i, const char* keyword) {
  // The keyword must be passed in lower case, since only the characters of s are folded.
  const size_t len = std::char_traits<char>::length(keyword);
  // One more character than the keyword is required, which keeps the read of s[i + len] at the end
  // inside the string.
  if (s.size() < i + len + 1) return false;
  for (size_t k = 0; k < len; ++k)
    if (LowerAscii(s[i + k]) != keyword[k]) return false;
  // Both neighbours decide whether this is a word: "updated " fails because "d" follows "update",
  // and "last_update " fails because "_" stands before it.
  if (i > 0) {
    const char before = s[i - 1];
    if (!IsLineBlank(before) && before != '"' && before != '\'' && before != ')' && before != ']') return false;
  }
  return IsLineBlank(s[i + len]);
}

// Picks the candidates by first letter, so most positions cost one comparison. The caller must
// pass i below s.size(); a new keyword needs a case under its own first letter.
bool HasKeywordAt(const std::string& s, size_t i) {
  switch (LowerAscii(s[i])) {
    case 'a': return KeywordAt(s, i, "alter");
    case 'c': return KeywordAt(s, i, "create");
    case 'd': return KeywordAt(s, i, "delete") || KeywordAt(s, i, "drop");
    case 'i': return KeywordAt(s, i, "insert") || KeywordAt(s, i, "into");
    case 't': return KeywordAt(s, i, "truncate");
    case 'u': return KeywordAt(s, i, "update") || KeywordAt(s, i, "union");
    default: return false;
  }
}

// A macro not listed for a kind stays in the text: {ESCAPE} for Oracle, {INTEGER} for MS Access,
// and both for dbtDefault. SQLLikeEscape emits the {ESCAPE} macro, so the two switches must be
// kept in step.
void ExpandSQLMacros(std::string& sql, TDBType dbType) {
  switch (dbType) {
    case dbtMSAccess: ReplaceInPlace(sql, kEscapeMacro, kEscapeClause, true, true); break;
    case dbtMySQL:
      // MySQL already treats the backslash as the LIKE escape character, so the clause can be
      // dropped.
      ReplaceInPlace(sql, kEscapeMacro, "", true, true);
      ReplaceInPlace(sql, kIntegerMacro, "UNSIGNED", true, true);
      break;
    case dbtSQLite:
      ReplaceInPlace(sql, kEscapeMacro, kEscapeClause, true, true);
      ReplaceInPlace(sql, kIntegerMacro, "UNSIGNED", true, true);
      break;
    case dbtOracle: ReplaceInPlace(sql, kIntegerMacro, "INTEGER", true, true); break;
    case dbtMSSQL:
    case dbtInterBase:
    case dbtFireBird:
    case dbtPostgre:
      ReplaceInPlace(sql, kEscapeMacro, kEscapeClause, true, true);
      ReplaceInPlace(sql, kIntegerMacro, "INTEGER", true, true);
      break;
    case dbtDefault: break;
  }
}

// Replaces field `index` (0-based) of the fields between separators in
// [first, last) of s by the mask when it is not blank.
std::string MaskField(const std::string& part, int index, const char* separators) {
  std::string out;
  int field = 0;
  size_t start = 0;
  // Runs one step past the end so that the last field, which has no separator after it, is written
  // too. With index 2, "db;u;pw;h" becomes "db;u;***;h"; the separators are copied as they were,
  // and a blank field stays blank.
  for (size_t i = 0; i <= part.size(); ++i) {
    if (i < part.size() && !std::char_traits<char>::find(separators, std::char_traits<char>::length(separators), part[i]))
      continue;
    const std::string value = part.substr(start, i - start);
    out += (field == index && !Trim(value).empty()) ? std::string(kMaskedSecret) : value;
    if (i < part.size()) out += part[i];
    ++field;
    start = i + 1;
  }
  return out;
}

}  // namespace

void InitDBDetails(TDBDetails& details) {
  details.MagicQuotes = false;
  details.ODBCCursors = true;
}

// Starts from the defaults, so nothing from an earlier use of details survives. MagicQuotes makes
// EscapeSQLString and SanitizeDBSQL double backslashes, which MySQL reads as escapes inside string
// literals.
void GetDBDetails(TDBType dbType, TDBDetails& details) {
  InitDBDetails(details);
  if (dbType == dbtMySQL) {
    details.MagicQuotes = true;
    details.ODBCCursors = false;
  }
}

TDBType DBTypeFromName(const std::string& name) {
  const std::string lower = LowerCaseAscii(name);
  for (int i = 0; i < kDBTypeCount; ++i)
    if (lower == DBTypeNames[i]) return static_cast<TDBType>(i);
  return dbtDefault;
}

// Fields by position: name, user, password, host, kind, driver. The password is unwrapped here,
// while PrimaryText and BackupText keep it as written. Never throws for a bad number field; the
// first one found is described in Problem, so a caller must use Check before relying on the
// result.
TDBConnectionString TDBConnectionString::Parse(const std::string& text) {
  TDBConnectionString r;
  SplitParts(text, r.PrimaryText, r.BackupText);
  const auto fields = [](const std::string& part, std::string& name, std::string& user, std::string& pass,
                         std::string& host) {
    name = GetToken(part, 0, ';');
    user = GetToken(part, 1, ';');
    pass = WrapDBPassword(GetToken(part, 2, ';'), false);
    host = GetToken(part, 3, ';');
  };
  fields(r.PrimaryText, r.Name, r.User, r.Pass, r.Host);
  fields(r.BackupText, r.BName, r.BUser, r.BPass, r.BHost);
  const std::string kind = GetToken(r.PrimaryText, 4, ';'), driver = GetToken(r.PrimaryText, 5, ';');
  const std::string backupKind = GetToken(r.BackupText, 4, ';');
  r.Type_ = AnsiToInt(kind);
  r.BType_ = AnsiToInt(backupKind);
  // "0" names no driver, as an empty field does.
  const int32_t d = AnsiToInt(driver);
  // The text counts drivers from 1 while the enum counts from 0, hence the "- 1" below;
  // DSNToConnectionString adds the 1 when writing. Without a valid number the driver is dbdODBC
  // and DriverGiven tells that it was not chosen.
  r.DriverGiven = d >= 1 && d <= dbdPostgre + 1;
  r.Driver = r.DriverGiven ? d - 1 : dbdODBC;
  // The field values are not quoted: a password written unwrapped with a
  // ";" in it shifts its pieces into the later fields.
  if (!NumberField(kind, 0, kDBTypeCount - 1))
    r.Problem = FormatAnsi(kBadNumberField, {"kind", "", "kinds", 0, kDBTypeCount - 1});
  else if (!NumberField(driver, 0, dbdPostgre + 1))
    r.Problem = FormatAnsi(kBadNumberField, {"driver", "", "drivers", 1, dbdPostgre + 1});
  else if (!NumberField(backupKind, 0, kDBTypeCount - 1))
    r.Problem = FormatAnsi(kBadNumberField, {"kind", "the backup part of ", "kinds", 0, kDBTypeCount - 1});
  return r;
}

// Fields of the backup part may be separated by "|" as well as ";", and are brought to ";" here:
// "a;u;p;h|b|v|q|k" gives the backup "b;v;q;k", which the field reader then handles like the
// primary.
void TDBConnectionString::SplitParts(const std::string& text, std::string& primary, std::string& backup) {
  primary = Trim(CopyBeforeChar(text, '|'));
  backup = Trim(CopyAfterChar(text, '|'));
  if (!backup.empty()) ReplaceInPlace(backup, "|", ";", true, true);
}

// Compares the normalised parts, so blanks around them or "|" instead of ";" within the backup
// make no difference.
bool TDBConnectionString::SameText(const std::string& text) const {
  std::string primary, backup;
  SplitParts(text, primary, backup);
  return primary == PrimaryText && backup == BackupText;
}

TDBDriverSettings TDBConnectionString::Settings(bool backup) const {
  TDBDriverSettings s;
  s.Name = backup ? BName : Name;
  s.User = backup ? BUser : User;
  s.Pass = backup ? BPass : Pass;
  s.Host = backup ? BHost : Host;
  // An empty host is filled in only in the returned settings; the Host field itself stays empty.
  if (s.Host.empty()) s.Host = kDefaultHost;
  return s;
}

// A driver that serves a single database settles the kind, whatever the text says. For the others
// the kind field counts, and 0 or a number out of range keeps the caller's current kind.
TDBType TDBConnectionString::Kind(bool backup, TDBDriver driver, TDBType current) const {
  switch (driver) {
    case dbdMySQL: return dbtMySQL;
    case dbdSQLite: return dbtSQLite;
    case dbdFireBird: return dbtFireBird;
    case dbdPostgre: return dbtPostgre;
    default: break;
  }
  const int32_t k = backup ? BType_ : Type_;
  return k > 0 && k < kDBTypeCount ? static_cast<TDBType>(k) : current;
}

void TDBConnectionString::Check() const {
  if (!Problem.empty()) throw EDatabaseError(Problem);
}

int32_t ConnectionStringDBType(const std::string& connectionString) {
  return TDBConnectionString::Parse(connectionString).Type_;
}

// Replaces r, except that a text without a backup part keeps the backup name, user, password and
// host r already had. Parsing comes first, so r is untouched if it throws.
void ParseConnectionString(const std::string& connectionString, TDBConnectionString& r) {
  TDBConnectionString parsed = TDBConnectionString::Parse(connectionString);
  if (!parsed.HasBackup()) {
    parsed.BName = std::move(r.BName);
    parsed.BUser = std::move(r.BUser);
    parsed.BPass = std::move(r.BPass);
    parsed.BHost = std::move(r.BHost);
  }
  r = std::move(parsed);
}

// Example: "mysql:host=db1;port=3307;dbname=shop" gives name "shop" and host "db1:3307". An
// unlisted scheme is handled as SQLite, with the rest of the text as the file name. Throws
// EDatabaseError when name, user or host holds a separator.
std::string DSNToConnectionString(const std::string& dsn, const std::string& user, const std::string& password,
                                  const std::string& kindName) {
  std::string name, host;
  TDBType kind = dbtSQLite;
  TDBDriver driver = dbdSQLite;
  // A bare path (no scheme, or an absolute Linux path that may hold a ":")
  // names an SQLite file as it stands.
  const bool barePath = dsn.find(':') == std::string::npos || (!dsn.empty() && (dsn[0] == '/' || dsn[0] == '\\'));
  const std::string scheme = barePath ? std::string() : LowerCaseAscii(CopyBeforeChar(dsn, ':'));
  const std::string params = barePath ? Trim(dsn) : Trim(CopyAfterChar(dsn, ':'));
  if (scheme == "mysql") {
    name = DSNParam(params, "dbname");
    host = DSNParam(params, "host");
    const std::string port = DSNParam(params, "port");
    if (!port.empty()) host += ":" + port;
    kind = dbtMySQL;
    driver = dbdMySQL;
  } else if (scheme == "odbc") {
    name = params;
    kind = DBTypeFromName(kindName);
    // kindName is used for ODBC alone, since that scheme does not reveal the server; an unknown or
    // empty name means MS SQL.
    if (kind == dbtDefault) kind = dbtMSSQL;
    driver = dbdODBC;
  } else if (scheme == "oci" || scheme == "postgre") {
    // The value has the form "//host/name": splitting at "/" gives two empty tokens first, so host
    // is token 2 and name token 3.
    const std::string v = DSNParam(params, "dbname");
    host = GetToken(v, 2, '/');
    name = GetToken(v, 3, '/');
    kind = scheme == "oci" ? dbtOracle : dbtPostgre;
    driver = scheme == "oci" ? dbdOracle : dbdPostgre;
  } else {
    name = params;
  }
  // The text has no quoting: a ";" or "|" in a field would shift the fields
  // after it (a user name choosing the host) or start a backup part. The
  // password is wrapped into Base64, which holds neither.
  for (const auto& [field, value] : {std::pair<const char*, const std::string&>{"name", name}, {"user", user},
                                     {"host", host}})
    if (value.find_first_of(";|") != std::string::npos) throw EDatabaseError(FormatAnsi(kSeparatorInField, {field}));
  return name + ";" + user + ";" + WrapDBPassword(password, true) + ";" + host + ";" + IntToStrA(kind) + ";" +
         IntToStrA(driver + 1);
}

// Returns a copy made under the lock, so a caller's key stays valid if another thread changes or
// frees the shared one.
std::string DBPasswordKey() {
  std::lock_guard<std::mutex> guard(gKeyLock);
  return gDBPasswordKey ? *gDBPasswordKey : std::string(kDefaultDBPasswordKey);
}

// An empty key restores the default. The call has no effect unless InitializeDBTypes has run.
// Texts wrapped under the previous key need that key to be unwrapped.
void SetDBPasswordKey(const std::string& key) {
  std::lock_guard<std::mutex> guard(gKeyLock);
  if (gDBPasswordKey) *gDBPasswordKey = key.empty() ? std::string(kDefaultDBPasswordKey) : key;
}

// An empty password stays empty in both directions. Decoding returns text without the "~#" mark
// unchanged, so plain and wrapped passwords can both stand in a connection text; encoding does not
// look for the mark and would wrap twice.
std::string WrapDBPassword(const std::string& s, bool encode) {
  if (s.empty()) return "";
  if (encode) return kWrapPrefix + BlowfishCryptString(DBPasswordKey(), s, true);
  if (s.size() > 2 && s[0] == '~' && s[1] == '#') return BlowfishCryptString(DBPasswordKey(), s.substr(3), false);
  return s;
}

std::string MaskConnectionString(const std::string& connectionString) {
  const size_t bar = connectionString.find('|');
  if (bar == std::string::npos) return MaskField(connectionString, 2, ";");
  // The backup part is masked with both separators because either may divide its fields; for the
  // primary only ";" counts.
  return MaskField(connectionString.substr(0, bar), 2, ";") + "|" +
         MaskField(connectionString.substr(bar + 1), 2, ";|");
}

std::string MaskConnectionSecrets(const std::string& text, const std::string& connectionString) {
  const TDBConnectionString parsed = TDBConnectionString::Parse(connectionString);
  // Both forms of each password: as stored and unwrapped.
  const std::string secrets[] = {GetToken(parsed.PrimaryText, 2, ';'), parsed.Pass, GetToken(parsed.BackupText, 2, ';'),
                                 parsed.BPass};
  std::string out = text;
  for (const std::string& secret : secrets)
    if (!secret.empty()) ReplaceInPlace(out, secret, kMaskedSecret, true, true);
  return out;
}

std::string SQLParameterName(int32_t index) { return "myvariable_" + IntToStrA(index); }

// For index 3: ":myvariable_3" on Oracle, "$3" on PostgreSQL, "?" elsewhere. "?" carries no
// number, so there values must be bound in the order of their markers.
std::string SQLParameterMarker(TDBType dbType, int32_t index) {
  if (dbType == dbtOracle) return ":" + SQLParameterName(index);
  if (dbType == dbtPostgre) return "$" + IntToStrA(index);
  return "?";
}

// ---- SQL literals and checks -------------------------------------------------

std::string DoubleSQLQuotes(const std::string& s) { return ReplaceFlags(s, "'", "''", rfReplaceAll); }

std::string QuoteSQLString(const std::string& s) { return "'" + DoubleSQLQuotes(s) + "'"; }

// Gives the inside of a literal; the caller adds the outer quotes. With MagicQuotes, a'b\c becomes
// a''b\\c. noQuoteDoubling affects the quotes alone, not the backslashes.
std::string EscapeSQLString(const std::string& s, const TDBDetails& details, bool noQuoteDoubling) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '\\' && details.MagicQuotes) out += '\\';
    if (c == '\'' && !noQuoteDoubling) out += '\'';
    out += c;
  }
  return out;
}

std::string SQLFieldText(const std::string& value) {
  // The last character alone decides whether to trim, so " ab" keeps its leading blank. The cast
  // matters: where char is signed, bytes from 128 up would be negative and count as blanks.
  const bool trim = !value.empty() && static_cast<uint8_t>(value.back()) <= 32;
  return trim ? Trim(value) : value;
}

// Numbers go out bare, so anything that is not one must become null: "12" gives 12, while "", "-"
// and "abc" give null. All other types are quoted and escaped.
std::string SQLFieldValue(const std::string& value, TDBFieldType fieldType, const TDBDetails& details) {
  if (fieldType == ftNumber) {
    // A lone sign passes IsNumeric but is no number; bare, it would break the statement.
    const bool number = IsNumeric(value, false) && value.find_first_of("0123456789") != std::string::npos;
    return number ? value : "null";
  }
  return "'" + EscapeSQLString(SQLFieldText(value), details, false) + "'";
}

// An empty list gives an empty string, so a caller putting the result into IN (...) has to handle
// that case itself.
std::string SQLValueList(const TAnsiStringList& list, const TDBDetails& details, TDBFieldType fieldType) {
  std::string out;
  for (int32_t i = 0; i < list.Count(); ++i) {
    if (i > 0) out += ", ";
    out += SQLFieldValue(list[i], fieldType, details);
  }
  return out;
}

std::string SQLBitTest(const std::string& a, const std::string& b, TDBType dbType) {
  // Oracle has no "&" operator for numbers and offers the bitand function instead.
  if (dbType == dbtOracle) return " bitand(" + a + "," + b + ")>0";
  return "(" + a + " & " + b + ") > 0";
}

// Belongs after a LIKE whose pattern came from EscapeLikePattern. For dbtDefault and Oracle the
// macro is returned, leaving the choice to ExpandSQLMacros.
std::string SQLLikeEscape(TDBType dbType) {
  switch (dbType) {
    case dbtDefault:
    case dbtOracle: return kEscapeMacro;
    case dbtMySQL: return "";
    default: return kEscapeClause;
  }
}

std::string EscapeLikePattern(const std::string& s, TDBType dbType) {
  // In MS SQL patterns brackets form character classes and "^" negates them, so these need
  // escaping there too. The result is a pattern, not a literal, and still needs its quotes
  // escaped.
  static constexpr TSysCharSet kMSSQLSpecial("%[\\]^_");
  static constexpr TSysCharSet kSpecial("%\\_");
  return EscapeCharSet(s, dbType == dbtMSSQL ? kMSSQLSpecial : kSpecial, '\\');
}

// Looks the type up in the text of a CREATE TABLE statement. For "create table t (id int, n
// varchar(20))", "id" gives ftNumber and "n" gives ftString. A missing column gives ftUnknown with
// found false; any type not recognised counts as a string.
TDBFieldType SQLColumnFieldType(const std::string& column, const std::string& createSQL, bool& found) {
  found = false;
  const std::string col = LowerCaseAscii(column) + " ";
  const std::string text = LowerCaseAscii(createSQL);
  size_t pos = text.find(col);
  while (pos != std::string::npos) {
    const char before = pos > 0 ? text[pos - 1] : '\0';
    // The name must start a word: looking for "id", the search passes over "userid int" because
    // "r" stands before it.
    if (pos > 0 && (before == '\n' || before == ' ' || before == '(' || before == ',')) break;
    pos = text.find(col, pos + 1);
  }
  if (pos == std::string::npos) return ftUnknown;
  // Only 32 characters from the name on are read, and exactly one blank is expected between name
  // and type.
  std::string word = GetToken(text.substr(pos, 32), 1, ' ');
  word = CopyBeforeChar(CopyBeforeChar(CopyBeforeChar(word, '('), ')'), ',');
  // The last column's type is followed by a line break, not a comma.
  size_t cut = 0;
  while (cut < word.size() && static_cast<unsigned char>(word[cut]) > ' ') ++cut;
  word.resize(cut);
  found = true;
  if (word == "int" || word == "integer") return ftNumber;
  if (word == "%datetime%" || word == "datetime" || word == "timestamp") return ftDateTime;
  return ftString;
}

// On refusal sql is emptied and the result is false; an empty input is accepted. Quoted text is
// skipped, and outside it parentheses and brackets must balance, with no keyword from
// HasKeywordAt.
bool SanitizeDBSQL(std::string& sql, TDBType dbType, const TDBDetails& details, bool expandMacros,
                   bool checkOrderBy) {
  if (sql.empty()) return true;
  if (expandMacros) {
    // Macros go before the doubling: a doubled backslash inside {ESCAPE '\'} would no longer match
    // the macro, and it would stay in the statement.
    ExpandSQLMacros(sql, dbType);
    if (details.MagicQuotes && sql.find('\\') != std::string::npos) ReplaceInPlace(sql, "\\", "\\\\", true, true);
  }
  bool inQuote = false, pending = false, hit = false;
  char quoteChar = 0;
  int depth = 0, bracket = 0, semicolons = 0;
  const size_t n = sql.size();
  for (size_t i = 0; i < n && !hit; ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      if (!inQuote) {
        inQuote = true;
        quoteChar = c;
      } else if (c == quoteChar) {
        // A doubled quote is text, not an end. In 'a''b' the second quote sets pending, the third
        // clears it with inQuote still true, and the fourth closes the literal.
        if (i + 1 < n && !pending && sql[i + 1] == quoteChar) {
          pending = true;
        } else {
          if (!pending) inQuote = false;
          pending = false;
        }
      }
      continue;
    }
    if (inQuote) continue;
    if (c == '(' && bracket == 0) {
      ++depth;
    } else if (c == ')' && bracket == 0) {
      // Leaving at once with depth -1 refuses "a) or (b", whose parentheses would balance if
      // merely counted at the end.
      if (--depth < 0) break;
    } else if (c == ';' && bracket == 0) {
      ++semicolons;
    } else if (c == '[') {
      // Brackets do not nest. Within them parentheses and semicolons are ignored, while keywords
      // still count.
      if (bracket == 0) bracket = 1;
    } else if (c == ']') {
      if (bracket == 1) bracket = 0;
    } else if (HasKeywordAt(sql, i)) {
      hit = true;
    }
  }
  if (depth != 0 || bracket != 0 || semicolons > 0 || inQuote || hit) {
    // Must come before the clear, which would leave nothing to log.
    if (GetDebugLogLevel() == 2) LogDebug(FormatAnsi(kViolation, {sql}));
    sql.clear();
    return false;
  }
  // Takes the whole text as an ORDER BY list, so it suits only a bare list. A mismatch changes sql
  // to "1", yet the result is still true.
  if (checkOrderBy) SanitizeOrderBy(sql);
  return true;
}

// "name desc, id" passes unchanged. Text that does not match, including an empty one, becomes "1",
// which sorts by the first selected column.
void SanitizeOrderBy(std::string& orderBy) {
  if (!RegExMatch(kOrderByPattern, orderBy + ",", REGEX_CASELESS)) orderBy = "1";
}

// Reads year, month, day, hour, minute, second and fraction in that order; absent parts are 0.
// "2024-03-05 14:30" gives 2024, 3, 5, 14, 30, 0, 0. Throws EConvertError for an unexpected
// character or an impossible date or time, so a time without a date fails.
TDateTime SQLDateTimeToTDateTime(const std::string& sqlDate) {
  static constexpr char kSeparators[] = {'-', '-', ' ', ':', ':', '.'};
  int32_t parts[7] = {0, 0, 0, 0, 0, 0, 0};
  size_t part = 0;
  int64_t current = 0;
  bool digits = false;
  for (char c : sqlDate) {
    // Each separator is accepted only in its own place, and the bound on part keeps both arrays
    // within range; after the sixth, only digits may follow.
    if (part < 6 && c == kSeparators[part]) {
      parts[part++] = digits ? static_cast<int32_t>(current) : 0;
      current = 0;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      // Saturate so an absurd run of digits stays an out-of-range value.
      if (current < 1000000000) current = current * 10 + (c - '0');
      digits = true;
    } else {
      throw EConvertError(FormatAnsi(kNotNumeric, {c, sqlDate}));
    }
  }
  // The last part has no separator after it to store it, so it is stored here.
  if (digits) parts[part] = static_cast<int32_t>(current);
  TDateTime date = 0, time = 0;
  if (!TryEncodeDate(parts[0], parts[1], parts[2], date)) throw EConvertError(kInvalidDate);
  if (!TryEncodeTime(parts[3], parts[4], parts[5], parts[6], time)) throw EConvertError(kInvalidTime);
  return ComposeDateTime(date, time);
}

// Calling it again keeps a key already set.
void InitializeDBTypes() {
  std::lock_guard<std::mutex> guard(gKeyLock);
  if (!gDBPasswordKey) gDBPasswordKey = new std::string(kDefaultDBPasswordKey);
}

// Afterwards DBPasswordKey answers with the default again, and a new InitializeDBTypes starts from
// the default too.
void FinalizeDBTypes() {
  std::lock_guard<std::mutex> guard(gKeyLock);
  delete gDBPasswordKey;
  gDBPasswordKey = nullptr;
}

}  // namespace gs
