// Account rules: the line grammar, the choice of rule file, address and
// content tests, action digits and items, and the conversion into content
// filters. Content security and the IMAP store sit behind stand-ins here (the
// real units answer in the content-security and plug-in suites); the engine's
// sends and copies are recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "accounts/AccountUnitStore.h"
#include "db/AccountRecords.h"
#include "mailflow/BWUnit.h"
#include "mailflow/MailFlowContentSecurity.h"
#include "mailflow/tests/MailFlowTestSupport.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/tests/SMTPTestServices.h"

namespace gs {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = LowerAscii(c);
  return s;
}

// What the stand-ins were asked, in order.
struct TCallLog {
  std::vector<std::string> Lines;
  void Add(const std::string& line) { Lines.push_back(line); }
  // Whole lines are compared, so a caller must spell out a complete entry, including a suffix such
  // as " @1" or " noexternal".
  bool Has(const std::string& line) const {
    for (const std::string& l : Lines)
      if (l == line) return true;
    return false;
  }
};

// A content test holds when the message file holds its value (any case);
// the sender test compares the envelope sender; the spam test reads the
// record's flag.
class TStandInMatcher final : public IRuleConditionMatcher {
public:
  explicit TStandInMatcher(TCallLog& log) : Log(log) {}
  // Operator and flags are left out of the logged line, so an expected index entry has just the
  // numeric header type and the value, as in "index 6 pills".
  void AddIndexEntry(THeaderType HeaderType, TContainType, const std::string& Value, uint8_t) override {
    Log.Add("index " + std::to_string(HeaderType) + " " + Value);
  }
  void PrepareIndex(TSMTPConnection&) override { Log.Add("prepare"); }
  bool MatchCondition(TSMTPConnection& c, THeaderType HeaderType, TContainType ContainType, const std::string& Value,
                      uint8_t Flags, int32_t RecipientIndex) override {
    // Types and operators are logged as enum numbers: "match 10 0 0 nobody@x @0" is header type
    // 10, operator 0, flags 0, the value, then recipient 0. Renumbering the enums changes the
    // expected lines in the tests.
    Log.Add("match " + std::to_string(HeaderType) + " " + std::to_string(ContainType) + " " + std::to_string(Flags) +
            " " + Value + " @" + std::to_string(RecipientIndex));
    if (HeaderType == htSender) return Lower(c.From) == "<" + Lower(Value) + ">";
    if (HeaderType == htIsSpam) return c.IsSpam;
    // Headers and body are searched as one text and the operator is ignored. A header test such as
    // "X-Mailer: bulk" therefore holds when exactly that text stands anywhere in the file.
    return Lower(test::ReadAll(c.FileName)).find(Lower(Value)) != std::string::npos;
  }
  TCallLog& Log;
};

class TStandInSecurity final : public IMailFlowContentSecurity {
public:
  // "%%rcpt%%" becomes the local part of the record's current recipient.
  std::string ExpandVariables(TSMTPConnection& c, const std::string& Text, bool NoExternal) override {
    Log.Add(std::string("expand ") + Text + (NoExternal ? " noexternal" : ""));
    std::string out = Text;
    const std::string rcpt = GetToken(c.Recipient, c.CurrentRecipient, ';');
    ReplaceInPlace(out, "%%rcpt%%", rcpt.substr(1, rcpt.find('@') - 1), true, true);
    return out;
  }
  std::string ExpandFolderName(TSMTPConnection& c, const std::string& Text, bool& Refused) override {
    Log.Add("folder " + Text + " @" + std::to_string(c.CurrentRecipient));
    std::string out = Text;
    ReplaceInPlace(out, "%%extensionnosep%%", FolderValue, true, true);
    // Any "%%" still there after the replacement refuses the name, so a rule's "%%extension%%"
    // passes only if the engine has rewritten it to the form without separator first. A "/" in the
    // value refuses too, as it would turn one folder name into a path.
    Refused = out.find("%%") != std::string::npos || FolderValue.find('/') != std::string::npos;
    return Refused ? std::string() : out;
  }
  std::string ApplyHeaderDirectives(TSMTPConnection&, const std::string& Message) override {
    Log.Add("directives");
    return Message;
  }
  std::unique_ptr<IRuleConditionMatcher> NewRuleConditionMatcher() override {
    return std::make_unique<TStandInMatcher>(Log);
  }
  // The items are kept for the test to inspect, while the file gets a short marker holding their
  // number. The conversion must return that file's text, which is how "<filters 11/>" reaches the
  // caller.
  bool SaveRuleFiltersFile(const std::string& FileName, const std::vector<TRuleFilterItem>& Items) override {
    Saved = Items;
    SavedFile = FileName;
    test::WriteAll(FileName, "<filters " + std::to_string(Items.size()) + "/>");
    return true;
  }
  // One encoded name is answered here, "&AOQ-" as U+00E4; other names go to the base class.
  std::u16string DecodeIMAPUTF7(const std::string& Name) override {
    return Name == "&AOQ-" ? std::u16string(1, u'\u00e4') : IMailFlowContentSecurity::DecodeIMAPUTF7(Name);
  }

  TCallLog Log;
  std::string FolderValue = "news";
  std::vector<TRuleFilterItem> Saved;
  std::string SavedFile;
};

// "address:folder" is an existing account's folder when the address is
// ann's; the folder grants "i" only to Granted.
class TStandInFolders final : public ISMTPContentSecurity, public ISMTPIMAPStore {
public:
  int32_t ParseFolderSpec(std::string& Folder, TUserSetting&) override {
    if (Folder.rfind("ann@example.org:", 0) == 0) {
      Folder.erase(0, Folder.find(':') + 1);
      return 2;
    }
    return !Folder.empty() && Folder[0] == '/' ? 1 : 0;
  }
  bool ResolveIMAPFolder(const TUserSetting&, const std::string&, const std::string& Folder,
                         TGeneralMailboxInfo& Info) override {
    Info.Folder = Folder;
    return true;
  }
  bool GetIMAPFolderRights(const TGeneralMailboxInfo&, std::string& Rights, const std::string& Address,
                           const std::string&) override {
    // In IMAP access rights "i" is the right to insert messages. Granted starts as cat's address,
    // so a rule owned by ann gets "lr" and may not file into the shared folder.
    Rights = Address == Granted ? "lri" : "lr";
    return true;
  }
  std::string Granted = "cat@example.org";
};

