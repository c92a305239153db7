// The spool manager: spool names by priority, the sending plan and its
// hand-out, the per-minute domain limits, the retry pass and the start-up
// reset.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "mailflow/MailQueueUnit.h"
#include "mailflow/SpoolManagerUnit.h"
#include "mailflow/tests/MailFlowTestSupport.h"
#include "platform/DateTimeCore.h"

namespace gs {
namespace {

// TDateTime counts in days, so one minute is 1/1440 of a day: Now() + 5 * kSpoolMinute is five
// minutes from now.
constexpr TDateTime kSpoolMinute = 1.0 / 1440.0;

// Each test writes real files into the folders the manager scans, changes settings through Flow
// and Publish(), and moves time with Advance(). Manager is a member and so is constructed before
// SetUp has run; it must pick up folders and limits when it is called, not when it is built.
class SpoolManagerTest : public test::TMailFlowTest {
protected:
  void SetUp() override {
    test::TMailFlowTest::SetUp();
    // Taken once, after the base class has set up the settings. A test that changes
    // Flow.OutgoingPath later keeps the old folder in this member, whereas Priority() asks the
    // manager each time.
    Outgoing = MailFlowSettings().OutgoingPath;
    Retry = MailFlowSettings().RetryPath;
  }

  std::string Priority(int p) { return Manager.GetPriorityQueuePath(static_cast<TSpoolPriority>(p)); }
  // A waiting spool file: its envelope and a short message.
  std::string Spool(const std::string& folder, const std::string& name, const std::string& to,
                    const std::string& from = "<s@sender.org>", const std::string& host = "") {
    // The folder must end in a slash, because the name is simply appended. The file gets the time
    // of writing, so tests that depend on the claiming order set the times themselves.
    ForceDirectory(folder, true);
    // Without a host the line is left out altogether, which is how a message without a fixed
    // destination looks; with one, the item's ForwardToHost carries it.
    std::string text = host.empty() ? "" : "Host: " + host + "\r\n";
    text += "From: " + from + "\r\nTo: " + to + "\r\nSubject: t\r\n\r\nbody\r\n";
    test::WriteAll(folder + name, text);
    return folder + name;
  }
  // Files of distinct recipient domains in the priority folder.
  void Fill(int p, int count) {
    // Files for the same recipient domain would merge into one item. Distinct domains, such as
    // d2-0.org and d2-1.org, keep one item per file, so item counts and file counts agree.
    for (int i = 0; i < count; ++i)
      Spool(Priority(p), "p" + std::to_string(p) + "_" + std::to_string(i) + ".tmp",
            "<r@d" + std::to_string(p) + "-" + std::to_string(i) + ".org>");
  }
  // A message file with the header given.
  std::string Message(const std::string& header) {
    // The path is the same on every call, so a new message overwrites the previous one. Build the
    // name from a message before asking for the next.
    const std::string path = Dir / "message.eml";
    test::WriteAll(path, header + "Subject: t\r\n\r\nbody\r\n");
    return path;
  }
  // Lists the files still free to be claimed: a name ending in .tm$ is claimed or being written
  // and is left out. The order is that of test::Entries.
  std::vector<std::string> Waiting(const std::string& folder) {
    std::vector<std::string> names;
    for (const std::string& name : test::Entries(folder))
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) names.push_back(name);
    return names;
  }
  // The slot is worked out from Now() at the time of the call. After Advance(60), Slot(1) means a
  // folder one minute later than before, so keep the string when the same folder is needed again.
  std::string Slot(int minutesAhead) { return RetrySlotFolder(Now() + minutesAhead * kSpoolMinute, false); }
  // Sets both limits together and publishes them, since the manager reads published settings, not
  // Flow. A limit switched on with 0 per minute holds nothing back by itself, which leaves room to
  // test the exceptions file alone.
  void Limits(bool recipient, int32_t recipientLimit, bool sender, int32_t senderLimit) {
    Flow.RecipientDomainLimit = recipient;
    Flow.RecipientDomainLimitPerMinute = recipientLimit;
    Flow.SenderDomainLimit = sender;
    Flow.SenderDomainLimitPerMinute = senderLimit;
    Publish();
  }

