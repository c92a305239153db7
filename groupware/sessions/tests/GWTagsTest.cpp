/*
 * Tests how tag names, the tag rows of a group and the links from tags to events and contacts stay
 * in step, on three kinds of database. The first fixture drives the tag objects and their
 * per-session cache directly, by the group's index in the session; the second goes through the
 * calls that take a group session id and check rights. Both seed rows by SQL, build a session over
 * them, run a call and then read the tables back, because the result of a call alone would not
 * show what it did to items and links. The cache is the state to watch: it keeps its first load
 * until something releases it, so rows written by plain SQL stay unseen until then.
 */
#include "groupware/sessions/GWTags.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWTagsAPI.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"

namespace gs {
namespace {

// Needs no database: the list is only a parsed form of the comma-separated category text that
// items store.
TEST(GWTagNameListTest, TextAndEdits) {
  // Names are trimmed, empty pieces dropped and the rest joined with a comma and a space. Parsing
  // keeps duplicates: "x,\t\r\n,x" has a middle piece of white space only, which goes, and both x
  // stay.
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
  // Removing an absent name changes nothing. Add("A") is then ignored because "a" is already there
  // in another case, so only "c" is appended.
  names.Delete("none");
  names.Add("A");
  names.Add("c");
  EXPECT_EQ(names.Text(), "a, b, c") << "no duplicate in any case";
  names.Rename("B", "Blue");
  EXPECT_EQ(names.Text(), "a, Blue, c") << "renamed in place";
  // Unlike Add, Rename does not look for the new name among the others, so this leaves "a" twice.
  names.Rename("c", "a");
  EXPECT_EQ(names.Text(), "a, Blue, a") << "not merged";
  names.Rename("zzz", "q");
  EXPECT_EQ(names.Text(), "a, Blue, a");

  // The bytes C3 84 and C3 A4 are the UTF-8 forms of the capital and small A umlaut. Folding ASCII
  // letters alone would not match the two spellings and would leave the name in the list.
  TTagNameList umlaut("\xC3\x84pfel, x");
  umlaut.Delete("\xC3\xA4PFEL");
  EXPECT_EQ(umlaut.Text(), "x") << "non-ASCII letters compared ignoring case";
}

class GWTagsTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    // A skip in the base class returns only from its own SetUp, so it has to be asked for here
    // before touching the tables.
    if (IsSkipped()) return;
    FreshTables({"GW_Tags", "GW_TagItems"});
    // The untidy spacing and the empty name are deliberate: a rewritten text comes back tidied, so
    // the tests can tell a touched category from an untouched one. EvnModified starts at 1 to make
    // a later stamp visible.
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnType, EvnModified) VALUES "
         "('e1', 'g1', 'f', ' a ,work,, b', 1)");
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnType, EvnModified) VALUES "
         "('e2', 'g1', 'f', 'other', 1)");
    // The category is spelled "Work" while the tag is "work", so renames and deletes reach it only
    // by comparing without case.
    Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmCategory, Itm_Modified) VALUES "
         "('c1', 'g1', 'f', 'Work', 1)");
    Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t1', 'g1', 'work')");
    Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t2', 'g1', 'other')");
    // The same name in another group, to catch a statement that works by name without regard to
    // the group.
    Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t9', 'g2', 'work')");
    Exec("INSERT INTO GW_TagItems (TgiTAG_ID, TgiITM_ID) VALUES ('t1', 'e1')");
    Exec("INSERT INTO GW_TagItems (TgiTAG_ID, TgiITM_ID) VALUES ('t1', 'c1')");
    Exec("INSERT INTO GW_TagItems (TgiTAG_ID, TgiITM_ID) VALUES ('t2', 'e2')");
    FRef = Make();
    S = FRef.Get();
    // This is the session's only group, so its index is 0, the number the tests pass to the tag
    // calls.
    AddGroup(*S, "a", "g1");
  }

  TGWSessionRef FRef;
  TGWSessionObject* S = nullptr;
};

