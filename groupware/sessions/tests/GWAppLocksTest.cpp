// Application locks on the shipped schema, read back through the event
// row: set and release results over two owners and two bits, force by a
// group admin, the ticket issuer as owner of an anonymous session, and the
// thumbnail asked for when the last bit goes.
#include "groupware/sessions/GWAppLocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <thread>

#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "mime/MimeUnitText.h"

namespace gs {
namespace app_locks_test {

// The thumbnail requests made, as "name|index|group|item".
class TThumbnailRequests final : public IGWConversionCalls {
public:
  TThumbnailRequests() : FPrevious(SetGWConversionCalls(this)) {}
  ~TThumbnailRequests() override { SetGWConversionCalls(FPrevious); }
  bool ProcessThumbnail(const std::string& AttName, int32_t Index, TGroupSession&, const std::string& GroupID,
                        const std::string& ObjectID) override {
    Made.push_back(AttName + "|" + std::to_string(Index) + "|" + GroupID + "|" + ObjectID);
    return true;
  }
  std::vector<std::string> Made;

private:
  IGWConversionCalls* FPrevious;
};

class GWAppLocksTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    FRecorder.emplace();
    FRecorder->FEntries.GetEventInfo = [](const std::string&, const std::string& id, const std::string&) {
      return GWQueryToText("SELECT * FROM GW_Events WHERE EVN_ID = '" + id + "'");
    };
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder) VALUES ('i1', 'g1', 'Files')");
    for (const char* owner : {"o1", "o2"}) {
      FSessions.push_back(Make());
      TGWSessionObject& s = *FSessions.back().Get();
      s.OwnerID = owner;
      AddGroup(s, "p", "g0").GroupType = gtPrimary;
      TGroupSession& files = AddGroup(s, "f", "g1");
      files.GroupType = gtFolder;
      files.GroupFolder = "Files";
      files.FolderType = "F";
      files.Rights.Write = files.Rights.Modify = true;
      AddGroup(s, "r", "g1");
    }
  }
  std::string GS(size_t who, const char* suffix = "f") { return FSessions[who]->SessionID + "-" + suffix; }
  static std::string Lock() {
    std::string out;
    for (const char* column : {"EvnLockOWN_ID", "EvnLockAppMask", "EvnLockInfo"}) {
      const auto v = Values(std::string("SELECT ") + column + " FROM GW_Events WHERE EVN_ID = 'i1'");
      out += (v.empty() ? std::string("?") : v[0]) + "|";
    }
    return out.substr(0, out.size() - 1);
  }
  std::optional<test::TSessionCallRecorder> FRecorder;
  std::vector<TGWSessionRef> FSessions;
};

TEST_P(GWAppLocksTest, SetAndReleaseOverTwoOwnersAndTwoBits) {
  EXPECT_EQ(ReleaseItemAppLock(GS(0), "i1", 1, false), 2) << "not locked";
  EXPECT_EQ(SetItemAppLock(GS(0), "i1", 1, "lockinfo=a%3D1"), 1);
  EXPECT_EQ(Lock(), "o1|1|a=1");
  EXPECT_EQ(SetItemAppLock(GS(0), "i1", 1, ""), 2);
  EXPECT_EQ(SetItemAppLock(GS(0), "i1", 2, ""), 3);
  EXPECT_EQ(Lock(), "o1|3|");
  EXPECT_EQ(SetItemAppLock(GS(1), "i1", 4, ""), 0) << "another owner";
  EXPECT_EQ(ReleaseItemAppLock(GS(1), "i1", 1, false), 0);
  EXPECT_EQ(ReleaseItemAppLock(GS(0), "i1", 4, false), 2) << "no such bit";
  EXPECT_EQ(ReleaseItemAppLock(GS(0), "i1", 1, false), 1);
  EXPECT_EQ(Lock(), "o1|2|");
  EXPECT_EQ(ReleaseItemAppLock(GS(0), "i1", 2, false), 1);
  EXPECT_EQ(Lock(), "|0|");
  EXPECT_EQ(SetItemAppLock(GS(0, "r"), "i1", 1, ""), -1) << "no Write, no Modify";
  EXPECT_EQ(FSessions[0]->LastError, 3);
  EXPECT_EQ(SetItemAppLock(GS(0, "x"), "i1", 1, ""), -1);

  // A group admin frees another owner's lock with force.
  EXPECT_EQ(SetItemAppLock(GS(0), "i1", 3, ""), 1);
  FSessions[1]->GroupSessions[1].Rights.Admin = true;
  EXPECT_EQ(ReleaseItemAppLock(GS(1), "i1", 0, true), 1);
  EXPECT_EQ(Lock(), "|0|");
}

