// Tarpitting: thresholds per kind, counting windows, the tarpitted list and
// its file shared by processes, and the bypass of local and listed clients.
#include <gtest/gtest.h>
#include <signal.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "mailflow/TarpitUnit.h"
#include "mailflow/tests/MailFlowTestSupport.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

// A child process learns the shared file and its part through these two environment variables, as
// the test program's own command line has no room for them.
constexpr const char* kTarpitChildFile = "GS_TARPIT_FILE";
constexpr const char* kTarpitChildRole = "GS_TARPIT_ROLE";
constexpr int kTarpitChildAddresses = 40;

// Turns tarpitting on for SMTP and leaves the switch of each kind to the test. The file lies in
// the test's own configuration folder, so tests don't see each other's entries.
class TarpitTest : public test::TMailFlowTest {
protected:
  void SetUp() override {
    test::TMailFlowTest::SetUp();
    Flow.TarpitSMTP = true;
    Publish();
    Storage = ConfigFolder + kTarpitFile;
  }
  // The first of Events calls that trips (0: none).
  int TripsAt(TTarpitClass& tarpit, TTarpitType type, int events, bool smtp = true) {
    // Stands for one session's counter. GeneralProcessTarpit updates it through the reference, so
    // it must live across the loop and start from 0.
    int32_t count = 0;
    for (int i = 1; i <= events; ++i)
      if (tarpit.GeneralProcessTarpit(type, count, "192.0.2.1", smtp)) return i;
    return 0;
  }
  std::string Storage;
};

// Each case changes a few settings and records which of ten calls trips first. Ten is enough,
// since the highest expected answer is 6.
TEST_F(TarpitTest, ThresholdsPerKind) {
  struct TCase {
    const char* Name;
    // A plain function pointer, which works because the lambdas in the table capture nothing.
    void (*Set)(TMailFlowSettings&);
    TTarpitType Type;
    bool SMTP;
    int Trips;
  };
  // The kinds compare differently. Relaying and login trip when the count reaches the threshold,
  // so 3 means the third event; RSET, recipients and per minute trip only above it, so 3 means the
  // fourth. A recipient threshold of 0 means no limit. Counts shared across sessions need a
  // period, and with period 0 they don't rise at all.
  const TCase cases[] = {
      {"relaying 3 trips at the third", [](TMailFlowSettings& s) { s.TarpitRelayingOn = true, s.TarpitRelaying = 3; },
       ttRelaying, true, 3},
      {"RSET 3 trips at the fourth", [](TMailFlowSettings& s) { s.TarpitRSETOn = true, s.TarpitRSET = 3; }, ttRSET,
       true, 4},
      {"login 3 trips at the third", [](TMailFlowSettings& s) { s.TarpitLoginOn = true, s.TarpitLogin = 3; }, ttLogin,
       true, 3},
      {"recipients 5 trip at the sixth", [](TMailFlowSettings& s) { s.TarpitRecipients = 5; }, ttRecipient, true, 6},
      {"recipient check mode 1", [](TMailFlowSettings& s) { s.TarpitRecipients = 5, s.TarpitRecipientCheckMode = 1; },
       ttRecipient, true, 0},
      {"recipient threshold 0", [](TMailFlowSettings&) {}, ttRecipient, true, 0},
      {"per minute 4 trips at the fifth", [](TMailFlowSettings& s) { s.TarpitPerMinuteOn = true, s.TarpitPerMinute = 4; },
       ttMinute, true, 5},
      {"per minute with period 0 never grows",
       [](TMailFlowSettings& s) { s.TarpitPerMinuteOn = true, s.TarpitPerMinute = 4, s.TarpitPeriod = 0; }, ttMinute,
       true, 0},
      {"cross-session with period 0 never grows",
       [](TMailFlowSettings& s) { s.TarpitRSETOn = true, s.TarpitRSET = 3, s.TarpitCrossSession = true,
                                  s.TarpitPeriod = 0; },
       ttRSET, true, 0},
      {"switch off", [](TMailFlowSettings& s) { s.TarpitRelaying = 3; }, ttRelaying, true, 0},
      {"IMAP and POP3 off", [](TMailFlowSettings& s) { s.TarpitRelayingOn = true, s.TarpitRelaying = 3; }, ttRelaying,
       false, 0},
      {"IMAP and POP3 on", [](TMailFlowSettings& s) { s.TarpitLoginOn = true, s.TarpitLogin = 2, s.TarpitIMAPPOP3 = true; },
       ttLogin, false, 2},
      {"SMTP off", [](TMailFlowSettings& s) { s.TarpitSMTP = false, s.TarpitLoginOn = true, s.TarpitLogin = 2; },
       ttLogin, true, 0},
      {"accounts have no threshold", [](TMailFlowSettings& s) { s.TarpitRecipients = 1; }, ttAccount, true, 0},
  };
  // Every case starts again from these settings, otherwise a switch turned on by one case would
  // stay on for the next.
  const TMailFlowSettings base = Flow;
  for (const TCase& c : cases) {
    Flow = base;
    c.Set(Flow);
    Publish();
    // The address is the same throughout, so a new object per case keeps shared counts from
    // carrying over.
    TTarpitClass tarpit(Storage);
    EXPECT_EQ(TripsAt(tarpit, c.Type, 10, c.SMTP), c.Trips) << c.Name;
  }
}

