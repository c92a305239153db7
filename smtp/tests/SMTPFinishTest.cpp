// Final delivery: incomplete messages, the delivery agent, trashed
// recipients, the local and remote split, the four file variants, spam
// mode 2, dedupe, success reports, statistics, the outgoing archive, the
// message file at the end, failures and the trace lines.
#include <gtest/gtest.h>

#include <stdexcept>

#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

using test::MakeAccount;

class FinishTest : public test::TDeliveryTest {
protected:
  // The base set-up has to run first, as it prepares the fixture that the accounts are added to.
  // Addresses containing "tag" are the ones that get a tagged file in these tests.
  void SetUp() override {
    TDeliveryTest::SetUp();
    for (const char* user : {"bob@example.org", "carl@example.org", "tagbob@example.org", "ann@example.org"})
      Accounts.Add(MakeAccount(aaUser, user));
  }
  // A message from the local user ann.
  TSMTPConnection FromAnn(const std::vector<std::string>& recipients) {
    // Sets all three marks of a local sender together: the flag, the address and the account. The
    // statistics, archive and outgoing copy tests depend on them, and some change one to see the
    // effect.
    TSMTPConnection c = Message("<ann@example.org>", recipients);
    c.IsLocalUser = true;
    c.LocalUserEmail = "ann@example.org";
    c.LocalUser = MakeAccount(aaUser, "ann@example.org");
    return c;
  }
  // Fixes the arguments most tests do not vary: no separate statistics address and no NoAgent.
  // Tests that need those call FinishAll directly.
  bool Finish(TSMTPConnection& c, bool moveFile = false, bool clearAfter = false, bool allowFileChanges = true) {
    return FinishAll(c, moveFile, clearAfter, "", false, allowFileChanges, true);
  }
};

TEST_F(FinishTest, IncompleteMessageIsNotDelivered) {
  TSMTPConnection c = FromAnn({"<bob@example.org>"});
  // The record is still in the data state, so the message text has not been fully received.
  c.State = stData;
  const std::string file = c.FileName;
  // Reports success although nothing is delivered, and leaves both the file and the recipient list
  // as they were.
  EXPECT_TRUE(Finish(c));
  EXPECT_TRUE(Entries.Calls.empty());
  EXPECT_TRUE(Exists(file));
  EXPECT_EQ(c.Recipients, 1);
  // With ClearAfter the cut-off transfer's file goes with the record.
  EXPECT_TRUE(Finish(c, false, true));
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(c.Recipients, 0);
  // Both passes log only their begin and end, which shows that no recipient was looked at.
  EXPECT_EQ(Flow.QueueLines, (std::vector<std::string>{"FinishAll  Begin", "FinishAll  End", "FinishAll  Begin",
                                                       "FinishAll  End"}));
}

TEST_F(FinishTest, DeliveryAgentTakesTheWholeMessage) {
  Settings.DeliverThroughQueue = true;
  Apply();
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    Flow.Calls.clear();
    // Sets what the hand-over to the queue will answer, and FinishAll has to pass that answer on.
    Flow.QueueResult = accepted;
    TSMTPConnection c = FromAnn({"<bob@example.org>", "<x@remote.net>"});
    // A refused hand-over is reported: the message was not taken.
    EXPECT_EQ(FinishAll(c, true, true, "", false, true, true), accepted);
    // Local and remote recipients go over in a single call, before any split. The clear and move
    // requests are handed on with them instead of being carried out here.
    EXPECT_EQ(Flow.Calls, (std::vector<std::string>{"queue <bob@example.org>;<x@remote.net>; clear=1 move=1 im=0 "
                                                     "sender= quota=0"}));
    EXPECT_TRUE(Entries.Calls.empty());
    EXPECT_EQ(Flow.QueueLines.back(), "FinishAll - MDA  End");
  }
  // NoAgent delivers here.
  TSMTPConnection c = FromAnn({"<bob@example.org>"});
  // The fifth argument is NoAgent. DeliverThroughQueue is still on, so this argument alone brings
  // the delivery back to this call.
  EXPECT_TRUE(FinishAll(c, false, false, "", true, false, false));
  EXPECT_EQ(Entries.Only("user").size(), 1u);
}

