/*
 * Checks the database helpers that work on plain text, so no connection is opened here. Connection
 * texts are parsed, compared, masked and built from data source names, and the later tests cover
 * SQL literals, column types and the filtering of SQL conditions and sort orders. Passwords link
 * the first half: they are wrapped before they enter a connection text, and parsing unwraps them.
 * Most checks are tables of input and expected result. The password key and the debug-log callback
 * and level outlive a single call, so the tests that change them put them back before they end.
 */
#include "db/DBTypes.h"

#include <gtest/gtest.h>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"
#include "platform/DataFields.h"

namespace gs {
namespace {

// The fields run name, user, password, host, kind, driver. The first "|" starts the backup part,
// and later ones separate its fields just as ";" does. The second password contains ";" and
// survives because it is wrapped before the text is put together.
TEST(DBTypesTest, ParsesPrimaryAndBackupParts) {
  const std::string w = WrapDBPassword("s3cret", true);
  const std::string w2 = WrapDBPassword("other;pw", true);
  TDBConnectionString r;
  ParseConnectionString("mail;u;" + w + ";db1:3307;3;2|mail2|u2|" + w2 + "|db2", r);
  EXPECT_EQ(r.Name, "mail");
  EXPECT_EQ(r.User, "u");
  EXPECT_EQ(r.Pass, "s3cret");
  EXPECT_EQ(r.Host, "db1:3307");
  EXPECT_EQ(r.Type_, dbtMySQL);
  EXPECT_EQ(r.Driver, dbdMySQL);
  EXPECT_EQ(r.BName, "mail2");
  EXPECT_EQ(r.BUser, "u2");
  EXPECT_EQ(r.BPass, "other;pw");
  EXPECT_EQ(r.BHost, "db2");

  // Four fields: no kind, ODBC; backup fields untouched without a backup part.
  TDBConnectionString s;
  // A marker value: parsing fills a record the caller already holds, so a stale or preset backup
  // name stays unless the new text brings its own.
  s.BName = "kept";
  ParseConnectionString(" dsn ; sa ; plain ; host ", s);
  EXPECT_EQ(s.Name, "dsn");
  EXPECT_EQ(s.Pass, "plain");
  EXPECT_EQ(s.Type_, 0);
  EXPECT_EQ(s.Driver, dbdODBC);
  EXPECT_EQ(s.BName, "kept");

  // Only the first element names std::pair; the list's type is deduced from it and the braced ones
  // convert to it. The kind field stays 0, so the driver must come from the sixth field alone.
  for (const auto& [field, driver] : {std::pair{"1", dbdODBC}, {"0", dbdODBC}, {"5", dbdUnicodeODBC}, {"3", dbdSQLite}}) {
    ParseConnectionString(std::string("a;;;;0;") + field, s);
    EXPECT_EQ(s.Driver, driver) << field;
  }
  // The primary part decides: 8 gives Postgre although the backup says 3. In the next line driver
  // 7 is the Postgre driver, yet the unreadable kind still gives 0, so this call does not derive a
  // kind from the driver.
  EXPECT_EQ(ConnectionStringDBType("x;;;;8;7|y;;;;3;2"), dbtPostgre);
  EXPECT_EQ(ConnectionStringDBType("x;;;;abc;7"), 0);
}

// One parse for every user of a connection text: the fields, the kind and
// driver as numbers, the parts as compared, and what is wrong with it.
TEST(DBTypesTest, ParsesConnectionTextsOnce) {
  const std::string w = WrapDBPassword("s;3|cret", true);
  struct Case {
    std::string text;
    const char* name;
    const char* pass;
    // Compared with the host from Settings, where an empty host field has become 127.0.0.1.
    const char* host;  // as a driver takes it
    int32_t kind;
    TDBDriver driver;
    // False when the driver field is missing, 0 or out of range. Driver then reads dbdODBC, so
    // this flag is what tells a default from an explicit driver 1.
    bool driverGiven;
    // The backup part after trimming, with "|" turned into ";". Empty means there is no backup,
    // and HasBackup must agree.
    const char* backupText;
    const char* backupHost;
    int32_t backupKind;
    const char* problem;  // a word of the problem, "" for a sound text
  };
  // In the row with the unwrapped password "qx;zw", the password reads as qx, the host as zw, the
  // word "host" lands in the kind field and gives 0, and 3 becomes the driver, SQLite. A numeric
  // kind out of range, such as 12 or -1, is kept as that number and reported as a problem.
  const Case cases[] = {
      // Kinds and drivers as numbers; the password wrapped, so it holds separators.
      {"mail;u;" + w + ";db1:3307;3;2", "mail", "s;3|cret", "db1:3307", dbtMySQL, dbdMySQL, true, "", "127.0.0.1", 0,
       ""},
      {"pg;u;;10.0.0.1;8;7", "pg", "", "10.0.0.1", dbtPostgre, dbdPostgre, true, "", "127.0.0.1", 0, ""},
      {"MailDSN;sa;;;5;5", "MailDSN", "", "127.0.0.1", dbtOracle, dbdUnicodeODBC, true, "", "127.0.0.1", 0, ""},
      // Omitted fields: trimmed, no kind, the connection keeps its driver.
      {" dsn ; sa ; plain ; host ", "dsn", "plain", "host", 0, dbdODBC, false, "", "127.0.0.1", 0, ""},
      {"a;;;;0;0", "a", "", "127.0.0.1", 0, dbdODBC, false, "", "127.0.0.1", 0, ""},
      {"", "", "", "127.0.0.1", 0, dbdODBC, false, "", "127.0.0.1", 0, ""},
      // A backup part: "|" or ";" between its fields, a kind of its own.
      {"mail;u;;;8;7| mail2|u2|pw|db2 ", "mail", "", "127.0.0.1", dbtPostgre, dbdPostgre, true, "mail2;u2;pw;db2",
       "db2", 0, ""},
      {"a;;;;2;1|b;u;;h2;3", "a", "", "127.0.0.1", dbtMSSQL, dbdODBC, true, "b;u;;h2;3", "h2", dbtMySQL, ""},
      // Bad input: a clear problem; the fields still read as the connection
      // has always read them.
      {"a;;;;0;9", "a", "", "127.0.0.1", 0, dbdODBC, false, "", "127.0.0.1", 0, "driver field"},
      {"a;;;;abc;7", "a", "", "127.0.0.1", 0, dbdPostgre, true, "", "127.0.0.1", 0, "kind field"},
      {"a;;;;12;3", "a", "", "127.0.0.1", 12, dbdSQLite, true, "", "127.0.0.1", 0, "kind field"},
      {"a;;;;-1;3", "a", "", "127.0.0.1", -1, dbdSQLite, true, "", "127.0.0.1", 0, "kind field"},
      // An unwrapped password holding ";" shifts its pieces into later fields.
      {"db;u;qx;zw;host;3;2", "db", "qx", "zw", 0, dbdSQLite, true, "", "127.0.0.1", 0, "kind field"},
      {"a;;;;8;7|b;;;;x", "a", "", "127.0.0.1", dbtPostgre, dbdPostgre, true, "b;;;;x", "127.0.0.1", 0,
       "kind field of the backup part"},
  };
  for (const Case& c : cases) {
    const TDBConnectionString t = TDBConnectionString::Parse(c.text);
    // Both sides are asked for even without a backup part; the backup settings then still carry
    // the default host.
    const TDBDriverSettings primary = t.Settings(false), backup = t.Settings(true);
    EXPECT_EQ(t.Name, c.name) << c.text;
    EXPECT_EQ(t.Pass, c.pass) << c.text;
    EXPECT_EQ(primary.Pass, c.pass) << c.text;
    EXPECT_EQ(primary.Host, c.host) << c.text;
    EXPECT_EQ(t.Type_, c.kind) << c.text;
    EXPECT_EQ(t.Driver, c.driver) << c.text;
    EXPECT_EQ(t.DriverGiven, c.driverGiven) << c.text;
    EXPECT_EQ(t.BackupText, c.backupText) << c.text;
    EXPECT_EQ(t.HasBackup(), *c.backupText != '\0') << c.text;
    EXPECT_EQ(backup.Host, c.backupHost) << c.text;
    EXPECT_EQ(t.BType_, c.backupKind) << c.text;
    // Parse never throws for these rows; it records the trouble in Problem, and Check turns that
    // into an exception with the same wording.
    if (*c.problem == '\0') {
      EXPECT_EQ(t.Problem, "") << c.text;
      EXPECT_NO_THROW(t.Check()) << c.text;
    } else {
      EXPECT_NE(t.Problem.find(c.problem), std::string::npos) << c.text << ": " << t.Problem;
      // Never a piece of the text itself: it may be a password.
      EXPECT_EQ(t.Problem.find("qx"), std::string::npos) << t.Problem;
      EXPECT_EQ(t.Problem.find("zw"), std::string::npos) << t.Problem;
      try {
        t.Check();
        // Reached only if Check returned although a problem was recorded.
        ADD_FAILURE() << c.text;
      } catch (const EDatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), t.Problem);
      }
    }
  }
  EXPECT_EQ(TDBConnectionString::Parse("a;;;;0;9").Problem,
            "The driver field of the connection text is not one of the drivers 1 to 7");

