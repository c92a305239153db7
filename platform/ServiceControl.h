// Service control over processes: each service of the server is a process
// found through files in the run-time folder, named after the service:
//   <name>.service  its registration, holding its start type ("StartType=2");
//                   a service without it does not exist for service control
//   <name>.pid      the process id, written by the running service
//   <name>.sock     its command socket (the service's command pipe)
// States and start types keep the numbers callers know from the service
// manager (4 running, 2 automatic start).
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

namespace gs {

enum : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,  // the process lives but its socket is not up yet
  kServiceRunning = 4,
};

enum : uint32_t { kServiceAutoStart = 2, kServiceDemandStart = 3, kServiceDisabled = 4 };

std::string ServiceRegistrationFile(const std::string& name);
std::string ServicePidFile(const std::string& name);
std::string ServiceSocketPath(const std::string& name);
// The socket address of ServiceSocketPath; False for an invalid name or a
// path too long for a socket address.
bool ServiceSocketAddress(const std::string& name, sockaddr_un& addr);

// A name that can stand in a file name of the run-time folder: not empty, no
// "/", no control bytes, not "." or "..".
bool IsValidServiceName(const std::string& name);

// Registers the service (or keeps its other settings and sets the start type).
bool RegisterService(const std::string& name, uint32_t startType);
bool UnregisterService(const std::string& name);
bool ServiceRegistered(const std::string& name);
// 0 when not registered or unreadable.
uint32_t ServiceStartType(const std::string& name);
// Changes only the start type of a registered service.
bool SetServiceStartType(const std::string& name, uint32_t startType);

struct TServiceStatus {
  uint32_t State = kServiceStopped;
  pid_t ProcessId = 0;  // 0 when no live process
};
// False when the service is not registered.
bool QueryServiceStatus(const std::string& name, TServiceStatus& status);

// True while the process exists (signal 0 reaches it, or it is someone else's).
bool ProcessAlive(pid_t pid);

// Connects to the service's command socket and checks that the peer runs
// under our own user; retries a busy socket for up to busyWaitMs.
bool ServiceSocketAnswers(const std::string& name, uint32_t busyWaitMs);
// Whether a server listens on the service's socket, at once: it takes the
// connection (a peer of our own user), or its backlog is full (every
// worker held by its clients: busy, not gone).
bool ServiceSocketListens(const std::string& name);

// True when the peer of the Unix socket fd runs under this process's user
// (SO_PEERCRED); peerUid, when given, receives the peer's user id.
bool PeerIsOwnUser(int fd, uint32_t* peerUid = nullptr);

// ---- the service process's side ----------------------------------------------

// Writes <name>.pid (0600, through a temporary name) with this process's id.
bool WriteServicePidFile(const std::string& name);
bool RemoveServicePidFile(const std::string& name);
// Listens on <name>.sock (a stale socket file is replaced); the descriptor or
// -1. The socket file is made 0600. While another server listens on the name
// the result is -1 with errno EADDRINUSE.
int ListenServiceSocket(const std::string& name);

}  // namespace gs
