// Request parameter strings of attachment access from outside, against an
// item with one stored file: every answer is empty, "0", "1" or a path in
// the scratch folder or a WebDAV address, and a file beside the store is
// never touched.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWAttachmentAccess.h"
#include "groupware/records/GWAttachmentStore.h"

namespace {

constexpr const char* kGroup = "00000000aaaa";
constexpr const char* kItem = "0123456789ab";
constexpr const char* kSentinel = "sentinel.txt";

}  // namespace

// The photo cache and the ticket archives write below the configuration
// and temporary folders, both in the scratch folder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  namespace fs = std::filesystem;
  const std::string params(reinterpret_cast<const char*>(data), size);
  const std::string root = fuzz::ScratchFolder() + "case/";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  { std::ofstream(root + kSentinel) << "keep"; }

  TGWSessionObject session;
  session.SessionID = "s1";
  session.GroupSessions.resize(1);
  TGroupSession& group = session.GroupSessions[0];
  group.GroupID = kGroup;
  group.GroupAttachmentPath = root + "store/";
  group.TicketID = params.substr(0, params.find('&'));
  group.TicketZip = true;
  std::string payload = "data";
  StoreAttachment(group, kGroup, kItem, "AttName=a.txt&AttType=F&", payload, false);

  for (const std::string& item : {std::string(kItem), std::string(kTicketItem)})
    for (const std::string& name : {std::string("a.txt"), std::string()}) {
      const std::string answer = ResolveAttachmentAccess(session, 0, kGroup, item, name, params);
      // A URL request is answered with the item's WebDAV address (the
      // groupware API that makes it is served in the library), never a file.
      FUZZ_CHECK(answer.empty() || answer == "0" || answer == "1" || answer.rfind(fuzz::ScratchFolder(), 0) == 0 ||
                 answer.rfind("/webdav/", 0) == 0);
    }
  FUZZ_CHECK(fuzz::FileText(root + kSentinel) == "keep");
  return 0;
}
