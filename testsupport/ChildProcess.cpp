#include "testsupport/ChildProcess.h"

#include <link.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

namespace gs::test {

bool TChildProcess::Start(const std::vector<std::string>& argv, const TSpawnOptions& options) {
#ifdef GS_TEST_EMULATOR
  if (!argv.empty() &&
      std::filesystem::path(argv[0]).filename() == std::filesystem::path(SelfExecutable()).filename()) {
    std::vector<std::string> emulated = argv;
    emulated.insert(emulated.begin(), GS_TEST_EMULATOR);
    return Spawn(emulated, options);
  }
#endif
  return Spawn(argv, options);
}

std::string SelfExecutable() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

namespace {

// The shared libraries this program loaded from its own build folder (the
// test presets build the subsystems as shared libraries there).
std::vector<std::string> BuildFolderLibraries(const std::string& buildRoot) {
  std::vector<std::string> found;
  const auto visit = [](dl_phdr_info* info, size_t, void* data) {
    auto& state = *static_cast<std::pair<const std::string*, std::vector<std::string>*>*>(data);
    const std::string name = info->dlpi_name ? info->dlpi_name : "";
    if (!name.empty() && name.rfind(*state.first, 0) == 0) state.second->push_back(name);
    return 0;
  };
  std::pair<const std::string*, std::vector<std::string>*> state{&buildRoot, &found};
  dl_iterate_phdr(visit, &state);
  return found;
}

bool CopyOpenToAll(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec && chmod(to.c_str(), 0755) == 0;
}

}  // namespace

std::string SelfExecutableCopyIn(const std::string& dir) {
  const std::string self = SelfExecutable();
  const std::string copy = dir + "/" + std::filesystem::path(self).filename().string();
  if (!CopyOpenToAll(self, copy)) return "";
  // The program's own shared libraries go beside it, for a user who cannot
  // enter the build folder (the child finds them through LD_LIBRARY_PATH).
  const std::string buildRoot = std::filesystem::path(self).parent_path().parent_path().string() + "/";
  for (const std::string& library : BuildFolderLibraries(buildRoot))
    if (!CopyOpenToAll(library, dir + "/" + std::filesystem::path(library).filename().string())) return "";
  return copy;
}

bool StartSelfAsUser(TChildProcess& child, const std::string& dir, const std::string& envVar,
                     const std::string& testName, int uid, int gid) {
  const std::string program = SelfExecutableCopyIn(dir);
  if (program.empty()) return false;
  TSpawnOptions options;
  // The suite's temporary folder is closed to other users, and a child that
  // ends with _exit leaves its own behind: it gets one inside dir, which goes
  // with dir.
  const std::string temp = dir + "/child-tmp";
  if ((mkdir(temp.c_str(), 0700) != 0 && errno != EEXIST) || chown(temp.c_str(), uid, gid) != 0) return false;
  options.Environment = {envVar + "=" + dir, "TMPDIR=" + temp, "LD_LIBRARY_PATH=" + dir};
  options.OutputFile = dir + "/child.log";
  options.Uid = uid;
  options.Gid = gid;
  return child.Start({program, "--gtest_also_run_disabled_tests", "--gtest_filter=" + testName}, options);
}

std::string FindTool(const std::string& name) {
  std::string found = TSpawnedProcess::FindProgram(name);
  if (!found.empty() || name.find('/') != std::string::npos) return found;
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/local/sbin/"}) {
    const std::string candidate = dir + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace gs::test
