// The command pipe of a service process, over its Unix socket in the
// run-time folder: a command frame is the command number and the payload
// length + 4 (both 32-bit signed), then the payload, all little-endian; the
// reply is a 32-bit signed length (0 or less: empty) and its bytes. These are
// the frames of CallServiceCommand (net/ServiceCommand.h), so a service's one
// socket serves both. Both ends check that the peer runs under our own user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gs {

inline constexpr uint64_t kMaxServiceCommandLength = 64ull << 20;

// The calling side; keeps its connection for the next call.
class TServicePipe {
public:
  TServicePipe() = default;
  ~TServicePipe() { Close(); }
  TServicePipe(const TServicePipe&) = delete;
  TServicePipe& operator=(const TServicePipe&) = delete;

  // Sends one command to the service's socket and reads the reply; timeoutMs
  // bounds each wait (0: no limit). A failure closes the connection.
  bool Call(const std::string& serviceName, uint32_t command, std::string_view payload, std::string& reply,
            uint32_t timeoutMs);
  void Close();
  bool Connected() const { return FFd >= 0; }

private:
  int FFd = -1;
};

// The serving side. False at the end of the stream, on a time-out, or for a
// length above maxLength (the connection should then be closed).
bool ReadServiceCommand(int fd, uint32_t& command, std::string& payload, uint64_t maxLength, uint32_t timeoutMs);
bool WriteServiceReply(int fd, std::string_view reply, uint32_t timeoutMs);

}  // namespace gs