// The recipients' accounts are found by the accounts subsystem's lookup in
// users.cfg: through an address detail and an alias domain, and not for an
// account that does not receive or an address without an account.
TEST_F(FinishTest, RecipientsAreFoundByTheAccountLookup) {
  TDomainConfig alias = test::MakeDomain(dtAlias);
  // Mail for other.org is thereby looked up in example.org, where carl has his account.
  SetDomainConfigDomainTo(alias, "example.org");
  test::WriteDomainConfig("other.org", alias);
  TUserSetting closed = MakeAccount(aaUser, "closed@example.org");
  closed.Set(UserFields::AccountDisabled, usDisabledReceive);
  Accounts.Add(closed);
  TSMTPConnection c = FromAnn({"<bob+news@example.org>", "<carl@other.org>", "<closed@example.org>",
                               "<nobody@example.org>"});
  EXPECT_TRUE(Finish(c));
  // The calls carry the address from the envelope, detail and alias domain included, and not the
  // name of the account that was found. The last two recipients are missing, yet Finish returns
  // true.
  EXPECT_EQ(Entries.Only("user"),
            (std::vector<std::string>{"user <bob+news@example.org> file=msg.eml action=0 depth=1",
                                      "user <carl@other.org> file=msg.eml action=0 depth=1"}));
}

TEST_F(FinishTest, TrashedRecipientCountsButGetsNothing) {
  Settings.UserStatistics = true;
  Apply();
  TSMTPConnection c = FromAnn({"<bob@example.org>", "<carl@example.org>"});
  // Recipient indexes start at 0, so this marks bob.
  SetRecipientTrash(c, 0, true);
  EXPECT_TRUE(Finish(c));
  EXPECT_EQ(Entries.Only("user"), (std::vector<std::string>{"user <carl@example.org> file=msg.eml action=0 depth=1"}));
  // Only carl is counted as receiving, but the sender's count includes the trashed recipient: two
  // recipients of a 100-byte message make 2/200.
  EXPECT_EQ(test::Only(Flow.Calls, "statistics"),
            (std::vector<std::string>{"statistics carl@example.org received=1/100 sent=0/0",
                                      "statistics ann@example.org received=0/0 sent=2/200"}));
  EXPECT_EQ(test::Only(Accounts.Checks, "access"), (std::vector<std::string>{"access ann@example.org 0"}));

  // Mail read back from the spool is not counted again; nor is a sender
  // that is not a local user.
  Flow.Calls.clear();
  TSMTPConnection forwarded = FromAnn({"<x@remote.net>"});
  forwarded.Forwarded = true;
  EXPECT_TRUE(Finish(forwarded));
  TSMTPConnection stranger = Message("<x@remote.net>", {"<y@remote.net>"});
  // Naming a statistics address does not change this, because the sender is not a local user.
  EXPECT_TRUE(FinishAll(stranger, false, false, "stats@example.org", false, false, false));
  EXPECT_TRUE(test::Only(Flow.Calls, "statistics").empty());
}

TEST_F(FinishTest, ExternalBypassKeepsOnlyListedMailLocal) {
  Settings.ExternalBypass = true;
  Apply();
  TSMTPConnection c = FromAnn({"<bob@example.org>", "<x@remote.net>"});
  EXPECT_TRUE(Finish(c));
  EXPECT_TRUE(Entries.Only("user").empty());
  // Without a list entry the local recipient is not split off: bob is queued in the same call as
  // the remote address.
  EXPECT_EQ(Entries.Only("forward"),
            (std::vector<std::string>{"forward <bob@example.org>;<x@remote.net>; file=msg.eml from=<ann@example.org> "
                                      "flags=000"}));

  Entries.Calls.clear();
  // Written between two deliveries with no new Apply, so the second one has to pick up the list by
  // itself.
  std::ofstream(ConfigFolder + kExternalBypassFile) << "s:ann@example.org\r\n";
  TSMTPConnection listed = FromAnn({"<bob@example.org>", "<x@remote.net>"});
  EXPECT_TRUE(Finish(listed));
  EXPECT_EQ(Entries.Only("user").size(), 1u);
  EXPECT_EQ(Entries.Only("forward"),
            (std::vector<std::string>{"forward <x@remote.net>; file=msg.eml from=<ann@example.org> flags=000"}));
}

