// Pattern lists of arbitrary bytes: the first line is the value, the rest is
// both "groups.dat" and a list file. Groups and includes may refer to each
// other in any way; matching, member listing and expansion must end.
// The same bytes also go through the command-line tokenizer.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "crypto/PatternUnit.h"
#include "fuzz/FuzzHarness.h"

namespace {

std::string gDir;

void WriteWithNewStamp(const std::string& path, const std::string& text) {
  static long stamp = 1600000000;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  // The cache compares 2-second time stamps: move each write forward.
  stamp += 2;
  const timeval times[2] = {{stamp, 0}, {stamp, 0}};
  utimes(path.c_str(), times);
}

void CheckTokens(const std::string& text) {
  std::string token;
  size_t pos = 0, count = 0;
  for (;;) {
    const size_t next = gs::NextCmdLineToken(text, pos, token);
    if (token.empty()) break;
    if (next <= pos || next > text.size() || token.find('"') != std::string::npos) std::abort();
    pos = next;
    ++count;
  }
  if (count > text.size()) std::abort();
  std::string value;
  gs::FindCmdLineValue(token, value, false, false, text);
  gs::ParamStrOf(static_cast<int32_t>(count % 4), false, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gDir = gs::fuzz::ScratchFolder();
  gs::ChangeServerSettings([](gs::TServerSettings& s) { s.ConfigPath = gDir; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckTokens(text);

  const size_t eol = text.find('\n');
  const std::string value = text.substr(0, eol);
  const std::string list = eol == std::string::npos ? std::string() : text.substr(eol + 1);
  WriteWithNewStamp(gDir + gs::kGroupsFileName, list);
  WriteWithNewStamp(gDir + "list.dat", list);

  const std::string group = flags & 1 ? "[" + value + "]" : value;
  gs::MatchPatternList(value, gDir + "list.dat", flags & 2 ? "10.1.2.3" : "", true, flags & 4, flags & 8, flags & 16);
  gs::MatchPatternList(value, group, flags & 2 ? "fe80::1" : "", false, flags & 4, flags & 8, flags & 16);

  const char separator = flags & 32 ? ';' : ',';
  const std::string members = gs::GetPatternGroupMembers(group, separator);
  if (!members.empty() && members.back() != separator) std::abort();
  const std::string expanded = gs::ExpandPatternGroups(value, separator);
  if (value.find('[') == std::string::npos && expanded != value) std::abort();
  std::unique_ptr<gs::TAnsiStringList> groups(gs::GetPatternMemberGroups(value));
  if (!groups) std::abort();
  return 0;
}
