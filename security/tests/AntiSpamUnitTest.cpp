// The per-recipient antispam decision on a scored message, whether antispam
// and challenge response apply to an address, the quarantine owners, the
// subject tag, and the owners of the antispam database's sender records on
// every database kind.
#include "security/AntiSpamUnit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitSave.h"
#include "config/ConfigServices.h"
#include "db/DBMainUnit.h"
#include "security/ContentSecuritySettings.h"
#include "smtp/SMTPUnit.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/tests/SMTPTestServices.h"
#include "testsupport/AccountsDBFixture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::MakeAccount;
using test::MakeDomain;
using test::WriteDomainConfig;

// Decides scored messages through ApplySpamThresholds and checks the questions around that
// decision: who is covered, who owns a quarantined message, how the subject is tagged and whose
// sender records are kept. Scores are in hundredths, so 500 hits meet a threshold of 5. Tests
// change the server record through Record() and must call Publish() before deciding. Message
// prepares a connection with the answers about its recipients already cached, and Verdict turns
// the outcome into one comparable string. The database tests at the end use a fixture of their
// own.
TAntiSpamTresholds Tresholds(double del, double mark, double quarantine, bool enabled = false) {
  TAntiSpamTresholds t;
  t.Set(TAntiSpamTresholds::Enabled, enabled);
  t.Set(TAntiSpamTresholds::SpamAssassinDelete, true);
  t.Set(TAntiSpamTresholds::DeleteScore, del);
  t.Set(TAntiSpamTresholds::SpamAssassinScore, true);
  t.Set(TAntiSpamTresholds::SpamAssassinScoreValue, mark);
  t.Set(TAntiSpamTresholds::SpamAssassinQuarantine, true);
  t.Set(TAntiSpamTresholds::QuarantineScore, quarantine);
  return t;
}

// Served domains with their domain.cfg in a temporary configuration folder,
// accounts in their users.cfg, and the settings record put back afterwards.
class AntiSpamTest : public ::testing::Test {
protected:
  // remote.net is left out on purpose: the tests use it as the domain that is not served here.
  AntiSpamTest() : Domains{"example.org", "other.org", "backup.org", "spread.org"} {}

  void SetUp() override {
    // The three saves come before anything is changed, since TearDown puts back exactly these
    // copies.
    FSavedServer = MailServer();
    FSavedConfig = ConfigPath();
    FSavedEngine = SMTPEngineSettings();
    ForceDirectory(Dir / "config/", true);
    // The configuration path has to point into the temporary folder before the first
    // WriteDomainConfig below.
    SetConfigPath(Dir / "config/");
    MailServer().Set(TMailServer::MailPath, Dir / "mail/");
    MailServer().Set(TMailServer::LogPath, Dir / "log/");
    MailServer().Set(TMailServer::PathStyle, 1);
    PublishMailServerSettings();
    TDomainConfig on = MakeDomain(dtStandard);
    on.Set(TDomainConfig::AS_, true);
    on.Set(TDomainConfig::CR, true);
    // Two administrators, so that the quarantine owner test can tell that the first of the list is
    // taken.
    on.Set(TDomainConfig::AdminEmail, "admin@example.org;second@example.org");
    on.Set(TDomainConfig::PostMaster, "postmaster;abuse");
    WriteDomainConfig("example.org", on);
    // other.org keeps antispam and challenge response off, the counterpart to example.org in the
    // tests of who is covered.
    TDomainConfig off = MakeDomain(dtStandard);
    WriteDomainConfig("other.org", off);
    WriteDomainConfig("backup.org", MakeDomain(dtBackup));
    WriteDomainConfig("spread.org", MakeDomain(dtDistributed));
    Record().Set(TMailServer::QuarantineEnabled, true);
    Record().Set(TMailServer::QuarantineLocalSenders, 1);
    // The starting point of the tests: delete at 10, mark at 5, quarantine at 7. Quarantine is
    // switched on above, so a test has to turn off only what it is about.
    Record().Set(TMailServer::AntiSpamTresholds, Tresholds(10, 5, 7));
    Publish();
  }
  void TearDown() override {
    SetSMTPEngineSettings(FSavedEngine);
    // The record goes back before the two publishing calls, because they publish what MailServer()
    // holds at that moment.
    MailServer() = FSavedServer;
    PublishMailServerSettings();
    PublishContentSecuritySettings(MailServer());
    SetConfigPath(FSavedConfig);
  }

  static TMailServer& Record() { return MailServer(); }
  // Needed after changes through Record() and before the decision that should see them.
  static void Publish() { PublishContentSecuritySettings(MailServer()); }