  TSpoolManager Manager;
  std::string Outgoing, Retry;
};

// The name comes from two inputs: the X-Priority header gives a starting priority, and the
// modifier or the prefix may move it. The chosen priority is visible only as the folder of the
// returned name.
TEST_F(SpoolManagerTest, PriorityFromHeaderAndModifier) {
  struct TCase {
    const char* Header;
    TPriorityModifers Modifier;
    const char* Prefix;
    TSpoolPriority Expected;
  };
  // Header values 1 to 5 turn round into folders 4 to 0, and anything else counts as standard, 2.
  // Modifiers shift by one step within that range: a list message with value 1 goes from 4 to 3
  // and one with 5 stays at 0, while a distributed domain lifts 2 to 3 but leaves 4 alone. The
  // prefix lifts a plain message from 2 to 3, yet does not stop a list message from going down to
  // 1.
  const TCase cases[] = {
      {"X-Priority: 1\r\n", pmDefault, "", spHighest},
      {"X-Priority: 2 (High)\r\n", pmDefault, "", SpHigher},
      {"X-Priority: 3\r\n", pmDefault, "", spStandard},
      {"x-priority: 4\r\n", pmDefault, "", spLow},
      {"X-Priority: 5\r\n", pmDefault, "", spLowest},
      {"X-Priority: 0\r\n", pmDefault, "", spStandard},
      {"X-Priority: 6\r\n", pmDefault, "", spStandard},
      {"X-Priority: -1\r\n", pmDefault, "", spStandard},
      {"X-Priority: high\r\n", pmDefault, "", spStandard},
      {"", pmDefault, "", spStandard},
      {"X-Priority: 1\r\n", pmMailingList, "", SpHigher},
      {"X-Priority: 5\r\n", pmMailingList, "", spLowest},
      {"", pmBackupDomain, "", spLow},
      {"", pmDistributedDomain, "", SpHigher},
      {"X-Priority: 1\r\n", pmDistributedDomain, "", spHighest},
      {"", pmDefault, "ip_given_", SpHigher},
      {"", pmMailingList, "ip_given_", spLow},
  };
  for (const TCase& c : cases) {
    TSMTPConnection connection;
    connection.FileName = Message(c.Header);
    connection.PriorityModifiers = c.Modifier;
    // The zero time means no deferral, so the name lies directly in a priority folder and not in a
    // retry slot.
    const std::string name = Manager.ConstructMailFilename(connection, 0, c.Prefix);
    SCOPED_TRACE(std::string(c.Header) + " modifier " + std::to_string(c.Modifier));
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(SpoolPathFolder(name), Priority(c.Expected));
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test. An empty prefix passes it for any name.
    EXPECT_EQ(SpoolPathName(name).rfind(c.Prefix, 0), 0u);
    EXPECT_TRUE(FileExistsUtf8(name, true)) << "the name is claimed on disk";
    // The claim is a real file, so it is removed before the next case runs.
    DeleteFileUtf8(name, true);
  }
}

// A name is handed out as an existing .tm$ file, which neither the count nor the hand-out sees.
// The writer fills it and then renames it to .tmp; the rename is what offers the message to the
// senders.
TEST_F(SpoolManagerTest, NewNamesAreHiddenFromSendersUntilRenamed) {
  TSMTPConnection connection;
  connection.FileName = Message("");
  const std::string name = Manager.ConstructMailFilename(connection, 0, "");
  ASSERT_EQ(name.substr(name.size() - 4), ".tm$");
  // The first claim is still on disk here, so asking again with the same message must give another
  // name.
  const std::string second = Manager.ConstructMailFilename(connection, 0, "");
  EXPECT_NE(second, name);
  EXPECT_EQ(Manager.ItemsToSend(), 0);
  EXPECT_FALSE(Manager.GetFirstItem(true, false));
  // The content is complete before the rename. In the opposite order a sending thread could pick
  // up a file that is still empty.
  test::WriteAll(name, "From: <a@b.org>\r\nTo: <c@d.org>\r\n\r\nx\r\n");
  ASSERT_TRUE(MoveFileUtf8(name, WaitingFileName(name), true));
  EXPECT_EQ(Manager.ItemsToSend(), 1);
  std::unique_ptr<TSpoolItem> item = Manager.GetFirstItem(true, false);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->RecipientDomain, "d.org");
  EXPECT_EQ(item->MailItems[0].SenderDomain, "b.org");