// The engine's sends and copies; a send keeps the file it was given as it
// stood then.
class TRecordedCalls final : public TRuleCalls {
public:
  bool SendInternalMail(TSMTPConnection& c, const std::string& Recipients) override {
    // The text is read during the call because a composed message's file is deleted after sending;
    // a test that opened it later would find nothing.
    Sent.push_back({c.From, Recipients, c.FileName, test::ReadAll(c.FileName), c.IsSpam, c.DedupeObject != nullptr});
    return true;
  }
  bool CopyMessageToFolderSpec(TSMTPConnection&, const std::string& FolderSpec) override {
    Copies.push_back("folder " + FolderSpec);
    return true;
  }
  bool CopyMessageToAccountFolder(TSMTPConnection&, const std::string& Address, const std::string& Folder) override {
    Copies.push_back("account " + Address + " " + Folder);
    return true;
  }
  // SendInternalMail fills this by position, and the first four members are all strings.
  // Reordering them would still compile but put the values under the wrong names.
  struct TSend {
    std::string From, Recipients, FileName, Text;
    bool IsSpam = false, Dedupe = false;
  };
  std::vector<TSend> Sent;
  std::vector<std::string> Copies;
};

class RulesTest : public test::TMailFlowTest {
protected:
  void SetUp() override {
    TMailFlowTest::SetUp();
    // Each setter's return value is kept so that TearDown can hand it back. Folders serves two
    // interfaces and is therefore registered twice.
    FSavedSecurity = SetMailFlowContentSecurity(&Security);
    FSavedFolders = SetSMTPContentSecurity(&Folders);
    FSavedStore = SetSMTPIMAPStore(&Folders);
    MessageFile = Dir / "message.tmp";
    // "pills" occurs in both subject and body, "now" in the body, and "absent" nowhere; the
    // content tests rely on this for their true and false conditions.
    test::WriteAll(MessageFile, "Subject: cheap pills\r\nX-Mailer: bulk\r\n\r\nBuy cheap pills now\r\n");
    RuleFile = Dir / "filter.dat";
    Owner.Address = "ann@example.org";
    Owner.Domain = "example.org";
    Owner.MailboxPath = MailRoot + "example.org/ann/";
  }
  void TearDown() override {
    SetSMTPIMAPStore(FSavedStore);
    SetSMTPContentSecurity(FSavedFolders);
    SetMailFlowContentSecurity(FSavedSecurity);
    TMailFlowTest::TearDown();
  }

  // Recipients must agree with the number of addresses in Recipient. The indexes used throughout
  // are 0 for ann, 1 for cat and 2 for dan; the sender is in mixed case so that matching has to
  // ignore case.
  TSMTPConnection Record(const std::string& from = "<Bob@Remote.Example>") {
    TSMTPConnection c;
    c.From = from;
    c.Recipient = "<ann@example.org>;<cat@example.org>;<dan@other.example>;";
    c.Recipients = 3;
    c.FileName = MessageFile;
    c.RemoteAddress = "192.0.2.7";
    c.DynamicHost = "relay.remote.example";
    return c;
  }

  // One pass over Rules as ann's own rule file.
  uint8_t Run(TSMTPConnection& c, const std::string& rules, int32_t index = 0, bool messageAvailable = true,
              bool hostMode = false) {
    // The file is rewritten at every call, so table tests can run many rule texts in a row. The
    // index names the recipient the pass is for, and -1 runs it at message level. Title is shared
    // by all passes of a test and is not cleared here.
    test::WriteAll(RuleFile, rules);
    return CHeckBWFile(c, RuleFile, hostMode, messageAvailable, "", 0, nullptr, index, &Title, "", &Owner, &Calls);
  }

  TStandInSecurity Security;
  TStandInFolders Folders;
  TRecordedCalls Calls;
  TRuleFileOwner Owner;
  std::string MessageFile, RuleFile, Title;

private:
  IMailFlowContentSecurity* FSavedSecurity = nullptr;
  ISMTPContentSecurity* FSavedFolders = nullptr;
  ISMTPIMAPStore* FSavedStore = nullptr;
};

// The lookup result is not examined, so a missing attribute and an empty one both read as an empty
// string.
std::string Attribute(const TSMTPConnection& c, int32_t n, int32_t id) {
  std::string value;
  GetRecipientAttribute(c, n, id, value);
  return value;
}

// Value starts at 0, which is also what a recipient without flags reads as.
int32_t Flags(const TSMTPConnection& c, int32_t n) {
  int32_t value = 0;
  GetRecipientAttribute(c, n, aiFlags, value);
  return value;
}

// ---- grammar ----