  // A record for the recipients, each with the cached answers given: "a"
  // antispam applies, "c" challenge response applies, "-" neither; owner
  // its quarantine owner.
  static TSMTPConnection Message(int32_t hits, const std::vector<std::string>& recipients,
                                 const std::vector<std::string>& answers = {},
                                 const std::vector<std::string>& owners = {}) {
    TSMTPConnection c;
    c.From = "<ann@remote.net>";
    c.SpamHits = hits;
    for (size_t i = 0; i < recipients.size(); ++i) {
      c.Recipient += recipients[i] + ";";
      ++c.Recipients;
      // Recipients beyond the given answers count as covered by both services, so short calls such
      // as Message(900, {...}) need no answers.
      const std::string a = i < answers.size() ? answers[i] : "ac";
      const int32_t n = static_cast<int32_t>(i);
      // A cached yes is 2 and a cached no is 1, so neither answer is stored as 0.
      SetRecipientAttribute(c, n, aiASSupport, a.find('a') != std::string::npos ? 2 : 1);
      SetRecipientAttribute(c, n, aiQASupport, a.find('c') != std::string::npos ? 2 : 1);
      // Without an owner given, the attribute is not set at all; an empty string in the list is
      // stored as an empty owner.
      if (i < owners.size()) SetRecipientAttribute(c, n, aiChallengeRecipient, owners[i]);
    }
    return c;
  }

  test::TempDir Dir;
  test::TServedDomains Domains;
  test::TTestAccounts Accounts;

private:
  TMailServer FSavedServer;
  std::string FSavedConfig;
  TSMTPEngineSettings FSavedEngine;
};

const char* ActionName(uint16_t action) {
  // The position is the action's number, so this order must follow the action constants. A number
  // from 5 up becomes "?" and fails the comparison instead of reading past the table.
  static const char* const names[] = {"accept", "delete", "mark", "quarantine", "reject"};
  return action < 5 ? names[action] : "?";
}

// What the decision left for recipient n: action, "spam" when IsSpam, and
// the bypass bits in hex when any.
std::string Verdict(const TSMTPConnection& c, int32_t n) {
  // The action and the spam flag are read separately because they can differ: a score that reaches
  // only the quarantine threshold gives "quarantine" without "spam".
  std::string v = ActionName(GetRecipientSpamAction(c, n));
  if (IsRecipientSpam(c, n)) v += " spam";
  if (const uint16_t bypass = GetRecipientSpamBypass(c, n)) {
    // A 16-bit value has at most four hex digits, which fit with the terminator.
    char hex[8];
    snprintf(hex, sizeof hex, "%x", bypass);
    v += std::string(" bypass=") + hex;
    // The extra words make each expected string with a bypass check the reason bit too, without a
    // comparison of its own.
    if (!(GetRecipientSpamReason(c, n) & kSpamReasonBypass)) v += " (no reason bit)";
  }
  return v;
}