  // No spool without an outgoing folder.
  Flow.OutgoingPath.clear();
  MailServer().Set(TMailServer::MailPath, "");
  Publish();
  // An empty string is the failure result, so callers have to test for it before they open the
  // name.
  EXPECT_EQ(Manager.ConstructMailFilename(connection, 0, ""), "");
}

// Follows a deferred message from its claim through the slot and back to a priority folder. The
// slot lies one retry interval after the deferral time: 30 + 5 = 35 minutes from now.
TEST_F(SpoolManagerTest, DeferredMessageWaitsInItsSlotAndComesBackOneStepLower) {
  Flow.RetryIntervals = {5 * kSpoolMinute};
  Publish();
  TSMTPConnection connection;
  connection.FileName = Message("");
  const TDateTime deferred = Now() + 30 * kSpoolMinute;
  const std::string name = Manager.ConstructMailFilename(connection, deferred, "");
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(SpoolPathFolder(name), RetrySlotFolder(deferred + 5 * kSpoolMinute, false));
  // The name itself carries the retry state: the deferral time as a file date, retry count 1 and
  // priority 2. That count above zero is why the message later comes back in folder 1 and not in
  // folder 2.
  const std::string suffix = "-" + std::to_string(static_cast<uint32_t>(DateTimeToFileDate(deferred))) + "_1_2.tm$";
  EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
  EXPECT_TRUE(test::Entries(Priority(2)).empty()) << "the claim moved into the slot";
  test::WriteAll(name, "From: <a@b.org>\r\nTo: <c@d.org>\r\n\r\nx\r\n");
  ASSERT_TRUE(MoveFileUtf8(name, WaitingFileName(name), true));

  EXPECT_FALSE(Manager.GetFirstItem(true, false)) << "not due yet";
  // 36 minutes, one past the slot. The test doesn't call ProcessRetryQueue, so GetFirstItem has to
  // bring the due file back by itself.
  Advance(36 * 60);
  std::unique_ptr<TSpoolItem> item = Manager.GetFirstItem(true, false);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Priority, spLow);
  EXPECT_EQ(SpoolPathFolder(item->MailItems[0].FileName), Priority(1));
}

// With 40 files in folder 0, the first plan takes 30. One is handed out at once, which leaves 29
// planned and 10 untouched in the folder.
TEST_F(SpoolManagerTest, PlanTakesAtMostThirtyOfTheLowestPriority) {
  Fill(0, 40);
  std::unique_ptr<TSpoolItem> item = Manager.GetFirstItem(true, false);
  ASSERT_TRUE(item);
  EXPECT_EQ(Manager.PlanCount(), 29u);
  // Planned files have already been renamed to .tm$, so only those outside the plan still count as
  // waiting.
  EXPECT_EQ(Waiting(Priority(0)).size(), 10u);
  // These calls use up the first plan. The next one finds it empty and builds another from the 10
  // left: one handed out, 9 remaining.
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(Manager.GetFirstItem(true, false));
  EXPECT_TRUE(Manager.GetFirstItem(true, false));
  EXPECT_EQ(Manager.PlanCount(), 9u) << "a new plan with the rest";
}

// A plan is filled in rounds of 31: 16 files of priority 4, then 8, 4, 2 and 1 of the lower ones.
// High priorities go first, but even the lowest gets a place in each round while it has files.
TEST_F(SpoolManagerTest, PlanCyclesAskSixteenEightFourTwoOne) {
  for (int p = 0; p < 5; ++p) Fill(p, 20);
  std::vector<int> order;
  // A null item ends the loop, once the plan is used up and no file is waiting to make a new one.
  while (std::unique_ptr<TSpoolItem> item = Manager.GetFirstItem(true, false)) {
    order.push_back(item->Priority);
    if (order.size() == 1) EXPECT_EQ(Manager.PlanCount(), 99u) << "every file fits in one plan";
  }
  // Must be an ASSERT: the ranges below reach up to element 43 and would run past the end of a
  // shorter vector.
  ASSERT_EQ(order.size(), 100u);
  std::vector<int> first(order.begin(), order.begin() + 31);
  std::vector<int> expected;
  // n halves while p falls, giving sixteen 4s, eight 3s, four 2s, two 1s and one 0.
  for (int p = 4, n = 16; p >= 0; --p, n /= 2) expected.insert(expected.end(), n, p);
  EXPECT_EQ(first, expected);
  // The second cycle: priority 4 has 4 left, priority 3 its next 8.
  EXPECT_EQ(std::vector<int>(order.begin() + 31, order.begin() + 43),
            std::vector<int>({4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3}));
}

