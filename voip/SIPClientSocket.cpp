#include "voip/SIPClientSocket.h"

#include <exception>

#include "Components/Lib/ThreadLocks.h"
#include "crypto/OpenSSLUnit.h"
#include "crypto/SSLUnit.h"
#include "runtime/CommandUnitLog.h"
#include "voip/SIPService.h"
#include "voip/SIPStream.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

constexpr int kTableThreadLock = 0;
// The protocol level of the unchecked context: TLS 1.2 and later.
constexpr uint8_t kTLSLevel = 5;

}  // namespace

// Reads the messages a peer sends on an outgoing connection. Owned by the
// connection's object; never frees itself.
class TSIPClientSocketThread final : public TSafeThread {
public:
  explicit TSIPClientSocketThread(TSIPClientSocketObject& Obj) : TSafeThread(false), FObj(Obj) {}

protected:
  void Execute() override {
    TCustomWinSocket& socket = *FObj.Socket;
    std::string pipeLine, message;
    try {
      while (socket.Connected() && !IsTerminated()) {
        try {
          if (!TSIPTCPServerThread::ReadData(message, pipeLine, *this, socket)) {
            socket.Close();
            Terminate();
            break;
          }
          if (message.size() < kSIPMinMessageLength) continue;
          TSIPServer server;
          server.ProcessData(message, &socket, nullptr, false);
        } catch (const std::exception& e) {
          LogExceptionTrace(e.what(), e, kSIPServerLogSource);
        }
      }
    } catch (...) {
      // Anything else ends the reader.
    }
    FObj.Dead = true;
  }

private:
  TSIPClientSocketObject& FObj;
};

TSIPClientSocketObject::TSIPClientSocketObject(const std::string& AID) : ID(AID) {}

TSIPClientSocketObject::~TSIPClientSocketObject() {
  Thread.reset();
  Socket->Close();
}

TSIPClientSocket::TSIPClientSocket() = default;

TSIPClientSocket::~TSIPClientSocket() {
  std::vector<TSIPClientSocketObject*> objects;
  {
    std::lock_guard guard(CS);
    FStopping = true;
    for (auto& [key, object] : Hash) objects.push_back(object.get());
    for (auto& object : Retired) objects.push_back(object.get());
  }
  // Told first, joined after: every reader ends within one wait slice.
  for (TSIPClientSocketObject* object : objects)
    if (object->Thread) object->Thread->Terminate();
  for (TSIPClientSocketObject* object : objects) object->Thread.reset();
  Hash.clear();
  Retired.clear();
  for (SSL_CTX* context : {FCheckedContext, FUncheckedContext})
    if (context) OpenSSLApi.SSL_CTX_free(context);
}

void TSIPClientSocketDeleter::operator()(TSIPClientSocket* Table) const { delete Table; }

bool TSIPClientSocket::Process(const std::string& Packet, const std::string& Address, uint16_t Port, bool TLS) {
  TSIPService* service = SIPService();
  if (!service) return false;
  TSIPClientSocket* table = service->ClientConnections.load();
  if (!table) {
    TThreadLockGuard guard(kTableThreadLock, kSIPClientSocketLockTag);
    table = service->ClientConnections.load();
    if (!table) {
      try {
        table = new TSIPClientSocket;
      } catch (...) {
        return false;
      }
      service->ClientConnections.store(table);
    }
  }
  return table->Send(Packet, Address, Port, TLS);
}

void TSIPClientSocket::Sweep() {
  std::erase_if(Retired, [](const std::unique_ptr<TSIPClientSocketObject>& object) {
    return object->Lock == 0 && (!object->Thread || object->Thread->Finished());
  });
  std::erase_if(Hash, [](const auto& entry) {
    const TSIPClientSocketObject& object = *entry.second;
    return object.Dead && object.Lock == 0 && (!object.Thread || object.Thread->Finished());
  });
}

