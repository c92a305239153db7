// The domain settings record and domain.cfg on the file road.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "accounts/AccountCacheStamps.h"
#include "accounts/DomainUnit.h"
#include "accounts/tests/DomainTestSupport.h"
#include "Components/Lib/FileUnit.h"
#include "platform/DateTimeCore.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

using DomainConfigTest = test::DomainTest;

// Reads four bytes with the lowest first: 04 03 02 01 gives 0x01020304. The cast through uint8_t
// keeps bytes of 0x80 and above from spreading their sign into the higher bits. The caller must
// make sure that four bytes are there.
uint32_t LE32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return v;
}

// Fixes the on-disk layout byte for byte. Moving a field or changing its width would make existing
// domain files unreadable, even if saving and loading still agreed with each other.
TEST_F(DomainConfigTest, SavedFileIsTheScrambledRecordReadBackWhole) {
  Serve({"example.org"});
  TDomainConfig record;
  record.Set(TDomainConfig::Description, "Main");
  record.Set(TDomainConfig::DiskQuota, 0x01020304u);
  record.Set(TDomainConfig::AdminEmail, "admin@example.org");
  record.Set(TDomainConfig::ExpiresOn, 45000.5);
  record.Set(TDomainConfig::RovletPassword, "s3cret");
  record.Set(TDomainConfig::EditCounter, 77);
  ASSERT_TRUE(SaveDomainConfig(record, 0, false, "admin"));

  const std::string file = config / "example.org/domain.cfg";
  const std::string stored = test::Get(file);
  ASSERT_EQ(stored.size(), TDomainConfig::kSize);
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  std::string plain = stored;
  // The scrambling is an XOR, so the same call with the same last argument turns the stored bytes
  // back into the plain record.
  XorScrambleBuffer(plain.data(), static_cast<int64_t>(plain.size()), 0);
  EXPECT_EQ(plain, std::string(record.Bytes()));
  // Fields at their offsets, little-endian.
  EXPECT_EQ(plain.substr(0, 5), std::string("\x04Main", 5));
  EXPECT_EQ(LE32(plain, 57), 0x01020304u);
  // Text fields start with a length byte, so 7 bytes cover the length 6 and the six characters of
  // the value.
  EXPECT_EQ(plain.substr(1179, 7), "\x06s3cret");
  EXPECT_EQ(static_cast<uint8_t>(plain[1435]), 77);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TDomainConfig loaded;
  ASSERT_TRUE(LoadDomainConfig("EXAMPLE.ORG", loaded));
  EXPECT_TRUE(loaded == record);
  EXPECT_EQ(GetDomainAdminEmail("example.org"), "admin@example.org");

  // A short file is read as far as it goes.
  test::Put(file, stored.substr(0, 61));
  ASSERT_TRUE(LoadDomainConfig("example.org", loaded));
  EXPECT_EQ(loaded.Get(TDomainConfig::DiskQuota), 0x01020304u);
  EXPECT_EQ(loaded.Get(TDomainConfig::AdminEmail), "");
}

// The setter picks one of two fields by length: 62 characters fit the short one, 100 need the long
// one, and 2000 are cut to 1023. Reading prefers the long field when it is filled.
TEST_F(DomainConfigTest, DomainToUsesTheShortOrTheLongStore) {
  Serve({"alias.test"});
  struct TCase {
    size_t Length;
    bool Long;
    size_t Kept;
  } cases[] = {{62, false, 62}, {100, true, 100}, {2000, true, 1023}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Length);
    std::string text;
    // The running alphabet makes a shifted or wrongly cut text differ, which a single repeated
    // letter would not show.
    for (size_t i = 0; i < c.Length; ++i) text += static_cast<char>('a' + i % 26);
    TDomainConfig record = AliasOf("previous.test");
    SetDomainConfigDomainTo(record, text);
    EXPECT_EQ(record.Get(TDomainConfig::Domainto_Long).empty(), !c.Long);
    if (c.Long) {
      // When the long field is used, the short one keeps its earlier value, so code that reads
      // only the short field would get the stale target.
      EXPECT_EQ(record.Get(TDomainConfig::DomainTo_old), "previous.test");
    }
    ASSERT_TRUE(SaveDomainConfig(record, 0, false, ""));
    std::string domainTo;
    TDomainConfig loaded;
    ASSERT_TRUE(LoadDomainConfig("alias.test", loaded, &domainTo));
    EXPECT_EQ(domainTo, text.substr(0, c.Kept));
    EXPECT_EQ(GetDomainDomainTo("alias.test"), text.substr(0, c.Kept));
  }
}