  // The kind a part runs as: the driver's own kind, else the part's kind
  // field, else the kind the connection had.
  const TDBConnectionString odbc = TDBConnectionString::Parse("a;;;;5;1|b;;;;2");
  // The arguments are the side, the driver in use and the kind so far. ODBC has no kind of its
  // own, so field 5 gives Oracle and the backup's 2 gives MSSQL; the Postgre driver overrides the
  // 5. With no kind field, ODBC keeps the earlier kind, while the SQLite driver still replaces it.
  EXPECT_EQ(odbc.Kind(false, dbdODBC, dbtDefault), dbtOracle);
  EXPECT_EQ(odbc.Kind(true, dbdODBC, dbtOracle), dbtMSSQL);
  EXPECT_EQ(odbc.Kind(false, dbdPostgre, dbtDefault), dbtPostgre);
  const TDBConnectionString plain = TDBConnectionString::Parse("a|b");
  EXPECT_EQ(plain.Kind(true, dbdUnicodeODBC, dbtMSSQL), dbtMSSQL);
  EXPECT_EQ(plain.Kind(false, dbdSQLite, dbtMSSQL), dbtSQLite);

  // Texts compare as their trimmed parts, a backup's "|" read as ";".
  EXPECT_TRUE(TDBConnectionString::Parse(" a;u;;h;3;2 | b|u|p|h ").SameText("a;u;;h;3;2|b;u;p;h"));
  // A missing backup or a different driver number makes two texts different, even when the primary
  // database is the same.
  EXPECT_FALSE(TDBConnectionString::Parse("a;u;;h;3;2|b").SameText("a;u;;h;3;2"));
  EXPECT_FALSE(TDBConnectionString::Parse("a;u;;h;3;2").SameText("a;u;;h;3;1"));
}

