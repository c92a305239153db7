// An event's child rows on the shipped schema: each kind read, added,
// updated and deleted, the parent link kept by the operation, a new rule
// replacing the old one with its exceptions and exception events, and the
// rights of each operation.
#include "groupware/sessions/GWEventChildren.h"

#include <gtest/gtest.h>

#include "groupware/records/GWResultText.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"

namespace gs {
namespace event_children_test {

// Each test gets a session of owner o1 with one group session per set of rights, so the suffix
// passed to GS picks the rights under test. All group sessions but "p" are open on group g1, where
// e1 belongs to o2 and "own" to o1. Group g2, which holds "foreign", has no group session at all.
class GWEventChildrenTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    // When the base SetUp skips the test, control still comes back here, so this function has to
    // stop as well before it touches tables or makes a session.
    if (IsSkipped()) return;
    // Some checks count whole tables, such as the single reminder left near the end of the first
    // test, so these must start without rows from an earlier one.
    FreshTables({"GW_Reminders", "GW_EventContacts", "GW_Recurrences", "GW_Exceptions"});
    FSession = Make();
    TGWSessionObject& s = *FSession.Get();
    // With o1 as the reader, e1 is someone else's event and the group rights decide, while "own"
    // shows what ownership alone allows.
    s.OwnerID = "o1";
    AddGroup(s, "p", "g0").GroupType = gtPrimary;
    TGroupSession& full = AddGroup(s, "w", "g1");
    full.Rights.Write = full.Rights.Modify = full.Rights.Delete = true;
    AddGroup(s, "r", "g1");
    AddGroup(s, "wo", "g1").Rights.Write = true;
    AddGroup(s, "mo", "g1").Rights.Modify = true;
    AddGroup(s, "de", "g1").Rights.Delete = true;
    Event("e1", "g1", "o2");
    Event("own", "g1", "o1");
    Event("foreign", "g2", "o2");
  }
  static void Event(const std::string& id, const std::string& group, const std::string& owner,
                    const std::string& rcr = "") {
    // The values are pasted into the statement unescaped, so ids given to this helper must not
    // contain quotes.
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnOWN_ID, EVNRCR_ID) VALUES ('" + id + "', '" + group +
         "', '', '" + owner + "', '" + rcr + "')");
  }
  std::string GS(const char* suffix) { return FSession->SessionID + "-" + suffix; }
  int32_t Error() { return FSession->LastError; }
  // One column of the rows of a result text.
  static std::vector<std::string> Column(const std::string& text, const std::string& name) {
    // ResultRows fills the index from the header of the text, and GetResultField needs it to find
    // the column in each row.
    THeaderIndexList index;
    std::vector<std::string> out;
    for (const std::string& row : ResultRows(text, index)) out.push_back(GetResultField(row, name, index));
    return out;
  }
  TGWSessionRef FSession;
};