TEST(RuleGrammarTest, LinesAndPrefixes) {
  // DefaultAfter is the running digit after the line. Just the bare "3" changes it; a digit in
  // front of a condition holds for that line alone. An unclosed bracket, as in "4(X:S=a@b", keeps
  // the 4 but leaves everything after it as an address. In host mode neither a lone digit nor an
  // "S=" prefix is special.
  struct TCase {
    const char* Line;
    bool Host;
    TRuleKind Kind;
    int Digit;
    const char* Actions;
    const char* Condition;
    int DefaultAfter;
  } cases[] = {
      {"3", false, rkDefaultDigit, 3, "", "", 3},
      {"7", false, rkAddress, 1, "", "7", 1},  // only 0 to 5 are digits
      {"3", true, rkAddress, 1, "", "3", 1},
      {"2(C,T=x): a@b.example", false, rkAddress, 2, "C,T=x", "a@b.example", 1},
      {"5:  @spam.example ", false, rkAddress, 5, "", "@spam.example", 1},
      {"0()*B~pills", false, rkExpression, 0, "", "B~pills", 1},
      {"4(X:S=a@b", false, rkAddress, 4, "", "(X:S=a@b", 1},
      {"S=a@b", false, rkExpression, 1, "", "S=a@b", 1},
      {"S=a@b", true, rkAddress, 1, "", "S=a@b", 1},
      {"6(C):x", false, rkAddress, 1, "", "6(C):x", 1},
  };
  for (const TCase& k : cases) {
    // The parser takes the digit by reference and may change it, so it is reset for each case to
    // keep a bare digit line from affecting the next one.
    uint8_t digit = 1;
    const TRuleLine rule = ParseRuleLine(k.Line, digit, k.Host);
    EXPECT_EQ(rule.Kind, k.Kind) << k.Line;
    EXPECT_EQ(rule.Digit, k.Digit) << k.Line;
    EXPECT_EQ(rule.Actions, k.Actions) << k.Line;
    EXPECT_EQ(rule.Condition, k.Condition) << k.Line;
    EXPECT_EQ(digit, k.DefaultAfter) << k.Line;
  }

  // Modifiers may stand before the kind letter: "$#" together give flags 3 and "%" gives 4. "!"
  // negates before or after the kind, as "M!=1" shows. Blanks around the value are cut, and a text
  // without a known kind or operator falls back to custom header and contain-list.
  struct TPrefix {
    const char* Text;
    THeaderType Type;
    TContainType Op;
    uint8_t Flags;
    bool Negate;
    const char* Value;
  } prefixes[] = {
      {"B~ pills ", htBody, ctContainList, 0, false, "pills"},
      {"!$#S=a@b", htSender, ctIs, 3, true, "a@b"},
      {"%A{x", htAttachment, ctStart, 4, false, "x"},
      {"H^Subject:^3$", htCustom, ctRegEx, 0, false, "Subject:^3$"},
      {"Q&rbl.dat", htRBL, ctContainFile, 0, false, "rbl.dat"},
      {"xG}500", htSizeGreater, ctEnd, 0, false, "500"},
      {"M!=1", htIsSpam, ctIs, 0, true, "1"},
      // No operator in the first five: six characters go.
      {"BBBBBBvalue", htBody, ctContainList, 0, false, "value"},
      {"ab", htCustom, ctContainList, 0, false, ""},
      {"bS=x", htSender, ctIs, 0, false, "x"},  // lower-case letters are no kinds
  };
  for (const TPrefix& k : prefixes) {
    const TRuleCondition c = ParseConditionPrefix(k.Text);
    EXPECT_EQ(c.HeaderType, k.Type) << k.Text;
    EXPECT_EQ(c.ContainType, k.Op) << k.Text;
    EXPECT_EQ(c.Flags, k.Flags) << k.Text;
    EXPECT_EQ(c.Negate, k.Negate) << k.Text;
    EXPECT_EQ(c.Value, k.Value) << k.Text;
  }

  // A separator is seven characters long: "{(0)=", then "&" or "|", then one character that is
  // dropped, here "x" and "y". The operator belongs to the part after it, and the first part,
  // having none before it, counts as And.
  const std::vector<TRuleConditionPart> parts = SplitRuleConditions("S=a{(0)=&xB~b{(0)=|yM=1");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[0].And);
  EXPECT_EQ(parts[0].Text, "S=a");
  EXPECT_TRUE(parts[1].And);
  EXPECT_EQ(parts[1].Text, "B~b");
  EXPECT_FALSE(parts[2].And);
  EXPECT_EQ(parts[2].Text, "M=1");
}

// ---- where the rules come from ----

TEST_F(RulesTest, RuleFileOfTheAccountElseItsSharedSet) {
  TUserSetting user = test::MakeAccount(aaUser, "ann@example.org");
  user.Set(UserFields::MailBoxPath, MailRoot + "example.org/ann/");
  TUserSetting list = test::MakeAccount(aaMailingList, "news@example.org");
  ForceDirectory(ConfigFolder + "antispam/", true);
  test::WriteAll(ConfigFolder + "antispam/00007.dat", "bob@remote.example\r\n");
  bool shared = false;

  // BW 0 means no rules for the account. Other values name the shared file, zero-padded to five
  // digits, so 7 becomes "00007.dat".
  user.Set(TUserSetting::BW, 0);
  EXPECT_EQ(AccountRuleFile(user, "example.org", shared), "");
  user.Set(TUserSetting::BW, 7);
  EXPECT_EQ(AccountRuleFile(user, "example.org", shared), ConfigFolder + "antispam/00007.dat");
  EXPECT_TRUE(shared);
  // Once the mailbox folder has its own "filter.dat", that file is chosen although BW still says
  // 7, and the shared flag must go back to false.
  ForceDirectory(MailRoot + "example.org/ann/", true);
  test::WriteAll(MailRoot + "example.org/ann/filter.dat", "1\r\n");
  EXPECT_EQ(AccountRuleFile(user, "example.org", shared), MailRoot + "example.org/ann/filter.dat");
  EXPECT_FALSE(shared);

  // Other kinds: the caller's domain and the first alias.
  list.Set(TUserSetting::BW, 7);
  EXPECT_EQ(AccountRuleFile(list, "example.org", shared), ConfigFolder + "antispam/00007.dat");
  // The list was given no mailbox path, so its folder comes from the domain and the alias:
  // "example.org/" and "news/" below the mail root.
  ForceDirectory(MailRoot + "example.org/news/", true);
  test::WriteAll(MailRoot + "example.org/news/filter.dat", "1\r\n");
  EXPECT_EQ(AccountRuleFile(list, "example.org", shared), MailRoot + "example.org/news/filter.dat");
  list.Set(TUserSetting::BW, 8);  // no shared file 00008.dat needed: its own comes first
  EXPECT_EQ(AccountRuleFile(list, "example.org", shared), MailRoot + "example.org/news/filter.dat");

  // The shared file rejects bob for ann (no "filter.dat" of her own now).
  DeleteFileUtf8(MailRoot + "example.org/ann/filter.dat", true);
  TSMTPConnection c = Record();
  EXPECT_EQ(ProcessAccountRules(c, user, "example.org", "", true, 0, nullptr, ""), 2);
  // The shared file still lists bob; with BW 0 it is no longer consulted, so the same sender now
  // passes.
  user.Set(TUserSetting::BW, 0);
  TSMTPConnection d = Record();
  EXPECT_EQ(ProcessAccountRules(d, user, "example.org", "", true, 0, nullptr, ""), 0);
  EXPECT_EQ(GetRecipientSpamAction(d, 0), saAccept);
}

