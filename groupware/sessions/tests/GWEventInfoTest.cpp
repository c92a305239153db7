// An event's row through the API: zone conversion by request option, the
// occurrence-day columns, the lock owner's address, hidden private and
// confidential rows, virtual folders and the served entry; the event list
// with its grammar-checked condition and column list.
#include "groupware/sessions/GWEventInfo.h"

#include <gtest/gtest.h>

#include <map>

#include "groupware/records/GroupwareAPI.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GWTimeZones.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"

namespace gs {
namespace event_info_test {

// Group sessions "t" and "a" are open on the same group g1 and differ only in the Admin right, so
// a different answer for the same event comes from that right. The session's zone is Tokyo, while
// local times are read as Berlin times through FZone.
class GWEventInfoTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    // The catalog is installed before the session gets its zone, so that zone lookups in the tests
    // have their data.
    test::InstallZoneCatalog();
    FSession = Make();
    TGWSessionObject& s = *FSession.Get();
    s.OwnerID = "o1";
    s.Email = "ann@example.com";
    test::TBerlinZoneScope::UseTokyo(s);
    // The address of o2 is put into the session's cache, where the lock owner's address is looked
    // up. The tests add no owner row for it.
    s.OwnerEmailCache.Add("o2=bob@example.com");
    // The order matters: "p" becomes group session 0 and "t" group session 1, the index used by
    // the location search at the end.
    AddGroup(s, "p", "g0");
    AddGroup(s, "t", "g1");
    AddGroup(s, "a", "g1").Rights.Admin = true;
  }
  // An event on 2461000 (10:00 to 11:00, or all day with Start -1).
  static void Event(const std::string& id, const std::string& group, const std::string& owner,
                    const std::string& share, const std::string& format, const std::string& start = "600",
                    const std::string& lockOwner = "") {
    // A start of -1 marks an all-day event, and its end time must be -1 too. The end date is one
    // day after the start for both kinds, which gives the length used in the occurrence checks.
    const std::string end = start == "-1" ? "-1" : "660";
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnShareType, EvnTitle, EvnOWN_ID, "
         "EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime, EvnTimeFormat, EvnLockOWN_ID) VALUES ('" +
         id + "', '" + group + "', 'Work', 'E', '" + share + "', 'Title " + id + "', '" + owner + "', 2461000, " +
         start + ", 2461001, " + end + ", '" + format + "', '" + lockOwner + "')");
  }
  std::string GroupSession(const char* suffix) { return FSession->SessionID + "-" + suffix; }
  // The one row of a result as column -> decoded value; empty without one.
  static std::map<std::string, std::string> Row(const std::string& text) {
    THeaderIndexList index;
    const std::vector<std::string> rows = ResultRows(text, index);
    std::map<std::string, std::string> out;
    EXPECT_LE(rows.size(), 1u);
    if (rows.empty()) return out;
    // The keys are the header names as the index holds them, which is why the tests look them up
    // in lower case.
    for (const THeaderIndexEntry& column : index) out[column.Header] = GetResultField(rows[0], column.Header, index);
    return out;
  }

  test::TBerlinZoneScope FZone;
  TGWSessionRef FSession;
};

TEST_P(GWEventInfoTest, TimesFollowTheZoneOption) {
  // The three rows cover the formats that matter: local time (L), floating (F), and a local one
  // without a start time. Only the first is to be converted.
  Event("loc", "g1", "o1", "U", "L");
  Event("flt", "g1", "o1", "U", "F");
  Event("day", "g1", "o1", "U", "L", "-1");
  const std::string a = GroupSession("a");

  auto row = Row(GetEventInfo(a, "loc", "use_tzid=1&", false));
  EXPECT_EQ(row["evntimeformat"], "Z") << "a local-time event comes back as a zoned one";
  // The stored 600 minutes are 10:00. Tokyo is eight hours ahead of Berlin on that day, so 600 +
  // 480 gives 1080.
  EXPECT_EQ(row["evnstarttime"], "1080") << "10:00 Berlin is 18:00 Tokyo";
  EXPECT_EQ(row["_tzevnstarttime"], "1080") << "the zone columns are added (a local event's zone is the session's)";
  EXPECT_EQ(row.count("_tzid"), 1u);

  // An occurrence day is passed along here as well, to show that it has no effect while use_tzid
  // is 0.
  row = Row(GetEventInfo(a, "loc", "use_tzid=0&_TZExpDate=2461100&", false));
  EXPECT_EQ(row["evntimeformat"], "L");
  EXPECT_EQ(row["evnstarttime"], "600");
  EXPECT_EQ(row.count("_tzexpevnstartdate"), 0u) << "no occurrence columns without the zone option";

  // Never converted: a floating event and one without a start time. With an
  // occurrence day both get the day and the day plus the event's length.
  for (const char* id : {"flt", "day"}) {
    SCOPED_TRACE(id);
    row = Row(GetEventInfo(a, id, "use_tzid=1&_TZExpDate=2461100&", false));
    EXPECT_EQ(row["evnstarttime"], std::string(id) == "day" ? "-1" : "600");
    EXPECT_EQ(row["_tzexpevnstartdate"], "2461100");
    // The stored event runs from 2461000 to 2461001, a length of one day, so an occurrence on
    // 2461100 ends on 2461101.
    EXPECT_EQ(row["_tzexpevnenddate"], "2461101");
  }

  // The session without a zone keeps the stored times.
  FSession->IsTZ = false;
  // The flag stays off for the rest of the test, so this case has to come last. Even with
  // use_tzid=1 the stored 600 is returned.
  row = Row(GetEventInfo(a, "loc", "use_tzid=1&", false));
  EXPECT_EQ(row["evnstarttime"], "600");
}

