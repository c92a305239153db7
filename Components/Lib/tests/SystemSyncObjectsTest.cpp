#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "platform/DateTimeCore.h"
#include "platform/RuntimeFolder.h"
#include "Components/Lib/SystemSyncObjects.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using std::chrono::milliseconds;
using TClock = std::chrono::steady_clock;

int64_t MsSince(TClock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(TClock::now() - start).count();
}

// A thread that waits for a mutex, notes when it has it and gives it back.
class TMutexProbe {
public:
  explicit TMutexProbe(TSystemProcessMutex& mutex)
      : FThread([this, &mutex] {
          mutex.Lock();
          FGot = true;
          mutex.Unlock();
        }) {}
  ~TMutexProbe() { FThread.join(); }
  // Whether it got the mutex within about `ms` milliseconds.
  bool GotWithin(int ms) {
    for (int i = 0; i < ms && !FGot; ++i) std::this_thread::sleep_for(milliseconds(1));
    return FGot;
  }

private:
  std::atomic<bool> FGot{false};
  std::thread FThread;
};

// A peer process driven over two pipes: it runs `hold` when started, tells
// the parent, waits for the word to go on, runs `release` and exits.
class TPeer {
public:
  TPeer(const std::function<void()>& hold, const std::function<void()>& release) {
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) throw std::runtime_error("pipe");
    FPid = fork();
    if (FPid == 0) {
      close(toChild[1]);
      close(toParent[0]);
      hold();
      char c = 'h';
      (void)!write(toParent[1], &c, 1);
      if (read(toChild[0], &c, 1) == 1 && c == 'g') release();
      _exit(0);  // a 'k' (or a closed pipe) leaves without releasing
    }
    close(toChild[0]);
    close(toParent[1]);
    FToChild = toChild[1];
    FFromChild = toParent[0];
    char c = 0;
    if (read(FFromChild, &c, 1) != 1) throw std::runtime_error("peer did not start");
  }
  ~TPeer() {
    Finish('k');
    close(FToChild);
    close(FFromChild);
  }
  // 'g': release and exit; 'k': exit holding (the kernel drops the lock).
  void Finish(char word) {
    if (FPid <= 0) return;
    (void)!write(FToChild, &word, 1);
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
  }

private:
  pid_t FPid = -1;
  int FToChild = -1;
  int FFromChild = -1;
};

TEST(DirectoryLock, ExcludesAnotherProcessUntilLeaveOrDeath) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/";
  {
    TDirectoryLock* held = nullptr;
    TPeer peer([&] { held = new TDirectoryLock(path, "", "peer"), held->Enter(true); },
               [&] { held->Leave(), delete held; });
    TDirectoryLock mine(path, "", "mine");
    EXPECT_FALSE(mine.Enter(false));
    std::thread release([&] {
      std::this_thread::sleep_for(milliseconds(150));
      peer.Finish('g');
    });
    const auto start = TClock::now();
    EXPECT_TRUE(mine.Enter(true));
    EXPECT_GE(MsSince(start), 140);
    EXPECT_LT(MsSince(start), 1500);
    release.join();
    mine.Leave();
  }
  {
    TDirectoryLock* held = nullptr;
    TPeer peer([&] { held = new TDirectoryLock(path, "", "peer"), held->Enter(true); }, [] {});
    TDirectoryLock mine(path, "", "mine");
    EXPECT_FALSE(mine.Enter(false));
    peer.Finish('k');  // dies holding it
    EXPECT_TRUE(mine.Enter(false));
    mine.Leave();
  }
}