// The output text is written only when there is a target to report. For a standard domain it keeps
// what the caller had in it, so callers must set it beforehand.
TEST_F(DomainConfigTest, DomainToIsLeftAloneForAStandardDomainUnlessARuleRewroteTheName) {
  Serve({"example.org"});
  TDomainConfig standard;
  SetDomainConfigDomainTo(standard, "relay1.example.net;relay2.example.net");
  PutDomainConfig("example.org", standard);
  std::string domainTo = "untouched";
  TDomainConfig loaded;
  ASSERT_TRUE(LoadDomainConfig("example.org", loaded, &domainTo));
  EXPECT_EQ(domainTo, "untouched");

  PutConfig("subdomains.dat", "*.example.org=example.org\r\n");
  SetSubdomainLookup(true);
  // The rule maps the name to example.org, whatever its case. The output is then the name the rule
  // led to, not the relay list stored in that domain's record.
  ASSERT_TRUE(LoadDomainConfig("Shop.Example.org", loaded, &domainTo));
  EXPECT_EQ(domainTo, "example.org");
}

TEST_F(DomainConfigTest, NamesThatLeaveTheConfigurationFolderAreRefused) {
  // A record outside any domain folder that a bad name could reach.
  PutConfig("domain.cfg", DomainConfigFileImage(AliasOf("leak.test")));
  PutConfig("x/domain.cfg", DomainConfigFileImage(AliasOf("leak.test")));
  // The last name needs its explicit length, since without it the text would end at the zero byte
  // and only "x" would be tested.
  for (const std::string& name : {std::string(""), std::string(".."), std::string("x/.."), std::string("../x"),
                                  std::string("x\\.."), std::string("a\x01"), std::string("x\0y", 3)}) {
    // The record starts out filled so that the check below proves a refused load resets it; a
    // caller that ignores the result gets an empty record, not the old one.
    TDomainConfig loaded = AliasOf("before.test");
    EXPECT_FALSE(LoadDomainConfig(name, loaded)) << name;
    EXPECT_TRUE(loaded == TDomainConfig()) << name;
    EXPECT_EQ(GetDomainFolderPath(name), "");
  }
  // A list entry that may not be a folder name is never written.
  ASSERT_TRUE(AddDomain("a..b", 1));
  EXPECT_FALSE(SaveDomainConfig(TDomainConfig(), 0, true, ""));
  EXPECT_FALSE(SaveDomainConfig(TDomainConfig(), 5, true, ""));
  EXPECT_FALSE(std::filesystem::exists(config / "a..b"));
  EXPECT_TRUE(calls.Changed.empty());
}

