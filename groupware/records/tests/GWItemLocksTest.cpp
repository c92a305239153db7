// Item locks through the recording groupware API: the parameter strings
// that lock, unlock and update, the owner of ticket sessions, files-path
// references, the owner check's modes, and a lock that cannot be read.
#include <gtest/gtest.h>

#include "groupware/records/GWItemLocks.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "mime/MimeUnitText.h"

namespace gs {
namespace {

// Checks how item locks are stored in and read from the columns of an item row, and who may change
// a locked item. Each test scripts the answers of the recording API, calls the lock functions with
// a group session index, and then looks at the results or at the recorded calls. Index 0 is a
// files folder, where locks count; index 1 is a contacts folder of the same group, where they do
// not block a change. An answer stays in force until the test sets another, so StoredLock has to
// come before the call that reads the lock.
constexpr const char* kLockItem = "0123456789ab";
constexpr const char* kLockGroup = "00000000aaaa";

class GWItemLocksTest : public ::testing::Test {
protected:
  GWItemLocksTest() {
    session.SessionID = "s1";
    session.OwnerID = "owner-anna";
    // Sized before the references below are taken, because a later resize could move the elements
    // and leave them dangling.
    session.GroupSessions.resize(2);
    TGroupSession& files = session.GroupSessions[0];
    files.GroupSessionID = "f1";
    files.GroupID = kLockGroup;
    files.GroupType = gtFolder;
    files.FolderType = "F";
    TGroupSession& contacts = session.GroupSessions[1];
    contacts.GroupSessionID = "c1";
    contacts.GroupID = kLockGroup;
    contacts.GroupType = gtFolder;
    contacts.FolderType = "C";
  }
  // The item row with a lock, as the API answers it.
  void StoredLock(const std::string& owner, const std::string& mask, const std::string& hash, const std::string& info) {
    // A header line with the column names, then one row. Owner and info are encoded because an "&"
    // in them would split the row; mask and hash go in as they are, so tests must pass them
    // without one.
    api.Answer("GetItemInfo", "EVN_ID&EvnLockOWN_ID&EvnLockAppMask&EvnLockHash&EvnLockInfo&\r\n" +
                                  std::string(kLockItem) + "&" + URLEncode(owner) + "&" + mask + "&" + hash + "&" +
                                  URLEncode(info) + "&\r\n");
  }
  // The columns an item write set (from its extra parameters).
  std::string WrittenColumns(const std::string& call) {
    const std::vector<std::string> calls = api.CallsOf(call);
    if (calls.empty()) return "<none>";
    // The extra parameters are the last part of a recorded call, so they start after the last "|".
    const std::string extra = calls.back().substr(calls.back().rfind('|') + 1);
    EXPECT_EQ(extra.rfind(kExtraColumnsParam, 0), 0u) << extra;
    // The first character is dropped so that the text starts with the parameter name. Values
    // inside the column list are still encoded, as in "gener_thumbname%3Dx.jpg".
    return URLParamValue("XPARAMS", extra.substr(1), ';', false, "", false);
  }