TEST_P(GWEventInfoTest, LockOwnerAddressAndUnknownEvents) {
  Event("free", "g1", "o1", "U", "L");
  Event("held", "g1", "o1", "U", "L", "600", "o2");
  // No group session is open on g9, so this event exists but must answer like an unknown id.
  Event("other", "g9", "o1", "U", "L");
  const std::string a = GroupSession("a");
  THeaderIndexList index;

  auto row = Row(GetEventInfo(a, "held", "revision_extended=1&", false));
  EXPECT_EQ(row["evnlockown_email"], "bob@example.com");
  row = Row(GetEventInfo(a, "free", "revision_extended=1&", false));
  // The count has to be taken before the value is read, because operator[] on a map inserts a
  // missing key and would make the column look present.
  ASSERT_EQ(row.count("evnlockown_email"), 1u) << "the column is there for an unlocked event";
  EXPECT_EQ(row["evnlockown_email"], "");
  EXPECT_EQ(Row(GetEventInfo(a, "held", "", false)).count("evnlockown_email"), 0u);

  // Unknown ids, another group's event and injection-shaped ids give nothing.
  for (const char* id : {"nope", "other", "x' OR '1'='1"}) {
    SCOPED_TRACE(id);
    // The last error is cleared in each round so that a code left by the previous id cannot
    // satisfy the check.
    FSession->LastError = 0;
    EXPECT_EQ(GetEventInfo(a, id, "", false), "");
    EXPECT_EQ(FSession->LastError, kItemErrDatabase);
  }
  FSession->LastError = 0;
  // The same unknown id gives a different code by right: the admin session above ends with the
  // database error, this one with the rights error.
  EXPECT_EQ(GetEventInfo(GroupSession("t"), "nope", "", false), "");
  EXPECT_EQ(FSession->LastError, kItemErrRights) << "sessions without Admin end with 3";
  EXPECT_EQ(GetEventInfo("no-such-session", "free", "", false), "");

  // The entry table's slot and the records' API are this call once the
  // units have started.
  const auto served = GWSessionEntries().GetEventInfo;
  // The slot is checked with an assertion that ends the test, since the next line calls through
  // it.
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(Row(served(a, "held", "revision_extended=1&"))["evnlockown_email"], "bob@example.com");
  EXPECT_EQ(Row(GroupwareAPI().GetEventInfo(a, "held", "EvnFolder", false))["evnfolder"], "Work");
  EXPECT_EQ(ResultRows(GroupwareAPI().GetEventList(a, "EVN_ID = 'free'", "", "", 4), index).size(), 1u);
}

TEST_P(GWEventInfoTest, OthersPrivateAndConfidentialRowsAreHidden) {
  Event("priv", "g1", "o2", "P", "L");
  Event("conf", "g1", "o2", "C", "L");
  Event("mine", "g1", "o1", "P", "L");
  Event("pub", "g1", "o2", "U", "L");
  Event("home", "g0", "o2", "C", "L");
  const std::string t = GroupSession("t");

  struct Case {
    const char* Group;
    const char* ID;
    // NoMasking is passed on as the last argument of GetEventInfo. It lets even "t" read the
    // private row of another owner that it is otherwise refused.
    bool NoMasking;
    bool Shown;
  } cases[] = {
      {"t", "priv", false, false}, {"t", "conf", false, false}, {"t", "priv", true, true},
      {"a", "priv", false, true},  {"t", "mine", false, true},  {"t", "pub", false, true},
      {"p", "home", false, true},  // in the reader's own first group
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Group) + "/" + c.ID + (c.NoMasking ? " unmasked" : ""));
    FSession->LastError = 0;
    auto row = Row(GetEventInfo(GroupSession(c.Group), c.ID, "", c.NoMasking));
    // A hidden event gives no row at all here, unlike the event list, which keeps the row and
    // blanks its title.
    EXPECT_EQ(row.empty(), !c.Shown);
    if (c.Shown) EXPECT_EQ(row["evntitle"], std::string("Title ") + c.ID);
    else EXPECT_EQ(FSession->LastError, kItemErrRights);
  }
}

