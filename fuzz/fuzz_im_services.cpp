// An IM services file of any text, read as the server reads it (modules and
// rooms skipped): every service found again by its name, its namespace list
// the same as its joined text, its type and category lower case, a room
// section's domain lower case, and a second read giving the same services.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "fuzz/FuzzHarness.h"
#include "im/IMRoomUnit.h"
#include "im/IMUnit.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  return 0;
}

namespace {

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ";") + item;
  return text;
}

std::string WithoutEmptyItems(const std::string& text) {
  std::string kept, item;
  std::istringstream in(text);
  while (std::getline(in, item, ';'))
    if (!item.empty()) kept += (kept.empty() ? "" : ";") + item;
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string file = gs::fuzz::ScratchFolder() + kIMServicesFile;
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  LoadIMServices(file, true);
  TServiceNodes first;
  {
    TThreadLockGuard lock(kIMRegistryLock, "fuzz_im_services");
    first = *ServiceNodes();
  }
  for (size_t i = 0; i < first.size(); ++i) {
    const TServiceNode& node = first[i];
    FUZZ_CHECK(node.FType == LowerCaseAscii(node.FType));
    FUZZ_CHECK(node.Category == LowerCaseAscii(node.Category));
    FUZZ_CHECK(node.Browse == LowerCaseAscii(node.Browse));
    if (!node.Alias.empty()) FUZZ_CHECK(node.Name == LowerCaseAscii(node.Name));
    for (const std::string& ns : node.NS) FUZZ_CHECK(!ns.empty() && ns.find(';') == std::string::npos);
    // The list is the joined text without its empty items.
    FUZZ_CHECK(Joined(node.NS) == WithoutEmptyItems(node.NSString));
    for (const THistoryEntry& entry : node.History) FUZZ_CHECK(!entry.Room.empty());
    if (!node.Name.empty()) {
      const int32_t found = FindServiceNode(node.Name, node.Category, node.Alias);
      FUZZ_CHECK(found >= 0 && static_cast<size_t>(found) <= i);
    }
  }
  LoadIMServices(file, true);
  TThreadLockGuard lock(kIMRegistryLock, "fuzz_im_services");
  FUZZ_CHECK(ServiceNodes()->size() == first.size());
  return 0;
}
