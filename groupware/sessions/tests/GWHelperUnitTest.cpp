#include "groupware/sessions/GWHelperUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Components/Lib/ThreadLocks.h"
#include "db/StructureUnit.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "platform/DateTimeCore.h"

namespace gs {
namespace {

class GWHelperUnitTest : public ::testing::Test, public test::TSessionsFixture {};

TEST_F(GWHelperUnitTest, SessionAndGroupSessionIdsFindOneSession) {
  TGWSessionRef s = Make();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->SessionID.size(), 32u);
  EXPECT_EQ(s->SessionID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_DOUBLE_EQ(s->Expires, 1.0 / 6.0);
  const std::string& id = s->SessionID;
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string Lookup;
    bool Found;
  } cases[] = {
      {id, true},
      {"  " + id + " ", true},
      {id + "-" + std::string(32, 'a'), true},
      {" " + id + " -x-y", true},
      {id.substr(0, 31), false},
      {id + "0", false},
      // The table ignores case; the whole key must match.
      {upper == id ? "" : upper, false},
      {"-" + id, false},
      {"", false},
      {std::string(32, '0'), false},
  };
  for (const auto& c : cases) {
    TGWSessionRef found = GetSessionObject(c.Lookup, false, false);
    EXPECT_EQ(found.Get() == s.Get(), c.Found) << "'" << c.Lookup << "'";
    if (!c.Found) EXPECT_FALSE(found) << c.Lookup;
  }
}

TEST_F(GWHelperUnitTest, HandlesCountUpAndRemoveKeepsTheCallersObject) {
  TGWSessionRef a = Make();
  TGWSessionRef b = Make();
  EXPECT_EQ(b->SessionHandle, a->SessionHandle + 1);
  const std::string id = a->SessionID;
  TGWSessionRef removed = GetSessionObject(id, false, true);
  ASSERT_EQ(removed.Get(), a.Get());
  EXPECT_FALSE(GetSessionObject(id, false, false));
  EXPECT_FALSE(InTable(id));
  a.Reset();
  FMade.front().Reset();
  // Still valid for the caller that removed it.
  EXPECT_EQ(removed->SessionID, id);
}

TEST_F(GWHelperUnitTest, ExpiredSessionStaysValidWhileAnotherThreadUsesIt) {
  TGWSessionRef old = Make();
  const std::string oldID = old->SessionID;
  int32_t stale = 0;
  ASSERT_TRUE(TryDateTimeToFileDate(NowLocal() - 1.0, stale));
  old->SetTimeStamp(stale);
  std::promise<void> holding, dropped;
  std::future<void> droppedSeen = dropped.get_future();
  std::string seen;
  std::thread user([&, ref = old] {
    holding.set_value();
    droppedSeen.wait();
    seen = ref->SessionID + "|" + std::to_string(ref->GroupSessions.size());
  });
  holding.get_future().wait();
  old.Reset();
  FMade.clear();
  // Insertion compacts: the idle session leaves the table.
  TGWSessionRef fresh = Make();
  EXPECT_FALSE(InTable(oldID));
  EXPECT_FALSE(GetSessionObject(oldID, false, false));
  dropped.set_value();
  user.join();
  EXPECT_EQ(seen, oldID + "|0");
  EXPECT_TRUE(InTable(fresh->SessionID));
}

TEST_F(GWHelperUnitTest, FullTableDropsTheLeastRecentlyUsed) {
  TGWSessionTable& table = GWSessionTable();
  const int32_t savedMax = table.MaxItems();
  TGWSessionRef a = Make(), b = Make();
  int32_t older = 0, newer = 0;
  ASSERT_TRUE(TryDateTimeToFileDate(NowLocal() - 0.01, older));
  ASSERT_TRUE(TryDateTimeToFileDate(NowLocal() - 0.005, newer));
  a->SetTimeStamp(older);
  b->SetTimeStamp(newer);
  {
    TThreadLockGuard lock(0, "test");
    table.SetMaxItems(table.GetCount());  // full: the next insertion makes room
  }
  TGWSessionRef c = Make();
  EXPECT_FALSE(InTable(a->SessionID)) << "oldest dropped";
  EXPECT_TRUE(InTable(b->SessionID));
  EXPECT_TRUE(InTable(c->SessionID));
  // A lookup refreshes the stamp, so the looked-up session is kept next time.
  GetSessionObject(b->SessionID, false, false);
  TThreadLockGuard lock(0, "test");
  table.SetMaxItems(savedMax);
}

// Each insertion's scan keeps the stamps it converted: a stamp changed
// after one scan is converted again by the next, both ways.
TEST_F(GWHelperUnitTest, ExpiryReadsStampsChangedSinceTheLastScan) {
  TGWSessionRef a = Make(), b = Make();
  TGWSessionRef c = Make();  // a and b seen fresh
  int32_t stale = 0, fresh = 0;
  ASSERT_TRUE(TryDateTimeToFileDate(NowLocal() - 1.0, stale));
  a->SetTimeStamp(stale);
  b->SetTimeStamp(stale);
  TGWSessionRef d = Make();  // both seen stale
  EXPECT_FALSE(InTable(a->SessionID));
  EXPECT_FALSE(InTable(b->SessionID));
  EXPECT_TRUE(InTable(c->SessionID));
  c->SetTimeStamp(stale);
  ASSERT_TRUE(TryDateTimeToFileDate(NowLocal(), fresh));
  c->SetTimeStamp(fresh);  // back before any scan saw it stale
  d->SetTimeStamp(stale);
  TGWSessionRef e = Make();
  EXPECT_TRUE(InTable(c->SessionID));
  EXPECT_FALSE(InTable(d->SessionID));
  EXPECT_TRUE(InTable(e->SessionID));
}

TEST_F(GWHelperUnitTest, LookupsFollowEveryChangeOfTheTable) {
  TGWSessionTable& table = GWSessionTable();
  TGWSessionRef s = Make();
  const std::string id = s->SessionID;
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, id);
  // The table's reference stays with the object throughout: Delete and
  // FindDelete take entries out without releasing them.
  {
    TThreadLockGuard lock(0, "test");
    table.Delete(upper);  // the hash ignores case; so must the lookups
  }
  EXPECT_FALSE(InTable(id));
  EXPECT_FALSE(GetSessionObject(id, false, false));
  {
    TThreadLockGuard lock(0, "test");
    table.Add(upper, s.Get());
  }
  EXPECT_EQ(GetSessionObject(id, false, false).Get(), s.Get()) << "stored under another case of its id";
  EXPECT_FALSE(GetSessionObject(upper, false, false)) << "the id itself must match whole";
  {
    TThreadLockGuard lock(0, "test");
    for (TObject* object = table.FindFirst(); object; object = table.FindNext())
      if (object == s.Get()) {
        table.FindDelete();
        break;
      }
  }
  EXPECT_FALSE(InTable(id));
  EXPECT_FALSE(GetSessionObject(id, false, false));
  {
    TThreadLockGuard lock(0, "test");
    table.Add(id, s.Get());
  }
  EXPECT_EQ(GetSessionObject(id, false, false).Get(), s.Get());
}