TEST_F(FinishTest, EachFileVariantIsMadeOnceAndQueuedOnce) {
  Settings.SpamSubjectTag = true;
  Settings.RecipientTags = true;
  Apply();
  TSMTPConnection c = FromAnn({"<a@r.net>", "<tag1@r.net>", "<s1@r.net>", "<s2@r.net>", "<stag1@r.net>",
                               "<stag2@r.net>", "<tag2@r.net>", "<tagbob@example.org>"});
  // Indexes 2 to 5 are s1, s2, stag1 and stag2. With the tag addresses this gives all four
  // combinations of spam and tag.
  for (const int n : {2, 3, 4, 5}) SetRecipientIsSpam(c, n, true);
  SetRecipientAttribute(c, 0, aiNotify, "success");
  const std::string file = c.FileName;
  EXPECT_TRUE(Finish(c));
  // Four recipients need the spam subject, but the subject is changed once and the copy reused.
  EXPECT_EQ(test::Only(Security.Calls, "subject"), (std::vector<std::string>{"subject msg.eml"}));
  // The tagging runs once on the plain file and once on the spam copy, giving .tag and .spam.tag.
  // Tagging the spam copy keeps its changed subject.
  EXPECT_EQ(Entries.Only("tag"), (std::vector<std::string>{"tags loaded", "tag msg.eml", "tag msg.eml.spam"}));
  EXPECT_EQ(Entries.Only("user"),
            (std::vector<std::string>{"user <tagbob@example.org> file=msg.eml.tag action=0 depth=1"}));
  const std::string from = " from=<ann@example.org> flags=000";
  // Seven remote recipients become four queue calls, one per file variant. Within a call the
  // envelope order is kept: tag1 and tag2 share one although they stand at indexes 1 and 6.
  EXPECT_EQ(Entries.Only("forward"),
            (std::vector<std::string>{"forward <a@r.net> NOTIFY=SUCCESS; file=msg.eml" + from,
                                      "forward <tag1@r.net>;<tag2@r.net>; file=msg.eml.tag" + from,
                                      "forward <s1@r.net>;<s2@r.net>; file=msg.eml.spam" + from,
                                      "forward <stag1@r.net>;<stag2@r.net>; file=msg.eml.spam.tag" + from}));
  // FileName points at a copy while a variant is in use, so it has to be set back before the
  // caller sees the record.
  EXPECT_EQ(c.FileName, file);
  EXPECT_TRUE(Exists(file));
  for (const char* copy : {".spam", ".tag", ".spam.tag"}) EXPECT_FALSE(Exists(file + copy)) << copy;
  EXPECT_TRUE(c.FileChangesDone);

  // Changes are made once per message: a second pass, or a caller that
  // forbids them, gets the plain file for everyone.
  for (const bool secondPass : {true, false}) {
    Entries.Calls.clear();
    Security.Calls.clear();
    TSMTPConnection again = FromAnn({"<s1@r.net>", "<tag1@r.net>"});
    SetRecipientIsSpam(again, 0, true);
    again.FileChangesDone = secondPass;
    // One flag drives both cases. When true, changes are allowed but already marked as done; when
    // false, they are not done yet but the caller forbids them.
    EXPECT_TRUE(Finish(again, false, false, secondPass));
    EXPECT_TRUE(test::Only(Security.Calls, "subject").empty());
    // With no variants left, the spam and the tagged recipient share one file and therefore one
    // queue call.
    EXPECT_EQ(Entries.Only("forward"),
              (std::vector<std::string>{"forward <s1@r.net>;<tag1@r.net>; file=msg.eml" + from}));
  }
}

