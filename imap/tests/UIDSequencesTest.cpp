// UID sets (merging, text form, the interval set of Boost as oracle) and
// the expunged list with its file "imapexpunged.dat".
#include <gtest/gtest.h>

#include <boost/icl/interval_set.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "Components/Lib/SmallFilesCache.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/UIDSequences.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the "\r\n" line ends, so the tests compare the bytes as they lie on disk. A
// file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadExpungedFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each case loads Start with FromString, makes the Adds in order and compares the text at the end.
// Intervals join when they overlap or merely touch: 10:12 with 9 and 13 added becomes 9:13, while
// 14:15 beside 10:12 stays apart because 13 is missing.
TEST(UIDSequencesTest, AddMergesOverlappingAndTouchingIntervals) {
  const struct {
    const char* Start;
    std::vector<std::pair<uint32_t, uint32_t>> Adds;
    const char* Expected;
  } cases[] = {
      {"", {{5, 5}, {6, 6}, {8, 8}, {7, 7}}, "5:8"},
      {"5:8", {{1, 10}}, "1:10"},
      {"1:10", {{20, 30}, {12, 19}}, "1:10,12:30"},
      {"1:10,12:30", {{11, 11}}, "1:30"},
      {"1:2,4:5,8:9", {{3, 7}}, "1:9"},
      {"10:12", {{5, 20}}, "5:20"},
      {"10:12", {{1, 3}, {30, 30}, {20, 25}, {14, 15}}, "1:3,10:12,14:15,20:25,30"},
      {"10:12", {{9, 9}, {13, 13}}, "9:13"},
      {"10:12", {{11, 11}, {10, 12}}, "10:12"},
      // A text out of order is put in order before anything is added.
      {"9:12,5,1:2,4", {{20, 20}}, "1:2,4:5,9:12,20"},
      {"30,3:1,2", {{10, 10}}, "1:3,10,30"},
      // Given the wrong way round, taken the right way.
      {"", {{9, 5}}, "5:9"},
      // The top of the range: no wrap when touching is tested.
      {"", {{4294967295u, 4294967295u}, {0, 0}, {4294967293u, 4294967294u}}, "0,4294967293:4294967295"},
      {"0", {{1, 4294967295u}}, "0:4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Start);
    TUIDSequences set;
    set.FromString(c.Start);
    for (const auto& [lo, hi] : c.Adds) set.Add(lo, hi);
    EXPECT_EQ(set.ToString(), c.Expected);
  }
}

// An empty set answers 0 as its highest UID, just as a set holding only UID 0 would, so a caller
// that must tell them apart needs Count or Empty.
TEST(UIDSequencesTest, EmptySetsTextFormAndPopFirst) {
  TUIDSequences set;
  EXPECT_FALSE(set.Contains(0));
  EXPECT_EQ(set.GetMaxUID(), 0u);
  EXPECT_EQ(set.PopFirst(), nullptr);
  EXPECT_EQ(set.ToString(), "");

  // Text order is kept, neither sorted nor merged; numbers read leniently.
  const struct {
    // Written is what ToString gives back. A part that is no number reads as 0 and blanks around a
    // number are dropped, so "7:y" comes back as "7:0", still the wrong way round because
    // FromString does not turn it, and "," makes two parts that both read as 0.
    const char* Text;
    size_t Count;
    const char* Written;
  } texts[] = {
      {"5,9:12", 2, "5,9:12"},
      {"", 0, ""},
      {"9:12,5,6", 3, "9:12,5,6"},
      {"4294967295,3000000000:3000000001", 2, "4294967295,3000000000:3000000001"},
      {"x,7:y, 8 ,:4", 4, "0,7:0,8,0:4"},
      {",", 2, "0,0"},
  };
  for (const auto& t : texts) {
    set.FromString(t.Text);
    EXPECT_EQ(set.Count(), t.Count) << t.Text;
    EXPECT_EQ(set.ToString(), t.Written) << t.Text;
  }

  // Out of order, every interval is still looked at.
  set.FromString("9:12,5,1:2");
  EXPECT_TRUE(set.Contains(1));
  EXPECT_TRUE(set.Contains(5));
  EXPECT_TRUE(set.Contains(12));
  EXPECT_FALSE(set.Contains(6));

  set.FromString("1:3,7,10:4294967295");
  EXPECT_EQ(set.GetMaxUID(), 4294967295u);
  EXPECT_TRUE(set.Contains(4294967295u));
  EXPECT_TRUE(set.Contains(2));
  EXPECT_FALSE(set.Contains(8));
  const std::vector<std::string> order = {"1:3", "7", "10:4294967295"};
  for (const std::string& expected : order) {
    const std::unique_ptr<TUIDSequence> first = set.PopFirst();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ToString(), expected);
  }
  EXPECT_EQ(set.PopFirst(), nullptr);
  EXPECT_EQ(set.GetMaxUID(), 0u);
}

