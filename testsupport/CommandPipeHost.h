// The serving end of a service's command pipe as the test service hosts
// play it: the service's Unix socket in the run-time folder (0700, the
// socket 0600), a peer of another user refused by its SO_PEERCRED
// credentials before a byte of it is read, and every command frame decoded
// into its eight arguments and answered by the host's handler. One thread
// serves one connection after another; Stop joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Components/Lib/ThreadTools.h"

namespace gs::test {

class TCommandPipeHost {
public:
  // The command number and its eight arguments (empty when the payload is
  // not eight Base64 fields: the command is then not handed on); the reply.
  using THandler = std::function<std::string(int32_t Command, const std::vector<std::string>& Args)>;

  TCommandPipeHost() = default;
  ~TCommandPipeHost() { Stop(); }
  TCommandPipeHost(const TCommandPipeHost&) = delete;
  TCommandPipeHost& operator=(const TCommandPipeHost&) = delete;

  // Listens on the pipe of that name; False with Error() when it cannot.
  bool Start(const std::string& Name, THandler Handler);
  void Stop();
  const std::string& Error() const { return FError; }
  // Connections refused for their peer's user, and the last such uid.
  int Refused() const { return FRefused.load(); }
  uint32_t RefusedUid() const { return FRefusedUid.load(); }
  // Frames dropped because their payload was malformed.
  int Malformed() const { return FMalformed.load(); }

private:
  class TServeThread;
  void Serve(int Fd);

  THandler FHandler;
  std::string FName, FError;
  std::atomic<int> FRefused{0}, FMalformed{0};
  std::atomic<uint32_t> FRefusedUid{0};
  TThreadPtr<TSafeThread> FThread;
};

}  // namespace gs::test