TEST_P(GWTagsTest, CacheLoadsUpdatesAndReleases) {
  // Init hands back the same object for the same session, so the reference stays good for the
  // whole test.
  TTags& tags = TTags::Init(*S);
  EXPECT_EQ(&TTags::Init(*S), &tags);
  EXPECT_EQ(tags.GetTagID(*S, 0, "WORK"), "t1") << "first lookup loads the group";
  EXPECT_EQ(tags.GetTagID(*S, 0, "nosuch"), "");
  // An index beyond the session's groups yields null instead of an error or a read past the end.
  EXPECT_EQ(tags.GetTag(*S, 5, "work"), nullptr);

  Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t3', 'g1', 'late')");
  EXPECT_EQ(tags.GetTagID(*S, 0, "late"), "") << "cached";
  // The arguments are the new name, the tag id and the old name. The cached entry moves to the new
  // name, so the old one is no longer found.
  TTag* renamed = tags.UpdateTag(*S, 0, "Job", "t1", "work");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(tags.GetTagID(*S, 0, "job"), "t1");
  EXPECT_EQ(tags.GetTagID(*S, 0, "work"), "");
  EXPECT_TRUE(tags.DeleteTag(*S, 0, "JOB"));
  // The second delete reports false because the entry has already left the cache.
  EXPECT_FALSE(tags.DeleteTag(*S, 0, "job"));

  // Another session's change reaches this one through its deferred action.
  AddDeferredAction(*S, datTags, "g1");
  // Queuing the action changes nothing yet; fetching the session is what runs it and drops the
  // cached group.
  TGWSessionRef again = GetSessionObject(S->SessionID, false, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(tags.GetTagID(*S, 0, "late"), "t3") << "reloaded after the release";
  // Releasing a group that is not in the cache counts as success, so callers need not check first.
  EXPECT_TRUE(tags.ReleaseTags(*S, "never-cached"));

  // A row without a name is skipped on reload.
  Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t4', 'g1', '')");
  TTagGroup group;
  EXPECT_TRUE(tags.ReloadTags(*S, 0, group));
  // Group g1 has the rows t1, t2, t3 and t4, and the nameless t4 is left out, which makes 3. That
  // t1 is among them shows that DeleteTag above took it from the cache and not from the table.
  EXPECT_EQ(group.List->Count(), 3);
  EXPECT_EQ(tags.UpdateTag(*S, 0, "x", "t5", ""), tags.GetTag(*S, 0, "X"));
  EXPECT_TRUE(tags.ReleaseTags(*S, "g1"));
  // Unlike the lookups, UpdateTag does not load a group. With nothing cached it has nothing to
  // change and returns null; the next lookup will read the table anyway.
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
  // A rewrite would have tidied this to "a, work, b", so the old spacing proves that the item was
  // skipped.
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{" a ,work,, b"});

  // Another case: every linked item of both tables is rewritten.
  EXPECT_EQ(TTag::Save(*S, 0, &work, "WORK", ""), "t1");
  // The category is parsed, the name replaced in its place and the list joined again: " a ,work,,
  // b" becomes "a, WORK, b", losing the empty name on the way.
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{"a, WORK, b"});
  EXPECT_EQ(Values("SELECT ItmCategory FROM GW_ContactItems WHERE ITM_ID = 'c1'"), std::vector<std::string>{"WORK"});
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e2'"), std::vector<std::string>{"other"});
  EXPECT_EQ(Values("SELECT TagName FROM GW_Tags WHERE TAG_ID = 't1'"), std::vector<std::string>{"WORK"});

  // Brings the object in line with the renamed row before the next calls use it.
  work.TagName = "WORK";
  ASSERT_TRUE(work.TouchItems(*S));
  // Items linked to t1 get a new stamp in place of the seeded 1, in both item tables. e2 carries
  // only t2 and has to keep its 1.
  EXPECT_NE(Values("SELECT EvnModified FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{"1"});
  EXPECT_NE(Values("SELECT Itm_Modified FROM GW_ContactItems WHERE ITM_ID = 'c1'"), std::vector<std::string>{"1"});
  EXPECT_EQ(Values("SELECT EvnModified FROM GW_Events WHERE EVN_ID = 'e2'"), std::vector<std::string>{"1"});

  ASSERT_TRUE(work.DeleteTag(*S, 0));
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{"a, b"});
  // The tag was the contact's only name, so an empty text remains.
  EXPECT_EQ(Values("SELECT ItmCategory FROM GW_ContactItems WHERE ITM_ID = 'c1'"), std::vector<std::string>{""});
  // Both links of t1 are gone and the one of t2 is left. The tag t9 of group g2 survives although
  // its name is the same.
  EXPECT_EQ(Values("SELECT TgiITM_ID FROM GW_TagItems"), std::vector<std::string>{"e2"});
  EXPECT_TRUE(Values("SELECT TAG_ID FROM GW_Tags WHERE TAG_ID = 't1'").empty());
  EXPECT_EQ(Values("SELECT TAG_ID FROM GW_Tags WHERE TAG_ID = 't9'"), std::vector<std::string>{"t9"});

  // A failing tag row leaves the renames undone.
  Exec("DROP TABLE GW_Tags");
  TTag other("t2", "other");
  // An empty id is how Save reports failure. The item's text is read afterwards because the item
  // rename and the tag row must succeed or fail together.
  EXPECT_EQ(TTag::Save(*S, 0, &other, "renamed", ""), "");
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e2'"), std::vector<std::string>{"other"});
  EXPECT_FALSE(other.DeleteTagLinks(*S, 0)) << "no tag table";
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e2'"), std::vector<std::string>{"other"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWTagsTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

// ---- the calls ---------------------------------------------------------------------

class GWTagsAPITest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  // Gives the session two groups: its own gp at index 0, with owner rights, and the shared g1 at
  // index 1, with Write and Modify. The tests switch the rights of the shared one to see what is
  // refused.
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    FreshTables({"GW_Tags", "GW_TagItems"});
    // The three events differ in what the rights checks look at: e1 is the session owner's, e2
    // someone else's in the same group, and e9 is the owner's but lies in another group.
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnOWN_ID, EvnType) VALUES "
         "('e1', 'g1', 'f', 'E', 'me', 'old')");
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnOWN_ID) VALUES ('e2', 'g1', 'f', 'E', "
         "'other')");
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnOWN_ID) VALUES ('e9', 'g2', 'f', 'E', "
         "'me')");
    Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass, ItmOWN_ID) VALUES ('c1', 'g1', 'f', "
         "'C', 'other')");
    Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t1', 'g1', 'work')");
    Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('tp', 'gp', 'mine')");
    Exec("INSERT INTO GW_TagItems (TgiTAG_ID, TgiITM_ID) VALUES ('t1', 'e1')");
    FRef = Make();
    S = FRef.Get();
    S->OwnerID = "me";
    // This group has to be added first: the first group's tags are mixed into some lists, and
    // Shared() and the index 1 in the tests rely on g1 coming second.
    AddGroup(*S, "p", "gp").Rights.Owner = true;
    TGroupSession& shared = AddGroup(*S, "a", "g1");
    shared.Rights.Write = true;
    shared.Rights.Modify = true;
    // The id that the calls take is the session id, a dash and the group's short name.
    G = S->SessionID + "-a";
  }
  TGroupSession& Shared() { return S->GroupSessions[1]; }
  // Goes through the link rows, so a tag linked twice is listed twice, and spells the names as the
  // tag rows do, not as the item's text does.
  std::vector<std::string> Links(const std::string& Item) {
    return Values("SELECT TagName FROM GW_TagItems, GW_Tags WHERE TgiTAG_ID = TAG_ID AND TgiITM_ID = '" + Item +
                  "' ORDER BY TagName");
  }

  TGWSessionRef FRef;
  TGWSessionObject* S = nullptr;
  std::string G;
};