TEST_P(GWEventInfoTest, EventListChecksConditionAndColumns) {
  Event("e1", "g1", "o1", "U", "L");
  Event("e2", "g1", "o2", "P", "L");
  Event("e3", "g9", "o1", "U", "L");
  const std::string t = GroupSession("t");

  THeaderIndexList index;
  std::vector<std::string> rows = ResultRows(GetEventList(t, "", "EvnLockOWN_ID", "", 4), index);
  // The private event e2 counts as well, since masking does not remove rows from a list. Only e3
  // is missing, because it belongs to g9.
  ASSERT_EQ(rows.size(), 2u) << "the group's events only";
  EXPECT_GE(HeaderColumnIndex("EvnLockOWN_ID", index), 0) << "the extra column is listed";
  for (const std::string& row : rows)
    if (GetResultField(row, "EVN_ID", index) == "e2") EXPECT_EQ(GetResultField(row, "EvnTitle", index), "")
        << "another's private event is busy time";
  rows = ResultRows(GetEventList(t, "EVN_ID = 'e1'", "", "", 4), index);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(GetResultField(rows[0], "EvnTitle", index), "Title e1");
  // "private_busy" is an accepted list option.
  EXPECT_EQ(ResultRows(GetEventList(t, "", "", "private_busy=1&", 4), index).size(), 2u);

  // Each pair spoils one argument and leaves the other empty, so a refusal can be traced to the
  // condition or to the column list. The last one is a well-formed name that the table does not
  // have.
  for (const auto& [filter, fields] : std::vector<std::pair<std::string, std::string>>{
           {"EVN_ID = 'e1'; DELETE FROM GW_Events", ""},
           {"(SELECT COUNT(*) FROM GW_Events) > 0", ""},
           {"", "EvnTitle FROM GW_Events --"},
           {"", "NoSuchColumn"}}) {
    SCOPED_TRACE(filter + "|" + fields);
    EXPECT_EQ(GetEventList(t, filter, fields, "", 4), "");
  }
  // All three events are still there, so the DELETE appended to the first condition did not run.
  EXPECT_EQ(Values("SELECT EVN_ID FROM GW_Events").size(), 3u);
}

TEST_P(GWEventInfoTest, FindEventByLocationSkipsTheExcludedEvent) {
  Event("f1", "g1", "o1", "U", "F");
  Event("f2", "g1", "o1", "U", "F");
  Event("f3", "g9", "o1", "U", "F");
  // Doubled quotes are SQL's escape, so the stored text is Plan 'A'.pdf. The search gets that
  // plain text and must cope with its quotes itself. The event f3 has the same location but lies
  // in group g9.
  Exec("UPDATE GW_Events SET EvnLocation = 'Plan ''A''.pdf' WHERE EVN_ID IN ('f1', 'f3')");
  Exec("UPDATE GW_Events SET EvnLocation = 'Other.pdf' WHERE EVN_ID = 'f2'");
  TGWSessionObject& s = *FSession.Get();
  // A value is set beforehand so that the last check can tell restored flags from flags that were
  // simply cleared.
  s.Flags = kGWSessionNoReminders;

  std::string found;
  EXPECT_TRUE(FindEventByLocation(s, 1, "Plan 'A'.pdf", "f2", &found));
  EXPECT_EQ(found, "f1");
  // With f1 excluded, only f3 still has this location, and it is in another group. The id from the
  // previous search must also be cleared, not left in place.
  EXPECT_FALSE(FindEventByLocation(s, 1, "Plan 'A'.pdf", "f1", &found)) << "itself, and another group's item, do not count";
  EXPECT_EQ(found, "");
  // The result pointer may be null when the caller only wants to know whether there is a match.
  EXPECT_FALSE(FindEventByLocation(s, 1, "x' OR '1'='1", "", nullptr));
  EXPECT_FALSE(FindEventByLocation(s, 9, "Other.pdf", "", nullptr)) << "no such group session";
  EXPECT_EQ(s.Flags, kGWSessionNoReminders) << "the session's flags get their earlier value back";
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWEventInfoTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace event_info_test
}  // namespace gs