// Four threads drain one manager, and each of the 250 files must reach exactly one of them.
TEST_F(SpoolManagerTest, SendingThreadsGetDifferentItems) {
  Fill(2, 150);
  Fill(4, 100);
  std::mutex lock;
  // A multiset keeps duplicates, so a file handed out twice is counted twice. The total alone
  // could hide one file lost and another doubled; the set built at the end, which drops
  // duplicates, shows that.
  std::multiset<std::string> handed;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (std::unique_ptr<TSpoolItem> item = Manager.GetFirstItem(true, false)) {
        // The lock protects only the collected names. GetFirstItem runs outside it, so that the
        // threads really do overlap inside the manager.
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < item->MailItems.Count(); ++i) handed.insert(item->MailItems[i].FileName);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(handed.size(), 250u);
  EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(), 250u);
}

// The folder name has 200 characters and one file name over 100, so the whole path passes 300. It
// must come out uncut, next to a short name in the same item.
TEST_F(SpoolManagerTest, PrepareForSendingHandsOutWholePaths) {
  Flow.OutgoingPath = Dir / (std::string(200, 'o') + "/");
  // Published before the files are written, because Priority() has to return the new, long folder.
  Publish();
  Spool(Priority(2), std::string(100, 'm') + ".tmp", "<r@a.org>");
  Spool(Priority(2), "short.tmp", "<r@a.org>");
  std::unique_ptr<TSpoolItem> item = Manager.GetFirstItem(true, false);
  ASSERT_TRUE(item);
  std::string path;
  std::unique_ptr<TMailInfo> info;
  std::vector<std::string> paths;
  // Each call hands out one message of the item, and false means none is left. The path must exist
  // as returned, so it is the claimed name and not the .tmp name the file was written under.
  while (item->PrepareForSending(path, info)) {
    ASSERT_TRUE(info);
    EXPECT_EQ(path, info->FileName);
    EXPECT_TRUE(FileExistsUtf8(path, true)) << path;
    paths.push_back(path);
  }
  EXPECT_EQ(paths.size(), 2u);
  // Asking again after the end still gives false and doesn't start over.
  EXPECT_FALSE(item->PrepareForSending(path, info));
}

// Messages share an item when both the recipient domain and the fixed host agree, letter case
// aside. Files 1 and 3 merge, as do 4 and 5, but the host keeps the second pair apart from the
// first although the domain is the same.
TEST_F(SpoolManagerTest, ItemsMergeByRecipientDomainAndHost) {
  Spool(Priority(2), "1.tmp", "<a@one.org>");
  Spool(Priority(2), "2.tmp", "<b@two.org>");
  Spool(Priority(2), "3.tmp", "<c@ONE.org>");
  Spool(Priority(2), "4.tmp", "<d@one.org>", "<s@sender.org>", "relay.example");
  Spool(Priority(2), "5.tmp", "<e@one.org>", "<s@sender.org>", "RELAY.example");
  // Claimed oldest first: order the files by their times.
  for (int i = 1; i <= 5; ++i) test::SetFileTime(Priority(2) + std::to_string(i) + ".tmp", 1450000000 + i);
  std::vector<std::pair<std::string, size_t>> items;
  while (std::unique_ptr<TSpoolItem> item = Manager.GetFirstItem(true, false))
    items.emplace_back(item->RecipientDomain + "/" + item->ForwardToHost, item->MailItems.Count());
  // Items come in the order of their oldest file, and file 3 joins the item that file 1 opened,
  // ahead of two.org.
  EXPECT_EQ(items, (std::vector<std::pair<std::string, size_t>>{
                       {"one.org/", 2}, {"two.org/", 1}, {"one.org/relay.example", 2}}));
}