TEST_P(GWTagsAPITest, SetItemTagsReplacesLinksAndCategory) {
  // "Work" finds the existing tag "work", the empty piece is skipped, and "new" is created at its
  // first use and found again at its second. That gives three links but only one new row.
  ASSERT_TRUE(SetItemTags(G, "e1", "Work, new,, new", "")) << S->LastDBError;
  EXPECT_EQ(Links("e1"), (std::vector<std::string>{"new", "new", "work"})) << "no duplicate check";
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e1'"),
            std::vector<std::string>{"Work, new,, new"}) << "written as given";
  EXPECT_EQ(Values("SELECT COUNT(*) FROM GW_Tags WHERE TagName = 'new' AND TagGRP_ID = 'g1'"),
            std::vector<std::string>{"1"}) << "made once in the item's group";

  // The records reach it through their seam.
  ASSERT_TRUE(GroupwareAPI().SetItemTags(G, "c1", "x", ";NOEDITCOUNTER"));
  EXPECT_EQ(Values("SELECT ItmCategory FROM GW_ContactItems WHERE ITM_ID = 'c1'"), std::vector<std::string>{"x"});
  // An empty text clears the links and the category of this item only; c1 keeps its link.
  ASSERT_TRUE(SetItemTags(G, "e1", "", ""));
  EXPECT_TRUE(Links("e1").empty());
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{""});
  EXPECT_EQ(Links("c1"), std::vector<std::string>{"x"});

  // A step that fails undoes the whole call.
  ASSERT_TRUE(SetItemTags(G, "e1", "work", ""));
  Exec("DROP TABLE GW_TagItems");
  // The extra required column has no default, so adding a link fails although the table exists. By
  // then the call may have changed the category and made the tag "fresh", and both have to be
  // taken back.
  Exec("CREATE TABLE GW_TagItems (TgiTAG_ID VARCHAR(12) NOT NULL, TgiITM_ID VARCHAR(12) NOT NULL, Extra INTEGER "
       "NOT NULL)");
  EXPECT_FALSE(SetItemTags(G, "e1", "work, fresh", ""));
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{"work"});
  EXPECT_TRUE(Values("SELECT TAG_ID FROM GW_Tags WHERE TagName = 'fresh'").empty());
  // Without the reload the cache would go on handing out the id of a tag whose row was rolled
  // back.
  EXPECT_EQ(TTags::Init(*S).GetTagID(*S, 1, "fresh"), "") << "cache reloaded";
}

