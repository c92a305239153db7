// Voicemail synchronisation runs against the scripted voicemail server
// stand-in (its state set by the test before each run), real mailboxes of
// the embedded IMAP store and the single-inbox tables in an SQLite file:
// first runs, the outcome of every combination of both sides' changes,
// folders renamed or removed in the mailbox, restricted and full runs with
// the push subscription, account matching, and the LDAP export lines.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "crypto/MD5.h"
#include "db/AccountRecords.h"
#include "db/DBMainUnit.h"
#include "imap/tests/MailboxTestSupport.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitLog.h"
#include "sync/CiscoCUCMHelper.h"
#include "sync/LDAPSyncUnit.h"
#include "sync/SingleInboxSynchronizer.h"
#include "sync/tests/PhoneSystemPeerTest.h"
#include "versit/LDAPUnit.h"
#include "testsupport/DBTestSupport.h"
#include "testsupport/DirectoryServers.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

using test::JSONText;

// A voicemail message on the server: its id and whether it was read.
struct TVoice {
  std::string Id;
  bool Read = false;
};

std::string Reply(int status, const std::string& body) {
  return "{\"status\": " + std::to_string(status) + ", \"body\": " + JSONText(body) + "}";
}

class SingleInboxSyncTest : public test::PhoneSystemPeerTestOn<test::MailboxTest> {
protected:
  void SetUp() override {
    PhoneSystemPeerTestOn::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    FServer->TempPath = Dir / "temp/";
    FServer->CurrentServiceType = stSMTP;
    // The owner id of file storage is the mailbox name.
    for (const char* alias : {"alice", "bob"}) {
      TUserSetting user;
      ASSERT_TRUE(GetAccountSetting(std::string(alias) + "@example.org", user));
      user.Set(UserFields::MailBox, alias);
      ASSERT_GE(WriteAccountRecord("example.org", user, FindAccountRecordIndex("example.org", alias)), 0);
    }
    Settings.Enabled = true;
    Settings.SingleInboxEnabled = true;
    DBText = Dir / "singleinbox.db;;;;7;3";
    Settings.SyncDBConnection = DBText;
    Settings.SingleInboxHost = Host;
    Settings.SingleInboxUser = "vm";
    Settings.SingleInboxPassword = "vm-pw";
    Settings.SingleInboxPushURL = "https://mail.example.org/cisco";
    Settings.CAFile = test::TTestCertificates::Get().CA;
    Settings.TKSource = tuiAnyAlias;
    MailServer().Set(TMailServer::CiscoSyncLogMode, 1);
    MailServer().Set(TMailServer::LogPath, Dir / "logs/");
    PublishMailServerSettings();
    ASSERT_TRUE(CiscoHelper());
  }