TEST_F(AntiSpamTest, ThresholdMatrix) {
  // Thresholds are inclusive: 499 hits are accepted and 500 are marked. At 700 the message reaches
  // mark and quarantine, and quarantine wins if the recipient has challenge response and an owner;
  // otherwise the mark stays and a bypass bit tells which of the two was lacking, 2000 or 1000.
  struct TCase {
    const char* Name;
    TAntiSpamTresholds T;
    int32_t Hits;
    const char* Answers;
    const char* Owner;
    const char* Expected;
    uint8_t DeleteMode = 0;
    // 0 sets no maximum, as the 1000 hits that still delete show. With 800, the 20000 hits count
    // as 8 points, which reaches quarantine at 7 but not deletion at 10.
    int32_t MaxScore = 0;
  } cases[] = {
      {"5 marks", Tresholds(10, 5, 7), 500, "ac", "bob@example.org", "mark spam"},
      {"7 marks, then quarantines", Tresholds(10, 5, 7), 700, "ac", "bob@example.org", "quarantine spam"},
      {"7 without challenge response", Tresholds(10, 5, 7), 700, "a", "bob@example.org", "mark spam bypass=2000"},
      {"7 without an owner", Tresholds(10, 5, 7), 700, "ac", "", "mark spam bypass=1000"},
      {"10 deletes and does not quarantine", Tresholds(10, 5, 7), 1000, "ac", "bob@example.org", "delete spam"},
      {"10 rejects in delete mode 1", Tresholds(10, 5, 7), 1000, "ac", "bob@example.org", "reject spam", 1},
      {"below every threshold", Tresholds(10, 5, 7), 499, "ac", "bob@example.org", "accept"},
      // Marking is the stronger verdict when quarantine lies below it.
      {"quarantine 4, mark 5, score 6", Tresholds(10, 5, 4), 600, "ac", "bob@example.org", "mark spam"},
      {"quarantine 4, score 4", Tresholds(10, 5, 4), 400, "ac", "bob@example.org", "quarantine"},
      // The score counts as the maximum (8 points) above it.
      {"clamped to the maximum", Tresholds(10, 5, 7), 20000, "ac", "bob@example.org", "quarantine spam", 0, 800},
      // A negative score counts as 0, which a mark threshold of 0 reaches.
      {"negative counts as 0", Tresholds(10, 0, 7), -500, "ac", "bob@example.org", "mark spam"},
      {"antispam off for the recipient", Tresholds(10, 5, 7), 900, "c", "bob@example.org", "accept bypass=80"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    // The three settings are written for each case, defaults included, so that nothing carries
    // over from the case before.
    Record().Set(TMailServer::AntiSpamTresholds, k.T);
    Record().Set(TMailServer::ASDeleteMode, k.DeleteMode);
    Record().Set(TMailServer::MaxSpamScore, k.MaxScore);
    Publish();
    TSMTPConnection c = Message(k.Hits, {"<bob@example.org>"}, {k.Answers}, {k.Owner});
    ApplySpamThresholds(c, false, true);
    EXPECT_EQ(Verdict(c, 0), k.Expected);
    // Trash covers deleting and rejecting alike, but not marking or quarantine. The search from
    // position 0 is a test for the beginning of the string.
    EXPECT_EQ(IsRecipientTrash(c, 0), std::string(k.Expected).rfind("delete", 0) == 0 ||
                                          std::string(k.Expected).rfind("reject", 0) == 0);
  }
}

TEST_F(AntiSpamTest, QuarantineNeedsItsSwitches) {
  // The server's quarantine switch, then the thresholds' own.
  Record().Set(TMailServer::QuarantineEnabled, false);
  // 700 hits would be quarantined with the starting settings. A switch turned off leaves the plain
  // mark and, unlike a recipient without an owner, no bypass bit.
  Publish();
  TSMTPConnection c = Message(700, {"<bob@example.org>"}, {"ac"}, {"bob@example.org"});
  ApplySpamThresholds(c, false, true);
  EXPECT_EQ(Verdict(c, 0), "mark spam");
  TAntiSpamTresholds t = Tresholds(10, 5, 7);
  t.Set(TAntiSpamTresholds::SpamAssassinQuarantine, false);
  // Back on, so that the thresholds' own switch is the only one off in the second half.
  Record().Set(TMailServer::QuarantineEnabled, true);
  Record().Set(TMailServer::AntiSpamTresholds, t);
  Publish();
  // A new record is needed: without ForceAll the mark of the first decision would simply stay and
  // prove nothing.
  c = Message(700, {"<bob@example.org>"}, {"ac"}, {"bob@example.org"});
  ApplySpamThresholds(c, false, true);
  EXPECT_EQ(Verdict(c, 0), "mark spam");
}

TEST_F(AntiSpamTest, LocalSendersQuarantineByMode) {
  struct TCase {
    uint8_t Mode;
    bool LocalSender;
    const char* From;
    const char* To;
    bool Allowed;
  } cases[] = {
      {0, false, "<ann@remote.net>", "<bob@example.org>", true},
      {0, true, "<ann@example.org>", "<bob@other.org>", false},
      {1, true, "<ann@example.org>", "<bob@example.org>", true},
      {2, true, "<ann@Example.ORG>", "<bob@example.org>", false},
      {2, true, "<ann@example.org>", "<bob@other.org>", true},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::to_string(k.Mode) + " " + k.From + " " + k.To);
    Record().Set(TMailServer::QuarantineLocalSenders, k.Mode);
    Publish();
    // Score, answers and owner would all allow quarantine, which leaves the sender as the only
    // ground for a refusal.
    TSMTPConnection c = Message(700, {k.To}, {"ac"}, {"bob@example.org"});
    // Message fills in a remote sender, so the case's own sender has to be set afterwards.
    c.From = k.From;
    c.IsLocalUser = k.LocalSender;
    EXPECT_EQ(QuarantineAllowedForSender(c, 0), k.Allowed);
    ApplySpamThresholds(c, false, true);
    // A refusal weakens the verdict to the mark and leaves bypass bit 800; it does not let the
    // message through.
    EXPECT_EQ(Verdict(c, 0), k.Allowed ? "quarantine spam" : "mark spam bypass=800");
  }
}

