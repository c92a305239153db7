#include "testsupport/ChildProcess.h"

#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>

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

std::string SelfExecutableCopyIn(const std::string& dir) {
  const std::string self = SelfExecutable();
  const std::string copy = dir + "/" + std::filesystem::path(self).filename().string();
  std::error_code ec;
  std::filesystem::copy_file(self, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || chmod(copy.c_str(), 0755) != 0) return "";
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
  options.Environment = {envVar + "=" + dir, "TMPDIR=" + temp};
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