  // The server's state for the next run: the users, alice's inbox (and
  // bob's, when given), every message's download, change and deletion.
  void Serve(const std::vector<TVoice>& inbox, const std::vector<TVoice>& bobInbox = {},
             const std::string& users = "<User><Alias>alice</Alias><ObjectId>obj-a</ObjectId></User>"
                                        "<User><Alias>bob</Alias><ObjectId>obj-b</ObjectId></User>"
                                        "<User><Alias>nobody</Alias><ObjectId>obj-n</ObjectId></User>") {
    std::string replies = "{" + JSONText("GET /vmrest/users") + ": " + Reply(200, "<Users>" + users + "</Users>");
    std::map<std::string, std::string> lists;
    for (const auto& [owner, messages] : {std::pair{"", &inbox}, std::pair{"b", &bobInbox}}) {
      std::string list;
      for (const TVoice& v : *messages) {
        list += "<Message><MsgId>" + v.Id + "</MsgId><URI>/vmrest/messages/" + v.Id + "</URI><Read>" +
                (v.Read ? "true" : "false") + "</Read><Subject>Call " + v.Id + "</Subject></Message>";
        replies += ", " + JSONText("GET /vmrest/messages/" + v.Id) + ": " +
                   Reply(200, "<Message><MsgId>" + v.Id + "</MsgId><Attachments/></Message>");
      }
      lists[owner] = "<Messages>" + list + "</Messages>";
    }
    // The stand-in answers by path alone, so both mailboxes see one list:
    // tests that use bob give him the same messages.
    replies += ", " + JSONText("GET /vmrest/mailbox/folders/inbox/messages") + ": " + Reply(200, lists[""]);
    for (const char* folder : {"deleted", "sent"})
      replies += ", " + JSONText(std::string("GET /vmrest/mailbox/folders/") + folder + "/messages") + ": " +
                 Reply(200, "<Messages/>");
    for (const char* id : {"m1", "m2", "m3", "uu", "ur", "ug", "ru", "rr", "rg", "gu", "gr", "gg"}) {
      replies += ", " + JSONText(std::string("PUT /vmrest/messages/") + id) + ": " + Reply(204, "");
      replies += ", " + JSONText(std::string("DELETE /vmrest/messages/") + id) + ": " + Reply(204, "");
    }
    replies += ", " + JSONText("POST /messageeventservice/services/MessageEventService") + ": " +
               Reply(200,
                     "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
                     "<ns1:subscribeResponse xmlns:ns1=\"urn:x\"><ns1:out><ns1:subscriptionId>s-1</ns1:subscriptionId>"
                     "</ns1:out></ns1:subscribeResponse></soapenv:Body></soapenv:Envelope>");
    Replies(replies + "}");
  }
  bool Run(const std::string& account = "", const std::string& ciscoId = "") {
    TSingleInboxSynchronizer s;
    EXPECT_TRUE(s.Initialize("example.org", Settings, Dir.Path()));
    const bool result = s.Sync(account, ciscoId);
    FRequests = Requests(0);
    return result;
  }
  // "METHOD target" of the last run's requests to the messages.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const auto& r : FRequests)
      if (r.Method == "PUT" || r.Method == "DELETE") out.push_back(r.Method + " " + r.Target);
    return out;
  }
  size_t Count(const std::string& method, const std::string& target) const {
    size_t n = 0;
    for (const auto& r : FRequests) n += r.Method == method && r.Target.rfind(target, 0) == 0;
    return n;
  }

  // The database's view of alice's folder: voicemail id -> (file id, flags).
  std::map<std::string, std::pair<std::string, uint32_t>> Rows(TSyncFolderType type = sftInbox,
                                                                 const std::string& owner = "alice") {
    std::map<std::string, std::pair<std::string, uint32_t>> out;
    TSingleInboxDatabase db;
    EXPECT_TRUE(db.Initialize(DBText, Dir.Path()));
    auto folders = db.GetFolders(owner);
    if (!folders) return out;
    for (const auto& f : *folders)
      if (f->FolderType == type) {
        FolderPath = f->TK_path;
        if (auto items = db.GetItems(*f))
          for (const auto& row : items->Items) out[row->CiscoID] = {row->TKFileId, row->Flags};
      }
    return out;
  }
  // alice's IMAP folder: file id -> flags.
  std::map<std::string, uint32_t> Mail(const std::string& folder, const std::string& address = "alice@example.org") {
    std::map<std::string, uint32_t> out;
    TUserSetting user;
    EXPECT_TRUE(GetAccountSetting(address, user));
    TIMAPSimpleClient c(user);
    if (auto items = c.GetFolderItems(folder))
      for (const auto& i : *items) out[i->Id] = i->Flags & (kVoicemailSeenFlag | 32);
    return out;
  }
  // Changes alice's copy of the messages in IMAP (flags 2 read, 0 unread, -1 gone).
  void ChangeMail(const std::map<std::string, int>& byVoiceId) {
    const auto rows = Rows();
    TUserSetting user;
    ASSERT_TRUE(GetAccountSetting("alice@example.org", user));
    TIMAPSimpleClient c(user);
    TSyncedItems read, gone;
    for (const auto& [id, flags] : byVoiceId) {
      ASSERT_TRUE(rows.count(id)) << id;
      auto item = std::make_unique<TSyncedItem>(rows.at(id).first, id, flags < 0 ? 0 : flags);
      (flags < 0 ? gone : read).push_back(std::move(item));
    }
    if (!read.empty()) ASSERT_TRUE(c.ChangeFolderItems(FolderPath, read));
    if (!gone.empty()) ASSERT_TRUE(c.DeleteFolderItems(FolderPath, gone));
  }

  // The phone-system log so far (for failure messages).
  static std::string CiscoLogText() {
    FlushLogBuffers();
    std::string stem;
    LogFileStem(ltCiscoSync, stem, 1, false, false);
    std::ifstream in(DailyLogFileName(stem, std::floor(NowLocal())), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TCiscoDomainSyncSettings Settings;
  std::string DBText, FolderPath;
  std::vector<test::TPhoneSystemRequest> FRequests;

private:
  test::TScopedSettings FServer;
};

TEST_F(SingleInboxSyncTest, FirstRunMakesFoldersAndAddsEveryMessage) {
  Serve({{"m1", true}, {"m2", false}});
  ASSERT_TRUE(Run());
  // One "nobody" without an account is skipped; alice and bob get folders.
  for (const char* folder : {"voiceinbox", "voicedeleted", "voicesent"}) {
    EXPECT_TRUE(IsDirectory(Mailbox("alice@example.org") + folder)) << folder;
    EXPECT_TRUE(IsDirectory(Mailbox("bob@example.org") + folder)) << folder;
  }
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(FolderPath, "voiceinbox");
  const auto mail = Mail("voiceinbox");
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail.at(rows.at("m1").first), kVoicemailSeenFlag);
  EXPECT_EQ(mail.at(rows.at("m2").first), 0u);
  EXPECT_EQ(rows.at("m1").second, kVoicemailSeenFlag);
  EXPECT_TRUE(Changes().empty());
  // Each mailbox is read as its own user.
  EXPECT_EQ(Count("GET", "/vmrest/mailbox/folders/inbox/messages?userobjectid=obj-a"), 1u);
  EXPECT_EQ(Count("GET", "/vmrest/mailbox/folders/inbox/messages?userobjectid=obj-b"), 1u);

  // The full run subscribed both matched users, with the configured scheme.
  ASSERT_EQ(Count("POST", "/messageeventservice"), 1u);
  for (const auto& r : FRequests)
    if (r.Method == "POST") {
      EXPECT_EQ(r.ValuesOf("callbackServiceUrl"),
                std::vector<std::string>{"https://mail.example.org/cisco/ciscopush.php?domain=example.org"});
      EXPECT_EQ(r.ValuesOf("string"), (std::vector<std::string>{"alice", "bob"}));
    }

  // A second run with nothing changed changes nothing.
  ASSERT_TRUE(Run());
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(Mail("voiceinbox").size(), 2u);
  EXPECT_EQ(Rows().size(), 2u);
}