// Keys fold ASCII letters alone, at any place of a key of any length: the
// bytes beside the letters ('@', '[', '`', '{') and those from 0x80 up stay
// as they are, so ids that differ only there name two sessions.
TEST_F(GWHelperUnitTest, TableKeysFoldOnlyASCIILetters) {
  TGWSessionTable& table = GWSessionTable();
  const auto visit = [&table](const std::string& key) {
    return table.Visit(key, [](TGWSessionCounter&) { return true; });
  };
  // The session's entry moves to a new id of its own.
  const auto rekey = [&table](TGWSessionObject& session, const std::string& id) {
    TThreadLockGuard lock(0, "test");
    table.Delete(session.SessionID);
    session.SessionID = id;
    table.Add(id, &session);
  };
  const std::pair<char, char> apart[] = {{'@', '`'}, {'[', '{'}, {'\xC1', '\xE1'}, {'\xDA', '\xFA'}};
  for (const size_t length : {5, 16, 31, 32, 47, 70}) {
    for (const size_t at : {size_t{1}, length / 2, length - 2}) {
      for (const auto& [a, b] : apart) {
        SCOPED_TRACE(testing::Message() << length << " at " << at << ": " << int(uint8_t(a)));
        std::string idA(length, 'k');
        idA[at] = a;
        std::string idB = idA;
        idB[at] = b;
        std::string upperA = idA;
        for (char& c : upperA)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        TGWSessionRef sa = Make(), sb = Make();
        rekey(*sa.Get(), idA);
        rekey(*sb.Get(), idB);
        EXPECT_EQ(visit(idA), sa.Get());
        EXPECT_EQ(visit(idB), sb.Get());
        EXPECT_EQ(visit(upperA), sa.Get());
      }
    }
  }
}