TEST_P(GWEventChildrenTest, RemindersAndAttendeesKeepTheirParent) {
  // The parameters name another parent on purpose: the event id argument must win over RmnEvn_ID,
  // which the query below checks. The empty last argument asks for a new row, whose 12-character
  // id is returned.
  const std::string r1 = AddEventReminder(GS("w"), "e1", "RmnType=P&RmnTime=10&RmnEvn_ID=other", "");
  const std::string r2 = AddEventReminder(GS("w"), "e1", "RmnType=E&RmnTime=20", "");
  ASSERT_EQ(r1.size(), 12u);
  EXPECT_EQ(Values("SELECT RmnEvn_ID FROM GW_Reminders WHERE RMN_ID = '" + r1 + "'"), std::vector<std::string>{"e1"});
  // A given id updates that row and comes back unchanged. The list must then still have two rows,
  // with time 15 in place of 10.
  EXPECT_EQ(AddEventReminder(GS("w"), "e1", "RmnTime=15", r1), r1);
  const std::string list = GetEventReminders(GS("w"), "e1");
  EXPECT_EQ(Column(list, "RmnTime").size(), 2u);
  EXPECT_EQ(Values("SELECT RmnTime FROM GW_Reminders WHERE RMN_ID = '" + r1 + "'"), std::vector<std::string>{"15"});
  // Another event's reminder cannot be reached through e1.
  const std::string r3 = AddEventReminder(GS("w"), "own", "RmnTime=30", "");
  AddEventReminder(GS("w"), "e1", "RmnTime=99", r3);
  // The delete reports success although r3 belongs to "own" and no row goes away, so the return
  // value proves nothing here. The two queries that follow show that parent and time are
  // untouched.
  EXPECT_TRUE(DeleteEventReminder(GS("w"), "e1", r3));
  EXPECT_EQ(Values("SELECT RmnEvn_ID FROM GW_Reminders WHERE RMN_ID = '" + r3 + "'"), std::vector<std::string>{"own"});
  EXPECT_EQ(Values("SELECT RmnTime FROM GW_Reminders WHERE RMN_ID = '" + r3 + "'"), std::vector<std::string>{"30"});

  EXPECT_TRUE(DeleteEventReminder(GS("w"), "e1", r1));
  EXPECT_EQ(Column(GetEventReminders(GS("w"), "e1"), "RMN_ID"), std::vector<std::string>{r2});
  // An empty reminder id removes all reminders of the event. Only r2 is left on e1 by now, and r3
  // must survive because it hangs on "own".
  EXPECT_TRUE(DeleteEventReminder(GS("w"), "e1", ""));
  EXPECT_TRUE(Column(GetEventReminders(GS("w"), "e1"), "RMN_ID").empty());
  EXPECT_EQ(Values("SELECT COUNT(*) FROM GW_Reminders"), std::vector<std::string>{"1"}) << "own's stays";

  const std::string a1 = AddEventContact(GS("w"), "e1", "CntEmail=bob%40example.com&CntRole=R", "");
  const std::string a2 = AddEventContact(GS("w"), "e1", "CntEmail=eve%40example.com", "");
  EXPECT_EQ(Column(GetEventContacts(GS("w"), "e1"), "CntEmail").size(), 2u);
  // Only the status is sent for a1. After a2 is deleted, the status list must be exactly one "A",
  // which shows that the update reached the right row and added none.
  EXPECT_EQ(AddEventContact(GS("w"), "e1", "CntStatus=A", a1), a1);
  EXPECT_TRUE(DeleteEventContact(GS("w"), "e1", a2));
  EXPECT_EQ(Column(GetEventContacts(GS("w"), "e1"), "CntStatus"), std::vector<std::string>{"A"});
  EXPECT_TRUE(DeleteEventContact(GS("w"), "e1", ""));
  EXPECT_TRUE(Column(GetEventContacts(GS("w"), "e1"), "CNT_ID").empty());
}

