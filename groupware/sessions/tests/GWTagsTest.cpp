#include "groupware/sessions/GWTags.h"

#include <gtest/gtest.h>

#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"

namespace gs {
namespace {

TEST(GWTagNameListTest, TextAndEdits) {
  const struct {
    const char* In;
    const char* Out;
  } reads[] = {
      {"", ""},
      {" a ,work,, b ,", "a, work, b"},
      {"x,\t\r\n,x", "x, x"},
      {",,,", ""},
  };
  for (const auto& c : reads) EXPECT_EQ(TTagNameList(c.In).Text(), c.Out) << c.In;

  TTagNameList names("a, work ,, b");
  names.Delete("WORK");
  EXPECT_EQ(names.Text(), "a, b");
  names.Delete("none");
  names.Add("A");
  names.Add("c");
  EXPECT_EQ(names.Text(), "a, b, c") << "no duplicate in any case";
  names.Rename("B", "Blue");
  EXPECT_EQ(names.Text(), "a, Blue, c") << "renamed in place";
  names.Rename("c", "a");
  EXPECT_EQ(names.Text(), "a, Blue, a") << "not merged";
  names.Rename("zzz", "q");
  EXPECT_EQ(names.Text(), "a, Blue, a");

  TTagNameList umlaut("\xC3\x84pfel, x");
  umlaut.Delete("\xC3\xA4PFEL");
  EXPECT_EQ(umlaut.Text(), "x") << "non-ASCII letters compared ignoring case";
}

class GWTagsTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    FreshTables({"GW_Tags", "GW_TagItems"});
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnType, EvnModified) VALUES "
         "('e1', 'g1', 'f', ' a ,work,, b', 1)");
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnType, EvnModified) VALUES "
         "('e2', 'g1', 'f', 'other', 1)");
    Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmCategory, ItmModified) VALUES "
         "('c1', 'g1', 'f', 'Work', 1)");
    Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t1', 'g1', 'work')");
    Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t2', 'g1', 'other')");
    Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t9', 'g2', 'work')");
    Exec("INSERT INTO GW_TagItems (TgiTAG_ID, TgiITM_ID) VALUES ('t1', 'e1')");
    Exec("INSERT INTO GW_TagItems (TgiTAG_ID, TgiITM_ID) VALUES ('t1', 'c1')");
    Exec("INSERT INTO GW_TagItems (TgiTAG_ID, TgiITM_ID) VALUES ('t2', 'e2')");
    FRef = Make();
    S = FRef.Get();
    AddGroup(*S, "a", "g1");
  }

  TGWSessionRef FRef;
  TGWSessionObject* S = nullptr;
};

