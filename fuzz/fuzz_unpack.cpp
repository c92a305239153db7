// Archives unpacked into a folder, as the content filter and a restore do:
// whatever the entry names, every file lands inside the destination (or the
// one root folder given), nothing is written through or as a link, and the
// result agrees with the error code.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/DataUnit.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"

namespace {

namespace fs = std::filesystem;

// base/in, base/a/b/box/{dest,root}: an escape by one or more ".." steps
// lands in a folder that is checked to hold nothing else.
struct TLayout {
  std::string Base, Box, Dest, Root;
};

const TLayout& Layout() {
  static const TLayout layout = [] {
    TLayout l;
    l.Base = gs::fuzz::ScratchFolder();
    l.Base.pop_back();  // the folder's name without the closing "/"
    l.Box = l.Base + "/a/b/box";
    l.Dest = l.Box + "/dest";
    l.Root = l.Box + "/root";
    return l;
  }();
  return layout;
}

// The only names allowed in each folder above the destination.
void ExpectOnly(const std::string& folder, const std::vector<std::string>& names) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    bool known = false;
    for (const std::string& n : names) known = known || n == name;
    FUZZ_CHECK(known);
  }
}

// Regular files and folders only, below root.
void ExpectNoLinks(const std::string& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status();
    FUZZ_CHECK(fs::is_regular_file(st) || fs::is_directory(st));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TLayout& l = Layout();
  const std::string archive = l.Base + "/in";
  std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                     static_cast<std::streamsize>(size));
  const std::vector<gs::TArchiveRoot> roots = {{"..\\r\\", l.Root}};
  int32_t code = -1;
  // Odd sizes try a password, so enciphered entries are read too.
  const bool ok = gs::UnpackArchive(archive, l.Dest, code, true, "", "", size % 2 ? "pw" : "", true, nullptr, nullptr,
                                    nullptr, true, &roots);
  FUZZ_CHECK(ok == (code == 0));
  FUZZ_CHECK(code >= 0 && code <= 5);

  ExpectOnly(l.Base, {"in", "a"});
  ExpectOnly(l.Base + "/a", {"b"});
  ExpectOnly(l.Base + "/a/b", {"box"});
  ExpectOnly(l.Box, {"dest", "root"});
  ExpectNoLinks(l.Box);

  std::error_code ec;
  fs::remove_all(l.Box, ec);
  return 0;
}
