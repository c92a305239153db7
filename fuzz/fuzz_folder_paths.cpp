// Folder paths and folder rows from outside bytes: the first line is a
// path, the rest a folder row. Splitting a path gives back its parts, an
// owner path keeps its rest at the end, every group session listed for a
// path exists, and a folder row fills the fields within their bounds.
#include <cstdint>
#include <string>

#include "Components/Lib/StringUnitLists.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWFolderPaths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  const std::string path = input.substr(0, lf);
  const std::string row = lf == std::string::npos ? std::string() : input.substr(lf + 1);

  const std::string leaf = ExtractFolderLeafName(path);
  const std::string parent = ExtractFolderParentPath(path);
  if (path.find('\\') == std::string::npos)
    FUZZ_CHECK(leaf == path && parent.empty());
  else
    FUZZ_CHECK(parent + "\\" + leaf == path);

  std::string owner = path, rest;
  if (IsTildePath(owner, rest)) {
    FUZZ_CHECK(owner.size() >= rest.size() && owner.compare(owner.size() - rest.size(), rest.size(), rest) == 0);
    FUZZ_CHECK(owner.starts_with(OwnerPrefix()));
  }
  std::string id = path;
  NormalizeTrashFolderID(id);

  TGWSessionObject session;
  session.GroupSessions.resize(3);
  session.GroupSessions[0].GroupType = gtPrimary;
  session.GroupSessions[1].GroupType = gtGroup;
  session.GroupSessions[1].GroupTitle = leaf.substr(0, 4);
  session.GroupSessions[2].GroupType = gtResource;
  session.GroupSessions[2].GroupTitle = parent.substr(0, 3);
  session.GroupSessions[2].GroupLinkFolder = leaf;
  TAnsiStringList list;
  ListGroupSessionsForPath(session, path, list);
  for (int32_t i = 0; i < list.Count(); ++i) {
    const auto index = reinterpret_cast<intptr_t>(list.Objects(i));
    FUZZ_CHECK(index == 1 || index == 2);
    FUZZ_CHECK(list[i].empty() || list[i] == session.GroupSessions[index].GroupLinkFolder);
  }

  TGroupSession group;
  group.GroupFolderMaster = size & 1;
  ParseFilesFolderParams(group, row);
  FUZZ_CHECK(group.FolderType.size() <= kFolderTypeMax);
  FUZZ_CHECK(group.FolderFilesPath == !group.FolderFilesFullPath.empty());
  FUZZ_CHECK(!group.FolderFilesPath || group.FolderFilesFullPath.back() == '/' ||
             group.FolderFilesFullPath.back() == '\\');
  FUZZ_CHECK(group.GroupFolderMaster == 0 || !group.FolderDefault);
  return 0;
}
