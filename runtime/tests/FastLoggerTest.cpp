// The fast logger: ordered caches, batches, the writing thread's passes,
// rotation, deletion and forwarding to a control service in another process.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "Components/Lib/RuntimeHooks.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"
#include "platform/ServiceControl.h"
#include "runtime/FastLoggingUnit.h"
#include "runtime/tests/LogTestSupport.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

using namespace std::chrono_literals;
using test::TLogFolderTest;

constexpr TDateTime kSecond = 1.0 / 86400;

template <typename F>
bool WaitUntil(F condition, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(FastLoggerCacheTest, TimeOrderStableForEqualStamps) {
  TFastLoggerCache cache;
  const TDateTime ten = 46000 + 10.0 / 24;
  cache.EnlistLine(ten + kSecond, "c\r\n");
  cache.EnlistLine(ten, "a\r\n");
  cache.EnlistLine(ten, "b\r\n");
  EXPECT_EQ(cache.Size(), 9);
  EXPECT_EQ(cache.CutString(ten + 2 * kSecond), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_FALSE(cache.IsEmpty()) << "a cut does not change the enlisted length";

  // Many late stamps: ascending, and equal stamps in arrival order.
  std::mt19937 random(7);
  std::vector<std::pair<int, int>> expected;
  TFastLoggerCache many;
  for (int i = 0; i < 3000; ++i) {
    const int slot = static_cast<int>(random() % 40);
    many.EnlistLine(ten + slot * kSecond, std::to_string(slot) + ":" + std::to_string(i));
    expected.emplace_back(slot, i);
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  size_t n = 0;
  for (const TFastLoggerCacheItem* item = many.FindFirst(); item; item = many.FindNext(), ++n) {
    ASSERT_LT(n, expected.size());
    EXPECT_EQ(item->Line, std::to_string(expected[n].first) + ":" + std::to_string(expected[n].second));
  }
  EXPECT_EQ(n, expected.size());
}

// Lines over many chunks, some late, cut at rising stamps with new lines
// between the cuts and the cut chunks handed back for reuse: every cut gives
// exactly the older lines in stamp order (equal stamps in arrival order), as
// a text and as runs, and nothing is lost or given twice.
TEST(FastLoggerCacheTest, CutsAcrossChunksKeepOrderAndLoseNothing) {
  const TDateTime base = 46000.5;
  std::mt19937 random(11);
  TFastLoggerCache cache;
  std::vector<std::pair<int, int>> pending;  // (slot, sequence) not yet cut
  int sequence = 0;
  auto line = [](int slot, int seq) {
    return std::to_string(slot) + ":" + std::to_string(seq) + std::string(190, '.') + "\r\n";
  };
  auto enlist = [&](int from, int to) {
    for (int i = 0; i < 1500; ++i) {
      // Mostly rising stamps; every tenth line is late by up to 40 slots.
      int slot = from + (to - from) * i / 1500;
      if (i % 10 == 0) slot = std::max(from - 40, slot - static_cast<int>(random() % 40));
      cache.EnlistLine(base + slot * kSecond, line(slot, sequence));
      pending.emplace_back(slot, sequence++);
    }
  };
  int cutoff = 0;
  for (int round = 0; round < 4; ++round) {
    enlist(round * 100, round * 100 + 100);
    cutoff += 60 + 10 * round;
    std::stable_sort(pending.begin(), pending.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::string expected;
    size_t taken = 0;
    while (taken < pending.size() && pending[taken].first < cutoff) {
      expected += line(pending[taken].first, pending[taken].second);
      ++taken;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));

    TFastLoggerCache::TLines cut;
    cache.CutLines(base + cutoff * kSecond, cut);
    EXPECT_EQ(TFastLoggerCache::JoinLines(cut), expected) << "round " << round;
    std::string runs;
    TFastLoggerCache::ForEachRun(cut, [&runs](std::string_view text) { runs += text; });
    EXPECT_EQ(runs, expected) << "round " << round;
    EXPECT_EQ(TFastLoggerCache::TextSize(cut), expected.size());
    EXPECT_EQ(cache.Count(), pending.size()) << "round " << round;
    cache.Recycle(cut);
    EXPECT_TRUE(cut.empty());
  }
  std::stable_sort(pending.begin(), pending.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string rest;
  for (const auto& [slot, seq] : pending) rest += line(slot, seq);
  EXPECT_EQ(cache.CutString(HUGE_VAL), rest);
  EXPECT_EQ(cache.Count(), 0u);
}

// Cut chunks come back as spares and take the next lines; a trim keeps
// twice what the cuts since the last trim handed over, so a cache that goes
// quiet for a whole trim interval gives them all back.
TEST(FastLoggerCacheTest, SpareChunksAreReusedAndGivenBackWhenQuiet) {
  const TDateTime base = 46000.5;
  const std::string line = std::string(1000, 'x') + "\r\n";
  TFastLoggerCache cache;
  auto fill = [&](int lines) {
    for (int i = 0; i < lines; ++i) cache.EnlistLine(base, line);
  };
  fill(640);  // ten chunks
  const size_t filled = cache.ChunkCount();
  ASSERT_GE(filled, 10u);
  TFastLoggerCache::TLines cut;
  cache.CutLines(base + kSecond, cut);
  cache.Recycle(cut);
  EXPECT_EQ(cache.SpareCount(), filled);
  fill(320);  // the new lines take spares, not fresh chunks
  EXPECT_EQ(cache.SpareCount() + cache.ChunkCount(), filled);
  cache.CutLines(base + kSecond, cut);
  cache.Recycle(cut);
  EXPECT_EQ(cache.SpareCount(), filled) << "two cuts since the trim: all kept";
  cache.TrimSpares();
  EXPECT_EQ(cache.SpareCount(), filled);
  cache.CutLines(base + kSecond, cut);  // nothing to cut
  cache.TrimSpares();
  EXPECT_EQ(cache.SpareCount(), 0u) << "quiet for a trim interval";
}

std::string Record(TDateTime stamp, int type, const std::string& text, int32_t length) {
  TFastLoggerCacheItem item(stamp, text);
  std::string out;
  item.Serialize(out, static_cast<TLogType>(type));
  if (length != static_cast<int32_t>(text.size())) {
    for (int i = 0; i < 4; ++i) out[9 + i] = static_cast<char>(static_cast<uint32_t>(length) >> (8 * i));
  }
  return out;
}

TEST(LogBatchTest, DecodeRejectsMalformedTailsAndForeignTypes) {
  const TDateTime t = 46000.5;
  const std::string good = Record(t, 0, "x\r\n", 3);
  struct TCase {
    const char* Name;
    std::string Data;
    bool Clean;
    std::vector<std::string> Texts;
  } cases[] = {
      {"two records", "\x03" + good + Record(t, 49, "yy", 2), true, {"x\r\n", "yy"}},
      {"12 trailing bytes", "\x03" + good + std::string(12, '\x01'), false, {"x\r\n"}},
      {"text cut short", "\x03" + good + Record(t, 1, "abcdef", 6).substr(0, 16), false, {"x\r\n"}},
      {"length past the end", "\x03" + good + Record(t, 1, "ab", 0x7FFFFFFF), false, {"x\r\n"}},
      {"negative length", "\x03" + Record(t, 1, "ab", -5) + good, false, {}},
      {"type 50", "\x03" + Record(t, 50, "zz", 2) + good, false, {"x\r\n"}},
      {"type 255", "\x03" + Record(t, 255, "zz", 2) + good, false, {"x\r\n"}},
      {"not a number", "\x03" + Record(std::nan(""), 2, "zz", 2) + good, false, {"x\r\n"}},
      {"header only", "\x03", true, {}},
      {"delete kind", EncodeLogDelete(ltSMTP, t), false, {}},
      {"empty", "", false, {}},
  };
  for (const TCase& c : cases) {
    std::vector<TLogBatchRecord> records;
    EXPECT_EQ(DecodeLogBatch(c.Data, records), c.Clean) << c.Name;
    std::vector<std::string> texts;
    for (const TLogBatchRecord& r : records) {
      EXPECT_LT(static_cast<int>(r.Type), kLogTypeCount);
      texts.push_back(r.Text);
    }
    EXPECT_EQ(texts, c.Texts) << c.Name;
  }
}

class FastLoggerTest : public TLogFolderTest {
protected:
  void SetUp() override {
    TLogFolderTest::SetUp();
    SetCurrentServiceType(stControl);
  }
  std::string LogDueLines(TFastLogger& logger, TDateTime day, size_t size);
};

TEST_F(FastLoggerTest, ExportGroupsByTypeAndFeedsAnotherLogger) {
  SetCurrentServiceType(stSMTP);  // no worker: lines wait in the caches
  TFastLogger sender;
  sender.Terminate(false);
  // Terminated: nothing is accepted.
  sender.AddLine(46000, ltIMAP, "dropped\r\n");
  EXPECT_EQ(sender.CachedCount(ltIMAP), 0u);

  SetCurrentServiceType(stControl);
  TFastLogger source;
  source.SetWriteInterval(3600000);  // the first pass writes nothing newer than 2 s
  const TDateTime now = NowLocal();
  source.AddLine(now + 2 * kSecond, ltIMAP, "m2\r\n");
  source.AddLine(now, ltSMTP, "s1\r\n");
  source.AddLine(now + kSecond, ltIMAP, "m1\r\n");
  const std::string batch = source.ExportLines();
  EXPECT_EQ(source.CachedCount(ltIMAP), 0u);
  EXPECT_EQ(source.ExportLines(), "") << "an empty export sends nothing";
  std::vector<TLogBatchRecord> records;
  ASSERT_TRUE(DecodeLogBatch(batch, records));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Text, "s1\r\n");
  EXPECT_EQ(records[1].Text, "m1\r\n");
  EXPECT_EQ(records[2].Text, "m2\r\n");
  EXPECT_EQ(records[0].Stamp, now);

  TFastLogger sink;
  sink.SetWriteInterval(3600000);
  EXPECT_TRUE(sink.AddString(batch));
  EXPECT_EQ(sink.CachedCount(ltIMAP), 2u);
  EXPECT_FALSE(sink.AddString(std::string(1, '\x05')));
  EXPECT_FALSE(sink.AddString(EncodeLogDelete(ltSMTP, now).substr(0, 9)));
  EXPECT_FALSE(sink.AddString(""));
}

TEST_F(FastLoggerTest, CutKeepsTheLastTwoSeconds) {
  TFastLogger logger;
  logger.SetClock([] { return 0.0; });  // its writing thread cuts nothing
  const TDateTime cutoff = 46000.5;
  logger.AddLine(cutoff - kSecond, ltSMTP, "old\r\n");
  logger.AddLine(cutoff + kSecond / 2, ltSMTP, "new\r\n");
  std::string lines[kLogTypeCount];
  EXPECT_TRUE(logger.CutOlderLines(lines, cutoff));
  EXPECT_EQ(lines[ltSMTP], "old\r\n");
  EXPECT_EQ(logger.CachedCount(ltSMTP), 1u);
  EXPECT_FALSE(logger.CutOlderLines(lines, cutoff));
}

// Line n (0 <= n < threads * linesEach) stamped base + n * step, logged by
// thread n % threads: neighbours in stamp order come from different threads.
// Returns the lines' text in stamp order.
template <typename F>
std::string LogFromThreads(TFastLogger& logger, int threads, int linesEach, TDateTime base, TDateTime step, F text) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < linesEach; ++i) {
        const int n = i * threads + t;
        logger.AddLine(base + n * step, ltSMTP, text(n));
      }
    });
  }
  for (std::thread& thread : running) thread.join();
  std::string ordered;
  for (int n = 0; n < threads * linesEach; ++n) ordered += text(n);
  return ordered;
}

