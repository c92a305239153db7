// Recipients of served domains without an account, by domain type: forward
// lists and the catch-all, rejection and removal lists, postmasters, queued
// pickup, the hand-on to backup and distributed domains' hosts, alias
// domains, and forward lists that lead round in a circle.
#include <gtest/gtest.h>

#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

using test::MakeAccount;
using test::MakeDomain;

// Each test sends a one-recipient message to HandleLocalUnknown and compares the deliveries
// recorded in Entries, and the removals and log lines recorded in Flow, with expected text. SetUp
// prepares domains of the standard, backup, distributed, alias and queue types; a test then
// adjusts a domain through Change, or the server settings through Settings followed by Apply.
class UnknownTest : public test::TDeliveryTest {
protected:
  void SetUp() override {
    TDeliveryTest::SetUp();
    for (const char* domain : {"backup.test", "dist.test", "alias.test", "aliasbackup.test", "queue.test"})
      AddDomain(domain, 1);
    // The tests depend on names such as nobody, nobody2, ghost and u having no account here.
    // Adding one would take that address out of the unknown handling.
    for (const char* user : {"bob@example.org", "catch@example.org"}) Accounts.Add(MakeAccount(aaUser, user));
    // Gives the bracketed name in backup.test's host list one member, so "mx1.test;[backuphosts]"
    // is expected to come out as "mx1.test;mx2.test". The temporary stream closes at the end of
    // the statement, so the file is complete before it is read.
    std::ofstream(ConfigFolder + "groups.dat") << "[backuphosts]\r\nmx2.test\r\n";
    Configs["example.org"] = MakeDomain(dtStandard);
    Configs["other.org"] = MakeDomain(dtStandard);
    TDomainConfig backup = MakeDomain(dtBackup);
    SetDomainConfigDomainTo(backup, "mx1.test;[backuphosts]");
    backup.Set(TDomainConfig::PostMaster, "postmaster");
    backup.Set(TDomainConfig::AdminEmail, "admin@remote.net");
    Configs["backup.test"] = backup;
    TDomainConfig dist = MakeDomain(dtDistributed);
    SetDomainConfigDomainTo(dist, "mx.dist.test");
    Configs["dist.test"] = dist;
    TDomainConfig alias = MakeDomain(dtAlias);
    SetDomainConfigDomainTo(alias, "example.org");
    Configs["alias.test"] = alias;
    TDomainConfig aliasBackup = MakeDomain(dtAlias);
    // An alias whose target is itself a backup domain, so its mail has to take the target's
    // hand-on route.
    SetDomainConfigDomainTo(aliasBackup, "backup.test");
    Configs["aliasbackup.test"] = aliasBackup;
    Configs["queue.test"] = MakeDomain(dtETRNQue);
    Accounts.FirstAccounts["queue.test"] = MakeAccount(aaUser, "q@queue.test");
    for (const auto& [domain, config] : Configs) test::WriteDomainConfig(domain, config);
  }
  // Changes a domain's settings and stores them.
  template <typename TChange>
  void Change(const std::string& domain, TChange change) {
    // Indexing the map creates a default entry for a name it lacks, so pass only domains that
    // SetUp has configured.
    change(Configs[domain]);
    test::WriteDomainConfig(domain, Configs[domain]);
  }
  // Working copy of the settings of each domain. Edits add up within a test, which lets one Change
  // choose the action and the next one set its addresses.
  std::map<std::string, TDomainConfig> Configs;
  TSMTPConnection Incoming(const std::string& recipient) { return Message("<ann@remote.net>", {recipient}); }
};

TEST_F(UnknownTest, ForwardListOfAStandardDomain) {
  // Two addresses are listed, but only the first appears in the expected calls.
  Settings.CatchAll = "catch@example.org;ignored@example.org";
  Apply();
  Change("example.org", [](TDomainConfig& d) { d.Set(TDomainConfig::UnknownUsersForward, uutForward); });
  Change("example.org", [](TDomainConfig& d) {
    // An empty item names nobody.
    d.Set(TDomainConfig::UnknownUsersForwardTo, " x@remote.net;nobody2@example.org;;bob@example.org ");
  });
  TSMTPConnection c = Incoming("<nobody@example.org>");
  // A marker value: delivery through a forward list must not write to this output, whereas a
  // successful hand-on to a domain's host fills it.
  std::string forwardList = "untouched";
  EXPECT_TRUE(HandleLocalUnknown(c, "nobody", "example.org", &forwardList));
  const std::string from = " file=msg.eml from=<ann@remote.net>";
  // The list is worked through in order: x is remote and is forwarded, nobody2 has no account and
  // ends at the catch-all, the empty item is skipped, and bob gets a user delivery. The blanks
  // around the list are trimmed.
  EXPECT_EQ(Entries.Calls, (std::vector<std::string>{"forward <x@remote.net>" + from + " flags=001",
                                                      "user catch@example.org file=msg.eml action=0 depth=2",
                                                      "user <bob@example.org> file=msg.eml action=0 depth=2"}));
  // The unknown address of the same domain went to the catch-all, not back
  // into the unknown handling.
  EXPECT_EQ(test::Only(Flow.QueueLines, "HandleLocalUnknown  Begin").size(), 1u);
  EXPECT_EQ(forwardList, "untouched");
  // The nested deliveries ran at depth 2, so the count must be wound back before the same
  // connection is used again.
  EXPECT_EQ(c.RecurseCount, 0);

  // A failing delivery on the list fails the recipient.
  Entries.Failing = {"<bob@example.org>"};
  EXPECT_FALSE(HandleLocalUnknown(c, "nobody", "example.org"));
}

