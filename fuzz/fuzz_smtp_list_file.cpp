// Administrator list files of arbitrary bytes (also read as "groups.dat"),
// checked against one message: the check ends without a fault; a list is
// the OR of its lines, so a line naming the sender always lists the message
// and a line added to a listing file never unlists it. Host ("a:") and
// blocklist ("w:") lines are turned into client-address lines first: their
// answers come from the network, which a fuzz run does not ask.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "FuzzCheck.h"
#include "crypto/PatternUnit.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnit.h"

namespace {

constexpr char kListName[] = "/fuzz-lists/list.dat";
std::string gDir;

// The list file itself comes from memory, as the small-files cache gives it.
class TMemoryFiles final : public gs::ISmallFilesCache {
public:
  bool GetFile(const std::string& fileName, std::string& data) override {
    const auto it = Files.find(fileName);
    if (it == Files.end()) return false;
    data = it->second;
    return true;
  }
  void DropFile(const std::string&) override {}
  void DropTree(const std::string&) override {}
  std::map<std::string, std::string> Files;
};
TMemoryFiles* gFiles = nullptr;

void WriteGroups(const std::string& text) {
  static long stamp = 1600000000;
  const std::string path = gDir + gs::kGroupsFileName;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  // The group cache compares 2-second time stamps: move each write on.
  stamp += 2;
  const timeval times[2] = {{stamp, 0}, {stamp, 0}};
  utimes(path.c_str(), times);
}

// Lines whose prefix would ask DNS get another letter.
std::string WithoutNetworkLines(std::string text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t at = text.find_first_not_of(" \t\r", start);
    if (at != std::string::npos && at + 1 < text.size() && text[at + 1] == ':' &&
        (text[at] == 'a' || text[at] == 'A' || text[at] == 'w' || text[at] == 'W'))
      text[at] = 'x';
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return text;
}

bool Check(const std::string& text) {
  gFiles->Files[kListName] = text;
  gs::TSMTPConnection c;
  c.From = "<ann+news@example.org>";
  c.Recipient = "<bob@other.test>;<carl@remote.test>;";
  c.Recipients = 2;
  c.RemoteAddress = "192.0.2.7";
  c.IsLocalIP = text.size() % 2 != 0;
  return gs::CheckListFile(c, kListName, "", "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gDir = gs::fuzz::ScratchFolder();
  gs::SetConfigPath(gDir);
  gFiles = new TMemoryFiles;
  gs::SetSmallFilesCache(gFiles);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string text = WithoutNetworkLines(std::string(reinterpret_cast<const char*>(data), size));
  WriteGroups(text);
  const bool notListed = Check(text);
  FUZZ_CHECK(!Check(text + "\ns:ann+news@example.org"));
  if (!notListed) FUZZ_CHECK(!Check(text + "\nnothing.invalid"));

  gs::TListFileLine line;
  const std::string first = text.substr(0, text.find('\n'));
  if (gs::PrepareListFileLine(first, line)) {
    FUZZ_CHECK(line.Value.size() <= gs::kListLineMax);
    FUZZ_CHECK(!line.Include || line.IncludeName.size() < gs::kListLineMax);
  }
  return 0;
}