// Lines from many threads at once land in the caller's own shard; a cut and
// an export must still give every line once, in stamp order across threads,
// with the split at the cut-off exact (lines long enough to fill chunks).
TEST_F(FastLoggerTest, LinesFromManyThreadsComeOutOnceInStampOrder) {
  TFastLogger logger;
  logger.SetClock([] { return 0.0; });  // its writing thread cuts nothing
  constexpr int kThreads = 12;
  constexpr int kLinesEach = 1500;
  const TDateTime base = 46000.5;
  const TDateTime step = kSecond / 1000;
  const TDateTime cutoff = base + (kThreads * kLinesEach / 2) * step;
  auto text = [](int n) { return std::to_string(n) + std::string(90, 'x') + "\r\n"; };
  LogFromThreads(logger, kThreads, kLinesEach, base, step, text);
  ASSERT_EQ(logger.CachedCount(ltSMTP), static_cast<size_t>(kThreads * kLinesEach));

  std::string older, newer;
  for (int n = 0; n < kThreads * kLinesEach; ++n) (base + n * step < cutoff ? older : newer) += text(n);
  std::string lines[kLogTypeCount];
  ASSERT_TRUE(logger.CutOlderLines(lines, cutoff));
  EXPECT_TRUE(lines[ltSMTP] == older) << "the cut differs from the lines before the cut-off, in order";
  std::vector<TLogBatchRecord> records;
  ASSERT_TRUE(DecodeLogBatch(logger.ExportLines(), records));
  std::string exported;
  for (size_t i = 0; i < records.size(); ++i) {
    exported += records[i].Text;
    if (i > 0) EXPECT_LE(records[i - 1].Stamp, records[i].Stamp);
  }
  EXPECT_TRUE(exported == newer) << "the export differs from the lines after the cut-off, in order";
  EXPECT_EQ(logger.CachedCount(ltSMTP), 0u);
}