TEST(DBTypesTest, BuildsConnectionStringsFromDataSources) {
  struct Case {
    const char* dsn;
    const char* user;
    const char* kindName;
    const char* expected;
  };
  // Scheme and key names ignore case, and %61 decodes to "a", so m%61il becomes mail. A port is
  // joined to the host as host:port. In the // form, //dbhost:1521/ORCL splits into host
  // dbhost:1521 and name ORCL. An odbc source without a kind name gets kind 2; naming Oracle makes
  // it 5, with driver 1 in both.
  const Case cases[] = {
      {"mysql:dbname=mail;host=db1;port=3307", "u", "", "mail;u;;db1:3307;3;2"},
      {"MySQL:DBNAME=m%61il;Host=db1", "u", "", "mail;u;;db1;3;2"},
      {"odbc:MailDSN", "sa", "", "MailDSN;sa;;;2;1"},
      {"odbc:MailDSN", "sa", "Oracle", "MailDSN;sa;;;5;1"},
      {"oci:dbname=//dbhost:1521/ORCL", "u", "", "ORCL;u;;dbhost:1521;5;6"},
      {"postgre:dbname=//pg:5432/mail", "u", "", "mail;u;;pg:5432;8;7"},
      // A Windows path loses its drive letter to the scheme; written out, it stays.
      {"C:\\data\\a.db", "", "", "\\data\\a.db;;;;7;3"},
      {"sqlite:C:\\data\\a.db", "", "", "C:\\data\\a.db;;;;7;3"},
      // A bare Linux path is an SQLite file, also with a ":" in it.
      {"/data/a.db", "", "", "/data/a.db;;;;7;3"},
      {"/data/a:b.db", "", "", "/data/a:b.db;;;;7;3"},
      {"accounts.db", "", "", "accounts.db;;;;7;3"},
  };
  for (const Case& c : cases) EXPECT_EQ(DSNToConnectionString(c.dsn, c.user, "", c.kindName), c.expected) << c.dsn;

  // The text cannot quote its separators: a field holding one is refused,
  // never shifted into the next (a user name choosing the host).
  const struct {
    const char* dsn;
    const char* user;
  } separators[] = {
      {"mysql:dbname=mail;host=db1", "u;;evil.example;3;2"},
      {"mysql:dbname=mail;host=db1", "u|x"},
      {"mysql:dbname=ma%3Bil;host=db1", "u"},
      {"mysql:dbname=mail;host=db1%7Cx", "u"},
      {"odbc:Mail;DSN", "sa"},
      {"postgre:dbname=//pg:5432/ma|il", "u"},
      {"/data/a;b.db", ""},
  };
  // %3B and %7C decode to ";" and "|", so the check has to look at the decoded field, not at the
  // data source name as written.
  for (const auto& c : separators) EXPECT_THROW(DSNToConnectionString(c.dsn, c.user, "", ""), EDatabaseError) << c.dsn;
  // A password holds anything: it is wrapped.
  TDBConnectionString wrapped;
  ParseConnectionString(DSNToConnectionString("mysql:dbname=mail", "u", "p;w|d", ""), wrapped);
  EXPECT_EQ(wrapped.Pass, "p;w|d");
  EXPECT_EQ(wrapped.Host, "");

  const std::string withPassword = DSNToConnectionString("mysql:dbname=mail", "u", "pw", "");
  TDBConnectionString r;
  ParseConnectionString(withPassword, r);
  EXPECT_EQ(r.Pass, "pw");
  EXPECT_EQ(withPassword.find("pw;"), std::string::npos);
}