TEST_F(FinishTest, SpamModeTwoDropsRemoteSpam) {
  Settings.SpamMode = 2;
  Apply();
  TSMTPConnection c = FromAnn({"<s1@r.net>", "<a@r.net>", "<bob@example.org>"});
  // Marks the remote s1 and, on the next line, the local bob. The same mark drops the first and
  // leaves the second to normal delivery.
  SetRecipientIsSpam(c, 0, true);
  SetRecipientIsSpam(c, 2, true);
  // Dropping a recipient on purpose is not a failure, so the result stays true.
  EXPECT_TRUE(Finish(c));
  EXPECT_EQ(Entries.Only("forward"),
            (std::vector<std::string>{"forward <a@r.net>; file=msg.eml from=<ann@example.org> flags=000"}));
  EXPECT_EQ(Entries.Only("user").size(), 1u);  // local spam is the account's to handle
}

TEST_F(FinishTest, DedupeSkipsServedAccountsAndRestoresTheFile) {
  Settings.Dedupe = true;
  Settings.RecipientTags = true;
  Apply();
  TSMTPConnection c = FromAnn({"<tagbob@example.org>", "<carl@example.org>", "<x@r.net>", "<y@r.net>"});
  c.DedupeObject = new TDedupeObject;
  c.DedupeObject->AlreadySent("tagbob@example.org");
  c.DedupeObject->AlreadySent("x@r.net");
  EXPECT_TRUE(Finish(c));
  // The skipped recipient had its tagged copy; the next one starts from the
  // plain file again.
  EXPECT_EQ(Entries.Only("tag "), (std::vector<std::string>{"tag msg.eml"}));
  EXPECT_EQ(Entries.Only("user"), (std::vector<std::string>{"user <carl@example.org> file=msg.eml action=0 depth=1"}));
  EXPECT_EQ(Entries.Only("forward"),
            (std::vector<std::string>{"forward <y@r.net>; file=msg.eml from=<ann@example.org> flags=000"}));
  // The caller's object is left to the caller, with its reference back.
  ASSERT_NE(c.DedupeObject, nullptr);
  // FinishAll may hold a reference while it works but has to give it back, leaving just the one
  // from new above.
  EXPECT_EQ(c.DedupeObject->RefCount(), 1);
  // True here means that the delivery itself recorded carl in the caller's object, so a later pass
  // with it would skip him.
  EXPECT_TRUE(c.DedupeObject->AlreadySent("carl@example.org"));
  TDedupeObject::Release(c.DedupeObject);

  // Without one, a fresh object serves the call: two names of one account
  // deliver once, and the object is gone afterwards.
  Entries.Calls.clear();
  // Adds the second address to bob's account. The two envelope addresses differ, so the duplicate
  // is only found by comparing accounts.
  Accounts.Add(MakeAccount(aaUser, "bob@example.org"), {"robert@example.org"});
  TSMTPConnection twice = FromAnn({"<bob@example.org>", "<robert@example.org>"});
  EXPECT_TRUE(Finish(twice));
  EXPECT_EQ(Entries.Only("user").size(), 1u);
  EXPECT_EQ(twice.DedupeObject, nullptr);
}

TEST_F(FinishTest, SuccessReportsExceptForBackupDomains) {
  Accounts.Add(MakeAccount(aaUser, "dan@other.org"));
  test::WriteDomainConfig("other.org", test::MakeDomain(dtBackup));
  TSMTPConnection c = FromAnn({"<bob@example.org>", "<dan@other.org>", "<carl@example.org>", "<x@r.net>"});
  SetRecipientAttribute(c, 0, aiNotify, "success,failure");
  SetRecipientAttribute(c, 1, aiNotify, "success,failure");
  SetRecipientAttribute(c, 2, aiNotify, "failure,delay");
  SetRecipientAttribute(c, 3, aiNotify, "success");
  EXPECT_TRUE(Finish(c));
  // Only index 0 gets a report. Index 1 asked for success but lies in the backup domain, index 2
  // asked only for failure and delay, and index 3 is remote and only queued here.
  EXPECT_EQ(Entries.Only("dsn"), (std::vector<std::string>{"dsn 0 <bob@example.org>"}));
}