// Two sessions from one address share a count: the calls below bring it to 1, 2, 3 and 4,
// whichever session makes them. Only the fourth is above 3 and trips, one second before the
// ten-minute window ends.
TEST_F(TarpitTest, CountsSharedAcrossSessionsRestartWithTheirWindow) {
  Flow.TarpitCrossSession = true;
  Flow.TarpitPeriod = 10;
  Flow.TarpitRSETOn = true;
  Flow.TarpitRSET = 3;
  Flow.TarpitPerMinuteOn = true;
  Flow.TarpitPerMinute = 2;
  Publish();
  Now() = test::LocalTime(2016, 1, 28, 13, 0, 0);  // a window starts
  TTarpitClass tarpit(Storage);
  // With sharing on, each call overwrites the session's variable with the shared count, which is
  // why the second session reads 2 after a single RSET of its own.
  int32_t first = 0, second = 0;
  EXPECT_FALSE(tarpit.GeneralProcessTarpit(ttRSET, first, "192.0.2.9", true));
  EXPECT_FALSE(tarpit.GeneralProcessTarpit(ttRSET, second, "192.0.2.9", true));
  EXPECT_EQ(second, 2) << "the second session sees the first one's RSET";
  EXPECT_FALSE(tarpit.GeneralProcessTarpit(ttRSET, first, "192.0.2.9", true));
  Advance(9 * 60 + 59);
  EXPECT_TRUE(tarpit.GeneralProcessTarpit(ttRSET, second, "192.0.2.9", true));
  // The clock reaches 13:10:00, the first second of the next window, and counting starts again at
  // 1 although the previous window had just tripped.
  Advance(1);
  EXPECT_FALSE(tarpit.GeneralProcessTarpit(ttRSET, first, "192.0.2.9", true));
  EXPECT_EQ(first, 1) << "a new period window";

  // This kind counts by the minute and not by the period. The third call exceeds 2, and 60 seconds
  // later the count is back to 1.
  int32_t minute = 0;
  EXPECT_FALSE(tarpit.GeneralProcessTarpit(ttMinute, minute, "192.0.2.9", true));
  EXPECT_FALSE(tarpit.GeneralProcessTarpit(ttMinute, minute, "192.0.2.9", true));
  EXPECT_TRUE(tarpit.GeneralProcessTarpit(ttMinute, minute, "192.0.2.9", true));
  Advance(60);
  EXPECT_FALSE(tarpit.GeneralProcessTarpit(ttMinute, minute, "192.0.2.9", true));
  EXPECT_EQ(minute, 1) << "a new minute";

  // The minute's count stands at 1; this takes it to 0, so the addition that follows returns 1 and
  // not 2.
  EXPECT_TRUE(tarpit.DecreaseTarpitList("192.0.2.9", ttMinute));
  int32_t value = 0;
  ASSERT_TRUE(tarpit.AddTarpitList("192.0.2.9", ttMinute, value));
  EXPECT_EQ(value, 1) << "one taken back, one added";

  Flow.TarpitPeriod = 0;
  Publish();
  // A marker value: with period 0 the call must fail and leave the caller's number untouched.
  value = 42;
  EXPECT_FALSE(tarpit.AddTarpitList("192.0.2.9", ttRSET, value));
  EXPECT_EQ(value, 42);
}