// Enough sessions that every shard's index grows and has long probe runs;
// expiry and removals take entries out of the middle of those runs, and
// every session left must still be found (and no removed one).
TEST_F(GWHelperUnitTest, IndexFollowsGrowthExpiryAndRemovals) {
  constexpr int kCount = 1000;
  int32_t stale = 0;
  ASSERT_TRUE(TryDateTimeToFileDate(NowLocal() - 1.0, stale));
  std::vector<TGWSessionRef> sessions;
  for (int i = 0; i < kCount; ++i) sessions.push_back(Make());
  for (int i = 0; i < kCount; i += 3) sessions[static_cast<size_t>(i)]->SetTimeStamp(stale);
  const int32_t before = GWSessionTable().GetCount();
  TGWSessionRef trigger = Make();  // insertion compacts
  EXPECT_EQ(GWSessionTable().GetCount(), before + 1 - (kCount + 2) / 3);
  const auto check = [&](const char* stage, auto gone) {
    for (int i = 0; i < kCount; ++i) {
      const TGWSessionRef& s = sessions[static_cast<size_t>(i)];
      const bool expected = !gone(i);
      EXPECT_EQ(GetSessionObject(s->SessionID, false, false).Get() == s.Get(), expected) << stage << " " << i;
      EXPECT_EQ(InTable(s->SessionID), expected) << stage << " " << i;
    }
  };
  check("expired", [](int i) { return i % 3 == 0; });
  for (int i = 1; i < kCount; i += 3)
    EXPECT_TRUE(GetSessionObject(sessions[static_cast<size_t>(i)]->SessionID, true, true));
  check("removed", [](int i) { return i % 3 != 2; });
  EXPECT_EQ(GetSessionObject(trigger->SessionID, false, false).Get(), trigger.Get());
}

// A lookup stamps the session it finds (by its id or a group session id)
// with the current time; one that finds nothing stamps nothing.
TEST_F(GWHelperUnitTest, LookupStampsTheSessionItFinds) {
  TGWSessionRef s = Make();
  const std::string id = s->SessionID;
  int32_t stale = 0;
  ASSERT_TRUE(TryDateTimeToFileDate(NowLocal() - 1.0, stale));
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, id);
  for (const std::string& lookup : {id, id + "-g1", " " + id + " -x"}) {
    s->SetTimeStamp(stale);
    s->SetLastAccess(0);
    EXPECT_FALSE(GetSessionObject(upper, false, false));
    EXPECT_FALSE(GetSessionObject(id + "0", false, false));
    EXPECT_EQ(s->TimeStamp(), stale) << "not found: not stamped";
    EXPECT_EQ(s->LastAccess(), 0);
    const TDateTime from = NowLocal();
    ASSERT_TRUE(GetSessionObject(lookup, false, false)) << lookup;
    const TDateTime to = NowLocal();
    EXPECT_GE(s->LastAccess(), from) << lookup;
    EXPECT_LE(s->LastAccess(), to) << lookup;
    int32_t expected = 0;
    ASSERT_TRUE(TryDateTimeToFileDate(s->LastAccess(), expected));
    EXPECT_EQ(s->TimeStamp(), expected) << lookup;
  }
}