bool TSIPClientSocket::Open(TSIPClientSocketObject& Object, const std::string& Address, uint16_t Port, bool TLS) {
  TCustomWinSocket& socket = *Object.Socket;
  if (socket.WinsockOpen("", Address, Port, true) != 0) return false;
  if (!TLS) return true;
  SSL_CTX* context = nullptr;
  const bool check = !VoIPSettings().SIPTLSNoCertificateCheck;
  if (check) {
    TSIPService* service = SIPService();
    context = service ? service->TLSClientContext : nullptr;
  }
  // Without the service's context, or with one that takes any peer while
  // checks are on, a context of our own (the system's CA store when
  // checking).
  if (!context || (check && !(OpenSSLApi.SSL_CTX_get_verify_mode(context) & SSL_VERIFY_PEER))) {
    std::lock_guard guard(CS);
    SSL_CTX*& own = check ? FCheckedContext : FUncheckedContext;
    if (!own) SSLCreateClientContext(kTLSLevel, own, std::string(), check);
    context = own;
  }
  // The peer's name goes with the handshake and its certificate must carry
  // it (unless checks are off).
  socket.SetRemoteTarget(Address);
  if (!context || socket.ConnectSSL(context, nullptr, std::string()) <= 0) {
    socket.Close();
    return false;
  }
  return true;
}

bool TSIPClientSocket::Send(const std::string& Packet, const std::string& Address, uint16_t Port, bool TLS) {
  const std::string key = Address + ":" + std::to_string(Port);
  TSIPClientSocketObject* object = nullptr;
  {
    std::lock_guard guard(CS);
    if (FStopping) return false;
    Sweep();
    auto found = Hash.find(key);
    if (found != Hash.end() && found->second->Dead) {
      Retired.push_back(std::move(found->second));
      Hash.erase(found);
      found = Hash.end();
    }
    if (found == Hash.end()) found = Hash.emplace(key, std::make_unique<TSIPClientSocketObject>(key)).first;
    object = found->second.get();
    ++object->Lock;
  }

  bool written = false;
  try {
    std::lock_guard guard(object->WriteLock);
    if (!object->Opened) {
      object->Opened = true;
      if (!Open(*object, Address, Port, TLS)) object->Dead = true;
    }
    // The socket's own lock keeps the reader's close (on a failed read)
    // from closing the handle under the write.
    TCustomWinSocket& socket = *object->Socket;
    socket.Lock();
    if (socket.Connected()) written = socket.WriteData(Packet.data(), static_cast<intptr_t>(Packet.size())) > 0;
    socket.Unlock();
  } catch (...) {
    written = false;
  }

  std::lock_guard guard(CS);
  // Stopping is asked first: the table's end resets the readers outside the
  // lock, so a reader answering through here must not look at them then.
  if (!FStopping && !object->Thread && !object->Dead && object->Socket->Connected()) {
    try {
      object->Thread = MakeThread<TSIPClientSocketThread>(*object);
    } catch (...) {
      // Without a reader the peer's answers are lost; the connection stays.
    }
  }
  if (!object->Socket->Connected()) object->Dead = true;
  --object->Lock;
  return written;
}

size_t TSIPClientSocket::ConnectionCount() {
  std::lock_guard guard(CS);
  size_t count = 0;
  for (const auto& [key, object] : Hash) count += object->Dead ? 0 : 1;
  return count;
}

size_t TSIPClientSocket::ReaderCount() {
  std::lock_guard guard(CS);
  size_t count = 0;
  for (const auto& [key, object] : Hash) count += object->Thread && !object->Thread->Finished() ? 1 : 0;
  for (const auto& object : Retired) count += object->Thread && !object->Thread->Finished() ? 1 : 0;
  return count;
}

void InitializeSIPClientSocket() {
  TSIPEntries entries = SIPEntries();
  entries.SendOverClientConnection = TSIPClientSocket::Process;
  SetSIPEntries(entries);
}

void FinalizeSIPClientSocket() {
  TSIPEntries entries = SIPEntries();
  entries.SendOverClientConnection = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