// The last argument of AddTarpit is a duration in minutes, and 0 stands for the period, here 15.
// The clock is moved to one second before and one second after each expiry: 1:59 and 2:01 for the
// first, 14:59 and 15:01 for the second.
TEST_F(TarpitTest, TarpittedUntilTheExpirySecond) {
  Flow.TarpitPeriod = 15;
  Publish();
  TTarpitClass tarpit(Storage);
  // An empty address is refused, so clients without a known address can't share one entry.
  EXPECT_FALSE(tarpit.AddTarpit("", 1, 0));
  EXPECT_FALSE(tarpit.IsTarpit(""));
  ASSERT_TRUE(tarpit.AddTarpit("192.0.2.5", 'C', 0));
  ASSERT_TRUE(tarpit.AddTarpit("192.0.2.6", 7, 2));
  uint8_t reason = 0;
  EXPECT_TRUE(tarpit.IsTarpit("192.0.2.5", &reason));
  EXPECT_EQ(reason, 'C');
  Advance(2 * 60 - 1);
  EXPECT_TRUE(tarpit.IsTarpit("192.0.2.6")) << "a second before the expiry";
  Advance(2);
  EXPECT_FALSE(tarpit.IsTarpit("192.0.2.6"));
  Advance(13 * 60 - 2);
  EXPECT_TRUE(tarpit.IsTarpit("192.0.2.5")) << "the period's 15 minutes";
  Advance(2);
  EXPECT_FALSE(tarpit.IsTarpit("192.0.2.5"));

  // Blocks new entries even when a duration is given.
  Flow.TarpitAddingOff = true;
  Publish();
  EXPECT_FALSE(tarpit.AddTarpit("192.0.2.7", 1, 5));
  EXPECT_FALSE(tarpit.IsTarpit("192.0.2.7"));
}

// Reads the saved bytes directly, because the layout is shared between processes: one length byte,
// 54 bytes of address, one reason byte and the expiry in 8 bytes.
TEST_F(TarpitTest, FileRecordsAndSaves) {
  TTarpitClass tarpit(Storage);
  // Six characters longer than the address field, so the file holds only the first 54.
  const std::string longAddress(60, 'a');
  ASSERT_TRUE(tarpit.AddTarpit(longAddress, 9, 30));
  ASSERT_TRUE(tarpit.AddTarpit("192.0.2.1", 'C', 30));
  ASSERT_TRUE(tarpit.SaveTarpit());
  const std::string data = test::ReadAll(Storage);
  ASSERT_EQ(data.size(), 2 * kTarpitRecordSize);
  bool seenLong = false;
  for (size_t at = 0; at < data.size(); at += kTarpitRecordSize) {
    const std::string record = data.substr(at, kTarpitRecordSize);
    // The order of the records isn't fixed, so the long address is recognised by its first
    // character.
    if (record[1] != 'a') continue;
    seenLong = true;
    EXPECT_EQ(record[0], 54);
    EXPECT_EQ(record.substr(1, 54), std::string(54, 'a'));
    EXPECT_EQ(record[55], 9);
    uint64_t bits = 0;
    // The expiry is a double stored lowest byte first. Putting it together by shifts gives the
    // same result on any machine, and the cast to uint8_t keeps bytes above 127 from being
    // extended with their sign.
    for (int i = 0; i < 8; ++i) bits |= uint64_t{static_cast<uint8_t>(record[56 + i])} << (8 * i);
    EXPECT_NEAR(std::bit_cast<double>(bits), Now() + 30.0 / 1440, 1e-9);
  }
  // Without this, a missing record would skip all the checks in the loop and the test would still
  // pass.
  EXPECT_TRUE(seenLong);

  // An object that loads the file knows only the shortened address; the full one doesn't match it.
  TTarpitClass reader(Storage);
  reader.LoadTarpit(Storage, true, true);
  EXPECT_TRUE(reader.IsTarpit(std::string(54, 'a')));
  EXPECT_FALSE(reader.IsTarpit(longAddress));

  // Both entries lasted 30 minutes, so nothing is left to save. Saving again with no file there
  // must still report success.
  Advance(31 * 60);
  ASSERT_TRUE(tarpit.SaveTarpit());
  EXPECT_FALSE(FileExistsUtf8(Storage, true)) << "only expired entries: the file goes";
  EXPECT_TRUE(tarpit.SaveTarpit()) << "and stays gone";
}