TEST_F(RulesTest, BypassListEndsThePassWithNothingChanged) {
  // Bob is in both files, so without the bypass this pass would return 2. Eve, missing from the
  // bypass list but named in the rewritten rule file, shows that very result below.
  test::WriteAll(Dir / "bypass.dat", "bob@remote.example\r\n");
  test::WriteAll(RuleFile, "bob@remote.example\r\n");
  TSMTPConnection c = Record();
  EXPECT_EQ(CHeckBWFile(c, RuleFile, false, true, Dir / "bypass.dat", 0, nullptr, 0, nullptr, "", &Owner, &Calls), 0);
  EXPECT_EQ(GetRecipientSpamAction(c, 0), saAccept);
  TSMTPConnection d = Record("<eve@remote.example>");
  test::WriteAll(RuleFile, "eve@remote.example\r\n");
  EXPECT_EQ(CHeckBWFile(d, RuleFile, false, true, Dir / "bypass.dat", 0, nullptr, 0, nullptr, "", &Owner, &Calls), 2);
  // A rules text, empty, or a missing file: nothing.
  const std::string empty = " \r\n";
  // A rules text passed by pointer stands in for the file, which is why the file name may be empty
  // here.
  EXPECT_EQ(CHeckBWFile(d, "", false, true, "", 0, &empty, 0, nullptr, "", &Owner, &Calls), 0);
  EXPECT_EQ(CHeckBWFile(d, Dir / "none.dat", false, true, "", 0, nullptr, 0, nullptr, "", &Owner, &Calls), 0);
}

// ---- address rules ----

TEST_F(RulesTest, AddressRulesRejectTheFirstMatchAndStop) {
  TSMTPConnection c = Record();
  // The comment line and alice do not match; the wildcard on the third line does and ends the pass
  // with result 2. Until a bare digit line has been read, an address line without a digit rejects.
  EXPECT_EQ(Run(c, "# the list\r\nalice@x.example\r\n*@remote.example\r\nbob@remote.example\r\n"), 2);
  EXPECT_EQ(GetRecipientSpamAction(c, 0), saReject);
  EXPECT_EQ(GetRecipientSpamReason(c, 0) & kRulesSpamReason, kRulesSpamReason);
  EXPECT_EQ(GetRecipientSpamAction(c, 1), saAccept) << "only the pass recipient";

  // A "1" line first makes them accept rules.
  TSMTPConnection d = Record();
  EXPECT_EQ(Run(d, "1\r\nbob@remote.example\r\n"), 0);
  EXPECT_EQ(GetRecipientSpamAction(d, 0), saAccept);
  EXPECT_EQ(Attribute(d, 0, aiMatchingRule), "");

  // Digit 3 marks as spam and returns 0, so the verdict, not the result, tells whether the rule
  // matched. Domains are compared whole: "remote.example" matches, while "remote.example.org" and
  // "bob@remote" do not. IP rules are held against the record's 192.0.2.7.
  struct TCase {
    const char* Rule;
    bool Matches;
  } cases[] = {
      {"remote.example", true},      {"@remote.example", true},
      {"*.example", true},           {"<BOB@remote.example>", true},
      {"b?b@remote.example", true},  {"other.example", false},
      {"192.0.2.7", true},           {"192.0.2.0/24", true},
      {"198.51.100.1", false},       {"bob@remote", false},
      {"remote.example.org", false},
  };
  for (const TCase& k : cases) {
    TSMTPConnection e = Record();
    EXPECT_EQ(Run(e, std::string("3:") + k.Rule), 0) << k.Rule;
    EXPECT_EQ(GetRecipientSpamAction(e, 0), k.Matches ? saSpam : saAccept) << k.Rule;
  }
}

TEST_F(RulesTest, ContinueLetsLaterRulesApplyAndTheNameCarriesOver) {
  TSMTPConnection c = Record();
  // The first rule matches, sets the name and continues because of "C". The second marks as spam
  // without a name of its own, so the earlier one stays, and it ends the pass. Had the third rule
  // been reached, the result would be 2.
  EXPECT_EQ(Run(c, "1(C,T=Known%20domain):remote.example\r\n3:bob@remote.example\r\n0:bob@remote.example\r\n"), 0);
  EXPECT_EQ(GetRecipientSpamAction(c, 0), saSpam);
  EXPECT_EQ(Attribute(c, 0, aiMatchingRule), "Known domain");
  EXPECT_EQ(Title, "Known domain");
}

TEST_F(RulesTest, HostModeTakesIPTextsAsHostPatterns) {
  TSMTPConnection c = Record();
  c.DynamicHost = "192.0.2.99";
  // In host mode the sender is the host name; "192.0.2.*" is no IP range.
  EXPECT_EQ(Run(c, "192.0.2.*", 0, true, true), 2);
  TSMTPConnection d = Record();
  EXPECT_EQ(Run(d, "192.0.2.7", 0, true, true), 0) << "the client IP is not tested";
  TSMTPConnection e = Record();
  EXPECT_EQ(Run(e, "*.remote.example", 0, true, true), 2);
}

// ---- content tests ----

TEST_F(RulesTest, ConditionsJoinAndBeforeOr) {
  // A: body holds "pills"; B: body holds "absent"; C: the spam flag.
  struct TCase {
    // The third row is (F and T) or T: the failed And group does not end the evaluation, and the
    // last part makes the rule match. Spam feeds the record's flag, which the "M" test reads.
    const char* Rule;
    bool Spam;
    bool Matches;
  } cases[] = {
      {"B~pills{(0)=&xB~absent{(0)=|xM=1", false, false},  // (T and F) or F
      {"B~pills{(0)=&xB~absent{(0)=|xM=1", true, true},    // (T and F) or T
      {"B~absent{(0)=&xB~pills{(0)=|xB~pills", false, true},
      {"B~absent{(0)=|xB~pills", false, true},
      {"B~pills{(0)=&xB~now", false, true},
      {"B~pills{(0)=&x!B~now", false, false},
  };
  for (const TCase& k : cases) {
    TSMTPConnection c = Record();
    c.IsSpam = k.Spam;
    // The log gathers over all cases, so it is emptied to count this rule's tests alone. Index and
    // prepare entries are filtered out by the "match" prefix in the count.
    Security.Log.Lines.clear();
    EXPECT_EQ(Run(c, std::string("0:") + k.Rule), k.Matches ? 2 : 0) << k.Rule;
    // Every test is asked, whatever came before.
    EXPECT_EQ(std::count_if(Security.Log.Lines.begin(), Security.Log.Lines.end(),
                            [](const std::string& l) { return l.rfind("match", 0) == 0; }),
              static_cast<long>(SplitRuleConditions(k.Rule).size()))
        << k.Rule;
  }
}

