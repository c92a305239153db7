// Dates past 2038 and files past 4 GiB: the i386 build must handle both as the
// 64-bit one does (64-bit time_t and file offsets on every target).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "testsupport/ZoneFixture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Checks local-time bias, file dates and file sizes at values that do not fit in 32 bits. The time
// tests share the zone set up by the fixture; the file tests each write into their own temporary
// directory, then read the result back through the library by name or through a file object.
class WideTimeTest : public test::ZoneTest {};

TEST_F(WideTimeTest, ZoneRulesApplyPast2038) {
  struct {
    int Year, Month, Day;
    int32_t Bias;
  } cases[] = {
      {2040, 7, 1, -120},  // summer time
      {2040, 1, 15, -60},
      {2099, 8, 1, -120},
      {2037, 7, 1, -120},
  };
  for (const auto& c : cases) {
    // The same noon reading is passed once as local time and once as UTC. Noon on these days is
    // far from a clock change, so both must give one bias.
    EXPECT_EQ(LocalBiasMinutesAtLocal(At(c.Year, c.Month, c.Day, 12)), c.Bias) << c.Year << "-" << c.Month;
    EXPECT_EQ(LocalBiasMinutesAtUTC(At(c.Year, c.Month, c.Day, 12)), c.Bias) << c.Year << "-" << c.Month;
  }
}

TEST_F(WideTimeTest, FileDatesPast2038RoundTrip) {
  test::TempDir dir;
  const std::string name = dir / "future.txt";
  ASSERT_TRUE(SaveStringToFile("x", name, false, false, false, false));
  // Seconds are even because DOS file dates count in two-second steps; an odd second could not
  // round-trip.
  for (const TDateTime when : {At(2040, 7, 1, 12, 30, 10), At(2100, 1, 31, 23, 59, 58), At(2038, 1, 19, 4, 14, 8)}) {
    int32_t dosDate = 0;
    ASSERT_TRUE(TryDateTimeToFileDate(when, dosDate));
    ASSERT_TRUE(FileSetDateUtf8(name, dosDate, false)) << GetLastOsError();
    EXPECT_TRUE(FileExistsUtf8(name, false));
    EXPECT_EQ(FileAgeUtf8(name, false), dosDate);
    EXPECT_EQ(FileDateByNameUtf8(name, false), dosDate);
  }
  struct stat st {};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  // The loop's last date is still set: 04:14:08 at bias -60 is 03:14:08 UTC, second 2147483648,
  // one past the signed 32-bit maximum.
  EXPECT_GT(static_cast<int64_t>(st.st_mtime), int64_t{0x7fffffff});
}

TEST(WideSizeTest, SparseFileLargerThan4GiB) {
  test::TempDir dir;
  const std::string name = dir / "big.bin";
  // 5368709127 bytes; cut to 32 bits it would read as 1073741831.
  constexpr int64_t kSize = (int64_t{5} << 30) + 7;
  const int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Sparse: only the last bytes take room on disk.
  ASSERT_EQ(pwrite(fd, "tail!", 5, kSize - 5), 5);
  close(fd);

  EXPECT_EQ(FileSizeByNameUtf8(name, false), kSize);
  auto file = TFileObj::CreateReset(name);
  ASSERT_TRUE(file->Opened());
  EXPECT_EQ(file->FileSize(), kSize);
  file->Seek(kSize - 5);
  EXPECT_EQ(file->Position(), kSize - 5);
  char tail[5] = {};
  int64_t got = 0;
  file->BlockRead(tail, 5, got);
  EXPECT_EQ(got, 5);
  // The length is passed because tail has no terminating zero.
  EXPECT_EQ(std::string(tail, 5), "tail!");
  EXPECT_TRUE(file->Eof());
}

}  // namespace
}  // namespace gs