// With the second argument true, the hand-out passes over items that have a fixed host.
TEST_F(SpoolManagerTest, ExcludeRoutesSkipsFixedHosts) {
  Spool(Priority(2), "1.tmp", "<a@one.org>", "<s@sender.org>", "relay.example");
  Spool(Priority(2), "2.tmp", "<b@two.org>");
  std::unique_ptr<TSpoolItem> item = Manager.GetFirstItem(true, true);
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->DirectRouting);
  EXPECT_EQ(item->RecipientDomain, "two.org");
  // Null here does not mean an empty spool: the relay.example message is still held and comes out
  // once a caller accepts fixed hosts.
  EXPECT_FALSE(Manager.GetFirstItem(true, true));
  item = Manager.GetFirstItem(true, false);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->DirectRouting);
  EXPECT_EQ(item->ForwardToHost, "relay.example");
}

// Thirteen messages to one domain at 5 a minute are spread as 5 now, 5 in the next minute's slot
// and 3 in the one after. The split happens when the item is handed out.
TEST_F(SpoolManagerTest, RecipientLimitPostponesTheRestToLaterMinutes) {
  Limits(true, 5, false, 0);
  for (int i = 0; i < 13; ++i) Spool(Priority(3), "m" + std::to_string(i) + ".tmp", "<r@limited.org>");
  std::unique_ptr<TSpoolItem> item = Manager.GetFirstItem(true, false);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->MailItems.Count(), 5u);
  // Both slots are looked at before time moves, since Slot() counts from the current minute.
  EXPECT_EQ(Waiting(Slot(1)).size(), 5u);
  EXPECT_EQ(Waiting(Slot(2)).size(), 3u);
  for (const std::string& name : Waiting(Slot(1))) {
    // Retry count 0, file date 0, the message's priority: due at once.
    EXPECT_EQ(name.substr(name.find('-')), "-0_0_3.tmp");
  }
  EXPECT_FALSE(Manager.GetFirstItem(true, false)) << "nothing more this minute";

  // The first postponed slot becomes due. Its five files fill this minute's limit exactly, and the
  // last three stay in their own slot until the next Advance.
  Advance(60);
  item = Manager.GetFirstItem(true, false);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->MailItems.Count(), 5u);
  EXPECT_EQ(item->Priority, SpHigher) << "postponed files keep their priority";
  EXPECT_FALSE(Manager.GetFirstItem(true, false));
  Advance(60);
  item = Manager.GetFirstItem(true, false);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->MailItems.Count(), 3u);
}

// The item holds four messages from busy.org, m0 to m3, and two from quiet.org. At 2 per sender
// domain, m0 and m1 are postponed; quiet.org just fits its limit and loses nothing.
TEST_F(SpoolManagerTest, SenderLimitKeepsTheLastMessagesOfASender) {
  Limits(false, 0, true, 2);
  for (int i = 0; i < 6; ++i) {
    const std::string name = "m" + std::to_string(i) + ".tmp";
    Spool(Priority(2), name, "<r@dest.org>", i < 4 ? "<x@busy.org>" : "<y@quiet.org>");
    // Times one second apart fix the claiming order, without which it would be open which messages
    // count as the last.
    test::SetFileTime(Priority(2) + name, 1450000000 + i);
  }
  std::unique_ptr<TSpoolItem> item = Manager.GetFirstItem(true, false);
  ASSERT_TRUE(item);
  std::vector<std::string> kept;
  for (size_t i = 0; i < item->MailItems.Count(); ++i) kept.push_back(SpoolPathName(item->MailItems[i].FileName));
  // Kept files carry the claimed suffix .tm$, while the postponed ones are back to .tmp and can be
  // claimed again from their slot.
  EXPECT_EQ(kept, (std::vector<std::string>{"m2.tm$", "m3.tm$", "m4.tm$", "m5.tm$"}));
  std::vector<std::string> postponed = Waiting(Slot(1));
  ASSERT_EQ(postponed.size(), 2u);
  EXPECT_EQ(postponed[0].substr(0, 3), "m0-");
  EXPECT_EQ(postponed[1].substr(0, 3), "m1-");
}

