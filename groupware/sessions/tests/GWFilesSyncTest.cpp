// When a group's files folders are next compared with their directories,
// and the owner folder list that starts the comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "Components/Lib/ThreadLocks.h"
#include "db/StructureUnit.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"

namespace gs {
namespace {

constexpr char kFilesSuper[] = "gwadmin";
constexpr char kFilesSuperPassword[] = "s3cret";
// A TDateTime counts days, so a minute is 1/1440 and the half hour is 30/1440.
constexpr TDateTime kFilesMinute = 1.0 / 1440.0;
constexpr TDateTime kFilesStart = 46000.0;

// The clock hook takes a plain function without a context argument, so the time it returns has to
// be a global. It is atomic so that reading it from another thread is well defined.
std::atomic<TDateTime> gFilesSyncNow{kFilesStart};
TDateTime FilesSyncTestNow() { return gFilesSyncNow.load(); }

// The test's clock and superuser for one test; the old ones afterwards.
class TFilesSyncScope {
public:
  // FSaved copies the complete settings before the first change. The destructor can then put
  // everything back, including values a test sets later, such as the groupware mode.
  explicit TFilesSyncScope(const std::string& SuperUser) : FSaved(MailServer()) {
    // Set before the clock is installed, so the time left by an earlier test is never seen through
    // it.
    gFilesSyncNow = kFilesStart;
    FClock = SetFilesSyncClock(FilesSyncTestNow);
    MailServer().Set(TMailServer::GroupwareAdminUser, SuperUser);
    MailServer().Set(TMailServer::GroupwareAdminPassword, kFilesSuperPassword);
    // Setting values on the mail server is not enough; publishing hands them to the sessions code.
    // The destructor publishes again for the same reason.
    PublishGroupwareSessionsSettings(MailServer());
  }
  ~TFilesSyncScope() {
    SetFilesSyncClock(FClock);
    MailServer() = FSaved;
    PublishGroupwareSessionsSettings(MailServer());
  }
  // Minutes count from the fixed start and not from the last call: At(10) followed by At(31) is
  // minute 31.
  static void At(double Minutes) { gFilesSyncNow = kFilesStart + Minutes * kFilesMinute; }

private:
  const TMailServer FSaved;
  TFilesSyncClock FClock = nullptr;
};

TEST(GWFilesSyncTest, AGroupIsLetThroughOncePerHalfHour) {
  TFilesSyncScope scope(kFilesSuper);
  TFilesSynchronizationInfo info;
  const struct {
    double Minutes;
    const char* Group;
    // The steps share one object and run in order. A yes stamps the group, a no does not: g1 is
    // refused at 29.5 and still let through at 30.5, which a stamp at 29.5 would prevent. g2 was
    // stamped at 10, so 39 is 29 minutes later and refused, while 41 is 31 minutes later and due.
    // No step falls exactly on 30 minutes, where rounding of the day fractions could decide.
    bool Due;
  } steps[] = {
      {0, "g1", true},      // first question
      {0, "g1", false},     // again at once
      {10, "g2", true},     // another group has its own record
      {29.5, "g1", false},  // within the half hour
      {30.5, "g1", true},   // past it
      {31, "g1", false},    // stamped at 30.5
      {39, "g2", false},
      {41, "g2", true},
  };
  for (const auto& step : steps) {
    TFilesSyncScope::At(step.Minutes);
    EXPECT_EQ(info.ShouldSyncNow(step.Group, "ann@example.com"), step.Due) << step.Group << " at " << step.Minutes;
  }
}

TEST(GWFilesSyncTest, ResyncAllListsTheOwnersOfDueGroupsOncePerGroup) {
  TFilesSyncScope scope(kFilesSuper);
  test::TGroupwareAPIRecorder api;
  api.Answer("LoginUser", "su1");
  TFilesSynchronizationInfo info;
  // These questions create the records that ResyncAll walks later. g1 and g2 share an address on
  // purpose, to show that the pass works by group and not by address.
  ASSERT_TRUE(info.ShouldSyncNow("g1", "ann@example.com"));
  ASSERT_TRUE(info.ShouldSyncNow("g2", "ann@example.com"));
  ASSERT_TRUE(info.ShouldSyncNow("g3", "bob@example.com"));
  TFilesSyncScope::At(5);
  EXPECT_FALSE(info.ShouldSyncNow("g3", "carl@example.com")) << "the record keeps its first address";

  TFilesSyncScope::At(10);
  info.ResyncAll();
  EXPECT_TRUE(api.Calls().empty()) << "nothing due right after the groups were let through";

  TFilesSyncScope::At(31);
  info.ResyncAll();
  std::vector<std::string> switched = api.CallsOf("SubstituteUser");
  // Sorted because the order in which the groups are visited is not part of what is tested.
  std::sort(switched.begin(), switched.end());
  // ann appears twice, for g1 and g2, and g3 goes to bob and not to carl, whose question at minute
  // 5 left the record as it was.
  EXPECT_EQ(switched, (std::vector<std::string>{"su1|ann@example.com", "su1|ann@example.com", "su1|bob@example.com"}));
  // One login for each due group; the recorder shows the password as "*".
  EXPECT_EQ(api.CallsOf("LoginUser"), std::vector<std::string>(3, std::string(kFilesSuper) + "|*"));
  EXPECT_EQ(api.CallsOf("LogoutUser"), std::vector<std::string>(3, "su1")) << "every superuser session ends";
  EXPECT_FALSE(info.ShouldSyncNow("g1", "ann@example.com")) << "the pass stamped the groups it listed";

  api.Clear();
  // Still minute 31, the time of the new stamps, so this pass finds no group due and makes no call
  // at all.
  info.ResyncAll();
  EXPECT_TRUE(api.Calls().empty());
}

TEST(GWFilesSyncTest, NoSuperuserNameNoLogin) {
  TFilesSyncScope scope("");
  test::TGroupwareAPIRecorder api;
  api.Answer("LoginUser", "su1");
  // The check comes before the login: the result is empty and the recorder has seen nothing,
  // although it would have answered with su1.
  EXPECT_EQ(TFilesSynchronizationInfo::GetOwnerFolderList("ann@example.com"), "");
  EXPECT_TRUE(api.Calls().empty()) << "an empty name would log in as anyone";
}

TEST(GWFilesSyncTest, TheProcessWideObjectLivesFromStartUpToShutDown) {
  TFilesSyncScope scope(kFilesSuper);
  test::TGroupwareAPIRecorder api;
  api.Answer("LoginUser", "su1");
  // A fresh start, whatever earlier tests (or repeats) asked.
  FinalizeGWHelperUnit();
  InitializeGWHelperUnit();
  EXPECT_TRUE(TFilesSynchronizationInfo::ShouldSync("unit-g1", "ann@example.com"));
  InitializeGWHelperUnit();
  EXPECT_FALSE(TFilesSynchronizationInfo::ShouldSync("unit-g1", "ann@example.com"))
      << "a second start-up keeps the object and its records";

  FinalizeGWHelperUnit();
  // Without the object the answer is no, even for a group that was never asked about. The pass
  // over all groups is likewise a no-op, although an hour has gone by.
  EXPECT_FALSE(TFilesSynchronizationInfo::ShouldSync("unit-g2", "ann@example.com"));
  TFilesSyncScope::At(60);
  TFilesSynchronizationInfo::ResyncAllNeeded();
  EXPECT_TRUE(api.Calls().empty());

  InitializeGWHelperUnit();
  EXPECT_TRUE(TFilesSynchronizationInfo::ShouldSync("unit-g1", "ann@example.com")) << "a new, empty object";
  TFilesSyncScope::At(120);
  TFilesSynchronizationInfo::ResyncAllNeeded();
  // unit-g1 was stamped at minute 60 and is due at 120. It is the one group in the new object, so
  // there is exactly one switch.
  EXPECT_EQ(api.CallsOf("SubstituteUser"), std::vector<std::string>{"su1|ann@example.com"});
}

// The served API with the folder list answered here: what the listing saw
// of the session it was given.
class TFolderListProbe final : public IGroupwareAPI {
public:
  // FReal is bound in the initializer list, before the probe installs itself. In the other order
  // GroupwareAPI() would return the probe, and each forwarded call would call itself without end.
  TFolderListProbe() : FReal(GroupwareAPI()) { FPrevious = SetGroupwareAPI(this); }
  ~TFolderListProbe() override { SetGroupwareAPI(FPrevious); }
  TFolderListProbe(const TFolderListProbe&) = delete;
  TFolderListProbe& operator=(const TFolderListProbe&) = delete;

