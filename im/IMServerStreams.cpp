/*
 * Carries stanzas to other XMPP servers over outgoing streams, one thread and one queue for a pair
 * of target and sender. SendToRemoteServer finds or makes the pair's node, appends the stanza to
 * its buffer and signals its event. The node's thread wakes, takes the buffer, opens a stream if
 * none is up (connection, TLS where wanted, stream header, dialback key) and writes the data, or
 * logs it as dropped. The node registry is shared under kIMRegistryLock; a thread knows its node
 * by the event's address, since indexes shift when nodes go. Stanzas are written after the peer
 * accepted the dialback key.
 */
#include "im/IMServerStreams.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "crypto/MD5.h"
#include "crypto/SSLUnit.h"
#include "db/AccountRecords.h"
#include "im/IMForwardEntries.h"
#include "im/IMService.h"
#include "im/IMSettings.h"
#include "im/IMUnit.h"
#include "im/IMUnitFiles.h"
#include "im/IMUnitRoster.h"
#include "net/DNSQueryUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitLog.h"
#include "sync/RovletUnit.h"

namespace gs {

namespace {

constexpr const char* kQueueLockTag = "IMUnit_3307";
constexpr const char* kAddLockTag = "IMUnit_3224";
constexpr const char* kTakeLockTag = "IMServer_1199";

constexpr const char* kLogPrefix = "Client session ";
constexpr const char* kSentPrefix = "Client session >>> ";
constexpr const char* kReceivedPrefix = "Client session <<< ";
constexpr const char* kConnectingText = "Connecting to '%s'";
constexpr const char* kNoConnectText = "Could not connect to '%s'";
constexpr const char* kConnectedText = "Client session Connected";
constexpr const char* kDisconnectedText = "Client session Disconnected";
constexpr const char* kDroppedText = "dropped %s from '%s' to '%s': %s";

constexpr const char* kStreamHeaderName = "stream:";
constexpr const char* kFeaturesName = "stream:features";
constexpr const char* kProceedName = "proceed";
constexpr const char* kDialbackResultName = "db:result";
constexpr const char* kStreamNamespace = "http://etherx.jabber.org/streams";
constexpr const char* kServerNamespace = "jabber:server";
constexpr const char* kDialbackNamespace = "jabber:server:dialback";
constexpr const char* kTLSNamespace = "urn:ietf:params:xml:ns:xmpp-tls";
constexpr const char* kStartTLSElement = "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
// The stream error for comments, processing instructions and DTDs, which
// have no place in a stream.
constexpr const char* kRestrictedXMLError =
    "<stream:error><restricted-xml xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>";
constexpr std::string_view kXMLDeclarationStart = "<?xml ";
constexpr std::string_view kCDataStart = "<![CDATA[";

constexpr uint32_t kWaitSlice = 200;  // ms between looks at the thread's stop flag
constexpr uint8_t kCurrentTLS = 0;    // TLS 1.2 and later
constexpr size_t kLoggedKeyLength = 8;

uint32_t MonotonicClock() { return TickCount(); }
std::atomic<TStreamClock> gClock{MonotonicClock};
std::atomic<int32_t> gThreadCount{0};
TIMTrafficStats gTrafficStats;

std::string LowerBare(const std::string& JID) { return LowerCaseAscii(BareJID(JID)); }

std::string DomainOf(const std::string& Text) {
  const size_t at = Text.find('@');
  return at == std::string::npos ? Text : Text.substr(at + 1);
}

// The key a node is found by: the peer's IP for a distributed stream.
std::string NodeKey(const std::string& ToDomain, bool Distributed, const std::string& IP) {
  return Distributed ? IP : LowerBare(ToDomain);
}

// The start tag of the element at Pos names Name (followed by a blank, "/"
// or ">").
bool NameAt(const std::string& Text, size_t Pos, const std::string& Name) {
  // Pos may be at most the text's length, or compare raises. A name that ends with the text counts
  // as not there yet, since the next bytes could still make it a longer name.
  if (Text.compare(Pos, Name.size(), Name) != 0) return false;
  const size_t after = Pos + Name.size();
  if (after >= Text.size()) return false;
  const char c = Text[after];
  return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The end of the tag opening at Pos (the index of its ">", quotes
// respected), or npos when it is not complete.
size_t TagEnd(const std::string& Text, size_t Pos) {
  char quote = 0;
  for (size_t i = Pos + 1; i < Text.size(); ++i) {
    const char c = Text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string::npos;
}

std::string Attribute(const std::string& Tag, const char* Name) { return XMLGetAttribute(Tag, Name); }

}  // namespace

// ---- reading ------------------------------------------------------------------------------

bool TakeStreamElement(std::string& Buffer, const std::string& Name, std::string& Element) {
  // On success the buffer loses the element and whatever stood before it, so elements the caller
  // did not ask for are dropped on the way. On failure it stays untouched, which lets ReadElement
  // append more bytes and try again.
  if (Name.empty() || Buffer.find('>') == std::string::npos) return false;
  if (Name == kStreamHeaderName) {
    const size_t start = Buffer.find(std::string("<") + kStreamHeaderName);
    if (start == std::string::npos) return false;
    const size_t end = TagEnd(Buffer, start);
    if (end == std::string::npos) return false;
    // The stream's start tag is taken alone, because its end tag comes when the whole stream ends.
    Element = Buffer.substr(start, end + 1 - start);
    Buffer.erase(0, end + 1);
    return true;
  }
  // The first start tag of the name, then its end at the same depth.
  const std::string open = "<" + Name;
  const std::string close = "</" + Name;
  size_t start = Buffer.find(open);
  while (start != std::string::npos && !NameAt(Buffer, start + 1, Name)) start = Buffer.find(open, start + 1);
  if (start == std::string::npos) return false;
  // Counts open elements of this one name; other tags are stepped over. For a message holding
  // another message the depth goes 1, 2, 1, 0, and the element ends at the last of these, not at
  // the first end tag.
  int depth = 0;
  size_t pos = start;
  while (pos < Buffer.size()) {
    const size_t lt = Buffer.find('<', pos);
    if (lt == std::string::npos) return false;
    const size_t gt = TagEnd(Buffer, lt);
    if (gt == std::string::npos) return false;
    if (Buffer.compare(lt, close.size(), close) == 0 &&
        (lt + close.size() == gt || Buffer[lt + close.size()] == ' ' || Buffer[lt + close.size()] == '\t' ||
         Buffer[lt + close.size()] == '\r' || Buffer[lt + close.size()] == '\n')) {
      if (--depth <= 0) {
        Element = Buffer.substr(start, gt + 1 - start);
        Buffer.erase(0, gt + 1);
        return true;
      }
    } else if (NameAt(Buffer, lt + 1, Name) && Buffer[gt - 1] != '/') {
      ++depth;
    } else if (NameAt(Buffer, lt + 1, Name) && depth == 0) {
      Element = Buffer.substr(start, gt + 1 - start);  // an empty element
      Buffer.erase(0, gt + 1);
      return true;
    }
    pos = gt + 1;
  }
  return false;
}

bool HoldsRestrictedXML(const std::string& Data, bool DeclarationFirst) {
  // A prefix of Rest that may still grow into Whole: wait for more.
  const auto partOf = [](std::string_view Whole, std::string_view Rest) {
    return Rest.size() < Whole.size() && Whole.starts_with(Rest);
  };
  // False also means undecided: an unfinished construct at the end of the data is left for the
  // next call, which ReadElement makes over the whole buffer again once more bytes are in.
  const std::string_view data = Data;
  size_t pos = 0;
  if (DeclarationFirst) {
    const size_t start = data.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    const std::string_view rest = data.substr(start);
    if (partOf(kXMLDeclarationStart, rest)) return false;
    // One XML declaration may lead the stream header. The blank in kXMLDeclarationStart keeps a
    // processing instruction such as xml-stylesheet from passing as one.
    if (rest.starts_with(kXMLDeclarationStart)) {
      const size_t end = data.find("?>", start);
      if (end == std::string_view::npos) return false;
      pos = end + 2;
    }
  }
  for (size_t lt = data.find('<', pos); lt != std::string_view::npos && lt + 1 < data.size();
       lt = data.find('<', lt + 1)) {
    const std::string_view rest = data.substr(lt);
    if (rest[1] == '?') return true;
    if (rest[1] != '!') continue;
    // After "<![CD" the text may still become a CDATA section, so the decision waits; "<!-" can no
    // longer become one and is refused.
    if (partOf(kCDataStart, rest)) return false;
    if (!rest.starts_with(kCDataStart)) return true;  // a comment or a DTD
    const size_t end = data.find("]]>", lt);
    if (end == std::string_view::npos) return false;
    lt = end + 2;
  }
  return false;
}

bool StreamHeaderVersion1(const std::string& Header) { return Attribute(Header, "version") == "1.0"; }

bool StreamHeaderDialback(const std::string& Header) {
  return Attribute(Header, "xmlns:db") == kDialbackNamespace;
}

bool StreamFeaturesWantTLS(const std::string& Features, bool ServerTLS) {
  std::string rest = Features;
  std::string startTLS;
  // TakeStreamElement eats what it finds, hence the copies of the input. With ServerTLS an offer
  // is enough; without it TLS is used just when the offer holds a "required" element.
  if (!TakeStreamElement(rest, "starttls", startTLS)) return false;
  if (ServerTLS) return true;
  std::string inner = startTLS;
  std::string required;
  return TakeStreamElement(inner, "required", required);
}

bool DialbackAnswerValid(const std::string& Answer) {
  const size_t end = TagEnd(Answer, 0);
  if (Answer.rfind(std::string("<") + kDialbackResultName, 0) != 0 || end == std::string::npos) return false;
  return Attribute(Answer.substr(0, end + 1), "type") == "valid";
}

// ---- dialback -----------------------------------------------------------------------------

std::string DialbackKeyFromSecret(const std::string& Secret, const std::string& Receiving,
                                  const std::string& Originating, const std::string& StreamID) {
  // The hashed secret is the key of an HMAC over the three names joined by single blanks, such as
  // "b.example a.example 42" for receiving, originating and stream id. Whoever checks the key has
  // to build the same text in the same order.
  const std::string key = SHA256String(Secret, true);
  return StrToHex(HMACSHA256(key, Receiving + " " + Originating + " " + StreamID), false);
}

std::string DialbackKey(const std::string& Receiving, const std::string& Originating, const std::string& StreamID) {
  // A domain of type dtDistributed with dvtRovlet takes its RovletPassword as the base, which does
  // not hang on the running service; other domains take the seed of the IM service. The salt from
  // the settings is appended in both cases.
  const std::string domain = DomainOf(Originating);
  std::string base;
  TDomainConfig config;
  if (LoadDomainConfig(domain, config) && config.Get(TDomainConfig::DomainType) == dtDistributed &&
      config.Get(TDomainConfig::VerifyType) == dvtRovlet) {
    base = config.Get(TDomainConfig::RovletPassword);
  } else {
    const TIMService* service = IMService();
    // The seed is a 32-bit number: its hexadecimal form has at most eight digits.
    base = IntToHexEven(static_cast<uint32_t>(service ? service->DialbackSeed : 0));
  }
  return DialbackKeyFromSecret(base + IMSettings().IMDialbackSalt, Receiving, Originating, StreamID);
}

std::string MaskDialbackKey(const std::string& Key) { return Key.substr(0, kLoggedKeyLength); }

// ---- targets ------------------------------------------------------------------------------

void ResolveStreamTarget(const std::string& Domain, std::string& Target, bool& SSL) {
  Target = Domain;
  SSL = false;
  // A line of the hosts file, even one naming the domain itself, settles it.
  if (LookupIMHost(Domain, Target, SSL)) return;
  const std::string answer = DNSLookupText(kXMPPServerSRVPrefix + Domain, kDNSTypeSRV);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < answer.size();) {
    size_t end = answer.find('\n', pos);
    if (end == std::string::npos) end = answer.size();
    lines.push_back(Trim(answer.substr(pos, end - pos)));
    pos = end + 1;
  }
  // The lowest priority first; among equals the resolver's order.
  const std::string* best = nullptr;
  int64_t bestPriority = 0;
  for (const std::string& line : lines) {
    // The fields are priority, weight, port and host. From "10 0 5269 b.example." and "5 0 5270
    // a.example." the second wins and gives the target "a.example:5270".
    const std::string host = GetTokenCollapsed(line, 3, ' ');
    if (host.empty()) continue;
    const std::string field = GetTokenCollapsed(line, 0, ' ');
    int64_t priority = 65536;  // above any real priority
    std::from_chars(field.data(), field.data() + field.size(), priority);
    if (!best || priority < bestPriority) {
      best = &line;
      bestPriority = priority;
    }
  }
  if (!best) return;
  std::string host = GetTokenCollapsed(*best, 3, ' ');
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  Target = host + ":" + GetTokenCollapsed(*best, 2, ' ');
}

// ---- queueing -----------------------------------------------------------------------------

intptr_t FindServerNode(const std::string& ToDomain, const std::string& From, bool Distributed,
                        const std::string& IP) {
  // The caller holds the registry lock and uses the index under that same hold, as another
  // thread's idle stream may erase an entry.
  TServerNodes* nodes = ServerNodes();
  if (!nodes) return -1;
  const std::string key = NodeKey(ToDomain, Distributed, IP);
  const std::string from = LowerBare(From);
  for (size_t i = 0; i < nodes->size(); ++i)
    if ((*nodes)[i].ToNode == key && (*nodes)[i].FromNode == from) return static_cast<intptr_t>(i);
  return -1;
}

intptr_t AddServerNode(const std::string& ToDomain, const std::string& From, bool Distributed,
                       const std::string& IP) {
  TServerNodes* nodes = ServerNodes();
  if (!nodes) return -1;
  TServerNode node;
  // The event lives on the heap, so its address stays the same when the vector grows or entries
  // shift; the thread uses that address to recognise its node.
  node.Event = std::make_unique<TSocketEvent>();
  node.FromNode = LowerBare(From);
  node.ToNode = NodeKey(ToDomain, Distributed, IP);
  node.Start = NowLocal();
  // The entry has to be in the list before the thread is made: its constructor picks the event up
  // by this index.
  nodes->push_back(std::move(node));
  const intptr_t index = static_cast<intptr_t>(nodes->size()) - 1;
  TThreadLockGuard guard(kIMRegistryLock, kAddLockTag);
  (*nodes)[index].Thread = TThreadPtr<TSafeThread>(
      MakeThread<TIMClientThread>(LowerBare(ToDomain), (*nodes)[index].FromNode, index, Distributed, IP).release());
  return index;
}

bool SendToRemoteServer(const std::string& Stanza, const std::string& Target, const std::string& From,
                        const TUserSetting* Account) {
  const std::string target = BareJID(Target);
  if (target.empty()) return false;
  const std::string domain = DomainOf(target);
  std::string server;
  bool distributed = false;
  // An ordinary domain is resolved later by the thread; for draRemote the returned server is the
  // peer's address and also the node's key. For draUnknown an account given by the caller loses
  // its subscription to the target, and nothing is queued.
  switch (VerifyDistributedRecipient(target, server)) {
    case draNone:
      break;
    case draRemote:
      distributed = true;
      break;
    case draUnknown:
      if (Account) ClearRosterSubscription(*Account, target);
      return false;
    default:
      return false;
  }
  const std::string ip = distributed ? server : std::string();
  TThreadLockGuard guard(kIMRegistryLock, kQueueLockTag);
  TServerNodes* nodes = ServerNodes();
  if (!nodes) return false;
  intptr_t index = FindServerNode(domain, From, distributed, ip);
  if (index < 0) index = AddServerNode(domain, From, distributed, ip);
  if (index < 0) return false;
  TServerNode& node = (*nodes)[index];
  // Buffer and event change under the lock the thread takes to fetch its queue, so no stanza falls
  // between. True means queued; whether it was sent shows in the log.
  node.Buffer += Stanza;
  node.Event->SetEvent();
  return true;
}

bool IsIMServerAllowed(const std::string& Address) {
  if (IMSettings().IMAllowAnyServer) return true;
  const std::string domain = DomainOf(Address);
  if (IsLocalDomain(domain)) return true;
  std::string target;
  bool ssl = false;
  return LookupIMHost(domain, target, ssl);
}

void StopServerNodes() {
  TServerNodes nodes;
  {
    TThreadLockGuard guard(kIMRegistryLock, kTakeLockTag);
    if (TServerNodes* registry = ServerNodes()) nodes.swap(*registry);
  }
  // Outside the lock: a thread about to take its queue needs it to finish.
  for (TServerNode& node : nodes) {
    // First every thread is told to stop and woken, then the second loop frees them one by one;
    // that way they wind down side by side. The events belong to the local list and outlive the
    // threads.
    if (node.Thread) node.Thread->Terminate();
    if (node.Event) node.Event->SetEvent();
  }
  for (TServerNode& node : nodes) node.Thread.reset();
}

std::atomic<int32_t>& IMThreadCount() { return gThreadCount; }
TIMTrafficStats& IMTrafficStats() { return gTrafficStats; }
TStreamClock SetStreamClock(TStreamClock Clock) { return gClock.exchange(Clock ? Clock : MonotonicClock); }

// ---- the stream thread --------------------------------------------------------------------

TIMClientThread::TIMClientThread(const std::string& AToDomain, const std::string& AFromDomain, intptr_t ANodeIndex,
                                 bool ADistributed, const std::string& AToIP)
    : TSafeThread(false) {
  const int32_t count = ++gThreadCount;
  int32_t seen = gTrafficStats.MaxThreads.load();
  // Raises the maximum without a lock: with 3 stored and a count of 5 it writes 5; if another
  // thread stored 6 meanwhile, the failed exchange reloads seen as 6 and the loop ends.
  while (seen < count && !gTrafficStats.MaxThreads.compare_exchange_weak(seen, count)) {
  }
  ++gTrafficStats.Created;
  FromDomain = AFromDomain.substr(0, 255);
  ToDomain = AToDomain.substr(0, 255);
  Distributed = ADistributed;
  ToIP = AToIP;
  NodeIndex = ANodeIndex;
  if (TServerNodes* nodes = ServerNodes(); nodes && ANodeIndex >= 0 && ANodeIndex < intptr_t(nodes->size()))
    ServerNodeHandle = (*nodes)[ANodeIndex].Event.get();
  FSocket = std::make_unique<TCustomWinSocket>();
  FSocket->SetMaxBandWidth(IMSettings().IMMaxBandwidth);
  SetSocketBindAddress(*FSocket);
}

TIMClientThread::~TIMClientThread() {
  // The owner's free (or the thread's own, for an idle stream) has stopped
  // the body already.
  FSocket.reset();
  if (FContext) OpenSSLApi.SSL_CTX_free(FContext);
  // The count is atomic: no registry lock here, as a stream that frees
  // itself runs this under its thread's start lock, which the registry's
  // holder takes when it starts a stream.
  --gThreadCount;
}

void TIMClientThread::Log(const std::string& Text) {
  WriteLog(ltIM, FSource.empty() ? std::string(kLogSystemSource) : FSource, Text, 5, 0);
}

void TIMClientThread::LogDropped(const std::string& Data, const char* Why) {
  // One line per stanza: its kind, sender and target.
  std::string rest = Data;
  while (!rest.empty()) {
    const size_t lt = rest.find('<');
    if (lt == std::string::npos) break;
    const std::string kind = XMLFirstTagName(rest.substr(lt));
    std::string stanza;
    if (kind.empty() || !TakeStreamElement(rest, kind, stanza)) break;
    WriteLogFmt(ltIM, kLogSystemSource, kDroppedText,
                {kind, Attribute(stanza, "from"), Attribute(stanza, "to"), std::string(Why)}, 1, 0);
  }
}

bool TIMClientThread::TakeQueue(std::string& Data, bool& Gone) {
  TThreadLockGuard guard(kIMRegistryLock, kTakeLockTag);
  Data.clear();
  Gone = true;
  TServerNodes* nodes = ServerNodes();
  if (!nodes) return false;
  // Entries may go (an idle stream's); find ours by its event.
  if (NodeIndex < 0 || NodeIndex >= intptr_t(nodes->size()) || (*nodes)[NodeIndex].Event.get() != ServerNodeHandle) {
    // With our node at index 2, an idle node 0 going away moves it to 1; the old index then holds
    // another event or lies past the end, and the scan finds 1.
    NodeIndex = -1;
    for (size_t i = 0; i < nodes->size(); ++i)
      if ((*nodes)[i].Event.get() == ServerNodeHandle) NodeIndex = intptr_t(i);
  }
  if (NodeIndex < 0) return false;
  Gone = false;
  // Swapping empties the node's buffer in the same step. Empty Data with Gone false just means
  // that nothing was waiting.
  Data.swap((*nodes)[NodeIndex].Buffer);
  return true;
}

void TIMClientThread::Execute() {
  try {
    if (Distributed) {
      FTarget = ToIP;
      FSSL = false;
    } else {
      ResolveStreamTarget(ToDomain, FTarget, FSSL);
    }
    // The last write (keep-alives included) and the last queued data.
    uint32_t lastActivity = gClock.load()();
    // Keep-alives move lastActivity alone; if they moved lastData too, an idle stream would not
    // reach its limit.
    uint32_t lastData = lastActivity;
    while (!IsTerminated()) {
      const TWaitResult wait = ServerNodeHandle ? ServerNodeHandle->WaitFor(kWaitSlice) : wrTimeout;
      if (IsTerminated()) break;
      if (wait != wrSignaled) {
        const uint32_t now = gClock.load()();
        // Unsigned subtraction holds across the clock's wrap: from 4294967000 to 200 it gives 496
        // ms.
        const uint32_t silence = now - lastActivity;
        const int32_t idleMinutes = IMSettings().IMServerIdleMinutes;
        if (idleMinutes > 0 && now - lastData >= uint32_t(idleMinutes) * 60000u) {
          // The entry goes and the thread frees itself.
          TThreadLockGuard guard(kIMRegistryLock, kTakeLockTag);
          std::string data;
          bool gone = false;
          // The lock is held from this look at the queue until the node is erased, so
          // SendToRemoteServer cannot add a stanza to a node that is about to vanish.
          TakeQueue(data, gone);
          if (!gone && data.empty()) {
            TServerNodes* nodes = ServerNodes();
            TServerNode& node = (*nodes)[NodeIndex];
            // The registry gives up ownership before the erase; otherwise erasing the node would
            // free the thread object from within its own body. SetFreeOnTerminate hands that job
            // to the thread's end.
            node.Thread.release();
            SetFreeOnTerminate(true);
            std::unique_ptr<TSocketEvent> event = std::move(node.Event);
            nodes->erase(nodes->begin() + NodeIndex);
            ServerNodeHandle = nullptr;
            event.reset();
            break;
          }
          // A stanza came in after the wait ran out: it goes back to the front, and the event its
          // sender set is still signalled, so the next wait returns at once.
          if (!data.empty()) {
            TServerNodes* nodes = ServerNodes();
            (*nodes)[NodeIndex].Buffer.insert(0, data);
          }
        }
        if (silence >= kStreamKeepAliveWait) {
          if (FSocket->Connected()) SendData(" ");
          lastActivity = gClock.load()();
        }
        continue;
      }
      // Reset before the take: a stanza queued in between sets the event again and at worst causes
      // an empty round. Reset afterwards, its signal would be lost and the stanza would wait for
      // the next one.
      if (ServerNodeHandle) ServerNodeHandle->ResetEvent();
      std::string data;
      bool gone = false;
      TakeQueue(data, gone);
      if (gone) break;
      if (!data.empty()) {
        FlushNodeBuffer(data);
        lastActivity = lastData = gClock.load()();
      }
    }
    CloseStream();
  } catch (const std::exception& e) {
    WriteLogException(ltIM, kLogSystemSource, e, 5, 0);
  }
}

void TIMClientThread::FlushNodeBuffer(const std::string& Data) {
  if (Data.empty()) return;
  // Discards what the peer sent meanwhile and notices a closed connection, which is then opened
  // anew below instead of being written to.
  if (FSocket->Connected()) ReadElement(0, std::string());
  if (!FSocket->Connected()) OpenStream();
  bool sent = false;
  if (FSocket->Connected() && FValid) {
    // SendData answers true without a connection too, hence the second look at Connected.
    sent = SendData(Data) && FSocket->Connected();
    if (!sent) {
      // One more attempt with the same data, for a connection that broke during the write. A
      // refused dialback key is not tried again here.
      OpenStream();
      if (FSocket->Connected() && FValid) sent = SendData(Data) && FSocket->Connected();
    }
  }
  if (sent) {
    Log(kSentPrefix + Trim(Data));
  } else {
    LogDropped(Data, FSocket->Connected() ? "the peer did not accept the dialback key" : "no stream");
  }
}

bool TIMClientThread::ConnectToHost(bool Second) {
  const int32_t port = FSSL ? kXMPPLegacySSLPort : (Second ? kXMPPSecondPort : kXMPPServerPort);
  std::string ip, host;
  uint16_t targetPort = 0;
  ParseAddressPort(FTarget, port, ip, host, targetPort, false);
  WriteLogFmt(ltIM, kLogSystemSource, std::string(kLogPrefix) + kConnectingText, {ip.empty() ? host : ip}, 5, 0);
  if (FSocket->WinsockOpen(host, ip, targetPort, false) != 0) return false;
  FSource = FSocket->GetRemoteAddress();
  return true;
}

bool TIMClientThread::Connect() { return ConnectToHost(false) || ConnectToHost(true); }

bool TIMClientThread::StartTLS() {
  // The context is made at the first handshake and reused for later connections until the
  // destructor frees it. After a failure it is null, so the next attempt makes a new one.
  if (!FContext) {
    const TIMSettings& settings = IMSettings();
    if (!SSLCreateClientContext(kCurrentTLS, FContext, std::string(), true, settings.IMServerCAFile)) {
      FContext = nullptr;
      return false;
    }
  }
  // The certificate must name the domain the stream is for, not the host
  // that SRV or "imhosts.dat" led to.
  FSocket->SetRemoteTarget(ToDomain);
  if (FSocket->ConnectSSL(FContext, nullptr, std::string()) < 1) return false;
  FOnTLS = true;
  return true;
}

void TIMClientThread::SendHeader() {
  // The stream element is left open; its "version" lets the peer announce features and "xmlns:db"
  // declares the dialback used later. After TLS the header is sent again, because XMPP starts a
  // new stream then.
  const std::string header = std::string("<stream:stream xmlns='") + kServerNamespace + "' from='" +
                             XMLEncodeText(FromDomain) + "' to='" + XMLEncodeText(ToDomain) + "' xmlns:stream='" +
                             kStreamNamespace + "' xmlns:db='" + kDialbackNamespace + "' version='1.0'>";
  if (SendData(header)) Log(kSentPrefix + header);
}

void TIMClientThread::OpenStream() {
  FOnTLS = false;
  FValid = false;
  FBuffer.clear();
  bool ok = Connect();
  if (ok && FSSL) ok = StartTLS();
  if (!ok) {
    std::string target = FTarget;
    if (!FSource.empty() && FSource != FTarget) target += " (" + FSource + ")";
    WriteLogFmt(ltIM, kLogSystemSource, std::string(kLogPrefix) + kNoConnectText, {target}, 5, 0);
    CloseStream();
    return;
  }
  Log(kConnectedText);
  SendHeader();
  std::string header = ReadElement(kStreamTimeout, kStreamHeaderName);
  if (StreamHeaderVersion1(header)) {
    const std::string features = ReadElement(kStreamTimeout, kFeaturesName);
    if (!FOnTLS && StreamFeaturesWantTLS(features, IMSettings().IMServerTLS)) {
      if (SendData(kStartTLSElement)) Log(kSentPrefix + std::string(kStartTLSElement));
      const std::string proceed = ReadElement(kStreamTimeout, kProceedName);
      // Once TLS was asked for, a failed handshake or certificate check
      // ends the attempt: nothing goes over the connection in clear.
      if (proceed.empty() || !StartTLS()) {
        WriteLogFmt(ltIM, kLogSystemSource, std::string(kLogPrefix) + kNoConnectText,
                    {FTarget + " (TLS)"}, 5, 0);
        CloseStream();
        return;
      }
      SendHeader();
      // The new stream has an id of its own, and the dialback key has to be built from this one.
      header = ReadElement(kStreamTimeout, kStreamHeaderName);
    }
  }
  // A header without the dialback namespace leaves FValid false, so FlushNodeBuffer sends nothing
  // over the stream and logs the data as dropped.
  if (FSocket->Connected() && StreamHeaderDialback(header)) SendDialbackKey(header, FValid);
}

void TIMClientThread::SendDialbackKey(const std::string& Header, bool& Valid) {
  const std::string id = Attribute(Header, "id");
  const std::string key = DialbackKey(ToDomain, FromDomain, id);
  const std::string start = std::string("<db:result from='") + XMLEncodeText(FromDomain) + "' to='" +
                            XMLEncodeText(ToDomain) + "' id='" + XMLEncodeText(id) + "'>";
  const std::string end = "</db:result>";
  if (!SendData(start + key + end)) return;
  Log(kSentPrefix + start + MaskDialbackKey(key) + "..." + end);
  // Features that arrive before the answer are dropped by TakeStreamElement. If the key could not
  // be sent, Valid keeps the false OpenStream gave it.
  Valid = DialbackAnswerValid(ReadElement(kStreamTimeout, kDialbackResultName));
}

std::string TIMClientThread::ReadElement(uint32_t Timeout, const std::string& Name) {
  // Bytes left over from before a header, such as clear text received ahead of the TLS handshake,
  // must not pass as part of the new stream. With an empty name the call looks for no element and
  // returns an empty string.
  if (Name == kStreamHeaderName || Name.empty()) FBuffer.clear();
  const uint32_t started = TickCount();
  bool first = true;
  std::string element;
  while (!IsTerminated() && FSocket->Connected()) {
    // Bytes left from the last call are searched first: header and features may arrive in one
    // chunk, and waiting for more would run into the timeout.
    if (FBuffer.empty() || Name.empty() || !first) {
      // Later waits keep to the same deadline: a peer may send an element
      // in several pieces.
      const uint32_t elapsed = TickCount() - started;
      // With a Timeout of 500 ms and a silent peer the waits are 200, 200 and 100 ms, then a last
      // look without waiting; the stop flag is checked in between. A Timeout of 0 makes just that
      // last look.
      const uint32_t left = elapsed >= Timeout ? 0 : Timeout - elapsed;
      char chunk[kStreamReadChunk];
      const int32_t got = FSocket->ReadDataWithin(chunk, kStreamReadChunk, int32_t(std::min(left, kWaitSlice)));
      if (got == 0) {
        CloseStream();
        break;
      }
      if (got < 0) {
        if (left == 0) break;
        continue;
      }
      FBuffer.append(chunk, size_t(got));
      // A peer that does not finish an element could otherwise make the buffer grow without end.
      if (FBuffer.size() > kStreamBufferLimit) {
        CloseStream();
        break;
      }
    }
    first = false;
    if (HoldsRestrictedXML(FBuffer, Name == kStreamHeaderName)) {
      // Read as markup, a commented-out offer would count as made.
      if (SendData(kRestrictedXMLError)) Log(kSentPrefix + std::string(kRestrictedXMLError));
      CloseStream();
      element.clear();
      break;
    }
    if (Name.empty()) break;
    if (TakeStreamElement(FBuffer, Name, element)) break;
  }
  if (!element.empty()) Log(kReceivedPrefix + Trim(element));
  return element;
}

bool TIMClientThread::SendData(const std::string& Data) {
  // Without a connection nothing is written and the answer is still true; a caller that needs to
  // know checks Connected as well.
  if (!FSocket->Connected()) return true;
  if (FSocket->WriteAll(Data.data(), Data.size(), kStreamWriteChunk, kStreamTimeout)) {
    gTrafficStats.BytesSent += int64_t(Data.size());
    return true;
  }
  CloseStream();
  return false;
}

void TIMClientThread::CloseStream() {
  // Taken before Close, so that repeated calls log the disconnect once.
  const bool was = FSocket->Connected();
  FSocket->Close();
  FOnTLS = false;
  FValid = false;
  if (was) Log(kDisconnectedText);
}

// ---- the unit -------------------------------------------------------------------------------

void InitializeIMServerStreams() {
  // The current entries are read first and just two of them changed, so those set elsewhere stay.
  TIMForwardEntries entries = IMForwardEntries();
  entries.IsIMServerAllowed = IsIMServerAllowed;
  entries.SendToRemoteServer = SendToRemoteServer;
  SetIMForwardEntries(entries);
}

void FinalizeIMServerStreams() {
  // Stanzas still queued in the nodes are not sent: a thread that sees its stop flag leaves its
  // loop before taking the queue.
  StopServerNodes();
  TIMForwardEntries entries = IMForwardEntries();
  entries.IsIMServerAllowed = nullptr;
  entries.SendToRemoteServer = nullptr;
  SetIMForwardEntries(entries);
}

}  // namespace gs