// Threads that log at the same time get shards of their own while there
// are no more of them than shards, also after other threads took shards and
// ended: their lines never wait for another caller's lock.
TEST_F(FastLoggerTest, ThreadsLoggingAtOnceDoNotShareAShard) {
  TFastLogger logger;
  logger.SetClock([] { return 0.0; });  // its writing thread cuts nothing
  const TDateTime stamp = 46000.5;
  // The shards whose cut holds lines, with their text.
  auto cutByShard = [&] {
    auto cut = std::make_unique<TFastLogger::TCut>();
    logger.CutOlderLines(*cut, HUGE_VAL);
    std::map<size_t, std::string> shards;
    for (size_t i = 0; i < TFastLogger::kShardCount; ++i) {
      if (!cut->Lines[i][ltSMTP].empty()) shards[i] = TFastLoggerCache::JoinLines(cut->Lines[i][ltSMTP]);
    }
    logger.RecycleLines(*cut);
    return shards;
  };
  logger.AddLine(stamp, ltSMTP, "main\r\n");
  const auto first = cutByShard();
  ASSERT_EQ(first.size(), 1u);
  const size_t mainShard = first.begin()->first;
  // Threads that come and go one after another never take the shard this
  // thread still holds.
  for (size_t n = 0; n < 2 * TFastLogger::kShardCount; ++n) {
    std::thread([&] { logger.AddLine(stamp, ltSMTP, "short\r\n"); }).join();
    const auto shards = cutByShard();
    ASSERT_EQ(shards.size(), 1u);
    EXPECT_NE(shards.begin()->first, mainShard) << "thread " << n;
  }
  // As many threads as shards at once, this one with them: one each.
  std::atomic<size_t> logged{0};
  std::vector<std::thread> running;
  for (size_t t = 1; t < TFastLogger::kShardCount; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) logger.AddLine(stamp, ltSMTP, std::to_string(t) + "\r\n");
      ++logged;
      while (logged.load() < TFastLogger::kShardCount - 1) std::this_thread::yield();
    });
  }
  for (std::thread& thread : running) thread.join();
  logger.AddLine(stamp, ltSMTP, "main\r\n");
  const auto shards = cutByShard();
  EXPECT_EQ(shards.size(), TFastLogger::kShardCount);
  for (const auto& [shard, text] : shards) {
    const std::string once = text.substr(0, text.find('\n') + 1);
    EXPECT_TRUE(text == once || text == once + once + once) << "shard " << shard << " holds " << text;
  }
}