// Every combination of the two sides' states, one message each: the first
// letter tells the voicemail side, the second the mailbox (u unchanged, r
// read, g gone).
TEST_F(SingleInboxSyncTest, BothSidesAgainstTheDatabase) {
  const std::vector<std::string> ids = {"uu", "ur", "ug", "ru", "rr", "rg", "gu", "gr", "gg"};
  std::vector<TVoice> before;
  for (const std::string& id : ids) before.push_back({id, false});
  Serve(before, before);
  ASSERT_TRUE(Run());
  ASSERT_EQ(Rows().size(), ids.size());

  std::vector<TVoice> after;
  std::map<std::string, int> mail;
  for (const std::string& id : ids) {
    if (id[0] != 'g') after.push_back({id, id[0] == 'r'});
    if (id[1] != 'u') mail[id] = id[1] == 'r' ? int(kVoicemailSeenFlag) : -1;
  }
  ChangeMail(mail);
  const auto fileIds = Rows();
  Serve(after, after);
  ASSERT_TRUE(Run());

  struct TOutcome {
    const char* Id;
    int Mail;     // flags of the IMAP message, -1 gone
    int Row;      // flags of the database row, -1 gone
  };
  const TOutcome outcomes[] = {
      {"uu", 0, 0},
      {"ur", 2, 2},    // read state carried to the voicemail server
      {"ug", -1, -1},  // deleted on the voicemail server
      {"ru", 2, 2},    // \Seen set from the voicemail server
      {"rr", 2, 2},
      {"rg", -1, 2},   // the deletion waits for the next run
      {"gu", -1, -1},  // deleted in the mailbox
      {"gr", -1, -1},
      {"gg", -1, -1},
  };
  const auto rows = Rows();
  const auto box = Mail("voiceinbox");
  for (const TOutcome& o : outcomes) {
    SCOPED_TRACE(o.Id);
    const std::string file = fileIds.at(o.Id).first;
    if (o.Mail < 0)
      EXPECT_FALSE(box.count(file));
    else
      EXPECT_EQ(box.count(file) ? int(box.at(file)) : -1, o.Mail);
    if (o.Row < 0)
      EXPECT_FALSE(rows.count(o.Id));
    else
      EXPECT_EQ(rows.count(o.Id) ? int(rows.at(o.Id).second) : -1, o.Row);
  }
  // Only alice's mailbox changed: the requests went to hers alone.
  EXPECT_EQ(Changes(), (std::vector<std::string>{"DELETE /vmrest/messages/ug?userobjectid=obj-a",
                                                 "PUT /vmrest/messages/ur?userobjectid=obj-a"}));

  // The mailbox deletion held back by a voicemail change now reaches the
  // server.
  ASSERT_TRUE(Run());
  EXPECT_EQ(Changes(), std::vector<std::string>{"DELETE /vmrest/messages/rg?userobjectid=obj-a"});
  EXPECT_FALSE(Rows().count("rg"));
}