TEST_P(GWAppLocksTest, TicketIssuerOwnsTheLockOfAnAnonymousSession) {
  TGWSessionObject& s = *FSessions[1].Get();
  s.Anonymous = true;
  s.GroupSessions[1].TicketIssuer = "o1";
  EXPECT_EQ(SetItemAppLock(GS(1), "i1", 1, ""), 1);
  EXPECT_EQ(Lock(), "o1|1|");
  EXPECT_EQ(SetItemAppLock(GS(0), "i1", 2, ""), 3) << "the issuer's own lock";
}

TEST_P(GWAppLocksTest, ReleasingTheLastBitAsksForTheNamedThumbnail) {
  // An item with a groupware id and its attachments, kept for its group:
  // notes.txt, then plan.txt.
  constexpr char kItem[] = "a00000000001";
  Exec(std::string("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder) VALUES ('") + kItem + "', 'g1', 'Work')");
  // A folder session: an item's row (and its lock) is read only through one.
  TGroupSession& group = AddGroup(*FSessions[0].Get(), "c", "g1");
  group.GroupType = gtFolder;
  group.GroupFolder = "Work";
  group.FolderType = "E";
  group.Rights.Write = group.Rights.Modify = true;
  std::filesystem::create_directories(tmp / "att");
  group.GroupAttachmentPath = tmp / "att/";
  TGroupSession writer = group;
  writer.GroupSessionID.clear();
  for (const char* name : {"notes.txt", "plan.txt"}) {
    std::string data = std::string("text of ") + name;
    ASSERT_FALSE(StoreAttachment(writer, "g1", kItem, std::string("AttName=") + name + "&AttType=F&", data, false)
                     .empty());
  }
  const auto info = [](const std::string& name) { return "lockinfo=" + URLEncode("gener_thumbname=" + name); };
  TThumbnailRequests thumbnails;

  EXPECT_EQ(SetItemAppLock(GS(0, "c"), kItem, 1, info("plan.txt")), 1);
  EXPECT_EQ(ReleaseItemAppLock(GS(0, "c"), kItem, 1, false), 1);
  EXPECT_EQ(thumbnails.Made, std::vector<std::string>{std::string("plan.txt|1|g1|") + kItem});

  // Two bits: the first release empties the information, so the last
  // asks for nothing.
  thumbnails.Made.clear();
  EXPECT_EQ(SetItemAppLock(GS(0, "c"), kItem, 1, info("notes.txt")), 1);
  EXPECT_EQ(SetItemAppLock(GS(0, "c"), kItem, 2, info("notes.txt")), 3);
  EXPECT_EQ(ReleaseItemAppLock(GS(0, "c"), kItem, 1, false), 1);
  EXPECT_EQ(Values(std::string("SELECT EvnLockInfo FROM GW_Events WHERE EVN_ID = '") + kItem + "'"),
            std::vector<std::string>{""});
  EXPECT_EQ(ReleaseItemAppLock(GS(0, "c"), kItem, 2, false), 1);
  EXPECT_TRUE(thumbnails.Made.empty());

  // Force asks too; a name that is no attachment of the item (a path, say)
  // asks for nothing.
  EXPECT_EQ(SetItemAppLock(GS(0, "c"), kItem, 3, info("notes.txt")), 1);
  EXPECT_EQ(ReleaseItemAppLock(GS(0, "c"), kItem, 0, true), 1);
  EXPECT_EQ(thumbnails.Made, std::vector<std::string>{std::string("notes.txt|0|g1|") + kItem});
  for (const char* name : {"../../etc/passwd", "", "NOTES.TXT"}) {
    thumbnails.Made.clear();
    EXPECT_EQ(SetItemAppLock(GS(0, "c"), kItem, 1, info(name)), 1);
    EXPECT_EQ(ReleaseItemAppLock(GS(0, "c"), kItem, 1, false), 1);
    EXPECT_TRUE(thumbnails.Made.empty()) << name;
  }
}

TEST_P(GWAppLocksTest, TwoOwnersAtOnceOneWins) {
  // Each round frees the item, then both owners ask for it at the same
  // moment: one is told 1 and holds it, the other 0 with LastError 12.
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Exec("UPDATE GW_Events SET EvnLockOWN_ID = '', EvnLockAppMask = 0, EvnLockHash = '', EvnLockInfo = '' "
         "WHERE EVN_ID = 'i1'");
    int32_t results[2] = {-9, -9};
    std::latch start(2);
    std::vector<std::thread> owners;
    for (size_t who : {0u, 1u})
      owners.emplace_back([&, who] {
        start.arrive_and_wait();
        results[who] = SetItemAppLock(GS(who), "i1", 1, "");
      });
    for (std::thread& t : owners) t.join();
    const size_t winner = results[0] == 1 ? 0 : 1, loser = 1 - winner;
    ASSERT_EQ(results[winner], 1);
    ASSERT_EQ(results[loser], 0);
    EXPECT_EQ(FSessions[loser]->LastError, 12);
    EXPECT_EQ(Lock(), (winner == 0 ? "o1" : "o2") + std::string("|1|"));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWAppLocksTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace app_locks_test
}  // namespace gs
