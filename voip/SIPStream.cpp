#include "voip/SIPStream.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/ThreadTools.h"
#include "crypto/SSLOther.h"
#include "net/SocketsUnit.h"
#include "runtime/CommandUnitLog.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// The body length the header block announces (Content-Length, or its
// compact form "l"); 0 when it names none. False for a value that is
// negative or no number: such a message has no end.
bool BodyLength(const std::string& Header, int64_t& Length) {
  Length = 0;
  const std::string value = Trim(GetHeader(Header, "Content-Length: "));
  if (value.empty()) return true;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), Length);
  return error == std::errc() && end == value.data() + value.size() && Length >= 0;
}

// Up to kSIPStreamReadSize bytes appended to PipeLine, waiting at most
// TimeoutMs in slices so that a thread told to end stops soon. False when
// nothing came in time, the stream ended or the thread was told to end.
bool ReadMore(std::string& PipeLine, TSafeThread& Thread, TCustomWinSocket& Socket, int32_t TimeoutMs) {
  char buffer[kSIPStreamReadSize];
  for (int32_t waited = 0; waited < TimeoutMs && !Thread.IsTerminated();) {
    const int32_t slice = std::min(kSIPStreamWaitSliceMs, TimeoutMs - waited);
    const int32_t count = Socket.ReadDataWithin(buffer, kSIPStreamReadSize, slice);
    if (count == 0) return false;
    if (count > 0) {
      PipeLine.append(buffer, static_cast<size_t>(count));
      return true;
    }
    waited += slice;
  }
  return false;
}

}  // namespace

TSIPTCPServerThread::TSIPTCPServerThread(TServerClientWinSocket* ASocket, bool SSL)
    : TServerClientThread(false, ASocket), FSSL(SSL) {}

bool TSIPTCPServerThread::ReadData(std::string& ReceivedData, std::string& PipeLine, TSafeThread& Thread,
                                   TCustomWinSocket& Socket) {
  const TVoIPSettings& settings = VoIPSettings();
  const size_t limit = static_cast<size_t>(settings.SIPStreamMaxMessage);
  ReceivedData.clear();
  bool read = PipeLine.empty();
  bool done = false;
  bool header = false;
  int64_t length = 0;
  const auto fail = [&] {
    Thread.Terminate();
    Socket.Close();
  };
  while (!Thread.IsTerminated()) {
    if (!Socket.Connected()) break;
    if (read) {
      if (!ReadMore(PipeLine, Thread, Socket, settings.SIPStreamReadTimeout)) {
        fail();
        break;
      }
    } else {
      read = true;
    }
    if (!header) {
      const size_t end = PipeLine.find(kHeaderEnd);
      if (end == std::string::npos) {
        // No end of the header block within the limit: it never comes.
        if (PipeLine.size() > limit) {
          fail();
          break;
        }
        continue;
      }
      ReceivedData = PipeLine.substr(0, end + kHeaderEnd.size());
      PipeLine.erase(0, end + kHeaderEnd.size());
      if (!BodyLength(ReceivedData, length) ||
          static_cast<uint64_t>(length) > limit - std::min(limit, ReceivedData.size())) {
        ReceivedData.clear();
        fail();
        break;
      }
      header = true;
      done = length == 0;
    }
    if (!done && static_cast<int64_t>(PipeLine.size()) >= length) {
      ReceivedData.append(PipeLine, 0, static_cast<size_t>(length));
      PipeLine.erase(0, static_cast<size_t>(length));
      done = true;
    }
    if (done) break;
  }
  return done && !ReceivedData.empty();
}

void TSIPTCPServerThread::ClientExecute() {
  TServerClientWinSocket* socket = ClientSocket();
  if (!socket) return;
  try {
    if (FSSL) {
      SSL_CTX* context =
          SSLItemLookup(socket->GetLocalAddress(), static_cast<uint16_t>(socket->GetLocalPort()), kSIPSSLService);
      if (!context || socket->AcceptSSL(context, nullptr) <= 0) {
        socket->Close();
        return;
      }
    }
    std::string pipeLine, message;
    while (!Terminated() && socket->Connected()) {
      try {
        if (!ReadData(message, pipeLine, *this, *socket)) {
          if (!Terminated() && socket->Connected()) socket->Close();
          continue;
        }
        if (message.size() < kSIPMinMessageLength) continue;
        TSIPServer server;
        server.ProcessData(message, socket, nullptr, false);
      } catch (const std::exception& e) {
        LogExceptionTrace(e.what(), e, kSIPServerLogSource);
        socket->Close();
      }
    }
    if (socket->Connected()) socket->Close();
  } catch (...) {
    // Anything else ends the thread quietly.
  }
}

}  // namespace gs
