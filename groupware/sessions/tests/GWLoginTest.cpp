/*
 * Tests logins, session owners, group rights and the addresses built for clients, from single
 * functions up to whole logins on a database. The server settings are global and are published
 * after a change, so tests must also put them back. LoginUser returns a session id,
 * GetSessionObject gives the live object for it, and calls such as SubstituteUser and LogoutUser
 * take the same id, also with a suffix after a dash. Logins come from three sources: the anonymous
 * user, the configured superuser and the account store, where a first login creates the owner that
 * other tests make with CreateOwner.
 */
#include "groupware/sessions/GWLogin.h"

#include <gtest/gtest.h>

#include <optional>

#include "Components/Lib/FileUnit.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitCore.h"
#include "db/AccountRecords.h"
#include "groupware/records/GWFolders.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "testsupport/ErrorLogCapture.h"
#include "versit/VersitUnitCard.h"

namespace gs {
namespace {

constexpr char kSuper[] = "gwadmin";
// The fixed hex responses in the tests below depend on this password and on kChallenge, so
// changing either means computing them again.
constexpr char kSuperPassword[] = "s3cret";
constexpr char kChallenge[] = "<c1@x>";

// What is set here stays in force after the test unless it is put back. In the login matrix below,
// mode 0 allows logins with sharing, mode 2 allows them without it, and mode 1 refuses them.
void SetServer(uint8_t Mode, const std::string& WebDAV, const std::string& FreeBusy) {
  MailServer().Set(TMailServer::GroupwareMode, Mode);
  MailServer().Set(TMailServer::GroupwareAdminUser, kSuper);
  MailServer().Set(TMailServer::GroupwareAdminPassword, kSuperPassword);
  MailServer().Set(TMailServer::CalendarWebDAVURL, WebDAV);
  MailServer().Set(TMailServer::CalendarFreeBusyURL, FreeBusy);
  PublishGroupwareSessionsSettings(MailServer());
}

TEST(GWOwnerURLTest, WebDAVAndFreeBusyAddresses) {
  // A copy, not a reference, because the next line changes the live object.
  const TMailServer saved = MailServer();
  SetServer(0, "https://dav.example.com:8443/some/path/", "");
  // Scheme, host and port are taken from the setting, and its own path is replaced by /webdav/.
  // Back slashes in the folder become slashes, an attachment goes below attachments/, and the
  // parts are percent-encoded, so "r&d 1.txt" ends as r%26d%201.txt. With Form set and the other
  // parts empty, the result is the user's attachments root with a closing slash.
  struct Case {
    std::string Folder, Item, Attachment;
    bool Form;
    std::string Expected;
  } cases[] = {
      {"Calendar\\Work", "abc", "", false, "https://dav.example.com:8443/webdav/a%20b%40x.org/Calendar/Work/abc"},
      {"Files", "i1", "r&d 1.txt", false,
       "https://dav.example.com:8443/webdav/attachments/a%20b%40x.org/Files/i1/r%26d%201.txt"},
      {"", "", "", true, "https://dav.example.com:8443/webdav/attachments/a%20b%40x.org/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetWebDAVURL("a b@x.org", c.Folder, c.Item, c.Attachment, c.Form), c.Expected) << c.Folder;
  EXPECT_EQ(GetFreeBusyURL("a b@x.org"), "https://dav.example.com:8443/freebusy/?a%20b%40x.org")
      << "no free/busy setting: the WebDAV host";
  SetServer(0, "https://dav.example.com/x", "http://fb.example.com/busy/");
  // The free/busy setting now wins over the WebDAV host, but its path /busy/ is still replaced by
  // /freebusy/.
  EXPECT_EQ(GetFreeBusyURL("ann@x.org"), "http://fb.example.com/freebusy/?ann%40x.org");
  // The checks above are EXPECT, which carry on after a failure, so this restore is reached; an
  // ASSERT before it could leave the test's settings in place.
  MailServer() = saved;
  PublishGroupwareSessionsSettings(MailServer());
}

// Method 0 compares the password itself, with case. Methods 1, 2 and 5 take a hex response, and
// the response for 1 is refused in upper case or under method 5. Methods 4 and 7 get the right
// password and still refuse it, so an unsupported method must not fall back to the plain
// comparison.
TEST(GWSuperUserTest, CredentialByMethod) {
  const TMailServer saved = MailServer();
  SetServer(0, "", "");
  // Expected responses computed by Python's hashlib and hmac.
  struct Case {
    int32_t Method;
    std::string Response;
    bool Accepted;
  } cases[] = {
      {0, kSuperPassword, true},
      {0, "S3CRET", false},
      {1, "f4d76361611c48ee1bf2ff0295d5cbb1", true},
      {1, "F4D76361611C48EE1BF2FF0295D5CBB1", false},
      {2, "48e851714fe41b3fadd0fc3751d3c69f", true},
      {5, "35abab02f8ff6ea5ffa5407ef201ec70cb289829", true},
      {5, "f4d76361611c48ee1bf2ff0295d5cbb1", false},
      {4, kSuperPassword, false},
      {7, kSuperPassword, false},
  };
  for (const Case& c : cases) {
    TUserSetting setting;
    // A name left in the setting shows that an accepted login clears the record before it sets
    // Admin.
    setting.Set(TUserSetting::Name, "left over");
    EXPECT_EQ(SuperUserAuthenticate(c.Method, c.Response, kChallenge, setting), c.Accepted) << c.Method;
    if (c.Accepted) {
      EXPECT_TRUE(setting.Get(UserFields::Admin));
      EXPECT_EQ(setting.Get(TUserSetting::Name), "");
    }
  }
  MailServer() = saved;
  PublishGroupwareSessionsSettings(MailServer());
}

class GWSessionSetUpTest : public ::testing::Test, public test::TSessionsFixture {
protected:
  void SetUp() override { SetServer(0, "https://dav.example.com/x", ""); }
  // Restoring here and not at the end of the test also covers a test that leaves early at an
  // ASSERT.
  void TearDown() override {
    MailServer() = FSaved;
    PublishGroupwareSessionsSettings(MailServer());
  }
  // Filled when the fixture object is built, which is before SetUp runs, so it holds the settings
  // from before the test.
  TMailServer FSaved = MailServer();
};

TEST_F(GWSessionSetUpTest, OwnerFillingEntriesAndTheBuiltCard) {
  TGWSessionRef s = Make();
  // This group, and the error code set further down, are planted so that the checks prove
  // InitSessionOwner clears what an earlier owner left.
  AddGroup(*s.Get(), "old", "g0");
  TUserSetting account;
  // The card built further down uses just the part before the semicolon and splits it at the blank
  // into Ann and Lee.
  account.Set(TUserSetting::Name, "Ann Lee;Sales");
  account.Set(TUserSetting::Alias, "ann;al");
  account.Set(UserFields::Admin, true);
  TOwnerParams params;
  params.TZID = "Europe/Prague";
  s->LastError = 7;
  InitSessionOwner(*s.Get(), "0123456789ab", "ann@example.com", params, account);
  EXPECT_TRUE(s->GroupSessions.empty());
  EXPECT_EQ(s->LastError, 0);
  EXPECT_TRUE(s->Admin);
  EXPECT_FALSE(s->AV) << "the switches are off by default";
  EXPECT_TRUE(s->IsTZ);
  EXPECT_EQ(s->OwnerParams.TZID, "Europe/Prague");
  EXPECT_EQ(s->OwnerID, "0123456789ab");

  // No zone id leaves the zone alone; an anonymous session is never admin.
  TGWSessionRef anon = Make();
  // Must be set before InitSessionOwner. The account is the same admin account as above, so this
  // flag is what keeps Admin false.
  anon->Anonymous = true;
  InitSessionOwner(*anon.Get(), "", "anyone", TOwnerParams(), account);
  EXPECT_FALSE(anon->IsTZ);
  EXPECT_FALSE(anon->Admin);

  TGroupRights rights;
  SetGroupRightsLevel(rights, 2, false);
  AddGroupSessionEntry(*s.Get(), std::string(200, 'g'), "0123456789ab", rights);
  ASSERT_EQ(s->GroupSessions.size(), 1u);
  const TGroupSession& entry = s->GroupSessions[0];
  EXPECT_EQ(entry.GroupID, std::string(127, 'g'));
  // The session id and a dash begin the entry's id; the login tests below pass ids of that form to
  // calls that expect a session.
  EXPECT_EQ(entry.GroupSessionID.rfind(s->SessionID + "-", 0), 0u);
  EXPECT_EQ(entry.Rights.Value, rights.Value);
  TGWSessionObject longID;
  // At 140 characters the cut at 127 falls inside the session id, so neither the dash nor what
  // follows it is left.
  longID.SessionID = std::string(140, 's');
  AddGroupSessionEntry(longID, "g", "", rights);
  EXPECT_EQ(longID.GroupSessions[0].GroupSessionID, std::string(127, 's')) << "ids cut at 127";

  TvCard card;
  // The card is parsed again, so the checks do not depend on how its lines are laid out. SetUp
  // gives no free/busy address, which is why FBURL shows the WebDAV host.
  ASSERT_TRUE(card.SetVersit(OwnCardFromAccount(s.Get())));
  EXPECT_EQ(card.FN, "Ann Lee");
  EXPECT_EQ(card.Name.GivenName, "Ann");
  EXPECT_EQ(card.Name.FamilyName, "Lee");
  ASSERT_EQ(card.Email.size(), 1u);
  EXPECT_EQ(card.Email[0].Email, "ann@example.com");
  EXPECT_EQ(card.FBURL, "https://dav.example.com/freebusy/?ann%40example.com");
  // Without a session the result must still parse as a card, just with no name or address.
  ASSERT_TRUE(card.SetVersit(OwnCardFromAccount(nullptr)));
  EXPECT_TRUE(card.FN.empty() && card.Email.empty());
}

class GWLoginTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    FreshTables({"GW_Owners", "GW_Groups", "GW_Folders", "GW_FolderRights"});
    SetServer(0, "http://dav.example.com/", "");
  }
  void TearDown() override {
    // A test may already have logged out some of these ids; LogoutUser then returns false, which
    // is harmless here.
    for (const std::string& id : FLoggedIn) LogoutUser(id);
    MailServer().Set(TMailServer::GroupwareMode, 0);
    PublishGroupwareSessionsSettings(MailServer());
  }
  // Keeps the id of a successful login for TearDown; a refused login returns an empty id and
  // leaves nothing to end. Info holds the method name and the challenge, divided by a bar, and
  // when empty the password is taken as plain text.
  std::string Login(const std::string& Email, const std::string& Password, const std::string& Info) {
    const std::string id = LoginUser(Email, Password, "127.0.0.1", Info);
    if (!id.empty()) FLoggedIn.push_back(id);
    return id;
  }
  // The empty folder id makes this a right on the group itself, which GetGroupUserRights looks up
  // below. The texts are pasted into the statement, so pass values without quotes.
  static void Right(const std::string& Group, const std::string& Email, int Right) {
    Exec("INSERT INTO GW_FolderRights (FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES ('" + Group + "', '', '" +
         Email + "', " + std::to_string(Right) + ")");
  }
  std::vector<std::string> FLoggedIn;
};

TEST_P(GWLoginTest, OwnerCreationAndLookups) {
  std::string owner;
  // The mixed case is deliberate: GetGroupOwner below returns the address in lower case, and a
  // lookup with another spelling finds the same owner.
  ASSERT_TRUE(CreateOwner("Ann@Example.com", nullptr, owner, kDefaultFoldersBasic, "", ""));
  EXPECT_EQ(owner.size(), 12u);
  EXPECT_EQ(Values("SELECT OwnDayStart FROM GW_Owners WHERE OWN_ID = '" + owner + "'"),
            (std::vector<std::string>{"8"}));
  EXPECT_EQ(Values("SELECT OwnDayEnd FROM GW_Owners"), (std::vector<std::string>{"16"}));
  EXPECT_EQ(GetEmailOwnerID("ANN@example.com", false), owner) << "looked up in lower case";
  const std::string group = GetPrimaryGroupID("ann@example.com", "");
  ASSERT_EQ(group.size(), 12u);
  EXPECT_FALSE(Values("SELECT FDR_ID FROM GW_Folders WHERE FDRGRP_ID = '" + group + "'").empty())
      << "default folders made";
  EXPECT_EQ(GetGroupOwner(group, true), "ann@example.com");
  EXPECT_EQ(GetGroupOwner(group, false), owner);
  EXPECT_EQ(GetGroupOwnerID(group), owner);

  // Ids with quotes cannot change the statements.
  EXPECT_EQ(GetGroupOwner("x' OR '1'='1", true), "");
  EXPECT_EQ(GetPrimaryGroupID("", "x' OR '1'='1"), "");
  EXPECT_EQ(GetEmailOwnerID("nobody@example.com", true), "");

  // The cache: the session's own id needs no query, others are cached.
  TGWSessionRef s = Make();
  s->OwnerID = owner;
  s->Email = "ann@example.com";
  std::string other;
  ASSERT_TRUE(CreateOwner("bob@example.com", nullptr, other, kDefaultFoldersBasic, "", ""));
  EXPECT_EQ(GetOwnerEmail(s.Get(), owner), "ann@example.com");
  // This lookup has to come before the row is deleted, because it fills the cache that the later
  // check reads. With no session there is no such cache, so the deleted owner then gives an empty
  // address.
  EXPECT_EQ(GetOwnerEmail(s.Get(), other), "bob@example.com");
  Exec("DELETE FROM GW_Owners WHERE OWN_ID = '" + other + "'");
  EXPECT_EQ(GetOwnerEmail(s.Get(), other), "bob@example.com") << "from the cache";
  EXPECT_EQ(GetOwnerEmail(nullptr, other), "");

  std::string carl;
  ASSERT_TRUE(CreateOwner("carl@example.com", nullptr, carl, kDefaultFoldersBasic, "", ""));
  // Declared before the cache built on it, so it is destroyed after the cache.
  TAnsiStringList lines;
  TOwnerEmailCache cache(lines);
  cache.AddEmail("A", "a@x.org");
  // "A" has no owner row, so its address can come only from AddEmail, and this call must keep it.
  // The other known ids are read from the database, and an unknown one gives an empty address.
  cache.AddOwnerIDs({"A", carl, owner, "unknown"});
  EXPECT_EQ(cache.GetEmail("A"), "a@x.org");
  EXPECT_EQ(cache.GetEmail(carl), "carl@example.com");
  EXPECT_EQ(cache.GetEmail(owner), "ann@example.com");
  EXPECT_EQ(cache.GetEmail("unknown"), "");
}

TEST_P(GWLoginTest, RightsPrecedenceAndTheOwnerRule) {
  std::string owner;
  ASSERT_TRUE(CreateOwner("ann@example.com", nullptr, owner, kDefaultFoldersBasic, "", ""));
  const std::string group = GetPrimaryGroupID("", owner);
  Right(group, "anyone", 1);
  // Stored in angle brackets but asked for without them, so the lookup has to match both forms.
  // Bob fits two rows and gets level 3 from his own; Eve has none and falls back to level 1 of
  // anyone.
  Right(group, "<bob@example.com>", 3);
  TGroupRights rights;
  EXPECT_TRUE(GetGroupUserRights("", group, "bob@example.com", rights, nullptr));
  EXPECT_EQ(rights.Value, RightsValueForLevel(3)) << "the own row beats anyone";
  EXPECT_FALSE(rights.Owner);
  EXPECT_TRUE(GetGroupUserRights("", group, "eve@example.com", rights, nullptr));
  EXPECT_EQ(rights.Value, RightsValueForLevel(1));
  EXPECT_FALSE(GetGroupUserRights("", "nogroup", "eve@example.com", rights, nullptr));

  TGWSessionRef s = Make();
  s->OwnerID = owner;
  s->Email = "ann@example.com";
  // Ann has no rights row of her own; she is the owner because the session's OwnerID owns the
  // group.
  EXPECT_TRUE(GetGroupUserRights("", group, "ann@example.com", rights, s.Get()));
  EXPECT_TRUE(rights.Owner);
  // A session whose address matches but that does not own the group gets
  // no owner rights.
  TGWSessionRef bob = Make();
  bob->OwnerID = "000000000000";
  bob->Email = "bob@example.com";
  EXPECT_TRUE(GetGroupUserRights("", group, "bob@example.com", rights, bob.Get()));
  EXPECT_FALSE(rights.Owner);
  EXPECT_EQ(rights.Value, RightsValueForLevel(3));
}

TEST_P(GWLoginTest, LoginMatrixLogoutAndSubstitution) {
  const std::string anyone = Login("", "", "");
  ASSERT_FALSE(anyone.empty());
  TGWSessionRef a = GetSessionObject(anyone, false, false);
  EXPECT_TRUE(a->Anonymous);
  EXPECT_EQ(a->Email, "anyone");
  EXPECT_TRUE(a->OwnerID.empty());
  EXPECT_TRUE(a->Sharing);
  EXPECT_FALSE(a->MeetingAllowed || a->Admin || a->Super);

  EXPECT_TRUE(Login(kSuper, "wrong", "").empty()) << "a refused superuser credential ends the login";
  // The password is right, but it is sent under a challenge method, so it must be refused and not
  // compared as plain text.
  EXPECT_TRUE(Login(kSuper, kSuperPassword, "DIGEST-MD5|" + std::string(kChallenge)).empty());
  // The third field after the challenge must not disturb the reading of the first two.
  const std::string super = Login(kSuper, "f4d76361611c48ee1bf2ff0295d5cbb1", "MD5|" + std::string(kChallenge) + "|x");
  ASSERT_FALSE(super.empty());
  // Refers to the live session, so the changes made by the calls below show here without fetching
  // it again.
  TGWSessionRef su = GetSessionObject(super, false, false);
  EXPECT_TRUE(su->Super && su->IgnoreDeferredActions && su->Admin && su->MeetingAllowed);

  // The superuser creates an owner and becomes it, once.
  EXPECT_EQ(CreateUser(anyone, "dora@example.com", 0), "");
  // The same code 2 comes back further down, once the superuser has become dora and may no longer
  // do this.
  EXPECT_EQ(a->LastError, 2);
  const std::string dora = CreateUser(super, "dora@example.com", kDefaultFoldersBasic);
  ASSERT_EQ(dora.size(), 12u);
  // A second call for the same address returns the existing id and makes no new owner.
  EXPECT_EQ(CreateUser(super, "dora@example.com", 0), dora);
  // A failed substitution sets LastError and leaves the session a superuser, so it can be tried
  // again.
  EXPECT_FALSE(SubstituteUser(super, "nobody@example.com"));
  EXPECT_EQ(su->LastError, 5);
  EXPECT_TRUE(su->Super);
  // Success clears Super, takes over dora's owner id and resets the error of the failed try. With
  // Super gone the repeated call is refused, so the change works one time per session.
  EXPECT_TRUE(SubstituteUser(super + "-group", "dora@example.com"));
  EXPECT_FALSE(su->Super);
  EXPECT_EQ(su->OwnerID, dora);
  EXPECT_EQ(su->LastError, 0);
  EXPECT_FALSE(SubstituteUser(super, "dora@example.com"));
  EXPECT_EQ(su->LastError, 2);

  // Transactions are found by session id, so this must run before the logout below.
  EXPECT_TRUE(BeginTransaction(super));
  EXPECT_TRUE(CommitTransaction(super));
  EXPECT_FALSE(BeginTransaction("unknown"));

  test::TErrorLogCapture log;
  // The reference su is still held here; logging out must end the lookup by id all the same.
  EXPECT_TRUE(LogoutUser(super + "-abc"));
  EXPECT_FALSE(LogoutUser(super));
  EXPECT_FALSE(GetSessionObject(super, true, false));

  // The modes change only at the end, because the steps above need logins with sharing, and mode 1
  // refuses even the superuser.
  SetServer(2, "", "");
  const std::string noSharing = Login("anyone", "", "");
  ASSERT_FALSE(noSharing.empty());
  EXPECT_FALSE(GetSessionObject(noSharing, false, false)->Sharing);
  SetServer(1, "", "");
  EXPECT_TRUE(Login("", "", "").empty());
  EXPECT_TRUE(Login(kSuper, kSuperPassword, "").empty()) << "groupware off refuses the superuser too";
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWLoginTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace
}  // namespace gs

namespace gs {
namespace {

// Accounts of the account store in the test's folder (users.cfg of one
// domain) against a groupware database on SQLite.
class GWAccountLoginTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    FreshTables({"GW_Owners", "GW_Groups", "GW_Folders"});
    FAccounts.emplace(tmp, "example.com");
    SetServer(0, "", "");
    TUserSetting bob;
    bob.Set(TUserSetting::Attribute, aaUser);
    bob.Set(TUserSetting::Name, "Bob Stone");
    bob.Set(TUserSetting::Alias, "bob;robert");
    bob.Set(UserFields::Password, "pw1");
    // A fatal failure in SetUp keeps the test body from running, so no login is tried without the
    // account.
    ASSERT_GE(WriteAccountRecord("example.com", bob, -1), 0);
  }
  void TearDown() override {
    // Sessions end before the account store they logged in from is taken down.
    for (const std::string& id : FLoggedIn) LogoutUser(id);
    FAccounts.reset();
  }
  std::string Login(const std::string& Email, const std::string& Password) {
    const std::string id = LoginUser(Email, Password, "127.0.0.1", "");
    if (!id.empty()) FLoggedIn.push_back(id);
    return id;
  }
  // Optional, so that the store can be built in SetUp from the test's folder and removed in
  // TearDown while the fixture still exists.
  std::optional<test::TOneDomainAccounts> FAccounts;
  std::vector<std::string> FLoggedIn;
};

TEST_P(GWAccountLoginTest, FirstLoginCreatesTheOwnerAndAnAliasFindsIt) {
  const std::string first = Login("robert@example.com", "pw1");
  ASSERT_FALSE(first.empty());
  TGWSessionRef s = GetSessionObject(first, false, false);
  EXPECT_EQ(s->Email, "bob@example.com") << "the primary address";
  ASSERT_EQ(s->OwnerID.size(), 12u);
  EXPECT_FALSE(s->Super || s->Anonymous);
  EXPECT_EQ(GetPrimaryGroupID("bob@example.com", "").size(), 12u);
  // With true the alias leads to the owner of the primary address; with false it finds nothing, as
  // the owner was stored under bob.
  EXPECT_EQ(GetEmailOwnerID("robert@example.com", true), s->OwnerID) << "an alias resolves to its owner";
  EXPECT_EQ(GetEmailOwnerID("robert@example.com", false), "");

  const std::string again = Login("bob@example.com", "pw1");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(GetSessionObject(again, false, false)->OwnerID, s->OwnerID);
  // Two logins under different addresses have left one owner row, so the second found the owner
  // and did not create another.
  EXPECT_EQ(Values("SELECT COUNT(*) FROM GW_Owners"), (std::vector<std::string>{"1"}));

  EXPECT_TRUE(Login("bob@example.com", "wrong").empty()) << "refused by the account store";

  const std::string group = GetPrimaryGroupID("", s->OwnerID);
  // The suffix after the session id is ignored. An empty group id is answered with true, the id of
  // no existing group with false.
  EXPECT_TRUE(IsGroupOwner(first + "-x", group));
  EXPECT_FALSE(IsGroupOwner(first, "000000000000"));
  EXPECT_TRUE(IsGroupOwner(first, ""));

  // Both sessions belong to the same owner, so this shows that logout goes by session id and not
  // by owner.
  EXPECT_TRUE(LogoutUser(first + "-x"));
  EXPECT_FALSE(LogoutUser(first)) << "already ended";
  EXPECT_FALSE(GetSessionObject(first, true, false));
  EXPECT_TRUE(GetSessionObject(again, false, false)) << "other sessions stay";
}

// SetUp of this fixture has no check for a skipped database, so a kind that may be skipped needs
// one before it is added here.
INSTANTIATE_TEST_SUITE_P(Kinds, GWAccountLoginTest, ::testing::Values(kSQLite), test::kSessionDBKindName);

}  // namespace
}  // namespace gs
