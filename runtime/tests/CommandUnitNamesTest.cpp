// Unique names, temporary folders, file-name cleaning and packed buffers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <sstream>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "runtime/CommandUnitNames.h"
#include "runtime/ServiceUnit.h"
#include "runtime/tests/RuntimeTestSupport.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::TTestSettings;

// Runs the naming tests against a temporary folder and test settings. The server ID outlives a
// test, so TearDown clears it for the next one. The name counter outlives a test too and is not
// reset here: a test that relies on its value sets it first.
class NamesTest : public ::testing::Test {
protected:
  void TearDown() override { SetServerID(""); }
  test::TempDir FDir;
  TTestSettings FSettings;
};

TEST_F(NamesTest, UniqueNameLayoutAndCounter) {
  const std::string folder = FDir.Path() + "/spool/";
  SetServerID("node7");
  // The counter is raised before it is used, so 0 makes the next name carry 0001. The expected
  // order is folder, prefix "in", server ID, 14 digits, counter, extension.
  SetUniqueNameCounter(0);
  const std::string first = UniqueFileName(folder, ".tmp", false, "in");
  EXPECT_TRUE(std::regex_match(first, std::regex(folder + "innode7[0-9]{14}0001\\.tmp"))) << first;
  struct stat st{};
  ASSERT_EQ(lstat(first.c_str(), &st), 0);  // folder made, name claimed
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // With this setting the server ID moves behind the counter, and 9998 yields 9999.
  FSettings->ServerIDAfterCounter = true;
  SetUniqueNameCounter(9998);
  const std::string later = UniqueFileName(folder, ".tmp", false, "");
  EXPECT_TRUE(std::regex_match(later, std::regex(folder + "[0-9]{14}9999node7\\.tmp"))) << later;
  // One step past 9999 the four digits before the ID read 0000. The leading ".*" would also accept
  // further digits in front of them.
  EXPECT_TRUE(std::regex_match(UniqueFileName(folder, "", false, ""), std::regex(".*0000node7"))) ;
  SetUniqueNameCounter(65535);  // wraps to 0 (another folder: 0000 of this second is taken above)
  EXPECT_TRUE(std::regex_match(UniqueFileName(folder + "b/", "", false, ""), std::regex(".*0000node7")));
  EXPECT_EQ(UniqueNameCounter(), 0);

  // A deep folder keeps the whole name, extension included.
  const std::string deep = folder + std::string(240, 'd') + "/";
  // The counter stood at 0, so this name carries 0001. The lstat below shows that the returned
  // text is the name on disk and was not shortened on the way.
  const std::string longName = UniqueFileName(deep, ".tm$", false, "");
  EXPECT_TRUE(std::regex_match(longName, std::regex(".*0001node7\\.tm\\$"))) << longName;
  EXPECT_EQ(lstat(longName.c_str(), &st), 0);
}

