// System and mail archive backups, the backup scheduler and the directory
// lock container.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/UtilsUnit.h"
#include "crypto/DataUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitServer.h"
#include "runtime/ControlTools.h"
#include "runtime/tests/LogTestSupport.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// Records what a backup asks of the databases, the groupware and the mailer.
class TBackupRecorder final : public IBackupServices {
public:
  // Installs itself as the process-wide backup services and remembers what was there; the
  // destructor puts that back. Recorders that overlap must therefore be destroyed in reverse order
  // of creation.
  TBackupRecorder() { FPrevious = SetBackupServices(this); }
  ~TBackupRecorder() { SetBackupServices(FPrevious); }
  // A copy would restore the previous services a second time, at the wrong moment, so copying is
  // ruled out.
  TBackupRecorder(const TBackupRecorder&) = delete;
  TBackupRecorder& operator=(const TBackupRecorder&) = delete;

  bool InitAccountsDatabase() override {
    Calls.push_back("init-accounts");
    return AccountsReady;
  }
  bool DBLibraryAvailable() override { return true; }
  bool CopySchemaDatabase(int kind, const std::string& source, const std::string& target,
                          const std::string& logFile) override {
    // Only the log's file name is recorded, since its folder is a temporary one that differs from
    // run to run.
    Calls.push_back("copy " + std::to_string(kind) + " " + source + " > " + target + " " + fs::path(logFile).filename().string());
    return true;
  }
  bool MigrateDirectoryCache(const std::string& source, const std::string& target,
                             const std::string& logFile) override {
    Calls.push_back("dircache " + source + " > " + target + " " + fs::path(logFile).filename().string());
    return true;
  }
  void InitCalendarCore() override { Calls.push_back("calendar-core"); }
  std::string CallGroupWareCommand(const std::string& command, const std::vector<std::string>& params) override {
    std::string call = "gw " + command;
    for (const std::string& p : params) call += " " + p;
    Calls.push_back(call);
    // The login call answers with the session id and other commands with "ok". Tests can then see
    // whether that id is passed on to the later calls.
    return command == kGroupwareLoginCommand ? Session : std::string("ok");
  }
  std::string PrimaryDomainAdminEmail() override { return Admin; }
  std::string CalendarAttachmentsPath() override { return Attachments; }
  bool SendComposedMessage(const std::string& from, const std::string& to, const std::string& subject,
                           const std::string& body) override {
    Mails.push_back({from, to, subject, body});
    return true;
  }

  struct TMail {
    std::string From, To, Subject, Body;
  };
  bool AccountsReady = true;
  std::string Session = "S1";
  // Where the warning mail goes; a test clears it to check that no mail is sent without an
  // address.
  std::string Admin = "admin@example.test";
  std::string Attachments;
  std::vector<std::string> Calls;
  std::vector<TMail> Mails;

private:
  IBackupServices* FPrevious = nullptr;
};

