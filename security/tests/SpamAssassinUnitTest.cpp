// The SpamAssassin rule data: the broken-for-shortened-mail register and the
// unit's process-wide objects.
#include <gtest/gtest.h>

#include "security/SpamAssassinProcessUnit.h"
#include "security/SpamAssassinUnit.h"

namespace gs {
namespace {

// Checks that a newly built rule register answers without any loading step, with false for unknown
// and empty names, and that the objects shared by the whole process already exist when a test
// runs.
TEST(SpamAssassinUnit, RulesBrokenWhenShortened) {
  TBrokenRules rules;
  EXPECT_TRUE(rules.IsRuleBrokenWhenShortenedMail("HTML_TAG_BALANCE_BODY"));
  EXPECT_TRUE(rules.IsRuleBrokenWhenShortenedMail("HTML_TAG_BALANCE_HEAD"));
  EXPECT_FALSE(rules.IsRuleBrokenWhenShortenedMail("HTML_MESSAGE"));
  EXPECT_FALSE(rules.IsRuleBrokenWhenShortenedMail(""));
}

TEST(SpamAssassinUnit, StartedWithTheUnits) {
  ASSERT_NE(SpamAssassinBrokenRules(), nullptr);
  EXPECT_TRUE(SpamAssassinBrokenRules()->IsRuleBrokenWhenShortenedMail("HTML_TAG_BALANCE_HEAD"));
  EXPECT_GT(SpamAssassinStartTime(), 0);
  ASSERT_NE(SpamAssassinXORLock(), nullptr);
  // Enter and Leave must stay paired with the same txFirst: the lock is shared by the process and
  // would otherwise remain held after this test.
  EXPECT_TRUE(SpamAssassinXORLock()->Enter(txFirst, false));
  SpamAssassinXORLock()->Leave(txFirst);
  ASSERT_NE(Razor2Session(), nullptr);
  // -1 means that the session has no open socket yet.
  EXPECT_EQ(Razor2Session()->Socket, -1);
  EXPECT_NE(SpamAssassinLock(), nullptr);
  EXPECT_NE(SpamAssassinProcessLock(), nullptr);
  EXPECT_EQ(kSAConditionNames[sacMimeHeader], "MimeHeader");
  EXPECT_EQ(kSAMethodNames[samEval], "Eval");
}

}  // namespace
}  // namespace gs