// The writing thread's clock for the day-change test.
std::atomic<TDateTime> gFakeNow{0};

TEST_F(FastLoggerTest, WritingThreadFollowsTheDayChange) {
  const TDateTime day = Today() - 10;
  gFakeNow = day + 0.5;
  TFastLogger logger;
  logger.SetClock([] { return gFakeNow.load(); });
  logger.SetWriteInterval(20);
  logger.AddLine(day + 0.5 - 10 * kSecond, ltSMTP, "A\r\n");
  const std::string first = DayFile("s", day);
  ASSERT_TRUE(WaitUntil([&] { return ReadText(first) == "A\r\n"; }));
  logger.AddLine(day + 0.5 - kSecond, ltSMTP, "recent\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ReadText(first), "A\r\n") << "a line newer than two seconds waits";

  logger.AddLine(day + 1 - kSecond, ltSMTP, "B\r\n");
  logger.AddLine(day + 1 + kSecond, ltSMTP, "C\r\n");
  gFakeNow = day + 1 + 5 * kSecond;
  const std::string second = DayFile("s", day + 1);
  ASSERT_TRUE(WaitUntil([&] { return ReadText(second) == "C\r\n"; }));
  EXPECT_EQ(ReadText(first), "A\r\nrecent\r\nB\r\n");
}

TEST_F(FastLoggerTest, TerminateWritesWhatIsStillCached) {
  auto logger = std::make_unique<TFastLogger>();
  logger->AddLine(NowLocal(), ltPOP3, "last words\r\n");
  logger->Terminate(true);
  EXPECT_EQ(ReadText(DayFile("p", Today())), "last words\r\n");
}

// The writing thread's pass over lines from many threads: the shards' lines
// are merged by stamp and written by gather writes straight from their
// chunks. Lines of many lengths end chunks at different places, and a line
// longer than a chunk gets one of its own; the file must hold every line
// once, in stamp order.
TEST_F(FastLoggerTest, WritingThreadMergesShardsIntoTheFileInStampOrder) {
  const TDateTime day = Today() - 20;
  gFakeNow = day + 0.1;  // nothing is due yet
  TFastLogger logger;
  logger.SetClock([] { return gFakeNow.load(); });
  logger.SetWriteInterval(20);
  auto text = [](int n) {
    const size_t length = n % 997 == 5 ? 70000 : static_cast<size_t>(n * 7919 % 600);
    return std::to_string(n) + ":" + std::string(length, static_cast<char>('a' + n % 26)) + "\r\n";
  };
  const std::string expected = LogFromThreads(logger, 12, 800, day + 0.25, kSecond / 1000, text);
  const std::string file = DayFile("s", day);
  EXPECT_EQ(ReadText(file), "") << "the lines were not due";

  gFakeNow = day + 0.5;
  ASSERT_TRUE(WaitUntil([&] { return ReadText(file).size() >= expected.size(); }));
  EXPECT_TRUE(ReadText(file) == expected) << "the file differs from the lines in stamp order";
  EXPECT_EQ(logger.CachedCount(ltSMTP), 0u);
}

// A writing thread that does not come round by itself (it waits an hour
// between passes) once its first pass has written "first": lines due to be
// written are logged up to about size bytes. Returns all the lines, in order.
std::string FastLoggerTest::LogDueLines(TFastLogger& logger, TDateTime day, size_t size) {
  gFakeNow = day + 0.5;
  logger.SetClock([] { return gFakeNow.load(); });
  logger.SetWriteInterval(3600000);
  logger.AddLine(day + 0.25, ltSMTP, "first\r\n");
  EXPECT_TRUE(WaitUntil([&] { return ReadText(DayFile("s", day)) == "first\r\n"; })) << "the thread's first pass";
  std::string lines = "first\r\n";
  const std::string filler(200, '.');
  for (int i = 0; lines.size() < size; ++i) {
    const std::string line = std::to_string(i) + filler + "\r\n";
    logger.AddLine(day + 0.3 + i * kSecond / 1000, ltSMTP, line);
    lines += line;
  }
  return lines;
}

// A writing thread that does not come round leaves due lines piling up: the
// callers write them themselves, in order, and what is left goes out at the
// end.
TEST_F(FastLoggerTest, CallersWriteWhenTheWritingThreadFallsBehind) {
  const TDateTime day = Today() - 30;
  auto logger = std::make_unique<TFastLogger>();
  const std::string expected = LogDueLines(*logger, day, 4 * 1024 * 1024);
  const std::string file = DayFile("s", day);
  const std::string early = ReadText(file);
  EXPECT_GT(early.size(), expected.size() / 2) << "the callers wrote the backlog";
  EXPECT_EQ(early, expected.substr(0, early.size()));
  logger->Terminate(true);
  EXPECT_TRUE(ReadText(file) == expected) << "the file differs from the lines in order";
}

// Due lines of a few chunks, fewer than make the callers write: the caller
// that begins the third chunk wakes the writing thread, which writes them
// long before its interval is up.
TEST_F(FastLoggerTest, BacklogWakesTheWritingThreadBeforeItsInterval) {
  const TDateTime day = Today() - 40;
  TFastLogger logger;
  const std::string expected = LogDueLines(logger, day, 160 * 1024);
  const std::string file = DayFile("s", day);
  ASSERT_TRUE(WaitUntil([&] { return ReadText(file).size() >= 128 * 1024; })) << "the thread slept on";
  const std::string early = ReadText(file);
  EXPECT_EQ(early, expected.substr(0, early.size()));
}

TEST_F(FastLoggerTest, RotationAtTheSizeLimitAndDeletion) {
  FSettings->Log[lsMaxLogSizeKB] = 1;
  TFastLogger logger;
  const std::string block(800, 'z');
  const TDateTime day = Today();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(logger.WriteLog(ltFTP, block, day));
  const std::string name = DayFile("f", day);
  EXPECT_EQ(ReadText(RotatedLogFileName(name, 0)).size(), 2400u);
  EXPECT_EQ(ReadText(RotatedLogFileName(name, 1)).size(), 800u);

  // Today's file is open: it is closed, then every rotation file goes.
  EXPECT_FALSE(logger.DeleteLog(ltFTP, day));
  EXPECT_FALSE(std::ifstream(RotatedLogFileName(name, 0)).good());
  EXPECT_FALSE(std::ifstream(RotatedLogFileName(name, 1)).good());
  // The next write starts again at index 0.
  EXPECT_TRUE(logger.WriteLog(ltFTP, "again", day));
  EXPECT_EQ(ReadText(RotatedLogFileName(name, 0)), "again");

  FSettings->Log[lsMaxLogSizeKB] = 0;
  EXPECT_TRUE(logger.WriteLog(ltSMTP, "s", day - 3));
  EXPECT_TRUE(logger.AddString(EncodeLogDelete(ltSMTP, day - 3)));
  EXPECT_FALSE(std::ifstream(DayFile("s", day - 3)).good());
}

TEST_F(FastLoggerTest, WriterHandsLinesToTheFastLogger) {
  ASSERT_NE(FastLogger(), nullptr);
  FastLogger()->SetWriteInterval(50);
  FSettings->Log[lsFastLoggerEnabled] = 1;
  FSettings->Log[lsControlLogMode] = 1;
  WriteLogLine(7, ltControl, "C", "via the fast logger", 1, 0);
  const std::string file = DayFile("c", Today());
  const bool written = WaitUntil([&] { return !ReadText(file).empty(); }, 10000);
  // Its files stay open between passes; this test's folder goes away.
  FastLogger()->CloseLog(ltControl, true);
  ASSERT_TRUE(written);
  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[0007]"), std::string::npos);
  EXPECT_NE(lines[0].find(" via the fast logger"), std::string::npos);
}

// One command frame as the forwarding side sends it.
// The length field counts itself: the payload's length + 4.
std::string Frame(uint32_t command, uint32_t length, const std::string& payload) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(command >> (8 * i));
  for (int i = 0; i < 4; ++i) out += static_cast<char>((length + 4) >> (8 * i));
  return out + payload;
}

