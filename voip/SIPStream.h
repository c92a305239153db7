// Unit SIPStream: SIP over TCP and TLS connections that peers open to the
// server. One thread serves one accepted connection: the TLS handshake on
// the TLS listener, then the byte stream cut into messages (Content-Length
// framing, compact "l: " included), each processed on the thread that read
// it. The framing serves the outgoing connections too (SIPClientSocket.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/SocketsUnitServer.h"

namespace gs {

class TCustomWinSocket;
class TSafeThread;

// The service name under which the TLS listener's context is bound.
inline constexpr const char* kSIPSSLService = "SIPSSL";
// The source name of the exception log lines of the stream threads.
inline constexpr const char* kSIPServerLogSource = "SIP Server";
// Bytes asked from the socket at a time.
inline constexpr int32_t kSIPStreamReadSize = 1024;
// A message shorter than this (a CR LF keep-alive) is ignored.
inline constexpr size_t kSIPMinMessageLength = 5;
// How often a waiting reader looks whether it was told to stop.
inline constexpr int32_t kSIPStreamWaitSliceMs = 250;

class TSIPTCPServerThread : public TServerClientThread {
public:
  // ASocket: the accepted connection (or null when the listener hands it
  // over later); SSL: it came on the TLS listener.
  TSIPTCPServerThread(TServerClientWinSocket* ASocket, bool SSL);

  // Gives out the next complete message of the stream into ReceivedData;
  // PipeLine carries the bytes read beyond it between calls (owned by the
  // caller). False when the stream ended, failed, timed out (the read
  // time-out setting) or broke the framing (a message beyond the size
  // limit, a Content-Length that is negative or no number); the thread
  // has then been told to end and the socket is closed.
  static bool ReadData(std::string& ReceivedData, std::string& PipeLine, TSafeThread& Thread, TCustomWinSocket& Socket);

protected:
  void ClientExecute() override;

private:
  const bool FSSL;
};

}  // namespace gs