// The 16 files form two items and one is handed out, so b.org is already planned when its limit
// appears. Of its 8 messages 5 go out and 3 move to the next minute's slot, which shows that
// limits are applied at hand-out and not while planning.
TEST_F(SpoolManagerTest, ReloadSettingsAppliesToItemsAlreadyPlanned) {
  Limits(true, 0, false, 0);
  for (int i = 0; i < 8; ++i) {
    Spool(Priority(2), "a" + std::to_string(i) + ".tmp", "<r@a.org>");
    Spool(Priority(2), "b" + std::to_string(i) + ".tmp", "<r@b.org>");
  }
  std::unique_ptr<TSpoolItem> first = Manager.GetFirstItem(true, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->MailItems.Count(), 8u);
  ASSERT_EQ(Manager.PlanCount(), 1u);
  // The number after the colon is the domain's own limit. The a.org item has already left the
  // plan, so its entry changes nothing here.
  test::WriteAll(ConfigFolder + kRecipientLimitsExceptionsFile, "a.org;b.org:5\r\n");
  Manager.ReloadSettings();
  std::unique_ptr<TSpoolItem> second = Manager.GetFirstItem(true, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->MailItems.Count(), 5u);
  EXPECT_EQ(Waiting(Slot(1)).size(), 3u);
}

// Covers the other way to a fresh exceptions file: no ReloadSettings call, only a new publication.
TEST_F(SpoolManagerTest, ExceptionFilesAreReadAgainAfterAPublication) {
  Limits(true, 0, false, 0);
  for (int i = 0; i < 3; ++i) Spool(Priority(2), "a" + std::to_string(i) + ".tmp", "<r@c.org>");
  std::unique_ptr<TSpoolItem> item = Manager.GetFirstItem(true, false);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->MailItems.Count(), 3u);
  test::WriteAll(ConfigFolder + kRecipientLimitsExceptionsFile, "c.org:2\r\n");
  // The values are the same as before; the call matters only because it publishes.
  Limits(true, 0, false, 0);
  for (int i = 0; i < 4; ++i) Spool(Priority(2), "b" + std::to_string(i) + ".tmp", "<r@c.org>");
  item = Manager.GetFirstItem(true, false);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->MailItems.Count(), 2u);
}

// The first pass of a manager has no earlier time to continue from and must choose its own
// starting point. The last minute done is the whole minute before the current one, since files may
// still be added to the current slot.
TEST_F(SpoolManagerTest, FirstPassStartsBeforeTheEarliestSlotWithinFiftyDays) {
  // Without slot folders the pass looks back 20 minutes, finds every past
  // minute done and stops before the current one.
  Manager.ProcessRetryQueue();
  EXPECT_NEAR(Manager.LastRetryQueueProcessed(), std::floor(Now() * 1440 - 1) / 1440, 1e-9);

  // The first manager already remembers how far it got, so a new one is needed to test the
  // look-back again. The slot 40 minutes back lies outside the default 20 minutes, and the one 60
  // days back beyond the 50-day bound.
  TSpoolManager fresh;
  const std::string old = Slot(-40), ancient = RetrySlotFolder(Now() - 60, false);
  ForceDirectory(old, true);
  ForceDirectory(ancient, true);
  fresh.ProcessRetryQueue();
  EXPECT_FALSE(DirectoryExistsUtf8(old, true)) << "the look-back starts before the earliest slot";
  EXPECT_TRUE(DirectoryExistsUtf8(ancient, true)) << "but never more than 50 days back";
}