// References count in the session's own counter: copies, moves and resets
// keep the count exact, and the last one frees the session.
TEST_F(GWHelperUnitTest, ReferencesCountExactly) {
  TGWSessionRef s = NewSessionObject();  // this one and the table's
  ASSERT_TRUE(s);
  const std::string id = s->SessionID;
  const auto count = [&] { return s->RefCounter()->RefCount.load(); };
  EXPECT_EQ(count(), 2);
  {
    TGWSessionRef copy = s;
    EXPECT_EQ(count(), 3);
    TGWSessionRef moved = std::move(copy);
    EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): a moved-from reference is empty
    EXPECT_EQ(moved.Get(), s.Get());
    EXPECT_EQ(count(), 3);
    TGWSessionRef found = GetSessionObject(id, false, false);
    EXPECT_EQ(count(), 4);
    found = moved;
    EXPECT_EQ(count(), 4);
    TGWSessionRef other = Make();
    found = other;
    moved.Reset();
    EXPECT_FALSE(moved);
    EXPECT_EQ(count(), 2);
  }
  EXPECT_EQ(count(), 2);
  std::unique_ptr<TWeakRef> weak = s->CreateWeakRef();
  TGWSessionRef removed = GetSessionObject(id, false, true);
  EXPECT_EQ(count(), 2) << "the table's reference given up, the remover's taken";
  s.Reset();
  EXPECT_EQ(weak->GetObj(), removed.Get());
  removed.Reset();
  EXPECT_EQ(weak->GetObj(), nullptr) << "the last reference freed it";
}

// Lookups race the removal of their session and the drop of every other
// reference: each finds the whole session or nothing, a found one stays
// valid while held, and the last holder frees it.
TEST_F(GWHelperUnitTest, LookupRacingARemovalKeepsItsSession) {
  for (int round = 0; round < 20; ++round) {
    TGWSessionRef s = NewSessionObject();
    ASSERT_TRUE(s);
    const std::string id = s->SessionID;
    std::unique_ptr<TWeakRef> weak = s->CreateWeakRef();
    std::atomic<bool> go{false}, removed{false};
    std::atomic<int> wrong{0}, foundAfter{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int k = 0; k < 200; ++k) {
          const bool wasRemoved = removed.load();
          if (TGWSessionRef found = GetSessionObject(id, false, false)) {
            if (wasRemoved) ++foundAfter;
            if (found->SessionID != id) ++wrong;
          }
        }
      });
    go = true;
    TGWSessionRef taken = GetSessionObject(id, false, true);
    removed = true;
    s.Reset();
    EXPECT_TRUE(taken);
    taken.Reset();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(foundAfter.load(), 0);
    EXPECT_EQ(weak->GetObj(), nullptr);
  }
}

// A session added again under a changed id is found by the new id only;
// the entry of the old one goes, so no later expiry meets it.
TEST_F(GWHelperUnitTest, SessionAddedAgainUnderANewId) {
  TGWSessionTable& table = GWSessionTable();
  TGWSessionRef s = Make();
  const std::string oldID = s->SessionID;
  const std::string newID = std::string(32, 'a');
  {
    TThreadLockGuard lock(0, "test");
    s->SessionID = newID;
    table.Add(newID, s.Get());
    table.Delete(oldID);  // the hash held it under both
  }
  EXPECT_FALSE(GetSessionObject(oldID, false, false));
  EXPECT_EQ(GetSessionObject(newID, false, false).Get(), s.Get());
  // Expiry now walks the index: the session goes once, with its new id.
  int32_t stale = 0;
  ASSERT_TRUE(TryDateTimeToFileDate(NowLocal() - 1.0, stale));
  s->SetTimeStamp(stale);
  Make();
  EXPECT_FALSE(InTable(newID));
  EXPECT_FALSE(GetSessionObject(newID, false, false));
  EXPECT_EQ(s->SessionID, newID) << "still held here";
}

