// The SMTP client dialogue of recipient verification against a loopback
// peer that answers with any bytes: the input is the peer's side, blocks
// cut at "\n--\n" and sent as they stand (the first on connect, each further
// one after a line of the client). The client holds credentials for the
// peer; without verified TLS the password never leaves in the clear, PLAIN
// and LOGIN are never offered, and no reply byte leaks into a command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitText.h"
#include "fuzz/FuzzHarness.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/SMTPUnitVerify.h"

namespace {

constexpr const char* kUser = "probe-user";
constexpr const char* kPassword = "Pr0be-S3cret";
constexpr int kPeerWaitMs = 2000;

int gListener = -1;
uint16_t gPort = 0;

// Waits for fd to be readable; False on time-out.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// One client line (up to CR LF) into line; False when the client went.
bool ReadLine(int fd, std::string& pending, std::string& line) {
  while (pending.find("\r\n") == std::string::npos) {
    if (pending.size() > 4096 || !Readable(fd, kPeerWaitMs)) return false;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
  }
  const size_t end = pending.find("\r\n");
  line = pending.substr(0, end);
  pending.erase(0, end + 2);
  return true;
}

// Serves one connection with the blocks; the client's lines go to lines.
void Serve(const std::vector<std::string>& blocks, std::vector<std::string>& lines) {
  if (!Readable(gListener, kPeerWaitMs)) return;
  const int fd = accept4(gListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string pending, line;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) {
      if (!ReadLine(fd, pending, line)) break;
      lines.push_back(line);
    }
    if (!blocks[i].empty() && send(fd, blocks[i].data(), blocks[i].size(), MSG_NOSIGNAL) < 0) break;
  }
  // What the client still says before it goes.
  while (ReadLine(fd, pending, line)) lines.push_back(line);
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  socklen_t len = sizeof at;
  FUZZ_CHECK(gListener >= 0 && bind(gListener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
             listen(gListener, 4) == 0 && getsockname(gListener, reinterpret_cast<sockaddr*>(&at), &len) == 0);
  gPort = ntohs(at.sin_port);
  // The credentials for the peer, in a private file as the client wants.
  const std::string secrets = gs::fuzz::ScratchFolder() + "client.secrets";
  std::ofstream(secrets, std::ios::binary) << "127.0.0.1 " << kUser << " " << kPassword << "\n";
  FUZZ_CHECK(chmod(secrets.c_str(), 0600) == 0);
  gs::TSMTPEngineSettings settings = gs::SMTPEngineSettings();
  settings.ClientSecretsFile = secrets;
  settings.ClientReadTimeout = 100;
  gs::SetSMTPEngineSettings(settings);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  // The first byte picks VRFY or RCPT; the rest is the peer's script.
  const std::string script(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> blocks = gs::fuzz::CutAtMarks(script, 32);
  std::vector<std::string> lines;
  std::thread peer([&] { Serve(blocks, lines); });
  const uint8_t result = gs::ProbeSMTPHost("127.0.0.1:" + std::to_string(gPort), "<>", "<bob@example.org>",
                                           data[0] & 1 ? gs::dvtRCPT : gs::dvtVRFY, nullptr);
  peer.join();
  FUZZ_CHECK(result <= gs::vrExists);

  const std::string plainToken = gs::Base64EncodeStr(std::string(1, '\0') + kUser + std::string(1, '\0') + kPassword);
  for (const std::string& line : lines) {
    FUZZ_CHECK(!gs::HoldsLineBreakOrNul(line));
    FUZZ_CHECK(line.find(kPassword) == std::string::npos);
    FUZZ_CHECK(line.find(gs::Base64EncodeStr(kPassword)) == std::string::npos);
    FUZZ_CHECK(line.find(plainToken) == std::string::npos);
    FUZZ_CHECK(strncasecmp(line.c_str(), "AUTH PLAIN", 10) != 0 && strncasecmp(line.c_str(), "AUTH LOGIN", 10) != 0);
  }
  return 0;
}