TEST_F(UnknownTest, RejectAndDeleteOfAStandardDomain) {
  // Each row pairs an action with a catch-all and the removal flag. Rejection tries the catch-all
  // only if that address has an account; deletion ignores it even when it has one.
  struct TCase {
    const char* Name;
    TUnknownUsersType Action;
    const char* CatchAll;
    bool RemoveList;
    std::vector<std::string> Calls;
  } cases[] = {
      {"reject, no catch-all", uutReject, "", false, {}},
      {"reject to the catch-all", uutReject, "catch@example.org", false,
       {"user catch@example.org file=msg.eml action=0 depth=2"}},
      {"reject, catch-all without account", uutReject, "ghost@example.org", false, {}},
      {"reject, removal list", uutReject, "", true, {}},
      {"delete", uutDelete, "catch@example.org", false, {}},
      {"delete, removal list", uutDelete, "", true, {}},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    // The recorders keep adding up across rows, so without clearing them a row would be compared
    // with its predecessors' calls as well.
    Entries.Calls.clear();
    Flow.Calls.clear();
    // The catch-all's outcome never decides.
    Entries.Result = false;
    Settings.CatchAll = t.CatchAll;
    Apply();
    Change("example.org", [&t](TDomainConfig& d) { d.Set(TDomainConfig::UnknownUsersForward, t.Action); });
    TSMTPConnection c = Incoming("<nobody@example.org>");
    c.IsRemoveList = t.RemoveList;
    // Set on every row, so the IsRemoveList flag alone decides whether a removal is recorded.
    c.RemoveAddressFile = "lists/news";
    EXPECT_TRUE(HandleLocalUnknown(c, "nobody", "example.org"));
    EXPECT_EQ(Entries.Calls, t.Calls);
    EXPECT_EQ(test::Only(Flow.Calls, "remove"),
              t.RemoveList ? std::vector<std::string>{"remove lists/news nobody@example.org"}
                           : std::vector<std::string>{});
  }
}

TEST_F(UnknownTest, PostmasterGoesToTheAdministrator) {
  Change("example.org", [](TDomainConfig& d) { d.Set(TDomainConfig::PostMaster, "postmaster;abuse"); });
  Change("example.org", [](TDomainConfig& d) { d.Set(TDomainConfig::AdminEmail, "bob@example.org"); });
  // Matches the second name in "postmaster;abuse" and differs in case, so the list has to be split
  // and compared without regard to case.
  TSMTPConnection c = Incoming("<Abuse@example.org>");
  EXPECT_TRUE(HandleLocalUnknown(c, "Abuse", "example.org"));
  EXPECT_EQ(Entries.Calls, (std::vector<std::string>{"user <bob@example.org> file=msg.eml action=0 depth=2"}));

  // In a backup domain too: not passed on to the domain's host.
  Entries.Calls.clear();
  TSMTPConnection b = Incoming("<postmaster@backup.test>");
  EXPECT_TRUE(HandleLocalUnknown(b, "postmaster", "backup.test"));
  EXPECT_EQ(Entries.Calls,
            (std::vector<std::string>{"forward <admin@remote.net> file=msg.eml from=<ann@remote.net> flags=001"}));
}