// Lookups from several threads meet queued actions, removals and the drops
// of a full table; every queued action runs once or is still queued, and
// no lookup reaches a dropped session (ASan/TSan make the faults loud).
TEST_F(GWHelperUnitTest, LookupsRaceQueuesRemovalsAndDrops) {
  test::TSessionCallRecorder calls;
  TGWSessionTable& table = GWSessionTable();
  TGWSessionRef queued = Make();
  const std::string queuedID = queued->SessionID;
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) ids.push_back(NewSessionObject()->SessionID);  // the table's reference only
  int32_t savedMax = 0;
  {
    TThreadLockGuard lock(0, "test");
    savedMax = table.MaxItems();
    table.SetMaxItems(table.GetCount());  // each insertion drops one
  }
  constexpr size_t kQueued = 300;
  std::atomic<int> mismatched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (const std::string& id : ids)
          if (TGWSessionRef found = GetSessionObject(id, false, false); found && found->SessionID != id) ++mismatched;
        GetSessionObject(queuedID, false, false);
      }
    });
  threads.emplace_back([&] {
    for (size_t i = 0; i < kQueued; ++i) AddDeferredAction(*queued.Get(), datHolidays, "");
  });
  std::vector<TGWSessionRef> added;
  for (int i = 0; i < 32; ++i) added.push_back(NewSessionObject());
  for (int i = 0; i < 16; ++i) GetSessionObject(ids[i], true, true);
  for (std::thread& t : threads) t.join();
  {
    TThreadLockGuard lock(0, "test");
    table.SetMaxItems(savedMax);
  }
  for (const std::string& id : ids) GetSessionObject(id, true, true);
  for (TGWSessionRef& s : added) GetSessionObject(s->SessionID, true, true);
  GetSessionObject(queuedID, false, false);  // runs what is left, unless the session was dropped
  EXPECT_EQ(mismatched.load(), 0);
  EXPECT_EQ(calls.CallsOf("ReleaseHolidays").size() + queued->DeferredActions.size(), kQueued);
}

TEST_F(GWHelperUnitTest, DeferredActionsRunInOrderAndLogoutStopsTheRest) {
  test::TSessionCallRecorder calls;
  TGWSessionRef s = Make();
  const std::string id = s->SessionID;
  AddDeferredAction(*s.Get(), datSubscribe, "");
  AddDeferredAction(*s.Get(), datUnsubscribe, "g1;Work%20Plans");
  AddDeferredAction(*s.Get(), datHolidays, "");
  AddDeferredAction(*s.Get(), datLogout, "");
  AddDeferredAction(*s.Get(), datTags, "g2");
  EXPECT_FALSE(GetSessionObject(id, false, false));
  EXPECT_EQ(calls.Calls(), (std::vector<std::string>{"OpenGroup(" + id + "|*|3)",
                                                     "CloseSubscribed(" + id + "|g1;Work%20Plans)",
                                                     "ReleaseHolidays(" + id + ")"}));
  EXPECT_FALSE(InTable(id));
  EXPECT_EQ(s->SessionID, id) << "the caller's reference still holds it";
}

TEST_F(GWHelperUnitTest, RemoveDropsActionsAndIgnoringSessionsGetNone) {
  test::TSessionCallRecorder calls;
  TGWSessionRef a = Make(), b = Make();
  AddDeferredAction(*a.Get(), datTags, "g1");
  b->IgnoreDeferredActions = true;
  AddDeferredAction(*b.Get(), datLogout, "");
  EXPECT_TRUE(b->DeferredActions.empty());
  EXPECT_TRUE(GetSessionObject(b->SessionID, false, false));
  EXPECT_TRUE(GetSessionObject(a->SessionID, false, true));
  EXPECT_TRUE(calls.Calls().empty());
  AddDeferredAction(*b.Get(), datTags, "g1");  // still ignored
  GetSessionObject(b->SessionID, false, false);
  EXPECT_TRUE(calls.Calls().empty());
}

