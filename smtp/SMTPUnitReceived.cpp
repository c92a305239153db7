/*
 * Produces the identifiers and the trace header for messages on this server. BuildReceivedHeader
 * gathers the client's name, the local banner and a fresh unique id, joins them with a format
 * string and adds the recipient clause and the date. Socket reads that throw and lookups that fail
 * shorten the text instead of stopping the message. The id is also stored in the connection when
 * one is given.
 */
#include "smtp/SMTPUnitReceived.h"

#include <exception>

#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "crypto/MD5.h"
#include "db/StructureUnit.h"
#include "mime/MimeUnit.h"
#include "net/DNSQueryUnit.h"
#include "net/SocketsUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitNames.h"
#include "runtime/CommandUnitServer.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitMessageFiles.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {

namespace {

constexpr size_t kMsgIDMax = kVeryVeryVeryShortStringCapacity;

std::string ServerHost() { return ServerSettings().ServerName; }

template <typename Read>
std::string SocketAddress(TCustomWinSocket& socket, Read read) {
  // An error from the socket gives an empty address, so the header is still written.
  try {
    return read(socket);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string WithPart(const TSMTPConnection* connection) {
  if (!connection) return "SMTP";
  // Authentication takes precedence over the ESMTP greeting: an authenticated client on SSL gives
  // "ASMTP (SSL)".
  std::string with = connection->Auth ? "ASMTP" : connection->UseESMTP ? "ESMTP" : "SMTP";
  if (connection->SSL) with += " (SSL)";
  return with;
}

}  // namespace

std::string NewUniqueID() { return UniqueFileName(std::string(), std::string(), true, std::string()); }

std::string NewMessageID() {
  // The DOS date counts in steps of two seconds, so it is the hashed unique id that tells apart
  // two messages made close together.
  return "<" + MD5String(NewUniqueID(), true) + "-" + std::to_string(DateTimeToFileDate(NowLocal())) + "@" +
         ServerHost() + ">";
}

std::string BuildReceivedHeader(TCustomWinSocket* Socket, const std::string& Helo, const std::string& Recipient,
                                TSMTPConnection* Connection, bool NoFinalLineEnd) {
  const TSMTPEngineSettings settings = SMTPEngineSettings();
  std::string from, banner, localName;
  if (Socket) {
    if (settings.HideClientInReceived) {
      from = Helo;
    } else {
      const std::string ip = SocketAddress(*Socket, [](TCustomWinSocket& s) { return s.GetRemoteAddress(); });
      std::string name;
      // A lookup that fails or finds no name leaves the name out.
      const bool named = settings.ReverseLookupInReceived && ReverseDNSLookup(ip, name) && !name.empty();
      from = "(" + (named ? name + " " : std::string()) + "[" + ip + "])";
    }
    GreetingBannerAndHost(SocketAddress(*Socket, [](TCustomWinSocket& s) { return s.GetLocalAddress(); }), banner,
                          localName);
  } else {
    GreetingBannerAndHost(std::string(), banner, localName);
  }
  // Helo "a", name "b" and address "c" give "a (b [c])". With the client hidden, from is already
  // Helo and must not get it a second time. Without a socket the local host name stands in, even
  // when a Helo is given.
  if (from.empty()) {
    from = localName;
  } else if (!Helo.empty() && !settings.HideClientInReceived) {
    from = Helo + " " + from;
  }
  // The greeting and the addresses come from outside: none may end the
  // header early.
  from = BlankLineBreaksAndNul(from);

  const std::string id = NewUniqueID();
  const std::string with = WithPart(Connection);
  // The record gets a cut id when it is longer than kMsgIDMax; the header carries it whole.
  if (Connection) Connection->MsgID = id.substr(0, kMsgIDMax);
  const std::string by = ServerHost() + " (" + banner + ")";
  std::string result = FormatAnsi(kReceivedHeaderFormat, {from, by, with, id});
  if (Connection && settings.ReturnPathInReceived) {
    result = kReturnPathHeader + BlankLineBreaksAndNul(ExtractAddress(Connection->From)) + "\r\n" + result;
  }

  // The semicolon before the date comes from one of the two tails: either "id X;" with the date on
  // the next line, or "id X" with "for a; " in front of the date.
  std::string tail1, tail2;
  // A recipient that would break the line gets no clause, as several do not.
  if (Recipient.empty() || Recipient.find(';') != std::string::npos || HoldsLineBreakOrNul(Recipient)) {
    tail1 = ";";
  } else {
    // Every hop of a source route goes: the clause names the final mailbox.
    std::string address = Recipient, hop;
    while (ParseSourceRoute(address, hop)) {
    }
    tail2 = "for " + ExtractAddress(address) + "; ";
  }
  result += tail1 + kReceivedContinuation + tail2 + RFC822DateNow(false, false);
  if (!NoFinalLineEnd) result += "\r\n";
  return result;
}

}  // namespace gs