TEST_F(RulesTest, IndexIsPreparedOnceFromTheFileWithCommentsCut) {
  TSMTPConnection c = Record();
  // The sender test runs before any index exists. The first content test then has the content
  // conditions of the whole file added, including those of rules further down, and the index is
  // prepared once. Since "pills // the pills" is not in the message, the second rule fails, and
  // the third rejects through its header condition.
  EXPECT_EQ(Run(c, "4:S=nobody@x\r\n4(C):B~pills // the pills\r\n0:A~invoice.zip{(0)=|xH~X-Mailer: bulk\r\n"), 2);
  const std::vector<std::string> expected = {
      "match 10 0 0 nobody@x @0",
      "index 6 pills",
      "index 8 invoice.zip",
      "index 11 X-Mailer: bulk",
      "prepare",
      // The pass keeps the trailing comment in the value; the index cut it.
      "match 6 8 0 pills // the pills @0",
      "match 8 8 0 invoice.zip @0",
      "match 11 8 0 X-Mailer: bulk @0",
  };
  EXPECT_EQ(Security.Log.Lines, expected);
}

TEST_F(RulesTest, TestsNeedingTheMessageCountAsNotMatchedWithoutIt) {
  TSMTPConnection c = Record();
  // "!" on the body in a pass without the message: not matched, not negated
  // true; and every content test after it likewise, also a sender test.
  EXPECT_EQ(Run(c, "0:!B~absent\r\n0:S=bob@remote.example\r\n", 0, false), 0);
  // An empty log shows that the matcher was not asked at all, not even for the sender test on the
  // second line.
  EXPECT_TRUE(Security.Log.Lines.empty());
  // With the message both would match; the sender test alone does.
  TSMTPConnection d = Record();
  EXPECT_EQ(Run(d, "0:S=bob@remote.example\r\n", 0, false), 2);
  TSMTPConnection e = Record();
  EXPECT_EQ(Run(e, "0:!B~absent\r\n"), 2);
}

TEST_F(RulesTest, WithoutContentSecurityContentTestsDoNotMatch) {
  SetMailFlowContentSecurity(nullptr);
  TSMTPConnection c = Record();
  // The last line is a plain address rule and needs no matcher, so bob is still rejected with no
  // content security installed.
  EXPECT_EQ(Run(c, "0:!B~absent\r\n0:S=bob@remote.example\r\nbob@remote.example\r\n"), 2);
  EXPECT_EQ(Title, "");
  SetMailFlowContentSecurity(&Security);
}

TEST_F(RulesTest, MalformedLinesMatchNothing) {
  // Empty conditions, stray brackets, a bad escape, half a group or mask:
  // none of them may match bob, and the rule after them still applies.
  const char* const lines[] = {
      "0:", "0()", "0():", "0(", "0)(:x", "0(%zz):x@y", "0:[nogroup", "0:@", "0:*@", "0:1.2.3.4/99", "0:<",
  };
  // Most of these lines carry digit 0, so a false match would reject and return 2. Result 0
  // together with the spam verdict shows that the line was passed over and the "3:" rule behind it
  // still ran.
  for (const char* line : lines) {
    TSMTPConnection c = Record();
    EXPECT_EQ(Run(c, std::string(line) + "\r\n3:remote.example\r\n"), 0) << line;
    EXPECT_EQ(GetRecipientSpamAction(c, 0), saSpam) << line;
  }
}

// ---- digits, results and items ----

TEST_F(RulesTest, ResultsByDigitAndPassMode) {
  // Digit 2 shows the two modes: at index -1 the result is 0 and the delete verdict is on the
  // message; for recipient 0 the result is 1 and the message itself stays accepted. "R=1" turns a
  // match into result 2 without writing a verdict.
  struct TCase {
    const char* Rules;
    int32_t Index;
    uint8_t Result;
    uint16_t MessageAction;  // the message-level verdict (mode 0)
    // This is read for recipient 0 whatever Index says, which is why the row with index 1 returns
    // 2 and still expects accept here.
    uint16_t RecipientAction;
  } cases[] = {
      {"2:remote.example", -1, 0, saDelete, saDelete},
      {"2:remote.example", 0, 1, saAccept, saDelete},
      {"0:remote.example", -1, 2, saReject, saReject},
      {"0:remote.example", 1, 2, saAccept, saAccept},  // recipient 1's own
      {"1(R=1):remote.example", 0, 2, saAccept, saAccept},
      {"1(R=0):remote.example", 0, 0, saAccept, saAccept},
      {"5:remote.example", 0, 0, saAccept, saQuarantine},
      {"3:remote.example", -1, 0, saSpam, saSpam},
      {"0(C):remote.example\r\n1:remote.example", 0, 0, saAccept, saAccept},
      {"0():remote.example\r\n1:remote.example", 0, 2, saAccept, saReject},     // empty items stop the pass
      {"0(X):remote.example\r\n3:remote.example", 0, 0, saAccept, saSpam},      // disabled
      {"0(x,C):remote.example\r\n3:remote.example", 0, 2, saAccept, saReject},  // "x" ends the items
      {"0(T=a,x):B~pills\r\n1:remote.example", 0, 2, saAccept, saReject},
      {"4(X):remote.example\r\n0:remote.example", 0, 2, saAccept, saReject},
  };
  // With "C" a later match replaces the earlier verdict: "0(C)" followed by "1" ends as accepted
  // with result 0. Without "C" the first match is final.
  for (const TCase& k : cases) {
    TSMTPConnection c = Record();
    EXPECT_EQ(Run(c, k.Rules, k.Index), k.Result) << k.Rules << " @" << k.Index;
    EXPECT_EQ(GetSpamAction(c), k.MessageAction) << k.Rules << " @" << k.Index;
    EXPECT_EQ(GetRecipientSpamAction(c, 0), k.RecipientAction) << k.Rules << " @" << k.Index;
  }
}

