// Content security in the started library: the rule-set holder, the
// Bayesian word extraction's settings and CJK ranges, and the SpamAssassin
// register exist once the unit table has run, and read what the settings
// publish; the server's "content.xml" is in force from the library's load
// and a change to it is taken up at the next tick.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "db/StructureUnit.h"
#include "platform/ProcessSpawn.h"
#include "plugin/LibraryHost.h"
#include "plugin/tests/LibraryTestSupport.h"
#include "security/AsianBayes.h"
#include "security/BayesianUnit.h"
#include "security/ContentFilterRun.h"
#include "security/ContentFilterUnit.h"
#include "security/ContentSecuritySettings.h"
#include "security/SpamAssassinUnit.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitServices.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

TEST(ContentSecurityLoadedTest, RuleSetHolderReadsTheConfigurationFolder) {
  test::TempDir dir;
  test::TScopedSettings settings;
  settings->ConfigPath = dir.Path() + "/";
  TContentFilterItem item;
  item.Title = "loaded";
  ASSERT_TRUE(SaveContentFiltersFile(dir / "content.xml", {item}));
  ASSERT_NE(ContentFilterHolder(), nullptr);
  EXPECT_TRUE(ContentFilterHolder()->ReLoad());
  TContentFilterInstance instance;
  ASSERT_EQ(instance.Filters().size(), 1u);
  EXPECT_EQ(instance.Filters()[0].Title, "loaded");
}

TEST(ContentSecurityLoadedTest, WordExtractionReadsThePublishedSettings) {
  ASSERT_NE(CJKRanges(), nullptr);
  const TContentSecuritySettings saved = ContentSecuritySettings();
  TContentSecuritySettings changed = saved;
  changed.BayesCJK = true;
  PublishContentSecuritySettings(MailServer(), changed);
  TWordList list;
  EXPECT_EQ(list.LoadWordList("\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 0, 0), 2);
  EXPECT_EQ(list.HeaderList, (std::vector<std::string>{"Subject:", "From:"}));
  PublishContentSecuritySettings(MailServer(), saved);
  ASSERT_NE(SpamAssassinBrokenRules(), nullptr);
}

// Messages as Python's email package writes them: an attachment named only
// in its Content-Disposition, RFC 2231 encoded (and split in sections) when
// the name is not ASCII or long. One file per name, 0.eml, 1.eml, ...
constexpr const char* kWriteMessages = R"(
import sys, email.message, email.policy
names = ['run.exe', 'SETUP.EXE', 'r\u00e9sum\u00e9.exe', 'notes.txt',
         'Rechnung f\u00fcr Ihre Bestellung vom Dezember mit allen Positionen und Anlagen.exe']
for i, name in enumerate(names):
    m = email.message.EmailMessage(policy=email.policy.SMTP)
    m['From'] = 'ann@example.org'
    m['To'] = 'bob@example.org'
    m['Subject'] = 'files'
    m.set_content('see attached')
    m.add_attachment(b'MZ', maintype='application', subtype='octet-stream', filename=name)
    with open('%s/%d.eml' % (sys.argv[1], i), 'wb') as f:
        f.write(m.as_bytes())
)";

class ContentFiltersLoadedTest : public test::LibraryTest {
protected:
  // "content.xml" with one filter: refuse a message with an attachment whose
  // name ends with the extension.
  void WriteRuleFile(const std::string& extension) {
    TContentFilterItem f;
    f.Active = true;
    f.Title = "refuse " + extension;
    TContentFilterCondition name;
    name.Expression = sreHeader;
    name.HeaderType = htAttachment;
    name.ContainType = ctEnd;
    name.Contain = extension;
    f.Conditions.push_back(name);
    f.Action.Reject = true;
    ASSERT_TRUE(SaveContentFiltersFile(Config("content.xml"), {f}));
  }
  // What the SMTP engine's run of the server's filters gives for a message.
  static int32_t Verdict(const std::string& file) {
    TSMTPConnection c;
    c.FileName = file;
    c.From = "<ann@example.org>";
    c.Recipient = "<bob@example.org>;";
    c.Recipients = 1;
    return SMTPContentSecurity().RunContentFilters(c);
  }
};

TEST_F(ContentFiltersLoadedTest, TheServerRuleFileJudgesWhatClientsWrite) {
  std::string python = test::FindTool("python3");
  if (python.empty()) {
    if (test::UnderCI()) FAIL() << "python3 is not installed";
    GTEST_SKIP() << "python3 is not installed";
  }
  test::TempDir mail;
  std::string output;
  ASSERT_EQ(RunProgram({python, "-c", kWriteMessages, mail.Path()}, &output, 60000), 0) << output;
  const std::vector<std::pair<std::string, int32_t>> messages = {
      {"0.eml", kContentFilterReject}, {"1.eml", kContentFilterReject}, {"2.eml", kContentFilterReject},
      {"3.eml", kContentFilterNone},   {"4.eml", kContentFilterReject},
  };
  // The fixture's point: no name= in the attachment's Content-Type.
  const std::string first = LoadFileToString(mail / "0.eml", false, true, false);
  ASSERT_NE(first.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << first;
  ASSERT_NE(first.find("filename=\"run.exe\""), std::string::npos) << first;
  ASSERT_NE(LoadFileToString(mail / "2.eml", false, true, false).find("filename*="), std::string::npos);

  WriteRuleFile(".exe");
  Restart();
  for (const auto& [file, verdict] : messages) EXPECT_EQ(Verdict(mail / file), verdict) << file << " at load";
  {
    // Ticks with the file unchanged keep the rule set in force; a changed
    // file is taken up at the next tick (held here, the first set cannot
    // share its address with the second).
    TContentFilterInstance loaded;
    ASSERT_NE(loaded.Item(), nullptr);
    LibraryTick();
    EXPECT_EQ(TContentFilterInstance().Item(), loaded.Item());
    WriteRuleFile("s.txt");
    LibraryTick();
    EXPECT_NE(TContentFilterInstance().Item(), loaded.Item());
  }
  EXPECT_EQ(Verdict(mail / "0.eml"), kContentFilterNone);
  EXPECT_EQ(Verdict(mail / "3.eml"), kContentFilterReject);
  std::filesystem::remove(Config("content.xml"));
  LibraryTick();
  EXPECT_EQ(Verdict(mail / "3.eml"), kContentFilterNone);
}

}  // namespace
}  // namespace gs
