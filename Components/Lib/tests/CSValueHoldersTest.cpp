/*
 * Exercises the value holders of MiscUnit and the table of named locks, from one thread and from
 * several. TestSet has to return true just when it changes the value, which lets callers use it as
 * a one-time gate. The named-lock tests cover exclusion, matching without case and the removal of
 * entries that nobody holds any more.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/MiscUnit.h"

namespace gs {
namespace {

using namespace std::chrono_literals;

TEST(CSValueHolders, TestSetOfABooleanHasOneWinner) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    TCSBoolean flag;
    std::atomic<int> winners{0};
    // Holds the threads back until all are started, so that their TestSet calls are likely to
    // overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (flag.TestSet()) winners.fetch_add(1);
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(flag.Value());
  }
}

TEST(CSValueHolders, PlainAndValueConstructors) {
  TCSinteger zero;
  EXPECT_EQ(zero.Value(), 0);
  TCSAnsiString text("abc");
  EXPECT_EQ(text.Value(), "abc");
  text.SetValue("x");
  EXPECT_EQ(text.Value(), "x");
  EXPECT_FALSE(TCSBoolean().Value());
}

TEST(CSValueHolders, StringTestSetIsCaseSensitive) {
  TCSAnsiString holder("abc");
  EXPECT_FALSE(holder.TestSet("abc"));
  EXPECT_TRUE(holder.TestSet("ABC"));
  EXPECT_EQ(holder.Value(), "ABC");
}

// CaptureLog is a plain function and has no other place for its calls; a test clears this before
// use.
std::vector<std::pair<TObject*, std::string>> gLogged;
void CaptureLog(TObject* sender, const std::string& msg) { gLogged.emplace_back(sender, msg); }

TEST(CSValueHolders, IntegerTestSetLogsOnlyAChange) {
  gLogged.clear();
  TCSinteger holder(5);
  holder.SetOnLog(CaptureLog);
  EXPECT_FALSE(holder.TestSet(5));
  EXPECT_TRUE(gLogged.empty());
  // Moves the holder off 5 without a log entry, so the single entry counted below belongs to the
  // TestSet that follows.
  holder.SetValue(4);
  EXPECT_TRUE(holder.TestSet(5));
  ASSERT_EQ(gLogged.size(), 1u);
  EXPECT_EQ(gLogged[0].first, &holder);
  EXPECT_EQ(gLogged[0].second, "Critical section (TCSinteger), new integer value: 5");
  EXPECT_EQ(holder.Value(), 5);
}

TEST(CSValueHolders, NamedLocksMatchWithoutCaseAndVanishWhenFree) {
  TCSAnsiStringList table;
  table.Lock("Box");
  EXPECT_TRUE(table.Locked("box"));

  std::atomic<bool> secondHas{false}, otherHas{false};
  std::thread second([&] {
    table.Lock("box");  // waits for the first holder
    secondHas = true;
    std::this_thread::sleep_for(20ms);
    table.Unlock("box");
  });
  // Another name is free meanwhile, even while "box" has a waiter.
  std::thread other([&] {
    table.Lock("Other");
    otherHas = true;
    table.Unlock("Other");
  });
  other.join();
  EXPECT_TRUE(otherHas.load());
  // Gives the second thread time to reach its blocking Lock. A slow start cannot fail the check,
  // because secondHas stays false as long as "Box" is held.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(secondHas.load());
  table.Unlock("Box");
  second.join();
  EXPECT_TRUE(secondHas.load());
  EXPECT_FALSE(table.Locked("box"));
  EXPECT_FALSE(table.Locked("Other"));
  EXPECT_EQ(table.Value()->Count(), 0);
  table.Unlock("unknown");  // ignored
}

TEST(CSValueHolders, NamedLockIsExclusive) {
  TCSAnsiStringList table;
  int inside = 0, maxInside = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        table.Lock(i % 2 ? "NAME" : "name");
        // Both counters are plain ints guarded by nothing but the named lock; two holders at once
        // could push inside to 2.
        maxInside = std::max(maxInside, ++inside);
        --inside;
        table.Unlock("Name");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside, 1);
  EXPECT_FALSE(table.Locked("name"));
}

TEST(CSValueHolders, TableFreesHeldEntriesOnDestruction) {
  // An entry that reports its own end.
  class TCountedEntry : public TCSinteger {
  public:
    explicit TCountedEntry(int& freed) : TCSinteger(1), FFreed(freed) {}
    ~TCountedEntry() override { ++FFreed; }

  private:
    int& FFreed;
  };
  int freed = 0;
  auto table = std::make_unique<TCSAnsiStringList>();
  table->Value()->AddObject("held", new TCountedEntry(freed));  // an entry still listed
  table->Value()->AddObject("other", new TCountedEntry(freed));
  // No Unlock came for these entries, so the table's destructor has to delete both.
  table.reset();
  EXPECT_EQ(freed, 2);
}

}  // namespace
}  // namespace gs