TEST_F(UnknownTest, BackupAndDistributedDomainsHandOnToTheirHosts) {
  std::string notify;
  // The recorded call text does not include the notify attribute, so this hook reads it from the
  // copy at the moment of forwarding.
  Entries.OnForward = [&notify](TSMTPConnection& copy) { GetRecipientAttribute(copy, 0, aiNotify, notify); };
  // Forward holds the expected call without its file, sender and flags. Notify is what the copy
  // must still carry: the backup rows keep SUCCESS, the distributed row has it emptied.
  struct TCase {
    const char* Name;
    const char* Domain;
    bool KeepOriginal;
    std::string Forward;
    const char* Notify;
  } cases[] = {
      {"backup", "backup.test", false, "forward <u@backup.test>; host=mx1.test;mx2.test priority=2", "SUCCESS"},
      {"alias of a backup domain", "aliasbackup.test", false,
       "forward <u@backup.test>; host=mx1.test;mx2.test priority=2", "SUCCESS"},
      {"alias, original kept", "aliasbackup.test", true,
       "forward <u@aliasbackup.test>; host=mx1.test;mx2.test priority=2", "SUCCESS"},
      {"distributed", "dist.test", false, "forward <u@dist.test>; host=mx.dist.test priority=3", ""},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    Entries.Calls.clear();
    notify.clear();
    Settings.KeepOriginalDomain = t.KeepOriginal;
    Apply();
    TSMTPConnection c = Incoming(std::string("<u@") + t.Domain + ">");
    SetRecipientAttribute(c, 0, aiNotify, "SUCCESS");
    c.MsgID = "id-1";
    std::string forwardList;
    EXPECT_TRUE(HandleLocalUnknown(c, "u", t.Domain, &forwardList));
    // Stops here on a wrong count, because the next line reads the first element.
    ASSERT_EQ(Entries.Calls.size(), 1u);
    std::string call = Entries.Calls[0];
    call.erase(call.find(" file="), call.find(" host=") - call.find(" file="));
    EXPECT_EQ(call, t.Forward + " flags=101");
    EXPECT_EQ(notify, t.Notify);
    EXPECT_EQ(forwardList, call.substr(8, call.find(' ', 8) - 8));
  }

  // A failed hand-on fails the recipient and leaves the list alone.
  Entries.ForwardResult = false;
  TSMTPConnection c = Incoming("<u@dist.test>");
  std::string forwardList = "untouched";
  EXPECT_FALSE(HandleLocalUnknown(c, "u", "dist.test", &forwardList));
  EXPECT_EQ(forwardList, "untouched");
}

TEST_F(UnknownTest, HandedOnMailIsArchivedAsSent) {
  MailServer().Set(TMailServer::ArchiveEnabled, true);
  PublishMailServerSettings();
  Settings.ArchiveLocalDomainSenders = true;
  Apply();
  TSMTPConnection c = Incoming("<u@dist.test>");
  EXPECT_TRUE(HandleLocalUnknown(c, "u", "dist.test"));
  // The archive entry names the recipient, not the remote sender, and uses the same message file.
  EXPECT_EQ(Entries.Only("archive"),
            (std::vector<std::string>{"archive u@dist.test dir=1 account=- dots=0 file=msg.eml"}));
}

TEST_F(UnknownTest, AliasDomainUsesItsTargetsSettingsAndName) {
  Change("example.org", [](TDomainConfig& d) { d.Set(TDomainConfig::UnknownUsersForward, uutDelete); });
  TSMTPConnection c = Incoming("<nobody@alias.test>");
  c.IsRemoveList = true;
  c.RemoveAddressFile = "lists/news";
  EXPECT_TRUE(HandleLocalUnknown(c, "nobody", "alias.test"));
  EXPECT_EQ(test::Only(Flow.Calls, "remove"), (std::vector<std::string>{"remove lists/news nobody@example.org"}));
}

TEST_F(UnknownTest, QueueDomainKeepsItForItsFirstAccount) {
  TSMTPConnection c = Incoming("<u@queue.test>");
  EXPECT_TRUE(HandleLocalUnknown(c, "u", "queue.test"));
  EXPECT_EQ(Entries.Calls, (std::vector<std::string>{"user q@queue.test file=msg.eml action=0 depth=2"}));
  Entries.Result = false;
  // Unlike the catch-all of a rejecting domain, the first account's outcome decides the result.
  EXPECT_FALSE(HandleLocalUnknown(c, "u", "queue.test"));
  // A queue domain without accounts keeps nothing.
  Accounts.FirstAccounts.clear();
  // Entries.Result is still false, so this success cannot come from a delivery to an account.
  EXPECT_TRUE(HandleLocalUnknown(c, "u", "queue.test"));
}

TEST_F(UnknownTest, ForwardListsInACircleStopAtTheDepthLimit) {
  Change("example.org", [](TDomainConfig& d) { d.Set(TDomainConfig::UnknownUsersForward, uutForward); });
  Change("example.org", [](TDomainConfig& d) { d.Set(TDomainConfig::UnknownUsersForwardTo, "u@other.org"); });
  Change("other.org", [](TDomainConfig& d) { d.Set(TDomainConfig::UnknownUsersForward, uutForward); });
  Change("other.org", [](TDomainConfig& d) { d.Set(TDomainConfig::UnknownUsersForwardTo, "nobody@example.org"); });
  TSMTPConnection c = Incoming("<nobody@example.org>");
  EXPECT_TRUE(HandleLocalUnknown(c, "nobody", "example.org"));
  EXPECT_EQ(c.RecurseCount, 0);
  EXPECT_TRUE(Entries.Calls.empty());
  // One Begin line is logged per nested pass, so the count shows that the chain ran exactly up to
  // the limit.
  EXPECT_EQ(test::Only(Flow.QueueLines, "HandleLocalUnknown  Begin").size(), size_t{kMaxRecurseCount});
  // The addresses alternate along the circle, and the test accepts either one as the place where
  // it stops.
  EXPECT_TRUE(Logged("Delivery nesting limit of 32 reached, message not delivered to nobody@example.org") ||
              Logged("Delivery nesting limit of 32 reached, message not delivered to u@other.org"));
}

}  // namespace
}  // namespace gs