// Covers the states a slot can be in: past without spool files, past with a waiting file, past
// with a file being written, and current. Files go to the folder named by the last number of their
// name, or to folder 2 when the name has none.
TEST_F(SpoolManagerTest, RetryPassEmptiesSlotsAndDeletesOnlyFinishedOnes) {
  const std::string emptyPast = Slot(-5), busyPast = Slot(-3), writing = Slot(-2), current = Slot(0);
  ForceDirectory(emptyPast, true);
  // A file that is not a spool file doesn't keep a finished slot alive; it goes with the folder.
  test::WriteAll(emptyPast + "stray.txt", "x");
  Spool(busyPast, "b-0_0_4.tmp", "<r@x.org>");
  ForceDirectory(writing, true);
  test::WriteAll(writing + "w.tm$", "");
  Spool(current, "c-0_0_1.tmp", "<r@y.org>");
  // The pass also clears the retry and outgoing folders themselves, not just the minute slots.
  Spool(Retry, "r.tmp", "<r@z.org>");
  Spool(Outgoing, "o-0_0_3.tmp", "<r@w.org>");

  Manager.ProcessRetryQueue();
  // The mark stops at minute -4 because the slot at -3 still had a file, so later passes look at
  // that slot again. The 30 seconds bring the clock's time down to a whole minute, as the mark is
  // kept in whole minutes.
  EXPECT_NEAR(Manager.LastRetryQueueProcessed(), Now() - 4 * kSpoolMinute - 30.0 / 86400, 1e-7)
      << "done up to the minute before the first busy slot";
  EXPECT_FALSE(DirectoryExistsUtf8(emptyPast, true));
  EXPECT_TRUE(test::Entries(busyPast).empty()) << "emptied now, deleted by a later pass";
  EXPECT_EQ(test::Entries(writing), std::vector<std::string>{"w.tm$"}) << "a file being written stays";
  EXPECT_TRUE(DirectoryExistsUtf8(current, true)) << "the current slot is kept";
  EXPECT_TRUE(test::Entries(current).empty());
  EXPECT_EQ(Waiting(Priority(4)), std::vector<std::string>{"b-0_0_4.tmp"});
  EXPECT_EQ(Waiting(Priority(1)), std::vector<std::string>{"c-0_0_1.tmp"});
  EXPECT_EQ(Waiting(Priority(2)), std::vector<std::string>{"r.tmp"});
  EXPECT_EQ(Waiting(Priority(3)), std::vector<std::string>{"o-0_0_3.tmp"});

  // The second pass finds the slot at -3 empty and deletes it. The slot with w.tm$ must survive
  // however old it is, or a message still being written would be lost.
  Advance(60);
  Manager.ProcessRetryQueue();
  EXPECT_FALSE(DirectoryExistsUtf8(busyPast, true));
  EXPECT_TRUE(DirectoryExistsUtf8(writing, true));
}

// Checks where a file goes from the retry state in its name alone. One that is not yet due stays
// where it is.
TEST_F(SpoolManagerTest, RedistributionLowersRetriedFiles) {
  Flow.RetryIntervals = {10 * kSpoolMinute};
  Publish();
  const std::string slot = Slot(0);
  struct TCase {
    uint32_t Retry;
    TSpoolPriority Priority;
    // A retried file is due at this time plus the interval. Now - 11 + 10 minutes is past, so the
    // file moves; Now - 1 + 10 is nine minutes ahead, so it stays.
    TDateTime Base;
    int Folder;  // -1: stays
  };
  // Retry count 0 keeps the priority, as for files held back by a limit. For the retried files
  // that are due, the expected folder is half the priority rounded down: 4 gives 2, 3 gives 1, and
  // 1 and 0 give 0.
  const TCase cases[] = {
      {0, SpHigher, 0, 3},
      {1, SpHigher, Now() - 11 * kSpoolMinute, 1},
      {2, spHighest, Now() - 11 * kSpoolMinute, 2},
      {3, spLow, Now() - 11 * kSpoolMinute, 0},
      {1, spLowest, Now() - 11 * kSpoolMinute, 0},
      {1, spStandard, Now() - 1 * kSpoolMinute, -1},
  };
  std::vector<std::string> names;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string path = Spool(slot, "f" + std::to_string(i) + ".tmp", "<r@x.org>");
    std::string renamed = path;
    // Changes only the string; the file on disk gets its new name from the move below.
    SetRetryFileName(renamed, cases[i].Base, cases[i].Retry, cases[i].Priority, true);
    ASSERT_TRUE(MoveFileUtf8(path, renamed, true));
    names.push_back(SpoolPathName(renamed));
  }
  Manager.RedistributeFolder(slot);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Only the folder may change. The name must arrive unaltered, as it carries the retry count
    // and priority.
    const std::string folder = cases[i].Folder < 0 ? slot : Priority(cases[i].Folder);
    EXPECT_TRUE(FileExistsUtf8(folder + names[i], true)) << names[i];
  }
}