TEST(DirectoryLock, FileNameAndInProcessExclusion) {
  test::TempDir dir;
  TDirectoryLock a(dir.Path() + "\\", "", "a");
  EXPECT_EQ(a.LockFileName(), dir.Path() + "/dir.lock");
  TDirectoryLock named(dir / "data.txt", "", "n");
  EXPECT_EQ(named.LockFileName(), dir.Path() + "/data.txtdir.lock");

  ASSERT_TRUE(a.Enter(false));
  struct stat st {};
  EXPECT_EQ(stat((dir / "dir.lock").c_str(), &st), 0);
  TDirectoryLock b(dir.Path() + "/", "", "b");
  EXPECT_FALSE(b.Enter(false));  // another open of the file, same process
  std::atomic<bool> bHeld{false};
  std::thread waiter([&] {
    bHeld = b.Enter(true);
    b.Leave();
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(bHeld);
  a.Leave();
  waiter.join();
  EXPECT_TRUE(bHeld);
  a.Leave();  // leaving a lock not held does nothing
  {
    TDirectoryLock dropped(dir.Path() + "/", "", "d");
    ASSERT_TRUE(dropped.Enter(false));
  }  // freed while held: the lock goes with it
  EXPECT_TRUE(a.Enter(false));
  a.Leave();

  TDirectoryLock missing(dir / "no/such/folder/", "", "m");
  EXPECT_FALSE(missing.Enter(false));
}

// The holder may enter again; the entries nest, the file stays locked until
// the last Leave, and then another thread gets the same object.
TEST(DirectoryLock, HolderReentryNests) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/";
  TDirectoryLock lock(path, "", "nested");
  TDirectoryLock other(path, "", "other");
  const auto otherGets = [&](TDirectoryLock& l) {
    bool got = false;
    std::thread t([&] {
      got = l.Enter(false);
      if (got) l.Leave();
    });
    t.join();
    return got;
  };
  ASSERT_TRUE(lock.Enter(true));
  ASSERT_TRUE(lock.Enter(true));
  ASSERT_TRUE(lock.Enter(false));
  lock.Leave();
  lock.Leave();
  EXPECT_FALSE(otherGets(other)) << "the file must stay locked until the last Leave";
  EXPECT_FALSE(otherGets(lock));
  lock.Leave();
  EXPECT_TRUE(otherGets(other));
  EXPECT_TRUE(otherGets(lock)) << "balanced Leave calls must free the object for other threads";

  // Leave on a thread that does not hold it changes nothing.
  ASSERT_TRUE(lock.Enter(false));
  std::thread([&] { lock.Leave(); }).join();
  EXPECT_FALSE(otherGets(other));
  lock.Leave();
  EXPECT_TRUE(otherGets(other));
}

// Freed while held (even nested): the file lock goes with it, on this
// thread's object and for objects of other threads.
TEST(DirectoryLock, FreedWhileHeldReleasesTheFile) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/";
  std::thread([&] {
    TDirectoryLock held(path, "", "held");
    ASSERT_TRUE(held.Enter(true));
    ASSERT_TRUE(held.Enter(true));
  }).join();
  TDirectoryLock next(path, "", "next");
  EXPECT_TRUE(next.Enter(false));
  next.Leave();
}

TEST(PoolSemaphore, LimitHandOverAndTimeOut) {
  TPoolSemaphore sem;
  EXPECT_TRUE(sem.Enter(0));  // unlimited
  sem.Leave();
  ASSERT_TRUE(sem.SetLimit(2));
  EXPECT_TRUE(sem.SetLimit(5));
  EXPECT_EQ(sem.Counter(), 2);
  EXPECT_TRUE(sem.Enter(0));
  EXPECT_TRUE(sem.Enter(0));
  EXPECT_EQ(sem.Counter(), 0);

  // A third waits and gets the slot handed over; the counter stays at 0.
  std::atomic<bool> third{false};
  std::thread waiter([&] { third = sem.Enter(0); });
  while (sem.InsideCounter() < 3) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_FALSE(third);
  const double before = NowLocal();
  sem.Leave();
  waiter.join();
  EXPECT_TRUE(third);
  EXPECT_EQ(sem.Counter(), 0);
  EXPECT_EQ(sem.MaxConcurentCount(), 3);

  // That wait (over 20 ms) is in this minute's statistics.
  const double after = NowLocal();
  const auto slot = [&](double t) {
    return sem.MaxWaitingTimeAt(static_cast<int32_t>((t - std::floor(t)) * 1440), static_cast<int32_t>(t));
  };
  EXPECT_GE(std::max(slot(before), slot(after)), 21);

  // No free slot: a time-out after about 50 ms leaves no trace.
  const int32_t inside = sem.InsideCounter();
  const auto start = TClock::now();
  EXPECT_FALSE(sem.Enter(50));
  EXPECT_GE(MsSince(start), 45);
  EXPECT_EQ(sem.InsideCounter(), inside);
  sem.Leave();
  sem.Leave();
  EXPECT_EQ(sem.Counter(), 2);
  EXPECT_EQ(sem.ProcessedCounter(), 4);
  EXPECT_EQ(sem.GetMaxWaitingTime(0), 0);
  EXPECT_EQ(sem.GetWaitingTimeLog(0), "");
}