TEST_P(GWTagsTest, CacheLoadsUpdatesAndReleases) {
  TTags& tags = TTags::Init(*S);
  EXPECT_EQ(&TTags::Init(*S), &tags);
  EXPECT_EQ(tags.GetTagID(*S, 0, "WORK"), "t1") << "first lookup loads the group";
  EXPECT_EQ(tags.GetTagID(*S, 0, "nosuch"), "");
  EXPECT_EQ(tags.GetTag(*S, 5, "work"), nullptr);

  Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t3', 'g1', 'late')");
  EXPECT_EQ(tags.GetTagID(*S, 0, "late"), "") << "cached";
  TTag* renamed = tags.UpdateTag(*S, 0, "Job", "t1", "work");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(tags.GetTagID(*S, 0, "job"), "t1");
  EXPECT_EQ(tags.GetTagID(*S, 0, "work"), "");
  EXPECT_TRUE(tags.DeleteTag(*S, 0, "JOB"));
  EXPECT_FALSE(tags.DeleteTag(*S, 0, "job"));

  // Another session's change reaches this one through its deferred action.
  AddDeferredAction(*S, datTags, "g1");
  TGWSessionRef again = GetSessionObject(S->SessionID, false, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(tags.GetTagID(*S, 0, "late"), "t3") << "reloaded after the release";
  EXPECT_TRUE(tags.ReleaseTags(*S, "never-cached"));

  // A row without a name is skipped on reload.
  Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t4', 'g1', '')");
  TTagGroup group;
  EXPECT_TRUE(tags.ReloadTags(*S, 0, group));
  EXPECT_EQ(group.List->Count(), 3);
  EXPECT_EQ(tags.UpdateTag(*S, 0, "x", "t5", ""), tags.GetTag(*S, 0, "X"));
  EXPECT_TRUE(tags.ReleaseTags(*S, "g1"));
  EXPECT_EQ(tags.UpdateTag(*S, 0, "x", "t5", ""), nullptr) << "group not cached";
}

TEST_P(GWTagsTest, SaveRenamesTouchesAndDeletes) {
  // New tag.
  const std::string id = TTag::Save(*S, 0, nullptr, "fresh one", "");
  ASSERT_EQ(id.size(), 12u) << S->LastDBError;
  EXPECT_EQ(Values("SELECT TagName FROM GW_Tags WHERE TAG_ID = '" + id + "'"), std::vector<std::string>{"fresh one"});
  EXPECT_EQ(Values("SELECT TagGRP_ID FROM GW_Tags WHERE TAG_ID = '" + id + "'"), std::vector<std::string>{"g1"});

  // Same name: the items stay as they are.
  TTag work("t1", "work");
  EXPECT_EQ(TTag::Save(*S, 0, &work, "work", ""), "t1");
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{" a ,work,, b"});

  // Another case: every linked item of both tables is rewritten.
  EXPECT_EQ(TTag::Save(*S, 0, &work, "WORK", ""), "t1");
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{"a, WORK, b"});
  EXPECT_EQ(Values("SELECT ItmCategory FROM GW_ContactItems WHERE ITM_ID = 'c1'"), std::vector<std::string>{"WORK"});
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e2'"), std::vector<std::string>{"other"});
  EXPECT_EQ(Values("SELECT TagName FROM GW_Tags WHERE TAG_ID = 't1'"), std::vector<std::string>{"WORK"});

  work.TagName = "WORK";
  ASSERT_TRUE(work.TouchItems(*S));
  EXPECT_NE(Values("SELECT EvnModified FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{"1"});
  EXPECT_NE(Values("SELECT ItmModified FROM GW_ContactItems WHERE ITM_ID = 'c1'"), std::vector<std::string>{"1"});
  EXPECT_EQ(Values("SELECT EvnModified FROM GW_Events WHERE EVN_ID = 'e2'"), std::vector<std::string>{"1"});

  ASSERT_TRUE(work.DeleteTag(*S, 0));
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{"a, b"});
  EXPECT_EQ(Values("SELECT ItmCategory FROM GW_ContactItems WHERE ITM_ID = 'c1'"), std::vector<std::string>{""});
  EXPECT_EQ(Values("SELECT TgiITM_ID FROM GW_TagItems"), std::vector<std::string>{"e2"});
  EXPECT_TRUE(Values("SELECT TAG_ID FROM GW_Tags WHERE TAG_ID = 't1'").empty());
  EXPECT_EQ(Values("SELECT TAG_ID FROM GW_Tags WHERE TAG_ID = 't9'"), std::vector<std::string>{"t9"});

  // A failing tag row leaves the renames undone.
  Exec("DROP TABLE GW_Tags");
  TTag other("t2", "other");
  EXPECT_EQ(TTag::Save(*S, 0, &other, "renamed", ""), "");
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e2'"), std::vector<std::string>{"other"});
  EXPECT_FALSE(other.DeleteTagLinks(*S, 0)) << "no tag table";
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e2'"), std::vector<std::string>{"other"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWTagsTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

TEST(GWTagsEntriesTest, ReleaseTagsSlotServed) {
  EXPECT_NE(GWSessionEntries().ReleaseTags, nullptr);
}

}  // namespace
}  // namespace gs
