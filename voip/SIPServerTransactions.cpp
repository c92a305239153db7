/*
 * Drives a call through INVITE, ACK, REFER and an optional BYE as a small state machine over one
 * transaction. ProcessResponse and AnswerNotify read what the phone sent back; SendNextRequest
 * builds the request the current state asks for, moves the state on and sends it. SendRaw records
 * where each request went, and the entry functions compare an incoming message with that address
 * before acting on it. Both entries hold the transaction's CS throughout, so the functions they
 * call must not lock it again.
 */
#include "voip/SIPServerTransactions.h"

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "voip/SIPCallBlocks.h"
#include "voip/SIPGateway.h"
#include "voip/SIPRequest.h"
#include "voip/SIPSend.h"
#include "voip/SIPToolsAddress.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitInfo.h"
#include "voip/SIPUnitMessage.h"

namespace gs {

namespace {

constexpr int kServerTransactionsThreadLock = 0;
constexpr const char* kServerTransactionsLockTag = "SIPTools_257";

// States of an exchange.
constexpr uint8_t kStateInvite = 0;
constexpr uint8_t kStateInviteSent = 1;
constexpr uint8_t kStateReferAfterAnswer = 2;
constexpr uint8_t kStateAck = 3;
constexpr uint8_t kStateRefer = 4;
constexpr uint8_t kStateReferSent = 5;
constexpr uint8_t kStateReferAccepted = 6;
constexpr uint8_t kStateFinished = 7;

std::string TrCutAt(const std::string& Text, char Delimiter) { return Text.substr(0, Text.find(Delimiter)); }

// The host of a URI: after the at sign, without scheme, port or parameters.
std::string TrURIHostOnly(const std::string& URI) {
  // If the extraction yields "100@pbx:5070;x=1", the steps leave "100@pbx:5070", then "pbx:5070",
  // then "pbx".
  std::string text = TrCutAt(ExtractSIPAddress(URI, true, true, true), ';');
  if (const size_t at = text.rfind('@'); at != std::string::npos) text.erase(0, at + 1);
  uint16_t port = 0;
  return SplitSIPHostPort(text, port);
}

std::string TrBuildRequest(TSIPServerTransaction& T, const std::string& Method, bool RecordRoute, bool Credentials,
                         const std::string& Body) {
  const std::string port = GetSIPPortText(std::string());
  TSIPInfo own;
  std::string request = Method + " " + T.Target + " SIP/2.0\r\n\r\n";
  if (RecordRoute)
    AddHeader(request, "Record-Route: ",
              "<sip:" + GetOwnAddress(&own, TrURIHostOnly(T.Target), kOwnAddressSignalling, "") + ":" + port + ";lr>",
              true);
  AddHeader(request, "From: ", T.DisplayName + MakeSIPURI(T.LocalURI, true) + ";tag=" + T.FromTag);
  // An INVITE opens the dialog, so it has no To tag yet; later requests need the phone's tag to
  // belong to that dialog.
  AddHeader(request, "To: ", MakeSIPURI(T.Target, true) + (Method == "INVITE" ? std::string() : ";tag=" + T.ToTag));
  AddHeader(request, "Contact: ", MakeSIPURI(T.LocalURI, true));
  if (Method == "REFER") AddHeader(request, "Refer-To: ", MakeSIPURI(T.ReferTo, true));
  AddHeader(request, "Call-ID: ", T.CallID);
  AddHeader(request, "CSeq: ", std::to_string(T.CSeq) + " " + Method);
  AddHeader(request, "Content-Length: ", std::to_string(Body.size()));
  if (!Body.empty()) AddHeader(request, "Content-Type: ", "application/sdp");
  AddHeader(request, "User-Agent: ", kSIPUserAgent);
  AddHeader(request, "Max-Forwards: ", std::to_string(kSIPDefaultMaxForwards));
  if (Method == "REFER") AddHeader(request, "Referred-By: ", MakeSIPURI(T.LocalURI, true));
  // Without a nonce from a challenge there is nothing to sign, so the request goes without
  // credentials. The count rises before use, so the first signed request carries 1.
  if (Credentials && !T.Nonce.empty()) {
    ++T.NonceCount;
    AddHeader(request, T.ProxyAuth ? "Proxy-Authorization: " : "Authorization: ",
              TSIPGateway::GetAuthorizationData(T.UserName, T.Password, MakeSIPURI(T.LocalURI, false), Method,
                                                T.Nonce, T.Opaque, T.Realm, T.Qop, T.NonceCount));
  }
  uint16_t hostPort = 0;
  const std::string host = SplitSIPHostPort(T.Host, hostPort);
  // GetBranch works on the request as built so far, so a header added after this point would not
  // be part of its input.
  AddHeader(request, "Via: ",
            "SIP/2.0/UDP " + GetOwnAddress(&own, host, kOwnAddressSignalling, "") + ":" + port +
                ";rport;branch=" + GetBranch(request),
            true);
  return request + Body;
}

// Word 1 of "SIP/2.0 486 Busy Here" gives 486. Text that is no number makes stol throw, and the
// resulting 0 matches none of the status classes the caller tests.
int32_t TrStatusOfLine(const std::string& Line) {
  try {
    return static_cast<int32_t>(std::stol(MessageWord(Line, 1)));
  } catch (...) {
    return 0;
  }
}

}  // namespace

// Defined here because the holder's header only forward-declares the type, and delete needs the
// complete class to run its destructor.
void TSIPServerTransactionDeleter::operator()(TSIPServerTransaction* Transaction) const { delete Transaction; }

TSIPServerTransaction* FindServerTransaction(const TSIPServerTransactionList& Collection, const std::string& CallID) {
  // The lock covers the search only. The pointer outlives it, so it is good only while the service
  // keeps the transaction in the list, and its fields are guarded by CS.
  TThreadLockGuard guard(kServerTransactionsThreadLock, kServerTransactionsLockTag);
  try {
    for (const auto& transaction : Collection)
      if (transaction->CallID == CallID) return transaction.get();
  } catch (...) {
  }
  return nullptr;
}

void SendRaw(TSIPServerTransaction& Transaction, const std::string& Message) {
  TSIPServer server;
  server.SendPacket(Message, Transaction.Host, std::string(), kSendNoSDPProxy);
  // Host may be a name; the resolved address and port are kept because TrFromDestination matches
  // replies against them.
  Transaction.RemoteAddress = server.Info.DestAddress;
  Transaction.RemotePort = server.Info.DestPort;
}

bool SendNextRequest(TSIPServerTransaction& Transaction, bool SendBye) {
  TSIPServerTransaction& t = Transaction;
  std::string request;
  switch (t.State) {
    case kStateInvite: {
      // Each INVITE, a repeated one included, starts with a fresh From tag. The To tag is cleared
      // because ProcessResponse fills it only when empty, and a challenge's tag would otherwise
      // stick.
      t.FromTag = FileDateText();
      t.ToTag.clear();
      request = TrBuildRequest(t, "INVITE", true, true, TSIPSDPClass().Get_());
      t.State = kStateInviteSent;
      break;
    }
    case kStateAck:
      // The ACK reuses the INVITE's CSeq, as SIP requires, while REFER and BYE each take the next
      // one: INVITE 1, ACK 1, REFER 2, BYE 3.
      request = TrBuildRequest(t, "ACK", false, false, std::string());
      t.State = kStateRefer;
      break;
    case kStateRefer:
      ++t.CSeq;
      request = TrBuildRequest(t, "REFER", true, true, std::string());
      t.State = kStateReferSent;
      break;
    case kStateReferAccepted:
      // Without SendBye the request stays empty and nothing is sent, yet the exchange still
      // finishes and the call is left up.
      if (SendBye) {
        ++t.CSeq;
        request = TrBuildRequest(t, "BYE", false, false, std::string());
      }
      t.State = kStateFinished;
      break;
    // States that wait for the phone, and the finished one, send nothing and stay as they are, so
    // a repeated final NOTIFY causes no second BYE.
    default:
      return true;
  }
  if (!request.empty()) SendRaw(t, request);
  return true;
}

void ProcessResponse(TSIPServerTransaction& Transaction, const TSIPInfo& Response) {
  TSIPServerTransaction& t = Transaction;
  if (t.ToTag.empty()) t.ToTag = GetHeaderParam(GetHeader(Response.Data, "To: "), "tag");
  const int32_t code = Response.ResponseCode;
  const int32_t kind = code / 100;
  if (!t.UserName.empty() && !t.Password.empty() && (code == 401 || code == 407)) {
    t.ProxyAuth = false;
    std::string challenge = GetHeader(Response.Data, "WWW-Authenticate: ");
    if (challenge.empty()) {
      challenge = GetHeader(Response.Data, "Proxy-Authenticate: ");
      t.ProxyAuth = true;
    }
    if (!challenge.empty()) {
      t.Nonce = GetHeaderParam(challenge, "nonce", ',');
      t.Opaque = GetHeaderParam(challenge, "opaque", ',');
      t.Realm = GetHeaderParam(challenge, "realm", ',');
      // Whatever list of qop values the challenge offers, "auth" is the one used; with no offer it
      // stays empty.
      t.Qop = GetHeaderParam(challenge, "qop", ',').empty() ? std::string() : "auth";
      ++t.CSeq;
      t.State = kStateInvite;
      SendNextRequest(t, false);
      return;
    }
  }
  if (kind == 2) {
    if (t.State == kStateInviteSent) {
      // One 2xx to the INVITE sends two requests in a row: the ACK first, then the REFER.
      t.State = kStateAck;
      SendNextRequest(t, false);
      t.AnswerContact = GetHeader(Response.Data, "Contact: ");
      t.State = kStateRefer;
      SendNextRequest(t, false);
    } else if (t.State == kStateReferAfterAnswer) {
      t.State = kStateRefer;
      SendNextRequest(t, false);
    } else if (t.State == kStateReferSent) {
      // A 2xx here only means the phone accepted the REFER; how the referred call went arrives
      // later by NOTIFY.
      t.State = kStateReferAccepted;
    }
  } else if (kind == 4 || kind == 5) {
    t.State = kStateAck;
    SendNextRequest(t, false);
  }
}

void AnswerNotify(TSIPServerTransaction& Transaction, const TSIPInfo& Notify) {
  TSIPServer server;
  server.Info = Notify;
  server.Info.Server = &server;
  // The answer is built from this copy of the request, so headers that belong only to the NOTIFY
  // are taken out first.
  RemoveHeader(server.Info.Data, "Event: ");
  RemoveHeader(server.Info.Data, "Subscription-State: ");
  const std::string to = TrCutAt(ExtractSIPAddress(GetHeader(server.Info.Data, "To: "), false, true, false), ';');
  ReplaceHeader(server.Info.Data, "Contact: ", MakeSIPURI(to, true), true, false);
  server.Response(kStatusOK, 0, std::string(), false);
  // Read from the untouched Notify. A first body line of "SIP/2.0 100 Trying" changes nothing, 200
  // finishes the exchange, and 486 finishes it with a BYE. Without a body the NOTIFY is only
  // answered.
  const size_t body = MessageBodyStart(Notify.Data);
  if (body == std::string::npos) return;
  const std::string line = TrCutAt(TrCutAt(Notify.Data.substr(body), '\n'), '\r');
  const int32_t kind = TrStatusOfLine(line) / 100;
  if (kind == 2) SendNextRequest(Transaction, false);
  else if (kind == 4 || kind == 5) SendNextRequest(Transaction, true);
}

// ---- the unit --------------------------------------------------------------------------

namespace {

// The transaction of the message's Call-ID, when the message comes from
// where the exchange's requests went.
TSIPServerTransaction* TrTransactionOf(const TSIPInfo& Message) {
  // Matches by Call-ID alone; the entries check the sender themselves with TrFromDestination,
  // under CS because SendRaw rewrites the address.
  TSIPService* service = SIPService();
  if (!service) return nullptr;
  return FindServerTransaction(service->ServerTransactions, GetHeader(Message.Data, "Call-ID: "));
}

bool TrFromDestination(const TSIPServerTransaction& Transaction, const TSIPInfo& Message) {
  return !Transaction.RemoteAddress.empty() && Transaction.RemoteAddress == Message.RemoteAddress &&
         Transaction.RemotePort == Message.RemotePort;
}

bool TrResponseEntry(TSIPInfo& Message) {
  TSIPServerTransaction* transaction = TrTransactionOf(Message);
  if (!transaction) return false;
  std::lock_guard guard(transaction->CS);
  // Taken either way: a forged answer is dropped here.
  if (TrFromDestination(*transaction, Message)) ProcessResponse(*transaction, Message);
  return true;
}

bool TrNotifyEntry(TSIPInfo& Message) {
  TSIPServerTransaction* transaction = TrTransactionOf(Message);
  if (!transaction) return false;
  std::lock_guard guard(transaction->CS);
  // Unlike a response, a NOTIFY from elsewhere is reported as not handled, and the transaction
  // stays unchanged.
  if (!TrFromDestination(*transaction, Message)) return false;
  AnswerNotify(*transaction, Message);
  return true;
}

}  // namespace

void InitializeSIPServerTransactions() {
  // The current entries are read, changed and written back whole, so those filled by other units
  // survive.
  TSIPEntries entries = SIPEntries();
  entries.ServerTransactionResponse = TrResponseEntry;
  entries.ServerTransactionNotify = TrNotifyEntry;
  SetSIPEntries(entries);
}

void FinalizeSIPServerTransactions() {
  TSIPEntries entries = SIPEntries();
  entries.ServerTransactionResponse = nullptr;
  entries.ServerTransactionNotify = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