// The reply's bytes, or "<closed>" when the receiver hung up.
std::string ReadReply(int fd) {
  char header[4];
  size_t got = 0;
  while (got < sizeof(header)) {
    const ssize_t n = recv(fd, header + got, sizeof(header) - got, 0);
    if (n <= 0) return "<closed>";
    got += static_cast<size_t>(n);
  }
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<uint8_t>(header[i])) << (8 * i);
  std::string reply(length, '\0');
  for (got = 0; got < length;) {
    const ssize_t n = recv(fd, reply.data() + got, length - got, 0);
    if (n <= 0) return "<closed>";
    got += static_cast<size_t>(n);
  }
  return reply;
}

TEST_F(FastLoggerTest, ReceiverChecksTypesAndLengths) {
  TFastLogger logger;
  logger.SetClock([] { return 0.0; });  // keeps what it receives in its caches
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::thread receiver([&] { ServeLogBatches(pair[0], logger, 5000); });
  auto send = [&](const std::string& frame) { return write(pair[1], frame.data(), frame.size()) == ssize_t(frame.size()); };

  const std::string batch = "\x03" + Record(46000.5, ltControl, "kept\r\n", 6) + Record(46000.5, 77, "bad", 3);
  ASSERT_TRUE(send(Frame(kLogBatchCommand, static_cast<uint32_t>(batch.size()), batch)));
  EXPECT_EQ(ReadReply(pair[1]), "1") << "a bad batch is dropped, logged and acknowledged";
  EXPECT_EQ(logger.CachedCount(ltControl), 1u);
  EXPECT_NE(ReadText(DayFile("e", Today())).find("Malformed log batch dropped (36 bytes)"), std::string::npos);

  ASSERT_TRUE(send(Frame(9, 0, "")));
  EXPECT_EQ(ReadReply(pair[1]), "") << "an unknown command gets an empty reply";

  // A length beyond the limit ends the connection before anything is read into memory.
  ASSERT_TRUE(send(Frame(kLogBatchCommand, 0x7FFFFF00, "")));
  receiver.join();
  close(pair[0]);
  EXPECT_EQ(ReadReply(pair[1]), "<closed>") << "nothing was answered";
  close(pair[1]);
}