TEST_F(SingleInboxSyncTest, FolderRenamedOrRemovedInTheMailbox) {
  Serve({{"m1", false}, {"m2", true}});
  ASSERT_TRUE(Run());
  const auto first = Rows();
  std::filesystem::rename(Mailbox("alice@example.org") + "voiceinbox", Mailbox("alice@example.org") + "Calls");
  ASSERT_TRUE(Run());
  // Found by its id: the row follows, nothing is added twice.
  EXPECT_EQ(Rows(), first);
  EXPECT_EQ(FolderPath, "Calls");
  EXPECT_EQ(Mail("Calls").size(), 2u);
  EXPECT_FALSE(IsDirectory(Mailbox("alice@example.org") + "voiceinbox"));

  std::filesystem::remove_all(Mailbox("alice@example.org") + "Calls");
  ASSERT_TRUE(Run());
  // Made again at its own path with every message of the server.
  const auto rows = Rows();
  EXPECT_EQ(FolderPath, "voiceinbox") << CiscoLogText();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_NE(rows, first);
  EXPECT_EQ(Mail("voiceinbox").size(), 2u);
}

TEST_F(SingleInboxSyncTest, MessagesMadeInTheMailboxStayThere) {
  Serve({{"m1", false}});
  ASSERT_TRUE(Run());
  const std::string own = Dir / "own.eml";
  Put(own, "Subject: mine\r\n\r\nhello\r\n");
  TUserSetting user;
  ASSERT_TRUE(GetAccountSetting("alice@example.org", user));
  TCiscoItem item;
  item.Id = "own";
  std::vector<std::unique_ptr<IMAPAddingFileItem>> files;
  files.push_back(std::make_unique<IMAPAddingFileItem>(&item));
  files.back()->FileName = own;
  std::unique_ptr<TSyncedItems> added;
  {
    TIMAPSimpleClient c(user);
    ASSERT_TRUE(c.AddFolderItems("voiceinbox", files, added));
  }
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(Run());
    EXPECT_EQ(Mail("voiceinbox").size(), 2u);
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_TRUE(Changes().empty());
  }
}