TEST_F(FinishTest, OutgoingArchive) {
  MailServer().Set(TMailServer::ArchiveEnabled, true);
  // The changed value has to be published before the delivery code is run against it.
  PublishMailServerSettings();
  Settings.ArchiveLocalDomainSenders = true;
  Settings.ArchiveNoSpam = true;
  struct TCase {
    const char* Name;
    std::function<void(TSMTPConnection&, TSMTPEngineSettings&)> Change;
    std::vector<std::string> Expected;
  } cases[] = {
      {"local user", [](TSMTPConnection&, TSMTPEngineSettings&) {},
       {"archive ann@example.org dir=1 account=ann@example.org dots=1 file=msg.eml"}},
      // The envelope's address goes to the archive as it is: the archive
      // confines the path it makes of it.
      {"local domain sender",
       [](TSMTPConnection& c, TSMTPEngineSettings&) {
         // Turns the sender from a logged local account into a mere address of a local domain, so
         // the archive entry has no account: account=-.
         c.IsLocalUser = false;
         c.IsLocal = true;
         c.From = "<../../etc/x@example.org>";
       },
       {"archive ../../etc/x@example.org dir=1 account=- dots=1 file=msg.eml"}},
      {"mode 2", [](TSMTPConnection&, TSMTPEngineSettings& s) { s.ArchiveMode = 2; },
       {"archive ann@example.org dir=1 account=ann@example.org dots=1 file=msg.eml"}},
      {"mode 1", [](TSMTPConnection&, TSMTPEngineSettings& s) { s.ArchiveMode = 1; }, {}},
      {"spam", [](TSMTPConnection& c, TSMTPEngineSettings&) { SetMessageIsSpam(c, true); }, {}},
      {"sent archived", [](TSMTPConnection& c, TSMTPEngineSettings&) { c.SkipArchiveSent = true; }, {}},
      {"skip", [](TSMTPConnection& c, TSMTPEngineSettings&) { c.SkipArchive = true; }, {}},
      {"list sender",
       [](TSMTPConnection& c, TSMTPEngineSettings&) { c.LocalUser = MakeAccount(aaMailingList, "l@example.org"); },
       {}},
      {"remote sender",
       [](TSMTPConnection& c, TSMTPEngineSettings&) {
         // IsLocalUser is off here as well, but the address is outside the local domains, so
         // ArchiveLocalDomainSenders does not apply.
         c.IsLocalUser = false;
         c.From = "<x@remote.net>";
       },
       {}},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    Entries.Calls.clear();
    TSMTPConnection c = FromAnn({"<x@r.net>"});
    // Each case changes its own copy of the settings and installs it. A changed ArchiveMode is
    // therefore overwritten by the next case.
    TSMTPEngineSettings s = Settings;
    t.Change(c, s);
    SetSMTPEngineSettings(s);
    EXPECT_TRUE(Finish(c));
    // An empty Expected means that no archive call may happen at all. The delivery itself has to
    // succeed in each case.
    EXPECT_EQ(Entries.Only("archive"), t.Expected);
  }
}

