// The access-time cache with files: what a change sets (loopback rules),
// one write for changes between two writes, the record kept around what a
// line changes, the directory cache told of the file, the merged reads, the
// writer's Flush, Stop and Halt, and the login road through
// UpdateAccountAccess with the relay registration.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

#include "accounts/UserAccess.h"
#include "accounts/tests/LoginTestSupport.h"
#include "runtime/CommandUnitAccess.h"

namespace gs {
namespace {

using test::Get;
using test::Put;
using test::TLoginTestClock;

std::vector<std::string>& FilesAdded() {
  static std::vector<std::string> added;
  return added;
}

void RecordFileAdded(const std::string& file, int64_t sizeAdd, bool replace) {
  FilesAdded().push_back(std::filesystem::path(file).filename().string() + " " + std::to_string(sizeAdd) +
                         (replace ? " replace" : " new"));
}

class UserAccessTest : public test::LoginTest {
protected:
  void SetUp() override {
    LoginTest::SetUp();
    Serve({"example.org"});
    FilesAdded().clear();
    SetAccountFolderCalls(nullptr, RecordFileAdded);
    ann = User("ann", "secret", "example.org");
    ann.Set(TUserSetting::TrueDomainIndex, 1);
    bob = User("bob", "secret", "example.org");
    bob.Set(TUserSetting::TrueDomainIndex, 1);
    access = std::make_unique<TUserAccess>(std::make_unique<TUserAccess::TFileSystemStorage>());
  }
  void TearDown() override {
    access.reset();
    TUserAccess::Finalize();
    SetAccountFolderCalls(nullptr, nullptr);
    LoginTest::TearDown();
  }
  TUserAccessFileData Stored(const TUserSetting& account) {
    TUserAccessFileData data;
    EXPECT_TRUE(TUserAccess::TFileSystemStorage::LoadUserAccessData(account, data));
    return data;
  }
  std::string AccessFile(const TUserSetting& account) { return Folder(account) + kUserAccessFile; }
  static TDateTime Later(double minutes) { return TLoginTestClock::Now() += minutes / 1440; }

