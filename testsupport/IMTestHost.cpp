/*
 * Plays the IM service inside the test process. Start makes the library's holder, opens the
 * command pipe and, on request, a listener for server streams; Stop takes them down in an order
 * that lets each thread finish while what it uses still exists. Pipe commands arrive in Answer,
 * and each accepted stream gets its own thread in ServeServerStream. Tests feed sessions with
 * AddSession and Queue and deliver with Wake. FLock guards the commands, replies, sessions and
 * verifications that these threads share with the test.
 */
#include "testsupport/IMTestHost.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/XMLUnit.h"
#include "im/IMServerStreams.h"
#include "net/tests/TlsServerContext.h"
#include "net/ServiceCommand.h"
#include "platform/RandomSource.h"
#include "runtime/ServiceUnit.h"

namespace gs::test {

namespace {

std::string BareLower(const std::string& JID) { return LowerCaseAscii(JID.substr(0, JID.find('/'))); }

}  // namespace

bool TIMTestHost::Start(const TIMHostOptions& Options) {
  if (FService) {
    FError = "IM host: already running";
    return false;
  }
  FService = StartIMService();
  if (!FService) {
    FError = "IM host: another IM service holder exists in this process";
    return false;
  }
  // Set before any stream thread starts, because the dialback keys are derived from it.
  FService->DialbackSeed = Options.DialbackSeed ? *Options.DialbackSeed : RandomValue<int32_t>();
  if (!FPipe.Start(ServiceTypeName(stIM, false, false),
                   [this](int32_t Command, const std::vector<std::string>& Args) { return Answer(Command, Args); })) {
    // The error is stored first; Stop leaves FError alone, so the reason survives the clean-up.
    FError = "IM host: " + FPipe.Error();
    Stop();
    return false;
  }
  if (Options.ServerStreams && !StartServerStreams(Options)) {
    Stop();
    return false;
  }
  FError.clear();
  return true;
}

void TIMTestHost::Stop() {
  // The stream threads read the holder's dialback seed: they go first.
  StopServerStreams();
  StopServerNodes();
  FPipe.Stop();
  if (FService) StopIMService();
  FService = nullptr;
  // Taken only once the threads are gone: held earlier, it could block Answer while Stop waits for
  // the pipe. Recorded commands, set replies and verifications stay for the next Start.
  std::lock_guard guard(FLock);
  FSessions.clear();
}

std::string TIMTestHost::Answer(int32_t Command, const std::vector<std::string>& Args) {
  std::lock_guard guard(FLock);
  // Recorded before the filter, so Commands() also shows commands other than the IM command, which
  // get an empty reply.
  FCommands.push_back({Command, Args});
  if (Command != kIMCommand) return std::string();
  // A reply set by the test wins over the built-in "1".
  const auto reply = FReplies.find(Args[0]);
  if (reply != FReplies.end()) return reply->second;
  return Args[0] == kIMSendMessageCommand ? "1" : "";
}

void TIMTestHost::SetReply(const std::string& Name, const std::string& Reply) {
  std::lock_guard guard(FLock);
  FReplies[Name] = Reply;
}

std::vector<TIMHostCommand> TIMTestHost::Commands() {
  std::lock_guard guard(FLock);
  return FCommands;
}

void TIMTestHost::AddSession(const std::string& JID) {
  std::lock_guard guard(FLock);
  TIMHostSession session;
  session.JID = JID;
  // Only the key is folded; the session keeps its JID as given. Adding the same JID twice makes
  // two sessions.
  FSessions[BareLower(JID)].push_back(session);
}

std::vector<TIMHostSession> TIMTestHost::Sessions(const std::string& BareJID) {
  std::lock_guard guard(FLock);
  const auto found = FSessions.find(BareLower(BareJID));
  return found == FSessions.end() ? std::vector<TIMHostSession>() : found->second;
}

void TIMTestHost::Queue(const std::string& BareJID, const std::string& XML, uint32_t Flags) {
  std::lock_guard guard(FLock);
  // Reaches only the sessions present now: for a user without one nothing is kept, and a session
  // added later starts with an empty queue.
  for (TIMHostSession& session : FSessions[BareLower(BareJID)]) {
    session.PendingXML += XML;
    session.PendingFlags |= Flags;
    session.Pending = true;
  }
}

int TIMTestHost::Wake(const std::string& BareJID, const std::string& AccountFolder) {
  std::string stored;
  if (!AccountFolder.empty()) {
    const std::string file = AccountFolder + "/" + kPendingFileName;
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      stored = text.str();
      in.close();
      unlink(file.c_str());
    }
  }
  std::lock_guard guard(FLock);
  int served = 0;
  for (TIMHostSession& session : FSessions[BareLower(BareJID)]) {
    // Stored stanzas go to every session, after its own queue. With "<b/>" stored and two
    // sessions, one holding "<a/>", the first gets "<a/><b/>", the second "<b/>", and the result
    // is 2.
    if (!session.Pending && stored.empty()) continue;
    session.Delivered += session.PendingXML + stored;
    session.PendingXML.clear();
    session.PendingFlags = 0;
    session.Pending = false;
    ++served;
  }
  return served;
}

// ---- incoming server streams ----------------------------------------------------------

std::vector<std::string> TIMTestHost::Verifications() {
  std::lock_guard guard(FLock);
  return FVerifications;
}

