// Recipient lists of mail the server makes: which entries become
// recipients, which are sent as instant message or SMS, the sender
// override, the hand-over to final delivery, postmaster names and the
// recipients dropped as already served.
#include <gtest/gtest.h>

#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

using RecipientListTest = test::TDeliveryTest;

TEST_F(RecipientListTest, EntriesThatNeverBecomeRecipients) {
  TSMTPConnection c;
  // These values stand for an earlier use of the record; filling in recipients must clear them.
  c.ENVID = "env";
  c.RET = "HDRS";
  c.TRANSID = "t1";
  SetRecipientAttribute(c, 3, aiNotify, "SUCCESS");
  const std::string noReply = MakeNoReplyAddress("<ann@example.org>", 0);
  // Seven entries, two recipients: the null address, the no-reply address and the empty entry are
  // dropped, and the instant-message and SMS entries are sent off at once. Blanks around entries
  // are ignored.
  SetMessageRecipients(c,
                       "Ann <ann@example.org>; <> ;" + noReply + ";xmpp:bob@jabber.test; sms:+4912345 ;;carl@remote.net",
                       true, "", true, false);
  // The stored form is the bare address in angle brackets, with a semicolon after every entry, the
  // last one included.
  EXPECT_EQ(c.Recipient, "<ann@example.org>;<carl@remote.net>;");
  EXPECT_EQ(c.Recipients, 2);
  EXPECT_EQ(c.State, stDataDone);
  EXPECT_TRUE(c.Forwarded);
  EXPECT_TRUE(c.SkipArchiveSent);
  EXPECT_TRUE(c.ENVID.empty() && c.RET.empty() && c.TRANSID.empty());
  EXPECT_TRUE(c.Attributes.empty());
  EXPECT_EQ(Entries.Calls, (std::vector<std::string>{"im <xmpp:bob@jabber.test> file=", "sms <sms:+4912345> file="}));

  // Without the split the instant-message and SMS entries are recipients.
  Entries.Calls.clear();
  SetMessageRecipients(c, "xmpp:bob@jabber.test;sms:+4912345", false, "", false, false);
  EXPECT_EQ(c.Recipient, "<xmpp:bob@jabber.test>;<sms:+4912345>;");
  EXPECT_TRUE(Entries.Calls.empty());

  // An empty list is accepted: it leaves a count of 0 and Forwarded false, although the first call
  // on this record had set both.
  SetMessageRecipients(c, "", false, "", false, false);
  EXPECT_EQ(c.Recipients, 0);
  EXPECT_FALSE(c.Forwarded);
}

TEST_F(RecipientListTest, ARemoteEntryTakesTheSenderOverride) {
  TSMTPConnection c;
  c.From = "<ann@example.org>";
  // Both domains count as local in this fixture, so the override is passed but not used.
  SetMessageRecipients(c, "bob@example.org;carl@other.org", false, "<no-reply@example.org>", false, false);
  EXPECT_EQ(c.From, "<ann@example.org>");
  // One remote entry is enough: the sender changes for the whole mail, the local recipient
  // included.
  SetMessageRecipients(c, "bob@example.org;dora@remote.net", false, "<no-reply@example.org>", false, false);
  EXPECT_EQ(c.From, "<no-reply@example.org>");
}

TEST_F(RecipientListTest, QuotaCheckLeavesOutFullUserAccountsOnly) {
  Accounts.Add(test::MakeAccount(aaUser, "full@example.org"));
  Accounts.Add(test::MakeAccount(aaUser, "room@example.org"));
  Accounts.Add(test::MakeAccount(aaMailingList, "list@example.org"));
  // The mailing list is marked as full too, to show that the check looks at user accounts alone.
  Accounts.OverQuota = {"full@example.org", "list@example.org"};
  TSMTPConnection c;
  // The last argument turns the check on. The call below leaves it off, and the same full account
  // stays a recipient.
  SetMessageRecipients(c, "full@example.org;room@example.org;list@example.org", false, "", false, true);
  EXPECT_EQ(c.Recipient, "<room@example.org>;<list@example.org>;");
  SetMessageRecipients(c, "full@example.org", false, "", false, false);
  EXPECT_EQ(c.Recipient, "<full@example.org>;");
}

TEST_F(RecipientListTest, InternalMailOnlyForInstantMessageAndSMS) {
  for (const bool deleteFile : {true, false}) {
    SCOPED_TRACE(deleteFile);
    Entries.Calls.clear();
    TSMTPConnection c = Message("<>", {});
    // Copied now, because SendInternalMail resets fields of the record.
    const std::string file = c.FileName;
    // The result is true although no mail recipient remains: handing over the two messages counts
    // as done.
    EXPECT_TRUE(SendInternalMail(c, "xmpp:bob@jabber.test;sms:+4912345", deleteFile, false, false));
    EXPECT_EQ(Entries.Calls,
              (std::vector<std::string>{"im <xmpp:bob@jabber.test> file=msg.eml", "sms <sms:+4912345> file=msg.eml"}));
    // The message file is removed just when the caller asked for it, also on this path without a
    // delivery.
    EXPECT_EQ(Exists(file), !deleteFile);
    // This log line belongs to mail that goes on to delivery, which does not happen here.
    EXPECT_FALSE(Logged("Send Internal Email (<> -> xmpp:bob@jabber.test;sms:+4912345)"));
  }
}