TEST(UIDSequencesTest, MergesReachAcrossBlocksOfIntervals) {
  TUIDSequences set;
  // 2000 single UIDs, 0 to 3998 in steps of two; the odd gaps keep neighbours from touching, so
  // nothing merges yet.
  for (uint32_t uid = 0; uid < 4000; uid += 2) set.Add(uid, uid);
  ASSERT_EQ(set.Count(), 2000u);
  set.Add(1001, 2999);  // from inside one block to inside another, touching 1000 and 3000
  // The run swallows the 1001 even UIDs from 1000 to 3000 and leaves one interval in their place:
  // 2000 - 1001 + 1 = 1000. The 500 intervals 0 to 998 lie before it, which puts it at index 500.
  EXPECT_EQ(set.Count(), 1000u);
  EXPECT_TRUE(set.Contains(1500));
  EXPECT_FALSE(set.Contains(3001));
  EXPECT_EQ(set.Items()[500].ToString(), "1000:3000");
  set.Add(1, 3997);
  EXPECT_EQ(set.ToString(), "0:3998");
  for (uint32_t uid = 6000; uid > 4000; uid -= 2) set.Add(uid, uid);  // inserts before, splitting blocks
  EXPECT_EQ(set.Count(), 1001u);
  EXPECT_TRUE(set.Contains(4002));
  EXPECT_FALSE(set.Contains(4001));
  set.Add(3999, 6000);
  EXPECT_EQ(set.ToString(), "0:6000");
}

