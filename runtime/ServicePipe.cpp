/*
 * Carries commands and replies between processes of one host over a Unix stream socket. Call
 * connects on first use and keeps the descriptor for later calls; it sends an 8-byte header and
 * the payload, then waits for one length-prefixed reply. The serving side takes that frame with
 * ReadServiceCommand and answers with WriteServiceReply. Both ends code numbers little-endian
 * through PutLE and GetLE, so a change of layout must reach both.
 */
#include "runtime/ServicePipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/DescriptorIO.h"
#include "platform/ServiceControl.h"

namespace gs {

namespace {

// 0 waits without a limit.
int WaitLimit(uint32_t timeoutMs) {
  // Capped because a larger value would turn negative in the cast: 3000000000 becomes 2147483647.
  return timeoutMs == 0 ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, INT32_MAX));
}

bool SendAll(int fd, const char* data, size_t size, uint32_t timeoutMs) {
  return SendFully(fd, data, size, WaitLimit(timeoutMs));
}

bool ReceiveAll(int fd, char* data, size_t size, uint32_t timeoutMs) {
  return ReceiveFully(fd, data, size, WaitLimit(timeoutMs));
}

void PutLE(char* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>(value >> (8 * i));
}

uint64_t GetLE(const char* in, int bytes) {
  uint64_t value = 0;
  // The inner cast to uint8_t stops sign extension: where char is signed, a byte of 0x80 would
  // otherwise set all the higher bits.
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  return value;
}

// Reads `length` bytes no more than maxLength. The block grows as its bytes
// arrive: a forged length alone allocates no more than a piece.
bool ReceiveBody(int fd, std::string& out, uint64_t length, uint64_t maxLength, uint32_t timeoutMs) {
  constexpr uint64_t kPiece = 64 * 1024;
  if (length > maxLength) return false;
  out.clear();
  while (out.size() < length) {
    const size_t at = out.size();
    // A length of 150000 is read as 65536, 65536 and 18928 bytes.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, length - at));
    out.resize(at + piece);
    if (!ReceiveAll(fd, out.data() + at, piece, timeoutMs)) return false;
  }
  return true;
}

// A signed 32-bit length and its bytes; a length of 0 or less is empty.
bool ReceiveLenStr(int fd, std::string& out, uint64_t maxLength, uint32_t timeoutMs) {
  char lengthBytes[4];
  if (!ReceiveAll(fd, lengthBytes, sizeof(lengthBytes), timeoutMs)) return false;
  const auto length = static_cast<int32_t>(GetLE(lengthBytes, 4));
  return ReceiveBody(fd, out, length > 0 ? static_cast<uint64_t>(length) : 0, maxLength, timeoutMs);
}

}  // namespace

void TServicePipe::Close() {
  if (FFd >= 0) close(FFd);
  FFd = -1;
}

bool TServicePipe::Call(const std::string& serviceName, uint32_t command, std::string_view payload, std::string& reply,
                        uint32_t timeoutMs) {
  reply.clear();
  if (FFd < 0) {
    sockaddr_un address{};
    if (!ServiceSocketAddress(serviceName, address)) return false;
    FFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0) return false;
    // Closing on failure puts FFd back to -1, so the next call connects afresh.
    if (connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || !PeerIsOwnUser(FFd)) {
      Close();
      return false;
    }
  }
  // Tested before a byte is sent, so the connection stays in step and open.
  if (payload.size() > kMaxServiceCommandLength) return false;
  char header[8];
  PutLE(header, command, 4);
  PutLE(header + 4, payload.size() + 4, 4);
  if (!SendAll(FFd, header, sizeof(header), timeoutMs) || !SendAll(FFd, payload.data(), payload.size(), timeoutMs) ||
      !ReceiveLenStr(FFd, reply, kMaxServiceCommandLength, timeoutMs)) {
    // After a broken exchange a late reply could pass for the answer to the next command, so the
    // connection is dropped.
    Close();
    return false;
  }
  return true;
}

bool ReadServiceCommand(int fd, uint32_t& command, std::string& payload, uint64_t maxLength, uint32_t timeoutMs) {
  char header[8];
  if (!ReceiveAll(fd, header, sizeof(header), timeoutMs)) return false;
  command = static_cast<uint32_t>(GetLE(header, 4));
  // The length counts itself: below 4 no frame can follow.
  const auto length = static_cast<int32_t>(GetLE(header + 4, 4));
  if (length < 4) return false;
  // A length of 14 leaves a payload of 10 bytes; 4 leaves an empty one.
  return ReceiveBody(fd, payload, static_cast<uint64_t>(length) - 4, maxLength, timeoutMs);
}

bool WriteServiceReply(int fd, std::string_view reply, uint32_t timeoutMs) {
  if (reply.size() > kMaxServiceCommandLength) return false;
  char header[4];
  // Unlike a command's length, this one leaves out its own four bytes, as ReceiveLenStr expects.
  PutLE(header, reply.size(), 4);
  return SendAll(fd, header, sizeof(header), timeoutMs) && SendAll(fd, reply.data(), reply.size(), timeoutMs);
}

}  // namespace gs