// The flag picks the direction: true wraps, false unwraps. Text without the full "~#2" mark comes
// back unchanged, which is how passwords stored in the clear keep working.
TEST(DBTypesTest, WrapsPasswords) {
  EXPECT_EQ(WrapDBPassword("", true), "");
  EXPECT_EQ(WrapDBPassword("~#", false), "~#");
  EXPECT_EQ(WrapDBPassword("clear", false), "clear");
  const std::string one = WrapDBPassword("x", true);
  // Three characters of mark and four for the single byte.
  EXPECT_EQ(one.size(), 7u);
  EXPECT_EQ(one.substr(0, 3), "~#2");
  // The explicit length 8 keeps the zero byte inside the string; without it the constructor would
  // stop after "with".
  for (const std::string& pw : {std::string("x"), std::string("password"), std::string("with\0nul", 8), std::string(300, 'p')})
    EXPECT_EQ(WrapDBPassword(WrapDBPassword(pw, true), false), pw);

  // The key is a setting: another key wraps differently and cannot unwrap
  // the default key's text.
  const std::string byDefault = WrapDBPassword("password", true);
  // This key stays in force after the call, so every wrap and unwrap from here on uses it until it
  // is set again.
  SetDBPasswordKey("another key of our own");
  const std::string byOther = WrapDBPassword("password", true);
  EXPECT_NE(byOther, byDefault);
  EXPECT_EQ(WrapDBPassword(byOther, false), "password");
  EXPECT_NE(WrapDBPassword(byDefault, false), "password");
  SetDBPasswordKey("");
  EXPECT_EQ(DBPasswordKey(), kDefaultDBPasswordKey);
  // Pins the length of the default key, because passwords wrapped with one key cannot be read with
  // another.
  EXPECT_EQ(std::string(kDefaultDBPasswordKey).size(), 37u);
  EXPECT_EQ(WrapDBPassword(byDefault, false), "password");
}

