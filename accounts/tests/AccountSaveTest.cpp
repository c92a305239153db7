// Saving accounts in users.cfg: new records and the change kinds, the
// default mailbox path, renames (folder first, record after), outside
// password pushes, the user follow-ups and the member and organizer files.
#include <gtest/gtest.h>

#include <filesystem>

#include "accounts/AccountUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "accounts/WelcomeMessages.h"
#include "accounts/tests/AccountSaveTestSupport.h"
#include "platform/LibraryLoader.h"
#include "runtime/CommandUnitSettings.h"

// The test synchronisation library (accounts/CMakeLists.txt).
namespace gs::test {
// Declared extern because a const at namespace scope is otherwise private to its source file, and
// the definition lies elsewhere.
extern const char* const kSyncLibrary;
}  // namespace gs::test

namespace gs {
namespace {

namespace fs = std::filesystem;
using test::Get;
using test::Put;

// Adds helpers for the tests that save to users.cfg. Most tests follow one pattern: save an
// account, read it back with Stored, change the copy and save it under the same number, then
// compare the record, the files and the recorded calls.
class SaveTest : public test::AccountSaveTest {
protected:
  // The password "old-pw" and the IMAP type are starting points later tests rely on: the password
  // table expects the old one back after a refusal, and a change to POP3 counts as a change of
  // layout.
  TUserSetting NewUser(const std::string& aliases, TAuthMode mode = amStandard) {
    TUserSetting a = Account(aaUser, aliases);
    a.Set(UserFields::Password, "old-pw");
    a.Set(UserFields::AuthMode, mode);
    a.Set(UserFields::AccountType, atIMAP);
    return a;
  }
  std::string MailFolder(const std::string& relative) const { return mail / relative; }
  // A file at the path, its folders made.
  static void PutFile(const std::string& path, const std::string& data) {
    // Put is handed a full path, so the folders above it are made first.
    fs::create_directories(fs::path(path).parent_path());
    Put(path, data);
  }
};

TEST_F(SaveTest, NewAccountsGetTheirPathNumberAndNotice) {
  TUserSetting peter = NewUser("peter;pete");
  // Records are numbered from 0 in the order they are saved, so peter is 0 and anna is 1.
  EXPECT_EQ(SaveNew(peter), 0);
  EXPECT_EQ(peter.Get(UserFields::MailBoxPath), "example.org/peter/");
  TUserSetting anna = NewUser("anna");
  anna.Set(UserFields::MailBoxPath, "elsewhere/anna/");
  EXPECT_EQ(SaveNew(anna), 1);
  // A path set by the caller is kept; the default made from domain and first alias fills in for an
  // empty one.
  EXPECT_EQ(Stored(1).Get(UserFields::MailBoxPath), "elsewhere/anna/");
  EXPECT_EQ(Stored(0).Get(TUserSetting::TrueDomainIndex), 1);
  EXPECT_EQ(saveCalls.Changes, (std::vector<std::string>{"example.org peter 3", "example.org anna 3"}));
  const std::string log = LogText(ltMaintenance);
  EXPECT_NE(log.find("admin created <peter@example.org>"), std::string::npos) << log;

  // No alias: nothing written, the reason logged.
  TUserSetting none = NewUser("");
  int32_t number = -1;
  EXPECT_FALSE(SaveAccount("example.org", none, number, "admin"));
  // The failed save must leave the number at -1, so the caller does not take the account for a
  // stored one.
  EXPECT_EQ(number, -1);
  EXPECT_NE(LogText(ltMaintenance).find(kSaveAliasEmpty), std::string::npos);
  TUserSetting read;
  // The two accounts hold records 0 and 1; a result of 0 for number 2 shows that nothing was
  // appended.
  EXPECT_EQ(ReadAccountRecord("example.org", read, 2), 0);
  // A number with no record behind it writes nothing either.
  number = 7;
  // Unlike -1, which appends, a number names an existing record. With two records stored, 7 must
  // be refused and not written past the end.
  EXPECT_FALSE(SaveAccount("example.org", anna, number, "admin"));
  EXPECT_EQ(ReadAccountRecord("example.org", read, 7), 0);
}

TEST_F(SaveTest, EachChangeIsNotifiedWithItsKindAndTheOldFirstAlias) {
  TUserSetting base = NewUser("peter;pete");
  const int32_t number = SaveNew(base);
  const struct {
    // The rows build on each other, since each starts from what the one before stored. Kind 0
    // leaves the aliases alone, 1 changes the list behind the same first alias and 2 changes the
    // first alias. The last row is reported as petra because the third has already renamed the
    // account.
    const char* Aliases;
    const char* Name;
    const char* Change;
  } kCases[] = {
      {"peter;pete", "Peter P", "example.org peter 0"},
      {"peter;pete;pp", "Peter P", "example.org peter 1"},
      {"petra;pete;pp", "Peter P", "example.org peter 2"},
      {"petra", "Peter P", "example.org petra 1"},
  };
  for (const auto& c : kCases) {
    // Cleared in each round, so the comparison sees one notice and would catch a second one.
    saveCalls.Changes.clear();
    TUserSetting a = Stored(number);
    a.Set(TUserSetting::Alias, c.Aliases);
    a.Set(TUserSetting::Name, c.Name);
    int32_t n = number;
    ASSERT_TRUE(SaveAccount("example.org", a, n, "admin")) << c.Aliases;
    EXPECT_EQ(n, number);
    EXPECT_EQ(saveCalls.Changes, std::vector<std::string>{c.Change}) << c.Aliases;
    EXPECT_EQ(Stored(number).Get(TUserSetting::Alias), c.Aliases);
  }
  EXPECT_NE(LogText(ltMaintenance).find("admin updated <petra@example.org>"), std::string::npos);
}

TEST_F(SaveTest, RenameMovesTheFolderThenTheRecordAndCarriesTheNameAlong) {
  TUserSetting peter = NewUser("peter;pete");
  const int32_t number = SaveNew(peter);
  PutFile(MailFolder("example.org/peter/1.imap"), "mail");
  TUserSetting group = Account(aaGroup, "team");
  group.Set(ListFields::MailingListFile, "example.org/team.txt");
  // peter is a member of this group, so the rename has a line to change, and anna's line shows
  // that the others are left alone.
  PutFile(config / "example.org/team.txt", "peter@example.org\r\nanna@example.org\r\n");
  SaveNew(group);
  groupware.ScriptWorkingGroupware();
  // Saving the two accounts may have left calls behind; both recorders are emptied so that the
  // lists below hold the rename alone.
  saveCalls.Calls.clear();
  groupware.Clear();

  TUserSetting renamed = Stored(number);
  renamed.Set(TUserSetting::Alias, "petra;pete");
  int32_t n = number;
  ASSERT_TRUE(SaveAccount("example.org", renamed, n, "admin"));
  // The default folder followed the name; the mail went with it.
  EXPECT_EQ(Stored(number).Get(UserFields::MailBoxPath), "example.org/petra/");
  EXPECT_EQ(Get(MailFolder("example.org/petra/1.imap")), "mail");
  EXPECT_FALSE(fs::exists(MailFolder("example.org/peter")));
  // The rewritten line gains a semicolon after the address, while the untouched line keeps its
  // exact bytes.
  EXPECT_EQ(Get(config / "example.org/team.txt"), "petra@example.org;\r\nanna@example.org\r\n");
  EXPECT_NE(Get(config / "example.org/renamed.dat").find("@peter@petra\r\n"), std::string::npos);
  EXPECT_EQ(saveCalls.Calls, (std::vector<std::string>{"senders peter@example.org petra@example.org",
                                                       "rss peter@example.org petra@example.org"}));
  // The rename of the owner needs a session, so it is framed by a login and a logout. At least
  // three commands are required first, because the lines below index into the list.
  const std::vector<std::string> commands = groupware.Commands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[0], std::string("LoginUser(gwadmin,") + kAdminPassword + ")");
  EXPECT_EQ(commands[1], "RenameOwner(session-1,peter@example.org,petra@example.org)");
  EXPECT_EQ(commands[2], "LogoutUser(session-1)");
  // The administrator's password goes to the groupware only.
  EXPECT_EQ(LogText(ltMaintenance).find(kAdminPassword), std::string::npos);

