// Between a local recipient and its mailbox: quota and rules, copies to
// folders and addresses (plain and through the content filters), and
// account forwarding with its choice of deliverable addresses, instant
// messages and SMS, relays and the dedupe from depth 2.
#include <gtest/gtest.h>

#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

using test::MakeAccount;

// Tests here call the delivery functions directly and then compare what the fixture's recorders
// noted: Accounts.Checks for quota and inbox checks, Flow.Calls for rules and queueing,
// Entries.Calls for deliveries. These lists grow until cleared, so a test that makes several calls
// clears them in between or counts on the total.
class ForwardTest : public test::TDeliveryTest {
protected:
  // bob and carl are ordinary local users, while off exists but has receiving disabled. The
  // forwarding tests need all three, plus ghost, which has no account at all.
  void SetUp() override {
    TDeliveryTest::SetUp();
    for (const char* user : {"bob@example.org", "carl@example.org"}) Accounts.Add(MakeAccount(aaUser, user));
    TUserSetting off = MakeAccount(aaUser, "off@example.org");
    off.Set(UserFields::AccountDisabled, usDisabledReceive);
    Accounts.Add(off);
  }
  // A remote sender with two local recipients: bob is index 0 and carl index 1, which matters
  // wherever a test sets recipient attributes by index.
  TSMTPConnection Incoming() { return Message("<ann@remote.net>", {"<bob@example.org>", "<carl@example.org>"}); }
};

TEST_F(ForwardTest, QuotaBeforeRules) {
  Accounts.OverQuota = {"full@example.org"};
  Flow.Rejecting = {"picky@example.org"};
  struct TCase {
    TAliasAttribute Kind;
    const char* Account;
    bool Allowed;
    std::vector<std::string> Checks;
    std::vector<std::string> Rules;
  } cases[] = {
      {aaUser, "bob@example.org", true, {"quota bob@example.org", "inbox bob@example.org"},
       {"rules bob@example.org example.org 1 1"}},
      // Over quota: no rule runs, no attribute is touched.
      {aaUser, "full@example.org", false, {"quota full@example.org"}, {}},
      {aaUser, "picky@example.org", false, {"quota picky@example.org", "inbox picky@example.org"},
       {"rules picky@example.org example.org 1 1"}},
      // Other kinds have no quota; their rules still run.
      {aaMailingList, "full@example.org", true, {}, {"rules full@example.org example.org 1 1"}},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Account);
    Accounts.Checks.clear();
    Flow.Calls.clear();
    TSMTPConnection c = Incoming();
    c.CurrentRecipient = 1;
    // Leftovers as an earlier account's rules might have set them. They sit at index 1 because
    // CurrentRecipient is 1.
    SetRecipientAttribute(c, 1, aiFolder, "Projects");
    SetRecipientAttribute(c, 1, aiHeader, "X-A: 1");
    SetRecipientAttribute(c, 1, aiFlags, 4);
    EXPECT_EQ(ApplyRecipientRules(c, MakeAccount(t.Kind, t.Account), std::string("<") + t.Account + ">"), t.Allowed);
    EXPECT_EQ(Accounts.Checks, t.Checks);
    EXPECT_EQ(test::Only(Flow.Calls, "rules"), t.Rules);
    // An earlier account's rule results never reach this one.
    std::string folder;
    GetRecipientAttribute(c, 1, aiFolder, folder);
    EXPECT_EQ(folder.empty(), !t.Rules.empty());
  }
}

TEST_F(ForwardTest, CopiesToFoldersAndAddresses) {
  TSMTPConnection c = Incoming();
  c.DateTime = 45000.5;
  SetRecipientAttribute(c, 0, aiFolder, "Keep");
  EmailCopy(c, c.FileName, "ann\\sent;archive@%%domain%%.net;\\..\\..\\etc\\;/etc\\cron.d;bob@example.org", atIMAP,
            false, "<no-reply@example.org>", false);
  // The variables are expanded before the log line.
  EXPECT_TRUE(Logged("Email Copy (<ann@remote.net> -> "
                     "ann\\sent;archive@example.org.net;\\..\\..\\etc\\;/etc\\cron.d;bob@example.org)"));
  // Folders outside the mail folder are refused, and the refusal logged.
  EXPECT_TRUE(Logged("Email Copy to \\..\\..\\etc\\ refused: not inside the mail folder"));
  EXPECT_TRUE(Logged("Email Copy to /etc\\cron.d refused: not inside the mail folder"));
  // Five targets give three calls, in list order, because the two refused paths leave no call.
  // Only the relayed copy carries the replacement sender; bob is served as a local user one level
  // deeper, at depth 1.
  EXPECT_EQ(Entries.Calls,
            (std::vector<std::string>{"copy msg.eml -> " + MailRoot + "ann/sent/ .imap notify",
                                      "forward <archive@example.org.net> file=msg.eml from=<no-reply@example.org> "
                                      "flags=010",
                                      "user <bob@example.org> file=msg.eml action=0 depth=1"}));
  // The forward's local delivery did not change the message's own
  // recipients, and the envelope sender is back.
  std::string folder;
  GetRecipientAttribute(c, 0, aiFolder, folder);
  EXPECT_EQ(folder, "Keep");
  EXPECT_EQ(c.From, "<ann@remote.net>");

  Entries.Calls.clear();
  // A trailing backslash alone names bob's top folder. With atPOP3 the copy ends in .tmp and has
  // no notify, unlike the atIMAP copy above.
  EmailCopy(c, c.FileName, "bob\\", atPOP3, false, "", false);
  EXPECT_EQ(Entries.Calls, (std::vector<std::string>{"copy msg.eml -> " + MailRoot + "bob/ .tmp"}));
  // An empty list does nothing: the calls were not cleared, so the count stays at the one from
  // bob's copy.
  EmailCopy(c, c.FileName, "", atPOP3, false, "", false);
  EXPECT_EQ(Entries.Calls.size(), 1u);
}