// Saving is a merge: entries already in the file are taken in before it is written. The other
// object stands for a second process and uses reason 2 and 60 minutes, against 1 and 5 here, so it
// is clear whose values remain.
TEST_F(TarpitTest, LoadClearsOrMergesAndTheFileWins) {
  TTarpitClass other(Storage);
  ASSERT_TRUE(other.AddTarpit("192.0.2.1", 2, 60));
  ASSERT_TRUE(other.AddTarpit("192.0.2.2", 2, 60));
  ASSERT_TRUE(other.SaveTarpit());

  TTarpitClass tarpit(Storage);
  ASSERT_TRUE(tarpit.AddTarpit("192.0.2.1", 1, 5));
  ASSERT_TRUE(tarpit.AddTarpit("192.0.2.3", 1, 5));
  uint8_t reason = 0;
  ASSERT_TRUE(tarpit.SaveTarpit());
  EXPECT_TRUE(tarpit.IsTarpit("192.0.2.1", &reason));
  EXPECT_EQ(reason, 2) << "the file's values win the merge";
  EXPECT_TRUE(tarpit.IsTarpit("192.0.2.2")) << "another process's entry came in";
  // The object's own entry would have run out after 5 minutes. Still being listed after 10 proves
  // that the expiry came from the file along with the reason.
  Advance(10 * 60);
  EXPECT_TRUE(tarpit.IsTarpit("192.0.2.1")) << "with the file's expiry";

  // AddTarpit changes only memory, so the other object's new entry can't be seen until it saves.
  ASSERT_TRUE(other.AddTarpit("192.0.2.4", 2, 60));
  tarpit.LoadTarpit(Storage, false, true);
  EXPECT_TRUE(tarpit.IsTarpit("192.0.2.2"));
  EXPECT_FALSE(tarpit.IsTarpit("192.0.2.4")) << "not saved by the other yet";
  test::WriteAll(Storage, EncodeTarpitRecord({"192.0.2.8", Now() + 1, 3}));
  tarpit.LoadTarpit(Storage, false, true);
  EXPECT_TRUE(tarpit.IsTarpit("192.0.2.2")) << "kept without Clear";
  tarpit.LoadTarpit(Storage, true, true);
  EXPECT_FALSE(tarpit.IsTarpit("192.0.2.2")) << "gone with Clear";
  EXPECT_TRUE(tarpit.IsTarpit("192.0.2.8"));
}

