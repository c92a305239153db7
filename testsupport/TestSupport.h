// Small helpers shared by the test suites.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>

namespace gs::test {

// The suite's fixture folder (<subsystem>/tests/data), made by the build.
extern const char* const kTestDataDir;
#define GS_TEST_DATA_DIR (::gs::test::kTestDataDir)

// True when running under CI (CI=true): a missing test server is then a
// failure, never a skip.
inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// The run-time folder the test main gave this suite: its pipes, sockets and
// lock files stay with the suite, never in the machine's folder where another
// run would meet them. The programs a test starts inherit it through
// GATESIFTER_RUNTIME; a test that points the folder elsewhere goes back here.
std::string SuiteRuntimeFolder();
void SetSuiteRuntimeFolder(const std::string& folder);

// A byte string from a list of byte values, for binary fixtures.
inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A fresh temporary folder, removed with its contents on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& name) const { return FPath + "/" + name; }

private:
  std::string FPath;
};

// A client socket connected to 127.0.0.1:port (or [::1]:port), -1 when the
// connection is refused. A receive time-out above 0 bounds every read.
int ConnectLoopback(int port, bool v6 = false, int receiveTimeoutMs = 0);

}  // namespace gs::test