TEST_F(AntiSpamTest, RemoteRecipientsAndTheirSwitches) {
  // A remote recipient is skipped with bypass bit 8 when only local recipients are checked, or
  // when the message is handed on and the distributive switch is off.
  struct TCase {
    const char* Name;
    bool LocalOnly, Distributive;
    int32_t Distributivity;
    const char* Expected;
  } cases[] = {
      {"checked with the server's thresholds", false, false, 0, "mark spam"},
      {"local recipients only", true, false, 0, "accept bypass=8"},
      {"handed on (Distributivity 1)", false, false, 1, "accept bypass=8"},
      {"handed on, but checked by the switch", false, true, 1, "mark spam"},
  };
  // A domain with thresholds of its own does not apply to remote mail.
  TDomainConfig config = MakeDomain(dtStandard);
  // With these thresholds 6 points would delete, since they delete at 2. The expected mark
  // therefore shows the server's 10, 5 and 7 at work.
  config.Set(TDomainConfig::AntiSpamTresholds, Tresholds(2, 1, 1, true));
  WriteDomainConfig("example.org", config);
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    Record().Set(TMailServer::ASLocalRecipientsOnly, k.LocalOnly);
    Record().Set(TMailServer::ASDistributive, k.Distributive);
    Publish();
    // Both cached answers are no, yet the message is marked: for a remote recipient they do not
    // decide. A local recipient with antispam off is accepted with bypass bit 80 instead.
    TSMTPConnection c = Message(600, {"<carl@remote.net>"}, {"-"});
    SetRecipientAttribute(c, 0, aiDistributivity, k.Distributivity);
    ApplySpamThresholds(c, false, true);
    EXPECT_EQ(Verdict(c, 0), k.Expected);
  }
}

// The reads of domain configurations during one decision.
std::vector<std::string>& DomainReads() {
  // One list shared by both readers below, which carry no state of their own. It keeps growing
  // until it is cleared, so the test empties it before each count.
  static std::vector<std::string> reads;
  return reads;
}
bool CountingReader(const std::string& domain, TDomainConfig& config) {
  // Noted before loading, so that a read that fails is counted too.
  DomainReads().push_back(domain);
  return LoadDomainConfig(domain, config);
}

TEST_F(AntiSpamTest, DomainThresholdsAreReadOncePerDomain) {
  // example.org marks at 3 and deletes at 4 with its own thresholds;
  // other.org keeps the server's (its own are not enabled).
  TDomainConfig own = MakeDomain(dtStandard);
  own.Set(TDomainConfig::AntiSpamTresholds, Tresholds(4, 3, 9, true));
  WriteDomainConfig("example.org", own);
  TDomainConfig notEnabled = MakeDomain(dtStandard);
  // Were these thresholds used, 3.5 points would delete dan's message at 1. With them not enabled
  // the server's mark at 5 applies, and he gets it as an ordinary message.
  notEnabled.Set(TDomainConfig::AntiSpamTresholds, Tresholds(1, 1, 1, false));
  WriteDomainConfig("other.org", notEnabled);
  DomainReads().clear();
  // The former reader is kept because TearDown does not put it back; it is restored right after
  // the decision, before any check.
  const TDomainConfigReader saved = SetAntiSpamDomainReader(CountingReader);
  // bob and carl share a domain written in different case, and eve's domain is not served. So four
  // recipients must cost two reads, the first under the lower-case name.
  TSMTPConnection c = Message(350, {"<bob@example.org>", "<carl@Example.org>", "<dan@other.org>", "<eve@remote.net>"},
                              {"ac", "ac", "ac", "ac"});
  ApplySpamThresholds(c, false, true);
  SetAntiSpamDomainReader(saved);
  EXPECT_EQ(DomainReads(), (std::vector<std::string>{"example.org", "other.org"}));
  EXPECT_EQ(Verdict(c, 0), "mark spam");
  EXPECT_EQ(Verdict(c, 1), "mark spam");
  EXPECT_EQ(Verdict(c, 2), "accept");
  EXPECT_EQ(Verdict(c, 3), "accept");
  // A domain that cannot be read keeps the server's thresholds.
  DomainReads().clear();
  SetAntiSpamDomainReader([](const std::string& domain, TDomainConfig&) {
    DomainReads().push_back(domain);
    return false;
  });
  TSMTPConnection d = Message(350, {"<bob@example.org>", "<carl@example.org>"});
  ApplySpamThresholds(d, false, true);
  SetAntiSpamDomainReader(saved);
  // A failed read is not remembered: two recipients of one domain ask twice. At 3.5 points the
  // server's thresholds then accept both.
  EXPECT_EQ(DomainReads().size(), 2u);
  EXPECT_EQ(Verdict(d, 0), "accept");
}