  TUserSetting ann, bob;
  std::unique_ptr<TUserAccess> access;
};

TEST_F(UserAccessTest, LoginsKeepTheirAddressButLoopbackOnlyForPOPAndIMAP) {
  const TDateTime first = TLoginTestClock::Now();
  access->UpdateLastLogin(ann, "192.0.2.7");
  access->Flush();
  const TDateTime second = Later(1);
  access->UpdateLastLogin(ann, "127.0.0.1");
  access->UpdateLastIMAPPOPLogin(bob, "::1");
  access->Flush();
  TUserAccessFileData a = Stored(ann);
  EXPECT_EQ(a.Get(TUserAccessFileData::LastLogin), second);
  EXPECT_GT(second, first);
  EXPECT_EQ(a.Get(TUserAccessFileData::LastIP), "192.0.2.7");
  EXPECT_EQ(a.Get(TUserAccessFileData::LastPOPIMAPLogin), 0);
  TUserAccessFileData b = Stored(bob);
  EXPECT_EQ(b.Get(TUserAccessFileData::LastPOPIMAPIP), "::1");
  EXPECT_EQ(b.Get(TUserAccessFileData::LastPOPIMAPLogin), second);
  EXPECT_EQ(b.Get(TUserAccessFileData::LastLogin), second);
  EXPECT_EQ(b.Get(TUserAccessFileData::LastIP), "");
  // Addresses longer than the record holds are cut.
  access->UpdateLastIMAPPOPLogin(bob, std::string(80, '7'));
  access->Flush();
  EXPECT_EQ(Stored(bob).Get(TUserAccessFileData::LastPOPIMAPIP), std::string(kUserAccessIPMax, '7'));
}

TEST_F(UserAccessTest, TwoChangesBetweenWritesAreOneWriteWithTheLaterTime) {
  const uint64_t writes = access->WriteCount();
  access->UpdateLastLogin(ann, "192.0.2.1");
  const TDateTime later = Later(0.05);
  access->UpdateLastLogin(ann, "192.0.2.2");
  EXPECT_EQ(access->PendingCount(), 1u);
  access->Flush();
  EXPECT_EQ(access->WriteCount(), writes + 1);
  EXPECT_EQ(access->StoredLineCount(), 1u);
  EXPECT_EQ(Stored(ann).Get(TUserAccessFileData::LastLogin), later);
  EXPECT_EQ(Stored(ann).Get(TUserAccessFileData::LastIP), "192.0.2.2");
  // The new file was reported whole.
  EXPECT_EQ(FilesAdded(), std::vector<std::string>{"useraccess.dat 160 new"});
}

// The pending lines' index: keys of inline and of heap length, enough of
// them that the index grows several times, a second Add of a key, the
// arrival order the storages write in, and the swap the writer takes the
// lines with (index and lines travel together).
TEST(UserAccessCacheLinesTest, FindAddOrderAndSwap) {
  TUserAccess::TCacheLines lines;
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    const std::string local = "u" + std::to_string(i);
    keys.push_back(i % 5 == 0 ? local + "@a.domain.name.too.long.for.the.slot.example.org"
                   : i % 2    ? local + "@example.org"
                              : local + "@x.io");
  }
  std::vector<TUserAccess::TCacheLine*> made;
  for (const std::string& key : keys) {
    TUserSetting user;
    auto line = std::make_unique<TUserAccess::TCacheLine>(user);
    made.push_back(line.get());
    ASSERT_EQ(lines.Add(key, std::move(line)), made.back());
  }
  // A second line under a key is dropped; the first stays.
  TUserSetting user;
  EXPECT_EQ(lines.Add(keys[7], std::make_unique<TUserAccess::TCacheLine>(user)), made[7]);
  EXPECT_EQ(lines.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(lines.Find(keys[i]), made[i]) << keys[i];
  EXPECT_EQ(lines.Find("u1@example.orgx"), nullptr);
  EXPECT_EQ(lines.Find("u0@x.i"), nullptr);
  size_t at = 0;
  for (auto& [key, line] : lines) {
    EXPECT_EQ(key, keys[at]);
    EXPECT_EQ(line.get(), made[at]);
    ++at;
  }
  TUserAccess::TCacheLines taken;
  taken.swap(lines);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(lines.Find(keys[0]), nullptr);
  EXPECT_EQ(taken.Find(keys[299]), made[299]);
  // The emptied side takes new lines from scratch.
  EXPECT_NE(lines.Add(keys[0], std::make_unique<TUserAccess::TCacheLine>(user)), made[0]);
  EXPECT_EQ(lines.size(), 1u);
}

// Many accounts between two writes: each change lands in its account's own
// line, found again whatever case the address comes in, and the write takes
// them all and leaves an empty cache that finds nothing of them.
TEST_F(UserAccessTest, ManyAccountsKeepTheirOwnLinesUntilTheWrite) {
  std::vector<TUserSetting> users;
  for (int i = 0; i < 120; ++i) {
    TUserSetting u = User((i % 3 ? "user" : "u") + std::to_string(i), "secret", "example.org");
    u.Set(TUserSetting::TrueDomainIndex, 1);
    users.push_back(u);
  }
  for (size_t i = 0; i < users.size(); ++i) access->UpdateLastLogin(users[i], "192.0.2." + std::to_string(i + 1));
  // The same accounts by upper-case addresses: their lines, no new ones.
  for (size_t i = 0; i < users.size(); i += 2) {
    TUserSetting upper = users[i];
    std::string alias = users[i].Get(TUserSetting::Alias);
    for (char& c : alias) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper.Set(TUserSetting::Alias, alias);
    access->UpdateLastSent(upper);
  }
  EXPECT_EQ(access->PendingCount(), users.size());
  access->Flush();
  EXPECT_EQ(access->PendingCount(), 0u);
  EXPECT_EQ(access->StoredLineCount(), users.size());
  for (size_t i = 0; i < users.size(); ++i) {
    const TUserAccessFileData stored = Stored(users[i]);
    EXPECT_EQ(stored.Get(TUserAccessFileData::LastIP), "192.0.2." + std::to_string(i + 1));
    EXPECT_EQ(stored.Get(TUserAccessFileData::LastSent) != 0, i % 2 == 0) << i;
  }
  access->UpdateLastReceived(users[5]);
  EXPECT_EQ(access->PendingCount(), 1u);
  // The cache after a write is made for as many lines as it took; it takes
  // them all again, and more, each in its own line.
  for (size_t i = 0; i < users.size(); ++i) access->UpdateLastLogin(users[i], "198.51.100." + std::to_string(i + 1));
  TUserSetting extra = User("extra", "secret", "example.org");
  extra.Set(TUserSetting::TrueDomainIndex, 1);
  access->UpdateLastLogin(extra, "198.51.100.250");
  EXPECT_EQ(access->PendingCount(), users.size() + 1);
  access->Flush();
  for (size_t i = 0; i < users.size(); ++i)
    EXPECT_EQ(Stored(users[i]).Get(TUserAccessFileData::LastIP), "198.51.100." + std::to_string(i + 1)) << i;
  EXPECT_EQ(Stored(extra).Get(TUserAccessFileData::LastIP), "198.51.100.250");
}

// Reads find the pending line by the lower-cased address as updates make
// it, whatever the case of the alias they are given.
TEST_F(UserAccessTest, ReadsFindPendingLinesByAnyCaseOfTheAddress) {
  TUserSetting mixed = User("Ann.Lee;ann", "secret", "example.org");
  mixed.Set(TUserSetting::TrueDomainIndex, 1);
  TUserSetting upper = mixed, lower = mixed;
  upper.Set(TUserSetting::Alias, "ANN.LEE;ann");
  lower.Set(TUserSetting::Alias, "ann.lee;ann");
  access->UpdateLastSent(mixed);
  access->UpdateLastReceived(upper);
  access->UpdateLastIMAPPOPLogin(lower, "203.0.113.5");
  EXPECT_EQ(access->PendingCount(), 1u);
  // Nothing is stored yet: only the pending line can answer.
  for (const TUserSetting* account : {&mixed, &upper, &lower}) {
    TUserAccess::TUserAccessInfo info;
    ASSERT_TRUE(access->GetUserInfo(*account, info)) << account->Get(TUserSetting::Alias);
    EXPECT_NE(info.LastSent, 0);
    EXPECT_NE(info.LastReceived, 0);
    EXPECT_EQ(info.LastIP, "203.0.113.5");
    EXPECT_TRUE(access->WasIMAPPOPLogin(*account, 1.0 / 24, "203.0.113.5")) << account->Get(TUserSetting::Alias);
  }
  EXPECT_FALSE(std::filesystem::exists(AccessFile(mixed)));
}

TEST_F(UserAccessTest, ALineChangesOnlyItsValuesAndTheGrowthIsReported) {
  TUserAccessFileData old;
  old.Set(TUserAccessFileData::LastReceived, 45000.5);
  old.Set(TUserAccessFileData::LastIP, "198.51.100.4");
  // A short file of an older writer: the rest reads as zero.
  std::filesystem::create_directories(Folder(ann));
  Put(AccessFile(ann), std::string(reinterpret_cast<const char*>(old.Data()), 100));
  access->UpdateLastSent(ann);
  access->Flush();
  const TUserAccessFileData now = Stored(ann);
  EXPECT_EQ(now.Get(TUserAccessFileData::LastSent), TLoginTestClock::Now());
  EXPECT_EQ(now.Get(TUserAccessFileData::LastReceived), 45000.5);
  EXPECT_EQ(now.Get(TUserAccessFileData::LastIP), "198.51.100.4");
  EXPECT_EQ(FilesAdded(), std::vector<std::string>{"useraccess.dat 60 replace"});
  for (const auto& entry : std::filesystem::directory_iterator(Folder(ann)))
    EXPECT_EQ(entry.path().filename().string().find(kStateFileTempSuffix), std::string::npos);
}

TEST_F(UserAccessTest, AccountsWithoutAFolderAreNotRecorded) {
  TUserSetting nofolder = ann;
  nofolder.Set(UserFields::MailBoxPath, "");
  access->UpdateLastSent(nofolder);
  access->Flush();
  EXPECT_TRUE(FilesAdded().empty());
  // Through the entry point such an account never reaches the cache.
  UpdateAccountAccess(nofolder, uakSent, "", false);
  TUserAccess::FlushIfInitialized();
  EXPECT_EQ(TUserAccess::GetInstance().StoredLineCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(mail.Path() + "/" + kUserAccessFile));
}

TEST_F(UserAccessTest, ReadsMergePendingChangesWithTheStore) {
  TUserAccess::TUserAccessInfo info;
  EXPECT_FALSE(access->GetUserInfo(ann, info));  // nothing stored, nothing pending
  access->UpdateLastLogin(ann, "192.0.2.9");
  access->UpdateLastReceived(ann);
  access->Flush();
  const TDateTime sent = Later(3);
  access->UpdateLastSent(ann);
  ASSERT_TRUE(access->GetUserInfo(ann, info));
  EXPECT_EQ(info.LastSent, sent);
  EXPECT_LT(info.LastReceived, sent);
  EXPECT_NE(info.LastReceived, 0);
  EXPECT_EQ(info.LastIP, "192.0.2.9");

  const TDateTime login = Later(1);
  access->UpdateLastIMAPPOPLogin(ann, "203.0.113.5");
  Later(1);
  struct TCase {
    const char* Name;
    std::string IP;
    double IntervalDays;
    bool Expected;
  } cases[] = {
      {"right address within the hour", "203.0.113.5", 1.0 / 24, true},
      {"another address", "203.0.113.6", 1.0 / 24, false},
      {"interval shorter than the minute passed", "203.0.113.5", 0.5 / 1440, false},
  };
  for (bool flushed : {false, true}) {
    if (flushed) access->Flush();
    for (const TCase& c : cases)
      EXPECT_EQ(access->WasIMAPPOPLogin(ann, c.IntervalDays, c.IP), c.Expected) << c.Name << " flushed=" << flushed;
  }
  EXPECT_EQ(Stored(ann).Get(TUserAccessFileData::LastPOPIMAPLogin), login);
}

TEST_F(UserAccessTest, FlushStopAndHaltLoseNothing) {
  access->UpdateLastSent(ann);
  access->Flush();
  EXPECT_TRUE(std::filesystem::exists(AccessFile(ann)));
  // The writer goes on after a flush: a later change is written again.
  access->UpdateLastSent(bob);
  access->Flush();
  EXPECT_TRUE(std::filesystem::exists(AccessFile(bob)));
  // Flushes from several threads at once each return with their lines stored.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      TUserSetting u = User("user" + std::to_string(i), "x", "example.org");
      u.Set(TUserSetting::TrueDomainIndex, 1);
      access->UpdateLastReceived(u);
      access->Flush();
      EXPECT_TRUE(std::filesystem::exists(Folder(u) + kUserAccessFile)) << i;
    });
  for (std::thread& t : threads) t.join();
  // Halt ends the writer without writing; the line waits for the end.
  TUserSetting carl = User("carl", "x", "example.org");
  carl.Set(TUserSetting::TrueDomainIndex, 1);
  access->Halt();
  access->UpdateLastLogin(carl, "192.0.2.3");
  EXPECT_EQ(access->PendingCount(), 1u);
  EXPECT_FALSE(std::filesystem::exists(AccessFile(carl)));
  // With the writer gone, a flush writes on the caller's thread.
  access->Flush();
  EXPECT_TRUE(std::filesystem::exists(AccessFile(carl)));
  access->UpdateLastSent(carl);
  access.reset();  // the owner's end stores what is pending
  EXPECT_NE(Stored(carl).Get(TUserAccessFileData::LastSent), 0);
}