// The category goes through the item writes: the edit counter moves on
// unless the caller says ";NOEDITCOUNTER", for events and contacts alike.
TEST_P(GWTagsAPITest, SetItemTagsKeepsTheEditCounterAsItemWritesDo) {
  Exec("UPDATE GW_Events SET Evn_EditCounter = 5, EvnModifiedOWN_ID = 'x' WHERE EVN_ID = 'e1'");
  Exec("UPDATE GW_ContactItems SET Itm_EditCounter = 5, ItmModifiedOWN_ID = 'x' WHERE ITM_ID = 'c1'");
  // The order of the rows matters. For each item the call with the option comes first and must
  // leave 5 and "x"; the plain call then moves the counter from 5 to 6 and puts the session's
  // OwnerID in as modifier.
  const struct {
    const char* Item;
    const char* Options;
    const char* Counter;
    const char* Modifier;
  } cases[] = {
      {"e1", ";NOEDITCOUNTER", "5", "x"},
      {"e1", "", "6", "me"},
      {"c1", ";NOEDITCOUNTER", "5", "x"},
      {"c1", "", "6", "me"},
  };
  for (const auto& c : cases) {
    // The first letter of the item id picks the table, and with it which of the two column names
    // is read.
    const bool event = c.Item[0] == 'e';
    ASSERT_TRUE(SetItemTags(G, c.Item, "work", c.Options)) << c.Item << c.Options;
    const auto column = [&](const char* Event, const char* Contact) {
      const std::string sql = event ? std::string("SELECT ") + Event + " FROM GW_Events WHERE EVN_ID = 'e1'"
                                    : std::string("SELECT ") + Contact + " FROM GW_ContactItems WHERE ITM_ID = 'c1'";
      const std::vector<std::string> values = Values(sql);
      // A missing row becomes a readable mismatch instead of an access to an empty list.
      return values.empty() ? std::string("(no row)") : values[0];
    };
    EXPECT_EQ(column("Evn_EditCounter", "Itm_EditCounter"), c.Counter) << c.Item << c.Options;
    EXPECT_EQ(column("EvnModifiedOWN_ID", "ItmModifiedOWN_ID"), c.Modifier) << c.Item << c.Options;
    EXPECT_EQ(column("EvnType", "ItmCategory"), "work") << c.Item;
  }
}

