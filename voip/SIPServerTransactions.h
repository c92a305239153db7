// Unit SIPServerTransactions: calls the server places itself. The server
// rings a user's phone with an INVITE carrying its default offer,
// acknowledges the answer, asks the phone with REFER to call someone else,
// answers the phone's NOTIFY progress reports and hangs up with BYE when the
// referred call fails. Each exchange is one transaction in the holder's
// list (voip/SIPService.h), found by Call-ID; the service makes, fills and
// removes them (nothing here does).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/VclBase.h"
#include "voip/SIPService.h"

namespace gs {

struct TSIPInfo;

class TSIPServerTransaction : public TObject {
public:
  std::string Nonce;
  std::string Opaque;
  std::string Realm;
  std::string Qop;
  std::string AnswerContact;
  int32_t NonceCount = 0;
  std::string UserName;
  std::string Password;
  bool ProxyAuth = false;
  int32_t CSeq = 0;
  std::string CallID;
  std::string Target;
  std::string ReferTo;
  std::string Host;
  std::string LocalURI;
  std::string DisplayName;
  std::string FromTag;
  std::string ToTag;
  uint8_t State = 0;
  // Where the last request went (after resolution): answers and reports
  // are taken only from there.
  std::string RemoteAddress;
  uint16_t RemotePort = 0;
  // Held while a response or report of the exchange is handled; the starter
  // holds it too while it sends the first request.
  std::mutex CS;
};

using TSIPServerTransactionList = std::vector<std::unique_ptr<TSIPServerTransaction, TSIPServerTransactionDeleter>>;

// Under numbered thread lock 0: the first transaction of Call-ID; null when
// none.
TSIPServerTransaction* FindServerTransaction(const TSIPServerTransactionList& Collection, const std::string& CallID);
// Builds and sends the request the state asks for and moves the state on.
bool SendNextRequest(TSIPServerTransaction& Transaction, bool SendBye);
// Answers the NOTIFY "200 OK" and reacts to the status its sipfrag reports.
void AnswerNotify(TSIPServerTransaction& Transaction, const TSIPInfo& Notify);
// A response to one of the exchange's requests.
void ProcessResponse(TSIPServerTransaction& Transaction, const TSIPInfo& Response);
// Sends the text to the transaction's Host over the SIP datagram socket.
void SendRaw(TSIPServerTransaction& Transaction, const std::string& Message);

// The unit: fills the server-transaction entries of SIPUnitEntries.h.
void InitializeSIPServerTransactions();
void FinalizeSIPServerTransactions();

}  // namespace gs
