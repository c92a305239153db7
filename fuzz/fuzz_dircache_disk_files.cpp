// The two files of the directory cache's disk level: any bytes as
// "size.dat" and "subdirs.dat" of a folder inside the mail root. The values
// read never depend on more than the first two lines, the names come back
// line by line, and a tree built from them ends and keeps its totals.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitTrim.h"
#include "accounts/dircache/DirectoryCache.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"

namespace {

std::string gFolder;

void Put(const std::string& name, const std::string& data) {
  std::ofstream(gFolder + name, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  const std::string root = gs::fuzz::ScratchFolder();
  gFolder = root + "f/";
  std::filesystem::create_directories(gFolder + "Inbox");
  gs::TDirCacheSettings settings;
  settings.MailRoot = root;
  gs::SetDirCacheSettings(settings);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  // The first byte splits the rest between the two files.
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  Put("size.dat", rest.substr(0, cut));
  Put("subdirs.dat", rest.substr(cut));

  int64_t size1 = 0, count1 = 0, size2 = 0, count2 = 0;
  FUZZ_CHECK(gs::TDirectoryCache::ReadSizeFile(gFolder, size1, count1));
  Put("size.dat", rest.substr(0, cut) + "\n\n999\n");
  gs::TDirectoryCache::ReadSizeFile(gFolder, size2, count2);
  // Extra lines never change the first two values.
  const std::string head = rest.substr(0, cut);
  if (std::count(head.begin(), head.end(), '\n') >= 2) FUZZ_CHECK(size1 == size2 && count1 == count2);
  Put("size.dat", rest.substr(0, cut));

  std::vector<std::string> names;
  FUZZ_CHECK(gs::TDirectoryCache::ReadSubdirsFile(gFolder, names));
  for (const std::string& name : names) FUZZ_CHECK(name.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);

  // The folder's one existing sub-folder holds the same "size.dat".
  std::ofstream(gFolder + "Inbox/size.dat", std::ios::binary | std::ios::trunc) << rest.substr(0, cut);

  gs::TDirectoryNode node("f");
  FUZZ_CHECK(gs::TDirectoryCache::BuildTreeFromDisk(node, gFolder));
  // Every usable name of "subdirs.dat" is one child, whatever its case or
  // how often it is named; the rest are none.
  std::set<std::string> expected;
  for (const std::string& name : names)
    if (!name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos)
      expected.insert(gs::LowerCaseAscii(name));
  std::set<std::string> built;
  int64_t childSize = 0, childCount = 0;
  for (const auto& [key, child] : node.SubDirs) {
    built.insert(gs::LowerCaseAscii(child->Name));
    // Each child's totals are what its own "size.dat" gives.
    int64_t size = 0, count = 0;
    gs::TDirectoryCache::ReadSizeFile(gFolder + child->Name + "/", size, count);
    childSize = gs::SaturatedSum(childSize, size);
    childCount = gs::SaturatedSum(childCount, count);
  }
  FUZZ_CHECK(built == expected);
  // The children's totals are counted once each into the folder's,
  // stopping at the largest counter.
  FUZZ_CHECK(node.ChildSize == childSize && node.CHildCount == childCount);
  return 0;
}