TEST_P(GWTagsAPITest, SetItemTagsRights) {
  // An item may be tagged with Modify on the group or by its owner. An item of another group is
  // refused with 5 even though its owner is asking, and so is an empty id; a lack of rights gives
  // 3.
  const struct {
    const char* Item;
    bool Modify;
    bool Allowed;
    int32_t Error;
  } cases[] = {
      {"e2", true, true, 0},    // Modify on the group
      {"e1", false, true, 0},   // own item
      {"e2", false, false, 3},  // read only, someone else's
      {"e9", true, false, 5},   // another group's item
      {"", true, false, 5},
  };
  for (const auto& c : cases) {
    Shared().Rights.Modify = c.Modify;
    // Clears the remembered item ownership so that each row is decided afresh and not by the
    // answer for an earlier one.
    Shared().OwnerItemCacheID.clear();
    // Leftover links from an earlier row would spoil the count of 1 or 0 below.
    Exec("DELETE FROM GW_TagItems");
    EXPECT_EQ(SetItemTags(G, c.Item, "t", ""), c.Allowed) << c.Item << c.Modify;
    if (!c.Allowed) {
      EXPECT_EQ(S->LastError, c.Error) << c.Item;
    }
    EXPECT_EQ(Links(c.Item).size(), c.Allowed ? 1u : 0u) << c.Item;
  }
  EXPECT_FALSE(SetItemTags("nosuch-a", "e1", "t", ""));
}