TEST_F(RecipientListTest, InternalMailIsDeliveredAndTheRecordCleared) {
  Accounts.Add(test::MakeAccount(aaUser, "bob@example.org"));
  TSMTPConnection c = Message("<postmaster@example.org>", {});
  const std::string file = c.FileName;
  EXPECT_TRUE(SendInternalMail(c, "bob@example.org", true, false, false));
  EXPECT_EQ(Entries.Only("user"), (std::vector<std::string>{"user <bob@example.org> file=msg.eml action=0 depth=1"}));
  EXPECT_FALSE(Exists(file));
  // The record comes back reset, so a caller must take what it still needs before the call.
  EXPECT_TRUE(c.Recipient.empty());
  EXPECT_EQ(c.State, stInitial);
  EXPECT_TRUE(Logged("Send Internal Email (<postmaster@example.org> -> bob@example.org)"));
  // Final delivery ran without its own log line.
  EXPECT_FALSE(Logged("Email Delivery (<postmaster@example.org> -> <bob@example.org>;)"));
}

TEST_F(RecipientListTest, InternalMailThroughTheQueueComesFromLoopback) {
  Settings.DeliverThroughQueue = true;
  // The changed setting takes effect with this call.
  Apply();
  TSMTPConnection c = Message("<>", {});
  // An empty address marks mail made by the server itself; on the way to the queue it is filled in
  // as loopback and marked local.
  c.RemoteAddress.clear();
  EXPECT_TRUE(SendInternalMail(c, "bob@example.org", false, false, false));
  EXPECT_TRUE(c.IsLocalIP);
  EXPECT_EQ(c.RemoteAddress, "127.0.0.1");
  EXPECT_EQ(Flow.Calls, (std::vector<std::string>{"queue <bob@example.org>; clear=1 move=0 im=0 sender= quota=0"}));

  // Direct: delivered here, the origin left alone.
  Flow.Calls.clear();
  TSMTPConnection direct = Message("<>", {});
  direct.RemoteAddress.clear();
  Accounts.Add(test::MakeAccount(aaUser, "bob@example.org"));
  // The fourth argument asks for direct delivery and wins over the queue setting, which is still
  // on. The account was added because the mail is now delivered to it at once.
  EXPECT_TRUE(SendInternalMail(direct, "bob@example.org", false, true, false));
  EXPECT_FALSE(direct.IsLocalIP);
  EXPECT_TRUE(test::Only(Flow.Calls, "queue").empty());
  EXPECT_EQ(Entries.Only("user").size(), 1u);
}

TEST_F(RecipientListTest, PostmasterNames) {
  TDomainConfig domain;
  domain.Set(TDomainConfig::PostMaster, "postmaster;abuse");
  // The blanks around the list must not spoil the first address, which is the one the account
  // check uses.
  domain.Set(TDomainConfig::AdminEmail, " admin@example.org;boss@example.org ");
  Accounts.Add(test::MakeAccount(aaUser, "admin@example.org"));
  struct TCase {
    const char* LocalPart;
    // With this set, the first administrator's account must exist as well. "bob" fails in spite of
    // it, because the name is not in the list.
    bool RequireAccount;
    bool Expected;
  } cases[] = {
      {"postmaster", false, true}, {"ABUSE", false, true},  {"PostMaster", true, true},
      {"abus", false, false},      {"post", false, false},  {"master", false, false},
      {"", false, false},          {"bob", true, false},
  };
  // Names match whole and without regard to case: "ABUSE" counts, while "abus", "post" and
  // "master" do not.
  for (const TCase& t : cases) EXPECT_EQ(IsPostmasterAlias(domain, t.LocalPart, t.RequireAccount), t.Expected) << t.LocalPart;

  // The first administrator must exist when it is local; a remote one counts.
  domain.Set(TDomainConfig::AdminEmail, "ghost@example.org");
  EXPECT_TRUE(IsPostmasterAlias(domain, "abuse", false));
  EXPECT_FALSE(IsPostmasterAlias(domain, "abuse", true));
  domain.Set(TDomainConfig::AdminEmail, "admin@remote.net");
  EXPECT_TRUE(IsPostmasterAlias(domain, "abuse", true));
  // Without an administrator address there are no postmaster names.
  domain.Set(TDomainConfig::AdminEmail, "  ");
  EXPECT_FALSE(IsPostmasterAlias(domain, "postmaster", false));
  // A full list loses its last character to the closing separator.
  domain.Set(TDomainConfig::AdminEmail, "admin@example.org");
  // The list is 250 + 1 + 4 = 255 characters long. The closing separator takes the place of the
  // last one, so "abcd" is stored as "abc".
  domain.Set(TDomainConfig::PostMaster, std::string(250, 'x') + ";abcd");
  EXPECT_TRUE(IsPostmasterAlias(domain, "abc", false));
  EXPECT_FALSE(IsPostmasterAlias(domain, "abcd", false));
}

TEST_F(RecipientListTest, RecipientsAlreadyServedAreDroppedWhenQueued) {
  TUserSetting bob = test::MakeAccount(aaUser, "bob@example.org");
  // The second argument gives the account another address, so robert and bob are the same mailbox.
  Accounts.Add(bob, {"robert@example.org"});
  Accounts.Add(test::MakeAccount(aaUser, "ann@example.org"));
  TSMTPConnection c = Message("<x@remote.net>", {"<robert@example.org>"});
  // The list is changed in place, and the same variable serves both calls.
  std::string list = "bob@example.org;ann@example.org;someone@remote.net";
  DropSameMailboxRecipients(c, list);
  EXPECT_EQ(list, "bob@example.org;ann@example.org;someone@remote.net");  // not through the queue

  Settings.DeliverThroughQueue = true;
  Apply();
  DropSameMailboxRecipients(c, list);
  // bob goes because the mail already has robert as recipient. ann is a different mailbox and the
  // remote address stays. The list is written anew, so it now ends with a semicolon, which the
  // untouched list above lacks.
  EXPECT_EQ(list, "ann@example.org;someone@remote.net;");
}

}  // namespace
}  // namespace gs