TEST_F(FinishTest, MessageFileAtTheEnd) {
  // The spool step moves the file; the caller's name is restored.
  Entries.OnForward = [](TSMTPConnection& c) {
    ASSERT_TRUE(MoveFileUtf8(c.FileName, c.FileName + ".moved", true));
    c.FileName += ".moved";
  };
  TSMTPConnection kept = FromAnn({"<x@r.net>"});
  const std::string file = kept.FileName;
  EXPECT_TRUE(Finish(kept));
  // Restoring the name alone would not do: the file has to be moved back as well, since the caller
  // did not ask for it to be consumed.
  EXPECT_EQ(kept.FileName, file);
  EXPECT_TRUE(Exists(file));
  EXPECT_FALSE(Exists(file + ".moved"));

  // MoveFile: the caller's file is consumed.
  TSMTPConnection consumed = FromAnn({"<x@r.net>"});
  // The hook is still installed, so the file has been renamed when the delivery ends. Neither name
  // may be left behind.
  EXPECT_TRUE(Finish(consumed, true));
  EXPECT_FALSE(Exists(file));
  EXPECT_FALSE(Exists(file + ".moved"));
}

TEST_F(FinishTest, FailureStopsAndKeepsTheMessage) {
  Settings.DeliveryLog = true;
  Settings.SpamSubjectTag = true;
  Apply();
  Entries.Failing = {"<bob@example.org>"};
  // The spam recipient comes first so that its .spam copy already exists when bob's delivery
  // fails, which lets the clean-up of copies be checked.
  TSMTPConnection c = FromAnn({"<s@r.net>", "<bob@example.org>", "<carl@example.org>"});
  SetRecipientIsSpam(c, 0, true);
  const std::string file = c.FileName;
  EXPECT_FALSE(FinishAll(c, true, true, "", false, true, true));
  // The loop stops at bob, so carl is not tried.
  EXPECT_EQ(Entries.Only("user"), (std::vector<std::string>{"user <bob@example.org> file=msg.eml action=0 depth=1"}));
  // The remote spam recipient stood before bob and still was not queued: queueing comes after the
  // local deliveries, so a local failure prevents it.
  EXPECT_TRUE(Entries.Only("forward").empty());
  EXPECT_TRUE(test::Only(Flow.Calls, "deliverylog").empty());
  // The call asked for the file to be moved away, but a failure overrides that, so the message can
  // be tried again.
  EXPECT_TRUE(Exists(file));
  EXPECT_FALSE(Exists(file + ".spam"));  // the copies go in any case
  EXPECT_EQ(c.Recipients, 0);            // and the record is cleared

  // A failed queueing fails the message too.
  Entries.Failing.clear();
  Entries.ForwardResult = false;
  TSMTPConnection remote = FromAnn({"<x@r.net>"});
  // Here the local part has nothing to do and the queue refuses. The file is kept although
  // MoveFile is set.
  EXPECT_FALSE(FinishAll(remote, true, false, "", false, true, true));
  EXPECT_TRUE(Exists(remote.FileName));
}

TEST_F(FinishTest, RaisingStepFailsTheMessageInsteadOfLosingIt) {
  Entries.OnForward = [](TSMTPConnection&) { throw std::runtime_error("spool disk gone"); };
  TSMTPConnection c = FromAnn({"<x@r.net>"});
  const std::string file = c.FileName;
  // The exception must not leave FinishAll: it becomes a false result, and the file and its name
  // survive as after an ordinary failure.
  EXPECT_FALSE(FinishAll(c, true, false, "", false, true, true));
  EXPECT_TRUE(Exists(file));
  EXPECT_EQ(c.FileName, file);
  EXPECT_TRUE(Logged("FinishAll failed: spool disk gone"));
  // The object made for this call is released on the exception path too.
  EXPECT_EQ(c.DedupeObject, nullptr);
}

