// The IM service as tests and benchmarks play it: one start call makes the
// library's IM holder (im/IMService.h) and opens the service's command pipe,
// one stop call joins the outgoing server-to-server stream threads and the
// pipe's thread and frees the holder.
//   - The command pipe answers "IMSendMessage" and the other commands sent
//     with the IM command, recording each (replies can be set per command).
//   - With ServerStreams, a listener for incoming server-to-server streams
//     on 127.0.0.1 that answers "db:verify" with the library's DialbackKey
//     (the authoritative side of dialback), offering STARTTLS when it has a
//     certificate.
//   - A session registry the tests feed, keyed by lower-case bare JID, with
//     each session's queue; waking a user's sessions delivers their queues
//     and the account's "pending.dat", as the service does.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/SSLUnit.h"
#include "im/IMService.h"
#include "im/IMUnitSessions.h"
#include "net/SocketsUnit.h"
#include "testsupport/CommandPipeHost.h"

namespace gs::test {

inline constexpr const char* kIMSendMessageCommand = kIMSendMessageCommandName;
inline constexpr const char* kPendingFileName = "pending.dat";

struct TIMHostOptions {
  // Unset: drawn from the kernel's generator at start.
  std::optional<int32_t> DialbackSeed;
  bool ServerStreams = false;
  int ServerStreamPort = 0;        // 0: any free port
  std::string ServerCertificate;   // PEM (key and chain) for STARTTLS; empty: none offered
};

struct TIMHostCommand {
  int32_t Command = 0;
  std::vector<std::string> Args;  // the eight arguments; the first is the name
};

// One connected session as the service keeps it.
struct TIMHostSession {
  std::string JID;  // full JID, with resource
  std::string PendingXML;
  uint32_t PendingFlags = 0;
  bool Pending = false;
  std::string Delivered;  // what waking handed to the client so far
};

class TIMTestHost {
public:
  TIMTestHost() = default;
  ~TIMTestHost() { Stop(); }
  TIMTestHost(const TIMTestHost&) = delete;
  TIMTestHost& operator=(const TIMTestHost&) = delete;

  // False with Error() when a holder exists or the pipe cannot listen.
  bool Start(const TIMHostOptions& Options = {});
  // Safe twice and after a failed start.
  void Stop();
  const std::string& Error() const { return FError; }
  TCommandPipeHost& Pipe() { return FPipe; }

  // The reply to a command name; "IMSendMessage" answers "1", others "".
  void SetReply(const std::string& Name, const std::string& Reply);
  std::vector<TIMHostCommand> Commands();

  // The port of the server-stream listener (0 without one) and each
  // "db:verify" answered: "<receiving> <originating> valid|invalid".
  int ServerStreamPort() const { return FServerPort; }
  std::vector<std::string> Verifications();

  void AddSession(const std::string& JID);
  // The sessions of a bare JID (any letter case), copied.
  std::vector<TIMHostSession> Sessions(const std::string& BareJID);
  // Queues a stanza for every session of the bare JID, as the library does.
  void Queue(const std::string& BareJID, const std::string& XML, uint32_t Flags = 0);
  // Delivers every waiting queue of the user's sessions and the stanzas of
  // AccountFolder's pending.dat (then removed); returns how many sessions
  // were served.
  int Wake(const std::string& BareJID, const std::string& AccountFolder = std::string());

private:
  std::string Answer(int32_t Command, const std::vector<std::string>& Args);
  bool StartServerStreams(const TIMHostOptions& Options);
  void StopServerStreams();
  void AcceptServerStreams();
  void ServeServerStream(std::unique_ptr<TCustomWinSocket> Connection, int Number);

  TIMService* FService = nullptr;
  TCommandPipeHost FPipe;
  std::string FError;
  std::mutex FLock;
  std::map<std::string, std::string> FReplies;
  std::vector<TIMHostCommand> FCommands;
  std::map<std::string, std::vector<TIMHostSession>> FSessions;
  std::vector<std::string> FVerifications;
  // The server-stream listener and one thread per accepted stream.
  std::unique_ptr<TCustomWinSocket> FServerListener;
  SSL_CTX* FServerContext = nullptr;
  int FServerPort = 0;
  std::atomic<bool> FServerStop{false};
  std::thread FServerThread;
  std::list<std::thread> FStreamThreads;  // touched by the accepting thread until it is joined
};

}  // namespace gs::test