// ---- forwarding to a control service in a second process ------------------------------

constexpr const char* kChildFolderVar = "GS_FASTLOG_RUNTIME";
constexpr const char* kChildLogVar = "GS_FASTLOG_LOGPATH";
constexpr const char* kStopFile = "stop";

// The control service: accepts connections on its command socket, feeds every
// batch to its own fast logger and ends when the stop file appears.
TEST(FastLoggerChild, DISABLED_ControlService) {
  const char* folder = std::getenv(kChildFolderVar);
  const char* logPath = std::getenv(kChildLogVar);
  ASSERT_TRUE(folder && logPath);
  SetRuntimeFolder(folder);
  SetCurrentServiceType(stControl);
  test::TTestSettings settings;
  settings->LogTexts[lxLogPath] = logPath;
  TFastLogger logger;
  logger.SetWriteInterval(50);
  const int listener = ListenServiceSocket(ServiceTypeName(stControl, false, false));
  ASSERT_GE(listener, 0);
  const std::string stop = std::string(folder) + "/" + kStopFile;
  std::vector<std::pair<int, std::thread>> connections;
  for (int i = 0; i < 3000 && access(stop.c_str(), F_OK) != 0; ++i) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections.emplace_back(fd, std::thread([fd, &logger] { ServeLogBatches(fd, logger, 0); }));
  }
  close(listener);
  for (auto& [fd, thread] : connections) {
    shutdown(fd, SHUT_RDWR);
    thread.join();
    close(fd);
  }
  logger.Terminate(true);
}