TEST_F(AntiSpamTest, EarlierVerdictsForceAllAndAcceptOthers) {
  // Recipient 0 was marked before, recipient 1 whitelisted while marked,
  // recipient 2 holds an action without a spam flag; the score now catches
  // nobody.
  auto prepared = [] {
    // 100 hits are 1 point, below all three thresholds, so a verdict other than accept can only be
    // one that was there before.
    TSMTPConnection c = Message(100, {"<bob@example.org>", "<carl@example.org>", "<dan@example.org>"});
    SetRecipientSpamMark(c, 0, 0, 0);
    SetRecipientSpamMark(c, 1, 0, 0);
    SetRecipientWhitelisted(c, 1, true);
    // Sets the action alone; without the spam flag this recipient counts as one of the others.
    SetRecipientSpamAction(c, 2, saQuarantine);
    return c;
  };
  // AcceptOthers alone clears what is not held as spam: the whitelisted recipient and the one
  // without the flag. ForceAll alone changes nothing here, because the new score gives no verdict
  // to replace the old ones. Together they accept all three, the marked one included.
  struct TCase {
    bool ForceAll, AcceptOthers;
    const char* Expected[3];
  } cases[] = {
      {false, false, {"mark spam", "mark spam", "quarantine"}},
      {false, true, {"mark spam", "accept", "accept"}},
      {true, false, {"mark spam", "mark spam", "quarantine"}},
      {true, true, {"accept", "accept", "accept"}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::to_string(k.ForceAll) + std::to_string(k.AcceptOthers));
    TSMTPConnection c = prepared();
    ApplySpamThresholds(c, k.ForceAll, k.AcceptOthers);
    for (int32_t n = 0; n < 3; ++n) EXPECT_EQ(Verdict(c, n), k.Expected[n]) << n;
  }
  // Re-decided with ForceAll only: a higher score deletes the marked one.
  TSMTPConnection c = prepared();
  // 12 points are above the delete threshold, so the mark that survives the first call shows that
  // an earlier spam verdict is final until ForceAll reopens it.
  c.SpamHits = 1200;
  ApplySpamThresholds(c, false, false);
  EXPECT_EQ(Verdict(c, 0), "mark spam");
  ApplySpamThresholds(c, true, false);
  EXPECT_EQ(Verdict(c, 0), "delete spam");
}