// At start-up nothing can still be working on a claimed file, so each .tm$ goes back to .tmp and
// can be sent again. The folders cover the delivery queue, both spool roots, a past and a future
// slot, and the lowest and highest priority.
TEST_F(SpoolManagerTest, ResetFileNamesUnclaimsEverywhere) {
  const std::string queue = MailFlowSettings().MDAQueuePath;
  const std::vector<std::string> folders = {queue, Outgoing, Retry, Slot(-30), Slot(3), Priority(0), Priority(4)};
  for (const std::string& folder : folders) {
    ForceDirectory(folder, true);
    test::WriteAll(folder + "held.tm$", "x");
  }
  // This envelope has its message beside it under the same base name and must stay. The orphan has
  // none, and the reset removes it.
  test::WriteAll(queue + "held.dat", "envelope");
  test::WriteAll(queue + "orphan.dat", "envelope");
  Manager.ResetFileNames();
  for (const std::string& folder : folders) {
    EXPECT_TRUE(FileExistsUtf8(folder + "held.tmp", true)) << folder;
    EXPECT_FALSE(FileExistsUtf8(folder + "held.tm$", true)) << folder;
  }
  EXPECT_TRUE(FileExistsUtf8(queue + "held.dat", true));
  EXPECT_FALSE(FileExistsUtf8(queue + "orphan.dat", true));
}

// Looks at the first planned message without handing it out: the repeated calls below all see the
// same one.
TEST_F(SpoolManagerTest, FirstMailOlderThan) {
  EXPECT_FALSE(Manager.FirstMailOlderthan(5)) << "an empty plan";
  Advance(61);  // the empty listing is read again
  const std::string a = Spool(Priority(2), "a.tmp", "<r@a.org>");
  Spool(Priority(2), "b.tmp", "<r@b.org>");
  // Ten minutes old, given in seconds: older than 5 minutes but not than 15. The other file is
  // dated now, so this one comes first in the plan.
  test::SetFileTime(a, DateTimeToUnixTime(Now()) - 10 * 60);
  test::SetFileTime(Priority(2) + "b.tmp", DateTimeToUnixTime(Now()));
  EXPECT_TRUE(Manager.FirstMailOlderthan(5));
  EXPECT_FALSE(Manager.FirstMailOlderthan(15));
  // The earlier call planned the file and so renamed it to .tm$, hence the name deleted here. The
  // plan still holds its entry.
  ASSERT_TRUE(DeleteFileUtf8(Priority(2) + "a.tm$", true));
  EXPECT_TRUE(Manager.FirstMailOlderthan(15)) << "a missing file counts as old";
}

// Four files count: one each in the outgoing folder, the current slot and two priority folders.
// The next minute's slot is not due and held.tm$ is claimed, so neither is included.
TEST_F(SpoolManagerTest, ItemsToSendCountsWaitingFilesWhereSendersLook) {
  Spool(Outgoing, "o.tmp", "<r@a.org>");
  Spool(Slot(0), "c.tmp", "<r@a.org>");
  Spool(Slot(1), "later.tmp", "<r@a.org>");
  Spool(Priority(0), "p0.tmp", "<r@a.org>");
  Spool(Priority(4), "p4.tmp", "<r@a.org>");
  test::WriteAll(Priority(4) + "held.tm$", "x");
  EXPECT_EQ(Manager.ItemsToSend(), 4);
  const std::vector<std::pair<std::string, int32_t>> folders = Manager.GetOutgoingDirectories();
  // Five priority folders, each paired with its priority plus one, then the outgoing folder itself
  // with 0.
  ASSERT_EQ(folders.size(), 6u);
  EXPECT_EQ(folders[0], std::make_pair(Outgoing + "priority_0/", 1));
  EXPECT_EQ(folders[4], std::make_pair(Outgoing + "priority_4/", 5));
  EXPECT_EQ(folders[5], std::make_pair(Outgoing, 0));
}

// Five domains make five items. The input holds two lines, so the third read meets the end and
// stops the loop after three hand-outs: 5 - 3 = 2.
TEST_F(SpoolManagerTest, ConsoleTestReadsItsStreamAndStopsAtItsEnd) {
  Fill(2, 5);
  std::istringstream input("\n\n");
  Manager.Test(input);
  EXPECT_EQ(Manager.PlanCount(), 2u) << "three hand-outs, a line read after each";
}

}  // namespace
}  // namespace gs