// The set against Boost's interval set: random adds (single UIDs and runs,
// some at the top of the range), lookups and pops from a fixed seed, the
// two compared after every step.
TEST(UIDSequencesTest, AgreesWithTheIntervalSetOfBoost) {
  using TOracle = boost::icl::interval_set<uint32_t>;
  std::mt19937 random(20260106);
  TUIDSequences set;
  TOracle oracle;
  auto pick = [&](uint32_t span) -> uint32_t {
    // A third near the top of the range, the rest in a dense low band.
    const uint32_t offset = random() % span;
    return random() % 3 == 0 ? 4294967295u - offset : offset;
  };
  // Writes the oracle in the form ToString uses, a lone number for a single UID and lo:hi
  // otherwise. first and last give the inclusive ends whatever kind of bounds Boost stores.
  auto text = [](const TOracle& o) {
    std::string out;
    for (const auto& interval : o) {
      if (!out.empty()) out += ',';
      const uint32_t lo = boost::icl::first(interval), hi = boost::icl::last(interval);
      out += std::to_string(lo);
      if (hi != lo) out += ':' + std::to_string(hi);
    }
    return out;
  };
  for (int step = 0; step < 20000; ++step) {
    const uint32_t choice = random() % 10;
    if (choice < 6) {
      const uint32_t lo = pick(5000);
      // Now and then a run wide enough to merge across blocks of intervals.
      const uint32_t width = random() % 300 == 0 ? random() % 3000 : random() % 4 == 0 ? random() % 40 : 0;
      // Clamped by subtraction, because lo + width could wrap: with lo 4294967290 and width 10 the
      // limit is 4294967285, lo lies above it and hi becomes 4294967295.
      const uint32_t hi = lo > 4294967295u - width ? 4294967295u : lo + width;
      set.Add(lo, hi);
      oracle += boost::icl::discrete_interval<uint32_t>::closed(lo, hi);
    } else if (choice < 9) {
      const uint32_t uid = pick(5100);
      ASSERT_EQ(set.Contains(uid), boost::icl::contains(oracle, uid)) << "step " << step << " uid " << uid;
    } else {
      const std::unique_ptr<TUIDSequence> first = set.PopFirst();
      if (oracle.empty()) {
        ASSERT_EQ(first, nullptr);
      } else {
        ASSERT_NE(first, nullptr);
        const auto front = *oracle.begin();
        ASSERT_EQ(first->Min_, boost::icl::first(front)) << "step " << step;
        ASSERT_EQ(first->Max_, boost::icl::last(front)) << "step " << step;
        oracle.erase(front);
      }
    }
    ASSERT_EQ(set.Count(), oracle.iterative_size()) << "step " << step;
    // The text of a large set is costly to build, so it is compared on every 97th step and
    // whenever few intervals are left; the count above is checked on each step.
    if (step % 97 == 0 || set.Count() < 8) {
      ASSERT_EQ(set.ToString(), text(oracle)) << "step " << step;
    }
  }
  EXPECT_EQ(set.ToString(), text(oracle));
  EXPECT_EQ(set.GetMaxUID(), oracle.empty() ? 0u : boost::icl::last(*oracle.rbegin()));
}

// The second UID brings ModSeq 10 again, so it is known to ContainsUID but gets no entry, and the
// saved file holds "10&5" alone. ModSeq 9 with UID 7 likewise adds no entry, yet raises GetMaxUID
// to 7.
TEST(ExpungedDBTest, EntriesGetTheirOwnModSeqOnlyWhenItRises) {
  test::TempDir dir;
  TExpungedDB db;
  db.AddUID(10, 5);
  db.AddUID(10, 6);
  EXPECT_TRUE(db.ContainsUID(6));
  EXPECT_EQ(db.Count(), 1u);
  int64_t size = -1;
  ASSERT_TRUE(db.SaveToFile(dir / "imapexpunged.dat", size));
  EXPECT_EQ(ReadExpungedFile(dir / "imapexpunged.dat"), "10&5\r\n");
  EXPECT_EQ(size, 6);
  db.AddUID(9, 7);
  EXPECT_EQ(db.Count(), 1u);
  EXPECT_EQ(db.GetMaxUID(), 7u);
  db.Compress();
  EXPECT_EQ(db.Count(), 0u);
  EXPECT_FALSE(db.ContainsUID(5));
  ASSERT_TRUE(db.SaveToFile(dir / "imapexpunged.dat", size));
  EXPECT_EQ(ReadExpungedFile(dir / "imapexpunged.dat"), "");
  EXPECT_EQ(size, 0);

  // A failed write reports 0 bytes.
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  ASSERT_FALSE(db.SaveToFile(dir / "blocker/imapexpunged.dat", size));
  EXPECT_EQ(size, 0);
}