// Masking replaces the third field of each part and leaves user, host and numbers readable. An
// empty password stays empty rather than turning into ***.
TEST(DBTypesTest, MasksPasswordsInConnectionTexts) {
  EXPECT_EQ(MaskConnectionString("mail;admin;~#2abc;db1;3;2|mail;admin;~#2def;db2"),
            "mail;admin;***;db1;3;2|mail;admin;***;db2");
  EXPECT_EQ(MaskConnectionString("m;u;clear;h;3;2|m2|u2|clear2|h2"), "m;u;***;h;3;2|m2|u2|***|h2");
  EXPECT_EQ(MaskConnectionString("a.db;;;;7;3"), "a.db;;;;7;3");

  // A driver's error text that quotes a password, stored or unwrapped, primary or backup.
  const std::string wrapped = WrapDBPassword("pw-one", true);
  const std::string text = "m;u;" + wrapped + ";h;3;2|m2|u2|pw-two|h2";
  EXPECT_EQ(MaskConnectionSecrets("bad login pw-one / " + wrapped + " / pw-two", text), "bad login *** / *** / ***");
  // With no password in the connection text the message must pass through untouched; an empty
  // search string would match at every position.
  EXPECT_EQ(MaskConnectionSecrets("no secret here", "a.db;;;;7;3"), "no secret here");
}

TEST(DBTypesTest, KindsDetailsAndPlaceholders) {
  EXPECT_EQ(DBTypeFromName("MySQL"), dbtMySQL);
  EXPECT_EQ(DBTypeFromName("POSTGRE"), dbtPostgre);
  EXPECT_EQ(DBTypeFromName("db2"), dbtDefault);
  TDBDetails d;
  GetDBDetails(dbtMySQL, d);
  EXPECT_TRUE(d.MagicQuotes);
  EXPECT_FALSE(d.ODBCCursors);
  // The same record is filled again, so both flags have to be overwritten, not just the ones that
  // are true for the new kind.
  GetDBDetails(dbtSQLite, d);
  EXPECT_FALSE(d.MagicQuotes);
  EXPECT_TRUE(d.ODBCCursors);

  EXPECT_EQ(SQLParameterMarker(dbtOracle, 2), ":myvariable_2");
  EXPECT_EQ(SQLParameterMarker(dbtPostgre, 3), "$3");
  // These kinds bind by position, so the index does not appear in the marker, unlike :myvariable_2
  // or $3.
  for (TDBType k : {dbtSQLite, dbtMySQL, dbtMSSQL, dbtFireBird, dbtDefault}) EXPECT_EQ(SQLParameterMarker(k, 1), "?");
}

