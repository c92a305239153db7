// Account rules over the real content filter: their content tests answered
// by the condition matcher and the one-pass index, their folder variables
// kept to one name, and their conversion's rule file read back by our reader
// and by python3's lxml.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "mailflow/BWUnit.h"
#include "security/ContentFilterUnitFiles.h"
#include "security/tests/ContentFilterTestSupport.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Feeds account rule lines to CHeckBWFile against a real message on disk, and checks the XML that
// the rule conversion produces. Message writes msg.eml and returns the connection describing it;
// Run writes the rule to filter.dat and returns the verdict for Owner. Both reuse one file name
// per test, so a later Message replaces the mail an earlier connection points at. The conversion
// test leaves that path and compares two independent readings of the same XML.
class AccountRulesContentTest : public ::testing::Test {
protected:
  void SetUp() override {
    ForceDirectory(Dir / "config/", true);
    ForceDirectory(Dir / "mail/", true);
    settings->ConfigPath = Dir / "config/";
    settings->MailPath = Dir / "mail/";
    settings->TempPath = Dir / "temp/";
    Owner.Address = "a@x.org";
    Owner.Domain = "x.org";
    Owner.MailboxPath = Dir / "mail/x.org/a/";
  }

  TSMTPConnection Message(const std::string& subject) {
    TSMTPConnection c;
    c.FileName = Dir / "msg.eml";
    std::ofstream(c.FileName, std::ios::binary)
        << "From: Ann <ann@example.org>\r\nTo: a@x.org\r\nSubject: " << subject
        << "\r\nX-Priority: 1\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
           "Content-Type: text/plain\r\n\r\nCheap Pills here\r\n--b\r\n"
           "Content-Type: application/zip; name=\"invoice.zip\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==\r\n--b--\r\n";
    c.From = "<ann@example.org>";
    c.RemoteAddress = "192.0.2.7";
    // Recipients has to agree with the number of entries ended by ";" here; entry 0 is the owner's
    // own address, the one the folder test reads back.
    c.Recipient = "<a@x.org>;<b@y.org>;";
    c.Recipients = 2;
    return c;
  }

  uint8_t Run(TSMTPConnection& c, const std::string& rules) {
    const std::string file = Dir / "filter.dat";
    std::ofstream(file, std::ios::binary) << rules;
    return CHeckBWFile(c, file, false, true, "", 0, nullptr, 0, nullptr, "", &Owner);
  }

  test::TempDir Dir;
  test::TScopedSettings settings;
  TRuleFileOwner Owner;
};

TEST_F(AccountRulesContentTest, ContentTestsAnswerFromTheMessage) {
  // Result 2 is the rejecting verdict of action 0 and 0 means that the rule did not match. The
  // first chained row also proves the grouping from the left: read as F and (T or T) it would give
  // 0.
  struct TCase {
    const char* Rule;
    uint8_t Result;
  } cases[] = {
      {"0:B~pills", 2},
      {"0:$B~pills", 0},  // case-sensitive
      {"0:B~tablets", 0},
      {"0:!B~tablets", 2},
      {"0:A~invoice.zip", 2},
      {"0:H~Subject:Offer", 2},
      {"0:B~tablets{(0)=&xA~invoice.zip{(0)=|xS=ann@example.org", 2},  // (F and T) or T
      {"0:B~pills{(0)=&xA~report.pdf{(0)=|xS=bob@example.org", 0},     // (T and F) or F
      {"0:G=10", 2},
      {"0:G=100000", 0},
      {"0:L=100000", 2},
  };
  for (const TCase& k : cases) {
    TSMTPConnection c = Message("Offer");
    // Message leaves Size unset. 600 lies above 10 and below 100000, so G=10 and L=100000 match
    // while G=100000 does not.
    c.Size = 600;
    EXPECT_EQ(Run(c, k.Rule), k.Result) << k.Rule;
  }
}

// An account's attachment-name rule sees a part named only in its
// Content-Disposition.
TEST_F(AccountRulesContentTest, AttachmentNamedInItsDispositionMeetsTheNameRule) {
  TSMTPConnection c = Message("Offer");
  // Replaces the mail Message just wrote; the connection keeps the same file name. The part's
  // Content-Type carries no name, and the one in the disposition is percent-encoded:
  // Setup%20Tool.EXE has to become "Setup Tool.EXE" and be compared without case for both rules
  // below to match.
  std::ofstream(c.FileName, std::ios::binary)
      << "From: Ann <ann@example.org>\r\nTo: a@x.org\r\nSubject: Offer\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\n"
         "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename*=utf-8''Setup%20Tool.EXE\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nTVo=\r\n--b--\r\n";
  EXPECT_EQ(Run(c, "0:A~.exe"), 2);
  EXPECT_EQ(Run(c, "0:A~setup tool"), 2);
  EXPECT_EQ(Run(c, "0:!A~.exe"), 0);
}

TEST_F(AccountRulesContentTest, FolderVariablesStayOneName) {
  TSMTPConnection c = Message("News");
  // The folder is built from the subject, so "News" gives Box-News, and it is stored as an
  // attribute of the recipient rather than returned by Run.
  Run(c, "4(O=Box-%%subject%%):ann@example.org");
  EXPECT_EQ(
      [&] {
        std::string folder;
        GetRecipientAttribute(c, 0, aiFolder, folder);
        return folder;
      }(),
      "Box-News");
  // Put in unchanged, this subject would give Box-x/../../etc, a path of several levels. The
  // folder is then dropped altogether, not shortened to a usable part.
  TSMTPConnection d = Message("x/../../etc");
  Run(d, "4(O=Box-%%subject%%):ann@example.org");
  std::string folder;
  GetRecipientAttribute(d, 0, aiFolder, folder);
  EXPECT_EQ(folder, "");
}