TEST_F(UserAccessTest, StopWritesOnceMoreAndEnds) {
  access->UpdateLastReceived(ann);
  access->Stop();
  EXPECT_EQ(access->PendingCount(), 0u);
  EXPECT_NE(Stored(ann).Get(TUserAccessFileData::LastReceived), 0);
  access->UpdateLastSent(ann);
  access->Stop();  // a second stop finds no writer and stores on this thread
  EXPECT_NE(Stored(ann).Get(TUserAccessFileData::LastSent), 0);
}

// The hint a login takes before its slower steps reads the pending lines'
// index without the lock, while other logins add lines (the index grows)
// and the writer takes them away; it changes nothing the logins record.
// Under TSan this shows that the hint reads nothing it races on.
TEST_F(UserAccessTest, HintsBesideUpdatesAndWritesChangeNothing) {
  std::vector<TUserSetting> users;
  for (int i = 0; i < 24; ++i) {
    TUserSetting u = User("hint" + std::to_string(i), "secret", "example.org");
    u.Set(TUserSetting::TrueDomainIndex, 1);
    users.push_back(u);
  }
  // No instance yet: the hint does nothing.
  PrefetchAccountAccess(users[0]);
  UpdateAccountAccess(users[0], uakLogin, "192.0.2.200", false);
  std::atomic<bool> done{false};
  std::vector<std::thread> logins;
  for (int t = 0; t < 2; ++t)
    logins.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round)
        for (size_t i = t; i < users.size(); i += 2) {
          PrefetchAccountAccess(users[i]);
          UpdateAccountAccess(users[i], uakLogin, "192.0.2." + std::to_string(i + 1), false);
        }
    });
  std::thread writer([&] {
    while (!done.load()) TUserAccess::GetInstance().Flush();
  });
  for (std::thread& t : logins) t.join();
  done = true;
  writer.join();
  TUserAccess::Finalize();
  for (size_t i = 0; i < users.size(); ++i)
    EXPECT_EQ(Stored(users[i]).Get(TUserAccessFileData::LastIP), "192.0.2." + std::to_string(i + 1)) << i;
}

