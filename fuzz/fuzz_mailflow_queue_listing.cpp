// A spool folder's files as another process, a restore or a hand copy may
// leave them (names and times of any bytes: one file a line, its first byte
// picking the file's time and whether it waits as ".tmp"), claimed by a
// sender. The first input byte gives the claim's limit and whether the
// "ip_given_" files are skipped. Each claimed file was a waiting file of the
// folder, now renamed to ".tm$"; no file is lost or added (a ".tm$" file
// already there is never replaced); the limit holds; files are claimed
// oldest first; and without a limit every waiting file that is due at once
// is claimed, unless its claimed name is taken.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/MailQueueUnit.h"
#include "smtp/SMTPUnitSpool.h"

namespace {

// Names a folder listing can give: one level, no NUL, not "." or "..";
// and no "\", which the file layer reads as a delimiter.
bool IsFileName(const std::string& name) {
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::set<std::string> FolderFiles(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0 || size > 8192) return 0;
  static uint64_t round = 0;
  const std::string folder = fuzz::ScratchFolder() + "spool" + std::to_string(++round) + "/";
  std::filesystem::create_directories(folder);

  // name -> time of the file
  std::map<std::string, int64_t> made;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t start = 0;
  while (start < text.size() && made.size() < 64) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() < 2) continue;
    const uint8_t pick = static_cast<uint8_t>(line[0]);
    const std::string name = line.substr(1) + ((pick & 1) ? kQueueWaitingExtension : "");
    if (!IsFileName(name) || made.count(name)) continue;
    // Times from 2001 to 2082, a few of them shared. All have ten digits:
    // the listing sorts its entries as text.
    const int64_t time = 1000000000 + static_cast<int64_t>(pick >> 1) * 20000000;
    const std::string path = folder + name;
    FUZZ_CHECK(SaveStringToFile("x", path, false, false, true, false));
    const struct timespec times[2] = {{time, 0}, {time, 0}};
    FUZZ_CHECK(utimensat(AT_FDCWD, path.c_str(), times, 0) == 0);
    made[name] = time;
  }

  const int32_t limit = data[0] & 7;
  const bool skipGiven = (data[0] & 8) != 0;
  const std::vector<std::string> claimed = ClaimDueFiles(folder, limit, skipGiven, true);
  ForgetFolderListing(folder);

  if (limit > 0) FUZZ_CHECK(claimed.size() <= static_cast<size_t>(limit));
  std::set<std::string> expected;
  for (const auto& [name, time] : made) expected.insert(name);
  int64_t last = -1;
  for (const std::string& path : claimed) {
    FUZZ_CHECK(path.rfind(folder, 0) == 0);
    const std::string name = path.substr(folder.size());
    const std::string waiting = WaitingFileName(name);
    FUZZ_CHECK(name == ClaimedFileName(waiting) && made.count(waiting) == 1);
    FUZZ_CHECK(waiting.size() >= 4 && waiting.compare(waiting.size() - 4, 4, kQueueWaitingExtension) == 0);
    FUZZ_CHECK(made[waiting] >= last);
    last = made[waiting];
    expected.erase(waiting);
    FUZZ_CHECK(expected.insert(name).second);
  }
  FUZZ_CHECK(FolderFiles(folder) == expected);

  if (limit == 0) {
    for (const auto& [name, time] : made) {
      if (name.size() < 4 || name.compare(name.size() - 4, 4, kQueueWaitingExtension) != 0) continue;
      if (skipGiven && name.rfind(kGivenHostPrefix, 0) == 0) continue;
      TDateTime base = 0;
      uint32_t retries = 0;
      ParseRetryFileName(folder + name, base, retries);
      // A claimed name that was taken already is another sender's file.
      if (retries == 0 && made.count(ClaimedFileName(name)) == 0) FUZZ_CHECK(expected.count(name) == 0);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