TEST_F(SingleInboxSyncTest, RestrictedRuns) {
  const std::string users = "<User><Alias>alice</Alias><ObjectId>obj-a</ObjectId></User>"
                            "<User><Alias>bob</Alias><ObjectId>obj-b</ObjectId></User>"
                            "<User><Alias>ALICE</Alias><ObjectId>obj-a2</ObjectId></User>";
  Serve({{"m1", false}}, {}, users);
  // One account: no subscription, bob untouched.
  ASSERT_TRUE(Run("alice@example.org"));
  EXPECT_EQ(Count("POST", "/messageeventservice"), 0u);
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_TRUE(Rows(sftInbox, "bob").empty());
  // Two users of one alias are synchronised once, as the first.
  EXPECT_EQ(Count("GET", "/vmrest/mailbox/folders/inbox/messages?userobjectid=obj-a2"), 0u);
  EXPECT_EQ(Count("GET", "/vmrest/mailbox/folders/inbox/messages?userobjectid=obj-a"), 1u);
  // One voicemail user.
  ASSERT_TRUE(Run("", "bob"));
  EXPECT_EQ(Count("POST", "/messageeventservice"), 0u);
  EXPECT_EQ(Rows(sftInbox, "bob").size(), 1u);
  EXPECT_EQ(Count("GET", "/vmrest/mailbox/folders/inbox/messages?userobjectid=obj-a"), 0u);
  // An exact match only.
  ASSERT_TRUE(Run("", "Bob"));
  EXPECT_EQ(Count("GET", "/vmrest/mailbox/folders/inbox/messages"), 0u);
}

TEST_F(SingleInboxSyncTest, UnrecordedAddsAreTakenOutAgain) {
  Serve({{"m1", false}});
  ASSERT_TRUE(Run());
  auto conn = test::OpenConnection(DBText);
  auto query = test::NewQuery(*conn);
  test::RunSQL(*query, "CREATE TRIGGER refuse BEFORE INSERT ON singleinbox_message BEGIN SELECT RAISE(ABORT, 'full'); END");
  query.reset();
  conn.reset();
  Serve({{"m1", false}, {"m2", false}});
  EXPECT_FALSE(Run());
  // m2 was added to the mailbox, could not be recorded and was removed.
  EXPECT_EQ(Mail("voiceinbox").size(), 1u);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(SingleInboxSyncTest, UnreachableServerOrDatabase) {
  Settings.SingleInboxHost = "127.0.0.1:1";
  EXPECT_FALSE(Run());
  TSingleInboxSynchronizer s;
  Put(Dir / "plain", "not a folder");
  Settings.SyncDBConnection = Dir / "plain/x.db;;;;7;3";
  EXPECT_FALSE(s.Initialize("example.org", Settings, Dir.Path()));
  EXPECT_FALSE(s.DB);
  EXPECT_FALSE(s.Sync("", ""));
  Settings.SingleInboxEnabled = false;
  EXPECT_EQ(RunSingleInboxSync("example.org", Settings, "", ""), -1);
}

// Which account a voicemail user's key finds, by mapping.
TEST_F(SingleInboxSyncTest, FindLocalAccount) {
  TSingleInboxSynchronizer s;
  s.DomainStr = "example.org";
  s.Settings = &Settings;
  const struct {
    TTKUidMapping Mapping;
    TCISCOUidMapping Source;
    const char* UserId;
    const char* Email;
    const char* Found;  // the account's first alias, "" for none
  } cases[] = {
      {tuiAnyEmail, cuiSMTPAddress, "", "alice@example.org", "alice"},
      // Another domain's account is never reached.
      {tuiAnyEmail, cuiSMTPAddress, "", "carol@other.org", ""},
      {tuiAnyAlias, cuiUserID, "bob", "", "bob"},
      {tuiAnyAlias, cuiAliasOfUserID, "bob@elsewhere.net", "", "bob"},
      {tuiAnyAlias, cuiUserID, "carol", "", ""},
      {tuiUserName, cuiUserID, "alice", "", "alice"},
      {tuiUserName, cuiUserID, "team", "", ""},
      {tuiALiasOrEmail, cuiUserID, "bob", "", "bob"},
      {tuiALiasOrEmail, cuiSMTPAddress, "", "alice@example.org", "alice"},
      {tuiALiasOrEmail, cuiSMTPAddress, "", "carol@other.org", ""},
      {tuiAnyAlias, cuiUserID, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.UserId) + c.Email + " mapping " + std::to_string(c.Mapping));
    Settings.TKSource = c.Mapping;
    Settings.CiscoSource = c.Source;
    TCiscoAccount account;
    account.UserId = c.UserId;
    account.Email = c.Email;
    TUserSetting user;
    const bool found = s.FindLocalAccount(account, user);
    EXPECT_EQ(found, *c.Found != 0);
    if (found) EXPECT_EQ(CutAtSemicolon(user.Get(TUserSetting::Alias)), c.Found);
  }
}