TEST_F(GWHelperUnitTest, MeetingSessionsAndGroupLookups) {
  TGWSessionRef s = Make();
  s->SetMeetingSession(true);
  EXPECT_FALSE(GetSessionObject(s->SessionID, false, false));
  EXPECT_EQ(s->LastError, kGWErrRights);
  EXPECT_TRUE(GetSessionObject(s->SessionID, true, false));
  s->SetMeetingSession(false);

  test::TSessionsFixture::AddGroup(*s.Get(), "aa", "g1");
  AddGroup(*s.Get(), "bb", "g2").GroupType = gtFolder;
  AddGroup(*s.Get(), "cc", "g1").GroupType = gtFolder;
  TGroupSession& global = AddGroup(*s.Get(), "dd", "g3");
  global.GroupGlobal = true;
  EXPECT_EQ(FindGroupIndex("g1", *s.Get()), 0);
  EXPECT_EQ(FindGroupIndex("g9", *s.Get()), -1);
  EXPECT_TRUE(IsGlobalGroupOpen(*s.Get(), "g3"));
  EXPECT_FALSE(IsGlobalGroupOpen(*s.Get(), "g1"));

  TGWSessionRef found;
  int32_t index = -1;
  EXPECT_TRUE(GetGroupSession(s->SessionID + "-cc", found, index));
  EXPECT_EQ(found.Get(), s.Get());
  EXPECT_EQ(index, 2);
  s->LastError = 0;
  EXPECT_FALSE(GetGroupSession(s->SessionID + "-zz", found, index));
  EXPECT_EQ(found.Get(), s.Get()) << "the session stays set";
  EXPECT_EQ(s->LastError, kGWErrGroupSession);
  EXPECT_FALSE(GetGroupSession(std::string(32, 'f') + "-aa", found, index));
  EXPECT_FALSE(found);
}

TEST_F(GWHelperUnitTest, FileAccessLock) {
  TGWSessionRef a = Make(), b = Make();
  const std::string file = "/attachments/g1/e1/report.pdf";
  ASSERT_TRUE(FileAccessLock(*a.Get(), file, 0));
  EXPECT_FALSE(FileAccessLock(*a.Get(), "/other", 0));
  EXPECT_EQ(a->LastError, kGWErrFileLockHeld);
  EXPECT_EQ(a->FLockedFile, file);
  // Another session times out on the held name but takes another one.
  EXPECT_FALSE(FileAccessLock(*b.Get(), file, 30));
  EXPECT_NE(b->LastError, kGWErrFileLockHeld);
  EXPECT_TRUE(FileAccessLock(*b.Get(), "/other", 0));
  FileAccessUnLock(*b.Get());
  EXPECT_TRUE(b->FLockedFile.empty());
  // The session's end releases its lock.
  GetSessionObject(a->SessionID, false, true);
  a.Reset();
  FMade.front().Reset();
  EXPECT_TRUE(FileAccessLock(*b.Get(), file, 0));
  FileAccessUnLock(*b.Get());
}

