// Child programs in tests: real peers (servers, command-line tools) and the
// test binary itself re-run as a second process.
#pragma once

#include <string>
#include <vector>

#include "platform/ProcessSpawn.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

// A started child; the destructor stops and reaps it.
class TChildProcess : public TSpawnedProcess {
public:
  // A test program that starts itself (or its copy) as a peer goes through the
  // emulator the suites run under, if any: the kernel may not run it directly.
  bool Start(const std::vector<std::string>& argv, const TSpawnOptions& options = {});
};

// The running test executable, for tests that start themselves as a peer.
std::string SelfExecutable();

// A copy of the test executable (and of the shared libraries it loaded from
// its build folder) in dir, readable and runnable by everyone,
// for a child run as another user: the build folder may sit in a clone that
// other users cannot enter. "" when the copy fails.
std::string SelfExecutableCopyIn(const std::string& dir);

// Runs that copy as another user, with only the named test (a disabled one
// may be named), envVar=dir in its environment and its output in
// dir/child.log. What the child reaches in dir must be open to that user.
bool StartSelfAsUser(TChildProcess& child, const std::string& dir, const std::string& envVar,
                     const std::string& testName, int uid, int gid);

// The installed program of that name ("" when it is missing), searched in
// PATH and in the sbin folders that PATH may lack.
std::string FindTool(const std::string& name);

}  // namespace gs::test

// A tool from Debian that a test needs; missing is a failure under CI and a
// skip elsewhere.
#define GS_REQUIRE_TOOL(name)                                                  \
  do {                                                                         \
    if (::gs::test::FindTool(name).empty()) {                                  \
      if (::gs::test::UnderCI()) FAIL() << name << " is not installed";        \
      GTEST_SKIP() << name << " is not installed";                             \
    }                                                                          \
  } while (0)

namespace gs::test {

}  // namespace gs::test