TEST_P(GWEventChildrenTest, NewRuleReplacesTheOldOne) {
  EXPECT_EQ(GetEventRecurrence(GS("w"), "e1"), "") << "no rule";
  const std::string rule = AddEventRecurrence(GS("w"), "e1", "RcrCount=5&RcrDayRepetition=1", "");
  ASSERT_EQ(rule.size(), 12u);
  // Adding a rule writes two tables: the rule row itself and the event's EVNRCR_ID, which has to
  // point at it.
  EXPECT_EQ(Values("SELECT EVNRCR_ID FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{rule});
  EXPECT_EQ(Column(GetEventRecurrence(GS("w"), "e1"), "RcrCount"), std::vector<std::string>{"5"});
  Event("x1", "g1", "o2");
  // Exceptions hang on the rule id, not on the event id. As with reminders, the parent in the
  // parameters (zz) loses to the argument. This one names x1 as its exception event, while the
  // next has no event.
  const std::string moved = AddEventException(GS("w"), rule, "ExpDate=2461001&expEvnID=x1&ExpRcr_ID=zz", "");
  const std::string removed = AddEventException(GS("w"), rule, "ExpDate=2461002", "");
  ASSERT_FALSE(moved.empty());
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(Column(GetEventExceptions(GS("w"), rule), "ExpRcr_ID"), (std::vector<std::string>{rule, rule}));
  EXPECT_EQ(AddEventException(GS("w"), rule, "ExpDate=2461003", removed), removed);
  EXPECT_EQ(AddEventRecurrence(GS("w"), "e1", "RcrCount=6", rule), rule) << "its own rule is updated";
  // A rule id is accepted only together with the event that carries it. The rule belongs to e1, so
  // going through "own" gives an empty id even though the session has full rights.
  EXPECT_EQ(AddEventRecurrence(GS("w"), "own", "RcrCount=1", rule), "") << "another event's rule is not";

  // An empty rule id on an event that already has a rule means replace. The old rule, its two
  // exceptions and the event x1 must all disappear, and e1 must point at the new id.
  const std::string next = AddEventRecurrence(GS("w"), "e1", "RcrCount=2", "");
  ASSERT_FALSE(next.empty());
  EXPECT_NE(next, rule);
  EXPECT_EQ(Values("SELECT EVNRCR_ID FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{next});
  EXPECT_TRUE(Values("SELECT RCR_ID FROM GW_Recurrences WHERE RCR_ID = '" + rule + "'").empty());
  EXPECT_EQ(Values("SELECT COUNT(*) FROM GW_Exceptions"), std::vector<std::string>{"0"});
  EXPECT_TRUE(Values("SELECT EVN_ID FROM GW_Events WHERE EVN_ID = 'x1'").empty()) << "the exception event goes too";

  // With true the rule row is deleted but the event keeps the now dangling id. The second call
  // with false succeeds although the rule is already gone, and clears EVNRCR_ID.
  EXPECT_TRUE(DeleteEventRecurrence(GS("w"), "e1", true));
  EXPECT_EQ(Values("SELECT EVNRCR_ID FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{next});
  EXPECT_TRUE(Values("SELECT RCR_ID FROM GW_Recurrences").empty());
  EXPECT_TRUE(DeleteEventRecurrence(GS("w"), "e1", false));
  EXPECT_EQ(Values("SELECT EVNRCR_ID FROM GW_Events WHERE EVN_ID = 'e1'"), std::vector<std::string>{""});
}

TEST_P(GWEventChildrenTest, Rights) {
  Exec("INSERT INTO GW_Recurrences (RCR_ID) VALUES ('rr')");
  Exec("UPDATE GW_Events SET EVNRCR_ID = 'rr' WHERE EVN_ID = 'e1'");
  struct Case {
    const char* Group;
    const char* Event;
    // Adding a reminder takes Write, but deleting one takes Modify, not Delete. An exception with
    // an exception event (Moved) takes Modify, and one without (Removed) takes Delete. The owner
    // of the event needs none of these, as the "r" and "own" case shows.
    bool Add, Delete, Moved, Removed;  // reminder add, reminder delete, exceptions
    // The value is 3 when the rights do not suffice and 5 when the event's group has no group
    // session. It is compared only after a refused reminder call, so it has no effect in cases
    // that are allowed everything.
    int32_t Error;                     // when refused
  } cases[] = {
      {"w", "e1", true, true, true, true, 3},      {"wo", "e1", true, false, false, false, 3},
      {"mo", "e1", false, true, true, false, 3},   {"de", "e1", false, false, false, true, 3},
      {"r", "e1", false, false, false, false, 3},  {"r", "own", true, true, true, true, 3},
      {"w", "foreign", false, false, false, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Group) + " " + c.Event);
    // Exceptions find their event through the rule, so rr must move from e1 to "own" before the
    // owner case. No later case uses e1, so nothing moves it back.
    if (std::string(c.Event) == "own") {
      Exec("UPDATE GW_Events SET EVNRCR_ID = '' WHERE EVN_ID = 'e1'");
      Exec("UPDATE GW_Events SET EVNRCR_ID = 'rr' WHERE EVN_ID = 'own'");
    }
    const std::string added = AddEventReminder(GS(c.Group), c.Event, "RmnTime=1", "");
    EXPECT_EQ(!added.empty(), c.Add);
    if (!c.Add) EXPECT_EQ(Error(), c.Error);
    EXPECT_EQ(DeleteEventReminder(GS(c.Group), c.Event, ""), c.Delete);
    if (!c.Delete) EXPECT_EQ(Error(), c.Error);
    // No event carries the rule rf while the loop runs. It is attached to "foreign" only
    // afterwards, so the later exception read meets a rule that does have an event.
    const std::string rcr = std::string(c.Event) == "foreign" ? "rf" : "rr";
    EXPECT_EQ(!AddEventException(GS(c.Group), rcr, "ExpDate=1&expEvnID=x", "").empty(), c.Moved);
    EXPECT_EQ(!AddEventException(GS(c.Group), rcr, "ExpDate=1", "").empty(), c.Removed);
  }
  Exec("UPDATE GW_Events SET EVNRCR_ID = 'rf' WHERE EVN_ID = 'foreign'");
  // With a real reminder stored on "foreign", the empty answer below comes from the refusal and
  // not from a lack of rows.
  Exec("INSERT INTO GW_Reminders (RMN_ID, RmnEvn_ID, RmnTime) VALUES ('fr', 'foreign', 1)");
  EXPECT_EQ(GetEventReminders(GS("w"), "foreign"), "");
  EXPECT_EQ(Error(), 5);
  EXPECT_EQ(GetEventExceptions(GS("w"), "rf"), "");
  EXPECT_EQ(Error(), 5);
  EXPECT_FALSE(DeleteEventRecurrence(GS("w"), "foreign", false));
  EXPECT_EQ(AddEventReminder(GS("w"), "", "RmnTime=1", ""), "");
  EXPECT_EQ(Error(), 5);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWEventChildrenTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace event_children_test
}  // namespace gs