// The LDAP export's lines of an account whose domain exports, by mapping.
class AccountLdiffTest : public test::MailboxTest {
protected:
  void SetUp() override {
    MailboxTest::SetUp();
    TUserSetting user;
    ASSERT_TRUE(GetAccountSetting("alice@example.org", user));
    user.Set(TUserSetting::Alias, "alice;+1-2;al;3");
    user.Set(UserFields::MailBox, "alice;x");
    user.Set(UserFields::Password, "pa:ss");
    ASSERT_GE(WriteAccountRecord("example.org", user, FindAccountRecordIndex("example.org", "alice")), 0);
    ASSERT_TRUE(GetAccountSetting("alice@example.org", Alice));
  }
  void TearDown() override {
    Load("");
    MailboxTest::TearDown();
  }
  void Load(const std::string& cisco) {
    Put(ConfigFolder + "syncad.dat", "<DOMAINS><ITEM><DOMAIN>example.org</DOMAIN>" + cisco + "</ITEM></DOMAINS>");
    FinalizeLDAPSyncUnit();
    InitializeLDAPSyncUnit();
    ASSERT_TRUE(LoadADSettings(ConfigFolder + "syncad.dat"));
  }
  TUserSetting Alice;
};

TEST_F(AccountLdiffTest, LinesByMapping) {
  const struct {
    const char* Export;  // enabled and ldapexportactive
    int Uid, Phone;
    const char* UidText;
    const char* PhoneText;
  } cases[] = {
      {"11", luiPrimaryAlias, lupPhone, "alice", "+1-2;3"},
      {"11", luiPrimaryEmail, lupPhoneStripped, "alice@example.org", "123"},
      {"11", luiUsername, lupNone, "alice;x", ""},
      {"11", luiInternalID, lupNone, "alice", ""},
      {"11", luiPhone, lupNone, "+1-2;3", ""},
      {"11", luiPhoneStripped, lupNone, "123", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.UidText);
    Load(std::string("<CISCOSYNC><enabled>1</enabled><ldapexportactive>1</ldapexportactive><ldapuidsource>") +
         std::to_string(c.Uid) + "</ldapuidsource><ldapphonesource>" + std::to_string(c.Phone) +
         "</ldapphonesource></CISCOSYNC>");
    const std::string text = TSingleInboxSynchronizer::GetAccountLdiff(Alice);
    const std::string head = std::string("uid: ") + c.UidText + "\r\nuserpassword: {SSHA}";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    const size_t end = text.find("\r\n", head.size());
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text.substr(end), std::string("\r\ntelephoneNumber: ") + c.PhoneText + "\r\n");
    // The salted hash of the clear password: SHA-1 of password and salt,
    // then the salt.
    const std::string raw = Base64DecodeStr(text.substr(head.size(), end - head.size()));
    ASSERT_GT(raw.size(), 20u);
    EXPECT_EQ(raw.substr(0, 20), SHA1String("pa:ss" + raw.substr(20), false));
  }
  // A fresh salt each time.
  EXPECT_NE(TSingleInboxSynchronizer::GetAccountLdiff(Alice), TSingleInboxSynchronizer::GetAccountLdiff(Alice));
  // No export without both switches.
  for (const char* cisco : {"<CISCOSYNC><enabled>1</enabled></CISCOSYNC>",
                            "<CISCOSYNC><enabled>0</enabled><ldapexportactive>1</ldapexportactive></CISCOSYNC>", ""}) {
    Load(cisco);
    EXPECT_EQ(TSingleInboxSynchronizer::GetAccountLdiff(Alice), "") << cisco;
  }
  // An account without phone aliases or password.
  Load("<CISCOSYNC><enabled>1</enabled><ldapexportactive>1</ldapexportactive><ldapphonesource>2</ldapphonesource>"
       "</CISCOSYNC>");
  TUserSetting bob;
  ASSERT_TRUE(GetAccountSetting("bob@example.org", bob));
  EXPECT_EQ(TSingleInboxSynchronizer::GetAccountLdiff(bob), "uid: bob\r\ntelephoneNumber: \r\n");
}