TEST_F(GWHelperUnitTest, MeetingAccessCodes) {
  test::TSessionCallRecorder calls;
  TMailServer saved = MailServer();
  MailServer().Set(TMailServer::MeetingEnabled, true);
  PublishGroupwareSessionsSettings(MailServer());
  TGWSessionObject user, super, member;
  super.Super = true;
  member.MeetingAllowed = true;
  const struct {
    const TGWSessionObject* Session;
    std::string ID;
    int32_t Mode;
    int32_t Code;  // 0: allowed
  } cases[] = {
      {&member, "123456789", 0, 0},
      {&super, "123456789", mamOnlySuper, 0},
      {&member, "", 0, kMeetingAccessNotFound},
      {&member, "", mamAllowEmptyID, 0},
      {&member, "123@other.example", 0, kMeetingAccessRemote},
      {&member, "123@other.example", mamAllowRemote, 0},
      {&member, "123456789", mamOnlySuper, kMeetingAccessOnlySuper},
      {&user, "123456789", 0, kMeetingAccessNotAllowed},
  };
  for (const auto& c : cases) {
    int32_t code = 0;
    EXPECT_EQ(AuthenticateMeeting(*c.Session, c.ID, code, c.Mode), c.Code == 0) << c.ID << " " << c.Mode;
    EXPECT_EQ(code, c.Code) << c.ID << " " << c.Mode;
  }
  EXPECT_EQ(calls.CallsOf("SplitId").size(), 6u) << "split unless empty-refused or remote allowed";
  // Meetings off, or no meeting service: 111.
  for (bool enabled : {false, true}) {
    MailServer().Set(TMailServer::MeetingEnabled, enabled);
    PublishGroupwareSessionsSettings(MailServer());
    const TGWMeetingCalls* served = enabled ? SetGWMeetingCalls(nullptr) : nullptr;
    int32_t code = 0;
    EXPECT_FALSE(CheckMeetingAccess("123", code, 0));
    EXPECT_EQ(code, kMeetingAccessDisabled);
    if (served) SetGWMeetingCalls(served);
  }
  MailServer() = saved;
  PublishGroupwareSessionsSettings(MailServer());
}

// ---- virtual folders on the groupware database ---------------------------------------

class VirtualFolderTest : public test::TSessionDBFixture, public test::TSessionsFixture {};

TEST_P(VirtualFolderTest, ItemsRedirectToTheirMemberFolder) {
  Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass) VALUES ('e1', 'g1', 'Work', 'E')");
  Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass) VALUES ('e2', 'g1', 'Home', 'E')");
  Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass) VALUES ('e1', 'g2', 'Work', 'C')");
  TGWSessionRef s = Make();
  TGroupSession& virt = AddGroup(*s.Get(), "v", "g1");
  virt.VirtualFolder = true;
  virt.FolderType = CalendarDefinition("EVENTCLASSEVENT");
  virt.Folders = {{"Work", "g2", s->SessionID + "-m0"}, {"Work", "g1", s->SessionID + "-m1"}};
  AddGroup(*s.Get(), "m0", "g2");
  AddGroup(*s.Get(), "m1", "g1");

  TGWSessionRef session = s;
  int32_t index = 0;
  ASSERT_TRUE(ResolveVirtualFolderItem(session, index, "e1"));
  EXPECT_EQ(index, 2) << "the event table's row, not the contact";
  // The second call for the item asks no database: the row is gone by now.
  Exec("DELETE FROM GW_Events WHERE EVN_ID = 'e1'");
  session = s;
  index = 0;
  ASSERT_TRUE(ResolveVirtualFolderItem(session, index, "e1"));
  EXPECT_EQ(index, 2);
  ClearItemCache(*s.Get(), "e1");
  session = s;
  index = 0;
  EXPECT_FALSE(ResolveVirtualFolderItem(session, index, "e1"));

  const struct {
    std::string Item;
    int32_t Index;
  } refused[] = {{"e2", 0}, {"missing", 0}, {"x' OR '1'='1", 0}, {"", 0}, {"e2", 1}, {"e2", 7}};
  for (const auto& r : refused) {
    session = s;
    index = r.Index;
    EXPECT_FALSE(ResolveVirtualFolderItem(session, index, r.Item)) << r.Item;
    EXPECT_EQ(index, r.Index);
  }

  // A member whose group session was closed no longer serves the item.
  Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass) VALUES ('e3', 'g1', 'Work', 'E')");
  s->GroupSessions.pop_back();
  session = s;
  index = 0;
  EXPECT_FALSE(ResolveVirtualFolderItem(session, index, "e3"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, VirtualFolderTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace
}  // namespace gs
