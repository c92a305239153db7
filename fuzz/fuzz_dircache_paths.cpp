// Folder paths into the mailbox directory cache: normalisation, the split
// into root, base path and name and back, the search path, the ancestor key,
// the encoding of stored paths (and the decoding of any stored text) and a
// walk of a tree along the path. Each checks its round trip or invariant.
#include <cstdint>
#include <string>

#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheTree.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitFiles.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void Paths(const std::string& s) {
  const std::string normal = gs::NormalizeCachePath(s);
  FUZZ_CHECK(normal.empty() == s.empty());
  if (!normal.empty()) FUZZ_CHECK(normal.back() == '/');
  FUZZ_CHECK(normal.find('\\') == std::string::npos);
  FUZZ_CHECK(normal.find("//", 1) == std::string::npos);
  FUZZ_CHECK(gs::NormalizeCachePath(normal) == normal);

  std::string base, name;
  int32_t root = -1;
  if (!gs::TDirectoryCache::AnalyzeFolder(s, base, root, name)) {
    FUZZ_CHECK(root == gs::kNoRootId && base.empty() && name.empty());
    return;
  }
  FUZZ_CHECK(root == gs::kMailRootId || root == gs::kArchiveRootId || root == 11);
  FUZZ_CHECK(base.empty() || base.back() == '\\');
  FUZZ_CHECK(base.find('/') == std::string::npos);
  FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
  // Back to the full path (the root's letter case is the configured one).
  std::string full = gs::TDirectoryCache::ComposeFolder(base, root, name);
  FUZZ_CHECK(Lower(gs::NormalizeCachePath(full)) == Lower(normal));

  const std::string search = gs::TDirectoryNode::ComposePath(base, name);
  FUZZ_CHECK(search == Lower(search));
  FUZZ_CHECK(search.empty() == (base.empty() && name.empty()));
  FUZZ_CHECK(gs::TDirectoryCache::GetDepth(search) == gs::TDirectoryCache::GetDepth(base) + (name.empty() ? 0 : 1));
  const std::string key = gs::TDirectoryCache::BuildAncestorList(nullptr, base, name, false, false, "");
  size_t amps = 0;
  for (char c : key) amps += c == '&';
  FUZZ_CHECK(search.empty() ? key.empty() : amps == static_cast<size_t>(gs::TDirectoryCache::GetDepth(search)));

  if (!name.empty()) {
    gs::TDirectoryNode top("");
    FUZZ_CHECK(top.Add(search, name, 1, 2, 3, 4, 5));
    const gs::TDirectoryNode* node = top.GetChildNode(search, name);
    FUZZ_CHECK(node && node->Real && node->FolderFlags == 5);
  }
}

void Encoding(const std::string& s, size_t cut) {
  const std::string stored = gs::EncodeDBPath(s);
  for (size_t i = 0; i < stored.size(); ++i) {
    const auto c = static_cast<uint8_t>(stored[i]);
    FUZZ_CHECK(c >= 32 && c < 128 && c != '?');
    if (c == '=') FUZZ_CHECK(i + 2 < stored.size() + 0 && IsLowerHex(stored[i + 1]) && IsLowerHex(stored[i + 2]));
  }
  // A prefix stays a prefix: the subtree ranges rely on it.
  const std::string prefix = s.substr(0, cut % (s.size() + 1));
  FUZZ_CHECK(stored.compare(0, gs::EncodeDBPath(prefix).size(), gs::EncodeDBPath(prefix)) == 0);
  // Decoding trims bytes below 33 from encoded values only.
  const bool trimmedEnds = s.empty() || (static_cast<uint8_t>(s.front()) > 32 && static_cast<uint8_t>(s.back()) > 32);
  if (!gs::PathNeedsEncoding(s) || trimmedEnds) FUZZ_CHECK(gs::DecodeDBPath(stored) == s);
  // Any stored text decodes without growing beyond its line break.
  FUZZ_CHECK(gs::DecodeDBPath(s).size() <= s.size() + 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gs::TDirCacheSettings settings;
  settings.MailRoot = "/m/Mail/";
  settings.ArchiveEnabled = true;
  settings.ArchivePath = "/m/archive/";
  gs::SetDirCacheSettings(settings);
  if (gs::TExternalDirectories* external = gs::ExternalDirectories()) {
    external->LoadFromString("/ext/one/\n");
    external->EditEntries([](gs::TExternalDirArray& entries) {
      for (gs::TExternalDirEntry& entry : entries) entry.Id = 11;
    });
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::string s(reinterpret_cast<const char*>(data) + 1, size - 1);
  Paths(s);
  Encoding(s, data[0]);
  return 0;
}