class FastLoggerForwardTest : public TLogFolderTest {
protected:
  void SetUp() override {
    TLogFolderTest::SetUp();
    FSavedFolder = RuntimeFolder();
    SetRuntimeFolder(FRun.Path());
    SetCurrentServiceType(stSMTP);
  }
  void TearDown() override {
    SetRuntimeFolder(FSavedFolder);
    TLogFolderTest::TearDown();
  }
  bool StartControl(test::TChildProcess& child) {
    TSpawnOptions options;
    options.Environment = {std::string(kChildFolderVar) + "=" + FRun.Path(),
                           std::string(kChildLogVar) + "=" + FTemp.Path() + "/"};
    options.OutputFile = FTemp / "child.out";
    if (!child.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                      "--gtest_filter=FastLoggerChild.DISABLED_ControlService"},
                     options)) {
      return false;
    }
    return WaitUntil([&] { return access(ServiceSocketPath(ServiceTypeName(stControl, false, false)).c_str(), F_OK) == 0; });
  }
  void StopControl(test::TChildProcess& child) {
    std::ofstream(FRun / kStopFile).put('x');
    EXPECT_TRUE(child.Wait(10000));
    EXPECT_EQ(child.ExitCode(), 0) << ReadText(FTemp / "child.out");
  }

  test::TempDir FRun;
  std::string FSavedFolder;
};

