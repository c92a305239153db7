// The server's own directory of its user accounts, against a real slapd
// configured through "ldap/slapd.conf" in a test installation folder: the
// base template, RDN escaping, the entry lines, the configuration reader
// (kept values, repeated keys, quotes), and accounts added, replaced,
// renamed, deleted, skipped and bypassed, read back with ldapsearch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "Components/Lib/ThreadLocks.h"
#include "platform/PrivateFile.h"
#include "accounts/AccountUnitSave.h"
#include "sync/LDAPSyncAccounts.h"
#include "sync/SyncAccountSaveCalls.h"
#include "sync/SyncSettings.h"
#include "sync/tests/DirectoryPeer.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

using TStrings = std::vector<std::string>;

// Builds the setting in memory with only these three fields set. Both name and aliases may be
// lists split by ";", whose first part forms the entry's RDN. The kind matters because a group is
// not published.
TUserSetting Account(const std::string& name, const std::string& aliases, TAliasAttribute kind = aaUser) {
  TUserSetting a;
  a.Set(TUserSetting::Attribute, kind);
  a.Set(TUserSetting::Name, name);
  a.Set(TUserSetting::Alias, aliases);
  return a;
}

// The "name: value" lines of an entry text, CR LF removed.
TStrings Lines(const std::string& text) {
  TAnsiStringArray lines;
  SplitToArray(text, '\n', lines, false);
  TStrings out;
  for (std::string& l : lines) {
    // The CR goes before the test for emptiness, so a line holding nothing but CR is dropped as
    // well.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

TEST(DirectoryPublishNames, BaseTemplateExpansion) {
  struct TCase {
    std::string Template, Domain, Base;
  };
  // Placeholders match in lower case only, and an unknown spelling stays in the text. With an
  // empty domain "%domain_dc%" still gives "dc=" and "%domain%" gives nothing, hence "o=x,dc=,".
  const TCase cases[] = {
      {"o=mail,%domain_dc%", "example.com", "o=mail,dc=example,dc=com"},
      {"ou=%domain%,%domain_dc%", "a.example.com", "ou=a.example.com,dc=a,dc=example,dc=com"},
      {"o=x,%domain_dc%,%domain%", "", "o=x,dc=,"},
      {"o=%DOMAIN%,%Domain_DC%", "example.com", "o=%DOMAIN%,%Domain_DC%"},
      {"", "example.com", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(ExpandBaseDN(c.Template, c.Domain), c.Base) << c.Template;
}

TEST(DirectoryPublishNames, RDNValuesEscaped) {
  struct TCase {
    std::string Name, Alias, RDN;
  };
  const TCase cases[] = {
      {"Ann Lee;Sales", "ann;al", "cn=Ann Lee+mail=ann@example.com"},
      {"Lee, Ann", "ann", "cn=Lee\\, Ann+mail=ann@example.com"},
      {"A+B=C", "a+b", "cn=A\\+B\\=C+mail=a\\+b@example.com"},
      {"#1 ", "x", "cn=\\#1\\ +mail=x@example.com"},
      {" Lead", " lead ;x", "cn=\\ Lead+mail=lead@example.com"},
  };
  for (const TCase& c : cases) EXPECT_EQ(BuildAccountRDN(c.Alias, "example.com", c.Name), c.RDN) << c.Name;
}

TEST(DirectoryPublishNames, EntryLinesCannotAddAttributes) {
  // A raw CR LF in the name would end its line and let the rest pass as an attribute of its own.
  // The alias list covers trimming (" ev ") and the empty item that ends it.
  const TStrings lines = Lines(BuildAccountEntry(Account("Eve\r\nuserPassword: x", "eve; ev ;;late"), "a.org", true));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "objectClass: inetOrgPerson");
  // rfind from position 0 is a prefix test: the text may still occur inside another value, but
  // must not start a line.
  for (const std::string& l : lines) EXPECT_NE(l.rfind("userPassword", 0), 0u) << l;
  // Aliases after an empty one are not published.
  TStrings mails;
  for (const std::string& l : lines)
    if (l.rfind("mail: ", 0) == 0) mails.push_back(l.substr(6));
  EXPECT_EQ(mails, (TStrings{"eve@a.org", "ev@a.org"}));
}

class DirectoryPublishTest : public test::DirectoryPeerTest {
protected:
  void SetUp() override {
    test::DirectoryPeerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the peer is used.
    if (IsSkipped() || HasFatalFailure()) return;
    MailServer().Set(TMailServer::MaintenanceLogMode, 1);  // errors too
    PublishMailServerSettings();
    FSavedInstall = InstallPath();
    SetInstallPath(FConfig.Path() + "/");
    // The entry before ";" is the one the publishing connects to. It carries the port of the
    // test's slapd.
    FSettings->ServerHostSetting = "127.0.0.1:" + std::to_string(FPeer->Server().Port()) + ";other.host";
    // The unit is restarted once the install path and host are in place, and before the first
    // slapd.conf is written.
    FinalizeLDAPSyncAccounts();
    InitializeLDAPSyncAccounts();
    WriteSlapdConf("suffix \"%domain_dc%\"\nrootdn\t\"" + FPeer->Setup().AdminDN(0) + "\"\nrootpw\t\"" + FPeer->Setup().Password +
                       "\"\n",
                   0);
  }
  void TearDown() override {
    // With a peer error SetUp stopped before it filled FSavedInstall, so there is no install path
    // to put back.
    if (FPeer->Error().empty()) {
      SetInstallPath(FSavedInstall);
      FinalizeLDAPSyncAccounts();
      InitializeLDAPSyncAccounts();
    }
    test::DirectoryPeerTest::TearDown();
    // This has to follow the base TearDown, which puts the saved record back: the sync settings
    // are published from that record. It also undoes the settings of a test that stopped before
    // its own reset.
    PublishSyncSettings(MailServer());
  }

  std::string SlapdFile() const { return FConfig / "ldap/slapd.conf"; }
  // A test that rewrites the file passes a new number of seconds, as the reader keeps its values
  // while the file looks unchanged. Two writes within one second could otherwise carry the same
  // time. SetUp uses 0.
  void WriteSlapdConf(const std::string& text, int seconds) {
    std::filesystem::create_directories(FConfig / "ldap");
    test::Put(SlapdFile(), text);
    const utimbuf times{1700000000 + seconds, 1700000000 + seconds};
    ASSERT_EQ(utime(SlapdFile().c_str(), &times), 0);
  }

  static std::string DN(const std::string& rdn) { return rdn + ",dc=example,dc=com"; }
  TStrings Values(const std::string& dn, const std::string& name) { return test::ValuesOf(Read(dn), name); }

  test::TScopedSettings FSettings;
  std::string FSavedInstall;
};

TEST_F(DirectoryPublishTest, SlapdConfValuesKeptWhileUnchanged) {
  // One file for several reading rules: the "#" line is ignored, blanks before a key are allowed,
  // keys match in either case, and the later "SUFFIX" wins over "suffix". Quotes are removed but
  // the space inside them stays, so the password is "p w".
  WriteSlapdConf("# rootpw commented\n\tsuffix  o=first\nSUFFIX\t \"o=last\" \nrootdn cn=a\nrootpw\t\"p w\"\n\nother x\n", 2);
  TLDAPInfo info;
  {
    // The caller takes this lock around ReadSlapdConf as well as GetLocalLDAPInfo. The block
    // releases it before the loop below takes it again.
    TThreadLockGuard lock(kLDAPPublishThreadLock, kLDAPPublishLockTag);
    EXPECT_TRUE(ReadSlapdConf(SlapdFile(), info));
    EXPECT_EQ(info.Base, "o=last");
    EXPECT_EQ(info.User, "cn=a");
    EXPECT_EQ(info.Pass, "p w");
    EXPECT_EQ(info.Server, "127.0.0.1:" + std::to_string(FPeer->Server().Port()));
    TLDAPInfo again;
    // False here means "unchanged", not "failed", and the structure passed in is left untouched. A
    // caller must therefore hold on to the values of the first read itself.
    EXPECT_FALSE(ReadSlapdConf(SlapdFile(), again));
    EXPECT_TRUE(again.Base.empty());
  }
  // Through the kept values: an unchanged file still gives them.
  WriteSlapdConf("suffix o=kept\nrootdn cn=k\n", 4);
  // The first pass reads the rewritten file, the second is answered from the kept values; both
  // must give the new user, not "cn=a" from before.
  for (int call = 0; call < 2; ++call) {
    TThreadLockGuard lock(kLDAPPublishThreadLock, kLDAPPublishLockTag);
    const TLDAPInfo kept = GetLocalLDAPInfo();
    EXPECT_EQ(kept.Base, "o=kept") << call;
    EXPECT_EQ(kept.User, "cn=k") << call;
  }
  std::filesystem::remove(SlapdFile());
  TThreadLockGuard lock(kLDAPPublishThreadLock, kLDAPPublishLockTag);
  // A file that has gone is not covered by the kept values: the base comes back empty.
  EXPECT_TRUE(GetLocalLDAPInfo().Base.empty());
}

TEST_F(DirectoryPublishTest, AccountAddedReplacedRenamedAndDeleted) {
  const TUserSetting ann = Account("Ann Lee, Sales;x", "ann;a.lee");
  EXPECT_TRUE(SyncAccountToLDAP(ann, ann, "example.com", lstAdd));
  // The comma is escaped only in the DN; the cn value read back below holds it plain.
  const std::string annDN = DN("cn=Ann Lee\\, Sales+mail=ann@example.com");
  EXPECT_EQ(Values(annDN, "mail"), (TStrings{"ann@example.com", "a.lee@example.com"}));
  EXPECT_EQ(Values(annDN, "cn"), TStrings{"Ann Lee, Sales"});
  // The inetOrgPerson class requires an sn, so slapd would refuse an entry without one. Only its
  // presence is checked, not its value.
  EXPECT_EQ(Values(annDN, "sn").size(), 1u);
  // A second save takes the unchanged file's kept values.
  const TUserSetting annMore = Account("Ann Lee, Sales", "ann;a.lee;al");
  // "Ann Lee, Sales;x" and "Ann Lee, Sales" have the same first part, and the first alias is still
  // "ann". Both accounts thus lead to one DN, and the entry is replaced in place, not renamed.
  EXPECT_TRUE(SyncAccountToLDAP(ann, annMore, "example.com", lstModify));
  EXPECT_EQ(Values(annDN, "mail"), (TStrings{"ann@example.com", "a.lee@example.com", "al@example.com"}));

  // Renamed: the old entry is gone, the new one replaced.
  const TUserSetting renamed = Account("#Ann + Co", "anna;al");
  // The old account must be the one last published, because its name and first alias give the DN
  // to delete. Here both parts of the RDN change.
  EXPECT_TRUE(SyncAccountToLDAP(annMore, renamed, "example.com", lstModify));
  const std::string newDN = DN("cn=\\#Ann \\+ Co+mail=anna@example.com");
  EXPECT_TRUE(Read(annDN).empty());
  EXPECT_EQ(Values(newDN, "mail"), (TStrings{"anna@example.com", "al@example.com"}));
  EXPECT_EQ(Values(newDN, "cn"), TStrings{"#Ann + Co"});

  EXPECT_TRUE(SyncAccountToLDAP(renamed, renamed, "example.com", lstDelete));
  EXPECT_TRUE(Read(newDN).empty());
  // Logged looks for this text letter by letter, so it must follow the log's own spelling. The
  // account appears by its first alias, and the word after "ann" keeps a line about "anna" from
  // matching.
  EXPECT_TRUE(Logged(ltMaintenance, "AD synchronization of ann suceeded."));
  EXPECT_FALSE(Logged(ltMaintenance, FPeer->Setup().Password));
}

TEST_F(DirectoryPublishTest, ModifyOfAMissingEntryAddsIt) {
  const TUserSetting bob = Account("Bob", "bob");
  EXPECT_TRUE(SyncAccountToLDAP(bob, bob, "example.com", lstModify));
  EXPECT_EQ(Values(DN("cn=Bob+mail=bob@example.com"), "mail"), TStrings{"bob@example.com"});
  // A rename whose old entry is missing: the new one is added, and the
  // change fails on the old entry's delete.
  EXPECT_FALSE(SyncAccountToLDAP(Account("Gone", "gone"), Account("Back", "back"), "example.com", lstModify));
  // The false result above does not mean that nothing was written: the new entry stays in the
  // directory.
  EXPECT_EQ(Values(DN("cn=Back+mail=back@example.com"), "mail"), TStrings{"back@example.com"});
}

TEST_F(DirectoryPublishTest, PrimaryAddressOnlySwitch) {
  MailServer().Set(TMailServer::LDAPSyncPrimaryAliasOnly, true);
  PublishSyncSettings(MailServer());
  const TUserSetting cy = Account("Cy", "cy;c2;c3");
  const bool published = SyncAccountToLDAP(cy, cy, "example.com", lstAdd);
  MailServer().Set(TMailServer::LDAPSyncPrimaryAliasOnly, false);
  PublishSyncSettings(MailServer());
  EXPECT_TRUE(published);
  // Only the first alias becomes a mail value; "c2" and "c3" are left out.
  EXPECT_EQ(Values(DN("cn=Cy+mail=cy@example.com"), "mail"), TStrings{"cy@example.com"});
}

TEST_F(DirectoryPublishTest, SkippedAccountsAndBypassList) {
  // Other kinds and empty display names: nothing, not even a log line.
  EXPECT_FALSE(SyncAccountToLDAP(Account("Team", "team", aaGroup), Account("Team", "team", aaGroup), "example.com",
                                 lstAdd));
  // The name's first part is empty, which counts as no display name although "x" follows the ";".
  EXPECT_FALSE(SyncAccountToLDAP(Account(";x", "noname"), Account(";x", "noname"), "example.com", lstAdd));
  // The text stops at the alias, so a line of success, failure or refusal would each be found.
  EXPECT_FALSE(Logged(ltMaintenance, "synchronization of team"));
  EXPECT_FALSE(Logged(ltMaintenance, "synchronization of noname"));

  // The bypass list holds whole addresses, one a line, compared with the first alias at the
  // domain. It takes effect without a restart of the unit.
  test::Put(FConfig / "ldapbypass.dat", "someone@else.org\nsecret@example.com\n");
  const TUserSetting secret = Account("Secret", "secret");
  EXPECT_FALSE(SyncAccountToLDAP(secret, secret, "example.com", lstAdd));
  EXPECT_TRUE(Logged(ltMaintenance, "AD synchronization of secret was not performed"));
  // Searched by address over the whole tree, so an entry under an unexpected RDN would be found
  // too.
  EXPECT_TRUE(Search("dc=example,dc=com", "sub", "(mail=secret@example.com)").empty());

  // Through the account save calls served at the unit's start-up.
  InitializeSyncAccountSaveCalls();
  AccountSaveCalls().SyncAccountToDirectory(Account("Dee", "dee"), Account("Dee", "dee"), "example.com", false);
  FinalizeSyncAccountSaveCalls();
  EXPECT_EQ(Values(DN("cn=Dee+mail=dee@example.com"), "mail"), TStrings{"dee@example.com"});
}

TEST_F(DirectoryPublishTest, BindDNSettingTakesItsSecretsFile) {
  // The server's own configuration names a DN that cannot bind.
  WriteSlapdConf("suffix %domain_dc%\nrootdn cn=nobody,dc=example,dc=com\nrootpw wrong\n", 6);
  // The setting replaces the configuration's rootdn and rootpw, while the suffix still comes from
  // slapd.conf.
  MailServer().Set(TMailServer::LDAPSyncBindDN, FPeer->Setup().AdminDN(0));
  PublishSyncSettings(MailServer());
  const std::string secrets = FConfig / "ldapbind.secret";
  const TUserSetting fay = Account("Fay", "fay");
  const std::string fayDN = DN("cn=Fay+mail=fay@example.com");

  // Missing, open to others, empty: nothing is sent.
  EXPECT_FALSE(SyncAccountToLDAP(fay, fay, "example.com", lstAdd));
  test::Put(secrets, FPeer->Setup().Password + "\n");
  // Read access for the group is enough to have the file refused, though its password is right.
  ASSERT_EQ(chmod(secrets.c_str(), 0640), 0);
  EXPECT_FALSE(SyncAccountToLDAP(fay, fay, "example.com", lstAdd));
  ASSERT_TRUE(WritePrivateFile(secrets, "\n" + FPeer->Setup().Password));
  // The file is private now, but its first line is empty, and the password on the second is not
  // used instead.
  EXPECT_FALSE(SyncAccountToLDAP(fay, fay, "example.com", lstAdd));
  EXPECT_TRUE(Read(fayDN).empty());
  // Checked once after the three refusals, so it shows that the refusal is logged with the file's
  // path, not that each one was.
  EXPECT_TRUE(Logged(ltMaintenance, std::string(kLDAPBindSecretRefusedText) + secrets));

  // Only the first line is the password.
  ASSERT_TRUE(WritePrivateFile(secrets, FPeer->Setup().Password + "\r\nnot this"));
  // The CR LF is not part of the password, or this bind would fail.
  EXPECT_TRUE(SyncAccountToLDAP(fay, fay, "example.com", lstAdd));
  EXPECT_EQ(Values(fayDN, "mail"), TStrings{"fay@example.com"});
  EXPECT_FALSE(Logged(ltMaintenance, FPeer->Setup().Password));

  // Without the setting the configuration's DN binds again, and fails.
  MailServer().Set(TMailServer::LDAPSyncBindDN, "");
  PublishSyncSettings(MailServer());
  // A delete shows the failure well: had the bind worked, the entry added above would be gone.
  EXPECT_FALSE(SyncAccountToLDAP(fay, fay, "example.com", lstDelete));
  EXPECT_FALSE(Read(fayDN).empty());
}

TEST_F(DirectoryPublishTest, AnotherServerComesFromTheSettings) {
  // This host's name leads nowhere and its configuration names a DN that
  // cannot bind: only the settings reach the directory.
  FSettings->ServerHostSetting = "127.0.0.1:1";
  WriteSlapdConf("suffix dc=nowhere\nrootdn cn=nobody,dc=example,dc=com\nrootpw wrong\n", 7);
  MailServer().Set(TMailServer::LDAPSyncServer, "ldap://127.0.0.1:" + std::to_string(FPeer->Server().Port()));
  // The base setting is a template like the suffix in slapd.conf, here giving "dc=example,dc=com"
  // in place of "dc=nowhere".
  MailServer().Set(TMailServer::LDAPSyncBase, "%domain_dc%");
  MailServer().Set(TMailServer::LDAPSyncBindDN, FPeer->Setup().AdminDN(0));
  PublishSyncSettings(MailServer());
  // No line end follows the password here; the end of the file closes the first line as well.
  ASSERT_TRUE(WritePrivateFile(FConfig / "ldapbind.secret", FPeer->Setup().Password));
  const TUserSetting gus = Account("Gus", "gus");
  const std::string gusDN = DN("cn=Gus+mail=gus@example.com");
  EXPECT_TRUE(SyncAccountToLDAP(gus, gus, "example.com", lstAdd));
  EXPECT_EQ(Values(gusDN, "mail"), TStrings{"gus@example.com"});

  // Without the bind DN the server is asked with no password, which may
  // not write.
  MailServer().Set(TMailServer::LDAPSyncBindDN, "");
  PublishSyncSettings(MailServer());
  EXPECT_FALSE(SyncAccountToLDAP(gus, gus, "example.com", lstDelete));
  EXPECT_FALSE(Read(gusDN).empty());

  MailServer().Set(TMailServer::LDAPSyncServer, "");
  MailServer().Set(TMailServer::LDAPSyncBase, "");
  PublishSyncSettings(MailServer());
}

TEST_F(DirectoryPublishTest, DomainSwitchLetsTheBindGoWithoutTLS) {
  // The client trusts no certificate here, so StartTLS fails on ldap://.
  LDAPSetSettings({true, std::string()});
  const TUserSetting gus = Account("Gus", "gus");
  // Without a switch for the domain TLS is required, so the bind password is not sent and the
  // account is not published.
  EXPECT_FALSE(SyncAccountToLDAP(gus, gus, "example.com", lstAdd));
  // Another domain's switch does not count.
  test::Put(FConfig / "syncad.dat",
            "<DOMAINS><ITEM><DOMAIN>generic.org</DOMAIN><REQUIRETLS>0</REQUIRETLS></ITEM></DOMAINS>");
  EXPECT_FALSE(SyncAccountToLDAP(gus, gus, "example.com", lstAdd));
  EXPECT_TRUE(Read(DN("cn=Gus+mail=gus@example.com")).empty());

  test::Put(FConfig / "syncad.dat",
            "<DOMAINS><ITEM><DOMAIN>example.com</DOMAIN><REQUIRETLS>0</REQUIRETLS></ITEM></DOMAINS>");
  // The restart lets the unit take up the rewritten syncad.dat, whose switch now belongs to the
  // account's own domain.
  FinalizeLDAPSyncUnit();
  InitializeLDAPSyncUnit();
  EXPECT_TRUE(SyncAccountToLDAP(gus, gus, "example.com", lstAdd));
  EXPECT_EQ(Values(DN("cn=Gus+mail=gus@example.com"), "mail"), TStrings{"gus@example.com"});
}

}  // namespace
}  // namespace gs