TEST_F(RulesTest, ItemsSetTheRecipientsAttributes) {
  TSMTPConnection c = Record();
  // A header set beforehand shows that "H" appends on a new line instead of replacing what the
  // recipient already has.
  SetRecipientAttribute(c, 0, aiHeader, "X-Old: 1");
  EXPECT_EQ(Run(c,
                "4(E,Y=3,G=5,H=X-Rule%3A%20yes,O=Lists%2fNews,T=R%C3%A4,C):remote.example\r\n"
                "3(Y=x):bob@remote.example"),
            0);
  // "Y=3" is stored as 3 * 4 = 12 and "G=5" as 5 * 64 = 320, so the sum is 1 + 2 + 12 + 32 + 320 =
  // 367. The second rule's "Y=x" is no number and must leave the 3 in place.
  EXPECT_EQ(Flags(c, 0), 1 | 2 | (3 * 4) | 32 | (5 * 64));
  EXPECT_EQ(Attribute(c, 0, aiHeader), "X-Old: 1\r\nX-Rule: yes");
  EXPECT_EQ(Attribute(c, 0, aiFolder), "Lists/News");
  EXPECT_EQ(Attribute(c, 0, aiMatchingRule), "R\xc3\xa4");  // the digit-3 rule, named by the first
  EXPECT_EQ(GetRecipientSpamAction(c, 0), saSpam);
  EXPECT_EQ(Flags(c, 1), 0) << "only the pass recipient";

  // At message level every recipient gets them, and the rule name.
  TSMTPConnection d = Record();
  // Index -1 spreads the items over all three recipients. None had a header before, so the new one
  // stands alone without a leading line break.
  EXPECT_EQ(Run(d, "3(E,H=X-A%3A%201,T=All):remote.example", -1), 0);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Flags(d, i), 1);
    EXPECT_EQ(Attribute(d, i, aiHeader), "X-A: 1");
    EXPECT_EQ(Attribute(d, i, aiMatchingRule), "All");
  }
  EXPECT_EQ(GetSpamAction(d), saSpam);
}

TEST_F(RulesTest, ItemsNeedingTheMessageAreSkippedWithoutIt) {
  TSMTPConnection c = Record();
  // E, O, H skipped (the list goes on, the rule continues); B ends it.
  EXPECT_EQ(Run(c, "0(E,O=x,T=t,B,R=1):remote.example\r\n3:remote.example", 0, false), 0);
  EXPECT_EQ(Flags(c, 0), 0);
  EXPECT_EQ(Attribute(c, 0, aiFolder), "");
  EXPECT_EQ(GetRecipientSpamAction(c, 0), saSpam) << "the skipped items continue the pass";
  // "T" needs no message and comes before "B", so it is applied. "R=1" comes after "B" and is not
  // reached; otherwise the result would have been 2.
  EXPECT_EQ(Title, "t");
  // "S": result 0 and on with the next rules only when the message is there.
  TSMTPConnection d = Record();
  EXPECT_EQ(Run(d, "1(S,C):remote.example\r\n0:remote.example", 0, true), 2);
  TSMTPConnection e = Record();
  EXPECT_EQ(Run(e, "1(S):remote.example\r\n0:remote.example", 0, false), 0);
  EXPECT_EQ(GetRecipientSpamAction(e, 0), saAccept);
}

TEST_F(RulesTest, FoldersStayInTheMailboxOrNeedTheInsertRight) {
  // Escapes are decoded before the name is judged, so "..%2F" counts as "../". A refused name
  // leaves the attribute empty while the rule itself still matches.
  struct TCase {
    const char* Item;
    bool Shared;
    const char* Folder;  // the recipient attribute after the pass
  } cases[] = {
      {"O=Archive%2F2016", false, "Archive/2016"},
      {"O=..%2F..%2Fetc", false, ""},
      {"O=a%2F..%2F..%2Fb", false, ""},
      {"O=%2Fvar%2Fmail", false, ""},
      {"O=ann@example.org:Shared", false, ""},  // ann's folder grants ann nothing here
      {"O=x%01y", false, ""},
      {"O=Box-%%extension%%", false, "Box-news"},
      {"O=%2Ftmp%2Fbox", true, ""},  // absolute: shared files only, where mail may be written
  };
  for (const TCase& k : cases) {
    // A fresh record for each case makes an empty attribute mean refused, not left over from the
    // row before.
    TSMTPConnection c = Record();
    Owner.Shared = k.Shared;
    Run(c, std::string("4(") + k.Item + "):remote.example", 1);
    EXPECT_EQ(Attribute(c, 1, aiFolder), k.Folder) << k.Item;
  }
  // The last row leaves the owner marked as shared, which would change how the following passes
  // judge folders.
  Owner.Shared = false;
  // The variable's value must stay one name; it is expanded for the pass
  // recipient, with the extension taken without its separator.
  Security.FolderValue = "a/b";
  Security.Log.Lines.clear();
  TSMTPConnection c = Record();
  Run(c, "4(O=Box-%%EXTENSION%%):remote.example", 1);
  EXPECT_EQ(Attribute(c, 1, aiFolder), "");
  EXPECT_TRUE(Security.Log.Has("folder Box-%%extensionnosep%% @1"));

  // "address:folder": when the folder grants the rule's owner "i".
  Security.FolderValue = "news";
  Owner.Address = "cat@example.org";
  TSMTPConnection d = Record();
  // Cat holds "i", so "O" is stored and the first "P" copies to ann's folder. The second "P" goes
  // to cat's own account with the variable expanded, and "..%2Fx" is dropped without a copy.
  // Repeated "P" items act one after the other.
  Run(d, "4(O=ann@example.org:Shared,P=ann@example.org:Shared,P=Copies%2F%%extension%%,P=..%2Fx):remote.example", 1);
  EXPECT_EQ(Attribute(d, 1, aiFolder), "ann@example.org:Shared");
  EXPECT_EQ(Calls.Copies,
            (std::vector<std::string>{"folder ann@example.org:Shared", "account <cat@example.org> Copies/news"}));

  // A shared file of the configuration folder may name a mail folder.
  Owner.Shared = true;
  Calls.Copies.clear();
  const std::string box = MailRoot + "shared/box";
  TSMTPConnection e = Record();
  // The path goes into the rule unescaped, so it must not contain ",", ")" or "%". It lies below
  // the mail root, unlike "/tmp/box" above, which was refused even for a shared file.
  Run(e, "4(P=" + box + ",O=" + box + "):remote.example", -1);
  EXPECT_EQ(Calls.Copies, (std::vector<std::string>{"folder " + box}));
  EXPECT_EQ(Attribute(e, 0, aiFolder), box);
}

