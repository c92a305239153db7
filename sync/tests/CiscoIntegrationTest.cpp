// The phone-system integration object of the process: the domain settings
// taken over from each rebuilt "syncad.dat" table, the switches, the
// mail-store notifications of marked voicemail folders (with the folder
// marks of a real mailbox tree, cached for a while) and the pushed message
// events, each ending as a queued request, and the directory calls against
// an unreachable call manager.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "accounts/AccountUnitCalls.h"
#include "config/ConfigServices.h"
#include "imap/FolderMetadata.h"
#include "imap/tests/MailboxTestSupport.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitLog.h"
#include "sync/CiscoCUCMHelper.h"
#include "sync/LDAPSyncUnit.h"
#include "sync/SyncSettings.h"

namespace gs {
namespace {

// The clock of these tests, in milliseconds, moved by hand so that expiry can be tested without
// waiting. It is atomic so that another thread can read it while a test moves it.
std::atomic<int64_t> gFolderNow{1000000};
int64_t FolderNow() { return gFolderNow.load(); }

// The two switches are passed as text, so an entry can hold exactly what the settings reader is to
// judge. Extra elements go in as ready XML after the common ones.
std::string CiscoElement(const std::string& enabled, const std::string& singleInbox, const std::string& host,
                  const std::string& extra = "") {
  return "<CISCOSYNC><enabled>" + enabled + "</enabled><host>" + host + "</host><adminusername>axl</adminusername>" +
         "<adminpass>pw</adminpass><singleinboxenabled>" + singleInbox + "</singleinboxenabled>" + extra +
         "</CISCOSYNC>";
}
std::string DomainEntry(const std::string& domain, const std::string& cisco) {
  return "<ITEM><DOMAIN>" + domain + "</DOMAIN>" + cisco + "</ITEM>";
}

// Each test starts from the same domain table, an own log folder and a clock at a fixed time. All
// of these live in process-wide objects, so TearDown has to undo them.
class CiscoIntegrationTest : public test::MailboxTest {
protected:
  void SetUp() override {
    MailboxTest::SetUp();
    gFolderNow = 1000000;
    // The previous clock is kept so that TearDown can put it back.
    FClock = SetSyncQueueClock(&FolderNow);
    for (const char* name : {"dup.net", "off.org"}) AddDomain(name, 1);
    MailServer().Set(TMailServer::LogPath, Dir / "logs/");
    // Some tests read the log to see why nothing was queued, so logging is switched on and goes to
    // the test's own folder. The settings are published only after these changes.
    MailServer().Set(TMailServer::CiscoSyncLogMode, 1);
    PublishMailServerSettings();
    PublishSyncSettings(MailServer());
    // Restarting the unit drops a table left by an earlier test before this one's is loaded.
    FinalizeLDAPSyncUnit();
    InitializeLDAPSyncUnit();
    // Example.org has everything but Jabber, and its host is a local port the tests take as
    // unreachable. Other.org lacks single inbox; off.org is disabled although its single inbox is
    // on. Dup.net comes twice, to show which entry wins.
    Load(DomainEntry("Example.ORG", CiscoElement("1", "1", "https://127.0.0.1:1", "<sipenabled>1</sipenabled>")) +
         DomainEntry("other.org", CiscoElement("1", "0", "h1", "<jabberenabled>1</jabberenabled>")) +
         DomainEntry("off.org", CiscoElement("0", "1", "h2")) + DomainEntry("dup.net", CiscoElement("1", "0", "first")) +
         DomainEntry("dup.net", CiscoElement("1", "0", "second")));
    // A fatal failure in SetUp keeps the test body from running, so the tests use the helper
    // without checking it.
    ASSERT_TRUE(Helper());
  }
  // The helper is finished and given an empty table before the clock goes back. The log is flushed
  // before the base class takes down its folders, and the sync settings are published last, after
  // the base class is done with the server settings.
  void TearDown() override {
    Helper()->Finish();
    Helper()->Reinitialize({});
    FinalizeLDAPSyncUnit();
    InitializeLDAPSyncUnit();
    SetSyncQueueClock(FClock);
    FlushLogBuffers();
    MailboxTest::TearDown();
    PublishSyncSettings(MailServer());
  }
  // Goes through the real file and loader, so the helper receives the table the way it does in
  // service.
  void Load(const std::string& entries) {
    Put(ConfigFolder + "syncad.dat", "<DOMAINS>" + entries + "</DOMAINS>");
    ASSERT_TRUE(LoadADSettings(ConfigFolder + "syncad.dat"));
  }
  static TCISCOHelper* Helper() { return CiscoHelper(); }
  static size_t Queued() {
    // The queue may not exist yet; that counts as zero requests, so tests can compare without a
    // check of their own.
    TSyncQueue* q = Helper()->Queue();
    return q ? q->Count() : 0;
  }
  std::string Log() {
    // Lines may still sit in the buffer, so they are flushed before the file is read.
    FlushLogBuffers();
    std::string stem;
    LogFileStem(ltCiscoSync, stem, 1, false, false);
    // The log file is named by day, and floor drops the time of day from the local date value.
    std::ifstream in(DailyLogFileName(stem, std::floor(NowLocal())), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A message file in a folder of alice's mailbox, marked for the
  // synchronisation or not.
  std::string Message(const std::string& folder, const char* mark) {
    const std::string path = Mailbox("alice@example.org") + folder + "/";
    ForceDirectory(path, true);
    // A null mark writes no metadata file at all, which is a different case from a mark with some
    // other text.
    if (mark) EXPECT_TRUE(WriteFolderMetadata(path + "metadata.dat", kCiscoSyncFolderKey, mark));
    // Only the path is made up. No message file is written, as the tests need just its folder.
    return path + "1.imap;x";
  }

  TSyncQueueClock FClock = nullptr;
};

TEST_F(CiscoIntegrationTest, DomainSettingsFromTheTable) {
  // The table spells the domain "Example.ORG"; lookups ignore letter case.
  auto s = Helper()->GetSettings("example.org");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->SingleInboxEnabled);
  s->Host = "changed";  // a copy: the stored settings stay
  EXPECT_EQ(Helper()->GetSettings("EXAMPLE.org")->Host, "https://127.0.0.1:1");
  EXPECT_FALSE(Helper()->GetSettings("off.org"));  // not enabled: no settings at all
  // For a domain listed twice the later entry wins.
  EXPECT_EQ(Helper()->GetSettings("dup.net")->Host, "second");
  EXPECT_FALSE(Helper()->GetSettings("nowhere.net"));

  const struct {
    const char* Domain;
    bool On, SIP, Jabber;
  } cases[] = {{"example.org", true, true, false},
               {"Other.Org", true, false, true},
               {"off.org", false, false, false},
               {"unknown.org", false, false, false}};
  for (const auto& c : cases) {
    // The answer is checked three ways, directly and through the configuration and account hooks,
    // so a hook left unconnected would fail here.
    EXPECT_EQ(TCISCOHelper::IsCiscoIntegrationEnabled(c.Domain), c.On) << c.Domain;
    EXPECT_EQ(TCISCOHelper::IsCiscoSIPEnabled(c.Domain), c.SIP) << c.Domain;
    EXPECT_EQ(TCISCOHelper::IsCiscojabberEnabled(c.Domain), c.Jabber) << c.Domain;
    // The same answers through the seams other subsystems call.
    EXPECT_EQ(ConfigPhoneSystem().IsIntegrationEnabled(c.Domain), c.On) << c.Domain;
    EXPECT_EQ(AccountCalls().IsCiscoIntegrationEnabled(c.Domain), c.On) << c.Domain;
  }
  // Example.org, other.org and dup.net, the last counted once. Off.org is in the file but not
  // enabled, so it is not listed.
  EXPECT_EQ(Helper()->GetList().size(), 3u);
  EXPECT_TRUE(TCISCOHelper::AnyDomainHasIsCiscoIntegrationEnabled());

  // A rebuild replaces the table.
  Put(ConfigFolder + "syncad.dat", "<DOMAINS>" + DomainEntry("off.org", CiscoElement("1", "0", "h3")) + "</DOMAINS>");
  // The new file is in place before the unit restarts and loads it. Example.org then disappears
  // because the new table does not name it; nothing of the old one is merged in.
  FinalizeLDAPSyncUnit();
  InitializeLDAPSyncUnit();
  ASSERT_TRUE(LoadADSettings(ConfigFolder + "syncad.dat"));
  EXPECT_FALSE(Helper()->GetSettings("example.org"));
  EXPECT_EQ(Helper()->GetSettings("off.org")->Host, "h3");
}

TEST_F(CiscoIntegrationTest, NotificationsOfMarkedFoldersScheduleASync) {
  // Three folders: one marked "1", one without metadata and one marked "yes", which does not count
  // as a mark.
  const std::string marked = Message("Voicemail", "1"), plain = Message("Plain", nullptr),
                    other = Message("Other", "yes");
  // The first three calls all name the marked folder, so the folder cannot be the reason for their
  // refusal.
  EXPECT_FALSE(Helper()->ProcessNotification("alice@example.org", marked, 1));  // our own change
  EXPECT_FALSE(Helper()->ProcessNotification("carol@other.org", marked, 0));   // single inbox off
  EXPECT_FALSE(Helper()->ProcessNotification("x@nowhere.net", marked, 0));     // no integration
  EXPECT_FALSE(Helper()->ProcessNotification("alice@example.org", plain, 0));
  EXPECT_FALSE(Helper()->ProcessNotification("alice@example.org", other, 0));
  EXPECT_EQ(Queued(), 0u);
  EXPECT_TRUE(Helper()->ProcessNotification("alice@example.org", marked, 2));
  // Of the six calls only the last one queued a request.
  EXPECT_EQ(Queued(), 1u);
  const std::string log = Log();
  EXPECT_NE(log.find("UNITY -Notification skipped :alice@example.org " + plain), std::string::npos) << log;
  EXPECT_NE(log.find("UNITY -Notification skipped :carol@other.org"), std::string::npos) << log;
  // A mail-store notification schedules by mailbox alone, so the domain between the commas is
  // empty.
  EXPECT_NE(log.find("UNITY -Scheduling sync (alice@example.org,,0)"), std::string::npos) << log;
  // A domain without integration is dropped silently, as otherwise every notification on it would
  // add a log line.
  EXPECT_EQ(log.find("nowhere.net"), std::string::npos);
  // Covers the first call as well: the server's own change is refused without a "skipped" line.
  EXPECT_EQ(log.find("Notification skipped :alice@example.org " + marked), std::string::npos);
}

TEST_F(CiscoIntegrationTest, FolderMarksAreCachedUntilTheyExpire) {
  const std::string params = Message("Later", nullptr);
  // This first question reads the folder and caches "no" at time 1000000.
  EXPECT_FALSE(Helper()->IsCiscoSyncFolder(params));
  WriteFolderMetadata(Mailbox("alice@example.org") + "Later/metadata.dat", kCiscoSyncFolderKey, "1");
  // The cached answer lasts ten minutes, 600000 ms. At 1599999 it still stands although the mark
  // is now written; at 1600000 the folder is read again.
  gFolderNow += 10 * 60000 - 1;
  EXPECT_FALSE(Helper()->IsCiscoSyncFolder(params));  // still the cached answer
  gFolderNow += 1;
  EXPECT_TRUE(Helper()->IsCiscoSyncFolder(params));
  // The positive answer is cached the same way.
  WriteFolderMetadata(Mailbox("alice@example.org") + "Later/metadata.dat", kCiscoSyncFolderKey, "0");
  // The clock has not moved since the "yes" was cached, so the new "0" is not seen yet.
  EXPECT_TRUE(Helper()->IsCiscoSyncFolder(params));
}

// The call returns true for dropped and unreadable events too, so only the queue length tells
// whether an event was taken. Event types match by exact letter case, the domain must have single
// inbox on, and an event longer than kCiscoEventMaxSize is ignored.
TEST_F(CiscoIntegrationTest, PushedEventsScheduleTheirMailbox) {
  const struct {
    std::string Xml, Domain;
    bool Queues;
  } cases[] = {
      {R"(<messageEvent eventType="NEW_MESSAGE" mailboxId="mb&amp;1"/>)", "example.org", true},
      {R"(<messageEvent eventType="DELETED_MESSAGE" mailboxId="mb2"/>)", "EXAMPLE.org", true},
      {R"(<messageEvent eventType="new_message" mailboxId="mb3"/>)", "example.org", false},
      {R"(<messageEvent eventType="READ_MESSAGE" mailboxId="mb4"/>)", "example.org", false},
      {R"(<messageEvent eventType="SAVED_MESSAGE" mailboxId="mb5"/>)", "other.org", false},  // no single inbox
      {R"(<messageEvent eventType="UNREAD_MESSAGE" mailboxId="mb6"/>)", "off.org", false},
      {"<messageEvent eventType=", "example.org", false},
      {"", "example.org", false},
      {"<messageEvent eventType=\"NEW_MESSAGE\" mailboxId=\"" + std::string(kCiscoEventMaxSize, 'x') + "\"/>",
       "example.org", false},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    EXPECT_TRUE(Helper()->ProcessCiscoNotification(c.Xml, c.Domain));
    // The flag adds 0 or 1, so the total is checked after each event and an unwanted request is
    // pinned to the event that caused it.
    expected += c.Queues;
    EXPECT_EQ(Queued(), expected) << c.Xml.substr(0, 60);
  }
  // The mailbox id and domain travel URL-encoded, so "&" cannot split them.
  EXPECT_NE(Log().find("Scheduling sync (mb&1,example.org,0)"), std::string::npos);
  // Events of a mailbox the synchronisation is changing are dropped.
  TCISCOHelper::DisableCiscoNotifications("mb7", 86400000);
  // The same event type queued a request for another mailbox above, so the block on mb7 is the
  // only reason the count stays.
  EXPECT_TRUE(Helper()->ProcessCiscoNotification(R"(<messageEvent eventType="NEW_MESSAGE" mailboxId="mb7"/>)",
                                                 "example.org"));
  EXPECT_EQ(Queued(), expected);
}

// No names, a domain alone and a mailbox with its domain are three different requests. Four calls
// leave three queued, because the same domain in capitals joins the waiting one, and the merged
// call still returns true.
TEST_F(CiscoIntegrationTest, ScheduleSyncPicksTheRequestKind) {
  EXPECT_TRUE(Helper()->ScheduleSync("", "", false, false));
  EXPECT_TRUE(Helper()->ScheduleSync("", "example.org", false, false));
  EXPECT_TRUE(Helper()->ScheduleSync("", "EXAMPLE.ORG", false, false));  // merged
  EXPECT_TRUE(Helper()->ScheduleSync("a@example.org", "example.org", false, false));
  EXPECT_EQ(Queued(), 3u);
}

TEST_F(CiscoIntegrationTest, DirectoryCallsFailAgainstAnUnreachableHost) {
  EXPECT_FALSE(Helper()->AuthenticateUser("example.org", "ann", "pw"));
  // Off.org fails for want of settings, example.org because its host does not answer. The caller
  // gets the same false for both.
  EXPECT_FALSE(Helper()->AuthenticateUser("off.org", "ann", "pw"));
  // Starts as true, so the check below proves that a failed call clears it.
  bool full = true;
  // A failure gives an empty text, not a list document without entries.
  EXPECT_EQ(Helper()->GetAccountList("example.org", 0, 10, full), "");
  EXPECT_FALSE(full);
}

}  // namespace
}  // namespace gs