TEST_F(AntiSpamTest, WhoAntispamAndChallengeResponseApplyTo) {
  Accounts.Add(MakeAccount(aaUser, "bob@example.org"));
  TUserSetting noAS = MakeAccount(aaUser, "noas@example.org");
  noAS.Set(UserFields::ServicesAccess, static_cast<uint8_t>(kServicesNoAntispam));
  Accounts.Add(noAS);
  TUserSetting noCR = MakeAccount(aaUser, "nocr@example.org");
  noCR.Set(UserFields::ServicesAccess, static_cast<uint8_t>(kServicesNoChallenge));
  Accounts.Add(noCR);
  Accounts.Add(MakeAccount(aaMailingList, "list@example.org"));
  Accounts.Add(MakeAccount(aaUser, "dan@other.org"));
  struct TSwitches {
    // All switches are off by default, so a row names only those it turns on.
    bool LocalOnly = false, PostmasterOnly = false, ASExclude = false, CRExclude = false;
    const char* ASGroup = "";
    const char* CRGroup = "";
  };
  struct TRow {
    const char* Name;
    const char* Address;
    TSwitches S;
    bool Antispam, Challenge;
  } rows[] = {
      {"user", "<bob@example.org>", {}, true, true},
      {"user with antispam off", "noas@example.org", {}, false, true},
      {"user with challenge response off", "nocr@example.org", {}, true, false},
      {"antispam group lets the user in", "noas@example.org", {.ASGroup = "x@y.org;noas@example.org"}, true, true},
      {"challenge group lets the user in", "nocr@example.org", {.CRGroup = "nocr@example.org"}, true, true},
      {"no account", "ghost@example.org", {}, true, true},
      {"no account, postmaster only", "ghost@example.org", {.PostmasterOnly = true}, false, false},
      {"postmaster, postmaster only", "postmaster@example.org", {.PostmasterOnly = true}, true, true},
      {"list", "list@example.org", {}, true, true},
      {"list, antispam excludes non-users", "list@example.org", {.ASExclude = true}, false, true},
      {"list, challenge excludes non-users", "list@example.org", {.CRExclude = true}, true, false},
      {"domain with both off", "dan@other.org", {}, false, false},
      // A domain without configuration counts as on unless only local
      // recipients are checked.
      {"unknown domain", "carl@remote.net", {}, true, true},
      {"unknown domain, local recipients only", "carl@remote.net", {.LocalOnly = true}, false, false},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    // Each switch is written for each row, so the order of the rows does not matter.
    Record().Set(TMailServer::ASLocalRecipientsOnly, r.S.LocalOnly);
    Record().Set(TMailServer::ASPostmasterOnly, r.S.PostmasterOnly);
    Record().Set(TMailServer::ASExcludeNonUsers, r.S.ASExclude);
    Record().Set(TMailServer::CRExcludeNonUsers, r.S.CRExclude);
    Record().Set(TMailServer::ASGroup, std::string(r.S.ASGroup));
    Record().Set(TMailServer::CRGroup, std::string(r.S.CRGroup));
    Publish();
    EXPECT_EQ(RecipientAntispamEnabled(r.Address, nullptr, true), r.Antispam);
    // Despite its name this answers for challenge response, which is why it is compared with the
    // other column than the call above.
    EXPECT_EQ(IsAntispamForRecipient(r.Address, nullptr, true), r.Challenge);
    // The engine and the property query ask through their seams.
    EXPECT_EQ(SMTPContentSecurity().RecipientAntispamEnabled(r.Address), r.Antispam);
    EXPECT_EQ(SMTPContentSecurity().IsAntispamForRecipient(r.Address), r.Challenge);
  }
  // A given account counts as found: the property query's answer for it.
  Record().Set(TMailServer::ASGroup, std::string());
  Record().Set(TMailServer::CRGroup, std::string());
  Publish();
  // Looked up by address, ghost has no account and would be covered. The no can only come from the
  // account handed in, which has antispam off but keeps challenge response.
  EXPECT_FALSE(ConfigContentSecurity().RecipientAntispamEnabled("ghost@example.org", noAS));
  EXPECT_TRUE(ConfigContentSecurity().IsAntispamForRecipient("ghost@example.org", noAS));
  // Two recipients with opposite settings: bob is covered, noas is not. noas is the current one
  // and bob the last.
  TSMTPConnection c = Message(0, {"<bob@example.org>", "<noas@example.org>"});
  c.CurrentRecipient = 1;
  c.LastRecipient = "<bob@example.org>";
  EXPECT_FALSE(SMTPContentSecurity().IsAntispamApplicable(c, noAS, true, false));
  EXPECT_TRUE(SMTPContentSecurity().IsAntispamApplicable(c, MakeAccount(aaUser, "x@example.org"), false, true));
  // With both flags off the answer is no; either flag alone is enough to let bob's setting count
  // and turn it into yes.
  EXPECT_TRUE(AnyRecipientAntispamEnabled(c, nullptr, true, false));
  EXPECT_FALSE(AnyRecipientAntispamEnabled(c, nullptr, false, false));
  EXPECT_TRUE(AnyRecipientAntispamEnabled(c, nullptr, false, true));
}

TEST_F(AntiSpamTest, QuarantineOwners) {
  // The second argument gives bob an alias; mail to robert must be owned by the account's main
  // address.
  Accounts.Add(MakeAccount(aaUser, "bob@example.org"), {"robert@example.org"});
  Accounts.Add(MakeAccount(aaUser, "admin@example.org"));
  Accounts.Add(MakeAccount(aaUser, "carl@other.org"));
  TUserSetting closed = MakeAccount(aaUser, "closed@other.org");
  closed.Set(UserFields::AccountDisabled, usDisabledReceive);
  Accounts.Add(closed);
  TDomainConfig forwarding = MakeDomain(dtStandard);
  forwarding.Set(TDomainConfig::UnknownUsersForward, uutForward);
  forwarding.Set(TDomainConfig::UnknownUsersForwardTo, "  carl ; else@x.org");
  // There is no such account, so a result for other.org has to come from the forward and not from
  // the administrator.
  forwarding.Set(TDomainConfig::AdminEmail, "nobody@other.org");
  WriteDomainConfig("other.org", forwarding);
  struct TCase {
    const char* Address;
    const char* Owner;
  } cases[] = {
      {"<bob@example.org>", "bob@example.org"},
      {"robert@example.org", "bob@example.org"},
      {"<@relay.example.net:robert@example.org>", "bob@example.org"},
      {"<@a.example,@b.example:bob@example.org>", "bob@example.org"},
      // No account: the domain's administrator (first of its list).
      {"ghost@example.org", "admin@example.org"},
      // The domain's unknown-user forward, for the unknown and for a user
      // who receives nothing.
      {"ghost@other.org", "carl@other.org"},
      {"closed@other.org", "carl@other.org"},
      {"<ghost@backup.org>", "ghost@backup.org"},
      {"ghost@spread.org", "ghost@spread.org"},
      {"ghost@remote.net", ""},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Address);
    // Filled beforehand to show that the result is replaced, also when there is no owner and it
    // has to become empty.
    std::string owner = "stale";
    QuarantineOwner(owner, k.Address, nullptr, true);
    EXPECT_EQ(owner, k.Owner);
    EXPECT_EQ(SMTPContentSecurity().ChallengeResponseAddress(k.Address), k.Owner);
  }
  // Without a lookup an unknown address goes to its domain.
  std::string owner;
  // bob has an account, but with the lookup switched off he is treated as unknown and the domain's
  // first administrator gets the message.
  QuarantineOwner(owner, "bob@example.org", nullptr, false);
  EXPECT_EQ(owner, "admin@example.org");
  // An administrator without an account: nobody.
  DomainQuarantineOwner(owner, "other.org", "x@other.org");
  EXPECT_EQ(owner, "carl@other.org");
  // With the forward gone only the administrator is left, and he has no account. The owner is
  // emptied, although the variable still held carl from the call before.
  forwarding.Set(TDomainConfig::UnknownUsersForward, uutReject);
  WriteDomainConfig("other.org", forwarding);
  DomainQuarantineOwner(owner, "other.org", "x@other.org");
  EXPECT_EQ(owner, "");
}