TEST_F(RulesTest, ComposedMessageIsForwardedOnlyAfterM) {
  TSMTPConnection c = Record();
  const std::string message =
      "From%3A%20rules%40example.org%0D%0ATo%3A%20%%rcpt%%%40example.org%0D%0ASubject%3A%20Caf%C3%A9%0D%0A%0D%0A"
      "Hello%0D%0A.dot%0D%0A";
  // Items act in the order written. The first rule composes and then forwards the composed text,
  // and "C" lets the second rule run; that one forwards before its own "M". The "%%" markers
  // survive the escape decoding, so "%%rcpt%%%40" becomes "%%rcpt%%@".
  EXPECT_EQ(Run(c, "4(M=" + message +
                       ",F=boss%40example.net%3Bann@example.org,C):remote.example\r\n"
                       "4(F=audit%40example.net,M=" +
                       message + "):remote.example"),
            0);
  // Stops the test here if a send is missing, because the lines below index into Sent.
  ASSERT_EQ(Calls.Sent.size(), 2u);
  const TRecordedCalls::TSend& composed = Calls.Sent[0];
  EXPECT_EQ(composed.From, "<ann@example.org>") << "a recipient pass sends as the recipient";
  EXPECT_EQ(composed.Recipients, "boss@example.net;ann@example.org");
  EXPECT_NE(composed.FileName, MessageFile);
  EXPECT_FALSE(FileExistsUtf8(composed.FileName, true)) << "the composed file is removed";
  EXPECT_EQ(composed.Text.rfind("Date: ", 0), 0u);
  // The date line changes from run to run, so it is cut off before the exact comparison.
  const std::string rest = composed.Text.substr(composed.Text.find("\r\n") + 2);
  // The two UTF-8 bytes of the accented letter appear as =C3=A9 in the encoded subject. The line
  // ".dot" gains a second dot, as SMTP data requires, and the current recipient's local part has
  // been put into "To".
  EXPECT_EQ(rest,
            "From: rules@example.org\r\nTo: ann@example.org\r\nSubject: =?utf-8?Q?Caf=C3=A9?=\r\n"
            "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
            "Hello\r\n..dot\r\n");
  // "F" before "M": the received message goes, the composed text does not.
  EXPECT_EQ(Calls.Sent[1].FileName, MessageFile);
  EXPECT_EQ(Calls.Sent[1].Recipients, "audit@example.net");
  EXPECT_TRUE(Security.Log.Has("expand %%rcpt%%@example.org noexternal"));
}

TEST_F(RulesTest, ForwardCarriesTheSpamStateAndSkipsOwnRecipients) {
  TSMTPEngineSettings engine = SMTPEngineSettings();
  engine.DeliverThroughQueue = true;
  SetSMTPEngineSettings(engine);
  test::TServedDomains domains{"example.org"};
  // Both local addresses get account records, ann as the recipient of the pass and cat as the
  // forward target that is already on the message.
  for (const char* name : {"ann", "cat"}) {
    TUserSetting account = test::MakeAccount(aaUser, std::string(name) + "@example.org");
    account.Set(UserFields::MailBoxPath, MailRoot + "example.org/" + name + "/");
    ASSERT_GE(WriteAccountRecord("example.org", account, FindAccountRecordIndex("example.org", name)), 0);
  }
  TSMTPConnection c = Record();
  // The mark is set on recipient 0, not through the record's IsSpam; the send must nevertheless
  // see IsSpam as true.
  SetRecipientSpamMark(c, 0, 1, 0);
  EXPECT_EQ(Run(c, "4(F=cat%40example.org%3Bboss%40example.net):remote.example"), 0);
  ASSERT_EQ(Calls.Sent.size(), 1u);
  // Cat already receives this message and is taken out of the forward list, which leaves boss
  // alone.
  EXPECT_EQ(Calls.Sent[0].Recipients, "boss@example.net;");
  EXPECT_EQ(Calls.Sent[0].FileName, MessageFile);
  EXPECT_TRUE(Calls.Sent[0].IsSpam) << "the recipient's verdict goes with the copy";
}

// ---- conversion ----