// A damaged record ends the reading, because what follows it can't be relied on; records read
// before it are kept. An empty address is not damage and is merely skipped.
TEST_F(TarpitTest, BadFilesEndTheReading) {
  const auto record = [&](const std::string& address) { return EncodeTarpitRecord({address, Now() + 1, 1}); };
  std::string tooLong = record("x");
  // One more than the address field can hold.
  tooLong[0] = 55;
  std::string notANumber = record("y");
  // All bits set make the double a NaN, which no comparison with the clock could ever expire.
  for (int i = 0; i < 8; ++i) notANumber[56 + i] = static_cast<char>(0xFF);
  std::string emptyAddress = record("");
  struct TCase {
    const char* Name;
    std::string Data;
    std::vector<std::string> Read;
  };
  const TCase cases[] = {
      {"torn last record", record("a") + record("b").substr(0, 40), {"a"}},
      {"length above 54", record("a") + tooLong + record("b"), {"a"}},
      {"expiry not a number", record("a") + notANumber + record("b"), {"a"}},
      {"empty address skipped", emptyAddress + record("b"), {"b"}},
      {"empty file", "", {}},
  };
  for (const TCase& c : cases) {
    test::WriteAll(Storage, c.Data);
    TTarpitClass tarpit(Storage);
    tarpit.LoadTarpit(Storage, true, false);
    // The damaged addresses x and y are looked up too, so a bad record may neither be taken in nor
    // let the reading go on to b.
    for (const char* address : {"a", "b", "x", "y"}) {
      const bool expected = std::find(c.Read.begin(), c.Read.end(), address) != c.Read.end();
      EXPECT_EQ(tarpit.IsTarpit(address), expected) << c.Name << ": " << address;
    }
  }

  std::string many;
  // Runs up to and including the bound, which makes one record too many. The last one read has
  // index kTarpitMaxRecords - 1.
  for (size_t i = 0; i <= kTarpitMaxRecords; ++i) many += record("10." + std::to_string(i));
  test::WriteAll(Storage, many);
  TTarpitClass tarpit(Storage);
  tarpit.LoadTarpit(Storage, true, false);
  EXPECT_TRUE(tarpit.IsTarpit("10." + std::to_string(kTarpitMaxRecords - 1)));
  EXPECT_FALSE(tarpit.IsTarpit("10." + std::to_string(kTarpitMaxRecords))) << "past the record bound";
}

// The result reads the other way round from the method's name: false means the client is bypassed,
// true that tarpitting applies to it.
TEST_F(TarpitTest, LocalAndListedClientsAreBypassed) {
  TTarpitClass tarpit;
  EXPECT_FALSE(tarpit.GeneralCheckTarpitBypass("198.51.100.1", true));
  EXPECT_TRUE(tarpit.GeneralCheckTarpitBypass("198.51.100.1", false)) << "no bypass file";
  test::WriteAll(ConfigFolder + kTarpitBypassFile, "10.0.0.*\r\n198.51.100.1\r\n");
  EXPECT_FALSE(tarpit.GeneralCheckTarpitBypass("198.51.100.1", false));
  EXPECT_FALSE(tarpit.GeneralCheckTarpitBypass("10.0.0.42", false));
  EXPECT_TRUE(tarpit.GeneralCheckTarpitBypass("10.0.1.42", false));
  // Built without a path, the object keeps an empty name and still saves into the configuration
  // folder.
  EXPECT_EQ(tarpit.StorageFile(), "") << "the default file";
  ASSERT_TRUE(tarpit.AddTarpit("10.0.1.42", 1, 5));
  ASSERT_TRUE(tarpit.SaveTarpit());
  EXPECT_TRUE(FileExistsUtf8(ConfigFolder + kTarpitFile, true)) << "in the configuration folder";
}

