/*
 * Checks how the calendar core gets from configuration to working state: settings text goes into
 * the mail server record, the record is published, and initialisation derives the database kind,
 * folders and owner prefix from it. The definition tests feed XML text straight to the reader and
 * inspect a local result, so they need no shared state. The fixture tests change the process-wide
 * record and follow one order, set, publish, initialise, before they read the derived values. The
 * definitions depend on the database kind, because elements are chosen by their DB attribute.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "groupware/records/tests/CalendarTestSupport.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {
namespace {

using test::CalendarFixture;

// For tests that touch the shared record, the published settings or the temporary folder; the
// plain TEST cases below work on local objects alone.
class CalendarCoreTest : public ::testing::Test, public CalendarFixture {};

// Names are trimmed, compared with case, and blank items are skipped. One plain name turns the
// list into a list of admitted kinds: "!oracle,mysql" refuses SQLite although only Oracle is
// excluded. With exclusions alone, a kind that is not named matches, so "!oracle" admits Postgre.
TEST(CalendarDBAttribute, MatchesKindsAsListed) {
  struct TCase {
    const char* Attribute;
    TDBType Kind;
    bool Matches;
  } cases[] = {
      {"", dbtOracle, true},           {" , ", dbtMySQL, true},          {"mysql,sqlite", dbtMySQL, true},
      {"mysql,sqlite", dbtSQLite, true}, {"mysql,sqlite", dbtOracle, false}, {"!oracle", dbtOracle, false},
      {"!oracle", dbtPostgre, true},   {"!oracle,mysql", dbtMySQL, true}, {"!oracle,mysql", dbtSQLite, false},
      {" postgre , !firebird", dbtPostgre, true}, {"MySQL", dbtMySQL, false}, {"!mysql,!sqlite", dbtSQLite, false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(DBAttributeMatches(c.Attribute, c.Kind), c.Matches) << c.Attribute << " / " << int(c.Kind);
}

// GROUPLIST stands twice, at different depths, and the first element fitting the kind has to win:
// MySQL skips "!mysql" and takes the second, SQLite takes the first. EVENTLIST has no text of its
// own, so its fitting children are joined in file order.
TEST(CalendarDefinitionsRead, ChoosesByKindAndJoinsChildren) {
  const std::string xml =
      "<c><x><GROUPLIST DB=\"!mysql\">generic</GROUPLIST></x><GROUPLIST DB=\"mysql\">for mysql</GROUPLIST>"
      "<EVENTLIST><a DB=\"mysql\">SELECT 1 </a><b DB=\"\">FROM t WHERE a &lt; 2</b></EVENTLIST>"
      "<EVENTPRIVATE>X</EVENTPRIVATE><EVENTPUBLIC></EVENTPUBLIC>"
      "<CREATETABLE DB=\"oracle\">  CREATE TABLE a (b INTEGER)  </CREATETABLE><CREATETABLE> </CREATETABLE>"
      "<CREATETABLE>CREATE TABLE c (d INTEGER)</CREATETABLE>"
      "<PHONEHOME1>1</PHONEHOME1><PHONEMOBILE>m</PHONEMOBILE></c>";
  // Starting from the defaults matters: the empty values checked below then prove that reading
  // replaced them, not that they were never set.
  TCalendarDefinitions mysql = TCalendarDefinitions::Defaults();
  ReadCalendarDefinitions(&xml, nullptr, dbtMySQL, mysql);
  EXPECT_EQ(mysql.Value("GROUPLIST"), "for mysql");
  // The space closing the first part survives the join; trimming the parts singly would give
  // "SELECT 1FROM".
  EXPECT_EQ(mysql.Value("EVENTLIST"), "SELECT 1 FROM t WHERE a < 2");
  EXPECT_EQ(mysql.Value("EVENTPRIVATE"), "X");
  // Present but empty, or missing from a file that was read: empty, not the default.
  EXPECT_EQ(mysql.Value("EVENTPUBLIC"), "");
  EXPECT_EQ(mysql.Value("EVENTCLASSTASK"), "");
  // The table definitions whatever their kind, trimmed, empty ones left out.
  EXPECT_EQ(mysql.CreateTable, (std::vector<std::string>{"CREATE TABLE a (b INTEGER)", "CREATE TABLE c (d INTEGER)"}));
  // The list has a slot for each phone element, also for the ones this file leaves out, so a
  // position identifies the phone kind: PHONEHOME1 is 0 and PHONEMOBILE is 11.
  ASSERT_EQ(mysql.PhoneCodes.size(), 19u);
  EXPECT_EQ(mysql.PhoneCodes[0], "1");
  EXPECT_EQ(mysql.PhoneCodes[11], "m");

  TCalendarDefinitions sqlite, oracle;
  ReadCalendarDefinitions(&xml, nullptr, dbtSQLite, sqlite);
  ReadCalendarDefinitions(&xml, nullptr, dbtOracle, oracle);
  EXPECT_EQ(sqlite.Value("GROUPLIST"), "generic");
  // Oracle fails the DB="mysql" part but gets the one whose DB is blank, so it ends up with half
  // of the joined text.
  EXPECT_EQ(oracle.Value("EVENTLIST"), "FROM t WHERE a < 2");

  // Read again: the phone codes are not appended a second time.
  ReadCalendarDefinitions(&xml, nullptr, dbtMySQL, mysql);
  EXPECT_EQ(mysql.PhoneCodes.size(), 19u);
}

TEST(CalendarDefinitionsRead, TableTextsJoinTheirPartsForTheKind) {
  // A table text with parts: the options of one kind join only that kind's
  // text; the element itself counts whatever its kind.
  const std::string xml =
      "<c><CREATETABLE DB=\"oracle\"><part>CREATE TABLE t (a INTEGER)</part>"
      "<part DB=\"mysql\"> DEFAULT CHARSET=utf8mb4</part></CREATETABLE></c>";
  TCalendarDefinitions mysql, sqlite;
  ReadCalendarDefinitions(&xml, nullptr, dbtMySQL, mysql);
  ReadCalendarDefinitions(&xml, nullptr, dbtSQLite, sqlite);
  // The space before DEFAULT comes from inside the second part and has to be kept, as nothing is
  // inserted between parts.
  EXPECT_EQ(mysql.CreateTable, std::vector<std::string>{"CREATE TABLE t (a INTEGER) DEFAULT CHARSET=utf8mb4"});
  EXPECT_EQ(sqlite.CreateTable, std::vector<std::string>{"CREATE TABLE t (a INTEGER)"});
}

// The DEFAULT_ names follow another rule than the codes: an element that is missing or empty
// leaves the earlier value alone. The order is built-in default, main file, custom file, so
// DEFAULT_NOTES stays "Notes" while DEFAULT_CONTACTS becomes "Adressen".
TEST(CalendarDefinitionsRead, CustomFileOverridesOnlyWithText) {
  const std::string main = "<c><DEFAULT_TASKS>Aufgaben</DEFAULT_TASKS><DEFAULT_NOTES></DEFAULT_NOTES>"
                           "<TZOFFSET>A;Europe/Berlin</TZOFFSET><TZOFFSET> </TZOFFSET></c>";
  const std::string custom = "<c><DEFAULT_EVENTS></DEFAULT_EVENTS><DEFAULT_CONTACTS>Adressen</DEFAULT_CONTACTS>"
                             "<TZOFFSET>B;UTC</TZOFFSET><TZOFFSET>C;Europe/Prague</TZOFFSET></c>";
  TCalendarDefinitions defs = TCalendarDefinitions::Defaults();
  ReadCalendarDefinitions(&main, &custom, dbtSQLite, defs);
  EXPECT_EQ(defs.Value("DEFAULT_EVENTS"), "Calendar");
  EXPECT_EQ(defs.Value("DEFAULT_CONTACTS"), "Adressen");
  EXPECT_EQ(defs.Value("DEFAULT_TASKS"), "Aufgaben");
  EXPECT_EQ(defs.Value("DEFAULT_NOTES"), "Notes");
  // Custom time-zone entries replace the main file's list as a whole: "A;Europe/Berlin" is gone,
  // not merged. The blank main entry would not count either way.
  EXPECT_EQ(defs.TZOffset, (std::vector<std::string>{"B;UTC", "C;Europe/Prague"}));

  const std::string agenda = "<c><DEFAULT_EVENTS>Agenda</DEFAULT_EVENTS></c>";
  // A null main text is accepted, and the custom text is still applied on its own.
  ReadCalendarDefinitions(nullptr, &agenda, dbtSQLite, defs);
  EXPECT_EQ(defs.Value("DEFAULT_EVENTS"), "Agenda");
}

// Each broken text serves as both main and custom file. The reader has to return normally, and
// text that was handed over counts as read even when nothing can be parsed, so the 19 phone slots
// exist each time.
TEST(CalendarDefinitionsRead, MalformedTextGivesFewerValues) {
  const std::string cases[] = {"", "<", "<c><EVENTPRIVATE>P", "<c><EVENTLIST><a DB='mysql'>x</EVENTLIST></c>",
                               std::string(5000, '<'), "<c>&#xFFFFFFFF;&bogus;</c>"};
  for (const std::string& text : cases) {
    TCalendarDefinitions defs = TCalendarDefinitions::Defaults();
    ReadCalendarDefinitions(&text, &text, dbtMySQL, defs);
    EXPECT_EQ(defs.PhoneCodes.size(), 19u);
  }
}

// Names are matched without regard to case, and blanks around name and value are dropped. A Cache
// of 0, one too large such as 5000, or one that is no number becomes 1024, while a negative one is
// kept.
TEST(CalendarSettingsText, PoolSizeAndSwitches) {
  struct TCase {
    const char* Line;
    int32_t Cache;
  } cases[] = {{"Cache=0", 1024}, {"Cache=5000", 1024}, {"cache = 50 ", 50}, {"Cache=-3", -3}, {"Cache=x", 1024}};
  for (const TCase& c : cases) {
    TMailServer record;
    // The result says whether a known setting was named, not whether its value was usable:
    // "Cache=x" gives true as well.
    EXPECT_TRUE(ApplyCalendarSettingsText(c.Line, record));
    EXPECT_EQ(record.Get(TMailServer::Cache), c.Cache) << c.Line;
  }
  TMailServer record;
  EXPECT_TRUE(ApplyCalendarSettingsText("no equals sign\r\nCalendarLDAPActive=1\r\nCALENDARACLNOTIFICATIONS=2\r\n"
                                        "CalendarFrom = a=b \r\nUnknown=1",
                                        record));
  EXPECT_TRUE(record.Get(TMailServer::CalendarLDAPActive));
  // A switch is on for 1; the 2 given here does not turn it on.
  EXPECT_FALSE(record.Get(TMailServer::CalendarACLNotifications));
  // The line is split at its first equals sign only, so the value may contain more of them.
  EXPECT_EQ(record.Get(TMailServer::CalendarFrom), "a=b");
  EXPECT_FALSE(ApplyCalendarSettingsText("Unknown=1\nnothing", record));
  // Texts are cut to the field's size.
  ApplyCalendarSettingsText("CalendarLDAPHost=" + std::string(100, 'h'), record);
  EXPECT_EQ(record.Get(TMailServer::CalendarLDAPHost), std::string(63, 'h'));

  // The password line is rewritten with the setting's standard spelling and no value; the other
  // lines and their breaks stay as they were, including the last one without a break.
  EXPECT_EQ(CalendarSettingsWithoutPassword("A=1\r\n calendarldappass = s3cret\r\nB=2"),
            "A=1\r\nCalendarLDAPPass=\r\nB=2");
}

TEST_F(CalendarCoreTest, ImportsLegacySettingsOnce) {
  const std::string folder = tmp / "calendar/";
  std::filesystem::create_directories(folder);
  Write(folder + kCalendarDatFile,
        "ConnectionString=/db/gw.db;;;;7;3\r\nCache=0\r\nCalendarLDAPPass=s3cret\r\nCalendarAttachments=att\r\n");
  SetConfigLoaded(true);
  InitCalendarCore();

  EXPECT_EQ(CalendarPath(), folder);
  EXPECT_EQ(CalendarAttachmentsPath(), folder + "att/");
  // The kind comes from the connection's fifth field, here 7.
  EXPECT_EQ(GWDBType(), dbtSQLite);
  const TGroupwareRecordsSettings& s = GroupwareRecordsSettings();
  EXPECT_EQ(s.GroupwareDBConnection, "/db/gw.db;;;;7;3");
  EXPECT_EQ(s.Cache, 1024);
  EXPECT_EQ(s.CalendarLDAPPass, "s3cret");

  // The file is kept for the owner only, without the password.
  EXPECT_FALSE(std::filesystem::exists(folder + kCalendarDatFile));
  const std::string old = folder + kCalendarDatFile + kCalendarDatOldSuffix;
  struct stat st {};
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(old).find("s3cret"), std::string::npos);
  EXPECT_NE(Read(old).find("CalendarLDAPPass=\r\n"), std::string::npos);

  // The settings were saved: a fresh read of the file has them.
  MailServer().Set(TMailServer::Cache, 7);
  // The 7 just put into the record has to be overwritten by this load, so the 1024 below can only
  // come from the saved file.
  ASSERT_EQ(LoadMailServerFile(tmp / "settings.cfg"), TSettingsFileResult::Loaded);
  EXPECT_EQ(MailServer().Get(TMailServer::Cache), 1024);
  EXPECT_EQ(MailServer().Get(TMailServer::CalendarLDAPPass), "s3cret");
}

// The steps depend on their order: the second and third name no usable kind and pass only because
// the first left MySQL in place. In the last, the part after "|" is a further connection, and its
// kind 3 must not displace the first one's 8.
TEST_F(CalendarCoreTest, KindFromFifthFieldAndDialect) {
  struct TStep {
    const char* Connection;
    TDBType Kind;
    bool MagicQuotes;
  } steps[] = {
      {"gw;user;pw;host;3;1", dbtMySQL, true},
      {"gw;user;pw;host;0;1", dbtMySQL, true},  // 0 keeps the kind
      {"gw;user;pw;host", dbtMySQL, true},      // so does an empty field
      {"gw;user;pw;host;8;6|b;u;p;h;3", dbtPostgre, false},
  };
  for (const TStep& step : steps) {
    MailServer().Set(TMailServer::GroupwareDBConnection, step.Connection);
    Publish();
    InitCalendarCore();
    EXPECT_EQ(GWDBType(), step.Kind) << step.Connection;
    EXPECT_EQ(GWDBDetails().MagicQuotes, step.MagicQuotes) << step.Connection;
    EXPECT_EQ(GWDBDetails().ODBCCursors, !step.MagicQuotes) << step.Connection;
  }
}

// Backslashes become slashes, doubled ones collapse and a closing slash is added, but the leading
// "//" of a host share is kept. A relative attachments folder goes below the calendar folder, an
// absolute one stands alone, and without one the calendar folder serves for both.
TEST_F(CalendarCoreTest, FoldersAndOwnerPrefix) {
  struct TCase {
    const char* CalendarData;
    const char* Attachments;
    std::string Calendar, Shared;
  } cases[] = {
      {"", "", tmp / "calendar/", tmp / "calendar/"},
      {"/cfg/calendar", "attachments", "/cfg/calendar/", "/cfg/calendar/attachments/"},
      {"\\cfg\\\\cal\\", "/srv//att", "/cfg/cal/", "/srv/att/"},
      {"/cfg/cal/", "\\srv\\att\\", "/cfg/cal/", "/srv/att/"},
      {"//host/share", "a\\b", "//host/share/", "//host/share/a/b/"},
  };
  for (const TCase& c : cases) {
    MailServer().Set(TMailServer::CalendarDataPath, c.CalendarData);
    MailServer().Set(TMailServer::CalendarAttachments, c.Attachments);
    Publish();
    InitCalendarCore();
    EXPECT_EQ(CalendarPath(), c.Calendar);
    EXPECT_EQ(CalendarAttachmentsPath(), c.Shared);
  }
  EXPECT_EQ(OwnerPrefix(), "~");
  MailServer().Set(TMailServer::GroupwareOwnerPrefix, "gw/");
  Publish();
  InitCalendarCore();
  // The owner prefix goes the other way from the folders: its slash is turned into a backslash.
  EXPECT_EQ(OwnerPrefix(), "gw\\");
}

TEST_F(CalendarCoreTest, LazySetUpLoadsFolderFilesOnce) {
  const std::string folder = tmp / "calendar/";
  std::filesystem::create_directories(folder);
  MailServer().Set(TMailServer::GroupwareDBConnection, "gw;;;;3");
  Publish();
  Write(folder + kCalendarXMLFile, "<c><GROUPLIST DB='!mysql'>a</GROUPLIST><GROUPLIST DB='mysql'>b</GROUPLIST>"
                                   "<DEFAULT_EVENTS>Termine</DEFAULT_EVENTS></c>");
  Write(folder + kCalendarCustomXMLFile, "<c><DEFAULT_EVENTS>Agenda</DEFAULT_EVENTS></c>");
  std::vector<std::thread> threads;
  // Four threads race for the first set-up; whichever does the work, the state has to be complete
  // once they are joined.
  for (int i = 0; i < 4; ++i) threads.emplace_back(EnsureCalendarCore);
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(CalendarCoreInitialised());
  EXPECT_TRUE(CalendarDefinitionsLoaded());
  // "b" is the MySQL element, so the kind from the connection must be known before the definitions
  // are read.
  EXPECT_EQ(CalendarDefinition("GROUPLIST"), "b");
  EXPECT_EQ(CalendarDefinition("DEFAULT_EVENTS"), "Agenda");

  // A second load from changed files re-reads every value, phone codes included once.
  Write(folder + kCalendarXMLFile, "<c><GROUPLIST>c</GROUPLIST><PHONEHOME1>1</PHONEHOME1></c>");
  LoadCalendarDefinitions("", "");
  EXPECT_EQ(CalendarDefinition("GROUPLIST"), "c");
  EXPECT_EQ(CalendarDefinitions()->PhoneCodes.size(), 19u);
  EXPECT_EQ(CalendarDefinitions()->PhoneCodes[0], "1");
}

// Two absent files still count as loaded, which leaves the built-in codes. Unlike a file that was
// read but lacks the elements, this gives no phone slots at all.
TEST_F(CalendarCoreTest, MissingDefinitionsKeepDefaults) {
  LoadCalendarDefinitions(tmp / "none.xml", tmp / "none-custom.xml");
  EXPECT_TRUE(CalendarDefinitionsLoaded());
  EXPECT_EQ(CalendarDefinition("EVENTSTATUSCCEPTED"), "A");
  EXPECT_EQ(CalendarDefinition("DEFAULT_PUBLIC_FOLDERS"), "Public Folders");
  EXPECT_EQ(CalendarDefinition("EVENTLIST"), "");
  EXPECT_TRUE(CalendarDefinitions()->PhoneCodes.empty());
  EXPECT_TRUE(CalendarDefinitions()->CreateTable.empty());
}

TEST_F(CalendarCoreTest, ShippedDefinitionsHaveEveryCodeAndTheSchema) {
  LoadCalendarDefinitions(ShippedDefinitions(), tmp / "none.xml");
  // The shipped file and the built-in defaults must agree, so a code changed in one has to be
  // changed in the other.
  for (const TCalendarKey& key : CalendarCodeKeys()) EXPECT_EQ(CalendarDefinition(key.Name), key.Default) << key.Name;
  for (const TCalendarKey& key : CalendarOverrideKeys()) EXPECT_EQ(CalendarDefinition(key.Name), key.Default);
  EXPECT_GE(CalendarDefinitions()->CreateTable.size(), 5u);
  EXPECT_EQ(CalendarDefinitions()->TZOffset.at(2), "Eastern Time (US & Canada);America/New_York");
}

// The record's bound of extra connections: 0, as an older image holds it,
// leaves them unbounded; below 0 allows none; a bound the host set wins.
TEST_F(CalendarCoreTest, ExtraConnectionBoundFromTheRecord) {
  struct TCase {
    int32_t Record, Host, Expected;
  };
  // The same 0 means different things by source: in the record it sets no bound, from the host it
  // is a bound that allows none. The host's -1 stands for not set, which lets the record's 3
  // through, and a record of -2 is raised to 0.
  for (const TCase k : {TCase{0, -1, -1}, TCase{3, -1, 3}, TCase{-2, -1, 0}, TCase{3, 1, 1}, TCase{0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "record " << k.Record << ", host " << k.Host);
    MailServer().Set(TMailServer::MaxExtraGWConnections, k.Record);
    TGroupwareRecordsSettings unrecorded;
    unrecorded.MaxExtraGWConnections = k.Host;
    Publish(unrecorded);
    EXPECT_EQ(GroupwareRecordsSettings().MaxExtraGWConnections, k.Expected);
  }
}

}  // namespace
}  // namespace gs
