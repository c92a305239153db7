/*
 * Turns raw message text into the TSIPInfo that the rest of the server works on. The transport
 * context is filled first, then the start line's words and three headers, and last the fields that
 * only a request has. Malformed input leaves fields empty or zero.
 */
#include "voip/SIPUnitMessage.h"

#include <cstdint>

#include "Components/Lib/StringUnitText.h"
#include "net/SocketsUnit.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitEntries.h"

namespace gs {

namespace {

std::string CutToLength(std::string text, size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

// The From address as user@host: inside the angle brackets, without the
// scheme, the port and the parameters.
std::string FromAddress(const std::string& from) {
  std::string address = from;
  const size_t open = address.find('<');
  const size_t close = address.find('>');
  if (open != std::string::npos && close != std::string::npos)
    address = close > open ? address.substr(open + 1, close - open - 1) : std::string();
  // The scheme has to go before the cut at ":", or "sip:bob@host:5060" would end as "sip" instead
  // of "bob@host".
  if (address.starts_with("sip:")) address.erase(0, 4);
  else if (address.starts_with("sips:")) address.erase(0, 5);
  address = address.substr(0, address.find(':'));
  return address.substr(0, address.find(';'));
}

// The status code: the digits that start the word; 0 when there are none
// or when they pass the 32-bit range (no status at all).
int32_t StatusCode(const std::string& word) {
  int64_t code = 0;
  for (char c : word) {
    if (c < '0' || c > '9') break;
    code = code * 10 + (c - '0');
    // Tested after each digit, so a long run of digits cannot overflow the 64-bit sum.
    if (code > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(code);
}

}  // namespace

void TSIPServer::ParseData(const std::string& Data, TCustomWinSocket* ClientSocket, TSIPCall* Call) {
  // Clears what an earlier message left. Data must not refer to Info.Data, which this empties
  // before it is read.
  Info = TSIPInfo();

  if (ClientSocket) {
    Info.ClientSocket = ClientSocket;
    Info.RemoteAddress = CutToLength(ClientSocket->GetRemoteAddress(), kSIPAddressLength);
    Info.RemotePort = static_cast<uint16_t>(ClientSocket->GetRemotePort());
    if (ClientSocket->SocketType() == stUDP) Info.Transport = "UDP";
    else Info.Transport = ClientSocket->SSL() ? "TLS" : "TCP";
  } else if (Call && SIPEntries().CallerContext) {
    std::string address;
    SIPEntries().CallerContext(*Call, address, Info.RemotePort, Info.Transport);
    Info.RemoteAddress = CutToLength(SplitHostPort(address, nullptr), kSIPAddressLength);
  }

  Info.Server = this;
  Info.Data = Data;
  const std::string second = MessageWord(Data, 1);
  // "sip:bob@host" gives "sip:"; a word without a colon is kept whole, so a response's "200" gives
  // "200:".
  Info.SIPReceived = second.substr(0, second.find(':')) + ":";
  Info.Command = MessageWord(Data, 0);
  Info.SIP = kSIPScheme;

  Info.Contact = GetHeader(Data, "Contact: ");
  Info.From = GetHeader(Data, "From: ");
  Info.FromFilter = FromAddress(Info.From);
  Info.To_ = GetHeader(Data, "To: ");

  Info.Response = Info.Command.starts_with("SIP/");
  if (Info.Response) {
    Info.ResponseCode = StatusCode(second);
    // A response has no Request-URI, so URI, URIAddress, Host and Version stay empty.
    return;
  }
  Info.URI = second;
  Info.URIAddress = GetURIAddress(Info.URI);
  const std::string third = MessageWord(Data, 2);
  // Cut at the line feed in case the word runs into the next line; Trim drops the carriage return.
  Info.Version = Trim(std::string_view(third).substr(0, third.find('\n')));
  Info.UpdateHost();
}

}  // namespace gs
