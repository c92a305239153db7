// The remote member list of an address book from outside bytes: blocks cut
// at the delimiter, each with a folder path and a series of vCards. With
// hierarchical books on and off, every folder the plan gets must be the
// root or a valid path, no member key may hold control bytes, and the
// counts stay within their bounds.
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/sessions/GWAddressBookPlan.h"
#include "groupware/sessions/GWSessionEntries.h"

namespace {

std::string gAnswer;

bool Answer(const std::string&, std::string& Text) {
  Text = gAnswer;
  return true;
}

const gs::TGWDirectoryCalls kCalls = [] {
  gs::TGWDirectoryCalls calls;
  calls.QueryRemoteGALMembers = Answer;
  return calls;
}();

bool HasControlBytes(const std::string& Text) {
  for (const char c : Text)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  gs::SetGWDirectoryCalls(&kCalls);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gAnswer.assign(reinterpret_cast<const char*>(data), size);
  for (const bool hierarchy : {false, true}) {
    const std::vector<gs::TRemoteGALCard> cards = gs::ParseRemoteGALText(gAnswer, hierarchy);
    FUZZ_CHECK(cards.size() <= gs::kRemoteGALMaxCards);
    for (const gs::TRemoteGALCard& card : cards) {
      std::string normal;
      FUZZ_CHECK(card.Path.empty() || (hierarchy && gs::RemoteGALPathValid(card.Path, normal) && normal == card.Path));
      FUZZ_CHECK(!card.Text.empty() && card.Text.size() <= size);
    }
    // No served domain: the owner has no folder, so no cache file.
    gs::TAddressBookRun run;
    run.Owner = "owner@fuzz.invalid";
    run.Hierarchy = hierarchy;
    gs::AddRemoteGALMembers(run);
    gs::ResolveHABFolders(run);
    for (const auto& [path, item] : run.Plan) {
      FUZZ_CHECK(path.empty() || hierarchy);
      FUZZ_CHECK(!HasControlBytes(path));
      for (const auto& [key, entry] : item->Entries) {
        FUZZ_CHECK(!HasControlBytes(key) && key.find('@') != std::string::npos);
        FUZZ_CHECK(entry->Remote && !entry->Group);
      }
    }
  }
  return 0;
}
