// Request forms of the attachment store from outside: "AttName", "AttRename",
// "AttDesc" and "AttSkipValue" in an arbitrary parameter string, stored under
// an ordinary item and under a files-path item, then moved between the store
// and the disk folder. Every file written stays in the item's folder or the
// disk folder, a stored name is one plain file name, and a file beside the
// roots is never touched.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWResultText.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kGroup = "00000000aaaa";
constexpr const char* kItem = "0123456789ab";
constexpr const char* kSentinel = "sentinel.txt";

bool IsPlainName(const std::string& Name) {
  return !Name.empty() && Name != "." && Name != ".." && Name.find_first_of("/\\") == std::string::npos;
}

// Every file below the scratch folder lies in the store's item folders or
// the disk folder, and the sentinel beside them is as it was.
void CheckConfined(const std::string& Root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(Root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory() || it->path().filename() == kSentinel) continue;
    const std::string path = it->path().string();
    const bool inStore = path.rfind(Root + "store/", 0) == 0;
    const bool onDisk = path.rfind(Root + "disk/", 0) == 0;
    FUZZ_CHECK(inStore || onDisk);
    if (onDisk) FUZZ_CHECK(it->path().parent_path().string() + "/" == Root + "disk/");
  }
  FUZZ_CHECK(gs::fuzz::FileText(Root + kSentinel) == "keep");
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string params(reinterpret_cast<const char*>(data), size);
  const std::string root = fuzz::ScratchFolder() + "case/";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root + "disk", ec);
  { std::ofstream(root + kSentinel) << "keep"; }

  TGWSessionObject session;
  session.GroupSessions.resize(2);
  for (TGroupSession& g : session.GroupSessions) {
    g.GroupID = kGroup;
    g.GroupAttachmentPath = root + "store/" + kGroup + "/";
  }
  TGroupSession& files = session.GroupSessions[1];
  files.GroupType = gtFolder;
  files.FolderFilesPath = true;
  files.FolderParam = "path=" + root + "disk/&sync=1";
  const std::string ref = std::string("?") + kGroup + "?" + kItem;

  std::string payload = "data";
  const std::string stored = StoreAttachment(session.GroupSessions[0], kGroup, kItem, params, payload, false);
  if (!stored.empty()) FUZZ_CHECK(IsPlainName(stored));
  payload = "disk";
  const std::string onDisk = StoreAttachment(files, root + "disk/", ref, params, payload, false);
  if (!onDisk.empty()) FUZZ_CHECK(IsPlainName(onDisk));
  CheckConfined(root);

  // The same names as a moved entry, both ways.
  TDBParamList list;
  ParseParamString(params, list, true, false, true);
  TAttachment entry;
  entry.Name = FindParamValue(list, "AttName");
  entry.Desc = FindParamValue(list, "AttDesc");
  entry.Type_ = "F";
  const TAttachments moved{entry};
  MoveItemAttachments(session, 1, 0, kGroup, kGroup, kItem, kItem, moved);
  CheckConfined(root);
  MoveItemAttachments(session, 0, 1, kGroup, kGroup, kItem, kItem, moved);
  CheckConfined(root);
  return 0;
}