TEST_P(GWTagsAPITest, SaveTagAndQueries) {
  // A name of blanks only is refused, with an empty id as the answer.
  EXPECT_EQ(SaveTag(G, "  ", "", ""), "");
  Shared().Rights.Write = false;
  EXPECT_EQ(SaveTag(G, "blocked", "", ""), "");
  EXPECT_EQ(S->LastError, 3);
  Shared().Rights.Write = true;

  // Another session with the group open is told to drop its tags.
  TGWSessionRef other = Make();
  AddGroup(*other.Get(), "a", "g1");
  // This lookup fills the other session's cache. Without it there would be nothing outdated to
  // drop, and the later check would prove nothing.
  TTags::Init(*other.Get()).GetTag(*other.Get(), 0, "work");

  // Passing the old name renames the existing tag, so its id t1 comes back and no new row is made.
  ASSERT_EQ(SaveTag(G, "Job", "work", ""), "t1");
  // e1 is linked to the tag, but its category text "old" does not contain the name "work", so
  // there is nothing to replace.
  EXPECT_EQ(Values("SELECT EvnType FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{"old"})
      << "only names of the tag are renamed";
  EXPECT_EQ(TTags::Init(*S).GetTagID(*S, 1, "job"), "t1");
  EXPECT_EQ(TTags::Init(*S).GetTagID(*S, 1, "work"), "");
  EXPECT_NE(Values("SELECT EvnModified FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{""})
      << "linked items stamped";
  // Fetching the session runs the waiting action; the lookup after it loads the renamed tag.
  ASSERT_TRUE(GetSessionObject(other->SessionID, false, false));
  EXPECT_EQ(TTags::Init(*other.Get()).GetTagID(*other.Get(), 0, "job"), "t1") << "reloaded after the action";
  // Both kinds of quote have to survive the SQL statement and the result text, which the lists
  // below read back.
  const std::string made = SaveTag(G, "O'Neil \"x\"", "", "");
  ASSERT_EQ(made.size(), 12u);

  const auto names = [](const std::string& Text) {
    THeaderIndexList index;
    std::vector<std::string> out;
    for (const std::string& row : ResultRows(Text, index)) out.push_back(GetResultField(row, "TagName", index));
    // The lists are requested without an order, so the names are sorted before comparing.
    std::sort(out.begin(), out.end());
    return out;
  };
  // Not the group's owner: the own first group's tags come too.
  EXPECT_EQ(names(GetTagList(G, "", "", false)), (std::vector<std::string>{"Job", "O'Neil \"x\"", "mine"}));
  Shared().Rights.Owner = true;
  EXPECT_EQ(names(GetTagList(G, "", "", false)), (std::vector<std::string>{"Job", "O'Neil \"x\""}));
  EXPECT_EQ(names(GetTagList(G, "TagName = 'Job'", "", false)), std::vector<std::string>{"Job"});
  // A filter holding a second statement is refused with error 5, and the queries that follow still
  // find the table.
  EXPECT_EQ(GetTagList(G, "TagName = 'x'; DROP TABLE GW_Tags", "", false), "");
  EXPECT_EQ(S->LastError, 5);
  THeaderIndexList index;
  const std::vector<std::string> counts = ResultRows(QueryTags(G, "", "", false, kTagQueryCount), index);
  ASSERT_EQ(counts.size(), 1u);
  // Job and O'Neil make 2; as owner of the group the session no longer gets "mine" added.
  EXPECT_EQ(GetResultField(counts[0], "Cnt", index), "2");
  const std::vector<std::string> detail = ResultRows(QueryTags(G, "TagName = 'Job'", "", false, 1), index);
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(GetResultField(detail[0], "TagCount", index), "1");
}

TEST_P(GWTagsAPITest, FolderSessionListsTheTagsItsItemsCarry) {
  // Together with e1, folder f now has two items tagged t1, while t2 is carried only by e3 in
  // folder g. A folder's list should therefore show one tag with a count of 2.
  Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnOWN_ID) VALUES ('e3', 'g1', 'g', 'E', "
       "'me')");
  Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t2', 'g1', 'elsewhere')");
  Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnOWN_ID) VALUES ('e4', 'g1', 'f', 'E', "
       "'me')");
  Exec("INSERT INTO GW_TagItems (TgiTAG_ID, TgiITM_ID) VALUES ('t1', 'e4')");
  Exec("INSERT INTO GW_TagItems (TgiTAG_ID, TgiITM_ID) VALUES ('t2', 'e3')");
  TGroupSession& folder = AddGroup(*S, "f", "g1");
  folder.GroupType = gtFolder;
  folder.GroupFolder = "f";
  folder.FolderType = "E";
  const std::string F = S->SessionID + "-f";
  THeaderIndexList index;
  const std::vector<std::string> rows = ResultRows(GetTagList(F, "", "", false), index);
  ASSERT_EQ(rows.size(), 1u) << GetTagList(F, "", "", false);
  EXPECT_EQ(GetResultField(rows[0], "TagName", index), "work");
  EXPECT_EQ(GetResultField(rows[0], "TagCount", index), "2");
  const std::vector<std::string> counts = ResultRows(QueryTags(F, "", "", false, kTagQueryCount), index);
  ASSERT_EQ(counts.size(), 1u);
  // Tags are counted here, not links: two items carry "work", but it is one tag.
  EXPECT_EQ(GetResultField(counts[0], "Cnt", index), "1") << "FOLDERTAGCOUNT";
  // The true flag lifts the limit to the folder: "work" and "elsewhere" of g1 plus "mine" of gp
  // make 3.
  const std::vector<std::string> whole = ResultRows(QueryTags(F, "", "", true, kTagQueryCount), index);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(GetResultField(whole[0], "Cnt", index), "3") << "TAGCOUNT: the group's and the own first group's";
  // In a folder session the filter may name a column of the items, and tags without a matching
  // item drop out.
  EXPECT_TRUE(ResultRows(GetTagList(F, "EvnTitle = 'none'", "", false), index).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWTagsAPITest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace
}  // namespace gs
