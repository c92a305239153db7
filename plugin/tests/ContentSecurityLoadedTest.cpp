// Content security in the started library: the rule-set holder, the
// Bayesian word extraction's settings and CJK ranges, and the SpamAssassin
// register exist once the unit table has run, and read what the settings
// publish.
#include <gtest/gtest.h>

#include "db/StructureUnit.h"
#include "security/AsianBayes.h"
#include "security/BayesianUnit.h"
#include "security/ContentFilterUnit.h"
#include "security/ContentSecuritySettings.h"
#include "security/SpamAssassinUnit.h"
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

}  // namespace
}  // namespace gs