  std::string LoginUser(const std::string& User, const std::string& Password) override {
    return FReal.LoginUser(User, Password);
  }
  bool LogoutUser(const std::string& SessionID) override { return FReal.LogoutUser(SessionID); }
  bool SubstituteUser(const std::string& SessionID, const std::string& OwnerEmail) override {
    return FReal.SubstituteUser(SessionID, OwnerEmail);
  }
  std::string OpenGroup(const std::string& SessionID, const std::string& Group) override {
    return FReal.OpenGroup(SessionID, Group);
  }
  std::string GetFolderList(const std::string& GroupSessionID, const std::string& TypeFilter,
                            int32_t Flags) override {
    TGWSessionRef session;
    int32_t index = -1;
    if (!gs::GetGroupSession(GroupSessionID, session, index)) return "no group session";
    const TGroupSession& group = session->GroupSessions[static_cast<size_t>(index)];
    // " super" appears only while the session is still a superuser's, so its absence in the
    // expected text proves the switch. The filter stands in brackets so that an empty one remains
    // visible.
    return session->Email + (session->Super ? " super" : "") + " " + group.GroupID + " [" + TypeFilter + "] " +
           std::to_string(Flags) + " flags " + std::to_string(session->Flags);
  }

private:
  IGroupwareAPI& FReal;
  IGroupwareAPI* FPrevious = nullptr;
};

class GWOwnerFolderListTest : public test::TSessionDBFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    FreshTables({"GW_Owners", "GW_Groups", "GW_Folders", "GW_FolderRights"});
  }
  static int32_t SessionCount() {
    // The session table is shared, so its count is read under the thread lock.
    TThreadLockGuard lock(0, "test");
    return GWSessionTable().GetCount();
  }
};

