// Per-recipient attributes and spam verdicts: raw attributes, values held
// once per message until a recipient differs, the verdict operations, the
// deciding rule, and the recipient properties computed once.
#include <gtest/gtest.h>

#include "accounts/DomainUnit.h"
#include "smtp/SMTPUnit.h"
#include "smtp/tests/SMTPTestServices.h"

namespace gs {
namespace {

// The list text and the count are set separately, so count must match the addresses in list;
// nothing here derives one from the other.
TSMTPConnection WithRecipients(const std::string& list, uint16_t count) {
  TSMTPConnection c;
  c.Recipient = list;
  c.Recipients = count;
  return c;
}

// Recipients 0 and 1 share a domain and 2 has another. The connection starts without attribute
// records, which lets the tests tell a stored value from a default.
TSMTPConnection ThreeRecipients() {
  return WithRecipients("<a@example.org>;<b@example.org>;<c@example.net>;", 3);
}

// A record is added only for a value worth storing. Writing position 1 creates records 0 and 1,
// and record 0 holds defaults.
TEST(SMTPAttributes, RawAttributesGrowOnlyForValues) {
  TSMTPConnection c = ThreeRecipients();
  SetRecipientAttribute(c, 1, aiNotify, "success,delay");
  ASSERT_EQ(c.Attributes.size(), 2u);
  EXPECT_EQ(c.Attributes[0].Notify, "");

  SetRecipientAttribute(c, 5, aiNotify, "");  // empty value past the end: nothing
  SetRecipientAttribute(c, 7, aiFlags, 0);
  EXPECT_EQ(c.Attributes.size(), 2u);
  // Both outputs start with leftover values, which shows that a failed read still clears them to
  // an empty text or 0.
  std::string text = "stale";
  EXPECT_FALSE(GetRecipientAttribute(c, 5, aiNotify, text));
  EXPECT_EQ(text, "");
  int32_t number = 9;
  EXPECT_FALSE(GetRecipientAttribute(c, 5, aiFlags, number));
  EXPECT_EQ(number, 0);

  // Position 3 lies past the three recipients, so the records are not bounded by the recipient
  // count. Reading position 2 then succeeds with 0: the result tells whether a record exists, not
  // whether that field was ever set.
  SetRecipientAttribute(c, 3, aiFlags, -7);
  ASSERT_EQ(c.Attributes.size(), 4u);
  EXPECT_TRUE(GetRecipientAttribute(c, 3, aiFlags, number));
  EXPECT_EQ(number, -7);
  EXPECT_TRUE(GetRecipientAttribute(c, 2, aiFlags, number));
  EXPECT_EQ(number, 0);

  // Texts are cut to 255 characters: 300 go in, 255 come back.
  SetRecipientAttribute(c, 0, aiFolder, std::string(300, 'f'));
  EXPECT_TRUE(GetRecipientAttribute(c, 0, aiFolder, text));
  EXPECT_EQ(text.size(), 255u);
  // A value of the other kind than the id's is ignored.
  SetRecipientAttribute(c, 0, aiFolder, 12);
  SetRecipientAttribute(c, 0, aiTrash, "1");
  EXPECT_EQ(c.Attributes[0].Trash, 0);
  EXPECT_EQ(c.Attributes[0].Folder.size(), 255u);

  // Clearing resets the field and leaves the record in place, so the size stays 4.
  ClearRecipientAttribute(c, 3, aiFlags);
  ClearRecipientAttribute(c, 9, aiFlags);  // no record: nothing
  EXPECT_EQ(c.Attributes[3].Flags, 0);
  EXPECT_EQ(c.Attributes.size(), 4u);

  // The parameter starts with a blank so that it can be appended to a command, and its value is
  // put in upper case. It is empty both for a record without a value and for a missing record.
  EXPECT_EQ(RecipientNotifyParameter(c, 1), " NOTIFY=SUCCESS,DELAY");
  EXPECT_EQ(RecipientNotifyParameter(c, 0), "");
  EXPECT_EQ(RecipientNotifyParameter(c, 8), "");
}

// A value is held once on the message until one recipient gets a different one. Only the fields
// that really differ are split: marking sets the action and the spam flag, but writes a trash
// value equal to the common 0.
TEST(SMTPSpamValues, OneRecipientDifferingSplitsTheValue) {
  TSMTPConnection c = ThreeRecipients();
  SetRecipientSpamMark(c, 1, 0, 0);
  EXPECT_FALSE(IsSpamValueCommon(c, aiAction));
  EXPECT_FALSE(IsSpamValueCommon(c, aiIsSpam));
  EXPECT_TRUE(IsSpamValueCommon(c, aiTrash));  // it stayed 0 for everyone
  // After the split the other recipients must still read what was common before it.
  for (int n : {0, 2}) {
    EXPECT_EQ(GetRecipientSpamAction(c, n), saAccept) << n;
    EXPECT_FALSE(IsRecipientSpam(c, n)) << n;
    EXPECT_FALSE(IsRecipientTrash(c, n)) << n;
  }
  EXPECT_EQ(GetRecipientSpamAction(c, 1), saSpam);
  EXPECT_TRUE(IsRecipientSpam(c, 1));
  // A 0 here is ambiguous, because accepted messages read 0 as well. IsSpamValueCommon tells the
  // two cases apart.
  EXPECT_EQ(GetSpamAction(c), 0);  // the recipients differ
  EXPECT_FALSE(IsSpamValueCommon(c, aiAction));

  // A verdict for the whole message overrides the split values and makes them common again,
  // including for recipient 1, which had its own.
  SetSpamMark(c, 0, 0);
  for (int n : {0, 1, 2}) {
    EXPECT_EQ(GetRecipientSpamAction(c, n), saSpam) << n;
    EXPECT_TRUE(IsRecipientSpam(c, n)) << n;
  }
  EXPECT_TRUE(IsSpamValueCommon(c, aiAction));
  EXPECT_EQ(c.SpamAction, saSpam);
}

// Whether the recipients agree is found when the message's value is read, not at the last write.
// The second half shows it: three equal reasons of 4 read as 0 once the third record is cut off,
// which could not happen if the third write had already merged them.
TEST(SMTPSpamValues, EqualRecipientValuesBecomeCommonAgain) {
  TSMTPConnection c = ThreeRecipients();
  SetRecipientSpamAction(c, 0, saSpam);
  SetRecipientSpamAction(c, 1, saSpam);
  EXPECT_EQ(GetSpamAction(c), 0);  // recipient 2 still accepts
  SetRecipientSpamAction(c, 2, saSpam);
  EXPECT_EQ(GetSpamAction(c), saSpam);
  EXPECT_TRUE(IsSpamValueCommon(c, aiAction));
  EXPECT_EQ(c.SpamAction, saSpam);

  // A recipient without record reads 0, so the values cannot agree.
  TSMTPConnection d = ThreeRecipients();
  SetRecipientSpamValue(d, 0, aiSpamReason, 4);
  SetRecipientSpamValue(d, 1, aiSpamReason, 4);
  SetRecipientSpamValue(d, 2, aiSpamReason, 4);
  d.Attributes.resize(2);
  EXPECT_EQ(GetSpamReason(d), 0);
  // With no recipients there is nothing to agree on, even when the split flag is set by hand, so
  // the reason reads 0.
  TSMTPConnection none;
  none.NotCommonSpamReasonSet = true;
  EXPECT_EQ(GetSpamReason(none), 0);
}

// Storing a value equal to the common one must not split it or create records, otherwise messages
// with uniform verdicts would carry needless copies.
TEST(SMTPSpamValues, WritingTheCommonValueChangesNothing) {
  TSMTPConnection c = ThreeRecipients();
  SetRecipientSpamAction(c, 1, saAccept);
  EXPECT_TRUE(c.Attributes.empty());
  EXPECT_TRUE(IsSpamValueCommon(c, aiAction));
  SetRecipientIsSpam(c, 2, false);
  EXPECT_TRUE(c.Attributes.empty());
}

// Reasons are combined with a bitwise or. While the value is common, 4 and 1 give 5 on the message
// and no record is made.
TEST(SMTPSpamValues, ReasonBitsAccumulate) {
  TSMTPConnection c = ThreeRecipients();
  AddSpamReason(c, 4);
  AddSpamReason(c, 1);
  EXPECT_EQ(GetSpamReason(c), 5);
  EXPECT_TRUE(c.Attributes.empty());

  // Recipient 2 starts from the common 5 and gets 5 | 8 = 13, while the others keep 5. The later
  // 16 is added to each one's own value: 5 | 16 = 21 and 13 | 16 = 29.
  AddRecipientSpamReason(c, 2, 8);
  EXPECT_EQ(GetRecipientSpamReason(c, 0), 5);
  EXPECT_EQ(GetRecipientSpamReason(c, 2), 13);
  AddSpamReason(c, 16);  // split: every recipient gets the bit
  EXPECT_EQ(GetRecipientSpamReason(c, 0), 21);
  EXPECT_EQ(GetRecipientSpamReason(c, 1), 21);
  EXPECT_EQ(GetRecipientSpamReason(c, 2), 29);
}

// A number written to a boolean field loses its size: 7 is read back as 1, both on the message and
// through a recipient without a record.
TEST(SMTPSpamValues, BooleanFieldsReadAsOneOrZero) {
  TSMTPConnection c = ThreeRecipients();
  SetCommonSpamValue(c, aiWhitelisted, 7);
  EXPECT_TRUE(c.WhiteListed);
  EXPECT_EQ(GetCommonSpamValue(c, aiWhitelisted), 1);
  EXPECT_EQ(GetRecipientSpamValue(c, 2, aiWhitelisted), 1);
  // Ids without a message-level value.
  EXPECT_FALSE(IsSpamValueCommon(c, aiFlags));
  EXPECT_EQ(GetCommonSpamValue(c, aiLocality), 0);
  // Locality belongs to recipients only, so the spam value functions ignore it.
  // SetRecipientAttribute is the call that stores it.
  SetRecipientSpamValue(c, 0, aiLocality, 3);
  EXPECT_TRUE(c.Attributes.empty());
}

// The six verdict values in one comparable struct. The initializers below depend on the order of
// its members.
struct TVerdict {
  uint16_t Action, Spam, Trash, White, Reason, Bypass;
  bool operator==(const TVerdict&) const = default;
};
// GoogleTest uses this to print a mismatch as readable numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const TVerdict& v) {
  return os << "{" << v.Action << " " << v.Spam << " " << v.Trash << " " << v.White << " " << v.Reason << " "
            << v.Bypass << "}";
}

// Reads the six values at message level, where 0 also stands for recipients that differ.
// RecipientVerdict reads the same six for one recipient, in the same order.
TVerdict MessageVerdict(TSMTPConnection& c) {
  return {GetSpamAction(c), GetMessageSpamValue(c, aiIsSpam), GetMessageSpamValue(c, aiTrash),
          GetMessageSpamValue(c, aiWhitelisted), GetSpamReason(c), GetSpamBypass(c)};
}
TVerdict RecipientVerdict(const TSMTPConnection& c, int n) {
  return {GetRecipientSpamAction(c, n), GetRecipientSpamValue(c, n, aiIsSpam), GetRecipientSpamValue(c, n, aiTrash),
          GetRecipientSpamValue(c, n, aiWhitelisted), GetRecipientSpamReason(c, n), GetRecipientSpamBypass(c, n)};
}

TEST(SMTPSpamVerdicts, MessageAndRecipientVerdicts) {
  // Each starts from a record where all three recipients are marked as spam,
  // whitelisted and tagged with reason 2 and bypass 1.
  struct TCase {
    // Message and Recipient perform the same operation at the two levels, and both must end in
    // Expected. Reason and bypass bits are added to those already there: delete with 4 and 8 turns
    // 2 into 6 and 1 into 9. Accepting clears the action, spam and trash but keeps the
    // whitelisting and earlier bits.
    const char* Name;
    void (*Message)(TSMTPConnection&);
    void (*Recipient)(TSMTPConnection&, int32_t);
    TVerdict Expected;
  } cases[] = {
      {"accept", [](TSMTPConnection& c) { SetSpamAccept(c, 4, 0, false); },
       [](TSMTPConnection& c, int32_t n) { SetRecipientSpamAccept(c, n, 4, 0, false); }, {0, 0, 0, 1, 6, 1}},
      {"accept whitelisted", [](TSMTPConnection& c) { SetSpamAccept(c, 0, 8, true); },
       [](TSMTPConnection& c, int32_t n) { SetRecipientSpamAccept(c, n, 0, 8, true); }, {0, 0, 0, 1, 2, 9}},
      {"delete", [](TSMTPConnection& c) { SetSpamDelete(c, 4, 8); },
       [](TSMTPConnection& c, int32_t n) { SetRecipientSpamDelete(c, n, 4, 8); }, {1, 1, 1, 1, 6, 9}},
      {"mark", [](TSMTPConnection& c) { SetSpamMark(c, 0, 0); },
       [](TSMTPConnection& c, int32_t n) { SetRecipientSpamMark(c, n, 0, 0); }, {2, 1, 0, 1, 2, 1}},
      {"quarantine", [](TSMTPConnection& c) { SetSpamQuarantine(c, 4, 0); },
       [](TSMTPConnection& c, int32_t n) { SetRecipientSpamQuarantine(c, n, 4, 0); }, {3, 1, 0, 1, 6, 1}},
      {"reject", [](TSMTPConnection& c) { SetSpamReject(c, 0, 8); },
       [](TSMTPConnection& c, int32_t n) { SetRecipientSpamReject(c, n, 0, 8); }, {4, 1, 1, 1, 2, 9}},
  };
  // Builds a fresh connection for every run, since each operation changes the one it is given. The
  // result is the verdict named before.
  auto start = [] {
    TSMTPConnection c = ThreeRecipients();
    SetMessageIsSpam(c, true);
    SetMessageWhitelisted(c, true);
    SetMessageSpamAction(c, saSpam);
    AddSpamReason(c, 2);
    AddSpamBypass(c, 1);
    return c;
  };
  const TVerdict before{2, 1, 0, 1, 2, 1};
  for (const TCase& t : cases) {
    TSMTPConnection c = start();
    t.Message(c);
    EXPECT_EQ(MessageVerdict(c), t.Expected) << t.Name;
    EXPECT_TRUE(IsSpamValueCommon(c, aiAction)) << t.Name;

    // The operation on recipient 1 must leave its neighbours on both sides with the starting
    // verdict.
    TSMTPConnection r = start();
    t.Recipient(r, 1);
    EXPECT_EQ(RecipientVerdict(r, 1), t.Expected) << t.Name;
    EXPECT_EQ(RecipientVerdict(r, 0), before) << t.Name;
    EXPECT_EQ(RecipientVerdict(r, 2), before) << t.Name;
  }
  // Setting the trash flag alone leaves the spam and whitelist flags as they were.
  TSMTPConnection c = start();
  SetMessageTrash(c, true);
  EXPECT_TRUE(c.Trash);
  EXPECT_TRUE(IsMessageSpam(c));
  EXPECT_TRUE(IsMessageWhitelisted(c));
}

// The rule name is compared with case, so "Spam rule" and "spam rule" count as different and yield
// an empty common rule. No rule and no recipients give an empty text too.
TEST(SMTPMatchingRule, CommonOnlyWhenExactlyEqual) {
  TSMTPConnection c = WithRecipients("<a@x.org>;<b@x.org>;", 2);
  EXPECT_EQ(GetCommonMatchingRule(c), "");
  SetRecipientsMatchingRule(c, "Spam rule");
  EXPECT_EQ(GetRecipientMatchingRule(c, 1), "Spam rule");
  EXPECT_EQ(GetCommonMatchingRule(c), "Spam rule");
  SetRecipientAttribute(c, 1, aiMatchingRule, "spam rule");
  EXPECT_EQ(GetCommonMatchingRule(c), "");
  EXPECT_EQ(GetCommonMatchingRule(TSMTPConnection()), "");
}

// The doubles are declared before the members that install them, because those take their
// addresses. Destruction runs in reverse, so the doubles outlive their installation.
class RecipientPropertiesTest : public ::testing::Test {
protected:
  test::TServedDomains domains{"example.org"};
  test::TTestAccounts accounts;
  test::TTestContentSecurity security;
  test::TServed<ISMTPAccountServices> servedAccounts{SetSMTPAccountServices, &accounts};
  test::TServed<ISMTPContentSecurity> servedSecurity{SetSMTPContentSecurity, &security};
  // The list has blanks after the separators and an address without a domain, so parsing by
  // position is exercised as well.
  TSMTPConnection c = WithRecipients("<a@example.org>; <b@remote.net>; <postmaster>;", 3);
};

// The remote answer is stored as 3 and reused, while a local one leaves the field at 0 and follows
// later changes to the domain list.
TEST_F(RecipientPropertiesTest, OnlyARemoteAnswerIsKept) {
  EXPECT_FALSE(IsRecipientLocal(c, 1));
  EXPECT_EQ(c.Attributes[1].Locality, 3);
  // Kept: a domain served later does not change it.
  AddDomain("remote.net", 1);
  EXPECT_FALSE(IsRecipientLocal(c, 1));

  // A local answer is asked again every time.
  EXPECT_TRUE(IsRecipientLocal(c, 0));
  EXPECT_EQ(c.Attributes[0].Locality, 0);
  // An address without domain is tested with the primary domain.
  EXPECT_TRUE(IsRecipientLocal(c, 2));
  ClearDomainList();
  EXPECT_FALSE(IsRecipientLocal(c, 0));
  EXPECT_FALSE(IsRecipientLocal(c, 2));

  // A stored locality answers without asking.
  SetRecipientAttribute(c, 0, aiLocality, 7);
  // The domain list is empty by now, so the answer for the stored 2 can come only from the record.
  // A stored 7 counts as not local.
  EXPECT_FALSE(IsRecipientLocal(c, 0));
  SetRecipientAttribute(c, 0, aiLocality, 2);
  EXPECT_TRUE(IsRecipientLocal(c, 0));
}

// Two rounds ask the same questions, yet the log holds each call once. A no is kept as 1 and a yes
// as 2, so negative answers save the second call too.
TEST_F(RecipientPropertiesTest, AntispamAndChallengeAreAskedOnce) {
  security.AntispamFor = {"<b@remote.net>"};
  security.ChallengeFor = {"<a@example.org>"};
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(IsRecipientAntispamEnabled(c, 0));
    EXPECT_TRUE(IsRecipientAntispamEnabled(c, 1));
    EXPECT_TRUE(IsRecipientChallengeEnabled(c, 0));
  }
  EXPECT_EQ(security.Calls, (std::vector<std::string>{"antispam <a@example.org>", "antispam <b@remote.net>",
                                                      "challenge <a@example.org>"}));
  EXPECT_EQ(c.Attributes[0].ASSupport, 1);
  EXPECT_EQ(c.Attributes[1].ASSupport, 2);
  EXPECT_EQ(c.Attributes[0].QASupport, 2);
}