  test::TGroupwareAPIRecorder api;
  TGWSessionObject session;
};

TEST_F(GWItemLocksTest, LockingWritesTheColumnsItHas) {
  // The write counts as done when the API answers the item id. AddContactInfo gets no answer in
  // this test, which is why the contact lock at the end fails although its call is recorded.
  api.Answer("AddEventInfo", kLockItem);
  ASSERT_TRUE(SetItemLock(session, 0, kLockItem, "owner-anna", 3, "abc", "gener_thumbname=x.jpg"));
  EXPECT_EQ(WrittenColumns("AddEventInfo"),
            "EvnLockOWN_ID=owner-anna&EvnLockAppMask=3&EvnLockHash=abc&EvnLockInfo=gener_thumbname%3Dx.jpg&");
  // 20 characters cover "f1| |" (5), the item id (12) and "|0|" (3).
  EXPECT_EQ(api.CallsOf("AddEventInfo").back().substr(0, 20), std::string("f1| |") + kLockItem + "|0|");
  // Without an owner or a hash the stored ones stay.
  ASSERT_TRUE(SetItemLock(session, 0, kLockItem, "", 1, "", ""));
  // The information is written even when empty, unlike owner and hash, so locking again without it
  // clears what was stored.
  EXPECT_EQ(WrittenColumns("AddEventInfo"), "EvnLockAppMask=1&EvnLockInfo=&");
  // Unlocking clears all four, whatever is passed.
  ASSERT_TRUE(SetItemLock(session, 0, kLockItem, "someone", 0, "h", "i=1"));
  EXPECT_EQ(WrittenColumns("AddEventInfo"), "EvnLockOWN_ID=&EvnLockAppMask=0&EvnLockHash=&EvnLockInfo=&");
  // A contact item goes through its own call and prefix; a failed write
  // answers False.
  EXPECT_FALSE(SetItemLock(session, 1, kLockItem, "owner-anna", 1, "", ""));
  EXPECT_EQ(WrittenColumns("AddContactInfo"), "ItmLockOWN_ID=owner-anna&ItmLockAppMask=1&ItmLockInfo=&");
}

TEST_F(GWItemLocksTest, ReadsTheLockAndUpdatesItsInformation) {
  StoredLock("owner-bob", "5", "tok", "a=1&b=2");
  std::string owner, hash, info;
  // Starts at a value no expected lock has, so a mask that was not written would show.
  int32_t mask = -1;
  ASSERT_TRUE(GetItemLock(session, 0, kLockItem, owner, mask, hash, info));
  EXPECT_EQ(owner, "owner-bob");
  EXPECT_EQ(mask, 5);
  EXPECT_EQ(hash, "tok");
  EXPECT_EQ(info, "a=1&b=2");

  api.Answer("AddEventInfo", kLockItem);
  // The stored "a=1&b=2" becomes "a=1&b=9" and is encoded as one value. The mask 5 is written
  // back, since a mask of 0 would unlock; owner and hash are left out of the write and so stay.
  ASSERT_TRUE(UpdateItemLockInfo(session, 0, kLockItem, "b", "9"));
  EXPECT_EQ(WrittenColumns("AddEventInfo"), "EvnLockAppMask=5&EvnLockInfo=a%3D1%26b%3D9&");
  // On an unlocked item the update writes the unlock form: nothing kept.
  StoredLock("", "0", "", "");
  ASSERT_TRUE(UpdateItemLockInfo(session, 0, kLockItem, "b", "9"));
  EXPECT_EQ(WrittenColumns("AddEventInfo"), "EvnLockOWN_ID=&EvnLockAppMask=0&EvnLockHash=&EvnLockInfo=&");
}

TEST_F(GWItemLocksTest, FilesPathReferenceAndPlainIdAreOneLock) {
  StoredLock("owner-bob", "1", "", "");
  std::string owner;
  // The reference has the form "?group?item". The loop below checks that both forms ask the API
  // for the plain item id.
  ASSERT_TRUE(GetItemLockOwner(session, 0, std::string("?") + kLockGroup + "?" + kLockItem, owner));
  ASSERT_TRUE(GetItemLockOwner(session, 0, kLockItem, owner));
  for (const std::string& call : api.CallsOf("GetItemInfo")) EXPECT_EQ(call, std::string("f1|") + kLockItem);
  api.Answer("AddEventInfo", kLockItem);
  ASSERT_TRUE(SetItemLock(session, 0, std::string("?") + kLockGroup + "?" + kLockItem, "o", 1, "", ""));
  EXPECT_EQ(api.CallsOf("AddEventInfo").back().substr(0, 17), std::string("f1| |") + kLockItem);
}

TEST_F(GWItemLocksTest, TicketSessionsLockAsTheIssuer) {
  TGWSessionObject other;
  // Neither session has an owner id of its own, so the lock owner has to come from the group
  // session. The resize also removes the contacts folder from the first one.
  for (TGWSessionObject* s : {&session, &other}) {
    s->Anonymous = true;
    s->OwnerID.clear();
    s->GroupSessions.resize(1);
    s->GroupSessions[0].FolderType = "F";
    s->GroupSessions[0].GroupID = kLockGroup;
    s->GroupSessions[0].TicketIssuer = "owner-issuer";
  }
  EXPECT_EQ(GetLockOwnerID(session, 0), "owner-issuer");
  // An owner is returned and LastError is set all the same, so callers can't take this code as a
  // sign that no owner was found.
  EXPECT_EQ(session.LastError, kLockOwnerError);
  // Locked by one ticket session, changeable by the other of that issuer.
  StoredLock("owner-issuer", "1", "", "");
  EXPECT_TRUE(CanChangeLockedItem(other, 0, kLockItem));
  // Without an issuer, the group's owner.
  other.GroupSessions[0].TicketIssuer.clear();
  api.Answer("GetGroupOwner", "owner-group");
  EXPECT_EQ(GetLockOwnerID(other, 0), "owner-group");
  EXPECT_EQ(api.CallsOf("GetGroupOwner").back(), std::string(kLockGroup) + "|0");
  // The lock still belongs to "owner-issuer", while this session now acts as "owner-group".
  EXPECT_FALSE(CanChangeLockedItem(other, 0, kLockItem));
}

TEST_F(GWItemLocksTest, OwnerChecksAndLockStates) {
  // The last three arguments are the lock's owner, its mask and the mode. An unlocked item passes
  // in mode 0.
  EXPECT_TRUE(CheckLockOwner(session, 0, "", 0, 0));
  EXPECT_TRUE(CheckLockOwner(session, 0, "owner-anna", 1, 1));
  EXPECT_FALSE(CheckLockOwner(session, 0, "owner-bob", 1, 0));
  // Mode 2 refuses even an unlocked item.
  EXPECT_FALSE(CheckLockOwner(session, 0, "", 0, 2));

  StoredLock("owner-bob", "1", "", "");
  EXPECT_TRUE(IsItemLocked(session, 0, kLockItem));
  EXPECT_FALSE(CanChangeLockedItem(session, 0, kLockItem));
  EXPECT_FALSE(IsItemLocked(session, 0, ""));
  // With an empty id the item is neither locked nor changeable, so one answer is not the opposite
  // of the other.
  EXPECT_FALSE(CanChangeLockedItem(session, 0, ""));
  // Items outside files folders are never locked.
  EXPECT_FALSE(IsItemLocked(session, 1, kLockItem));
  EXPECT_TRUE(CanChangeLockedItem(session, 1, kLockItem));
  StoredLock("owner-anna", "1", "", "");
  EXPECT_TRUE(CanChangeLockedItem(session, 0, kLockItem));

  // The admin right holds for its own group session only. Index 7 lies outside the two sessions
  // and answers False.
  session.GroupSessions[0].Rights.Admin = true;
  EXPECT_TRUE(IsGroupOwnerOrAdmin(session, 0));
  EXPECT_FALSE(IsGroupOwnerOrAdmin(session, 1));
  EXPECT_FALSE(IsGroupOwnerOrAdmin(session, 7));
}

TEST_F(GWItemLocksTest, AnUnreadableLockRefusesTheChange) {
  api.Answer("GetItemInfo", "");
  // Cleared first, so that the code checked below must come from this call.
  session.LastError = 0;
  EXPECT_FALSE(CanChangeLockedItem(session, 0, kLockItem));
  EXPECT_EQ(session.LastError, kItemLockedError);
  // An unreadable lock reads as not locked here, so a caller about to write must ask
  // CanChangeLockedItem instead.
  EXPECT_FALSE(IsItemLocked(session, 0, kLockItem));
  std::string owner;
  EXPECT_FALSE(GetItemLockOwner(session, 0, kLockItem, owner));
}

TEST(ReadItemLockTest, StoredForms) {
  // Columns are found by name, not by place: in "mask not a number" the mask comes first, "abc"
  // reads as 0 and "o%41" decodes to "oA". Event picks the column prefix, so a row with the other
  // prefix is found but yields empty values. Only the empty text counts as not found.
  struct Case {
    const char* What;
    std::string Text;
    bool Event, Found;
    const char *Owner, *Hash, *Info;
    int32_t Mask;
  } cases[] = {
      {"empty", "", true, false, "", "", "", 0},
      {"header only", "EVN_ID&EvnLockOWN_ID&\r\n", true, true, "", "", "", 0},
      {"no lock columns", "EVN_ID&\r\nx&\r\n", true, true, "", "", "", 0},
      {"mask not a number", "EvnLockAppMask&EvnLockOWN_ID&\r\nabc&o%41&\r\n", true, true, "oA", "", "", 0},
      {"short row", "EvnLockOWN_ID&EvnLockAppMask&EvnLockHash&\r\no&7\r\n", true, true, "o", "", "", 7},
      {"contact prefix", "ItmLockOWN_ID&ItmLockInfo&\r\nz&a%3D1&\r\n", false, true, "z", "", "a=1", 0},
      {"event prefix on a contact row", "ItmLockOWN_ID&\r\nz&\r\n", true, true, "", "", "", 0},
      {"broken escapes", "EvnLockHash&EvnLockInfo&\r\n%&%zz&\r\n", true, true, "", "%", "%zz", 0},
      {"no header end", "EvnLockOWN_ID&", true, true, "", "", "", 0},
  };
  for (const Case& c : cases) {
    // Filled with "x" so that a missing column must be seen to empty its output, not just leave it
    // alone.
    std::string owner = "x", hash = "x", info = "x";
    int32_t mask = 0;
    const bool found = ReadItemLock(c.Text, c.Event, owner, mask, hash, info);
    EXPECT_EQ(found, c.Found) << c.What;
    if (!found) continue;
    EXPECT_EQ(owner, c.Owner) << c.What;
    EXPECT_EQ(mask, c.Mask) << c.What;
    EXPECT_EQ(hash, c.Hash) << c.What;
    EXPECT_EQ(info, c.Info) << c.What;
  }
}

}  // namespace
}  // namespace gs