TEST_P(GWOwnerFolderListTest, ListsThePrimaryGroupAsTheOwnerAndLogsOut) {
  TFilesSyncScope scope(kFilesSuper);
  std::string owner;
  ASSERT_TRUE(CreateOwner("ann@example.com", nullptr, owner, kDefaultFoldersBasic, "", ""));
  const std::string group = GetPrimaryGroupID("", owner);
  ASSERT_FALSE(group.empty());
  // Created after the owner, so the setup runs on the API without the probe.
  TFolderListProbe probe;
  // The number to return to: an equal count after each call shows that no session was left behind,
  // whether the list succeeded or not.
  const int32_t before = SessionCount();

  // Not a superuser session any more, and not one of the synchronisation's
  // own (flag 8), so that the listing queues the owner's files.
  EXPECT_EQ(TFilesSynchronizationInfo::GetOwnerFolderList("ann@example.com"),
            "ann@example.com " + group + " [] 0 flags 0");
  EXPECT_EQ(SessionCount(), before);

  // The superuser login works here and the switch to an unknown address fails, so this covers the
  // early exit that still has to log out.
  EXPECT_EQ(TFilesSynchronizationInfo::GetOwnerFolderList("nobody@example.com"), "");
  EXPECT_EQ(SessionCount(), before) << "the superuser session is logged out when the switch fails";

  // The scope's destructor restores the mode together with the other settings, so later tests do
  // not run with groupware off.
  MailServer().Set(TMailServer::GroupwareMode, kGroupwareOff);
  PublishGroupwareSessionsSettings(MailServer());
  EXPECT_EQ(TFilesSynchronizationInfo::GetOwnerFolderList("ann@example.com"), "") << "no login, no list";
  EXPECT_EQ(SessionCount(), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWOwnerFolderListTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace
}  // namespace gs