TEST_F(AntiSpamTest, SubjectTagIsAddedOnce) {
  const std::string file = Dir / "msg.eml";
  std::ofstream(file, std::ios::binary) << "From: a@b.org\r\nSubject: hello there\r\n\r\nbody\r\n";
  TSMTPConnection c = Message(900, {"<bob@example.org>"});
  c.FileName = file;
  TSMTPEngineSettings engine = SMTPEngineSettings();
  engine.SpamSubjectTag = false;
  // The blanks around the tag do not reach the subject; one blank separates it from the text.
  engine.SpamSubjectTagText = " [SPAM] ";
  SetSMTPEngineSettings(engine);
  // An empty result means that no changed copy was made, and the message goes on with its own
  // file.
  EXPECT_EQ(SMTPContentSecurity().ProcessSubjectChange(c), "");
  engine.SpamSubjectTag = true;
  SetSMTPEngineSettings(engine);
  const std::string tagged = SMTPContentSecurity().ProcessSubjectChange(c);
  ASSERT_FALSE(tagged.empty());
  // The tagged message is a new file, so the caller has to switch to the returned name.
  EXPECT_NE(tagged, file);
  EXPECT_EQ(GetHeaderValue(tagged, "Subject: ", rhFirst, "", ""), "[SPAM] hello there");
  // The original stays for the other recipients.
  EXPECT_EQ(GetHeaderValue(file, "Subject: ", rhFirst, "", ""), "hello there");
  // The second pass starts from the tagged copy. It still returns a file, but finds the tag at the
  // subject's start and leaves the subject as it is.
  c.FileName = tagged;
  const std::string again = SMTPContentSecurity().ProcessSubjectChange(c);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(GetHeaderValue(again, "Subject: ", rhFirst, "", ""), "[SPAM] hello there");
  // 8-bit tags go in as an encoded word.
  engine.SpamSubjectTagText = "[Sp\xC3\xA4m]";
  SetSMTPEngineSettings(engine);
  // Back to the untagged file; the copy already carries the former tag and would mix the two.
  c.FileName = file;
  const std::string encoded = SMTPContentSecurity().ProcessSubjectChange(c);
  EXPECT_EQ(GetHeaderValue(encoded, "Subject: ", rhFirst, "", "").rfind("=?utf-8?Q?", 0), 0u);
}

// A tag holding a line break is stored with a blank in its place (or as a
// fold); the next pass must find it at the subject's start as stored and not
// tag the subject again.
TEST_F(AntiSpamTest, ATagWithALineBreakIsAddedOnce) {
  const std::string file = Dir / "broken.eml";
  std::ofstream(file, std::ios::binary) << "From: a@b.org\r\nSubject: hello there\r\n\r\nbody\r\n";
  TSMTPConnection c = Message(900, {"<bob@example.org>"});
  TSMTPEngineSettings engine = SMTPEngineSettings();
  engine.SpamSubjectTag = true;
  // Line breaks at the ends of a tag vanish, and one inside becomes a blank, whether CR LF or LF
  // alone: "[SP\r\nAM]" reads "[SP AM]". A break followed by a blank is already a valid header
  // fold, so it may stay.
  struct TCase {
    const char* Tag;
    const char* Subject;
  } cases[] = {
      {"[SPAM]\r\n", "[SPAM] hello there"},
      {"[SP\r\nAM]", "[SP AM] hello there"},
      {"[SP\nAM]", "[SP AM] hello there"},
      {"\r\n[SPAM]\r", "[SPAM] hello there"},
      {"[A]\r\n [B]", "[A] [B] hello there"},  // kept as a fold, read back unfolded
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Tag);
    engine.SpamSubjectTagText = k.Tag;
    SetSMTPEngineSettings(engine);
    // Each tag starts from the untouched file, otherwise the tags of the earlier cases would pile
    // up.
    c.FileName = file;
    std::string once = SMTPContentSecurity().ProcessSubjectChange(c);
    ASSERT_FALSE(once.empty());
    const std::string first = GetHeaderValue(once, "Subject: ", rhFirst, "", "");
    EXPECT_EQ(first, k.Subject);
    c.FileName = once;
    const std::string twice = SMTPContentSecurity().ProcessSubjectChange(c);
    ASSERT_FALSE(twice.empty());
    // Compared with the first pass and not with the table, so this is purely a check that a second
    // pass changes nothing.
    EXPECT_EQ(GetHeaderValue(twice, "Subject: ", rhFirst, "", ""), first);
    const std::string block = LoadFileToString(twice, false, true, false);
    // The first empty line must be the one in front of the body. A break left over from the tag
    // could end the headers early and push the rest of them into the body.
    EXPECT_EQ(block.find("\r\n\r\n"), block.find("\r\n\r\nbody")) << "no line of its own: " << block;
  }
}