TEST_F(ForwardTest, FilteredCopiesCarryTheirOwnSender) {
  Settings.FilterCopies = true;
  Apply();
  // Verdict 0 lets the copies through and verdict 2 stops them. In both cases the original file
  // and the dedupe count must come out unchanged.
  for (const int32_t verdict : {0, 2}) {
    SCOPED_TRACE(verdict);
    Entries.Calls.clear();
    Security.Calls.clear();
    Security.FilterVerdict = verdict;
    TSMTPConnection c = Incoming();
    c.DedupeObject = new TDedupeObject;
    const std::string original = test::TTestContentSecurity::LoadFileText(c.FileName);
    EmailCopy(c, c.FileName, "x@remote.net;y@remote.net", atIMAP, true, "<no-reply@example.org>", false);
    // The filters saw a copy of the message, addressed to the copy list.
    EXPECT_EQ(test::Only(Security.Calls, "filters"),
              (std::vector<std::string>{"filters from=<ann@remote.net> to=x@remote.net;y@remote.net;"}));
    EXPECT_EQ(Security.FilteredText, original);
    if (verdict == 0) {
      // The copy's own file, with the message's own sender.
      ASSERT_EQ(Entries.Only("forward").size(), 2u);
      EXPECT_EQ(Entries.Calls[0].find("forward <x@remote.net> file="), 0u);
      EXPECT_EQ(Entries.Calls[0].find("file=msg.eml"), std::string::npos);
      EXPECT_NE(Entries.Calls[0].find(".tmp from=<ann@remote.net> flags=010"), std::string::npos);
    } else {
      EXPECT_TRUE(Entries.Only("forward").empty());
    }
    EXPECT_EQ(test::TTestContentSecurity::LoadFileText(c.FileName), original);
    // Back to the test's own reference. A higher count would mean one taken during the copy was
    // never given back, and the Release below would then not free the object.
    EXPECT_EQ(c.DedupeObject->RefCount(), 1);
    TDedupeObject::Release(c.DedupeObject);
  }
  // QueueLines is not cleared in the loop, so there is one pair for each verdict: the end line is
  // written even when the copy is stopped.
  EXPECT_EQ(Flow.QueueLines, (std::vector<std::string>{"Content filters begin", "Content filters end",
                                                       "Content filters begin", "Content filters end"}));

  // Filtering asked for but switched off on the server: a plain copy.
  Settings.FilterCopies = false;
  Apply();
  Entries.Calls.clear();
  TSMTPConnection c = Incoming();
  EmailCopy(c, c.FileName, "x@remote.net", atIMAP, true, "<no-reply@example.org>", false);
  EXPECT_EQ(Entries.Calls, (std::vector<std::string>{"forward <x@remote.net> file=msg.eml "
                                                      "from=<no-reply@example.org> flags=010"}));
}

// An address that cannot receive is dropped as long as another one in the list can. In "bob;off"
// the last address is dropped because bob was served, whereas in "ghost;off" nobody was, so off is
// relayed. Empty entries are skipped and display names are stripped.
TEST_F(ForwardTest, OnlyDeliverableAddressesGetTheMessage) {
  struct TCase {
    const char* List;
    std::vector<std::string> Calls;
  } cases[] = {
      {"bob@example.org;carl@example.org", {"user <bob@example.org>", "user <carl@example.org>"}},
      {"off@example.org;carl@example.org", {"user <carl@example.org>"}},
      {"bob@example.org;off@example.org", {"user <bob@example.org>"}},
      // Nobody can receive: the last address is relayed, so the queue
      // reports the failure.
      {"off@example.org", {"forward <off@example.org>"}},
      {"ghost@example.org;off@example.org", {"forward <off@example.org>"}},
      {"Bob <bob@example.org>;;x@remote.net;", {"user <bob@example.org>", "forward <x@remote.net>"}},
      {"xmpp:bob@jabber.test;sms:+4912345", {"im <xmpp:bob@jabber.test>", "sms <sms:+4912345>"}},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.List);
    Entries.Calls.clear();
    TSMTPConnection c = Incoming();
    AccountForward(c, t.List, "", false, false, false, nullptr, false);
    std::vector<std::string> calls;
    for (const std::string& line : Entries.Calls) calls.push_back(line.substr(0, line.find(" file=")));
    EXPECT_EQ(calls, t.Calls);
  }
}