TEST_F(UserAccessTest, POPAndIMAPLoginsRegisterRelayOnlyWhenAskedTo) {
  const std::string relay = ConfigPath() + kPOPBeforeSMTPFile;
  struct TCase {
    bool PopBeforeSmtp;
    bool OnLogin;
    bool Registered;
  } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  // The defaults keep it off.
  EXPECT_FALSE(TLoginSettings().PopBeforeSmtpOnLogin);
  for (const TCase& c : cases) {
    std::filesystem::remove(relay);
    ChangeLogin([&](TLoginSettings& s) {
      s.PopBeforeSmtp = c.PopBeforeSmtp;
      s.PopBeforeSmtpOnLogin = c.OnLogin;
    });
    UpdateAccountAccess(ann, uakPOPIMAPLogin, "192.0.2.44", false);
    EXPECT_EQ(std::filesystem::exists(relay), c.Registered) << c.PopBeforeSmtp << c.OnLogin;
  }
  UpdateAccountAccess(ann, uakLogin, "192.0.2.45", true);  // skipped login
  TUserAccess::Finalize();
  const TUserAccessFileData data = Stored(ann);
  EXPECT_EQ(data.Get(TUserAccessFileData::LastPOPIMAPIP), "192.0.2.44");
  EXPECT_EQ(data.Get(TUserAccessFileData::LastIP), "192.0.2.44");
}

}  // namespace
}  // namespace gs