TEST_F(RulesTest, ConversionFillsTheContentFilters) {
  // Every line yields one item, comments and bare digits included, so f[n] below is line n + 1 and
  // eleven lines give eleven items.
  const std::string rules =
      "192.0.2.0/24\r\n"
      "// a comment between rules\r\n"
      "1:[trusted]\r\n"
      "bob@remote.example\r\n"
      "2(X,C,T=Old%20rule,J=42,E,Y=2,G=8,H=X-A%3A%201):@spam.example\r\n"
      "0(F=boss%40example.org,M=From%3A%20a%40example.org%0D%0ATo%3A%20boss%40example.org%0D%0ASubject%3A%20s"
      "%0D%0A%0D%0A%20text%20):S=x@y\r\n"
      "4(O=&AOQ-,P=Box):!S=a@b{(0)=&x!M=1{(0)=|xH^X-Priority:^3$|^$\r\n"
      "3:G=1000{(0)=&xL=20{(0)=&xC=-500{(0)=&xN=3;x{(0)=&xQ=zen.example;127.0.0.2{(0)=&xF=AAAA\r\n"
      "5:H~Subject: Hello{(0)=|xH~X-Other:v\r\n"
      "1\r\n"
      "192.0.2.9\r\n";
  ASSERT_EQ(ConvertRulesToContentFilters(rules, true, true), "<filters 11/>");
  EXPECT_FALSE(FileExistsUtf8(Security.SavedFile, true)) << "the rule file is removed";
  const std::vector<TRuleFilterItem>& f = Security.Saved;
  ASSERT_EQ(f.size(), 11u);

  ASSERT_EQ(f[0].Conditions.size(), 1u);
  EXPECT_EQ(f[0].Conditions[0].HeaderType, htIPSender);
  EXPECT_EQ(f[0].Conditions[0].ContainType, ctContainList);
  EXPECT_TRUE(f[0].Reject) << "an IP line without action rejects";
  EXPECT_TRUE(f[0].Active);
  EXPECT_EQ(f[1], TRuleFilterItem()) << "a comment line stays empty";
  EXPECT_EQ(f[2].Conditions[0].HeaderType, htIPSender);
  EXPECT_TRUE(f[2].Accept);
  EXPECT_FALSE(f[2].Reject);

  EXPECT_EQ(f[3].Conditions[0].HeaderType, htSender);
  EXPECT_EQ(f[3].Conditions[0].Contain, "bob@remote.example");
  // Unlike the IP line, a sender address without a digit gets no verdict flag at all; it is merely
  // an active filter with a condition.
  EXPECT_FALSE(f[3].Reject || f[3].Accept || f[3].Delete || f[3].Spam);
  EXPECT_TRUE(f[3].Active);

  // "X" makes the filter inactive but does not drop its other items: title, id, priority and
  // headers are still carried over.
  EXPECT_FALSE(f[4].Active);
  EXPECT_TRUE(f[4].NextFilter);
  EXPECT_TRUE(f[4].Delete);
  EXPECT_EQ(f[4].Title, "Old rule");
  EXPECT_EQ(f[4].ContentID, 42u);
  EXPECT_TRUE(f[4].Encrypt);
  EXPECT_EQ(f[4].Priority, 2);
  EXPECT_EQ(f[4].MessageFlags, 8);
  EXPECT_TRUE(f[4].EditHeader);
  EXPECT_EQ(f[4].EditHeaders, "X-A: 1");

  // The composed message is taken apart again: its header lines fill From, To and Subject, and
  // what follows the blank line becomes the text with its outer blanks cut.
  EXPECT_TRUE(f[5].SendMessage);
  EXPECT_EQ(f[5].SendMessageFrom, "a@example.org");
  EXPECT_EQ(f[5].SendMessageTo, "boss@example.org");
  EXPECT_EQ(f[5].SendMessageSubject, "s");
  EXPECT_EQ(f[5].SendMessageMsg, "text");
  EXPECT_EQ(f[5].ForwardMessageTo, "") << "the forward is the composed message's To";
  EXPECT_TRUE(f[5].Reject);

  const std::vector<TRuleFilterCondition>& n = f[6].Conditions;
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].ContainType, ctIsNot) << "negation folded into the operator";
  EXPECT_FALSE(n[0].LogicalNot);
  EXPECT_TRUE(n[0].OperatorAnd);
  EXPECT_EQ(n[1].HeaderType, htIsSpam);
  EXPECT_TRUE(n[1].LogicalNot) << "the spam test keeps its negation";
  EXPECT_EQ(n[1].ContainType, ctIs);
  EXPECT_TRUE(n[1].OperatorAnd);
  // A custom header test on X-Priority becomes a priority condition, and its pattern "^3$|^$" is
  // reduced to the bare "3".
  EXPECT_EQ(n[2].HeaderType, htPriority);
  EXPECT_EQ(n[2].Contain, "3");
  EXPECT_EQ(n[2].ContainType, ctRegEx);
  EXPECT_FALSE(n[2].OperatorAnd);
  EXPECT_EQ(f[6].FolderText, "\xc3\xa4") << "decoded into the framework's 8-bit text";
  EXPECT_TRUE(f[6].Folder);
  EXPECT_EQ(f[6].CopyToFolderText, "Box");

  const std::vector<TRuleFilterCondition>& k = f[7].Conditions;
  ASSERT_EQ(k.size(), 6u);
  EXPECT_EQ(k[0].Expression, rckMessageSize);
  EXPECT_FALSE(k[0].MessageSizeSmaller);
  EXPECT_EQ(k[0].MessageSize, 1000);
  EXPECT_TRUE(k[1].MessageSizeSmaller);
  EXPECT_EQ(k[1].MessageSize, 20);
  // The minus sign in "C=-500" becomes the smaller-than flag and the number is kept as 500. "N"
  // and "Q" are split at the semicolon, "3;x" into 3 and "x".
  EXPECT_EQ(k[2].Expression, rckSpamScore);
  EXPECT_TRUE(k[2].MessageSizeSmaller);
  EXPECT_EQ(k[2].MessageSize, 500);
  EXPECT_EQ(k[3].Expression, rckSenderRecipient);
  EXPECT_EQ(k[3].MessageSize, 3);
  EXPECT_EQ(k[3].Contain, "x");
  EXPECT_EQ(k[4].Expression, rckRBL);
  EXPECT_EQ(k[4].Value, "zen.example");
  EXPECT_EQ(k[4].Contain, "127.0.0.2");
  EXPECT_EQ(k[5].Expression, rckTime);
  EXPECT_EQ(f[7].Spam, 1);

  // "Subject:" has a type of its own, so the name and the blank after it are cut from the value;
  // X-Other has none and keeps its name in the text.
  EXPECT_EQ(f[8].Conditions[0].HeaderType, htSubject);
  EXPECT_EQ(f[8].Conditions[0].Contain, "Hello");
  EXPECT_EQ(f[8].Conditions[1].HeaderType, htCustom);
  EXPECT_EQ(f[8].Conditions[1].Contain, "X-Other:v");
  EXPECT_EQ(f[8].Spam, 2);

  // A default-digit line is no filter, and the lines after it take its digit.
  EXPECT_EQ(f[9], TRuleFilterItem());
  // The bare "1" on the line before supplies the digit, so this IP line accepts, whereas the first
  // IP line had no default in force and rejects.
  EXPECT_TRUE(f[10].Accept);
  EXPECT_FALSE(f[10].Reject);

  // Without folding, the negation stays on the condition.
  ConvertRulesToContentFilters("!S=a@b", false, false);
  ASSERT_EQ(Security.Saved.size(), 1u);
  EXPECT_EQ(Security.Saved[0].Conditions[0].ContainType, ctIs);
  EXPECT_TRUE(Security.Saved[0].Conditions[0].LogicalNot);
}

TEST_F(RulesTest, NegatedOperatorsAndActionItems) {
  const std::pair<TContainType, TContainType> pairs[] = {
      {ctIs, ctIsNot},
      {ctStart, ctNoStart},
      {ctEnd, ctNoEnd},
      {ctContain, ctNoContain},
      {ctContainList, ctNoContainList},
      {ctRegEx, ctNoRegEx},
      {ctContainFile, ctNoContainFile},
  };
  for (const auto& [a, b] : pairs) {
    // The mapping is checked both ways, so negating twice must give back the operator it started
    // from.
    EXPECT_EQ(NegateContainType(a), b);
    EXPECT_EQ(NegateContainType(b), a);
  }
  // Items are split without trimming; values are the text after "=".
  const TBWFlags flags = ParseRuleActions("F=a%40b,M=x=y, C,J=4294967295,Y=q,T=");
  EXPECT_EQ(flags.Email, "a@b");
  // An item is split at its first "=", which leaves "x=y" whole as the value.
  EXPECT_EQ(flags.Message_, "x=y");
  // The item is " C" with a leading blank, and since items are not trimmed it is not recognised as
  // "C".
  EXPECT_FALSE(flags.Continue);
  // This is the largest unsigned 32-bit value; parsing it into a signed 32-bit integer would not
  // hold it.
  EXPECT_EQ(flags.Id, 4294967295u);
  EXPECT_EQ(flags.Priority, 0);
  EXPECT_EQ(flags.Title, "");
}

}  // namespace
}  // namespace gs