TEST(DBTypesTest, WritesLiterals) {
  TDBDetails plain, magic;
  GetDBDetails(dbtSQLite, plain);
  GetDBDetails(dbtMySQL, magic);
  struct Case {
    const char* value;
    TDBFieldType type;
    const char* expected;
  };
  // A number is written without quotes, so anything but a whole number with digits becomes null;
  // "1;drop" therefore never reaches the SQL. Strings lose trailing blanks but keep leading ones,
  // and have their single quotes doubled.
  const Case cases[] = {
      {"12", ftNumber, "12"},      {"-7", ftNumber, "-7"},     {"1.5", ftNumber, "null"},
      {"", ftNumber, "null"},      {"12a", ftNumber, "null"},  {"1;drop", ftNumber, "null"},
      {"-", ftNumber, "null"},     {"+", ftNumber, "null"},
      {"it's ", ftString, "'it''s'"}, {" x", ftString, "' x'"}, {"a\\b", ftUnknown, "'a\\b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(SQLFieldValue(c.value, c.type, plain), c.expected) << c.value;
  // MagicQuotes marks a server that treats the backslash as an escape character, so it is doubled
  // here and left alone for SQLite.
  EXPECT_EQ(SQLFieldValue("a\\b", ftString, magic), "'a\\\\b'");
  EXPECT_EQ(EscapeSQLString("a\\b'c", magic, false), "a\\\\b''c");
  // The last argument leaves single quotes as they are; backslashes are still doubled.
  EXPECT_EQ(EscapeSQLString("a\\b'c", magic, true), "a\\\\b'c");
  EXPECT_EQ(QuoteSQLString("o'k\\"), "'o''k\\'");

  TAnsiStringList list;
  EXPECT_EQ(SQLValueList(list, plain, ftNumber), "");
  list.Add("1");
  list.Add("x");
  // An unusable element turns into null instead of being dropped, so the list keeps its length.
  EXPECT_EQ(SQLValueList(list, plain, ftNumber), "1, null");
  EXPECT_EQ(SQLValueList(list, plain, ftString), "'1', 'x'");

  EXPECT_EQ(SQLBitTest("Flags", "4", dbtOracle), " bitand(Flags,4)>0");
  EXPECT_EQ(SQLBitTest("Flags", "4", dbtMySQL), "(Flags & 4) > 0");
  EXPECT_EQ(SQLLikeEscape(dbtOracle), "{ESCAPE '\\'}");
  // MySQL already takes the backslash as the LIKE escape, so no clause is needed.
  EXPECT_EQ(SQLLikeEscape(dbtMySQL), "");
  EXPECT_EQ(SQLLikeEscape(dbtSQLite), "ESCAPE '\\'");
  EXPECT_EQ(EscapeLikePattern("50%_[x]", dbtMySQL), "50\\%\\_[x]");
  // Square brackets form character sets in MSSQL patterns, so they are escaped for it and left
  // alone for MySQL.
  EXPECT_EQ(EscapeLikePattern("50%_[x]", dbtMSSQL), "50\\%\\_\\[x\\]");
}

TEST(DBTypesTest, ReadsColumnTypesFromCreateTable) {
  const std::string create = "create table ev (id integer, start %DATETIME%, title text,\nstamp timestamp)";
  bool found = false;
  // The type may still be an unexpanded macro such as %DATETIME%.
  EXPECT_EQ(SQLColumnFieldType("start", create, found), ftDateTime);
  EXPECT_TRUE(found);
  EXPECT_EQ(SQLColumnFieldType("ID", create, found), ftNumber);
  EXPECT_EQ(SQLColumnFieldType("title", create, found), ftString);
  EXPECT_EQ(SQLColumnFieldType("stamp", create, found), ftDateTime);
  EXPECT_EQ(SQLColumnFieldType("missing", create, found), ftUnknown);
  // The flag was true from the calls before, so a miss has to reset it.
  EXPECT_FALSE(found);
  // The word occurs in the statement but is not a column, so matching has to start inside the
  // column list.
  EXPECT_EQ(SQLColumnFieldType("create", create, found), ftUnknown);
  EXPECT_FALSE(found);
  // The last column, its type ended by a line break rather than a comma.
  EXPECT_EQ(SQLColumnFieldType("n", "CREATE TABLE t (\n  s VARCHAR(9),\n  n INTEGER\n)", found), ftNumber);
  EXPECT_EQ(SQLColumnFieldType("w", "CREATE TABLE t (w TIMESTAMP\r\n)", found), ftDateTime);
}

TEST(DBTypesTest, SanitizeDBSQLPassesAndRejects) {
  TDBDetails d;
  // Keywords are harmless inside quotes or square brackets, as part of a longer word such as
  // "intoxicated" or "dropped_at", before a parenthesis as in delete(1), or as the last word. A
  // single quote within double quotes does not open a string.
  const char* passes[] = {"name = 'a;b'",   "(a or b) and c", "title like 'x''s'", "updated > 0",
                          "x in (select y)", "intoxicated = 1", "dropped_at < 3",  "a = \"x;'y\"",
                          "x = delete(1)", "x = 'union select'", "[drop] = 1 and insert"};
  for (const char* p : passes) {
    std::string sql = p;
    EXPECT_TRUE(SanitizeDBSQL(sql, dbtSQLite, d, false, false)) << p;
    EXPECT_EQ(sql, p);
  }
  // Unclosed quotes and brackets are refused, as is a semicolon outside quotes even at the very
  // end. A keyword counts when a tab follows it or when it comes straight after a closing quote.
  const char* rejects[] = {"a = 1; drop table x", "a = 1;",          "(a",           "a)",
                           "name = 'abc",         "x union select y", "[a",          "name = 'x' or 1=1 union select",
                           "x in (select y from z) and delete from t", "')drop table x",
                           "a = 'x' union\tselect", "\"x\"insert into t"};
  for (const char* r : rejects) {
    std::string sql = r;
    EXPECT_FALSE(SanitizeDBSQL(sql, dbtSQLite, d, false, false)) << r;
    // A rejected text is also emptied, so a caller that overlooks the result does not run it.
    EXPECT_EQ(sql, "");
  }
}

TEST(DBTypesTest, SanitizeDBSQLExpandsMacrosAndLogsViolations) {
  TDBDetails mysql;
  GetDBDetails(dbtMySQL, mysql);
  // For MySQL the escape macro vanishes, leaving its two surrounding blanks, and {INTEGER} becomes
  // UNSIGNED. Oracle keeps the braces, and SQLite gets the bare ESCAPE clause, matching what
  // SQLLikeEscape returns for each.
  std::string sql = "a like 'x' {ESCAPE '\\'} and cast(b as {INTEGER})";
  EXPECT_TRUE(SanitizeDBSQL(sql, dbtMySQL, mysql, true, false));
  EXPECT_EQ(sql, "a like 'x'  and cast(b as UNSIGNED)");
  sql = "a like 'x' {ESCAPE '\\'}";
  TDBDetails d;
  EXPECT_TRUE(SanitizeDBSQL(sql, dbtOracle, d, true, false));
  EXPECT_EQ(sql, "a like 'x' {ESCAPE '\\'}");
  sql = "a like 'x' {ESCAPE '\\'}";
  EXPECT_TRUE(SanitizeDBSQL(sql, dbtSQLite, d, true, false));
  EXPECT_EQ(sql, "a like 'x' ESCAPE '\\'");

  // Static, so that the lambda can reach it without a capture.
  static std::vector<std::string>* lines = nullptr;
  std::vector<std::string> captured;
  lines = &captured;
  DebugLogCallback = [](const char* text) {
    lines->push_back(text);
    return true;
  };
  DebugLogLevel = 2;
  sql = "a = 1;";
  EXPECT_FALSE(SanitizeDBSQL(sql, dbtSQLite, d, false, false));
  DebugLogLevel = 3;
  // Set again because the rejected call before emptied it. Level 2 must log nothing and level 3
  // one line, hence the single captured entry.
  sql = "a = 1;";
  EXPECT_FALSE(SanitizeDBSQL(sql, dbtSQLite, d, false, false));
  DebugLogLevel = 0;
  // The callback writes to a local list, so it has to be removed before this test returns.
  DebugLogCallback = nullptr;
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_NE(captured[0].find("SanitizeDBSQL - Violation (a = 1;)"), std::string::npos);

  sql = "name desc";
  EXPECT_TRUE(SanitizeDBSQL(sql, dbtSQLite, d, false, true));
  EXPECT_EQ(sql, "name desc");
  // As a sort order, a refused text is not an error: the call still returns true and the text
  // becomes "1".
  sql = "rand()";
  EXPECT_TRUE(SanitizeDBSQL(sql, dbtSQLite, d, false, true));
  EXPECT_EQ(sql, "1");
}

TEST(DBTypesTest, SanitizeOrderByKeepsAllowedForms) {
  const char* kept[] = {"name asc, cast(coalesce(nullif(a,''),b) as integer) desc", "subject collate nocase", "1 desc",
                        "convert(name using utf8)", "a,b DESC", "coalesce(a, b)"};
  for (const char* k : kept) {
    std::string s = k;
    SanitizeOrderBy(s);
    EXPECT_EQ(s, k);
  }
  // The whole text is replaced, even when it begins well as in "name desc limit 1". Sorting by "1"
  // means the first result column, so an ORDER BY in front of it stays valid SQL, also for an
  // empty input.
  const char* replaced[] = {"name; drop table x", "rand()", "name desc limit 1", "(select 1)", "a -- x", ""};
  for (const char* r : replaced) {
    std::string s = r;
    SanitizeOrderBy(s);
    EXPECT_EQ(s, "1") << r;
  }
}

}  // namespace
}  // namespace gs