  // A folder the caller chose at the same time takes the mail; one that is
  // not the old name's default stays where it is.
  saveCalls.DirectoryDomains.insert("example.org");
  TUserSetting again = Stored(number);
  again.Set(TUserSetting::Alias, "pia");
  again.Set(UserFields::MailBoxPath, "elsewhere/pia/");
  n = number;
  ASSERT_TRUE(SaveAccount("example.org", again, n, "admin"));
  EXPECT_EQ(Stored(number).Get(UserFields::MailBoxPath), "elsewhere/pia/");
  EXPECT_EQ(Get(MailFolder("elsewhere/pia/1.imap")), "mail");
  EXPECT_EQ(saveCalls.Calls.back(), "control ldaprenameuserincache petra@example.org pia@example.org");
  TUserSetting third = Stored(number);
  // The stored path is elsewhere/pia/, not the default folder of pia, so a rename without a new
  // path leaves both the path and the mail where they are.
  third.Set(TUserSetting::Alias, "paula");
  n = number;
  ASSERT_TRUE(SaveAccount("example.org", third, n, "admin"));
  EXPECT_EQ(Stored(number).Get(UserFields::MailBoxPath), "elsewhere/pia/");
  EXPECT_EQ(Get(MailFolder("elsewhere/pia/1.imap")), "mail");
  EXPECT_EQ(saveCalls.Calls.back(), "control ldaprenameuserincache pia@example.org paula@example.org");
}

TEST_F(SaveTest, RenameWhoseFolderCannotMoveLeavesTheAccountAsItWas) {
  TUserSetting peter = NewUser("peter");
  const int32_t number = SaveNew(peter);
  PutFile(MailFolder("example.org/peter/1.imap"), "mine");
  // Another account's mail already lies where the new name's folder would go.
  PutFile(MailFolder("example.org/petra/2.imap"), "theirs");
  saveCalls.Changes.clear();
  // The groupware would answer, so an empty command list below means the rename stopped before
  // reaching it.
  groupware.ScriptWorkingGroupware();

  TUserSetting renamed = Stored(number);
  renamed.Set(TUserSetting::Alias, "petra");
  int32_t n = number;
  EXPECT_FALSE(SaveAccount("example.org", renamed, n, "admin"));
  const TUserSetting stored = Stored(number);
  // The folder is moved before the record is written, so a move that fails leaves the old name and
  // path on record. Had the record come first, the account would point at another account's mail.
  EXPECT_EQ(stored.Get(TUserSetting::Alias), "peter");
  EXPECT_EQ(stored.Get(UserFields::MailBoxPath), "example.org/peter/");
  EXPECT_EQ(Get(MailFolder("example.org/peter/1.imap")), "mine");
  EXPECT_EQ(Get(MailFolder("example.org/petra/2.imap")), "theirs");
  // Neither folder may be merged into the other: each still holds its own file and petra's has
  // gained none.
  EXPECT_FALSE(fs::exists(MailFolder("example.org/petra/1.imap")));
  EXPECT_TRUE(saveCalls.Changes.empty());
  EXPECT_TRUE(groupware.Commands().empty());
  EXPECT_FALSE(fs::exists(config / "example.org/renamed.dat"));
  EXPECT_NE(LogText(ltMaintenance).find("can not move the mailbox folder"), std::string::npos);
}

TEST_F(SaveTest, RefusedPasswordChangesKeepTheOldPasswordOrStopTheSave) {
  TLoadedLibrary library;
  ASSERT_TRUE(library.Load({test::kSyncLibrary})) << library.LastError();
  unsigned char (*change)(const char*, const char*) = nullptr;
  ASSERT_TRUE(library.Bind(change, "ChangePasswordEx"));
  // Sends the library password call to the real test library, where a non-zero answer means
  // accepted. The function pointer is captured by reference, so the hook is good for the length of
  // this test.
  saveCalls.Library = [&](const std::string&, const std::string& value, const std::string& password) {
    return change(value.c_str(), password.c_str()) != 0;
  };
  const struct {
    TAuthMode Mode;
    // The first flag is the directory's answer, the next two are arguments of SaveAccount, and the
    // last two become settings before the save.
    bool DirectoryAccepts, NoOutside, Abort, SkipAD, DontCache;
    const char* NewPassword;
    bool Saved;
    const char* Stored;
    // A refused push without Abort still saves the account but with the old password; with Abort
    // the save fails. Without a push, through SkipAD or NoOutside, the new password is stored
    // though the directory would refuse it. With DontCache an accepted password is still not
    // stored, and for a standard account Abort makes no difference.
    const char* Call;  // the push made, "" for none
  } kCases[] = {
      {amAD, true, false, false, false, false, "new-pw", true, "new-pw", "directory-password"},
      {amAD, false, false, false, false, false, "new-pw", true, "old-pw", "directory-password"},
      {amAD, false, false, true, false, false, "new-pw", false, "old-pw", "directory-password"},
      {amAD, false, false, false, true, false, "new-pw", true, "new-pw", ""},
      {amAD, false, true, false, false, false, "new-pw", true, "new-pw", ""},
      // The test library refuses passwords shorter than six characters.
      {amDLL, false, false, false, false, false, "new-pw", true, "new-pw", "library-password"},
      {amDLL, false, false, false, false, false, "short", true, "old-pw", "library-password"},
      {amDLL, false, false, true, false, false, "short", false, "old-pw", "library-password"},
      {amDLL, false, false, false, false, true, "new-pw", true, "old-pw", "library-password"},
      {amStandard, false, false, true, false, false, "new-pw", true, "new-pw", ""},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(i);
    // Each row gets its own account, numbered by its place in the table. The log checks below name
    // user1 and user2, so moving the first rows means changing those too.
    TUserSetting a = NewUser("user" + std::to_string(i++), c.Mode);
    a.Set(UserFields::AuthModeValue, "lib;login");
    const int32_t number = SaveNew(a);
    // The first save may have made calls of its own; the push looked for is the one made by the
    // password change.
    saveCalls.Calls.clear();
    saveCalls.DirectoryAccepts = c.DirectoryAccepts;
    ChangeSave([&](TAccountSaveSettings& s) { s.SkipADPasswordChange = c.SkipAD; });
    ChangeLogin([&](TLoginSettings& s) { s.DontCacheExternalPasswords = c.DontCache; });
    TUserSetting changed = Stored(number);
    changed.Set(UserFields::Password, c.NewPassword);
    int32_t n = number;
    EXPECT_EQ(SaveAccount("example.org", changed, n, "admin", c.NoOutside, c.Abort), c.Saved);
    EXPECT_EQ(Stored(number).Get(UserFields::Password), c.Stored);
    // Keeps the word before the first space, the kind of call, and drops its arguments. An empty
    // list gives "", which matches the rows that expect no push.
    const std::string call = saveCalls.Calls.empty() ? "" : saveCalls.Calls[0].substr(0, saveCalls.Calls[0].find(' '));
    EXPECT_EQ(call, c.Call);
  }
  const std::string log = LogText(ltMaintenance);
  EXPECT_NE(log.find(kSavePasswordRefused), std::string::npos);
  EXPECT_NE(log.find("Password of user1@example.org refused by the directory, the old password kept"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Password of user2@example.org refused by the directory, account not saved"),
            std::string::npos);
  EXPECT_NE(log.find("refused by the library"), std::string::npos);
  // No password reaches the log.
  EXPECT_EQ(log.find("new-pw"), std::string::npos);
  EXPECT_EQ(log.find("short"), std::string::npos);
}

TEST_F(SaveTest, UserFollowUpsWelcomeResponderActivityLayoutAndDirectory) {
  // Ties the domain to the message file, which is written beside it in the configuration folder.
  // Both exist before the manager is created.
  PutFile(config / "messages.dat", "example.org=hello.eml\n");
  PutFile(config / "hello.eml", "Subject: hi\r\n\r\nwelcome\r\n");
  SetWelcomeMessageManager(std::make_unique<TWelcomeMessageManager>());
  SetWelcomeSettings({true});
  ChangeSave([](TAccountSaveSettings& s) { s.DirectorySyncOnSave = true; });

  TUserSetting ann = NewUser("ann");
  // The field packs two numbers: 30 goes to the upper 16 bits and the lower half stays 0. With
  // this value the save is expected to leave active.dat in the account's folder.
  ann.Set(UserFields::ValidityReportDays_InactiveFor, 30 << 16);
  const int32_t number = SaveNew(ann);
  const std::string folder = MailFolder("example.org/ann/");
  EXPECT_EQ(Get(folder + "inbox/welcome.imap"), "Subject: hi\r\n\r\nwelcome\r\n");
  EXPECT_TRUE(fs::exists(folder + "active.dat"));
  TUserSetting remote = NewUser("remote");
  // This account uses a remote address, so no welcome message may be put in its local inbox.
  remote.Set(UserFields::UseRemoteAddress, true);
  SaveNew(remote);
  EXPECT_FALSE(fs::exists(MailFolder("example.org/remote/inbox/welcome.imap")));
  // The sync call for a new account ends with the domain; the later update adds the word "update",
  // so the two can be told apart.
  EXPECT_EQ(saveCalls.Calls, (std::vector<std::string>{"directory-sync ann ann example.org",
                                                       "directory-sync remote remote example.org"}));

  // Responder file: kept while a once/period responder keeps its text.
  const struct {
    uint8_t Respond;
    const char* Text;
    bool Kept;
  } kResponder[] = {{rOnce, "", true}, {rPeriod, "", true}, {rOnce, "away;2030", false}, {rAll, "away;2030", false}};
  for (const auto& c : kResponder) {
    // Written again in each round because a round may remove it. The rounds also build on the
    // stored record: the first two keep the empty text and so the file, the third changes the text
    // and loses it. The fourth repeats the text of the third, but with rAll the file goes all the
    // same.
    Put(folder + "respond.dat", "x");
    TUserSetting a = Stored(number);
    a.Set(UserFields::Respond, c.Respond);
    a.Set(UserFields::RespondWithValidity, c.Text);
    int32_t n = number;
    ASSERT_TRUE(SaveAccount("example.org", a, n, "admin"));
    EXPECT_EQ(fs::exists(folder + "respond.dat"), c.Kept) << int(c.Respond) << c.Text;
  }
  // An update gets no second welcome; a change of layout converts.
  fs::remove(folder + "inbox/welcome.imap");
  saveCalls.Calls.clear();
  TUserSetting pop = Stored(number);
  pop.Set(UserFields::AccountType, atPOP3);
  int32_t n = number;
  ASSERT_TRUE(SaveAccount("example.org", pop, n, "admin"));
  EXPECT_FALSE(fs::exists(folder + "inbox/welcome.imap"));
  // Two conversion calls are expected, the one marked "check" before the plain one, and the
  // directory sync after both.
  EXPECT_EQ(saveCalls.Calls, (std::vector<std::string>{"convert example.org/ann/ was-imap check",
                                                       "convert example.org/ann/ was-imap",
                                                       "directory-sync ann ann example.org update"}));
  // The manager and the settings were installed through free functions, so they are taken out
  // again for the tests that follow.
  SetWelcomeMessageManager(nullptr);
  SetWelcomeSettings({});
}

TEST_F(SaveTest, MemberAndOrganizerFilesFollowARenameInsideTheirFolder) {
  groupware.ScriptWorkingGroupware();
  TUserSetting list = Account(aaMailingList, "team");
  // Two files are named. After the rename to crew the first, which bears the old alias, becomes
  // crew.txt, and the second keeps its name and its place in the list.
  list.Set(ListFields::MailingListFile, "example.org/team.txt;example.org/team-sub.txt");
  PutFile(config / "example.org/team.txt", "anna@example.org\r\n");
  const int32_t listNumber = SaveNew(list);
  TUserSetting room = Account(aaResource, "room");
  room.Set(ResourceFields::ResourceOrganizersFile, "example.org/room.txt");
  PutFile(config / "example.org/room.txt", "anna@example.org\r\n");
  // The template beside the organizer file carries the room's name too and has to move with it, or
  // the renamed room would lose it.
  PutFile(config / "example.org/room.template.dat", "tpl");
  const int32_t roomNumber = SaveNew(room);

  TUserSetting a = Stored(listNumber);
  a.Set(TUserSetting::Alias, "crew");
  int32_t n = listNumber;
  ASSERT_TRUE(SaveAccount("example.org", a, n, "admin"));
  EXPECT_EQ(Stored(listNumber).Get(ListFields::MailingListFile), "example.org/crew.txt;example.org/team-sub.txt");
  EXPECT_EQ(Get(config / "example.org/crew.txt"), "anna@example.org\r\n");
  EXPECT_FALSE(fs::exists(config / "example.org/team.txt"));

  TUserSetting r = Stored(roomNumber);
  r.Set(TUserSetting::Alias, "hall");
  n = roomNumber;
  ASSERT_TRUE(SaveAccount("example.org", r, n, "admin"));
  EXPECT_EQ(Stored(roomNumber).Get(ResourceFields::ResourceOrganizersFile), "example.org/hall.txt");
  EXPECT_EQ(Get(config / "example.org/hall.txt"), "anna@example.org\r\n");
  EXPECT_EQ(Get(config / "example.org/hall.template.dat"), "tpl");

  // A new name that may not be a file name keeps the file where it is.
  for (const char* hostile : {"../../x", "a/b", "..", "a\\..\\b"}) {
    TUserSetting h = Stored(listNumber);
    h.Set(TUserSetting::Alias, hostile);
    n = listNumber;
    // The result is left open, as the save may accept or refuse such an alias. What counts is that
    // the member file keeps its name, its place and its content.
    SaveAccount("example.org", h, n, "admin");
    EXPECT_EQ(Stored(listNumber).Get(ListFields::MailingListFile), "example.org/crew.txt;example.org/team-sub.txt")
        << hostile;
    EXPECT_EQ(Get(config / "example.org/crew.txt"), "anna@example.org\r\n") << hostile;
    // Puts the alias back to crew, so each hostile name is tried from the same starting point.
    TUserSetting back = Stored(listNumber);
    back.Set(TUserSetting::Alias, "crew");
    n = listNumber;
    SaveAccount("example.org", back, n, "admin");
  }
  EXPECT_FALSE(fs::exists(config.Path() + "/../x"));
  EXPECT_FALSE(fs::exists(config / "x.txt"));

  // A member file named outside the configuration folder does not follow
  // a rename into it.
  const std::string outside = mail.Path() + "/secret.txt";
  PutFile(outside, "x@remote.net\r\n");
  TUserSetting far = Stored(listNumber);
  // Climbs out of the configuration folder and down into the mail folder, which works because the
  // two lie side by side. The path is stored first under the unchanged alias, so the next save is
  // a pure rename.
  far.Set(ListFields::MailingListFile, "../" + fs::path(mail.Path()).filename().string() + "/secret.txt");
  n = listNumber;
  ASSERT_TRUE(SaveAccount("example.org", far, n, "admin"));
  far = Stored(listNumber);
  far.Set(TUserSetting::Alias, "away");
  n = listNumber;
  SaveAccount("example.org", far, n, "admin");
  // The outside file must stay whole where it is, and no file with the new name may turn up in the
  // domain's configuration folder.
  EXPECT_EQ(Get(outside), "x@remote.net\r\n");
  EXPECT_FALSE(fs::exists(config / "example.org/away.txt"));
}

TEST_F(SaveTest, RenameGroupMemberKeepsAddressesAndReferencesApart) {
  // A line in brackets is a reference and a plain line an address. The old and the new name must
  // be of the same form, so the two mixed calls below fail, as does the one for a name that is not
  // in the file.
  PutFile(config / "example.org/team.txt", "peter@example.org\r\n[old@example.org]\r\n");
  TUserSetting group = Account(aaGroup, "team");
  group.Set(ListFields::MailingListFile, "example.org/team.txt");
  SaveNew(group);
  EXPECT_FALSE(RenameGroupMember("peter@example.org", "[new@example.org]"));
  EXPECT_FALSE(RenameGroupMember("[old@example.org]", "new@example.org"));
  EXPECT_FALSE(RenameGroupMember("nobody@example.org", "new@example.org"));
  // Three failed calls must leave the file byte for byte as it was; even the semicolon that a
  // successful rename adds would show here.
  EXPECT_EQ(Get(config / "example.org/team.txt"), "peter@example.org\r\n[old@example.org]\r\n");
  EXPECT_TRUE(RenameGroupMember("peter@example.org", "pete@example.org"));
  EXPECT_EQ(Get(config / "example.org/team.txt"), "pete@example.org;\r\n[old@example.org]\r\n");
}

TEST_F(SaveTest, ByAddressUpdatesTheHolderOrAppends) {
  TUserSetting peter = NewUser("peter;pete");
  SaveNew(peter);
  TUserSetting changed = Stored(0);
  changed.Set(TUserSetting::Name, "Peter Pan");
  ASSERT_TRUE(SaveAccountByAddress("pete@example.org", changed, "admin"));
  EXPECT_EQ(Stored(0).Get(TUserSetting::Name), "Peter Pan");
  TUserSetting anna = NewUser("anna");
  ASSERT_TRUE(SaveAccountByAddress("anna@example.org", anna, "admin"));
  EXPECT_EQ(Stored(1).Get(TUserSetting::Alias), "anna");
  EXPECT_FALSE(SaveAccountByAddress("", anna, "admin"));
  TUserSetting read;
  // The call with the empty address must not append either, so there is no record 2.
  EXPECT_EQ(ReadAccountRecord("example.org", read, 2), 0);
}

TEST_F(SaveTest, RenameStepsThatFailAreReportedAndTheOthersStillRun) {
  // Ends in a slash because the paths below are joined to it as plain text.
  const std::string archive = mail / "archive/";
  scopedSettings->ArchiveEnabled = true;
  scopedSettings->ArchivePath = archive;
  PutFile(archive + "example.org/peter/1.eml", "archived");
  PutFile(MailFolder("example.org/peter/1.imap"), "mail");
  TUserSetting peter = NewUser("peter");
  const int32_t number = SaveNew(peter);
  TUserSetting group = Account(aaGroup, "team");
  group.Set(ListFields::MailingListFile, "example.org/team.txt");
  PutFile(config / "example.org/team.txt", "peter@example.org\r\n");
  SaveNew(group);

  // The groupware gives no session: its owner keeps the old name, which is
  // reported, and every other step still runs.
  TUserSetting renamed = Stored(number);
  renamed.Set(TUserSetting::Alias, "petra");
  // RenameAccount is called directly, with the same mailbox path in both accounts, so the mail
  // stays in peter's folder. The result is false because one step failed, though the others were
  // done.
  EXPECT_FALSE(RenameAccount("example.org", "example.org", Stored(number), renamed));
  // The login brings no session, so neither the rename of the owner nor a logout follows.
  EXPECT_EQ(groupware.Commands(), std::vector<std::string>{std::string("LoginUser(gwadmin,") + kAdminPassword + ")"});
  EXPECT_EQ(Get(archive + "example.org/petra/1.eml"), "archived");
  EXPECT_EQ(Get(config / "example.org/team.txt"), "petra@example.org;\r\n");
  // The rss call that a rename with a working groupware makes after this one is missing here.
  EXPECT_EQ(saveCalls.Calls, std::vector<std::string>{"senders peter@example.org petra@example.org"});
  const std::string log = LogText(ltMaintenance);
  EXPECT_NE(log.find("no groupware session"), std::string::npos) << log;
  EXPECT_EQ(log.find(kAdminPassword), std::string::npos);

  // With the archive off its folder stays; a folder that cannot move stops
  // the rename before anything else.
  scopedSettings->ArchiveEnabled = false;
  // The groupware works again and the recorders are emptied, so empty lists after the next rename
  // show that its steps were not tried.
  groupware.ScriptWorkingGroupware();
  groupware.Clear();
  saveCalls.Calls.clear();
  PutFile(MailFolder("example.org/taken/x.imap"), "theirs");
  // Describes the account as petra, the name the archive and the group already carry, while the
  // record still gives peter's folder.
  TUserSetting old = Stored(number);
  old.Set(TUserSetting::Alias, "petra");
  TUserSetting taken = old;
  taken.Set(TUserSetting::Alias, "taken");
  // This time the paths differ, so the folder has to move, and the target already holds another
  // file. The move fails and the steps after it are left out.
  taken.Set(UserFields::MailBoxPath, "example.org/taken/");
  EXPECT_FALSE(RenameAccount("example.org", "example.org", old, taken));
  EXPECT_TRUE(groupware.Commands().empty());
  EXPECT_TRUE(saveCalls.Calls.empty());
  EXPECT_EQ(Get(MailFolder("example.org/peter/1.imap")), "mail");
  EXPECT_EQ(Get(archive + "example.org/petra/1.eml"), "archived");
}

TEST_F(SaveTest, PasswordChangesOfExistingAccountsAreRecorded) {
  ChangeLogin([](TLoginSettings& s) { s.PasswordChangeRecords = true; });
  TUserSetting ann = NewUser("ann");
  const int32_t number = SaveNew(ann);
  const std::string record = MailFolder("example.org/ann/") + kPasswordChangeFile;
  // Setting the first password is not a change, so a new account starts without the file.
  EXPECT_FALSE(fs::exists(record));
  // A save that leaves the password alone must not create the file either; the record depends on
  // the password differing from the stored one.
  TUserSetting same = Stored(number);
  int32_t n = number;
  ASSERT_TRUE(SaveAccount("example.org", same, n, "admin"));
  EXPECT_FALSE(fs::exists(record));
  TUserSetting changed = Stored(number);
  changed.Set(UserFields::Password, "brand-new");
  ASSERT_TRUE(SaveAccount("example.org", changed, n, "admin"));
  EXPECT_TRUE(fs::exists(record));
}

}  // namespace
}  // namespace gs