// The third argument marks a new domain. Only a new domain at index 0 gets the roster file and the
// public folders group; a new domain at another index, or an update of the first, gets neither.
TEST_F(DomainConfigTest, SaveAnnouncesTheChangeAndSetsUpANewPrimaryDomain) {
  Serve({"first.test", "second.test"});
  calls.Definitions[kPublicFoldersDefinition] = "Public Folders";
  ASSERT_TRUE(SaveDomainConfig(TDomainConfig(), 0, true, "admin"));
  ASSERT_EQ(calls.Changed.size(), 1u);
  // No file existed before this save, so -1 is passed as the earlier date.
  EXPECT_EQ(calls.Changed[0], std::make_pair(std::string("first.test"), -1));
  EXPECT_EQ(test::Get(config / "first.test/roster.dat"), "[first.test]\r\n");
  ASSERT_EQ(calls.NewAccounts.size(), 1u);
  const TUserSetting& group = calls.NewAccounts[0].Account;
  EXPECT_EQ(calls.NewAccounts[0].Where, "first.test");
  EXPECT_EQ(group.Get(TUserSetting::Attribute), aaGroup);
  EXPECT_EQ(group.Get(TUserSetting::Alias), "public-folders");
  EXPECT_EQ(group.Get(TUserSetting::Name), "Public Folders");
  EXPECT_EQ(group.Get(ListFields::MailingListFile), "first.test/public-folders.txt");
  EXPECT_EQ(group.Get(ListFields::GroupwareFlags), 7);
  EXPECT_EQ(test::Get(config / "first.test/public-folders.txt"), "[first.test]\r\n");

  // An update passes on the date the file had; other domains get no set-up.
  const int32_t before = FileDateByName(config / "first.test/domain.cfg", true);
  ASSERT_TRUE(SaveDomainConfig(TDomainConfig(), 0, false, ""));
  ASSERT_TRUE(SaveDomainConfig(TDomainConfig(), 1, true, ""));
  ASSERT_EQ(calls.Changed.size(), 3u);
  EXPECT_EQ(calls.Changed[1], std::make_pair(std::string("first.test"), before));
  EXPECT_EQ(calls.Changed[2].first, "second.test");
  EXPECT_EQ(calls.NewAccounts.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(config / "second.test/roster.dat"));
}

// Unless a test serves its own calls, a save's announcement reaches the
// configuration's change notification: the stamp moves from the date the
// file had before the save.
TEST_F(DomainConfigTest, TheDefaultAnnouncementMovesTheDomainStamp) {
  Serve({"example.org"});
  test::TScopedSettings settings;
  settings->CurrentServiceType = stControl;  // no API sessions to tell
  ASSERT_TRUE(SaveDomainConfig(TDomainConfig(), 0, false, ""));
  const std::string file = config / "example.org/domain.cfg";
  TDateTime day = 0;
  ASSERT_TRUE(TryEncodeDate(2020, 1, 1, day));
  const int32_t old = DateTimeToFileDate(day);
  // The file gets a fixed date after the save, so the result does not depend on when the test
  // runs.
  ASSERT_TRUE(FileSetDateUtf8(file, old, true));
  // An empty override leaves the default implementations of the interface in place, and the call
  // below goes straight to them rather than to the recording calls of the fixture.
  struct TDefaultCalls : IDomainCalls {
  } defaults;
  defaults.DomainChanged("example.org", old);
  // The file still had the very date that was announced as the old one, so a reader comparing
  // dates would see no change. The notification moves it 2 seconds ahead.
  EXPECT_EQ(PackedDateSeconds(FileDateByName(file, true)) - PackedDateSeconds(old), 2);
}