// Started by the tests below. "add": tarpits 40 addresses of its own
// (named after the role's number), saving after each, then waits for the
// other's file mark and checks that a full load gives the union. "hold":
// takes the file's directory lock, marks that and waits to be killed.
TEST(TarpitChild, DISABLED_Share) {
  const char* file = std::getenv(kTarpitChildFile);
  const char* role = std::getenv(kTarpitChildRole);
  // Both pointers are checked first, since building a std::string from a null pointer is
  // undefined. The DISABLED_ prefix keeps the test out of ordinary runs, where these variables are
  // not set.
  ASSERT_TRUE(file && role);
  const std::string storage = file;
  const std::string folder = storage.substr(0, storage.find_last_of('/') + 1);
  if (std::string(role) == "hold") {
    // The lock lives as long as this object, so the sleep below holds it. The mark is written only
    // after Enter has succeeded; once the parent sees it, the lock is taken.
    TDirectoryLock lock(storage, kTarpitLockSuffix, "child");
    ASSERT_TRUE(lock.Enter(true));
    test::WriteAll(folder + "held", "x");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return;
  }
  // The role becomes part of the addresses, 10.1.x or 10.2.x, so the two sets never overlap and
  // each lost entry can be traced to its writer.
  const std::string mine = role, theirs = mine == "1" ? "2" : "1";
  TTarpitClass tarpit(storage);
  // Saving after every address makes the two processes' saves interleave. A save that wrote only
  // its own entries would wipe out the other's.
  for (int i = 0; i < kTarpitChildAddresses; ++i) {
    ASSERT_TRUE(tarpit.AddTarpit("10." + mine + "." + std::to_string(i), 1, 60));
    ASSERT_TRUE(tarpit.SaveTarpit());
  }
  test::WriteAll(folder + "done" + mine, "x");
  // Waits at most 600 times 50 ms, 30 seconds. If the other never finishes, the checks below run
  // anyway and report what is missing.
  for (int wait = 0; wait < 600 && !FileExistsUtf8(folder + "done" + theirs, true); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A fresh object has nothing in memory, so whatever it finds came from the file.
  TTarpitClass reader(storage);
  reader.LoadTarpit(storage, true, true);
  for (const std::string& who : {mine, theirs})
    for (int i = 0; i < kTarpitChildAddresses; ++i)
      EXPECT_TRUE(reader.IsTarpit("10." + who + "." + std::to_string(i))) << who << " " << i;
}

class TarpitProcessesTest : public TarpitTest {
protected:
  // Runs this same test program again, filtered down to the child test. Its output goes to a log
  // named after the role, which the callers print when something fails.
  bool Start(test::TChildProcess& child, const std::string& role) {
    TSpawnOptions options;
    options.Environment = {std::string(kTarpitChildFile) + "=" + Storage, std::string(kTarpitChildRole) + "=" + role};
    options.OutputFile = Dir / ("child" + role + ".log");
    return child.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                        "--gtest_filter=TarpitChild.DISABLED_Share"},
                       options);
  }
};

TEST_F(TarpitProcessesTest, TwoProcessesSeeTheUnion) {
  test::TChildProcess children[2];
  // Both are started before either is waited for; otherwise they would run one after the other and
  // never compete for the file.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Start(children[i], std::to_string(i + 1))) << children[i].LastError();
  for (int i = 0; i < 2; ++i) {
    // 60 seconds, twice the child's own longest wait for its partner, so a slow partner shows up
    // as a failed child and not as a timeout here.
    ASSERT_TRUE(children[i].Wait(60000));
    EXPECT_EQ(children[i].ExitCode(), 0) << test::ReadAll(Dir / ("child" + std::to_string(i + 1) + ".log"));
  }
  // The children ran on the real clock; this one reads their file now.
  SetMailFlowClock(nullptr);
  TTarpitClass reader(Storage);
  reader.LoadTarpit(Storage, true, true);
  for (const char* who : {"1", "2"})
    for (int i = 0; i < kTarpitChildAddresses; ++i)
      EXPECT_TRUE(reader.IsTarpit(std::string("10.") + who + "." + std::to_string(i)));
}

// A process that dies while holding the lock must not block the others for good.
TEST_F(TarpitProcessesTest, AHolderKilledReleasesTheLock) {
  test::TChildProcess holder;
  ASSERT_TRUE(Start(holder, "hold")) << holder.LastError();
  for (int wait = 0; wait < 600 && !FileExistsUtf8(ConfigFolder + "held", true); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(FileExistsUtf8(ConfigFolder + "held", true)) << test::ReadAll(Dir / "childhold.log");
  TDirectoryLock probe(Storage, kTarpitLockSuffix, "probe");
  // Proves that the lock is really held before the kill; without it the test could pass with no
  // lock at all.
  EXPECT_FALSE(probe.Enter(false)) << "held by the child";
  // SIGKILL can't be caught, so the child runs no destructor and the release can't depend on its
  // clean-up. The wait that follows makes sure the process is gone before the save tries the lock.
  holder.Signal(SIGKILL);
  ASSERT_TRUE(holder.Wait(10000));
  TTarpitClass tarpit(Storage);
  ASSERT_TRUE(tarpit.AddTarpit("192.0.2.1", 1, 5));
  EXPECT_TRUE(tarpit.SaveTarpit());
  EXPECT_TRUE(FileExistsUtf8(Storage, true));
}

}  // namespace
}  // namespace gs