// Only an address that was found is stored. The empty answer for recipient 1 is not, so its second
// read asks again and the log shows that call twice.
TEST_F(RecipientPropertiesTest, ChallengeAddressIsKeptWhenFound) {
  security.ChallengeOwner = "<a@example.org>";
  security.ChallengeAddress = "<cr+a@example.org>";
  EXPECT_EQ(GetRecipientChallengeAddress(c, 0), "<cr+a@example.org>");
  EXPECT_EQ(GetRecipientChallengeAddress(c, 0), "<cr+a@example.org>");
  EXPECT_EQ(GetRecipientChallengeAddress(c, 1), "");
  EXPECT_EQ(GetRecipientChallengeAddress(c, 1), "");
  EXPECT_EQ(security.Calls, (std::vector<std::string>{"address <a@example.org>", "address <b@remote.net>",
                                                      "address <b@remote.net>"}));
}

// Only the value 1 makes a recipient distributive. The value 2 and a recipient without a record do
// not.
TEST(SMTPAttributes, DistributiveOnlyForOne) {
  TSMTPConnection c = ThreeRecipients();
  SetRecipientAttribute(c, 0, aiDistributivity, 1);
  SetRecipientAttribute(c, 1, aiDistributivity, 2);
  EXPECT_TRUE(IsRecipientDistributive(c, 0));
  EXPECT_FALSE(IsRecipientDistributive(c, 1));
  EXPECT_FALSE(IsRecipientDistributive(c, 2));
}

}  // namespace
}  // namespace gs