// The sender records of the antispam database follow a renamed account, or
// go with a deleted one.
class SendersOwnerTest : public AccountsDBTest {
protected:
  void SetUp() override {
    AccountsDBTest::SetUp();
    // The base may have skipped the test, and the statements below would then run without a
    // database. Its return does not end this method, so the check has to be made here.
    if (IsSkipped()) return;
    // Switched on only while the table definitions run, and off again before the tests' own
    // statements.
    query->SQLTypesProcessing = true;
    for (const std::string& create : SchemaTables(kCopyAntiSpam)) Exec(create);
    query->SQLTypesProcessing = false;
    // The code under test is given the same database that the test's query uses, so Senders() sees
    // its changes.
    MailServer().Set(TMailServer::AntispamDBConnection, connectionText);
    MailServer().Set(TMailServer::AntispamDB, true);
    PublishMailServerSettings();
    PublishContentSecuritySettings(MailServer());
    Exec("INSERT INTO Senders (SndEmail, SndOwner, SndDomain) VALUES ('a@x.org', 'ann@old.example', 'old.example')");
    // A second owner in the same domain, to show that a rename or delete goes by the full address
    // and not by the domain.
    Exec("INSERT INTO Senders (SndEmail, SndOwner, SndDomain) VALUES ('b@x.org', 'bob@old.example', 'old.example')");
  }
  void TearDown() override {
    // The base goes first, so that the settings published next are taken from the record as it
    // leaves it.
    AccountsDBTest::TearDown();
    PublishContentSecuritySettings(MailServer());
  }
  std::string Senders() {
    test::RunSQL(*query, "SELECT SndEmail, SndOwner, SndDomain FROM Senders ORDER BY SndEmail", true);
    std::string rows;
    for (; !query->Eof(); query->Next())
      rows += query->FieldUTF8ByIndex(0) + "|" + query->FieldUTF8ByIndex(1) + "|" + query->FieldUTF8ByIndex(2) + ";";
    query->Close();
    return rows;
  }
};

TEST_P(SendersOwnerTest, RenameMovesAndDeleteRemoves) {
  // The account saves reach it through their seam.
  EXPECT_TRUE(AccountSaveCalls().RenameSendersOwner("Ann@Old.Example", "anna@new.example"));
  EXPECT_EQ(Senders(), "a@x.org|anna@new.example|new.example;b@x.org|bob@old.example|old.example;");
  // An empty new owner means deletion: bob's record goes and the one already renamed remains.
  EXPECT_TRUE(UpdateSendersOwner("bob@old.example", "", true));
  EXPECT_EQ(Senders(), "a@x.org|anna@new.example|new.example;");
  // An owner from outside stays a value.
  EXPECT_TRUE(UpdateSendersOwner("x' OR '1'='1", "", true));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Senders"), "1");
  // Switched off: nothing happens.
  MailServer().Set(TMailServer::AntispamDB, false);
  PublishContentSecuritySettings(MailServer());
  // False tells that nothing was done, unlike the true above for an owner without records.
  EXPECT_FALSE(UpdateSendersOwner("anna@new.example", "", true));
  EXPECT_FALSE(AccountSaveCalls().RenameSendersOwner("anna@new.example", "z@new.example"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Senders"), "1");
}

// Runs the test once for each database kind, with the kind's name in the test name so that a
// failure shows which one it was.
INSTANTIATE_TEST_SUITE_P(Kinds, SendersOwnerTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