TEST_F(FastLoggerForwardTest, BatchesWaitForTheControlServiceAndArriveInOrder) {
  TFastLogger logger;
  const TDateTime past = NowLocal() - 60 * kSecond;
  // In time order: the forwarding thread may take a batch between two adds
  // (the order inside one cache has a test of its own).
  logger.AddLine(past, ltSMTP, "first\r\n");
  logger.AddLine(past + 2 * kSecond, ltSMTP, "second\r\n");
  logger.AddLine(past, ltAS, "spam\r\n");
  EXPECT_TRUE(WaitUntil([&] { return logger.CachedCount(ltSMTP) == 0; }, 5000))
      << "the batch is held by the forwarding thread";
  std::this_thread::sleep_for(300ms);  // the batch has failed to go at least once

  test::TChildProcess child;
  ASSERT_TRUE(StartControl(child)) << child.LastError();
  const std::string smtp = DayFile("s", Today());
  ASSERT_TRUE(WaitUntil([&] { return ReadText(smtp) == "first\r\nsecond\r\n"; }, 10000)) << ReadText(smtp);
  EXPECT_TRUE(WaitUntil([&] { return ReadText(DayFile("antispam/", Today())) == "spam\r\n"; }));
  logger.AddLine(past + 3 * kSecond, ltSMTP, "third\r\n");
  EXPECT_TRUE(WaitUntil([&] { return ReadText(smtp) == "first\r\nsecond\r\nthird\r\n"; }, 10000));

  // Deletion is asked of the control service.
  EXPECT_TRUE(logger.DeleteLog(ltAS, Today()));
  EXPECT_TRUE(WaitUntil([&] { return !std::ifstream(DayFile("antispam/", Today())).good(); }));
  StopControl(child);
}

TEST_F(FastLoggerForwardTest, LinesCachedAtUnloadAreSentOnce) {
  test::TChildProcess child;
  {
    TFastLogger logger;
    logger.AddLine(NowLocal(), ltPOP3, "at unload\r\n");
    std::this_thread::sleep_for(150ms);  // the first send has failed; the next is up to 100 ms away
    ASSERT_TRUE(StartControl(child)) << child.LastError();
    logger.Terminate(true);
  }
  // The control service writes it at its own shut-down at the latest.
  StopControl(child);
  EXPECT_EQ(ReadText(DayFile("p", Today())), "at unload\r\n");
}

// The log receiver reads the frames of the command pipe that every component
// calls services with: a raw 4130 batch and a second command over the same
// held connection.
TEST_F(FastLoggerForwardTest, CommandPipeCallsReachTheReceiver) {
  const auto savedNames = RuntimeHooks().ServiceTypeName;
  RuntimeHooks().ServiceTypeName = [](uint8_t service, bool Short, bool detailed) {
    return ServiceTypeName(service, Short, detailed);
  };
  SetCurrentServiceType(stControl);  // the receiving side
  TFastLogger logger;
  logger.SetClock([] { return 0.0; });  // keeps what it receives in its caches
  const int listener = ListenServiceSocket(ServiceTypeName(stControl, false, false));
  ASSERT_GE(listener, 0);
  std::thread receiver([&] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ServeLogBatches(fd, logger, 5000);
    close(fd);
  });
  TServiceCommandArgs args;
  args.A[0] = "\x03" + Record(46000.5, ltControl, "kept\r\n", 6);
  std::unique_ptr<TPipeClient> held;
  std::string reply;
  bool pipeError = true;
  EXPECT_TRUE(CallServiceCommand(stControl, kLogBatchCommand, reply, args, &held, 2000, &pipeError, true, nullptr));
  EXPECT_EQ(reply, "1");
  EXPECT_FALSE(pipeError);
  EXPECT_EQ(logger.CachedCount(ltControl), 1u);
  reply = "x";
  EXPECT_TRUE(CallServiceCommand(stControl, 4112, reply, args, &held, 2000, &pipeError, false, nullptr));
  EXPECT_EQ(reply, "") << "an unknown command gets an empty reply";
  held.reset();  // the receiver sees the close and returns
  receiver.join();
  close(listener);
  RuntimeHooks().ServiceTypeName = savedNames;
}

}  // namespace
}  // namespace gs