// The argument is a ModSeq the caller already knows, and the answer holds the UIDs of entries
// above it. With entries 10 and 20, 10 yields UID 7 and 20 yields an empty set, but 5 yields null:
// what was expunged before the first entry is unknown to the list. Null and empty must therefore
// be kept apart.
TEST(ExpungedDBTest, GetExpungedSinceAnswersOnlyFromTheFirstEntryOn) {
  TExpungedDB db;
  EXPECT_EQ(db.GetExpungedSince(0), nullptr);
  db.AddUID(10, 5);
  db.AddUID(20, 7);
  const struct {
    uint64_t ModSeq;
    bool Answers;
    const char* UIDs;
  } cases[] = {{5, false, ""}, {10, true, "7"}, {15, true, "7"}, {20, true, ""}, {25, true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ModSeq);
    const std::unique_ptr<TUIDSequences> since = db.GetExpungedSince(c.ModSeq);
    ASSERT_EQ(since != nullptr, c.Answers);
    std::string text = "unchanged";
    EXPECT_EQ(db.GetExpungedSince(c.ModSeq, text), c.Answers);
    if (!c.Answers) {
      EXPECT_EQ(text, "unchanged");
      continue;
    }
    EXPECT_EQ(since->ToString(), c.UIDs);
    EXPECT_EQ(text, c.UIDs);
  }
  db.AddUID(30, 6);
  EXPECT_EQ(db.GetExpungedSince(10)->ToString(), "6:7");
}

TEST(ExpungedDBTest, LoadReadsEveryLineLeniently) {
  test::TempDir dir;
  const std::string file = dir / "imapexpunged.dat";
  TExpungedDB db;
  db.AddUID(1, 1);
  EXPECT_TRUE(db.LoadFromFile(file)) << "a missing file is an empty list";
  EXPECT_EQ(db.Count(), 0u);

  std::ofstream(file, std::ios::binary) << "1042&5,9:12\r\n";
  ASSERT_TRUE(db.LoadFromFile(file));
  ASSERT_EQ(db.Count(), 1u);
  EXPECT_EQ(db.Entry(0).ModSeq, 1042u);
  EXPECT_EQ(db.AllUID().ToString(), "5,9:12");

  // Lines without "&", blanks, a second "&", lines out of order, huge values.
  db.LoadFromString(" 7 & 3 &junk\n8\r\n\n5&1:2\n18446744073709551615&4294967295");
  // Five lines count, the blank one too, which becomes ModSeq 0 without UIDs. In the first line
  // the text after the second "&" is ignored.
  ASSERT_EQ(db.Count(), 5u);
  EXPECT_EQ(db.Entry(0).ModSeq, 7u);
  EXPECT_EQ(db.Entry(0).UIDS.ToString(), "3");
  EXPECT_EQ(db.Entry(1).ModSeq, 8u);
  EXPECT_TRUE(db.Entry(1).UIDS.Empty());
  EXPECT_EQ(db.Entry(2).ModSeq, 0u);
  EXPECT_EQ(db.Entry(3).ModSeq, 5u);
  EXPECT_EQ(db.GetMaxModSeq(), 18446744073709551615ull);
  // The UIDs of all entries are merged here, 3 with 1:2, while SaveToString writes the entries one
  // by one in the order they were read and gives the line without "&" one.
  EXPECT_EQ(db.AllUID().ToString(), "1:3,4294967295");
  EXPECT_EQ(db.SaveToString(), "7&3\r\n8&\r\n0&\r\n5&1:2\r\n18446744073709551615&4294967295\r\n");

  // A file that cannot be read leaves the list as it was.
  fs::remove(file);
  fs::create_directory(file);
  fs::create_directory(dir / "imapexpunged.dat/x");
  EXPECT_TRUE(db.LoadFromFile(file)) << "a folder is no file";
  EXPECT_EQ(db.Count(), 0u);
}