// Builds a small installation in a temporary folder and points the process-wide paths at it. Tests
// add files with Put, run a backup, then look at the archive through Entries and at the control
// log through Logged.
class BackupTest : public test::TLogFolderTest {
protected:
  void SetUp() override {
    TLogFolderTest::SetUp();
    FSettings->Log[lsControlLogMode] = 4;
    // The paths are global to the process, so their old values are kept for TearDown to put back.
    FSavedInstall = InstallPath();
    FSavedConfig = ConfigPath();
    FSavedSpam = SpamPath();
    FSavedArchive = ArchivePath();
    FInstall = FRoot.Path() + "/install/";
    SetInstallPath(FInstall);
    SetConfigPath(FInstall + "config/");
    SetSpamPath(FInstall + "spam/");
    FSettings->MailPath = FInstall + "mail/";
    Put("config/settings.cfg", "settings");
    Put("config/example.test/users.cfg", "users");
    Put("spam/rules/rule.txt", "rule");
    // One file for each mail mask: 3.eml is packed whenever mail is, 1.tmp and 2.imap only with
    // the IMAP store, and index.dat in neither case.
    Put("mail/example.test/a/1.tmp", "partial");
    Put("mail/example.test/a/2.imap", "imap");
    Put("mail/example.test/a/index.dat", "index");
    Put("mail/example.test/a/3.eml", "mail");
    SetProductVersion("9.1.2 2026-12-01");
  }
  void TearDown() override {
    SetInstallPath(FSavedInstall);
    SetConfigPath(FSavedConfig);
    SetSpamPath(FSavedSpam);
    SetArchivePath(FSavedArchive);
    // Reset here and not in the test that turns it on, so a failed assertion there cannot leave
    // later tests in slave mode.
    SetSlaveMode(false);
    SetProductVersion("");
    TLogFolderTest::TearDown();
  }
  // The path is relative to the installation folder, and missing parent folders are created first.
  void Put(const std::string& relative, const std::string& data) {
    const fs::path path = FInstall + relative;
    fs::create_directories(path.parent_path());
    SaveStringToFile(data, path.string(), false, false, false, false);
  }
  static std::set<std::string> Entries(const std::string& archive) {
    TAnsiStringList list;
    EXPECT_TRUE(ListArchiveEntries(archive, &list, true));
    std::set<std::string> names;
    // The name is the part of each listed line before the first semicolon. Collecting names in a
    // set drops order and duplicates, so a file packed twice appears once.
    for (int32_t i = 0; i < list.Count(); ++i) names.insert(list[i].substr(0, list[i].find(';')));
    return names;
  }
  std::vector<std::string> ControlLog() {
    // Lines may still sit in the log buffers; without the flush a message just written could be
    // missing from the file.
    FlushLogBuffers();
    return ReadLines(DayFile("c", Today()));
  }
  // Looks for the text anywhere in a line, so whatever else the line holds does not matter.
  bool Logged(const std::string& text) {
    for (const std::string& line : ControlLog()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  test::TempDir FRoot;
  // A system backup of the mail folder (with or without the IMAP store) and
  // one extra folder.
  void BackupMailAndExtra(const std::string& archive, bool imapStore, std::vector<std::string>& done,
                          std::vector<std::string>& failed) {
    // The settings stay in force after the helper returns, so a test can change one of them and
    // run a second backup.
    FSettings->Backup.BackupMail = 1;
    FSettings->Backup.BackupIMAPStore = imapStore ? 1 : 0;
    Put("extra/x.txt", "x");
    FSettings->Backup.BackupExtraFolders = "extra";
    // A fatal assertion leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(BackupConfiguration(archive, "", "", false, false, 0, done, failed));
  }

  std::string FInstall;
  std::string FSavedInstall, FSavedConfig, FSavedSpam, FSavedArchive;
};

TEST_F(BackupTest, SystemBackupPacksEachFolderUnderItsPrefixWithTheMailMasks) {
  std::vector<std::string> done, failed;
  ASSERT_NO_FATAL_FAILURE(BackupMailAndExtra("backup/out.zip", false, done, failed));
  EXPECT_TRUE(failed.empty());
  const std::set<std::string> entries = Entries(FInstall + "backup/out.zip");
  // Names are relative to the configuration folder: its own files stand bare, while the other
  // folders climb out with "..\" first. Separators inside the archive are backslashes.
  const std::set<std::string> expected = {"settings.cfg",
                                          "example.test\\users.cfg",
                                          "..\\spam\\rules\\rule.txt",
                                          "..\\mail\\example.test\\a\\3.eml",
                                          "..\\extra\\x.txt"};
  // Five names here against six packed files below: the set folds the two copies of rule.txt into
  // one.
  EXPECT_EQ(entries, expected);
  // The spam rules folder is packed twice (with the spam folder and on its
  // own), as the steps say; the lists count every packed file.
  EXPECT_EQ(done.size(), 6u);

  // With the IMAP store on, its files come along; the index files never do.
  FSettings->Backup.BackupIMAPStore = 1;
  done.clear();
  ASSERT_TRUE(BackupConfiguration("backup/out2.zip", "", "", false, false, 0, done, failed));
  const std::set<std::string> withStore = Entries(FInstall + "backup/out2.zip");
  EXPECT_TRUE(withStore.count("..\\mail\\example.test\\a\\1.tmp"));
  EXPECT_TRUE(withStore.count("..\\mail\\example.test\\a\\2.imap"));
  EXPECT_FALSE(withStore.count("..\\mail\\example.test\\a\\index.dat"));
}

TEST_F(BackupTest, ASystemBackupRestoresIntoTheServersFolders) {
  std::vector<std::string> done, failed;
  ASSERT_NO_FATAL_FAILURE(BackupMailAndExtra("backup/full.zip", true, done, failed));
  // Its names climb out of the configuration folder: refused without the roots.
  int32_t code = -1;
  // Entries that start with "..\" would land outside the target folder, so a plain unpack has to
  // fail with code 5.
  EXPECT_FALSE(UnpackArchive(FInstall + "backup/full.zip", FRoot.Path() + "/plain", code, true, "", "", "", true,
                             nullptr, nullptr, nullptr, true));
  EXPECT_EQ(code, 5);

  // The server's folders elsewhere now; the extra folder is the same and emptied.
  SetConfigPath(FInstall + "r/config/");
  SetSpamPath(FInstall + "r/spam/");
  // With the roots moved under r/, a file found there can only have come from the restore and not
  // from the first setup.
  FSettings->MailPath = FInstall + "r/mail/";
  // The extra folder keeps its place, so it is deleted to make sure that x.txt really comes back.
  fs::remove_all(FInstall + "extra");
  std::vector<std::string> restored;
  failed.clear();
  // The code still holds 5 from the refused unpack, so the 0 checked next must have been set by
  // this call.
  ASSERT_TRUE(RestoreConfiguration("backup/full.zip", "", code, restored, failed)) << code;
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(failed.empty());
  // Both lists count eight files: the six of a backup without the IMAP store, rule.txt twice among
  // them, plus 1.tmp and 2.imap.
  EXPECT_EQ(restored.size(), done.size());
  for (const auto& [file, data] : std::vector<std::pair<std::string, std::string>>{
           {"r/config/settings.cfg", "settings"},
           {"r/config/example.test/users.cfg", "users"},
           {"r/spam/rules/rule.txt", "rule"},
           {"r/mail/example.test/a/1.tmp", "partial"},
           {"r/mail/example.test/a/3.eml", "mail"},
           {"extra/x.txt", "x"}})
    EXPECT_EQ(LoadFileToString(FInstall + file, false, false, false), data) << file;
  // The index file was never packed, so the restore cannot bring it back.
  EXPECT_FALSE(fs::exists(FInstall + "r/mail/example.test/a/index.dat"));
}

TEST_F(BackupTest, RunBackupNamesTheArchiveByDateAndRefusesTheServersOwnFolders) {
  // With no destination given or configured, the archive goes into the backup folder of the
  // installation.
  ASSERT_TRUE(RunBackup("", false, false, 0));
  std::vector<std::string> zips;
  for (const auto& e : fs::directory_iterator(FInstall + "backup")) zips.push_back(e.path().filename().string());
  ASSERT_EQ(zips.size(), 1u);
  // The run uses the current time, so only the shape of the name can be checked here; the fixed
  // date below checks the digits, with 28 January 2016 at 15:30 giving 2016-01-28-1530.
  EXPECT_TRUE(std::regex_match(zips[0], std::regex(R"(\d{4}-\d{2}-\d{2}-\d{4}\.zip)"))) << zips[0];
  EXPECT_TRUE(Logged("System backup started..."));
  // Four files without mail: settings.cfg, users.cfg and rule.txt, which counts twice because its
  // folder is packed twice.
  EXPECT_TRUE(Logged("System backup successful, 4 files backed up"));
  TDateTime date = 0, time = 0;
  ASSERT_TRUE(TryEncodeDate(2016, 1, 28, date) && TryEncodeTime(15, 30, 0, 0, time));
  EXPECT_EQ(BackupArchiveName(kDefaultBackupDestination, ComposeDateTime(date, time)),
            FInstall + "backup/2016-01-28-1530.zip");

  // Inside the mail folder (any case), the configuration folder, or nowhere.
  for (const std::string& bad : {FInstall + "MAIL/x.zip", FInstall + "config/sub/x.zip", std::string(" \t")}) {
    // The three values are a mail path in other letter case, a subfolder of the configuration
    // folder, and a destination of white space only.
    FSettings->Backup.BackupDestination = bad;
    EXPECT_FALSE(IsValidBackupDestination(bad)) << bad;
  }
  // The real folder is "mail", so the refusal has to ignore case even where the file system tells
  // the two names apart.
  FSettings->Backup.BackupDestination = FInstall + "Mail/b.zip";
  EXPECT_FALSE(RunBackup("", false, false, 0));
  EXPECT_TRUE(Logged("Backup couldn't be started, wrong destination directory: " + FInstall + "Mail/b.zip"));
  EXPECT_FALSE(fs::exists(FInstall + "Mail/b.zip"));
  // A sibling whose name only starts like the mail folder is fine.
  EXPECT_TRUE(IsValidBackupDestination(FInstall + "mailbackup/b.zip"));
}

TEST_F(BackupTest, SkippedFileFailsTheRunAndMailsTheAdministrator) {
  test::TTestDomains domains;
  domains.Domains = {"example.test"};
  FSettings->ServerSender = "postmaster";
  TBackupRecorder services;
  // Above the 2 GiB the archive formats can hold: reported as not packed.
  const std::string big = FInstall + "config/huge.bin";
  Put("config/huge.bin", "");
  // Extends the empty file to 2147483658 bytes, ten more than 2 GiB, without writing data. The
  // shift is done in 64 bits because 1 << 31 does not fit a 32-bit int.
  ASSERT_EQ(truncate(big.c_str(), (int64_t{1} << 31) + 10), 0);
  EXPECT_FALSE(RunBackup("", false, false, 0));
  // A run without the big file counts four packed files; this one reports two, and huge.bin as the
  // skipped one.
  EXPECT_TRUE(Logged("System backup failed, 2 files backed up, 1 files skipped"));
  ASSERT_EQ(services.Mails.size(), 1u);
  const auto& mail = services.Mails[0];
  EXPECT_EQ(mail.To, "admin@example.test");
  EXPECT_NE(mail.From.find("postmaster@example.test"), std::string::npos) << mail.From;
  EXPECT_EQ(mail.Subject, "Warning: System backup problem");
  // The file is named relative to the configuration folder, and the lines end in CR LF.
  EXPECT_EQ(mail.Body,
            "Warning: System backup problem\r\n\r\nThe following files could not be backed up:\r\nhuge.bin\r\n");

  // No administrator address: nothing is sent.
  services.Admin.clear();
  // The run fails as before, but the mail count stays at the one message from the first run.
  EXPECT_FALSE(RunBackup("", false, false, 0));
  EXPECT_EQ(services.Mails.size(), 1u);
}

TEST_F(BackupTest, DatabasePartRunsOnlyTheSwitchedOnCopies) {
  TBackupRecorder services;
  {
    // The inner block ends the settings change before BackupDatabases is called.
    test::TScopedSettings::TChange change;
    TBackupSettings& b = change->Backup;
    b.BackupAccountsDB = 1;
    b.AccountStorage = 1;  // accounts in files: no accounts database copy
    b.BackupAntispamDB = 1;
    b.AntispamDBConnection = "sqlite:as.db";
    b.AntispamBackupConnection = "sqlite:as-copy.db";
    b.BackupGroupwareDB = 1;
    b.GroupwareAdminUser = "gwadmin";
    b.GroupwareAdminPassword = "pw";
    b.GroupwareDBConnection = "gw";
    b.GroupwareBackupConnection = "gw-copy";
  }
  // Stands in for the log that a real groupware copy would leave in the installation's calendar
  // folder.
  Put("calendar/calendar.log", "copied");
  fs::create_directories(FRoot.Path() + "/out");
  BackupDatabases(FRoot.Path() + "/out");
  // The groupware copy's log lands beside the archive.
  EXPECT_EQ(test::Get(FRoot.Path() + "/out/calendar.log"), "copied");
  // The order matters as much as the calls: the calendar core is set up before the login, the
  // migration runs with the session id S1 that the login returned, and the logout closes that same
  // session. No accounts call appears although its switch is on, because accounts are kept in
  // files.
  const std::vector<std::string> expected = {"copy 1 sqlite:as.db > sqlite:as-copy.db antispam.log", "calendar-core",
                                             "gw LoginUser gwadmin pw", "gw MigrateData S1 gw gw-copy",
                                             "gw LogoutUser S1"};
  EXPECT_EQ(services.Calls, expected);
  EXPECT_TRUE(Logged("Database backup started..."));
  EXPECT_TRUE(Logged("Database backup done..."));

  // Accounts kept in the database, the directory cache too; no groupware session.
  services.Calls.clear();
  {
    test::TScopedSettings::TChange change;
    TBackupSettings& b = change->Backup;
    // Starts from the defaults, which drops the antispam and groupware switches set for the first
    // run.
    b = TBackupSettings();
    b.BackupAccountsDB = 1;
    b.AccountStorage = kAccountStorageDatabase;
    b.AccountsDBConnection = "a";
    b.AccountsBackupConnection = "b";
    b.BackupDirectoryCacheDB = 1;
    b.DirectoryCacheDBConnection = "d";
    b.DirectoryCacheBackupConnection = "e";
  }
  BackupDatabases(FRoot.Path() + "/out");
  // The accounts database is initialised before it is copied. Kind 0 stands for the accounts copy,
  // as kind 1 did for antispam above, and the directory cache has a call of its own.
  EXPECT_EQ(services.Calls,
            (std::vector<std::string>{"init-accounts", "copy 0 a > b account.log", "dircache d > e directorycache.log"}));

  // Nothing switched on: nothing runs, nothing is logged.
  services.Calls.clear();
  FSettings->Backup = TBackupSettings();
  BackupDatabases(FRoot.Path() + "/out");
  EXPECT_TRUE(services.Calls.empty());
}

TEST_F(BackupTest, MailArchiveBackupPacksTwoDaysOrOneFolderOnce) {
  const TDateTime now = NowLocal();
  // Gives the folder name for a day, for example 20160128 for 28 January 2016. A TDateTime counts
  // in days, so now - 1 is the same time yesterday.
  auto day = [](TDateTime t) { return FormatDateTimeAnsi("yyyymmdd", t); };
  Put("archive/" + day(now - 1) + "/old.eml", "old");
  Put("archive/" + day(now) + "/new.eml", "new");
  // The quoted part of the path is a date pattern, filled in once for yesterday and once for
  // today.
  SetArchivePath(FInstall + "archive/\"yyyymmdd\"/");
  FSettings->Backup.ArchiveBackupDestination = "archives/mail.zip";
  // Both destinations are set, and the archive must turn up at the first: a mail archive backup
  // has its own setting.
  FSettings->Backup.BackupDestination = "backup/x.zip";
  ASSERT_TRUE(RunBackup("", true, false, 0));
  // The entries carry no day folder, so files from both days lie side by side in the archive.
  EXPECT_EQ(Entries(FInstall + "archives/mail.zip"), (std::set<std::string>{"old.eml", "new.eml"}));
  EXPECT_TRUE(Logged("Mail archive backup successful, 2 files backed up"));

  // No date tags: both days name the same folder, packed once.
  SetArchivePath(FInstall + "archive/" + day(now) + "/");
  // A new file name keeps the first archive's entries out of the check below.
  FSettings->Backup.ArchiveBackupDestination = "archives/mail2.zip";
  ASSERT_TRUE(RunBackup("", true, false, 0));
  EXPECT_EQ(Entries(FInstall + "archives/mail2.zip"), (std::set<std::string>{"new.eml"}));
}

TEST_F(BackupTest, SchedulerRunsOneBackupAtATime) {
  // Enough data that the first run is still going when the second asks.
  for (int i = 0; i < 200; ++i) Put("config/bulk/" + std::to_string(i) + ".bin", std::string(200000, 'x'));
  TBackupScheduler scheduler;
  EXPECT_TRUE(scheduler.StartBackup("", false));
  // Refused and not queued: a caller that gets false has to ask again later.
  EXPECT_FALSE(scheduler.StartBackup("", false));
  // The success line is written at the end of the run, so the log is read only after the wait.
  scheduler.WaitForBackup();
  // The 200 bulk files plus the four that a plain system backup counts.
  EXPECT_TRUE(Logged("System backup successful, 204 files backed up"));
  // Once the earlier run has finished, the same scheduler object accepts a new one.
  EXPECT_TRUE(scheduler.StartBackup("", false));
  scheduler.WaitForBackup();

  // In slave mode the thread does nothing, yet the start is accepted.
  fs::remove_all(FInstall + "backup");
  SetSlaveMode(true);
  EXPECT_TRUE(scheduler.StartBackup("", false));
  // Without the wait, the folder could be absent merely because the thread had not got that far.
  scheduler.WaitForBackup();
  // The folder was removed just before, so a run that did write an archive would have created it
  // again.
  EXPECT_FALSE(fs::exists(FInstall + "backup"));
}

TEST_F(BackupTest, DirectoryLocksSerialiseHoldersAcrossThreads) {
  FSettings->TempPath = FRoot.Path() + "/tmp/";
  fs::create_directories(FSettings->TempPath);
  TDirLockContainer locks;
  // Lock returns an id, and UnLock takes this id, not the path.
  const std::string id = locks.Lock("/srv/site/one");
  EXPECT_FALSE(id.empty());
  std::atomic<bool> second{false};
  // A plain string is enough: the waiter writes it, and this thread reads it only after join.
  std::string secondId;
  std::thread waiter([&] {
    secondId = locks.Lock("/srv/site/one");
    second = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second.load());
  // Another path is independent of the held one.
  const std::string other = locks.Lock("/srv/site/two");
  EXPECT_TRUE(locks.UnLock(other));
  // Releasing the first id lets the waiter in, so it must happen before join.
  EXPECT_TRUE(locks.UnLock(id));
  waiter.join();
  EXPECT_TRUE(second.load());
  EXPECT_TRUE(locks.UnLock(secondId));
  // An id is good for one release; a second try with it, like an id that was never given out,
  // answers false.
  EXPECT_FALSE(locks.UnLock(secondId));
  EXPECT_FALSE(locks.UnLock("12345"));
}

}  // namespace
}  // namespace gs
