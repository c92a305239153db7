// A scripted stand-in of the phone system's web interfaces for the shared
// server fixture: the call manager's AXL SOAP service and the voicemail
// server's REST paths are proprietary, so a small Python program answers
// them on a loopback port (HTTPS with the test certificate, or plain HTTP)
// with canned replies, and records every request it read: the raw head, the
// body, and what python3-lxml found in the body (whether it parses, and the
// text of every element), so tests see escaped values as an XML reader does.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testsupport/TestServer.h"

namespace gs::test {

// Replies: a JSON object from a key to {"status": code, "body": text}, or
// {"status": code, "file": path} for a body of any bytes read from a file. The
// key of an AXL request is "axl " + the operation named by its SOAPAction;
// of any other request the method, a blank and the path without its query.
// A request without a reply gets 404 and an empty body. The file is read
// again for every request, so a test may rewrite it between requests.
// certFile: a PEM file with the key and certificate; empty: plain HTTP.
TTestServer::TConfig PhoneSystemPeerConfig(const std::string& certFile);
// Replaces the stand-in's replies (JSON as above).
bool SetPhoneSystemReplies(const TTestServer& peer, const std::string& replies);
// A JSON string literal of text (quotes and escapes included).
std::string JSONText(const std::string& text);

struct TPhoneSystemRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  std::string Head;    // the request line and header lines, as sent
  std::string Body;
  bool Parsed = false;  // lxml read the body as XML
  // Every element of the body with its text as lxml gave it: local name, text.
  std::vector<std::pair<std::string, std::string>> Values;

  // The value of the first header line of that name (letter case ignored).
  std::string Header(const std::string& name) const;
  // The texts of every element of that local name, in order.
  std::vector<std::string> ValuesOf(const std::string& name) const;
};

// The requests read so far, oldest first (waiting up to timeoutMs for at
// least atLeast of them), and forgetting them.
std::vector<TPhoneSystemRequest> PhoneSystemRequests(const TTestServer& peer, size_t atLeast = 1,
                                                     int timeoutMs = 3000);
void ClearPhoneSystemRequests(const TTestServer& peer);

}  // namespace gs::test