TEST_F(ForwardTest, RelayedCopiesCarryTheSenderOverride) {
  TUserSetting forwarder = MakeAccount(aaUser, "bob@example.org");
  TSMTPConnection c = Incoming();
  AccountForward(c, "x@remote.net;carl@example.org", "<no-reply=15=bob@example.org>", false, false, false,
                 &forwarder, true);
  // The override shows up as the sender of the relayed copy, yet the connection has its own
  // envelope sender back afterwards.
  EXPECT_EQ(Entries.Calls,
            (std::vector<std::string>{"forward <x@remote.net> file=msg.eml from=<no-reply=15=bob@example.org> flags=010",
                                      "user <carl@example.org> file=msg.eml action=0 depth=1"}));
  EXPECT_EQ(c.From, "<ann@remote.net>");
  EXPECT_EQ(c.SenderMailbox, "bob@example.org");
  // After the whole list is done this holds carl, the last address, in angle brackets.
  EXPECT_EQ(c.SenderMailboxForwardTo, "<carl@example.org>");
  EXPECT_TRUE(Logged("Account Forward (<ann@remote.net> -> x@remote.net;carl@example.org)"));
}

TEST_F(ForwardTest, AccountsAlreadyServedGetItAgainOnlyNearTheTop) {
  for (const uint16_t depth : {0, 1, 2, 5}) {
    SCOPED_TRACE(depth);
    Entries.Calls.clear();
    TSMTPConnection c = Incoming();
    c.DedupeObject = new TDedupeObject;
    // Called for its side effect: it records carl as served before the forward starts.
    c.DedupeObject->AlreadySent("carl@example.org");
    c.RecurseCount = depth;
    AccountForward(c, "carl@example.org", "", false, false, false, nullptr, false);
    // At depths 0 and 1 carl gets the message although already recorded; at 2 and 5 the record
    // suppresses it.
    EXPECT_EQ(Entries.Only("user").size(), depth < 2 ? 1u : 0u);
    TDedupeObject::Release(c.DedupeObject);
  }
}

// Neither a rejection by carl's rules nor an address without an account stops the list: bob, who
// comes last, is still served.
TEST_F(ForwardTest, RulesAndUnknownAddressesOnTheWay) {
  Flow.Rejecting = {"carl@example.org"};
  Accounts.Receiving = {"<nobody@example.org>"};
  TSMTPConnection c = Incoming();
  AccountForward(c, "carl@example.org;nobody@example.org;bob@example.org", "", false, false, false, nullptr, false);
  EXPECT_EQ(Entries.Only("user"), (std::vector<std::string>{"user <bob@example.org> file=msg.eml action=0 depth=1"}));
  EXPECT_EQ(test::Only(Flow.QueueLines, "HandleLocalUnknown  Begin").size(), 1u);
}

TEST_F(ForwardTest, QueuedForwardResolvesNothingHere) {
  Settings.DeliverThroughQueue = true;
  Apply();
  TSMTPConnection c = Incoming();
  AccountForward(c, "bob@example.org;x@remote.net", "<nr@example.org>", false, true, false, nullptr, false);
  // The whole list goes to the queue in one call, still unsplit, with local and remote addresses
  // together.
  EXPECT_EQ(Flow.Calls, (std::vector<std::string>{"queue bob@example.org;x@remote.net clear=0 move=0 im=1 "
                                                   "sender=<nr@example.org> quota=1"}));
  EXPECT_TRUE(Entries.Calls.empty());
  // Individually: resolved here after all.
  AccountForward(c, "bob@example.org", "", true, false, false, nullptr, false);
  EXPECT_EQ(Entries.Only("user").size(), 1u);
}

// Three things must meet for the skip: the message is spam, the account has kCopyNoSpamForward
// set, and NULL_ is not set.
TEST_F(ForwardTest, SpamIsNotForwardedWhenTheAccountSaysSo) {
  TUserSetting forwarder = MakeAccount(aaUser, "bob@example.org");
  forwarder.Set(UserFields::CopiesFlags, kCopyNoSpamForward);
  TSMTPConnection c = Incoming();
  c.IsSpam = true;
  AccountForward(c, "x@remote.net", "", false, false, false, &forwarder, true);
  EXPECT_TRUE(Entries.Calls.empty());
  EXPECT_TRUE(Logged("Account Forward (<ann@remote.net> -> x@remote.net) skipped, because message is SPAM"));
  // The sender mailbox is recorded even though the forward was skipped.
  EXPECT_EQ(c.SenderMailbox, "bob@example.org");
  // An account that stores nothing itself forwards regardless.
  forwarder.Set(UserFields::NULL_, true);
  // A fresh connection, because the first call has already set SenderMailbox on the other one and
  // the last check needs it to start empty.
  TSMTPConnection stored = Incoming();
  stored.IsSpam = true;
  AccountForward(stored, "x@remote.net", "", false, false, false, &forwarder, true);
  EXPECT_EQ(Entries.Only("forward").size(), 1u);
  EXPECT_TRUE(stored.SenderMailbox.empty());
}

}  // namespace
}  // namespace gs