// A failure may leave the context or listener behind; Start then calls Stop, which frees them.
bool TIMTestHost::StartServerStreams(const TIMHostOptions& Options) {
  if (!Options.ServerCertificate.empty()) {
    FServerContext = TlsServerContext(Options.ServerCertificate);
    if (!FServerContext) {
      FError = "IM host: the server-stream certificate does not load";
      return false;
    }
  }
  FServerListener = std::make_unique<TCustomWinSocket>();
  FServerListener->Listen("", "127.0.0.1", uint16_t(Options.ServerStreamPort), 8);
  // Read back from the socket, since a requested port of 0 lets the system choose.
  FServerPort = FServerListener->GetLocalPort();
  if (FServerPort <= 0) {
    FError = "IM host: the server-stream port does not listen";
    return false;
  }
  // An earlier stop leaves this true, which would end the new accept loop at once.
  FServerStop = false;
  FServerThread = std::thread([this] { AcceptServerStreams(); });
  return true;
}

void TIMTestHost::StopServerStreams() {
  FServerStop = true;
  // The accepting thread goes first, as it alone adds to FStreamThreads. The listener and TLS
  // context follow after all threads that use them are joined.
  if (FServerThread.joinable()) FServerThread.join();
  for (std::thread& stream : FStreamThreads) stream.join();
  FStreamThreads.clear();
  FServerListener.reset();
  if (FServerContext) OpenSSLApi.SSL_CTX_free(FServerContext);
  FServerContext = nullptr;
  FServerPort = 0;
}

void TIMTestHost::AcceptServerStreams() {
  int number = 0;
  while (!FServerStop) {
    // The bounded wait lets the loop notice FServerStop even when no peer connects.
    if (FServerListener->SockWait(100) <= 0) continue;
    auto connection =
        std::make_unique<TCustomWinSocket>(FServerListener->Accept(FServerListener->SocketHandle(), nullptr));
    // Finished streams stay in the list until StopServerStreams joins them.
    FStreamThreads.emplace_back(
        [this, c = std::move(connection), n = ++number]() mutable { ServeServerStream(std::move(c), n); });
  }
}

// One incoming stream: header, features (STARTTLS while in clear and a
// certificate is set, then dialback), "db:verify" answered with the key the
// library derives, the peer's own "db:result" accepted; other stanzas are
// read and dropped.
void TIMTestHost::ServeServerStream(std::unique_ptr<TCustomWinSocket> Connection, int Number) {
  TCustomWinSocket& conn = *Connection;
  std::string buffer;
  bool tls = false;
  auto readMore = [&]() {
    char data[4096];
    const int32_t got = conn.ReadDataWithin(data, sizeof data, 100);
    if (got > 0) buffer.append(data, size_t(got));
    // A zero read or the stop flag ends the stream; a negative result just leads to another try.
    return got != 0 && !FServerStop;
  };
  auto send = [&](const std::string& text) { conn.WriteAll(text.data(), text.size(), 65536, 10000); };
  // One turn per stream header: the first in clear, another after STARTTLS, when the peer opens
  // its stream anew.
  for (;;) {
    std::string header;
    while (!TakeStreamElement(buffer, "stream:", header))
      if (!readMore()) return;
    const std::string local = XMLGetAttribute(header, "to");
    send("<?xml version='1.0'?><stream:stream xmlns='jabber:server' xmlns:stream='http://etherx.jabber.org/streams' "
         "xmlns:db='jabber:server:dialback' id='gs-in-" +
         std::to_string(Number) + "' from='" + XMLEncodeText(local) + "' version='1.0'>");
    send(std::string("<stream:features>") +
         (!tls && FServerContext ? "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>" : "") +
         "<dialback xmlns='urn:xmpp:features:dialback'/></stream:features>");
    bool restart = false;
    while (!restart) {
      const size_t lt = buffer.find('<');
      if (lt != std::string::npos && buffer.compare(lt, 16, "</stream:stream>") == 0) return;
      const std::string name = lt == std::string::npos ? std::string() : XMLFirstTagName(buffer.substr(lt));
      std::string element;
      // An element that has not fully arrived waits for more data and is looked at again.
      if (name.empty() || !TakeStreamElement(buffer, name, element)) {
        if (!readMore()) return;
        continue;
      }
      if (name == "starttls" && FServerContext && !tls) {
        send("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        if (conn.AcceptSSL(FServerContext, nullptr) <= 0) return;
        tls = restart = true;
        // Drops text left from before the handshake, so nothing sent in clear is read as part of
        // the encrypted stream.
        buffer.clear();
      } else if (name == "db:result") {
        // The peer's own stream to us, which carries its "db:verify": the
        // host plays only the authoritative side, so it accepts the peer
        // without calling it back.
        send("<db:result from='" + XMLEncodeText(XMLGetAttribute(element, "to")) + "' to='" +
             XMLEncodeText(XMLGetAttribute(element, "from")) + "' type='valid'/>");
      } else if (name == "db:verify") {
        const std::string receiving = XMLGetAttribute(element, "from");
        const std::string originating = XMLGetAttribute(element, "to");
        const std::string id = XMLGetAttribute(element, "id");
        const size_t open = element.find('>');
        const size_t close = element.rfind("</");
        // The key is the text between the first ">" and the last "</". A self-closed element has
        // no "</", so its key is empty and the answer "invalid".
        const std::string key =
            open != std::string::npos && close != std::string::npos && close > open
                ? XMLDecodeText(element.substr(open + 1, close - open - 1))
                : std::string();
        const bool valid = !key.empty() && key == DialbackKey(receiving, originating, id);
        {
          // Recorded before the answer goes out, so a test that has seen the answer finds the
          // entry. The lock ends before the send, which may wait on a slow peer.
          std::lock_guard guard(FLock);
          FVerifications.push_back(receiving + " " + originating + (valid ? " valid" : " invalid"));
        }
        send("<db:verify from='" + XMLEncodeText(originating) + "' to='" + XMLEncodeText(receiving) + "' id='" +
             XMLEncodeText(id) + "' type='" + (valid ? "valid" : "invalid") + "'/>");
      }
    }
  }
}

}  // namespace gs::test