TEST_F(FinishTest, TraceAndLogLines) {
  Settings.DeliveryLog = true;
  Apply();
  test::WriteDomainConfig("example.org", test::MakeDomain(dtStandard));
  TSMTPConnection c = FromAnn({"<bob@example.org>", "<nobody@example.org>", "<x@r.net>"});
  EXPECT_TRUE(Finish(c));
  // Recipients are numbered from 1 here, unlike the indexes in the code. A local recipient adds
  // nested begin and end lines, a remote one only its own begin line. The text is compared
  // exactly, including the double spaces and the differing case of "domain".
  EXPECT_EQ(Flow.QueueLines,
            (std::vector<std::string>{"FinishAll  Begin", "FinishAll - Process Recipient 1 Begin",
                                      "FinishAll - Local domain  Begin", "HandleLocalMail  Begin",
                                      "HandleLocalMail  End", "FinishAll - Local Domain  End",
                                      "FinishAll - Process Recipient 2 Begin", "FinishAll - Local domain  Begin",
                                      "HandleLocalUnknown  Begin", "HandleLocalUnknown  End",
                                      "FinishAll - Local Domain  End", "FinishAll - Process Recipient 3 Begin",
                                      "FinishAll  End"}));
  EXPECT_TRUE(Logged("Email Delivery (<ann@example.org> -> <bob@example.org>;<nobody@example.org>;<x@r.net>;)"));
  // The log line above names the whole envelope, while this call lists just the recipient that was
  // queued.
  EXPECT_EQ(test::Only(Flow.Calls, "deliverylog"), (std::vector<std::string>{"deliverylog 0 <x@r.net>;"}));
}

TEST_F(FinishTest, SenderOutgoingCopy) {
  TSMTPConnection c = FromAnn({"<bob@example.org>"});
  c.LocalUser.Set(UserFields::MailOut, "sent@%%domain%%");
  EXPECT_TRUE(Finish(c));
  // It has to be the first call recorded: the copy is queued before bob's delivery. Its flags read
  // 010, where ordinary queueing in these tests shows 000.
  EXPECT_EQ(Entries.Calls.front(), "forward <sent@example.org> file=msg.eml from=<ann@example.org> flags=010");
  EXPECT_TRUE(Logged("Email Copy (<ann@example.org> -> sent@example.org)"));

  // No copy for mail that is routed through this server.
  Entries.Calls.clear();
  // Makes this address one of the server's own, so the source route in the next message starts
  // here.
  Settings.GivenIPList = "192.0.2.1";
  Apply();
  TSMTPConnection routed = FromAnn({"<@[192.0.2.1]:bob@example.org>"});
  // The copy address is set as before, so its absence can only come from the route.
  routed.LocalUser.Set(UserFields::MailOut, "sent@example.org");
  EXPECT_TRUE(Finish(routed));
  EXPECT_TRUE(Entries.Only("forward <sent").empty());
}

TEST(SMTPRouteToSelf, FirstHopAmongTheGivenAddresses) {
  // The settings are global, so they are saved here and restored in the last line. The checks
  // between are EXPECT, which do not end the test early.
  const TSMTPEngineSettings saved = SMTPEngineSettings();
  TSMTPEngineSettings settings = saved;
  settings.GivenIPList = "10.0.0.1;192.0.2.1";
  SetSMTPEngineSettings(settings);
  struct TCase {
    const char* Address;
    bool Routed;
    const char* Target;
  } cases[] = {
      {"<@[192.0.2.1]:bob@example.org>", true, "bob@example.org"},
      {"<@[192.0.2.1#25]:bob@example.org>", true, "bob@example.org"},
      {"<@[192.0.2.1],@relay.test:bob@example.org>", true, "@relay.test:bob@example.org"},
      {"<@relay.test:bob@example.org>", false, ""},
      {"<@[192.0.2.10]:bob@example.org>", false, ""},
      {"<@:bob@example.org>", false, ""},
      {"<bob@example.org>", false, ""},
  };
  for (const TCase& t : cases) {
    std::string target = "stale";
    EXPECT_EQ(IsRouteToSelf(t.Address, &target), t.Routed) << t.Address;
    EXPECT_EQ(target, t.Target) << t.Address;
  }
  // Nothing is this server's own by default.
  SetSMTPEngineSettings(TSMTPEngineSettings());
  // The same address matched above, so the result follows from the default settings alone. The
  // target argument may be left out.
  EXPECT_FALSE(IsRouteToSelf("<@[192.0.2.1]:bob@example.org>"));
  SetSMTPEngineSettings(saved);
}

}  // namespace
}  // namespace gs