// Read over and over, the stamp still follows the file of the domain asked
// for in the configuration folder of the moment: a new file time, another
// folder, another domain, a file gone.
TEST_F(DomainConfigTest, TheDomainStampFollowsTheFileTheFolderAndTheDomain) {
  Serve({"example.org", "other.org"});
  // Uses EXPECT because an ASSERT returns without a value, which a lambda that returns a date
  // cannot do.
  const auto dated = [](int year) {
    TDateTime day = 0;
    EXPECT_TRUE(TryEncodeDate(year, 1, 1, day));
    return DateTimeToFileDate(day);
  };
  PutDomainConfig("example.org", TDomainConfig());
  const std::string first = config / "example.org/domain.cfg";
  const std::string second = PutConfig("second/example.org/domain.cfg", DomainConfigFileImage(TDomainConfig()));
  ASSERT_TRUE(FileSetDateUtf8(first, dated(2020), true));
  ASSERT_TRUE(FileSetDateUtf8(second, dated(2021), true));
  const std::string firstFolder = config.Path() + "/", secondFolder = config / "second/";
  // The order of the steps matters. Each changes the file time, the folder, the domain or the
  // file's existence, so a remembered stamp that misses one of these shows up as the date of an
  // earlier step.
  const struct {
    std::string Folder;
    std::string Domain;
    int32_t Date;  // 0: no stamp
  } kSteps[] = {
      {firstFolder, "example.org", dated(2020)},
      {firstFolder, "example.org", dated(2022)},  // the file's time set again first
      {secondFolder, "example.org", dated(2021)},
      {secondFolder, "other.org", 0},
      {secondFolder, "example.org", dated(2021)},
      {firstFolder, "example.org", dated(2022)},
      {firstFolder, "a/b", 0},
      {firstFolder, "example.org", 0},  // the file removed first
  };
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const auto& step = kSteps[i];
    if (i == 1) ASSERT_TRUE(FileSetDateUtf8(first, dated(2022), true));
    if (i + 1 == std::size(kSteps)) std::filesystem::remove(first);
    SetConfigPath(step.Folder);
    // The second round repeats the question with nothing changed, so a remembered answer has to
    // agree with a fresh one.
    for (int round = 0; round < 2; ++round) {
      const TDomainStamp stamp = ReadDomainStamp(step.Domain);
      EXPECT_EQ(stamp.Valid() ? stamp.Date : 0, step.Date) << i << " " << step.Folder << step.Domain;
    }
  }
}

// A reader never meets a record that no save wrote, while saves of one
// domain run at once.
TEST_F(DomainConfigTest, ConcurrentSavesAndReadsSeeOnlyWholeRecords) {
  Serve({"busy.test"});
  constexpr int kWriters = 4, kSaves = 40;
  // Each writer's record differs in three fields, one of them a long text, so a mix of two saves
  // matches none of the four known records.
  auto recordOf = [](int writer) {
    TDomainConfig record;
    record.Set(TDomainConfig::Description, "writer " + std::to_string(writer));
    record.Set(TDomainConfig::UserMailbox, static_cast<uint32_t>(1000 + writer));
    SetDomainConfigDomainTo(record, std::string(200, static_cast<char>('a' + writer)));
    return record;
  };
  // The file must exist before the reader starts, because from then on a failed load counts as a
  // torn record.
  ASSERT_TRUE(SaveDomainConfig(recordOf(0), 0, false, ""));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      TDomainConfig loaded;
      // The last argument bypasses the account list cache, so each round really reads the file.
      if (!LoadDomainConfig("busy.test", loaded, nullptr, false)) {
        ++torn;
        continue;
      }
      ++reads;
      bool known = false;
      for (int w = 0; w < kWriters; ++w) known |= loaded == recordOf(w);
      if (!known) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kSaves; ++i) SaveDomainConfig(recordOf(w), 0, false, "");
    });
  }
  for (std::thread& t : writers) t.join();
  // Set only after the writers have joined, so the reader runs for as long as saves are going on.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // Four writers with 40 saves each, plus the first save, make 161 announcements; none may be lost
  // when saves overlap.
  EXPECT_EQ(calls.Changed.size(), static_cast<size_t>(kWriters * kSaves + 1));
}

// The check follows alias targets from domain to domain. A loop gives false, also one of a single
// domain or one whose names differ only in case. A chain that leaves the served domains ends well,
// as d.test does, but a start that is not served gives false.
TEST_F(DomainConfigTest, AliasChainsThatLoopAreFound) {
  Serve({"a.test", "b.test", "c.test", "self.test", "d.test"});
  PutDomainConfig("a.test", AliasOf("b.test"));
  PutDomainConfig("b.test", AliasOf("A.TEST"));
  PutDomainConfig("c.test", TDomainConfig());
  PutDomainConfig("self.test", AliasOf("self.test"));
  PutDomainConfig("d.test", AliasOf("e.test"));
  struct TCase {
    const char* Domain;
    bool Result;
  } cases[] = {{"a.test", false}, {"self.test", false}, {"c.test", true}, {"d.test", true}, {"none.test", false}};
  TDomainConfig work;
  for (const TCase& c : cases) EXPECT_EQ(CheckDomainToChain(c.Domain, work), c.Result) << c.Domain;
  // a -> b -> c with c a standard domain ends well.
  PutDomainConfig("b.test", AliasOf("c.test"));
  EXPECT_TRUE(CheckDomainToChain("a.test", work));
}

