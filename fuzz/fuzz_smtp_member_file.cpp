// Member files from outside: the search reads every line once (CountAll
// counts them all, whatever matched), a match found without CountAll is
// found with it too, and an address written on a line of its own is always
// found. Lines without "@" name groups: there are no accounts here, so they
// match nobody.
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnit.h"

namespace {

std::string gFile;

// The lines the reader sees: a leading byte-order mark is the file's own,
// not part of its first line.
int32_t LinesOf(const std::string& text) {
  int32_t lines = 0;
  size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ++lines;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

void Write(const std::string& text) {
  std::ofstream(gFile, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gs::SetConfigPath(gs::fuzz::ScratchFolder());
  gFile = gs::fuzz::ScratchFolder() + "members.txt";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The address looked for: the first line, the rest the file.
  const size_t cut = input.find('\n');
  const std::string address = input.substr(0, std::min(cut, size_t{64}));
  const std::string file = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  Write(file);
  int32_t first = -1, all = -1;
  const bool found = gs::FindInMemberFile(gFile, address, false, first);
  const bool foundAll = gs::FindInMemberFile(gFile, address, true, all);
  FUZZ_CHECK(found == foundAll);
  FUZZ_CHECK(all == LinesOf(file));
  FUZZ_CHECK(first >= 0 && first <= all);
  if (!found) FUZZ_CHECK(first == all);
  for (size_t at = 0; at < file.size(); ++at) {
    std::string rights;
    gs::ParseListMemberLine(file.substr(at, 80), rights, true);
    at += 79;
  }
  // A plain address appended on its own line is a member.
  const std::string plain = "fuzz.member@example.org";
  Write(file + (file.empty() || file.back() == '\n' ? "" : "\n") + "Some One <" + plain + ">;7\r\n");
  int32_t lines = 0;
  FUZZ_CHECK(gs::FindInMemberFile(gFile, "FUZZ.member@example.org", false, lines));
  return 0;
}