// Entry i has ModSeq i and UID 2 * i, so no two UIDs touch and Count gives the number of UIDs.
// 3000 entries are saved as they are; with 3001 the entries 2 to 10 become one, 3001 - 8 = 2993.
// With 7000 the entries 2 to 1000 become one, 7000 - 998 = 6002.
TEST(ExpungedDBTest, SavingCompactsOldEntriesAndKeepsTheFirst) {
  test::TempDir dir;
  const struct {
    uint32_t Entries;
    size_t Lines;
    uint64_t KeptModSeq;  // of the entry that absorbed the others
  } cases[] = {{3000, 3000, 2}, {3001, 2993, 10}, {6010, 6002, 10}, {7000, 6002, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Entries);
    TExpungedDB db;
    for (uint32_t i = 1; i <= c.Entries; ++i) db.AddUID(i, i * 2);
    int64_t size = 0;
    ASSERT_TRUE(db.SaveToFile(dir / "imapexpunged.dat", size));
    const std::string text = ReadExpungedFile(dir / "imapexpunged.dat");
    EXPECT_EQ(static_cast<size_t>(size), text.size());
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.Lines);
    // The first entry stays by itself, since GetExpungedSince answers from its ModSeq on; folding
    // it into the next would shorten the range that can be answered.
    EXPECT_EQ(text.substr(0, 5), "1&2\r\n");
    ASSERT_EQ(db.Count(), c.Lines);
    EXPECT_EQ(db.Entry(1).ModSeq, c.KeptModSeq);
    if (c.Lines < c.Entries) {
      // The second line holds the UIDs of every entry it absorbed.
      EXPECT_EQ(db.Entry(1).UIDS.Count(), c.KeptModSeq - 1);
      EXPECT_TRUE(db.Entry(1).UIDS.Contains(4));
      EXPECT_FALSE(db.Entry(1).UIDS.Contains(2));
    }
    EXPECT_EQ(db.AllUID().Count(), c.Entries);
    // What was saved loads back as it was written.
    TExpungedDB loaded;
    ASSERT_TRUE(loaded.LoadFromFile(dir / "imapexpunged.dat"));
    ASSERT_EQ(loaded.Count(), c.Lines);
    EXPECT_EQ(loaded.Entry(1).UIDS.ToString(), db.Entry(1).UIDS.ToString());
    EXPECT_EQ(loaded.AllUID().Count(), c.Entries);
  }
}

// A list is consistent when neither its highest ModSeq nor its highest UID exceeds the store's; a
// store that is ahead is fine. The last row uses values above 32 and 31 bits, which a narrowed or
// signed comparison would get wrong.
TEST(ExpungedDBTest, IsConsistentComparesWithTheStoreHighestValues) {
  TExpungedDB db;
  EXPECT_TRUE(db.IsConsistent(0, 0));
  db.AddUID(50, 100);
  const struct {
    uint64_t ModSeq, UID;
    bool Consistent;
  } cases[] = {{50, 100, true}, {49, 100, false}, {50, 99, false}, {4294967296ull, 3000000000u, true}};
  for (const auto& c : cases) EXPECT_EQ(db.IsConsistent(c.ModSeq, c.UID), c.Consistent) << c.ModSeq << " " << c.UID;
  db.AddUID(60, 101);
  EXPECT_FALSE(db.IsConsistent(50, 101));
  EXPECT_FALSE(db.IsConsistent(60, 100));
  EXPECT_TRUE(db.IsConsistent(60, 101));
}

TEST(ExpungedDBTest, AProcessWithASmallFilesCacheUsesIt) {
  test::TempDir dir;
  const std::string file = dir / "imapexpunged.dat";
  TSmallFilesCache cache(1 << 20, 1 << 16, true);
  // The cache is a local of this test but is reached through a pointer set outside it. The checks
  // use EXPECT, as a failed ASSERT would return before the pointer is cleared at the end and leave
  // it dangling.
  SetIMAPStoreFilesCache(&cache);
  TExpungedDB db;
  db.AddUID(3, 4);
  int64_t size = 0;
  EXPECT_TRUE(db.SaveToFile(file, size));
  std::string cached;
  EXPECT_TRUE(cache.GetFile(file, cached));
  EXPECT_EQ(cached, "3&4\r\n");
  EXPECT_EQ(ReadExpungedFile(file), "3&4\r\n") << "written through";
  TExpungedDB loaded;
  EXPECT_TRUE(loaded.LoadFromFile(file));
  EXPECT_TRUE(loaded.ContainsUID(4));
  EXPECT_TRUE(loaded.LoadFromFile(dir / "none.dat"));
  EXPECT_EQ(loaded.Count(), 0u);
  SetIMAPStoreFilesCache(nullptr);
}

}  // namespace
}  // namespace gs