// The directory takes the hash as a password: a bind with the clear
// password succeeds, a wrong one fails.
TEST_F(AccountLdiffTest, DirectoryBindsWithTheHashedPassword) {
  const test::TTestCertificates& certs = test::TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  test::TSlapdSetup setup;
  setup.CertificateFile = certs.Good;
  setup.CAFile = certs.CA;
  test::TTestServer slapd;
  if (!slapd.Start(test::SlapdServer(setup))) {
    if (test::UnderCI()) FAIL() << slapd.Error();
    GTEST_SKIP() << slapd.Error();
  }
  Load("<CISCOSYNC><enabled>1</enabled><ldapexportactive>1</ldapexportactive><ldapphonesource>1</ldapphonesource>"
       "</CISCOSYNC>");
  const std::string lines = TSingleInboxSynchronizer::GetAccountLdiff(Alice);
  const std::string ldif = Dir / "entry.ldif";
  Put(ldif, "dn: dc=org\nobjectClass: dcObject\nobjectClass: organization\ndc: org\no: Org\n\n"
            "dn: uid=alice,dc=org\nobjectClass: inetOrgPerson\ncn: Alice\nsn: Alice\n" + lines);
  std::string out;
  ASSERT_EQ(test::RunLDAPTool(slapd, setup, "ldapadd", {"-f", ldif}, &out), 0) << out << lines;
  ASSERT_TRUE(LDAPInitDriver([](const std::string&) {}));
  LDAPSetSettings({true, certs.CA});
  for (const auto& [password, code] : {std::pair{"pa:ss", 0}, std::pair{"pa:sS", LDAP_INVALID_CREDENTIALS}}) {
    PLDAP ld = LDAPOpen("127.0.0.1", slapd.Port(), false);
    ASSERT_TRUE(ld);
    EXPECT_EQ(LDAPBind(ld, "uid=alice,dc=org", password, kLDAPAuthSimple), code) << password;
    LDAPUnbind(ld);
  }
  LDAPSetSettings({});
}

TEST(SingleInboxPushURL, SchemeAndPath) {
  TCiscoDomainSyncSettings settings;
  TSingleInboxSynchronizer s;
  s.Settings = &settings;
  s.DomainStr = "ex ample.org";
  const struct {
    const char* Configured;
    const char* Url;
  } cases[] = {
      {"https://mail.example.org/cisco", "https://mail.example.org/cisco/ciscopush.php?domain=ex%20ample.org"},
      {"http://mail.example.org:8080/", "http://mail.example.org:8080/ciscopush.php?domain=ex%20ample.org"},
      {"HTTPS://mail.example.org", "https://mail.example.org/ciscopush.php?domain=ex%20ample.org"},
      {"mail.example.org/x/y", "http://mail.example.org/x/y/ciscopush.php?domain=ex%20ample.org"},
  };
  for (const auto& c : cases) {
    settings.SingleInboxPushURL = c.Configured;
    EXPECT_EQ(s.PushURL(), c.Url) << c.Configured;
  }
  // Without one, the web interface's host with "/rpc/".
  const std::string saved = MailServer().Get(TMailServer::WebClientAddress);
  settings.SingleInboxPushURL = "";
  MailServer().Set(TMailServer::WebClientAddress, "https://web.example.org:8443/webmail/");
  EXPECT_EQ(s.PushURL(), "https://web.example.org:8443/rpc/ciscopush.php?domain=ex%20ample.org");
  MailServer().Set(TMailServer::WebClientAddress, "http://web.example.org/");
  EXPECT_EQ(s.PushURL(), "http://web.example.org/rpc/ciscopush.php?domain=ex%20ample.org");
  MailServer().Set(TMailServer::WebClientAddress, saved);
}

}  // namespace
}  // namespace gs