TEST_F(AccountRulesContentTest, ConversionIsReadBackAlikeByOurReaderAndLxml) {
  const std::string rules =
      "192.0.2.0/24\r\n"
      "# comment\r\n"
      "1(C,T=Friends):@partner.example\r\n"
      "3(T=Big,J=7):G=1000{(0)=&x!S=boss@x.org{(0)=|xH^X-Priority:^3$|^$\r\n"
      "0(X,F=b%40y.org,M=From%3A%20a%40x.org%0D%0ATo%3A%20b%40y.org%0D%0ASubject%3A%20Hi%0D%0A%0D%0Abody):"
      "!M=1\r\n";
  const std::string xml = ConvertRulesToContentFilters(rules, true, true);
  ASSERT_FALSE(xml.empty());

  TXMLObject document;
  ASSERT_TRUE(document.ParseXML(xml));
  TContentFilters filters;
  ASSERT_TRUE(ParseContentFiltersXML(document, filters, false));
  // Five lines give five filters: the comment line is kept as an inactive filter without
  // conditions, so positions still follow the rule file.
  ASSERT_EQ(filters.size(), 5u);
  EXPECT_TRUE(filters[0].Active);
  EXPECT_TRUE(filters[0].Action.Reject);
  EXPECT_EQ(filters[0].Conditions[0].HeaderType, htIPSender);
  EXPECT_FALSE(filters[1].Active);
  EXPECT_TRUE(filters[1].Conditions.empty());
  EXPECT_TRUE(filters[2].Action.Accept);
  EXPECT_TRUE(filters[2].Action.NextFilter);
  EXPECT_EQ(filters[2].Title, "Friends");
  // The joining sign belongs to the condition after it: "&" sets OperatorAnd on big[1], and "|"
  // clears it on big[2].
  const TContentFilterConditions& big = filters[3].Conditions;
  ASSERT_EQ(big.size(), 3u);
  EXPECT_EQ(big[0].Expression, sreMessageSize);
  EXPECT_EQ(big[0].MessageSize, 1000);
  EXPECT_FALSE(big[0].MessageSizeSmaller);
  // A negated exact comparison becomes a contain type of its own, so LogicalNot must stay off or
  // the test would be negated twice. The "!M=1" of the last rule has no such type and does use
  // LogicalNot.
  EXPECT_EQ(big[1].ContainType, ctIsNot);
  EXPECT_FALSE(big[1].LogicalNot);
  EXPECT_TRUE(big[1].OperatorAnd);
  // The expression ^3$|^$ on X-Priority is recognised as the priority test with the value 3.
  EXPECT_EQ(big[2].HeaderType, htPriority);
  EXPECT_EQ(big[2].Contain, "3");
  EXPECT_FALSE(big[2].OperatorAnd);
  EXPECT_EQ(filters[3].Action.Spam, kContentSpamMark);
  EXPECT_EQ(filters[3].ContentID, 7u);
  EXPECT_FALSE(filters[4].Active);
  EXPECT_TRUE(filters[4].Action.SendMessage);
  // With a message given in M=, the F= address becomes that message's recipient, and nothing is
  // forwarded. The %40 in the rule is back to "@" here.
  EXPECT_EQ(filters[4].Action.SendMessageTo, "b@y.org");
  EXPECT_EQ(filters[4].Action.ForwardMessageTo, "");
  EXPECT_TRUE(filters[4].Conditions[0].LogicalNot);

  // The same items through Debian's XML reader.
  if (RunProgram({test::kPython, "-c", "import lxml"}) != 0) {
    // The checks above have already run at this point, so a developer's machine loses only the
    // second reading, while CI must not pass without it.
    if (test::UnderCI()) FAIL() << "python3-lxml is missing";
    GTEST_SKIP() << "python3-lxml is missing";
  }
  const std::string file = Dir / "converted.xml";
  std::ofstream(file, std::ios::binary) << xml;
  const std::map<std::string, std::string> found = test::ReadWithLxml(file);
  // A missing key reads as an empty string, so an element left out and an empty one compare alike.
  const auto at = [&](const std::string& key) {
    const auto it = found.find(key);
    return it == found.end() ? std::string() : it->second;
  };
  // The expected values come from our reader's filters, not from literals, so this loop proves
  // that both readers agree; the checks above prove that the values are right.
  for (size_t i = 0; i < filters.size(); ++i) {
    const std::string f = "f" + std::to_string(i) + "/";
    EXPECT_EQ(at(f + "TITLE"), filters[i].Title) << i;
    EXPECT_EQ(at(f + "conditions"), std::to_string(filters[i].Conditions.size())) << i;
    for (size_t n = 0; n < filters[i].Conditions.size(); ++n) {
      const TContentFilterCondition& c = filters[i].Conditions[n];
      // lxml numbers an element only among several of its name.
      const std::string path = f + (filters[i].Conditions.size() == 1 ? std::string("CONDITION/")
                                                                      : "CONDITION[" + std::to_string(n + 1) + "]/");
      EXPECT_EQ(at(path + "HEADERTYPE"), std::to_string(c.HeaderType)) << path;
      EXPECT_EQ(at(path + "CONTAIN"), test::EscapedForLxml(c.Contain)) << path;
    }
  }
  // The loop covers titles and conditions only; this looks at an action's element as well.
  EXPECT_EQ(at("f4/SENDMESSAGE/TO"), "b@y.org");
}

}  // namespace
}  // namespace gs
