/*
 * Gives the test suites their shared run-time folder setting, a scratch folder with automatic
 * removal, and a loopback client socket. The suite folder is kept here as well as passed to the
 * platform layer, so it can still be read back after a test has pointed the platform elsewhere.
 */
#include "testsupport/TestSupport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "platform/RuntimeFolder.h"

namespace gs::test {

namespace {
// Set once by the test main, before any test thread starts.
std::string gSuiteRuntimeFolder = kDefaultRuntimeFolder;
}  // namespace

std::string SuiteRuntimeFolder() { return gSuiteRuntimeFolder; }

void SetSuiteRuntimeFolder(const std::string& folder) {
  gSuiteRuntimeFolder = folder;
  SetRuntimeFolder(folder);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "gstest.XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs a writable buffer, and `pattern` then holds
  // the real path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, as a throw from a
  // destructor would end the test program.
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

int ConnectLoopback(int port, bool v6, int receiveTimeoutMs) {
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveTimeoutMs > 0) {
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us.
    const timeval limit{receiveTimeoutMs / 1000, (receiveTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  sa6.sin6_port = htons(static_cast<uint16_t>(port));
  sa6.sin6_addr = in6addr_loopback;
  const int rc = v6 ? connect(fd, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6)
                    : connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc == 0) return fd;
  close(fd);
  return -1;
}

}  // namespace gs::test