TEST(PoolSemaphore, WaitingTimeLogFormat) {
  TPoolSemaphore sem;
  const std::string log = sem.GetWaitingTimeLog(3);
  // Three items "hh:mm=0ms. ", oldest first.
  ASSERT_EQ(log.size(), 3 * std::string("00:00=0ms. ").size()) << log;
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(log.substr(i * 11 + 5, 6), "=0ms. ") << log;
}

TEST(PoolSemaphore, ManyThreadsNeverExceedTheLimit) {
  TPoolSemaphore sem;
  sem.SetLimit(3);
  std::atomic<int> inside{0}, worst{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(sem.Enter(0));
        const int now = ++inside;
        int seen = worst.load();
        while (now > seen && !worst.compare_exchange_weak(seen, now)) {
        }
        --inside;
        sem.Leave();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(worst.load(), 3);
  EXPECT_EQ(sem.Counter(), 3);
  EXPECT_EQ(sem.InsideCounter(), 0);
}

// Time-outs, waits without limit and hand-offs mixed: no slot is lost or
// made up, nobody is left in the queue and no counter drifts.
TEST(PoolSemaphore, CountsStaySoundUnderContentionAndTimeOuts) {
  TPoolSemaphore sem;
  sem.SetLimit(2);
  std::atomic<int> inside{0}, worst{0}, entered{0}, timedOut{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Every third entry waits without limit: a lost wake-up hangs here.
        if (!sem.Enter((i + t) % 3 == 0 ? 0 : 1)) {
          ++timedOut;
          continue;
        }
        ++entered;
        const int now = ++inside;
        int seen = worst.load();
        while (now > seen && !worst.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        --inside;
        sem.Leave();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(worst.load(), 2);
  EXPECT_GT(timedOut.load(), 0);
  EXPECT_EQ(sem.ProcessedCounter(), entered.load());
  EXPECT_EQ(sem.Counter(), 2);
  EXPECT_EQ(sem.InsideCounter(), 0);
  EXPECT_EQ(sem.WaitingCounter(), 0);
  EXPECT_GE(sem.MaxConcurentCount(), 3);
  EXPECT_LE(sem.MaxConcurentCount(), 8);
  // Back to plain counting: two at once, the third times out.
  EXPECT_TRUE(sem.Enter(10));
  EXPECT_TRUE(sem.Enter(10));
  EXPECT_FALSE(sem.Enter(10));
  sem.Leave();
  sem.Leave();
}

// Running threads may take a freed slot ahead of a queued one, but not for
// ever: once it has waited a millisecond, slots are handed to it.
TEST(PoolSemaphore, QueuedThreadIsServedDespiteConstantBarging) {
  TPoolSemaphore sem;
  sem.SetLimit(1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> bargers;
  for (int t = 0; t < 3; ++t) {
    bargers.emplace_back([&] {
      while (!stop) {
        if (!sem.Enter(1000)) continue;
        // Hold the slot a moment, then give it back and ask again at once.
        const auto until = TClock::now() + std::chrono::microseconds(300);
        while (TClock::now() < until) {
        }
        sem.Leave();
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(20));
  int served = 0;
  int64_t longest = 0;
  for (; served < 40 && longest < 250; ++served) {
    const auto asked = TClock::now();
    if (!sem.Enter(5000)) break;
    longest = std::max(longest, MsSince(asked));
    sem.Leave();
    // Away for a while, so the next round queues behind the bargers again.
    std::this_thread::sleep_for(milliseconds(2));
  }
  stop = true;
  for (auto& t : bargers) t.join();
  EXPECT_EQ(served, 40);
  EXPECT_LT(longest, 250);
  EXPECT_EQ(sem.Counter(), 1);
  EXPECT_EQ(sem.InsideCounter(), 0);
}

TEST(XORLock, SidesExcludeEachOther) {
  TXORLock lock;
  EXPECT_TRUE(lock.Enter(txFirst, false));
  EXPECT_TRUE(lock.Enter(txFirst, false));
  EXPECT_FALSE(lock.Enter(txSecond, false));
  std::atomic<bool> second{false};
  std::thread waiter([&] { second = lock.Enter(txSecond, true); });
  std::this_thread::sleep_for(milliseconds(30));
  lock.Leave(txFirst);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(second);  // one first-side holder is left
  lock.Leave(txFirst);
  waiter.join();
  EXPECT_TRUE(second);
  EXPECT_FALSE(lock.Enter(txFirst, false));
  lock.Leave(txSecond);
  EXPECT_TRUE(lock.Enter(txFirst, false));
  lock.Leave(txFirst);
}

TEST(ReadersWriterLock, TryFormsSeeTheHolders) {
  TReadersWriterLock rw;
  rw.ReaderEnter();
  EXPECT_TRUE(rw.TryReaderEnter());
  EXPECT_FALSE(rw.TryWriterEnter());
  rw.ReaderLeave();
  rw.ReaderLeave();
  rw.WriterEnter();
  const auto elsewhere = [&](auto tryEnter) {
    bool got = false;
    std::thread([&] { got = tryEnter(); }).join();
    return got;
  };
  EXPECT_FALSE(elsewhere([&] { return rw.TryReaderEnter(); }));
  EXPECT_FALSE(elsewhere([&] { return rw.TryWriterEnter(); }));
  EXPECT_FALSE(rw.TryReaderEnter());
  // The writer itself may enter again, waiting or not; the entries nest.
  rw.WriterEnter();
  EXPECT_TRUE(rw.TryWriterEnter());
  rw.WriterLeave();
  rw.WriterLeave();
  EXPECT_FALSE(elsewhere([&] { return rw.TryWriterEnter(); }));
  rw.WriterLeave();
  bool writer = false;
  std::thread([&] {
    writer = rw.TryWriterEnter();
    if (writer) rw.WriterLeave();
  }).join();
  EXPECT_TRUE(writer);
  EXPECT_TRUE(rw.TryReaderEnter());
  rw.ReaderLeave();

  // Writers exclude each other and readers, under contention.
  int shared = 0;
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          rw.WriterEnter();
          const int seen = shared;
          shared = seen + 1;
          if (shared != seen + 1) broken = true;
          rw.WriterLeave();
        } else {
          rw.ReaderEnter();
          const int a = shared;
          std::this_thread::yield();
          if (shared != a) broken = true;
          rw.ReaderLeave();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(broken);
  EXPECT_EQ(shared, 600);
}

TEST(SystemProcessMutex, ExcludesThreadsAndProcesses) {
  test::TempDir dir;
  SetRuntimeFolder(dir.Path() + "/run");
  EXPECT_EQ(TSystemProcessMutex::LockFilePath("Global\\TarnvekDbLockMutex"),
            dir.Path() + "/run/TarnvekDbLockMutex.mutex");
  // Every name has its own file: nothing is folded onto a plain character.
  const struct {
    const char* name;
    const char* file;
  } files[] = {
      {"a/../b", "a%2F..%2Fb"}, {"a_b", "a_b"},   {"a b", "a%20b"},          {"a%20b", "a%2520b"},
      {"..", "%2E."},           {".x", "%2Ex"},  {"Local\\x", "x"},       {"x\\y", "x%5Cy"},
      {"\xE4", "%E4"},
  };
  for (const auto& f : files)
    EXPECT_EQ(TSystemProcessMutex::LockFilePath(f.name), dir.Path() + "/run/" + f.file + ".mutex") << f.name;
  EXPECT_EQ(TSystemProcessMutex::LockFilePath(std::string(300, '/')), "");

  TSystemProcessMutex mutex("Global\\TestMutex");
  ASSERT_NE(mutex.Handle(), 0u);
  struct stat st {};
  ASSERT_EQ(stat((dir.Path() + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  {
    TSystemProcessMutex* peerMutex = nullptr;
    TPeer peer([&] { peerMutex = new TSystemProcessMutex("Global\\TestMutex"), peerMutex->Lock(); },
               [&] { peerMutex->Unlock(), delete peerMutex; });
    std::thread release([&] {
      std::this_thread::sleep_for(milliseconds(100));
      peer.Finish('g');
    });
    const auto start = TClock::now();
    mutex.Lock();
    EXPECT_GE(MsSince(start), 90);
    release.join();
  }
  // Held here (recursively), so another thread of this process waits.
  mutex.Lock();
  {
    TMutexProbe other(mutex);
    mutex.Unlock();
    EXPECT_FALSE(other.GotWithin(30));
    mutex.Unlock();
    EXPECT_TRUE(other.GotWithin(2000));
  }

  SetRuntimeFolder(dir.Path() + "/missing/run");
  TSystemProcessMutex broken("Global\\X");
  EXPECT_EQ(broken.Handle(), 0u);
  broken.Lock();  // does nothing
  broken.Unlock();
  SetRuntimeFolder(test::SuiteRuntimeFolder());
}

}  // namespace
}  // namespace gs

namespace gs {
namespace {

// Two objects of one name are one mutex: its owner takes it again through the
// second, another thread waits for both; names with a shared plain form do not
// collide.
TEST(SystemProcessMutex, OneNameOneMutexPerThread) {
  test::TempDir dir;
  SetRuntimeFolder(dir.Path() + "/run");
  {
    TSystemProcessMutex first("Global\\Shared");
    TSystemProcessMutex second("Global\\Shared");
    TSystemProcessMutex slash("a/b");
    TSystemProcessMutex underscore("a_b");
    first.Lock();
    second.Lock();  // the owner again, through another object
    {
      TMutexProbe other(second);
      first.Unlock();
      EXPECT_FALSE(other.GotWithin(30));
      second.Unlock();
      EXPECT_TRUE(other.GotWithin(2000));
    }

    slash.Lock();
    {
      TMutexProbe other(underscore);
      EXPECT_TRUE(other.GotWithin(1000)) << "\"a/b\" and \"a_b\" are different mutexes";
      slash.Unlock();
    }

    // An unlock by a thread that does not own it changes nothing.
    first.Lock();
    std::thread([&] { second.Unlock(); }).join();
    {
      TMutexProbe other(first);
      EXPECT_FALSE(other.GotWithin(30));
      first.Unlock();
      EXPECT_TRUE(other.GotWithin(2000));
    }
  }
  SetRuntimeFolder(test::SuiteRuntimeFolder());
}

// A thread that ends while holding the mutex (nested) abandons it: the next
// thread takes it over.
TEST(SystemProcessMutex, AbandonedByAnEndedThread) {
  test::TempDir dir;
  SetRuntimeFolder(dir.Path() + "/run");
  {
    TSystemProcessMutex mutex("Global\\Abandoned");
    std::thread([&] {
      mutex.Lock();
      mutex.Lock();
    }).join();
    {
      TMutexProbe taker(mutex);
      EXPECT_TRUE(taker.GotWithin(1000)) << "an ended owner must not block the name for ever";
    }
    mutex.Lock();
    mutex.Unlock();
  }
  SetRuntimeFolder(test::SuiteRuntimeFolder());
}

TEST(SyncObjHash, EventItemsTimeOutAndVanishAfterUnlock) {
  TSyncObjHash table(sohEvent);
  table.Lock("a");
  std::atomic<bool> got{true};
  int64_t waited = 0;
  std::thread other([&] {
    const auto start = std::chrono::steady_clock::now();
    got = table.TryLock("A", 10);  // names ignore case
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  });
  other.join();
  EXPECT_FALSE(got);
  EXPECT_GE(waited, 9);
  EXPECT_EQ(table.Count(), 1);
  EXPECT_TRUE(table.TryLock("b", 10));
  table.Unlock("a");
  table.Unlock("b");
  table.Unlock("unknown");
  EXPECT_EQ(table.Count(), 0);
}

TEST(SyncObjHash, CriticalSectionItems) {
  TSyncObjHash table(sohCs);
  EXPECT_THROW(
      {
        try {
          table.TryLock("x", 10);
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "CS can not be entered with timeout");
          throw;
        }
      },
      Exception);
  EXPECT_EQ(table.Count(), 0);  // the reference it took was given back

  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        table.Lock("file");
        ++counter;
        table.Unlock("file");
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 2000);
  EXPECT_EQ(table.Count(), 0);
}

}  // namespace
}  // namespace gs