// The readers differ in what they return when there is no record: expiry says not expired and the
// mail address is empty, while the user check says no.
TEST_F(DomainConfigTest, ReadersGiveNeutralOrClosedAnswers) {
  Serve({"open.test", "locked.test", "blank.test", "nofile.test"});
  // Whole days are compared: yesterday's date has expired, today's still counts as valid, and 0
  // means no expiry even with the flag set.
  const double today = std::floor(NowLocal());
  struct TCase {
    const char* Domain;
    bool Expires;
    double ExpiresOn;
    bool NotExpired;
  } expiry[] = {
      {"open.test", true, 0, true},
      {"locked.test", true, today - 1, false},
      {"blank.test", true, today, true},
      {"nofile.test", false, 0, true},
  };
  for (const TCase& c : expiry) {
    // This domain is served but gets no file, which is the case of a record that cannot be read.
    if (std::string(c.Domain) == "nofile.test") continue;
    TDomainConfig record;
    record.Set(TDomainConfig::Expires, c.Expires);
    record.Set(TDomainConfig::ExpiresOn, c.ExpiresOn);
    record.Set(TDomainConfig::DisableAllUsers, std::string(c.Domain) == "locked.test");
    record.Set(TDomainConfig::AdminEmail, "   ");
    PutDomainConfig(c.Domain, record);
  }
  for (const TCase& c : expiry) EXPECT_EQ(DomainNotExpired(c.Domain), c.NotExpired) << c.Domain;
  EXPECT_TRUE(DomainNotExpired("unknown.test"));

  EXPECT_EQ(GetDomainAdminEmail("blank.test"), "");
  EXPECT_EQ(GetDomainAdminEmail("nofile.test"), "");
  // Users of a domain whose record cannot be read, or of a domain that is
  // not served, are not let in.
  EXPECT_TRUE(DomainUsersEnabled("OPEN.test"));
  EXPECT_FALSE(DomainUsersEnabled("locked.test"));
  EXPECT_FALSE(DomainUsersEnabled("nofile.test"));
  EXPECT_FALSE(DomainUsersEnabled("unknown.test"));
}

// The two sources hold different targets, so the result tells which one was read. The cache wins
// by default, a false last argument goes to the file, and the global setting does so for callers
// that use the default.
TEST_F(DomainConfigTest, TheAccountListCacheAnswersForServedDomainsUnlessCachesAreOff) {
  Serve({"cached.test"});
  PutDomainConfig("cached.test", AliasOf("from-file.test"));
  calls.Cached["cached.test"] = AliasOf("from-cache.test");
  std::string domainTo;
  TDomainConfig loaded;
  ASSERT_TRUE(LoadDomainConfig("cached.test", loaded, &domainTo));
  EXPECT_EQ(domainTo, "from-cache.test");
  ASSERT_TRUE(LoadDomainConfig("cached.test", loaded, &domainTo, false));
  EXPECT_EQ(domainTo, "from-file.test");
  TDomainSettings s = DomainSettings();
  s.DisableAccountCaches = true;
  SetDomainSettings(s);
  // The cached record is still there, so getting the file's target proves that the setting alone
  // turns the cache off.
  ASSERT_TRUE(LoadDomainConfig("cached.test", loaded, &domainTo));
  EXPECT_EQ(domainTo, "from-file.test");
}

}  // namespace
}  // namespace gs