TEST_F(NamesTest, NamesTakenOnDiskOrByOtherThreadsAreNotHandedOut) {
  const std::string folder = FDir.Path() + "/";
  SetUniqueNameCounter(0);
  // The next name is taken (a planted link): the counter moves on.
  const std::string planted = UniqueFileName("", "", true, folder);
  SetUniqueNameCounter(0);
  // symlink() fails on an existing path, so this assert also proves that the call with an empty
  // folder only composed a name and left no file. The counter was set back to 0 above so that the
  // next call meets the same candidate.
  ASSERT_EQ(symlink("/etc/passwd", planted.c_str()), 0);
  const std::string name = UniqueFileName(folder, "", true, "");
  EXPECT_NE(name, planted);

  // Sized before the threads start, so the references they hold stay valid. Every thread fills a
  // list of its own, and the lists are read only after the joins.
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made) {
    threads.emplace_back([&list, &folder] {
      for (int i = 0; i < 200; ++i) list.push_back(UniqueFileName(folder, ".x", true, ""));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& list : made) all.insert(list.begin(), list.end());
  // 4 threads with 200 names each. The set drops duplicates, so a name handed out twice would make
  // it smaller than 800.
  EXPECT_EQ(all.size(), 800u);
}

TEST_F(NamesTest, AProcessWithItsOwnCounterNeverGetsAnotherProcesssName) {
  // A second process starts its counter at 0 while the first has already
  // claimed this second's first names in the shared folder. Retried should
  // the second change meanwhile (then the names could not collide).
  constexpr int kEach = 300;
  for (int run = 0; run < 5; ++run) {
    // Each run gets a fresh folder, so files left by a run that crossed a second do not enter the
    // count of files below.
    const std::string folder = FDir.Path() + "/shared" + std::to_string(run) + "/";
    const time_t start = time(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      SetUniqueNameCounter(0);
      std::string names;
      for (int i = 0; i < kEach; ++i) names += UniqueFileName(folder, ".tmp", false, "") + "\n";
      // The list goes beside the shared folder, not into it, or it would be counted as a claimed
      // name. The ".." resolves because the calls before have made the folder.
      SaveStringToFile(names, folder + "../child" + std::to_string(run), false, false, false, false);
      // _exit ends the child here without going back into the test, so it neither tears down the
      // fixture nor runs the exit handlers copied from the parent.
      _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child has ended by now and its files remain. Starting again from 0 makes the parent try
    // the same counter values within the same second.
    SetUniqueNameCounter(0);
    std::vector<std::string> mine;
    for (int i = 0; i < kEach; ++i) mine.push_back(UniqueFileName(folder, ".tmp", false, ""));
    // The start time was taken before the fork, so an equal value means that both processes worked
    // within one second.
    if (time(nullptr) != start) continue;

    std::set<std::string> all(mine.begin(), mine.end());
    std::istringstream theirs(LoadFileToString(folder + "../child" + std::to_string(run), false, false, false));
    for (std::string line; std::getline(theirs, line);) all.insert(line);
    EXPECT_EQ(all.size(), 2u * kEach);
    // An empty name is how a failed call reports itself.
    EXPECT_EQ(all.count(""), 0u);
    size_t onDisk = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) onDisk += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(onDisk, 2u * kEach);
    return;
  }
  GTEST_SKIP() << "no run stayed within one second";
}

TEST_F(NamesTest, ANameIsClaimedInItsFolderOrNotHandedOut) {
  // The folder is made even when the caller makes it later itself.
  const std::string name = UniqueFileName(FDir.Path() + "/later/", ".tmp", true, "");
  struct stat st{};
  ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask strips the file type bits. What remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No folder can be made under a plain file: nothing to hand out.
  SaveStringToFile("x", FDir.Path() + "/plain", false, false, false, false);
  // Failure is reported as an empty string, whichever value the third argument has.
  EXPECT_EQ(UniqueFileName(FDir.Path() + "/plain/", ".tmp", false, ""), "");
  EXPECT_EQ(UniqueFileName(FDir.Path() + "/plain/", ".tmp", true, ""), "");
}

TEST_F(NamesTest, ServiceTempPaths) {
  FSettings->TempPath = FDir.Path() + "/temp/";
  EXPECT_EQ(ServiceTempPath(0, false), FDir.Path() + "/temp/" + ServiceTypeName(0, false, false) + "/");
  // The current service type is process-wide state, so it is saved here and put back at the end of
  // the test.
  const TServiceType saved = CurrentServiceType();
  SetCurrentServiceType(stNone);
  EXPECT_EQ(ServiceTempPath(26, false).back(), '/');
  SetCurrentServiceType(stSMTP);
  const std::string name = ServiceTempFileName(".tmp", false);
  // Searching backwards from position 0 can only match at the start, so this checks that the file
  // lies in the service's folder.
  EXPECT_EQ(name.rfind(ServiceTempPath(0, false), 0), 0u) << name;
  struct stat st{};
  ASSERT_EQ(stat(ServiceTempPath(0, false).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  SetCurrentServiceType(saved);
}

TEST_F(NamesTest, SanitizeFileNameByPathStyle) {
  std::bitset<256> extra;
  FSettings->PathStyle = 0;
  EXPECT_EQ(SanitizeFileName("a/b?c.txt", '_', extra), "a_b_c.txt");
  // A zero replacement removes the character instead of putting another in its place.
  EXPECT_EQ(SanitizeFileName("a/b?c.txt", '\0', extra), "abc.txt");
  // Style 1 keeps "/" as a separator, while "?" is still replaced.
  FSettings->PathStyle = 1;
  EXPECT_EQ(SanitizeFileName("a/b?c.txt", '_', extra), "a/b_c.txt");
  // The set is indexed by character value and adds to the built-in ones: "#" is replaced here
  // along with < > | " and *.
  extra.set('#');
  EXPECT_EQ(SanitizeFileName("<a#b>|\"*", '-', extra), "-a-b----");
}

TEST_F(NamesTest, PackedBuffers) {
  std::string data(5000, 'x');
  // This stamps 715 positions. As 7 and 256 share no factor, the stamps run through all 256 byte
  // values, so zero, CR and LF are packed too. The long runs of "x" between them let the text come
  // out shorter than the data.
  for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i);
  const std::string text = PackBufferToText(data.data(), data.size());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_LT(text.size(), data.size());
  std::string back(data.size(), '\0');
  EXPECT_TRUE(UnpackTextToBuffer(text, back.data(), back.size()));
  EXPECT_EQ(back, data);

  // More than fits: exactly the maximum, nothing past it.
  std::string small(11, '#');
  // The string has 11 bytes but only 10 are offered. The last "#" is the sentinel that would
  // reveal a write past the maximum.
  UnpackTextToBuffer(text, small.data(), 10);
  EXPECT_EQ(small, data.substr(0, 10) + "#");

  // Not zlib data: the decoded bytes themselves.
  char raw[8] = {};
  // The array starts zeroed, so the five decoded bytes are followed by the terminator that the
  // string comparison needs.
  UnpackTextToBuffer("aGVsbG8=", raw, sizeof raw);
  EXPECT_STREQ(raw, "hello");
  EXPECT_TRUE(BothTrue(true, true));
  EXPECT_FALSE(BothTrue(true, false));
}

}  // namespace
}  // namespace gs
